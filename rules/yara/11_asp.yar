// Classic ASP (VBScript/JScript) web shells: precise rules (handle 1).
//
// ADO's conn.Execute is everywhere in legitimate pages, so the VBScript Execute/Eval sinks
// are matched only when no dot or word character comes before them.

rule asp_eval_request
{
    meta:
        description = "ASP一句话木马(执行请求数据)"
        handle = 1
        lang = "asp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "eval request(...) / execute(request(...))"
        tag = "eval"
    strings:
        $vb = /[^.\w](eval|execute|executeglobal|eval_r)\s*[\s(]\s*\(?\s*(request|session)\s*(\.\s*(form|querystring|item|cookies))?\s*[(\[]/ nocase
        $vb_str = /[^.\w](eval|execute|executeglobal)\s*[\s(]\s*\(?\s*"[^"\n]{0,30}(eval|execute)[^"\n]{0,5}\(?\s*request/ nocase
        $js = /[^.\w]eval\s*\(\s*Request\s*(\.\s*(form|querystring|item))?\s*[(\[][^)\]]{1,30}[)\]]\s*(\+\s*['"]['"]\s*)?[,)]/ nocase
        $js_alias = /[:=]\s*eval\s*[},;]/
        $req = /Request\s*(\.\s*(form|querystring|item))?\s*[(\[]/ nocase
        $sc = /CreateObject\s*\(\s*"(MSScriptControl|ScriptControl)/ nocase
        $addcode = /\.(addcode|executestatement|eval)\s*[\s(]/ nocase
        $obfs_sc = /"mS"\s*&\s*chr\(115\)/ nocase
    condition:
        $vb or $vb_str or $js or ($js_alias and $req and filesize < 4KB) or (($sc or $obfs_sc) and $addcode and $req)
}

rule asp_eval_request_var
{
    meta:
        description = "ASP一句话木马(请求数据经变量执行)"
        handle = 1
        lang = "asp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "a=request(\"x\"): execute a"
        tag = "eval"
    strings:
        $assign = /\w+\s*=\s*(trim\s*\(\s*)?request\s*(\.\s*(form|querystring|item))?\s*[(\[]/ nocase
        $run_var = /[\n\r:%>(]\s*(eval|execute|executeglobal)\s*[\s(]\s*\(?\s*\w{1,30}\s*\)?\s*(%>|\r|\n|'|:)/ nocase
        $run_rev = /[\n\r:%>(]\s*(eval|execute|executeglobal)\s*[\s(]\s*\(?\s*StrReverse\s*\(/ nocase
        $session = /session\s*\(\s*"[^"]{1,30}"\s*\)\s*=\s*request/ nocase
    condition:
        filesize < 4KB and ($assign or $session) and ($run_var or $run_rev)
}

rule asp_hidden_eval
{
    meta:
        description = "ASP变形木马(隐藏eval/request)"
        handle = 1
        lang = "asp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "execute(decode(\"...\")) / StrReverse(\"...tseuqer lave\") / chr(114)+chr(101)+chr(113)"
        tag = "obfuscation"
    strings:
        $rev = /tseuqer/ nocase
        $asp = /<%|runat\s*=\s*"?server|language\s*=\s*"?(vbscript|jscript)/ nocase
        $chr_req = /chr\s*\(\s*114\s*\)\s*[+&]\s*chr\s*\(\s*101\s*\)\s*[+&]\s*chr\s*\(\s*113\s*\)/ nocase
        $split_eval = /"e"\s*&\s*"v"\s*&\s*"a"\s*&\s*"l"|"e"\s*\+\s*"v"\s*\+\s*"a"\s*\+\s*"l"|"r"\s*&\s*"e"\s*&\s*"q"\s*&\s*"u"/ nocase
        $unescape = /(eval|execute|executeglobal)\s*\(?\s*unescape\s*\(\s*"[^"]{0,20}(eval|execute|request)%2[08]/ nocase
        $utf7_page = /codepage\s*=\s*65000/ nocase
        $utf7_body = /\+x-|\+AHIAZQ|\+AGUAdgBhAGw|\+k-e|e\+\w-v\+\w-a\+\w-l/
        $run_decode = /[^.\w](execute|executeglobal|eval)\s*[\s(]\s*\(?\s*\w{1,30}\s*\(\s*"?[\w%*!#]/ nocase
        $decoder1 = /chr\s*\(\s*\w{1,20}\s*\(\s*\w{1,10}\s*\)\s*-\s*\d{1,3}\s*\)/ nocase
        $decoder2 = /(asc|ascw)\s*\(\s*(mid|curchar)[^)]{0,30}\)\s*[-+]\s*\d/ nocase
        $decoder3 = /mid\s*\(\s*\w{1,20}\s*,\s*\w{1,5}\s*,\s*1\s*\)\s*[<>=]{1,2}\s*"/ nocase
        $decoder4 = /chr\s*\(\s*asc\s*\(\s*mid\s*\(/ nocase
        $decoder5 = /strreverse\s*\(/ nocase
        // A page that opens its own database connection and also runs a decoded string: what the
        // string does cannot be seen here, so only the suspicious rule and the data flow judge it.
        $db_page = /server\.createobject\s*\(\s*"adodb\.connection"\s*\)/ nocase
    condition:
        $asp and ($rev or $chr_req or $split_eval or $unescape or ($utf7_page and $utf7_body) or
        (filesize < 20KB and $run_decode and any of ($decoder*) and not $db_page))
}

rule asp_command_shell
{
    meta:
        description = "ASP命令执行木马"
        handle = 1
        lang = "asp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "CreateObject(\"WScript.Shell\").Exec(\"cmd /c \" & Request(...))"
        tag = "exec"
    strings:
        $shell = /CreateObject\s*\(\s*"(WScript\.Shell|Shell\.Application|WSCRIPT\.SHELL\.1)"/ nocase
        $shell_cat = /"wscr"\s*&\s*"ipt\.shell"|"ws"\s*&\s*"cript\.shell"|"shell\.appl"\s*&/ nocase
        $clsid_shell = "72C24DD5-D70A-438B-8A42-98424B88AFB8" nocase
        $clsid_app = "13709620-C279-11CE-A49E-444553540000" nocase
        $run = /\.(exec|run|shellexecute)\s*[\s(]\s*\(?\s*("[^"\n]{0,40}"\s*&\s*)?(request|szCMD|cmd\b|strCmd|DefCmd)/ nocase
        $run_lit = /\.(exec|run)\s*[\s(]\s*\(?\s*"[^\n&]{0,60}&\s*(request|szCMD|cmd\b|strCmd|DefCmd)/ nocase
        $cmd = /cmd(\.exe)?\s*\/c\s*"\s*&/ nocase
        $req = /request\s*(\.\s*(form|querystring|item))?\s*[(\[]/ nocase
        $stdout = /\.stdout\.readall/ nocase
        $cmdasp_field = /name\s*=\s*"\.CMD"/ nocase
        $cmdasp_var = /szCMD/ nocase
    condition:
        (any of ($shell*, $clsid*) and ($run or $run_lit or ($cmd and $req) or ($stdout and $req))) or
        ($cmdasp_field and $cmdasp_var)
}

rule asp_file_writer
{
    meta:
        description = "ASP文件写入木马"
        handle = 1
        lang = "asp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "CreateTextFile(Request(...)).Write Request(...) / ADODB.Stream SaveToFile"
        tag = "upload"
    strings:
        $fso = /scripting\.filesystemobject|"scr"\s*&\s*"ipt|0D43FE01-F093-11CF-8940-00A0C9054228/ nocase
        $create_req = /createtextfile\s*\(\s*(server\.mappath\s*\(\s*)?request/ nocase
        $create_any = /\.createtextfile\s*\(/ nocase
        $write_req = /\.(write|writeline|writetext)\s*[\s(]\s*\(?\s*request\s*(\.\s*(form|querystring|item))?\s*[(\[]/ nocase
        $stream = /"adodb\.stream"/ nocase
        $save = /\.savetofile\s*[\s(]/ nocase
        $save_req = /\.savetofile\s*[\s(]\s*\(?\s*(server\.mappath\s*\(\s*)?request/ nocase
        $xmlhttp = /(Microsoft|MSXML2)\.(XMLHTTP|ServerXMLHTTP)/ nocase
        $body = /\.write\s*[\s(]\s*\(?\s*\w{1,20}\.responseBody/ nocase
        $stream_any = /adodb\.stream/ nocase
        $save_script = /\.savetofile\s*[\s(]\s*\(?\s*server\.mappath\s*\(\s*[^)\n]{0,6}\w{1,30}\.(asp|asa|cer|cdx|aspx)/ nocase
        $get_url = /\.open\s*[\s(]\s*"GET"\s*,\s*"https?:\/\/[^"]{4,120}\.(txt|jpg|gif|png|rar|asp|cer)"/ nocase
        $small_write = /\.(write|writetext)\s*[\s(]\s*\(?\s*\w{1,20}\s*\)?\s*(%>|\r|\n)/ nocase
        $create_var = /\.createtextfile\s*\(\s*\w{1,20}\s*[,)]/ nocase
        $assign = /\w+\s*=\s*(trim\s*\(\s*)?request\s*(\.\s*(form|querystring|item))?\s*[(\[]/ nocase
    condition:
        $create_req or $save_req or ($fso and $create_any and $write_req) or ($stream and $save and $write_req) or
        ($xmlhttp and $stream and $save and ($body or $get_url) and $get_url and filesize < 4KB) or
        ($xmlhttp and $stream_any and $body and $save_script and filesize < 4KB) or
        (filesize < 3KB and $fso and $create_var and $small_write and $assign)
}

rule asp_encrypted_channel
{
    meta:
        description = "ASP加密通信木马(冰蝎类)"
        handle = 1
        lang = "asp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "BinaryRead + Xor with a session key + Execute"
        tag = "encrypted"
    strings:
        $read = /request\.binaryread\s*\(/ nocase
        $xor = /\bxor\s+asc\s*\(\s*mid\s*\(/ nocase
        $run = /[^.\w](execute|executeglobal|eval)\s*[\s(]/ nocase
    condition:
        $read and $xor and $run
}

rule asp_eval_variable_small
{
    meta:
        description = "ASP一句话木马(拼接后执行)"
        handle = 1
        lang = "asp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "x=\"e0x0e0c0ut0e(0req0ue0st(...))\": x=replace(x,\"0\",\"\"): eval x"
        tag = "obfuscation"
    strings:
        $run_var = /[\n\r:%>(]\s*(eval|execute|executeglobal)\s*[\s(]\s*\(?\s*\w{1,30}\s*\)?\s*(%>|\r|\n|'|:)/ nocase
        $req_word = /req\w{0,6}ue\w{0,6}st|request/ nocase
        $build = /(replace|chr|mid|strreverse)\s*\(/ nocase
        $session_run = /\w+\s*=\s*session\s*\(\s*"[^"]{1,20}"\s*\)\s*:\s*(execute|executeglobal|eval)\s+\w+/ nocase
        $js_obj = /\{\s*['"]?\w{1,10}['"]?\s*:\s*eval\s*\}/
        $js_ret = /return\s+eval\s*[;}\r\n]/
        $js_req = /Request\s*(\.\s*(form|querystring|item))?\s*\(/ nocase
    condition:
        (filesize < 2KB and $run_var and $req_word and $build) or $session_run or
        (($js_obj or $js_ret) and $js_req and filesize < 30KB)
}

rule asp_script_engine_bridge
{
    meta:
        description = "ASP木马(ScriptControl/XSLT执行代码)"
        handle = 1
        lang = "asp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "ScriptControl.AddObject \"request\", Request / msxsl:script through transformNode"
        tag = "eval"
    strings:
        $addobj = /\.AddObject\s+"[^"\n]{1,40}"[^,\n]{0,40},\s*request\b/ nocase
        $msxsl = /msxsl:script/ nocase
        $transform = /\.transformNode\s*\(/ nocase
        $xsl_run = /(WScript\.Shell|Shell\.Application|\.Exec\s*\(|\.Run\s*\(|eval\s*\()/ nocase
    condition:
        $addobj or ($msxsl and $transform and $xsl_run)
}

rule asp_privilege_tools
{
    meta:
        description = "ASP提权工具(Serv-U/SQL Server/系统账户)"
        handle = 1
        lang = "asp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "Serv-U SITE MAINTENANCE, xp_cmdshell via request connection, net user /add, PE dropper"
        tag = "privilege"
    strings:
        $servu1 = "-SETUSERSETUP" nocase
        $servu2 = "SITE MAINTENANCE" nocase
        $servu3 = "-DELETEDOMAIN" nocase
        $servu4 = "LocalAdministrator" nocase
        $servu5 = "43958"
        $xp = /exec\s+master\.?\.?\.?(dbo\.)?(xp_cmdshell|sp_oacreate|xp_regwrite)/ nocase
        $xp2 = /(sp_oacreate|sp_oamethod)\s+['"]?(wscript\.shell|scripting\.filesystemobject)/ nocase
        $conn_req = /(Provider\s*=\s*SQLOLEDB|Driver\s*=\s*\{SQL Server\})[^\n]{0,200}&\s*(request|session|Sql_\w+)/ nocase
        $mz = /Chr\s*\(\s*77\s*\)\s*&\s*Chr\s*\(\s*90\s*\)\s*&\s*Chr\s*\(\s*144\s*\)/ nocase
        $netuser = /net\s+user\s+[^\n"']{0,40}\/add/ nocase
        $shellapp = /CreateObject\s*\(\s*"Shell\.Application"\s*\)/ nocase
        $parsename = /\.ParseName\s*\(/ nocase
        $forge = /\.(ModifyDate|attributes)\s*=\s*\w/ nocase
        $family_params = /request\s*\(\s*"(syfdpath|cyfddata)"\s*\)/ nocase
        $exec = /\.(exec|run)\s*[\s(]|xp_cmdshell|wscript\.shell/ nocase
    condition:
        2 of ($servu*) or $xp2 or ($xp and $conn_req) or $mz or ($netuser and $exec) or
        ($shellapp and $parsename and $forge) or $family_params
}

rule asp_big_shell_header
{
    meta:
        description = "ASP大马"
        handle = 1
        lang = "asp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "UserPass=\"...\" mName=\"...\" SiteURL/Copyright configuration of the common ASP shell kits"
        tag = "toolkit"
    strings:
        $pass = /UserPass\s*=\s*"[^"\r\n]{1,40}"/ nocase
        $name = /mName\s*=\s*"[^"\r\n]{0,60}"/ nocase
        $site = /(SiteURL|SItEuRl|Copyright)\s*=\s*"?[^\r\n]{0,80}/ nocase
        $fso_split = /"Script"\s*&\s*"ing\.Fil|"scr"\s*&\s*"ipt"\s*&\s*"ing"/ nocase
        $encode = /LANGUAGE\s*=\s*"?VBScript\.Encode/ nocase
    condition:
        ($pass and $name and ($site or $encode)) or $fso_split
}

rule asp_script_dropper
{
    meta:
        description = "ASP木马释放器(写出脚本文件)"
        handle = 1
        lang = "asp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "CreateTextFile(Server.MapPath(\"x.asp\")).Write request(...), a .vbs downloader written to disk"
        tag = "dropper"
    strings:
        $create_script = /createtextfile\s*\(\s*(server\.mappath\s*\(\s*)?"[^"\n]{1,80}\.(asp|asa|cer|cdx|aspx|php)"/ nocase
        $create_host = /createtextfile\s*\(\s*"[a-z]:\\[^"\n]{1,80}\.(vbs|bat|cmd|js|exe)"/ nocase
        $write_req = /\.(write|writeline)\s*[\s(]\s*\(?\s*(\w{1,20}\s*\)?\s*(%>|\r|\n)|request)/ nocase
        $assign_req = /\w{1,20}\s*=\s*request\s*(\.\s*(form|querystring|item))?\s*\(/ nocase
        $redirect = /response\.redirect/ nocase
        $xmlhttp = /Microsoft\.XMLHTTP|MSXML2\.ServerXMLHTTP|WinHttp\.WinHttpRequest/ nocase
    condition:
        filesize < 20KB and (($create_script and $write_req and $assign_req and $redirect) or ($create_host and $xmlhttp))
}
