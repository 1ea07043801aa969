// PHP web shells: precise rules (handle 1).
//
// Request data is $_POST/$_GET/$_REQUEST/$_COOKIE/$_FILES, the HTTP_ entries of $_SERVER,
// getenv("HTTP_..."), php://input and the old $HTTP_*_VARS arrays. Rules here fire when such
// data reaches code execution, a command, a written file, or when a file carries the
// unmistakable body of a known shell family or tool. Method calls (->assert) are excluded
// from the sinks by the leading character class.

rule php_eval_request
{
    meta:
        description = "PHP一句话木马(eval/assert执行请求数据)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "eval($_POST[...]) / assert($_REQUEST[...])"
        tag = "eval"
    strings:
        $sink = /[^\w>:$](eval|assert)\s*\([^;]{0,160}(\$_(POST|GET|REQUEST|COOKIE|FILES)\b|\$_SERVER\s*\[\s*['"]HTTP_|\$GLOBALS\s*\[\s*['"]_(POST|GET|REQUEST|COOKIE)|\$\{\s*['"]_(POST|GET|REQUEST|COOKIE)|\$HTTP_(POST|GET|COOKIE)_VARS|getenv\s*\(\s*['"]HTTP_|php:\/\/input|getallheaders\s*\(|apache_request_headers\s*\()/ nocase
        $lambda = /create_function\s*\([^;]{0,80},[^;]{0,120}(\$_(POST|GET|REQUEST|COOKIE)\b|\$_SERVER\s*\[\s*['"]HTTP_|php:\/\/input)/ nocase
    condition:
        any of them
}

rule php_request_called
{
    meta:
        description = "PHP一句话木马(请求数据作为函数调用)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "$_GET[...]($_POST[...]) / $f($_POST[...])"
        tag = "callback"
    strings:
        // The request names the function.
        $named = /\$_(POST|GET|REQUEST|COOKIE|SERVER)\s*\[[^\]\n]{1,40}\]\s*\(/ nocase
        $named2 = /\$\{\s*['"]?_(POST|GET|REQUEST|COOKIE)['"]?\s*\}\s*\[[^\]\n]{1,40}\]\s*\(/ nocase
        // A variable function applied straight to request data.
        $varfunc = /\$\w{1,30}\s*\(\s*@?(\$_(POST|GET|REQUEST|COOKIE)\s*\[|\$_SERVER\s*\[\s*['"]HTTP_|\$\{\s*['"]?_(POST|GET|REQUEST|COOKIE)|\$_FILES\s*\[|base64_decode\s*\(\s*\$_(POST|GET|REQUEST|COOKIE)|stripslashes\s*\(\s*\$_(POST|GET|REQUEST|COOKIE)|file_get_contents\s*\(\s*['"]php:\/\/input)/ nocase
        $reflect = /new\s+ReflectionFunction\s*\(\s*\$_(POST|GET|REQUEST|COOKIE)/ nocase
        $elem = /\]\s*\(\s*@?\$_(POST|GET|REQUEST|COOKIE)\s*\[/ nocase
        $varsuper = /\$\{\s*['"]_['"]\s*\.\s*\$\w{0,10}\s*\}\s*\[[^\]]{1,10}\]\s*\(/
        $super_string = /\$\w{1,20}\s*=\s*\$\{\s*['"]_(POST|GET|REQUEST|COOKIE)['"]\s*\}\s*;[^\n]{0,300}\$\w{1,20}\s*\[\s*['"][^'"]{1,20}['"]\s*\]\s*\(/
        // `new $class($_GET[...])` builds an object of a class the code chose; not a call.
        $new_varfunc = /new\s+\$\w{1,30}\s*\(\s*@?\$_(POST|GET|REQUEST|COOKIE)\s*\[/ nocase
    condition:
        any of ($named, $named2, $reflect, $elem, $varsuper, $super_string) or #varfunc > #new_varfunc
}

rule php_command_request
{
    meta:
        description = "PHP命令执行木马"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "system($_GET[...]) / `$_GET[...]`"
        tag = "exec"
    strings:
        $call = /[^\w>:$](system|exec|shell_exec|passthru|popen|proc_open|pcntl_exec|expect_popen)\s*\([^;]{0,120}(\$_(POST|GET|REQUEST|COOKIE)\b|\$_SERVER\s*\[\s*['"]HTTP_|getenv\s*\(\s*['"]HTTP_|\$HTTP_(POST|GET)_VARS)/ nocase
        // Backticks run a command; the leading token keeps out `$_POST[...]` in doc comments.
        $tick = /(<\?=|echo|print|=|\(|;)\s*`[^`]{0,40}\$_(GET|POST|REQUEST|COOKIE|SERVER)\s*\[/ nocase
    condition:
        any of them
}

rule php_callback_request
{
    meta:
        description = "PHP回调函数木马"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "call_user_func('assert', $_POST[...]) / array_map($_GET[...], ...)"
        tag = "callback"
    strings:
        // The request chooses the callback.
        $req_first = /[^\w>:$](call_user_func(_array)?|array_map|register_shutdown_function|register_tick_function|forward_static_call(_array)?|iterator_apply|header_register_callback|ob_start|set_error_handler|set_exception_handler|spl_autoload_register)\s*\(\s*@?\$_(POST|GET|REQUEST|COOKIE)\s*\[/ nocase
        $req_last = /[^\w>:$](array_filter|array_walk|array_walk_recursive|usort|uasort|uksort|array_reduce|array_udiff|array_udiff_assoc|array_udiff_uassoc|array_diff_ukey|array_diff_uassoc|array_uintersect|array_uintersect_assoc|array_intersect_ukey|array_intersect_uassoc|preg_replace_callback|mb_ereg_replace_callback)\s*\([^;]{1,160},\s*@?\$_(POST|GET|REQUEST|COOKIE)\s*\[[^\]]{1,30}\]\s*\)/ nocase
        // A code-running function handed over by name.
        $name_first = /[^\w>:$](call_user_func(_array)?|array_map|register_shutdown_function|register_tick_function|forward_static_call(_array)?|iterator_apply|ob_start|header_register_callback|set_error_handler|set_exception_handler|spl_autoload_register)\s*\(\s*['"](assert|eval|system|exec|shell_exec|passthru|popen|proc_open|create_function|pcntl_exec)['"]/ nocase
        $name_last = /[^\w>:$](array_filter|array_walk|array_walk_recursive|usort|uasort|uksort|array_reduce|array_udiff|array_udiff_assoc|array_diff_ukey|array_uintersect|array_intersect_ukey|preg_replace_callback|mb_ereg_replace_callback|CallbackFilterIterator)\s*\([^;]{1,160},\s*['"](assert|eval|system|exec|shell_exec|passthru|create_function)['"]\s*\)/ nocase
        $method = /->\s*u[ak]?sort\s*\(\s*['"](assert|system|eval)['"]/ nocase
        $xsl = /registerPHPFunctions|php:function\s*\(\s*['"]assert|:function\s*\(\s*['"](assert|system|passthru|exec)['"]/ nocase
        $filter = /filter_var(_array)?\s*\([^;]{0,120}FILTER_CALLBACK[^;]{0,60}['"](assert|system|eval|passthru|exec)['"]/ nocase
    condition:
        any of ($req*, $name*, $method, $filter) or ($xsl and filesize < 20KB)
}

rule php_preg_replace_eval
{
    meta:
        description = "PHP一句话木马(preg_replace /e执行代码)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "preg_replace('/.*/e', $_POST[...], ...)"
        tag = "preg_replace"
    strings:
        $e_req = /(preg_replace|preg_filter)\s*\(\s*["'][^"'\n]{1,80}[\/|#~!@%}\]][imsxuADSUX]{0,6}e[imsxuADSUX]{0,6}["']\s*,[^;]{0,120}(\$_(POST|GET|REQUEST|COOKIE)\b|\$_SERVER\s*\[\s*['"]HTTP_)/ nocase
        $pattern_req = /(preg_replace|preg_filter)\s*\(\s*@?\$_(POST|GET|REQUEST|COOKIE)\s*\[/ nocase
        $pattern_decoded = /(preg_replace|preg_filter)\s*\(\s*@?(base64_decode|str_rot13|strrev|gzinflate|gzuncompress|hex2bin|pack|urldecode)\s*\(/ nocase
        $mb_e = /mb_(ereg|eregi)_replace\s*\([^;]{1,160},\s*['"][imsxp]{0,4}e[imsxp]{0,4}['"]\s*\)/ nocase
        // "Match everything and evaluate": only a shell needs it.
        $catch_all1 = "/.*/e'"
        $catch_all2 = "/.*/e\""
        $catch_all3 = "|.*|e'"
        $catch_all4 = "|.*|e\""
        $catch_all5 = "/(.*)/e"
        $catch_all6 = "/.+/e"
        $catch_all7 = "#.*#e"
        $catch_all8 = "/^(.*)$/e"
        $catch_all9 = "@(.*)@e"
        $catch_all10 = "~.*~e"
        $e_decoded = /(preg_replace|preg_filter)\s*\(\s*["'][^"'\n]{1,80}[\/|#~!@%}\]][imsxuADSUX]{0,6}e[imsxuADSUX]{0,6}["']\s*,\s*["'](\\x[0-9a-fA-F]{2}|\\[0-7]{3}|\\\\1|@?eval|@?assert|base64_decode)/ nocase
    condition:
        any of them
}

rule php_hidden_function_name
{
    meta:
        description = "PHP变形木马(隐藏敏感函数名)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "base64_decode('YXNzZXJ0') / strrev('tressa') / str_rot13('nffreg')"
        tag = "obfuscation"
    strings:
        $b64_assert = /['"]YXNzZXJ0/
        $b64_eval = /['"]ZXZhbC?[A-Za-z0-9+\/=]{0,3}['"]/
        $b64_create = "Y3JlYXRlX2Z1bmN0aW9u"
        $b64_system = /['"]c3lzdGVt['"]/
        $b64_passthru = /['"]cGFzc3RocnU=?['"]/
        $b64_shellexec = /['"]c2hlbGxfZXhlYw==?['"]/
        $rev = /strrev\s*\(\s*['"](tressa|lave|metsys|cexe_llehs|urhtssap|noitcnuf_etaerc|edoced_46esab|etalfnizg)['"]/ nocase
        $rot = /str_rot13\s*\(\s*['"](nffreg|riny|flfgrz|furyy_rkrp|cnffgueh|perngr_shapgvba|onfr64_qrpbqr|tmvasyngr)['"]/ nocase
        $rot_code = /riny\s*\(\s*(onfr64_qrpbqr|tmvasyngr|fge_ebg13|tmhapbzcerff|\$_CBFG|\$_TRG|\$_ERDHRFG|\$_PBBXVR)/ nocase
        $rot_req = /(riny|nffreg|flfgrz)\s*\(\s*@?\$_(CBFG|TRG|ERDHRFG|PBBXVR)\s*\[/
        $hex_assert = "\\x61\\x73\\x73\\x65\\x72\\x74" nocase
        $hex_eval = "\\x65\\x76\\x61\\x6c" nocase
        $hex_create = "\\x63\\x72\\x65\\x61\\x74\\x65\\x5f\\x66" nocase
        $hex_b64 = "\\x62\\x61\\x73\\x65\\x36\\x34\\x5f\\x64" nocase
        $hex_gz = "\\x67\\x7a\\x69\\x6e\\x66\\x6c\\x61\\x74\\x65" nocase
        $hex_system = "\\x73\\x79\\x73\\x74\\x65\\x6d" nocase
        $oct_b64 = "\\142\\141\\163\\145\\66\\64\\137\\144"
        $oct_b64b = "\\142\\141\\163\\145\\066\\064\\137\\144"
        $oct_eval = "\\145\\166\\141\\154"
        $oct_assert = "\\141\\163\\163\\145\\162\\164"
        $oct_create = "\\143\\162\\145\\141\\164\\145\\137"
        $chr_assert = /chr\s*\(\s*0*97\s*\)\s*\.\s*chr\s*\(\s*0*115\s*\)\s*\.\s*chr\s*\(\s*0*115\s*\)\s*\.\s*chr\s*\(\s*0*101\s*\)/ nocase
        $chr_eval = /chr\s*\(\s*0*101\s*\)\s*\.\s*chr\s*\(\s*0*118\s*\)\s*\.\s*chr\s*\(\s*0*97\s*\)\s*\.\s*chr\s*\(\s*0*108\s*\)/ nocase
        $chr_create = /chr\s*\(\s*0*99\s*\)\s*\.\s*chr\s*\(\s*0*114\s*\)\s*\.\s*chr\s*\(\s*0*101\s*\)\s*\.\s*chr\s*\(\s*0*97\s*\)\s*\.\s*chr\s*\(\s*0*116\s*\)/ nocase
        $split_assert1 = "'a'.'s'.'s'" nocase
        $split_assert2 = "\"a\".\"s\".\"s\"" nocase
        $split_assert3 = /['"](as['"]\s*\.\s*['"]sert|ass['"]\s*\.\s*['"]ert|asse['"]\s*\.\s*['"]rt|asser['"]\s*\.\s*['"]t|a['"]\s*\.\s*['"]ssert)['"]/ nocase
        $split_assert4 = "'s'.'e'.'r'.'t'" nocase
        $split_assert5 = "\"s\".\"e\".\"r\".\"t\"" nocase
        $split_eval = /['"]e['"]\s*\.\s*['"]val['"]|['"]ev['"]\s*\.\s*['"]al['"]|['"]eva['"]\s*\.\s*['"]l['"]/ nocase
        $split_create = /['"]create_['"]\s*\.\s*['"]function['"]|['"]cre['"]\s*\.\s*['"]ate_function['"]|['"]create['"]\s*\.\s*['"]_function['"]/ nocase
        $split_b64 = /['"]base['"]\s*\.\s*['"]64_decode['"]|['"]base64_['"]\s*\.\s*['"]decode['"]|['"]base64['"]\s*\.\s*['"]_decode['"]|['"]bas['"]\s*\.\s*['"]e64_decode['"]|['"]ba['"]\s*\.\s*['"]se64_decode['"]|['"]b['"]\s*\.\s*['"]ase64_decode['"]/ nocase
        $php = /<\?(php|=|\s)|<script\s+language\s*=\s*["']?php/ nocase
        $split_post = /['"]_P['"]\s*\.\s*['"]OST['"]|['"]_PO['"]\s*\.\s*['"]ST['"]|['"]_POS['"]\s*\.\s*['"]T['"]|['"]_['"]\s*\.\s*['"]POST['"]|['"]_G['"]\s*\.\s*['"]ET['"]|['"]_GE['"]\s*\.\s*['"]T['"]|['"]_R['"]\s*\.\s*['"]EQUEST['"]|['"]_REQ['"]\s*\.\s*['"]UEST['"]|['"]_REQU['"]\s*\.\s*['"]EST['"]|['"]_['"]\s*\.\s*['"]GET['"]/ nocase
    condition:
        $php and any of ($b64*, $rev, $rot*, $hex*, $oct*, $chr*, $split*)
}

rule php_eval_dynamic_decoder
{
    meta:
        description = "PHP加密木马(eval执行动态解码结果)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "eval(gzinflate(base64_decode(...))) / eval($f(...))"
        tag = "obfuscation"
    strings:
        $layer = /[^\w>:$](eval|assert)\s*\(\s*@?(\(\s*)?(gzinflate|gzuncompress|gzdecode|str_rot13|base64_decode|strrev|convert_uudecode|hex2bin|pack|rawurldecode|urldecode|bzdecompress|gzinflate)\s*\(\s*@?(gzinflate|gzuncompress|gzdecode|str_rot13|base64_decode|strrev|convert_uudecode|hex2bin|urldecode|rawurldecode|bzdecompress)\s*\(/ nocase
        $b64_eval = /[^\w>:$](eval|assert)\s*\(\s*@?(base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|strrev|convert_uudecode|hex2bin|rawurldecode|urldecode)\s*\(\s*['"]?[^'"\s)]{20}/ nocase
        $dyn = /[^\w>:$]eval\s*\(\s*@?\$\{?\w{1,40}\}?\s*(\[[^\]]{1,20}\]\s*)?\(/ nocase
        $dyn_globals = /[^\w>:$]eval\s*\(\s*@?\$GLOBALS\s*\[[^\]]{1,40}\]\s*(\[[^\]]{1,20}\]\s*)?\(/ nocase
        $lambda_run = /(\('',\$\w{1,30}\);\s*\$\w{1,30}\(\);|\("",\$\w{1,30}\);\s*\$\w{1,30}\(\);)/
        $remote = /[^\w>:$]eval\s*\(\s*@?(file_get_contents|curl_exec|gzinflate\s*\(\s*file_get_contents)\s*\(\s*['"]?(https?:|\$)/ nocase
        $session_eval = /[^\w>:$](eval|assert)\s*\(\s*@?(\$_SESSION\s*\[|gzuncompress\s*\(\s*\$_SESSION)/ nocase
    condition:
        any of them
}

rule php_nonalnum_shell
{
    meta:
        description = "PHP无字母数字变形木马"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "$_=\"\"; $_[+$_]++; ... (\"#\"^\"|\")"
        tag = "obfuscation"
    strings:
        $inc1 = "$_[+$_]++"
        $inc2 = "$_[+\"\"]"
        $inc3 = "$_=[];$_=@\"$_\""
        $inc4 = /\$_+\s*=\s*\+\+\$_+\s*;/
        $xor1 = /\(\s*["'][^\w"'\s]{1,6}["']\s*\^\s*["'][^\w"'\s]{1,6}["']\s*\)\s*;\s*\$_+\s*\.=/
        $xor2 = /\$_+\s*=\s*["'][^\w"'\s]{2,12}["']\s*\^\s*["'][^\w"'\s]{2,12}["']\s*;/
        $call = /\$\{\s*\$_+\s*\}\s*\[[^\]]{1,8}\]|\$_+\s*\(\s*\$_+\s*\[|@?\$_\[@?[-!+]/
    condition:
        any of ($inc*) or (any of ($xor*) and $call)
}

rule php_behinder_godzilla
{
    meta:
        description = "PHP加密通信木马(冰蝎/哥斯拉类)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "XOR/AES decrypt of php://input with a session key, then eval"
        tag = "encrypted"
    strings:
        $xor_key = /\$\w{1,20}\s*\[\s*\$\w{1,20}\s*\+\s*1\s*&\s*15\s*\]/
        $input = "php://input" nocase
        $session_key = /\$_SESSION\s*\[\s*['"]k['"]\s*\]\s*=\s*\$\w+/
        $openssl = /openssl_decrypt\s*\(\s*\$\w+\s*,\s*['"]AES-?128/ nocase
        $payload_name = /\$_SESSION\s*\[\s*\$payloadName\s*\]/
        $pass_key = /substr\s*\(\s*md5\s*\(\s*\$pass\s*\.\s*\$key\s*\)\s*,\s*0\s*,\s*16\s*\)/
        $run = /new\s+\w+\s*\(\s*\$\w+\s*\)|create_function|[^\w>:$](eval|assert)\s*\(/
        $req = /\$_(POST|REQUEST|COOKIE)\s*\[/
    condition:
        ($xor_key and ($input or $req) and $run) or ($session_key and ($input or $openssl)) or $payload_name or
        ($pass_key and $req) or ($openssl and $input and $run)
}

rule php_file_writer_request
{
    meta:
        description = "PHP文件写入木马"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "fwrite(fopen($_POST[...]), $_POST[...])"
        tag = "upload"
    strings:
        $put = /file_put_contents\s*\(\s*@?(\$_(POST|GET|REQUEST|COOKIE)|\$_SERVER\s*\[\s*['"]HTTP_)[^;]{1,80},\s*@?(base64_decode\s*\(\s*|stripslashes\s*\(\s*|urldecode\s*\(\s*)?(\$_(POST|GET|REQUEST|COOKIE)|\$_SERVER\s*\[\s*['"]HTTP_|file_get_contents\s*\(\s*['"]php:\/\/input)/ nocase
        $fopen = /fwrite\s*\(\s*fopen\s*\(\s*\$_(POST|GET|REQUEST)[^;]{1,80},\s*(\$_(POST|GET|REQUEST)|base64_decode\s*\(\s*\$_|stripslashes\s*\(\s*\$_)/ nocase
        $upload_self = /(copy|move_uploaded_file)\s*\(\s*\$_FILES\s*\[[^\]]{1,30}\]\s*\[\s*['"]?tmp_name['"]?\s*\]\s*,\s*\$_FILES\s*\[[^\]]{1,30}\]\s*\[\s*['"]?name['"]?\s*\]\s*\)/ nocase
        $upload_req = /(copy|move_uploaded_file)\s*\(\s*\$_FILES\s*\[[^\]]{1,30}\]\s*\[\s*['"]?tmp_name['"]?\s*\]\s*,\s*\$_(POST|GET|REQUEST)\s*\[/ nocase
        // The request path is matched against a pattern first (an editor limited to its own files).
        $path_checked = /preg_match\s*\(\s*['"][^'"\n]{4,200}['"]\s*,\s*\$_(POST|GET|REQUEST)\s*\[/ nocase
    condition:
        (($put or $fopen) and not $path_checked) or $upload_self or $upload_req
}

rule php_small_request_exec
{
    meta:
        description = "PHP一句话木马(请求数据经变量传入执行函数)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "$a = $_POST[...]; eval($a) / register_shutdown_function($e, ...)"
        tag = "eval"
    strings:
        $req1 = /\$_(POST|GET|REQUEST|COOKIE)\s*\[/ nocase
        $req2 = /\$_SERVER\s*\[\s*['"]HTTP_/ nocase
        $req3 = /getallheaders\s*\(|apache_request_headers\s*\(|php:\/\/input|extract\s*\(\s*\$_(POST|GET|REQUEST|COOKIE)|get_defined_vars\s*\(\s*\)\s*\[\s*['"]_(POST|GET)|\$\{\s*['"]_(POST|GET|REQUEST|COOKIE)/ nocase
        $eval_var = /[^\w>:$](eval|assert)\s*\(\s*@?\$\w+\s*(\.\s*['"];?['"]\s*)?\)/ nocase
        $eval_str = /[^\w>:$](eval|assert)\s*\(\s*["'][^"'\n]{0,40}\$\w+[^"'\n]{0,20}["']\s*\)/ nocase
        // eval("\$a = $b;") in a file that calls var_export reads back what var_export wrote.
        $round_trip = /[^\w>:$]eval\s*\(\s*"\\\$\w{1,30}\s*=\s*\$\w{1,30}\s*;?\s*"\s*\)/ nocase
        $var_export = /var_export\s*\(/ nocase
        $cb_first = /[^\w>:$](call_user_func(_array)?|array_map|register_shutdown_function|register_tick_function|forward_static_call(_array)?|iterator_apply|ob_start|set_error_handler|set_exception_handler|header_register_callback)\s*\(\s*@?\$\w+\s*([,)]|==)/ nocase
        $cb_last = /[^\w>:$](array_filter|array_walk|array_walk_recursive|uasort|uksort|array_reduce|array_udiff|array_udiff_assoc|array_diff_ukey|array_uintersect|array_intersect_ukey|array_diff_uassoc|array_intersect_uassoc)\s*\([^;]{1,120},\s*@?\$\w+\s*\)/ nocase
        $cb_obj = /(sqliteCreateFunction|createFunction|->\s*u[ak]?sort|fromCallable|new\s+ReflectionFunction|new\s+CallbackFilterIterator|yaml_parse|FILTER_CALLBACK|mb_ereg_replace_callback)/ nocase
        $lambda = /create_function\s*\(/ nocase
        $pe = /(preg_replace|preg_filter|mb_ereg_replace|mb_eregi_replace)\s*\(\s*['"][^'"\n]{0,60}[\/|#~!@%}\]][imsxuADSUX]{0,5}e[imsxuADSUX]{0,5}['"]\s*,/ nocase
        $pe_var = /\(\s*['"][^'"\n]{0,40}\/[imsx]{0,4}e[imsx]{0,4}['"]\s*,\s*\$_(POST|GET|REQUEST)/ nocase
        $iife = /\)\s*\(\s*@?\$_(GET|POST|REQUEST|COOKIE)\s*\[/ nocase
        $cast = /\((array|int|integer|string|bool|boolean|float|double|object)\)\s*\(\s*@?\$_(GET|POST|REQUEST|COOKIE)\s*\[/ nocase
        // A namespaced class calls closures it was handed ($next($request)); shells do not declare one.
        $namespace = /(^|\n)\s*namespace\s+[\w\\]{2,80}\s*;/
        $split_call = /\[0\]\(\$\w{1,20}\[1\]\)/
        $varvar_call = /\$\$\w{1,20}\s*\(|\$\{\s*\$\w{1,20}\s*\}\s*\(/
        $var_call = /\$\w{1,20}\(@?\$\w{1,20}(\[[^\]]{1,20}\])?\);/
        $elem_call = /\]\(@?\$\w{1,20}\);/
        $new_var = /new\s+\$\w{1,20}\(/
        $unser = /unserialize\s*\(/ nocase
        $magic = /function\s+__(destruct|wakeup|toString|get|call|invoke)\s*\(/ nocase
    condition:
        filesize < 4KB and any of ($req*) and
        ($eval_var or (#eval_str > #round_trip or not $var_export) and $eval_str or any of ($cb_first, $cb_last, $cb_obj, $lambda, $split_call, $varvar_call, $elem_call) or
         #iife > #cast or (#var_call > #new_var and not $namespace) or
         $pe or $pe_var or ($unser and $magic))
}

rule php_dropper
{
    meta:
        description = "PHP木马释放器(写出或下载脚本文件)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "fputs(fopen(base64_decode(...)), base64_decode('PD9waHA...'))"
        tag = "dropper"
    strings:
        $enc_name = /f(puts|write)\s*\(\s*fopen\s*\(\s*(base64_decode|str_rot13|strrev|hex2bin|gzinflate)\s*\(/ nocase
        $php_b64a = "PD9waHAg"
        $php_b64b = "PD9waHAK"
        $php_b64c = "PD8gZXZhb"
        $php_b64d = "PD9waHAgQGV2YWwo"
        $write = /(fwrite|fputs|file_put_contents)\s*\(/ nocase
        $decode = /base64_decode\s*\(\s*['"]PD9/ nocase
        $copy_remote = /(copy|file_put_contents)\s*\(\s*['"]https?:\/\/[^'"\n]{4,200}\.(txt|jpg|gif|png)['"]\s*,\s*['"][^'"\n]{1,80}\.ph(p\d?|tml)['"]/ nocase
        $paste = /(pastebin\.com\/raw|hastebin\.com\/raw|paste\.ee\/r\/|ghostbin\.[a-z]{2,3}\/[^'"\s]{1,20}\/raw|pastie\.org\/pastes\/[^'"\s]{1,20}\/download|paste\.ubuntu\.com|rentry\.co\/[^'"\s]{1,20}\/raw)/ nocase
        $fetch = /(file_get_contents|curl_exec|fopen|http_get|copy)\s*\(/ nocase
        $hex_url = /['"]687474703a2f2f[0-9a-fA-F]{8}/ nocase
        $pack = /pack\s*\(\s*['"]H\*['"]/ nocase
        // A whole script kept as a base64 literal in a variable, decoded at run time.
        $script_b64_var = /=\s*['"]PD9waHA[A-Za-z0-9+\/]{200}/
        $decode_var = /base64_decode\s*\(\s*\$/ nocase
        $req = /\$_(REQUEST|POST|GET|SERVER)\s*\[/
    condition:
        $enc_name or ($write and $decode) or $copy_remote or ($paste and $fetch and $write) or
        ($hex_url and $pack) or ($write and any of ($php_b64*) and filesize < 8KB) or
        ($write and $script_b64_var and $decode_var and $req and filesize < 100KB)
}

rule php_remote_code
{
    meta:
        description = "PHP远程代码执行后门"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "$c = file_get_contents('http://...'); eval($c)"
        tag = "eval"
    strings:
        $fetch = /(file_get_contents|curl_exec|stream_get_contents|fread)\s*\(/ nocase
        $url = /['"]https?:\/\/[^'"\s]{4,200}['"]/ nocase
        $eval_var = /[^\w>:$](eval|assert)\s*\(\s*@?\$\w+\s*\)/ nocase
        $session_code = /\$_SESSION\s*\[[^\]]{1,30}\]\s*=\s*(gzinflate\s*\(|base64_decode\s*\(|substr\s*\(|)?\s*(file_get_contents|curl_exec)\s*\(/ nocase
        $run = /(eval|assert|preg_replace|create_function)\s*\(/ nocase
        $include_url = /(include|require)(_once)?\s*\(?\s*['"](https?|ftp):\/\//
    condition:
        (filesize < 4KB and $fetch and $url and $eval_var) or ($session_code and $run) or $include_url
}

rule php_file_editor
{
    meta:
        description = "PHP文件写入/编辑木马"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "fopen($_POST[...], 'w') + fwrite(..., $_POST[...])"
        tag = "upload"
    strings:
        $open_req = /fopen\s*\(\s*\$_(POST|GET|REQUEST|COOKIE)\s*\[[^\]]{1,30}\]\s*,\s*['"][wax]\+?b?['"]/ nocase
        $hexwrite = /urldecode\s*\(\s*['"]%['"]\s*\.\s*substr\s*\(/ nocase
        $fwrite = /(fwrite|fputs|file_put_contents)\s*\(/ nocase
        $req = /\$_(POST|GET|REQUEST)\s*\[/ nocase
    condition:
        $open_req or ($hexwrite and $fwrite and $req)
}

rule php_uploader
{
    meta:
        description = "PHP上传木马"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "self-contained upload page keeping the client's file name"
        tag = "upload"
    strings:
        $form = /enctype\s*=\s*['"]?multipart\/form-data/ nocase
        $move = /(move_uploaded_file|copy)\s*\(\s*\$/ nocase
        $name = /\$_FILES\s*\[[^\]]{1,30}\]\s*\[\s*['"]name['"]\s*\]/ nocase
        $tmp = /\$_FILES\s*\[[^\]]{1,30}\]\s*\[\s*['"]tmp_name['"]\s*\]/ nocase
        $check = /(pathinfo|getimagesize|finfo_|mime_content_type|in_array|preg_match|wp_handle_upload|sanitize_file_name|is_uploaded_file\s*\([^)]{1,60}\)\s*&&)/ nocase
        $multi = /\$_FILES\s*\[[^\]]{1,30}\]\s*\[\s*['"](tmp_name|name)['"]\s*\]\s*\[\s*\$/
    condition:
        filesize < 3KB and $form and $move and ($name or $tmp) and not $check or
        (filesize < 3KB and $multi and $move and $form)
}

rule php_obfuscated_bitwise
{
    meta:
        description = "PHP加密木马(字符串位运算混淆)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "$a='..'^'..';$b='..'|'..'; ... $f($g(...))==$h or die"
        tag = "obfuscation"
    strings:
        $op1 = "'^'"
        $op2 = "'|'"
        $op3 = "'&'"
        $op4 = "\"^'"
        $op5 = "'^\""
        $op6 = "\"|'"
        $op7 = "'|\""
        $op8 = "\"&'"
        $op9 = "'&\""
        $op10 = "\"^\""
        $cont = /\.#[^\n]{0,30}'\.\n|\/\*[^\n*]{0,30}'\.\n/
        $die = /\)\s*==\s*\$\w{1,30}\s+or\s+die\s*;/
    condition:
        filesize < 200KB and (#op1 + #op2 + #op3 + #op4 + #op5 + #op6 + #op7 + #op8 + #op9 + #op10) >= 6 and (#cont >= 2 or $die)
}

rule php_com_shell
{
    meta:
        description = "PHP调用系统COM组件木马"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "new COM(\"WScript.Shell\") / new COM(\"IIS://localhost/w3svc\")"
        tag = "exec"
    strings:
        $com = /new\s+COM\s*\(\s*['"](WScript\.Shell|Shell\.Application|IIS:\/\/|WScript\.Network)/ nocase
    condition:
        $com
}

rule php_db_request_login
{
    meta:
        description = "PHP数据库管理木马"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "mysql_connect($_POST['host'], $_POST['user'], $_POST['pass'])"
        tag = "database"
    strings:
        $connect = /(mysql_connect|mysqli_connect|mysql_pconnect|new\s+mysqli|pg_connect|mssql_connect|sqlsrv_connect|oci_connect)\s*\([^;]{0,40}\$_(POST|GET|REQUEST|COOKIE)\s*\[/ nocase
        $udf = /(lib_mysqludf_sys|CREATE\s+FUNCTION\s+sys_(eval|exec)|into\s+dumpfile\s+['"]?[^'"\s]{1,80}\.(so|dll))/ nocase
        // Installers connect with request fields too, and lock themselves once done.
        $installer = /install[._]lock|\.lock['"]/ nocase
        $req_query = /(mysql_query|mysqli_query|->query|pg_query|mssql_query|sqlsrv_query|oci_parse|mysql_db_query)\s*\([^;]{0,60}\$_(POST|GET|REQUEST|COOKIE)\s*\[/ nocase
    condition:
        ($connect and (not $installer or $req_query)) or $udf
}

rule php_toolkit_shell
{
    meta:
        description = "PHP大马(系统信息/提权/反弹连接工具集)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "uname -a, /etc/passwd, netstat -an, find / -perm -04000, back connect ... in one page"
        tag = "toolkit"
    strings:
        $s1 = "uname -a" nocase
        $s2 = "/etc/passwd" nocase
        $s3 = "/etc/shadow" nocase
        $s4 = "netstat -an" nocase
        $s5 = "ps -aux" nocase
        $s6 = "ps aux" nocase
        $s7 = /nc\s+-l/
        $s8 = /back\s?-?connect/ nocase
        $s9 = "bind port" nocase
        $s10 = "getmyuid" nocase
        $s11 = "find / -type f" nocase
        $s12 = /-perm\s+-0?[42]000/
        $s13 = /find [^\n'"]{1,30}-name[^\n'"]{0,4}\.htpasswd/ nocase
        $s14 = ".bash_history" nocase
        $s15 = "/var/cpanel" nocase
        $s16 = "/etc/named.conf" nocase
        $s17 = /locate\s+(httpd\.conf|config\.inc|\.htpasswd|config\.php)/ nocase
        $s18 = /cat\s+\/proc\/(cpuinfo|version|meminfo)/ nocase
        $s19 = "/bin/sh -i" nocase
        $s20 = /FilesMan|safe[-_ ]?mode\s+bypass|milw0rm|exploit-db/ nocase
        $s21 = /["'](whoami|ifconfig|ipconfig|net\s+user|net\s+start|tasklist|systeminfo)['"]/ nocase
        $s22 = /\/usr\/local\/apache\/conf|\/etc\/httpd\/conf|\/etc\/apache2/ nocase
        $exec = /[^\w>:$](shell_exec|passthru|system|exec|popen|proc_open)\s*\(|`\$/ nocase
    condition:
        (3 of ($s*) and $exec) or 5 of ($s*)
}

rule php_obfuscator_families
{
    meta:
        description = "PHP加密木马(常见混淆器)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "${\"\\x47LOBALS\"}, $GLOBALS[$GLOBALS['x'][n]...], 'base'.(32*2).'_de'.'code', eval(\"?>\".gzinflate(...))"
        tag = "obfuscation"
    strings:
        $globals_hex = /\$\{\s*["'](\\x47|G)(\\x4c|L)(\\x4f|O)(\\x42|B)(\\x41|A)(\\x4c|L)(\\x53|S)["']\s*\}/ nocase
        // Hidden names alone are a packer, used by licensed code too; a shell calls through them.
        $globals_call1 = "\"]}("
        $globals_call2 = "']}("
        $globals_call3 = "\"]("
        $globals_call4 = "']("
        $plain_sink = /[^\w>:$](eval|assert|create_function|system|exec|passthru|shell_exec|popen|proc_open|base64_decode|gzinflate|gzuncompress|str_rot13|call_user_func(_array)?|preg_replace|opendir|scandir|readdir|unlink|rmdir|move_uploaded_file|fopen|fwrite|file_put_contents|chmod)\s*\(/ nocase
        $globals_idx = /\$GLOBALS\s*\[\s*\$GLOBALS\s*\[\s*['"]\w{1,20}['"]\s*\]\s*\[\s*\d{1,3}\s*\]\s*\.\s*\$GLOBALS\s*\[\s*['"]\w{1,20}['"]\s*\]\s*\[\s*\d{1,3}\s*\]/
        $arith_name = /['"](base|ba|bas|gzin|str_r|cre)['"]\s*\.\s*\(\s*\d{1,3}\s*[-+*\/]\s*\d{1,3}\s*\)\s*\.\s*['"]/ nocase
        $split_b64 = /(gzin['"]\s*\.\s*['"]flate|base['"]\s*\.\s*['"]64_de|base64_de['"]\s*\.\s*['"]code|base6['"]\s*\.\s*['"]4_decode|gzun['"]\s*\.\s*['"]compress|str_r['"]\s*\.\s*['"]ot13)/ nocase
        $split_eval1 = "'e'.'v'.'a'.'l'" nocase
        $split_eval2 = "\"e\".\"v\".\"a\".\"l\"" nocase
        $eval_close = /[^\w>:$](eval|assert)\s*\(\s*["']\?>["']\s*\.\s*@?(gzinflate|gzuncompress|gzdecode|base64_decode|str_rot13|strrev|\$\w+)\s*\(/ nocase
        $url_eval = "%65%76%61%6C%28" nocase
        $url_eval2 = "%65%76%61%6c" nocase
        $dyn_pe = /\$\w{1,30}\s*\(\s*["']\/[^"'\n]{1,60}\/e["']\s*,/
        $subst = /isset\s*\(\s*\$\w{1,30}\s*\[\s*\$\w{1,30}\s*\[\s*\$i\s*\]\s*\]\s*\)\s*\?\s*\$\w{1,30}\s*\[\s*\$\w{1,30}\s*\[\s*\$i\s*\]\s*\]\s*:/
        $fn_var = /\$\w{1,30}\s*=\s*["'](base64_decode|gzinflate|str_rot13|gzuncompress|assert|create_function)["']\s*;/ nocase
        $xor_cookie = /\^\s*str_repeat\s*\(/ nocase
        $cookie = /\$_COOKIE\s*\[/ nocase
        $char_table1 = "].$"
        $char_table2 = "] . $"
        $globals_set = /\$GLOBALS\s*\[\s*['"]\w{1,20}['"]\s*\]\s*=/
        // One table element per line, the assembled text evaluated.
        $char_table_nl1 = "] .\n"
        $char_table_nl2 = "].\n"
        $char_table_nl3 = "] .\r\n"
        $eval_var = /[^\w>:$](eval|assert)\s*\(\s*\$/ nocase
    condition:
        ($globals_hex and (any of ($globals_call*) or $plain_sink)) or $globals_idx or $arith_name or $split_b64 or any of ($split_eval*) or $eval_close or
        any of ($url_eval*) or $dyn_pe or ($subst and $fn_var) or ($xor_cookie and $cookie) or
        ((#char_table1 + #char_table2) > 40 and $globals_set and (#char_table1 + #char_table2) * 400 > filesize) or
        ((#char_table1 + #char_table2) > 80 and (#char_table1 + #char_table2) * 400 > filesize) or
        (filesize < 100KB and $eval_var and (#char_table_nl1 + #char_table_nl2 + #char_table_nl3) > 40 and
         (#char_table_nl1 + #char_table_nl2 + #char_table_nl3) * 300 > filesize)
}

rule php_card_skimmer
{
    meta:
        description = "PHP支付信息窃取后门"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "payment code that mails or posts card numbers away"
        tag = "skimmer"
    strings:
        $cc = /(getCcNumber|getCcCid|cc_number|cc_cid|card_number|getCcExpMonth)/ nocase
        // The recipient may be a variable or an address hidden behind a decoder.
        $leak1 = /[^\w>:$]mail\s*\(\s*(\$\w+|base64_decode|str_rot13|strrev|hex2bin|urldecode|rawurldecode)/ nocase
        $leak2 = /(file_get_contents|curl_init|fsockopen)\s*\(\s*["']https?:\/\//
        $leak3 = /geoplugin|ip-api\.com|ipinfo\.io/ nocase
        $mage = /Mage_|Magento|Mage::/
    condition:
        $cc and $mage and ($leak1 or $leak2 or $leak3)
}

rule php_encoded_payload
{
    meta:
        description = "PHP加密木马(编码的执行语句)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "base64/hex of eval($_POST...), eval(base64_decode(...), system($_GET..."
        tag = "obfuscation"
    strings:
        $b1 = "eval($_POST" base64
        $b2 = "eval($_GET" base64
        $b3 = "eval($_REQUEST" base64
        $b4 = "assert($_POST" base64
        $b5 = "assert($_REQUEST" base64
        $b6 = "eval(base64_decode(" base64
        $b7 = "eval(gzinflate(" base64
        $b8 = "system($_GET" base64
        $b9 = "system($_POST" base64
        $b10 = "eval(stripslashes($_" base64
        $b11 = "@eval($_" base64
        $b12 = "passthru($_" base64
        $b13 = "shell_exec($_" base64
        $b14 = "assert($_GET" base64
        $b17 = "eval%28" base64
        $b18 = "eval(gzuncompress(gzuncompress(" base64
        $b15 = "eval($_COOKIE" base64
        $b16 = "eval(gzuncompress(" base64
        $h1 = "6576616c28245f" nocase
        $h2 = "61737365727428245f" nocase
        $h3 = "6576616c286261736536345f6465636f646528" nocase
        $h4 = "73797374656d28245f" nocase
        $h5 = "406576616c28" nocase
        $decoder = /(base64_decode|pack|hex2bin|convert_uudecode|str_rot13|gzinflate|gzuncompress|strrev|chr|urldecode)\s*\(/ nocase
        $php = "<?"
    condition:
        $php and $decoder and any of ($b*, $h*)
}

rule php_exec_fallback_chain
{
    meta:
        description = "PHP命令执行木马(多种执行函数轮换)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "exec($c) / passthru($c) / system($c) / shell_exec($c) / popen($c) tried in turn"
        tag = "exec"
    strings:
        $e1 = /[^\w>:$]exec\s*\(\s*\$/ nocase
        $e2 = /[^\w>:$]passthru\s*\(\s*\$/ nocase
        $e3 = /[^\w>:$]system\s*\(\s*\$/ nocase
        $e4 = /[^\w>:$]shell_exec\s*\(\s*\$/ nocase
        $e5 = /[^\w>:$]popen\s*\(\s*\$/ nocase
        $e6 = /[^\w>:$]proc_open\s*\(\s*\$/ nocase
        $e7 = /`\$\w{1,20}`/
        // A chain probes different functions; one function checked again
        // and again (a system-information page) is not one.
        $fe1 = /function_exists\s*\(\s*['"]exec['"]\s*\)/ nocase
        $fe2 = /function_exists\s*\(\s*['"]shell_exec['"]\s*\)/ nocase
        $fe3 = /function_exists\s*\(\s*['"]system['"]\s*\)/ nocase
        $fe4 = /function_exists\s*\(\s*['"]passthru['"]\s*\)/ nocase
        $fe5 = /function_exists\s*\(\s*['"]popen['"]\s*\)/ nocase
        $fe6 = /function_exists\s*\(\s*['"]proc_open['"]\s*\)/ nocase
        $req = /\$_(POST|GET|REQUEST|COOKIE)\s*\[/ nocase
    condition:
        (4 of ($e*) and $req and 2 of ($fe*)) or 4 of ($fe*)
}

rule php_nested_dynamic_calls
{
    meta:
        description = "PHP加密木马(嵌套动态函数调用)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "$a($b($c($d)))  with names assembled at run time"
        tag = "obfuscation"
    strings:
        $nest = /\$\w{1,20}\(\$\w{1,20}\(\$\w{1,20}\(/
        $php = /<\?(php|=|\s)/ nocase
        $eval_fn = /[^\w>:$](eval|assert)\s*\(\s*@?\w{1,40}\s*\(\s*@?(base64_decode|gzinflate|gzuncompress|str_rot13|strrev|hex2bin)\s*\(/ nocase
        $decoder_fn = /function\s+\w{1,40}\s*\(\s*\$\w{1,40}\s*\)\s*\{\s*\$\w{1,40}\s*=\s*(gzinflate|gzuncompress|str_rot13)\s*\(\s*base64_decode\s*\(\s*\$\w{1,40}\s*\)\s*\)/ nocase
        $run = /[^\w>:$](eval|assert)\s*\(|create_function|preg_replace\s*\(/ nocase
    condition:
        $php and ($nest or $eval_fn or ($decoder_fn and $run))
}

rule php_malware_families
{
    meta:
        description = "PHP已知木马家族(WSO/b374k/wp-vcd等)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "family markers: wsoEx/wsoHeader, $GLOBALS['module'] of b374k, WP_CD_CODE of wp-vcd, split FilesMan"
        tag = "family"
    strings:
        $wso1 = "wsoEx(" nocase
        $wso2 = "wsoHeader(" nocase
        $wso3 = "wsoFooter(" nocase
        $wso4 = "wsoLogin(" nocase
        $wso5 = "wsoPerms(" nocase
        $wso6 = "wsoViewSize(" nocase
        $wso7 = "wsoExGently" nocase
        $filesman = /["']Fil["']\s*\.\s*["']e["']|["']Files["']\s*\.\s*["']Man["']|["']Fi["']\s*\.\s*["']les/ nocase
        $b374k1 = "$GLOBALS['module']["
        $b374k2 = "$GLOBALS['resources']["
        $wpvcd1 = "WP_CD_CODE"
        $wpvcd2 = "wp-vcd"
        $wpvcd3 = /\/\/install_code/
        $glob_arr = /\$GLOBALS\s*\[\s*['"]_\d{5,12}_['"]\s*\]\s*=\s*Array\s*\(\s*base64_decode/ nocase
        $xxtea = /eval\s*\(\s*xxtea_decrypt\s*\(/ nocase
    condition:
        2 of ($wso*) or $wso7 or $filesman or ($b374k1 and $b374k2) or any of ($wpvcd*) or $glob_arr or $xxtea
}

rule php_mass_mailer
{
    meta:
        description = "PHP群发邮件木马"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "form with a recipient list split by lines and mail() in a loop"
        tag = "mailer"
    strings:
        $list = /explode\s*\(\s*["'](\\r)?\\n["']\s*,\s*(\$_(POST|GET|REQUEST)\s*\[|\$\w{1,30})/ nocase
        $mail = /[^\w>:$](mail|mb_send_mail)\s*\(\s*\$/ nocase
        $loop = /(for|foreach|while)\s*\(/ nocase
        $form = /<textarea/ nocase
        $req = /\$_(POST|GET|REQUEST)\s*\[/ nocase
    condition:
        filesize < 60KB and $list and $mail and $loop and $form and $req
}

rule php_assembled_call
{
    meta:
        description = "PHP变形木马(运行时拼装函数名或参数)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "$f = str_replace-through-variable / chr-through-variable / \"ass\".$x / ${\"_P\".\"OST\"} / usort(...$_GET)"
        tag = "obfuscation"
    strings:
        $strrep_var1 = /\$\w{1,20}\s*\(\s*"[^"\n]{1,10}"\s*,\s*""\s*,\s*"/
        $strrep_var2 = /\$\w{1,20}\s*\(\s*'[^'\n]{1,10}'\s*,\s*''\s*,\s*'/
        $chr_var = /\(\d{2,3}\)\.\$\w{1,20}\(\d{2,3}\)\.\$/
        $lambda_var = /\$\w{1,20}\s*\(\s*(''|"")\s*,\s*\$\w{1,20}\s*\(/
        // The request spread into a callback taker or a variable function supplies the callable;
        // spread into array_merge and the like it only flattens data.
        $spread = /([^\w>:$](usort|uasort|uksort|call_user_func(_array)?|array_map|array_filter|array_walk|array_reduce|register_shutdown_function|register_tick_function|forward_static_call(_array)?|iterator_apply|set_error_handler|set_exception_handler)|\$\w{1,30}|\])\s*\(\s*\.\.\.\s*\$_(GET|POST|REQUEST|COOKIE)/ nocase
        $super_concat = /\$\{\s*["']_[A-Z]{0,6}["']\s*\./
        $super_list = /array\s*\(\s*['"]_(POST|GET|REQUEST|COOKIE)['"]/ nocase
        $varvar = /\$\$\w{1,20}\s+as\s+\$|\$\$\w{1,20}\s*=/
        $ctrl_name = /["']\\x0[0-9a-fA-F](assert|eval|system|exec)["']/ nocase
        $eva_str = /[^\w>:$]eval\s*\(\s*["']eva/ nocase
        $eval_exec_str = /[^\w>:$]eval\s*\(\s*["'][^"'\n]{0,60}(system|exec|shell_exec|passthru|popen)\s*\(/ nocase
        $eval_file = /[^\w>:$](eval|assert)\s*\(\s*@?(strrev|base64_decode|gzinflate|str_rot13|gzuncompress)\s*\(\s*@?file_get_contents\s*\(/ nocase
        $eval_dec_any = /[^\w>:$](eval|assert)\s*\(\s*@?(base64_decode|gzinflate|gzuncompress|str_rot13|strrev|hex2bin|convert_uudecode)\s*\(\s*@?(\$|str_replace|implode|join|substr|trim|urldecode|rawurldecode|strtr|\(|["']\s*;)/ nocase
        $session_store = /\$_SESSION\s*\[[^\]]{1,30}\]\s*=\s*(base64_decode|gzinflate|str_rot13|gzuncompress)\s*\(\s*\$_(COOKIE|POST|GET|REQUEST)/ nocase
        $upload_php = /move_uploaded_file\s*\([^;]{1,60},\s*["'][^"'\n]{1,40}\.ph(p\d?|tml)["']\s*\)/ nocase
        $nonalnum_arr = /\$_\[\]\s*=\s*@?!\+_/
        $sape = /_SAPE_USER|new\s+SAPE_client|class\s+SAPE_(globals|base|client)/
        $chopper_param = /\$_POST\s*\[\s*['"]z[0-9]['"]\s*\]|===?\s*["']z0["']/
        $dq = "\".\""
        $sq = "'.'"
        $xor_dq = "\"^\""
        $xor_sq = "'^'"
        $varsuper_call = /\$\{\s*\$_{1,4}\s*\}\s*\[/
        $varvar_idx = /\$\{\s*\$\w{1,20}\s*\}\s*\[/
        $partial = /["'](ass|asse|asser|sys|syst)["']\s*\.\s*\$|\.\s*["'](sert|ssert|ert|tem|stem)["']/ nocase
        $dyn_call1 = /\$\w{1,20}\(\$\w{1,20}\)/
        $dyn_call2 = /\$\w{1,20}\(@\$\w{1,20}/
        $dyn_call3 = /\$\w{1,20}\(\$\w{1,20}\[/
        $req = /\$_(POST|GET|REQUEST|COOKIE)\s*\[|\$\{\s*["']_/ nocase
        $php = /<\?(php|=|\s)|<script\s+language\s*=\s*["']?php/ nocase
    condition:
        $php and (
            any of ($strrep_var*, $chr_var, $lambda_var, $spread, $super_concat, $ctrl_name, $eva_str,
                    $eval_exec_str, $eval_file, $eval_dec_any, $session_store, $upload_php, $nonalnum_arr, $sape) or
            ($super_list and $varvar and filesize < 2KB) or #chopper_param >= 2 or
            (filesize < 2KB and (#dq + #sq) >= 6 and any of ($dyn_call*)) or
            ((#xor_dq + #xor_sq) >= 3 and ($varsuper_call or $varvar_idx)) or
            ($xor_dq and $varvar_idx) or
            (filesize < 2KB and $partial and any of ($dyn_call*) and $req) or
            (filesize < 2KB and $partial and (#xor_dq + #xor_sq) >= 1))
}

rule php_tiny_backdoor
{
    meta:
        description = "PHP一句话木马(极小文件动态执行)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "a few lines that eval a variable or call one with request data, extract($_REQUEST)"
        tag = "eval"
    strings:
        $eval_var = /[^\w>:$](eval|assert|eval_r)\s*\(\s*@?\$\w{1,30}\s*[\).]/ nocase
        $extract = /extract\s*\(\s*\$_(REQUEST|POST|GET|COOKIE)\s*[,)]/ nocase
        $var_call1 = /\$\w{1,20}\(\$\w{1,20}\)/
        $var_call2 = /\$\w{1,20}\(@\$\w{1,20}/
        $varvar_call = /\$\$\w{1,20}\s*\(/
        $eval_r = /[^\w>:$]eval_r\s*\(\s*\$_(POST|GET|REQUEST)/ nocase
        $php = /<\?(php|=|\s)|<script\s+language\s*=\s*["']?php/ nocase
        // A namespaced class calls closures it was handed ($next($request)).
        $namespace = /(^|\n)\s*namespace\s+[\w\\]{2,80}\s*;/
    condition:
        $php and (($eval_r) or
        (filesize < 400 and ($eval_var or $varvar_call or ($var_call1 and not $namespace))) or
        (filesize < 1KB and $extract and any of ($var_call*)))
}

rule php_hidden_names_more
{
    meta:
        description = "PHP变形木马(字符码/碎片拼出函数名)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "pack('c*', 99, 97, 108, 108, ...), \"b\" . \"a\" . \"s\" . \"e\", define('A','call'), eval/**/(...)"
        tag = "obfuscation"
    strings:
        $codes_call = /99\s*,\s*97\s*,\s*108\s*,\s*108\s*,\s*95\s*,\s*117/
        $codes_eval = /101\s*,\s*118\s*,\s*97\s*,\s*108\s*,\s*40/
        $codes_assert = /97\s*,\s*115\s*,\s*115\s*,\s*101\s*,\s*114\s*,\s*116/
        $codes_b64 = /98\s*,\s*97\s*,\s*115\s*,\s*101\s*,\s*54\s*,\s*52/
        $codes_create = /(99|0x63)\s*,\s*(114|0x72)\s*,\s*(101|0x65)\s*,\s*(97|0x61)\s*,\s*(116|0x74)\s*,\s*(101|0x65)\s*,\s*(95|0x5f)/
        $spaced_b64a = "\"b\" . \"a\" . \"s\" . \"e\""
        $spaced_b64b = "'b' . 'a' . 's' . 'e'"
        $spaced_evala = "\"e\" . \"v\" . \"a\" . \"l\""
        $spaced_evalb = "'e' . 'v' . 'a' . 'l'"
        $define_frag = /define\s*\(\s*['"]\w{1,3}['"]\s*,\s*['"](call|create|user|func|function|assert|eval|base64|decode|file|get|contents|system|exec)['"]\s*\)/ nocase
        $eval_comment = /[^\w>:$](eval|assert)\s*\/\*[^*\n]{0,60}\*\/\s*\(/ nocase
        $rev_frag = "edoced_"
        $hex_cb = /(array_map|call_user_func(_array)?|array_filter|array_walk|usort|uasort|uksort|register_shutdown_function)\s*\(\s*["'][a-z]{0,6}\\x[0-9a-fA-F]{2}/ nocase
        $comp_cb = /(array_map|call_user_func(_array)?|forward_static_call(_array)?|register_shutdown_function|array_filter)\s*\(\s*(substr_replace|strrev|str_replace|str_rot13|base64_decode|implode|join|trim|sprintf|ucfirst|strtolower|substr|chr)\s*\(/ nocase
        $comp_cb_last = /(array_filter|array_walk|usort|uasort|uksort|array_reduce|array_udiff|array_diff_ukey|array_intersect_ukey)\s*\([^;]{1,80},\s*(base64_decode|str_rot13|strrev|gzinflate|hex2bin)\s*\(/ nocase
        $partial_cb = /(call_user_func(_array)?|forward_static_call(_array)?|array_map|array_\w{2,20}|register_\w{1,20}|usort|uasort|uksort)\s*\([^;]{0,100}\.\s*["'](ert|sert|ssert|tem|stem)["']/ nocase
        $eval_varvar = /[^\w>:$](eval|assert)\s*\(\s*\$\{\s*\$\w{1,20}\s*\}\s*\[/ nocase
        $var_xor = /\$\{\s*\(\s*["'][^"'\n]{1,3}["']\s*\^/
        $alphabet = "abcdefghijklmnopqrstuvwxyz"
        $chr_num = /chr\s*\(\s*\d{2,3}\s*\)/ nocase
        $req_any = /\$_(POST|GET|REQUEST|COOKIE)\b/ nocase
        $idx1 = "].$"
        $idx2 = "] . $"
        $php = /<\?(php|=|\s)|<script\s+language\s*=\s*["']?php/ nocase
    condition:
        $php and (any of ($codes*, $spaced*, $eval_comment, $rev_frag, $hex_cb, $comp_cb, $comp_cb_last, $partial_cb, $eval_varvar, $var_xor) or
        #define_frag >= 3 or (filesize < 10KB and $alphabet and (#idx1 + #idx2) >= 15) or
        (filesize < 20KB and (#idx1 + #idx2) > 30) or
        (filesize < 4KB and #chr_num >= 10 and $req_any))
}

rule php_network_and_system_tools
{
    meta:
        description = "PHP反弹Shell/提权/绕过工具"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "socket + process, curl file:// reads, SQL into outfile with PHP, findsock, request data logged to image files"
        tag = "backconnect"
    strings:
        $sock = /(fsockopen|socket_create|stream_socket_client|stream_socket_server|socket_bind|pfsockopen)\s*\(/ nocase
        $proc = /[^\w>:$](proc_open|shell_exec|passthru|system|exec|popen)\s*\(/ nocase
        $sh = /\/bin\/(ba)?sh\s+-i|["']cmd\.exe["']|uname -a;\s*w;\s*id;/ nocase
        $curl_file = /(curl_init\s*\(\s*["']file:|CURLOPT_URL\s*,\s*["']file:)/ nocase
        $outfile = /select\s+['"]<\?[^\n]{0,300}into\s+(out|dump)file/ nocase
        $rev_words = /reverse\s+shell|back\s?connect|bind\s+shell/ nocase
        $fixed_ip = /\$(ipaddr|ip|host|server)\s*=\s*['"][0-9x.]{7,15}['"]\s*;/ nocase
        $fixed_port = /\$port\s*=\s*['"]?\d{2,5}['"]?\s*;/ nocase
        $irc = /PRIVMSG|["']NICK\s|["']JOIN\s#/
        $findsock = /["']\.\/findsock\s/ nocase
        $remote_exec = /[^\w>:$](system|exec|passthru|shell_exec)\s*\([^;]{0,60}\$_SERVER\s*\[\s*['"]REMOTE_(ADDR|PORT)/ nocase
        $log_req = /(file_put_contents|fwrite)\s*\([^;]{0,160}\.(jpg|jpeg|gif|png|ico|bmp)['"][^;]{0,60}(serialize|json_encode|print_r|var_export|implode)\s*\(\s*\$_(REQUEST|POST)/ nocase
        $deface = /fopen\s*\(\s*["'](\.\.\/)*index\.(php|html?|asp)["']\s*,\s*["'][wa]/ nocase
        $hacked = /hack(ed|3d)\s+by/ nocase
        $b374k_mod = /\$GLOBALS\s*\[\s*['"](module|resources)['"]\s*\]\s*\[\s*['"]\w{1,20}['"]\s*\]/
    condition:
        ($sock and $proc and ($sh or $rev_words or ($fixed_ip and $fixed_port) or $irc)) or $curl_file or $outfile or $findsock or $remote_exec or $log_req or
        ($deface and $hacked) or $b374k_mod
}

rule php_tiny_include
{
    meta:
        description = "PHP文件包含后门"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "a few lines that include the file the request names"
        tag = "include"
    strings:
        $inc_req = /(include|require)(_once)?\s*\(?\s*@?\$_(GET|POST|REQUEST|COOKIE)\s*\[/ nocase
        $inc_var = /(include|require)(_once)?\s*\(?\s*@?\$\w{1,30}\s*\)?\s*;/ nocase
        $req = /\$_(GET|POST|REQUEST|COOKIE)\s*\[/ nocase
        $php = /<\?(php|=|\s)/ nocase
    condition:
        $php and filesize < 400 and ($inc_req or ($inc_var and $req))
}

rule php_mixed_escape_obfuscation
{
    meta:
        description = "PHP加密木马(十六进制转义与chr混写)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "\"\\x65\\x76al\\x28\".chr(103).\"\\x7A\\x69n...\" assembled and called"
        tag = "obfuscation"
    strings:
        $hex = /\\x[2-7][0-9a-fA-F]/
        $chr = /\.\s*chr\s*\(\s*\d{2,3}\s*\)\s*\./ nocase
        $call = /\$\w{1,20}\(\$\w{1,20}\[/
        $call2 = /\$\w{1,20}\(\$\w{1,20}\)/
        $php = /<\?(php|=|\s)/ nocase
    condition:
        $php and filesize < 200KB and #hex > 15 and #chr > 4 and ($call or $call2)
}

rule php_cms_auth_bypass
{
    meta:
        description = "PHP后门(绕过认证直接登录管理员)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "standalone script that loads WordPress and sets the auth cookie of an administrator"
        tag = "backdoor"
    strings:
        $load = /(require|include)(_once)?\s*\(?\s*[^;\n]{0,60}wp-(blog-header|load)\.php/ nocase
        $cookie = /wp_set_auth_cookie\s*\(/ nocase
        $admin = /['"]administrator['"]/ nocase
        $users = /(get_users\s*\(|\$wpdb\s*->\s*users|user_can\s*\()/ nocase
    condition:
        filesize < 20KB and $load and $cookie and $admin and $users
}

rule php_flood_tool
{
    meta:
        description = "PHP流量攻击(DDoS)木马"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-16"
        decode = 0
        parttern = "ignore_user_abort + fsockopen(\"udp://$host\") written to in a loop, target from the request"
        tag = "ddos"
    strings:
        $udp = /fsockopen\s*\(\s*["']udp:\/\/["']?\s*\.?\s*\$/ nocase
        $endless = /ignore_user_abort\s*\(\s*(true|1)?\s*\)|set_time_limit\s*\(\s*0\s*\)/ nocase
        $loop = /(while|for)\s*\(/ nocase
        $req = /\$_(GET|POST|REQUEST)\s*\[/ nocase
        $payload = /str_repeat\s*\(|(fwrite|fputs)\s*\(\s*\$\w{1,30}\s*,\s*\$\w{1,30}/ nocase
    condition:
        $udp and $endless and $loop and $req and $payload
}

rule php_config_grabber
{
    meta:
        description = "PHP配置文件窃取工具(遍历其他用户站点)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-16"
        decode = 0
        parttern = "users read from /etc/passwd, /home/$user/public_html walked for wp-config.php, config.php ..."
        tag = "toolkit"
    strings:
        $passwd = /["']\/etc\/passwd["']/
        $home = /["']\/home\/["']?\s*\.?\s*\$\w{1,30}|["']\/home\/\$\w{1,30}/
        $site_root = "public_html"
        $config = /["'](wp-config\.php|configuration\.php|config\.inc\.php|config\.php|settings\.inc\.php|db\.php|connect\.php)["']/ nocase
    condition:
        $passwd and $home and $site_root and #config >= 2
}

rule php_register_globals_exec
{
    meta:
        description = "PHP命令执行木马(表单字段经全局变量执行)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-16"
        decode = 0
        parttern = "<input name=\"cmd\"> ... system($cmd) / $fe(\"$cmd 2>&1\")"
        tag = "exec"
    strings:
        // register_globals turns the form field into the variable the sink runs.
        $field_cmd = /name\s*=\s*\\?["']?cmd\\?["'\s>]/ nocase
        $sink_cmd = /[^\w>:$](system|exec|passthru|shell_exec|popen|proc_open|eval|assert)\s*\(\s*(stripslashes\s*\(\s*)?\$cmd\b/ nocase
        $field_command = /name\s*=\s*\\?["']?command\\?["'\s>]/ nocase
        $sink_command = /[^\w>:$](system|exec|passthru|shell_exec|popen|proc_open|eval|assert)\s*\(\s*(stripslashes\s*\(\s*)?\$command\b/ nocase
        // A function picked at run time runs a command line with its errors folded in.
        $var_func_cmd1 = /[;{}\s]\$\w{1,30}\s*\(\s*["']\$\w{1,30}\s+2>&1["']\s*\)/
        $var_func_cmd2 = /[;{}\s]\$\w{1,30}\s*\(\s*\$\w{1,30}\s*\.\s*["']\s*2>&1["']\s*\)/
    condition:
        ($field_cmd and $sink_cmd) or ($field_command and $sink_command) or any of ($var_func_cmd*)
}

rule php_request_keyed_payload
{
    meta:
        description = "PHP加密木马(以请求数据为密钥解密并执行)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-16"
        decode = 0
        parttern = "$k = $_POST[...]; chr(ord($blob[$i]) - ord($k[$i])); gzinflate; create_function('', $code)"
        tag = "encrypted"
    strings:
        $cipher = /chr\s*\(\s*\(?\s*ord\s*\(\s*\$\w{1,30}\s*\[\s*\$\w{1,30}\s*\]\s*\)\s*[-+^]\s*ord\s*\(\s*\$\w{1,30}\s*\[\s*\$\w{1,30}\s*\]\s*\)/ nocase
        $run = /create_function\s*\(\s*(''|"")\s*,\s*\$\w{1,30}\s*\)|[^\w>:$]eval\s*\(\s*\$\w{1,30}\s*\)/ nocase
        $req = /\$_(POST|COOKIE|GET|REQUEST)\s*\[/ nocase
        $inflate = /(gzinflate|gzuncompress|gzdecode)\s*\(\s*\$/ nocase
    condition:
        filesize < 200KB and $cipher and $run and $req and $inflate
}

rule php_name_tables
{
    meta:
        description = "PHP变形木马(函数名表/字符表拼装)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-16"
        decode = 0
        parttern = "array(\"73797374656d\", ...) of hex function names, $abc{18}.$abc{19}..., $f = decode(\"...\"); return $f($x)"
        tag = "obfuscation"
    strings:
        // PHP function names kept as hex text and decoded before the call.
        $hex_name = /["'](6261736536345f6465636f6465|73797374656d|7368656c6c5f65786563|7061737374687275|70726f635f6f70656e|706f70656e|617373657274|6372656174655f66756e6374696f6e|66696c655f7075745f636f6e74656e7473|6d6f76655f75706c6f616465645f66696c65|7363616e646972|756e6c696e6b|7068705f756e616d65|676574637764|6368646972|69735f7772697461626c65|66696c655f6765745f636f6e74656e7473|63616c6c5f757365725f66756e63|677a696e666c617465|707265675f7265706c616365|6f70656e646972|72656164646972)["']/ nocase
        $hex_decode = /hexdec\s*\(|hex2bin\s*\(|pack\s*\(\s*["']H\*/ nocase
        // Names spelled letter by letter from an alphabet string.
        $alphabet = /["'](abcdefghijklmnopqrstuvwxyz|ABCDEFGHIJKLMNOPQRSTUVWXYZ)/
        $curly1 = "}.$"
        $curly2 = "} . $"
        // Wrappers that decode a function name and call it on their argument, again and again.
        $decoded_call = /\(\s*["'][A-Za-z0-9+\/=]{4,60}["']\s*\)\s*;\s*return\s+\$\w{1,40}\s*\(\s*\$/
        // The callback's name comes out of a function of a short literal.
        $coded_cb = /[^\w>:$](call_user_func(_array)?|array_map|register_shutdown_function|forward_static_call(_array)?)\s*\(\s*\w{1,30}\s*\(\s*["'][a-z]{4,12}["']\s*\)\s*,[^;]{0,60}\$/ nocase
        $req = /\$_(POST|GET|REQUEST|COOKIE)\s*\[/ nocase
        $php = /<\?(php|=|\s)/ nocase
    condition:
        $php and ((#hex_name >= 3 and $hex_decode) or
        ($alphabet and (#curly1 + #curly2) >= 12) or
        #decoded_call >= 3 or (filesize < 20KB and $coded_cb and $req))
}

rule php_security_tool_killer
{
    meta:
        description = "PHP后门(清除安全插件的扫描记录和设置)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-16"
        decode = 0
        parttern = "truncate/update the tables and options of two or more security plugins (wfIssues, itsec_, aiowps_ ...)"
        tag = "backdoor"
    strings:
        $wordfence = /(wfIssues|wfStatus|wfConfig|wfFileMods|wfKnownFileList)/
        $ithemes = /itsec_(file_change|log|lockouts)/
        $aiowps = /aiowps_(global_meta|events|audit_log)/
        $sucuri = /sucuriscan/ nocase
        $wsd = /_wsd_plugin_scan/
        $exploit_scanner = /exploitscanner_/
        $silence = /(truncate\s|delete\s+from|update\s+[^;]{0,40}\s+set\s|update_option\s*\(|delete_option\s*\()/ nocase
    condition:
        $silence and 2 of ($wordfence, $ithemes, $aiowps, $sucuri, $wsd, $exploit_scanner)
}

rule php_payload_printer
{
    meta:
        description = "PHP远程包含载荷(输出写文件/执行的PHP代码)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-16"
        decode = 0
        parttern = "echo \"<?php file_put_contents(\\\"$outfile\\\", base64_decode(\\\"$data\\\")); ?>\" served for a remote include"
        tag = "dropper"
    strings:
        $print = /(echo|print)\s*\(?\s*["']<\?(php)?\s[^;]{0,300}(file_put_contents|fwrite|fputs|system|passthru|shell_exec|eval|assert)\s*\(\s*\\?["']?\$?/ nocase
        $b64 = "base64_decode" nocase
    condition:
        $print and $b64 and filesize < 10KB
}

rule php_remote_list_mailer
{
    meta:
        description = "PHP群发邮件木马(远程获取收件人和正文)"
        handle = 1
        lang = "php"
        author = "qx"
        date = "2026-12-16"
        decode = 0
        parttern = "recipient list and message read with file('http://.../list.txt'), %EMAIL% replaced, mail() in a loop"
        tag = "mailer"
    strings:
        $list = /@?file\s*\(\s*\$\w{1,30}\s*\)/ nocase
        $remote_txt = /=\s*["']https?:\/\/[^"'\s]{4,120}\.txt["']/ nocase
        $mail = /[^\w>:$]mail\s*\(\s*\$\w{1,30}/ nocase
        $loop = /for\s*\(\s*\$\w{1,10}\s*=\s*0\s*;[^;]{1,40}count\s*\(/ nocase
        $placeholder = /str_replace\s*\(\s*["']%\w{2,20}%["']/ nocase
    condition:
        filesize < 20KB and $list and #remote_txt >= 2 and $mail and $loop and $placeholder
}
