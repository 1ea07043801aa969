// PHP one-liner web shells: request input handed to code evaluation.

rule php_eval_request
{
    meta:
        handle = 1
        lang = "php"
        author = "qx"
        decode = 0
        date = "2024-05-01"
        description = "PHP一句话木马"
        parttern = "eval($_POST[...])"
        tag = "eval"
    strings:
        $eval = /\beval\s*\(\s*(base64_decode\s*\(\s*|stripslashes\s*\(\s*)?\$_(POST|GET|REQUEST|COOKIE)\s*\[/ nocase
    condition:
        $eval
}

rule php_assert_request
{
    meta:
        handle = 1
        lang = "php"
        author = "qx"
        decode = 0
        date = "2024-05-01"
        description = "PHP一句话木马"
        parttern = "assert($_POST[...])"
        tag = "assert"
    strings:
        $assert = /\bassert\s*\(\s*(base64_decode\s*\(\s*)?\$_(POST|GET|REQUEST|COOKIE)\s*\[/ nocase
    condition:
        $assert
}

rule php_preg_replace_e_request
{
    meta:
        handle = 1
        lang = "php"
        author = "qx"
        decode = 0
        date = "2024-05-01"
        description = "PHP一句话木马"
        parttern = "preg_replace('/.../e', $_POST[...], ...)"
        tag = "preg_replace"
    strings:
        $preg = /preg_replace\s*\(\s*["'][^"']{0,64}\/e["']\s*,\s*\$_(POST|GET|REQUEST|COOKIE)\s*\[/ nocase
    condition:
        $preg
}

rule php_variable_function_request
{
    meta:
        handle = 1
        lang = "php"
        author = "qx"
        decode = 0
        date = "2024-05-01"
        description = "PHP一句话木马"
        parttern = "$_GET[...]($_POST[...])"
        tag = "callback"
    strings:
        $call = /\$_(POST|GET|REQUEST|COOKIE)\s*\[[^\]]{1,40}\]\s*\(\s*\$_(POST|GET|REQUEST|COOKIE)\s*\[/ nocase
    condition:
        $call
}

rule php_command_request
{
    meta:
        handle = 1
        lang = "php"
        author = "qx"
        decode = 0
        date = "2024-05-01"
        description = "PHP命令执行木马"
        parttern = "system($_GET[...])"
        tag = "exec"
    strings:
        $cmd = /\b(system|passthru|shell_exec|popen|proc_open)\s*\(\s*\$_(POST|GET|REQUEST|COOKIE)\s*\[/ nocase
    condition:
        $cmd
}

rule php_eval_packed
{
    meta:
        handle = 0
        lang = "php"
        author = "qx"
        decode = 0
        date = "2024-05-01"
        description = "疑似PHP加密木马"
        parttern = "eval(gzinflate(base64_decode(...)))"
        tag = "obfuscation"
    strings:
        $packed = /\beval\s*\(\s*(gzinflate|gzuncompress|gzdecode|str_rot13|base64_decode)\s*\(\s*(gzinflate|gzuncompress|str_rot13|base64_decode)?/ nocase
    condition:
        $packed
}
