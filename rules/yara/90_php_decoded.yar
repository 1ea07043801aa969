// Rules for the text the deep PHP decoder prints (decode 1): every evaluation prints
// "eval(CODE);", assert prints "assert(CODE)", preg_replace /e prints
// preg_replace("pattern,REPLACEMENT,SUBJECT") and a call through a run-time name that holds
// request data prints "$NAME()". Request data reads as placeholders that spell the access,
// $_POST["cmd"] or $_GET[0]. Request data inside any of these lines means the script runs
// what the request sends. These rules come last: on a plain .php scan a decode rule that
// matches first makes the file white, so it must never hide a rule above it.

rule php_decoded_eval_request
{
    meta:
        description = "PHP一句话木马(解码后eval执行请求数据)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 1
        parttern = "eval(... $_POST[\"x\"] ...);"
        tag = "eval"
    strings:
        $eval = /(\n|<\?php )eval\([^\n]{0,400}\$_(POST|GET|COOKIE|REQUEST)\[("[^"\n]{0,64}"|-?\d{1,19})\]/
        $eval_server = /(\n|<\?php )eval\([^\n]{0,400}\$_SERVER\["HTTP_[A-Z0-9_]{1,40}"\]/
        $eval_next = /(\n|<\?php )eval\([^\n]{0,200}\n[^\n]{0,200}\$_(POST|GET|COOKIE|REQUEST)\[("[^"\n]{0,64}"|-?\d{1,19})\]/
        // after text the script printed without a line break; a page's own script code
        // (eval('(' + data + ')'), obj.eval(...)) starts with a quote, a blank or a dot
        $eval_inline = /[^.>\n]eval\((\$|[^'"\s$][^\n]{0,399}\$)_(POST|GET|COOKIE|REQUEST)\[("[^"\n]{0,64}"|-?\d{1,19})\]/
        $lambda = /eval\(function __lambda_func\([^)]{0,100}\)\{[\s\S]{0,300}\$_(POST|GET|COOKIE|REQUEST)\[("[^"\n]{0,64}"|-?\d{1,19})\]/
    condition:
        any of them
}

rule php_decoded_assert_request
{
    meta:
        description = "PHP一句话木马(解码后assert执行请求数据)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 1
        parttern = "assert($_POST[\"x\"])"
        tag = "assert"
    strings:
        $assert = /assert\([^\n]{0,200}\$_(POST|GET|COOKIE|REQUEST)\[("[^"\n]{0,64}"|-?\d{1,19})\]/
        $assert_server = /assert\([^\n]{0,200}\$_SERVER\["HTTP_[A-Z0-9_]{1,40}"\]/
    condition:
        any of them
}

rule php_decoded_request_call
{
    meta:
        description = "PHP一句话木马(解码后调用请求数据指定的函数)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 1
        parttern = "$$_GET[\"a\"]()"
        tag = "callback"
    strings:
        $call = /\$\$_(POST|GET|COOKIE|SERVER|REQUEST)\[("[^"\n]{0,64}"|-?\d{1,19})\]\(\)/
    condition:
        $call
}

rule php_decoded_preg_replace_request
{
    meta:
        description = "PHP一句话木马(解码后preg_replace /e执行请求数据)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 1
        parttern = "preg_replace(\"pattern,$_POST[\"x\"],...\")"
        tag = "preg_replace"
    strings:
        $pe = /preg_replace\("pattern,[^\n]{0,300}\$_(POST|GET|COOKIE|REQUEST)\[("[^"\n]{0,64}"|-?\d{1,19})\]/
        $pe_server = /preg_replace\("pattern,[^\n]{0,300}\$_SERVER\["HTTP_[A-Z0-9_]{1,40}"\]/
    condition:
        any of them
}

rule php_decoded_command_request
{
    meta:
        description = "PHP木马(解码后执行请求数据中的系统命令)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 1
        parttern = "system(... $_POST[\"cmd\"] ...);"
        tag = "exec"
    strings:
        $cmd = /(system|exec|shell_exec|passthru|popen|proc_open|pcntl_exec)\([^\n]{0,300}\$_(POST|GET|COOKIE|REQUEST)\[("[^"\n]{0,64}"|-?\d{1,19})\][^\n]{0,300}\);\n/
        $com = /(^|\n|<\?php )(Run|run|ShellExecute|shellexecute|Exec)\([^\n]{0,300}\$_(POST|GET|COOKIE|REQUEST)\[("[^"\n]{0,64}"|-?\d{1,19})\][^\n]{0,300}\);\n/
        $cmd_server = /(system|exec|shell_exec|passthru|popen|proc_open|pcntl_exec)\([^\n]{0,300}\$_SERVER\["HTTP_[A-Z0-9_]{1,40}"\][^\n]{0,300}\);\n/
    condition:
        any of them
}

rule php_decoded_request_include
{
    meta:
        description = "PHP木马(解码后包含请求数据指定的文件)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 1
        parttern = "include($_GET[\"x\"]);"
        tag = "include"
    strings:
        $inc = /(\n|<\?php )(include|require)(_once)?\(\$_(POST|GET|COOKIE|REQUEST)\[("[^"\n]{0,64}"|-?\d{1,19})\]\);\n/
    condition:
        $inc
}

rule php_decoded_dropper
{
    meta:
        description = "PHP木马(解码后写出一句话木马文件)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 1
        parttern = "file_put_contents(<?php eval($_POST[x]) ?>);"
        tag = "dropper"
    strings:
        $drop = /(file_put_contents|fwrite|fputs)\(\s*<\?(php|=)?[^\n]{0,200}(eval|assert)\s*\([^\n]{0,100}\$_(POST|GET|COOKIE|REQUEST)\s*\[/
    condition:
        $drop
}

rule php_decoded_upload_request
{
    meta:
        description = "疑似PHP上传木马(解码后按请求数据保存上传文件)"
        handle = 0
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 1
        parttern = "move_uploaded_file($_FILES[\"f\"][\"tmp_name\"], ... $_FILES[\"f\"][\"name\"]);"
        tag = "upload"
    strings:
        $up = /(move_uploaded_file|copy)\(\$_FILES\["[^"\n]{0,64}"\]\["tmp_name"\], [^\n]{0,200}\$_(FILES|POST|GET|REQUEST)\[/
    condition:
        $up
}

rule php_decoded_remote_copy
{
    meta:
        description = "疑似PHP木马(解码后从远程下载脚本文件)"
        handle = 0
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 1
        parttern = "copy(http://host/x.txt, x.php);"
        tag = "dropper"
    strings:
        $copy = /(\n|<\?php )copy\((https?|ftp):\/\/[^,\n]{1,200}, [^\n]{0,100}\.(php\d?|phtml)\);\n/
    condition:
        $copy
}

rule php_decoded_eval_remote
{
    meta:
        description = "PHP木马(解码后执行远程获取的代码)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-16"
        decode = 1
        parttern = "eval($_REMOTE[\"http://host/x.txt\"]);"
        tag = "eval"
    strings:
        $eval = /(\n|<\?php )(eval|assert)\([^\n]{0,400}\$_REMOTE\["[^"\n]{0,200}"\]/
        $eval_inline = /[^.>\n](eval|assert)\((\$|[^'"\s$][^\n]{0,399}\$)_REMOTE\["[^"\n]{0,200}"\]/
    condition:
        any of them
}

rule php_decoded_write_request
{
    meta:
        description = "疑似PHP木马(解码后把请求数据原样写入文件)"
        handle = 0
        lang = "php"
        author = "qx"
        date = "2026-12-16"
        decode = 1
        parttern = "file_put_contents($_POST[\"x\"]);"
        tag = "dropper"
    strings:
        $write = /(^|\n|<\?php )(file_put_contents|fwrite|fputs)\(\$_(POST|GET|COOKIE|REQUEST)\["[^"\n:]{0,64}"\]\);\n/
    condition:
        $write
}

rule php_decoded_connect_request
{
    meta:
        description = "疑似PHP反弹连接木马(解码后连接请求数据指定的主机)"
        handle = 0
        lang = "php"
        author = "qx"
        date = "2026-12-16"
        decode = 1
        parttern = "fsockopen($_POST[\"ip\"], $_POST[\"port\"]);"
        tag = "backconnect"
    strings:
        $connect = /(^|\n|<\?php )(fsockopen|pfsockopen|stream_socket_client)\(((tcp|udp|ssl|tls):\/\/)?\$_(POST|GET|COOKIE|REQUEST)\[("[^"\n]{0,64}"|-?\d{1,19})\][^\n]{0,100}\);\n/
    condition:
        $connect
}
