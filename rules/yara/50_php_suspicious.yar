// PHP: broad rules (handle 0, suspicious). They come after every precise rule of every
// language, so they only speak for files nothing more specific recognised.

rule php_susp_dynamic_code
{
    meta:
        description = "疑似PHP木马(动态执行代码)"
        handle = 0
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "eval/assert/create_function/preg_replace /e of computed text in a small script"
        tag = "eval"
    strings:
        $eval = /[^\w>:$](eval|assert)\s*\(\s*@?(\$|\(|["'][^"'\n]{0,30}\$|["']\?>)/ nocase
        // eval("\$a = $b;") in a file that calls var_export reads back what var_export wrote.
        $round_trip = /[^\w>:$]eval\s*\(\s*"\\\$\w{1,30}\s*=\s*\$\w{1,30}\s*;?\s*"\s*\)/ nocase
        $var_export = /var_export\s*\(/ nocase
        $lambda = /create_function\s*\(/ nocase
        $pe = /(preg_replace|preg_filter|mb_ereg_replace|mb_eregi_replace)\s*\(\s*["'][^"'\n]{0,60}[\/|#~!@%}\]][imsxuADSUX]{0,5}e[imsxuADSUX]{0,5}["']\s*,/ nocase
        $pe_var = /\$\w{1,20}\s*\(\s*["'][^"'\n]{0,60}\/e["']\s*,/
        $var_call = /\$\w{1,20}\(@?\$\w{1,20}(\[[^\]]{1,20}\])?\);/
        $new_var = /new\s+\$\w{1,20}\(/
        $str_fn = /\$\w{1,20}\s*=\s*["'](assert|eval|system|exec|shell_exec|passthru|popen|proc_open|create_function|call_user_func|base64_decode|gzinflate|str_rot13|preg_replace|array_map)["']\s*;/ nocase
        $req = /\$_(POST|GET|REQUEST|COOKIE)\s*\[|\$_SERVER\s*\[\s*["'](HTTP_|QUERY_STRING|REQUEST_URI)|php:\/\/input|getallheaders|\$\{\s*["']_/ nocase
        $req_user = /\$_(POST|GET|REQUEST|COOKIE)\s*\[|\$\{\s*["']_/ nocase
        $php = /<\?(php|=|\s)|<script\s+language\s*=\s*["']?php/ nocase
        // A console command or a test evaluates what its operator types, not a request.
        $cli = /PHP_SAPI|php_sapi_name\s*\(|\$argv\b|\bSTDIN\b|class\s+\w+\s+extends\s+\w*(Test|Command)\w*/
    condition:
        $php and filesize < 8KB and
        ((((#eval > #round_trip or not $var_export) and $eval or $lambda) and $req and not $cli) or (#var_call > #new_var and $req_user) or $pe or $pe_var or $str_fn)
}

rule php_susp_packed_blob
{
    meta:
        description = "疑似PHP加密木马(大段编码数据+解码执行)"
        handle = 0
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "long base64/hex/escaped string decoded and run"
        tag = "obfuscation"
    strings:
        $blob = /(base64_decode|gzinflate|gzuncompress|str_rot13|convert_uudecode)\s*\(\s*["'][A-Za-z0-9+\/\\=\r\n]{300}/ nocase
        $hexrun = /\\x[2-7][0-9a-fA-F]\\x[2-7][0-9a-fA-F]\\x[2-7][0-9a-fA-F]\\x[2-7][0-9a-fA-F]\\x[2-7][0-9a-fA-F]\\x[2-7][0-9a-fA-F]/
        $dec = /(base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|convert_uudecode|hex2bin|strrev)\s*\(/ nocase
        $run1 = /[^\w>:$](eval|assert)\s*\(/ nocase
        $run2 = /create_function\s*\(/ nocase
        $run3 = /preg_replace\s*\(\s*["'][^"'\n]{0,40}\/e/ nocase
        $run4 = /\$\w{1,20}\(\$\w{1,20}\);/
        $php = /<\?(php|=|\s)/ nocase
    condition:
        $php and $dec and (($blob and any of ($run*)) or (#hexrun > 3 and ($run1 or $run2 or $run3)))
}

rule php_susp_request_file_ops
{
    meta:
        description = "疑似PHP木马(按请求读写文件/上传)"
        handle = 0
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "small page that writes, uploads or includes what the request names"
        tag = "upload"
    strings:
        $req = /\$_(POST|GET|REQUEST|COOKIE|FILES)\s*\[/ nocase
        $write = /(fwrite|fputs|file_put_contents)\s*\(/ nocase
        $open_w = /fopen\s*\([^;]{1,80},\s*['"][wax]\+?b?['"]\s*\)/ nocase
        $upload = /(move_uploaded_file|copy)\s*\(\s*\$(_FILES|\w{1,20})/ nocase
        $include = /(include|require)(_once)?\s*\(?\s*\$_(GET|POST|REQUEST|COOKIE)/ nocase
        $chmod = /chmod\s*\(\s*\$(_GET|_POST|_REQUEST|\w{1,20})[^;]{0,30},\s*0?777\s*\)/ nocase
        $form = /<form|enctype|<input/ nocase
        // Storing under the name the client sent is what a drop box does; upload handlers name files themselves.
        $client_name = /\$(_FILES|HTTP_POST_FILES)\s*\[[^\]]{1,30}\]\s*\[\s*['"]name['"]\s*\]|\[\s*['"]name['"]\s*\]\s*\)\s*;|(move_uploaded_file|copy)\s*\([^;]{1,80},\s*\$_(POST|GET|REQUEST)/ nocase
        // Upload handlers that check the extension against a list, or name the file themselves.
        $ext_check = /(==|!=)\s*['"](jpe?g|png|gif|bmp|webp|mp3|mp4|flv|swf|zip|rar|pdf|docx?|xlsx?|txt|csv)['"]|in_array\s*\([^;]{0,60}(ext|type|suffix)|pathinfo\s*\(|getimagesize\s*\(|uniqid\s*\(|preg_match\s*\([^;]{1,80}\$_FILES\s*\[[^\]]{1,30}\]\s*\[\s*['"]name/ nocase
        // Editors that save to a fixed file of a non-script type (a style sheet, a page, a log).
        $fixed_ext = /\.\s*['"][^'"\n$]{0,60}\.(css|html?|txt|js|json|xml|log|csv)['"]\s*;/ nocase
    condition:
        filesize < 6KB and $req and (($write and $open_w and $form and not $fixed_ext) or ($upload and $form and $client_name and not $ext_check) or
        $include or $chmod)
}

rule php_susp_hack_tool
{
    meta:
        description = "疑似PHP黑客工具/大马"
        handle = 0
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "shell, mailer, defacement, brute-force or SQL-dump page by its own words"
        tag = "toolkit"
    strings:
        $t1 = /<title>[^<]{0,60}(shell|hacker|hacked|h4ck|hack3r|priv8|bypass|backdoor|mailer|uploader|defac|r00t|cracker|spammer)/ nocase
        $t2 = /(hacked\s+by|defaced\s+by|h4ck3d|hacking\s+team|cyber\s+army|priv8|defacer|safe[-_ ]?mode\s+(bypass|break|exploit)|break[^\n]{0,20}safe[-_ ]?mode)/ nocase
        $t4 = /\b(c99|r57|c100|wso|b374k)\s?shell/ nocase
        $t3 = /(web[-\s]?shell|php\s?shell|backconnect|bind\s?shell|reverse\s?shell|config\s?grabber|cpanel\s?crack|mass\s?deface|zone-h\.(org|com))/ nocase
        $exec = /[^\w>:$](shell_exec|passthru|system|exec|popen|proc_open)\s*\(\s*\$/ nocase
        $fs = /(opendir|readdir|scandir|unlink|rmdir|rename|fileperms|is_writable|move_uploaded_file|copy|fopen|ini_get)\s*\(/ nocase
        $mail = /[^\w>:$]mail\s*\(/ nocase
        $req = /\$_(POST|GET|REQUEST|COOKIE|FILES)\s*\[|\$HTTP_(POST|GET)_VARS/ nocase
        $php = /<\?(php|=|\s)/ nocase
        $db = /(mysql_connect|mysqli_connect|new\s+mysqli|new\s+PDO)\s*\(/ nocase
    condition:
        $php and $req and ((any of ($t*) and ($exec or $fs or $mail or $db)) or
        (2 of ($t*))) or ($php and #t4 > 2)
}

rule php_susp_obfuscated_identifiers
{
    meta:
        description = "疑似PHP加密木马(混淆变量名)"
        handle = 0
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "$O0O0O0, $____ and similar machine-made names with dynamic calls"
        tag = "obfuscation"
    strings:
        $o1 = "$OOO"
        $o2 = "$OO0"
        $o3 = "$O0O"
        $o4 = "$O00"
        $under = "$____"
        $dyn1 = /[^\w>:$](eval|assert)\s*\(/ nocase
        $dyn2 = "$GLOBALS["
        $dyn3 = /\$\w{1,30}\(\$\w{1,30}/
        $php = /<\?(php|=|\s)/ nocase
    condition:
        $php and ((#o1 + #o2 + #o3 + #o4) > 10 or #under > 5) and any of ($dyn*)
}

rule php_susp_request_tools
{
    meta:
        description = "疑似PHP木马(按请求执行命令/浏览目录/转发请求/群发邮件)"
        handle = 0
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "small page: command, directory, URL or mail recipients taken from the request"
        tag = "toolkit"
    strings:
        $req = /\$_(POST|GET|REQUEST|COOKIE)\s*\[|php:\/\/input/ nocase
        $req_cmd = /\$_(POST|GET|REQUEST|COOKIE)\s*\[\s*['"]_?(cmd|command|c|exec|execute|shell|run|comando|komut|cmnd)['"]\s*\]|php:\/\/input/ nocase
        $exec_var = /[^\w>:$](system|exec|passthru|shell_exec|popen|proc_open)\s*\(\s*\$\w{1,30}\s*[,)]/ nocase
        $exec_tool = /(shell_exec|system|exec|passthru)\s*\(\s*['"](touch\s+-r|wget\s|curl\s+-o|chmod\s+777|rm\s+-rf)/ nocase
        $dir_req = /[^\w>:$](opendir|scandir|glob)\s*\(\s*(\$_(GET|POST|REQUEST)\s*\[|\$\w{1,20}\s*\))/ nocase
        // The listed folder comes from the request, not from the site's own upload folder.
        // Scripts for the command line and test classes run fixed commands by design.
        $cli = /PHP_SAPI|php_sapi_name\s*\(|\$argv\b|->cli\b|\bSTDIN\b|class\s+\w+\s+extends\s+\w*(Test|Command)\w*/
        $dir_key = /\$_(GET|POST|REQUEST|COOKIE)\s*\[\s*['"](\w{0,10}(dir|path|folder)\w{0,10}|d|p|cwd|root|src|name)['"]\s*\]|[^\w>:$](opendir|scandir|glob)\s*\(\s*\$_(GET|POST|REQUEST)/ nocase
        // A folder the page confines to its own root (realpath, then a prefix check) is a site's own manager.
        $confined = /strpos\s*\(\s*(realpath\s*\()?\$\w{1,30}\)?\s*,\s*\$\w{1,30}\s*\)\s*[!=]==?\s*0/ nocase
        $realpath = /realpath\s*\(\s*\$_(GET|POST|REQUEST)/ nocase
        $curl_var = /CURLOPT_URL\s*,\s*\$\w{1,20}/ nocase
        $url_req = /\$\w{1,20}\s*=\s*(isset\s*\(\s*)?\$_(REQUEST|GET|POST)\s*\[\s*['"](u|url|target|link|uri)['"]/ nocase
        $mail_var = /[^\w>:$]mail\s*\(\s*\$\w{1,30}/ nocase
        $mail_fields = /\$_(POST|GET|REQUEST)\s*\[\s*['"](html|assunto|emails?|lista|maillist|subject|from|de|remetente|message|msg)['"]\s*\]/ nocase
        $sess = /["'](\/tmp\/)?sess_["']|session\.save_path/ nocase
        $tmp_dir = /["']\/tmp\//
        $rd = /(opendir|readdir|scandir|fopen)\s*\(/ nocase
        $url_lit = /["']https?:\/\/[^"'\s]{4,120}["']/ nocase
        $fetch = /(curl_exec|file_get_contents|fopen|fsockopen)\s*\(/ nocase
        $save = /(fwrite|file_put_contents)\s*\(/ nocase
        $basename = /pathinfo\s*\(\s*\$url|basename\s*\(\s*\$url|PATHINFO_BASENAME/ nocase
        $host_out = /\.\s*\$_SERVER\s*\[\s*['"](SERVER_NAME|HTTP_HOST)['"]\s*\]/ nocase
        $echo_fetch = /echo\s+\$\w{1,30}\s*;/ nocase
        $srv1 = "HTTP_REFERER"
        $srv2 = "DOCUMENT_ROOT"
        $srv3 = "REMOTE_ADDR"
        $srv4 = "SCRIPT_FILENAME"
        $php = /<\?(php|=|\s)/ nocase
    condition:
        $php and filesize < 8KB and (
            ($req and (($dir_req and $dir_key and not ($confined and $realpath)) or ($curl_var and $url_req))) or ($req_cmd and $exec_var) or ($exec_tool and not $cli) or
            ($mail_var and #mail_fields >= 3) or ($sess and $rd and ($req or $tmp_dir)) or
            ($mail_var and 3 of ($srv*)) or
            ($url_lit and $fetch and $save and $basename) or
            (filesize < 2KB and $url_lit and $fetch and $host_out and $echo_fetch))
}

rule php_susp_socket_relay
{
    meta:
        description = "疑似PHP端口转发/代理隧道"
        handle = 0
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "socket_bind + socket_accept and a second outgoing socket relayed with socket_select"
        tag = "tunnel"
    strings:
        $bind = /socket_bind\s*\(/ nocase
        $accept = /socket_accept\s*\(/ nocase
        $connect = /(socket_connect|fsockopen|stream_socket_client)\s*\(/ nocase
        $select = /socket_select\s*\(/ nocase
        $php = /<\?(php|=|\s)/ nocase
    condition:
        $php and filesize < 50KB and $bind and $accept and $connect and $select
}

rule php_susp_database_manager
{
    meta:
        description = "疑似PHP数据库管理/拖库工具"
        handle = 0
        lang = "php"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "one page that connects, lists databases and tables, runs request SQL and writes dumps"
        tag = "database"
    strings:
        $req = /\$_(POST|GET|REQUEST)\s*\[/ nocase
        $db_conn = /(mysql_connect|mysqli_connect|new\s+mysqli|mysql_pconnect|pg_connect)\s*\(/ nocase
        $db_list = /show\s+(databases|tables)|information_schema/ nocase
        $db_dump = /(insert\s+into\s+`?["']?\s*\.\s*\$|create\s+table|drop\s+table)/ nocase
        $db_req = /(mysql_query|mysqli_query|->query)\s*\(\s*\$_(POST|GET|REQUEST)|\$_(POST|GET|REQUEST)\s*\[\s*['"](sql|query|sqlcmd|sql_query|q)['"]/ nocase
        $php = /<\?(php|=|\s)/ nocase
    condition:
        $php and $req and filesize < 400KB and $db_conn and $db_list and $db_dump and $db_req
}

rule php_susp_tiny_loader
{
    meta:
        description = "疑似PHP木马(包含文件后调用变量函数)"
        handle = 0
        lang = "php"
        author = "qx"
        date = "2026-12-16"
        decode = 0
        parttern = "a few bytes: include \"x.php\"; $fun();"
        tag = "include"
    strings:
        $inc = /(include|require)(_once)?\s*\(?\s*["'][^"'\n]{1,40}["']\s*\)?\s*;/ nocase
        $call = /\$\w{1,20}\(\);/
        $php = /<\?(php|=|\s)/ nocase
    condition:
        filesize < 200 and $php and $inc and $call
}

rule php_susp_location_report
{
    meta:
        description = "疑似PHP木马(把所在路径和访问者邮件发出)"
        handle = 0
        lang = "php"
        author = "qx"
        date = "2026-12-16"
        decode = 0
        parttern = "SCRIPT_FILENAME, DOCUMENT_ROOT, HTTP_REFERER, REMOTE_ADDR gathered on one line and mailed"
        tag = "mailer"
    strings:
        $mail = /[^\w>:$]mail\s*\(/ nocase
        $s1 = /\$_SERVER\s*\[\s*['"]SCRIPT_FILENAME['"]\s*\]/
        $s2 = /\$_SERVER\s*\[\s*['"]DOCUMENT_ROOT['"]\s*\]/
        $s3 = /\$_SERVER\s*\[\s*['"]HTTP_REFERER['"]\s*\]/
        $s4 = /\$_SERVER\s*\[\s*['"]REMOTE_ADDR['"]\s*\]/
        $s5 = /\$_SERVER\s*\[\s*['"](HTTP_HOST|SERVER_NAME)['"]\s*\]/
        $s6 = /\$_SERVER\s*\[\s*['"](PHP_SELF|REQUEST_URI|SCRIPT_NAME)['"]\s*\]/
        $line = /\$_SERVER\s*\[\s*['"]SCRIPT_FILENAME['"]\s*\][^\n]{0,400}[^\w>:$]mail\s*\(/
    condition:
        $line and $mail and 4 of ($s*)
}

rule php_susp_ip_endpoints
{
    meta:
        description = "疑似PHP流量劫持/跳转后门(访问多个IP地址的远程脚本)"
        handle = 0
        lang = "php"
        author = "qx"
        date = "2026-12-16"
        decode = 0
        parttern = "array(\"http://198.51.100.7/proxy.php\", \"http://203.0.113.9/proxy.php\") fetched, visitors told apart by user agent"
        tag = "doorway"
    strings:
        // Remote scripts addressed by bare public IPv4 addresses (not loopback).
        $ip_url = /["']https?:\/\/([1-9]|[1-9]\d|1[013-9]\d|12[0-689]|2\d\d)\.\d{1,3}\.\d{1,3}\.\d{1,3}(:\d{2,5})?\/[^"'\s]{0,80}\.php["']/ nocase
        $fetch = /(curl_exec|file_get_contents|fsockopen|fopen)\s*\(/ nocase
        $agent = /\$_SERVER\s*\[\s*["']HTTP_USER_AGENT["']\s*\]/
    condition:
        #ip_url >= 2 and $fetch and $agent
}

rule php_susp_register_globals_file_manager
{
    meta:
        description = "疑似PHP文件管理木马(表单字段经全局变量删改文件)"
        handle = 0
        lang = "php"
        author = "qx"
        date = "2026-12-16"
        decode = 0
        parttern = "no $_GET/$_POST at all; if ($sil > \"\") unlink(\"$dir/$sil\"); rmdir, mkdir, fopen(.., 'w') + fwrite of form fields"
        tag = "upload"
    strings:
        // register_globals pages read their form fields as plain variables.
        $super = /\$_(GET|POST|REQUEST|FILES|COOKIE)\b|\$HTTP_(GET|POST)_VARS/ nocase
        $unlink = /unlink\s*\(\s*"?\$\w{1,30}/ nocase
        $rmdir = /rmdir\s*\(\s*"?\$\w{1,30}/ nocase
        $mkdir = /mkdir\s*\(\s*"?\$\w{1,30}/ nocase
        $open_w = /fopen\s*\(\s*"?\$\w{1,30}[^;]{0,40},\s*['"]w/ nocase
        $write = /(fwrite|fputs)\s*\(\s*\$\w{1,30}\s*,\s*\$\w{1,30}/ nocase
        $form = /<form/ nocase
        $field_set = /if\s*\(\s*\$\w{1,30}\s*(>|!=|<>)\s*""\s*\)/ nocase
    condition:
        filesize < 200KB and not $super and $unlink and $rmdir and $mkdir and $open_w and $write and $form and
        #field_set >= 3
}
