// ASP.NET (C#, VB.NET, JScript.NET) web shells: precise rules (handle 1).

rule aspx_jscript_eval
{
    meta:
        description = "ASPX一句话木马(JScript eval)"
        handle = 1
        lang = "aspx"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "eval(Request.Item[...], \"unsafe\")"
        tag = "eval"
    strings:
        $unsafe = /eval\s*\([^;]{1,200},\s*("unsafe"|'unsafe'|"\\x75\\x6E\\x73\\x61)\s*[)+]/ nocase
        $req_eval = /eval\s*\(\s*(context\.|HttpContext\.Current\.)?Request\s*(\.\s*(Item|Form|QueryString|Headers|Params|Cookies))?\s*[(\[]/ nocase
        $b64_eval = /eval\s*\(\s*System\.Text\.Encoding\.\w{1,20}(\.GetEncoding\s*\(\s*\d+\s*\))?\.GetString\s*\(\s*System\.Convert\.FromBase64String/ nocase
        $jscript = /Language\s*=\s*["']?(J|JS|Jscript|JavaScript)["'\s%]/ nocase
        $eval_any = /[^.\w]eval\s*\(/ nocase
        $unsafe_split = /"ns"|"afe"|"uns"|"unsa"|\\x75\\x6e\\x73/ nocase
        $req = /Request\s*(\.\s*(Item|Form|QueryString|Headers|Params))?\s*[(\[]|FromBase64String/ nocase
    condition:
        $unsafe or $req_eval or $b64_eval or ($jscript and $eval_any and $unsafe_split and $req and filesize < 20KB)
}

rule aspx_process_request
{
    meta:
        description = "ASPX命令执行木马"
        handle = 1
        lang = "aspx"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "Process.Start(\"cmd.exe\", \"/c \" + Request[...])"
        tag = "exec"
    strings:
        $start_req = /Process\s*\.\s*Start\s*\([^;]{0,80}Request\s*(\.\s*(Item|Form|QueryString|Headers|Params))?\s*[(\[]/ nocase
        $psi = /(ProcessStartInfo|new\s+Process\s*\(|\.StartInfo\.FileName)/ nocase
        $cmd = /"(cmd(\.exe)?|c:\\\\windows\\\\system32\\\\cmd\.exe|powershell(\.exe)?|\/bin\/(ba)?sh)"/ nocase
        $args_req = /(Arguments|FileName)\s*=\s*[^;]{0,60}(Request\s*(\.\s*(Item|Form|QueryString|Headers|Params))?\s*[(\[]|\.Text\b)/ nocase
        $redirect = /RedirectStandardOutput\s*=\s*true/ nocase
        $req = /Request\s*(\.\s*(Item|Form|QueryString|Headers|Params))?\s*[(\[]/ nocase
        $wsh = /CreateObject\s*\(\s*"WScript\.Shell"\s*\)\s*\.\s*exec\s*\(\s*Request/ nocase
    condition:
        $start_req or $wsh or ($psi and $args_req) or ($psi and $cmd and $redirect and $req)
}

rule aspx_upload_request
{
    meta:
        description = "ASPX上传/写文件木马"
        handle = 1
        lang = "aspx"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "Request.Files[0].SaveAs(Server.MapPath(Request[\"f\"]))"
        tag = "upload"
    strings:
        $saveas = /\.SaveAs\s*\(\s*(Server\.MapPath\s*\(\s*)?Request\s*(\.\s*(Item|Form|QueryString|Params))?\s*[(\[]/ nocase
        $writer = /(new\s+StreamWriter|File\.WriteAllText|File\.WriteAllBytes|File\.AppendAllText|File\.CreateText)\s*\(\s*(Server\.MapPath\s*\(\s*)?(context\.)?Request\s*(\.\s*(Item|Form|QueryString|Params))?\s*[(\[]/ nocase
        $write_req = /\.Write\s*\(\s*Request\s*(\.\s*(Item|Form|QueryString|Params))?\s*[(\[]/ nocase
        $sw = /new\s+(System\.IO\.)?StreamWriter\s*\(/ nocase
        $drop_self = /(WriteAllText|CreateText)\s*\(\s*(HttpContext\.Current\.|context\.)?(Request\.PhysicalPath|Server\.MapPath\s*\(\s*"[^"]{1,40}\.(aspx?|ashx|asmx|asa|cer|cdx)")/ nocase
        $shell_body = /(eval\(Request|execute request|eval request|"unsafe")/ nocase
    condition:
        $saveas or $writer or ($sw and $write_req) or ($drop_self and ($shell_body or filesize < 1KB))
}

rule aspx_assembly_loader
{
    meta:
        description = "ASPX内存加载木马(冰蝎/哥斯拉类)"
        handle = 1
        lang = "aspx"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "Assembly.Load(Decrypt(Request.BinaryRead(...))).CreateInstance(...)"
        tag = "encrypted"
    strings:
        $load = /Assembly\s*\)?\s*\.\s*Load\s*\(|GetMethod\s*\(\s*"Load"/ nocase
        $req = /Request\s*\.\s*(BinaryRead|InputStream|Form|Item|Cookies|Params)|Request\s*\[|FromBase64String\s*\(\s*(Context\.)?Request/ nocase
        $crypto = /(RijndaelManaged|CreateDecryptor|AesCryptoServiceProvider|TransformFinalBlock|FromBase64String)/ nocase
        $instance = /CreateInstance\s*\(/ nocase
        $session_key = /Session\.Add\s*\(\s*"k"/ nocase
        $webadmin = /new\s+WebAdmin2Y\.\w+\.\w+\s*\(/
    condition:
        ($load and $req and ($crypto or $instance)) or ($session_key and $crypto) or $webadmin
}

rule aspx_cmd_process
{
    meta:
        description = "ASPX命令执行木马(cmd.exe进程)"
        handle = 1
        lang = "aspx"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "ProcessStartInfo { FileName = \"cmd.exe\", Arguments = \"/c \" + ... }"
        tag = "exec"
    strings:
        $psi = /(ProcessStartInfo|new\s+(System\.Diagnostics\.)?Process\s*\(|Process\s*\.\s*Start\s*\()/ nocase
        $cmd = /"(cmd(\.exe)?|c:\\\\windows\\\\system32\\\\cmd\.exe|powershell(\.exe)?)"/ nocase
        $slash_c = /"\/c\s*"\s*\+|"\/c"\s*,|Arguments\s*=\s*"\/c/ nocase
        $page = /<%@\s*(Page|WebHandler|WebService|Application|Control)|runat\s*=\s*"?server/ nocase
    condition:
        $page and $psi and $cmd and $slash_c
}

rule aspx_file_manager
{
    meta:
        description = "ASPX文件管理木马"
        handle = 1
        lang = "aspx"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "Directory.GetLogicalDrives + delete/move/upload of arbitrary paths, chopper z0/z1/z2"
        tag = "filemanager"
    strings:
        $drives = /(Directory\.GetLogicalDrives|DriveInfo\.GetDrives|Environment\.GetLogicalDrives)\s*\(/ nocase
        $del = /(File|Directory)\.(Delete|Move)\s*\(/ nocase
        $up = /\.SaveAs\s*\(|new\s+(System\.IO\.)?StreamWriter\s*\(|File\.WriteAll(Text|Bytes)\s*\(|\.PostedFile/ nocase
        $attr = /(SetCreationTime|SetLastWriteTime|SetAttributes)\s*\(/ nocase
        $z1 = /Request(\.Form)?\s*\[\s*"z[0-9]"\s*\]/ nocase
        $textbox_writer = /new\s+(System\.IO\.)?StreamWriter\s*\(\s*(this\.)?\w{1,30}\.Text\s*[,)]/ nocase
        $textbox_write = /\.Write\s*\(\s*(this\.)?\w{1,30}\.Text\s*\)/ nocase
    condition:
        ($drives and $del and ($up or $attr)) or (#z1 >= 2 and ($del or $drives)) or ($textbox_writer and $textbox_write)
}

rule aspx_jscript_obfuscated_eval
{
    meta:
        description = "ASPX变形一句话木马(JScript eval拆分)"
        handle = 1
        lang = "aspx"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "\"e\"+\"v\"+\"a\"+\"l\" / eval(x, key) with a built \"unsafe\" / base64 of Request.Item"
        tag = "obfuscation"
    strings:
        $split = /"e"\s*\+\s*"v"\s*\+(\s*\/\*[^*]{0,10}\*\/)?\s*"?a/ nocase
        $split2 = /"u"\s*\+\s*"n"\s*\+\s*"s"/ nocase
        $eval2 = /[^.\w]eval\s*\(\s*\w{1,30}\s*,\s*\w{1,30}\s*\)/
        $eval_comment = /eval\s*\(\s*\/\*/
        $jscript = /Language\s*=\s*["']?\s*(J|JS|Jscript|JavaScript)["'\s%]/ nocase
        $req = /Request\s*(\.\s*(Item|Form|QueryString|Headers|Params))?\s*[(\[]/ nocase
        $b64_req1 = "Request.Item[" base64
        $b64_req2 = "Request.Form[" base64
        $b64_req3 = "Request[\"" base64
        $b64_eval = "eval(Request" base64
        $xslt = /msxsl:script/ nocase
        $xslt_run = /(eval\s*\(|Process\s*\.\s*Start|ProcessStartInfo|System\.Diagnostics)/
    condition:
        $split or ($split2 and $eval2) or ($jscript and ($eval2 or $eval_comment) and $req and filesize < 10KB) or
        any of ($b64_*) or ($xslt and $xslt_run)
}

rule aspx_sniffer_and_system_tools
{
    meta:
        description = "ASPX提权/嗅探工具"
        handle = 1
        lang = "aspx"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "raw-socket sniffer, registry and account readers, writable-directory scanner"
        tag = "privilege"
    strings:
        $raw = /SocketType\.Raw|IOControl\s*\(\s*IOControlCode\.ReceiveAll|SIO_RCVALL/ nocase
        $reg = /Registry\.(LocalMachine|Users|CurrentUser)\.OpenSubKey|RegistryKey\s+\w+\s*=\s*Registry\./ nocase
        $sam = /SAM\\\\SAM\\\\Domains|RadminV2|\\\\Parameters\\\\PortNumber|Terminal Server\\\\WinStations/ nocase
        $writable = /(test|tmp)\s*"\s*\)\s*;[\s\S]{0,200}File\.Delete\s*\(\s*\w+\.FullName/ nocase
        $dirs = /GetDirectories\s*\(/
        $page = /<%@\s*(Page|WebHandler|WebService|Application)|runat\s*=\s*"?server/ nocase
    condition:
        $page and ($raw or ($reg and $sam) or ($writable and $dirs))
}

rule aspx_process_from_input
{
    meta:
        description = "ASPX命令执行木马(进程参数来自页面输入)"
        handle = 1
        lang = "aspx"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "p.StartInfo.Arguments = cmd where cmd = cmdline.Text / new ProcessStartInfo(Z1, Z2)"
        tag = "exec"
    strings:
        $psi_vars = /new\s+(System\.Diagnostics\.)?ProcessStartInfo\s*\(\s*\w{1,30}\s*,\s*\w{1,30}\s*\)/
        $args_var = /StartInfo\s*\.\s*(Arguments|FileName)\s*=\s*\w{1,30}\s*;/
        $text_in = /=\s*(this\.)?\w{1,30}\.Text\s*;/
        $proc = /new\s+(System\.Diagnostics\.)?Process\s*\(|ProcessStartInfo|Process\s*\.\s*Start\s*\(/
        $page = /<%@\s*(Page|WebHandler|WebService|Application|Control)|runat\s*=\s*"?server/ nocase
    condition:
        $page and $proc and ($psi_vars or ($args_var and $text_in))
}

rule aspx_jscript_dynamic_eval
{
    meta:
        description = "ASPX一句话木马(JScript.NET eval)"
        handle = 1
        lang = "aspx"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "JScript.NET page, handler or web method that evals a string it did not write"
        tag = "eval"
    strings:
        $jscript = /(Language|language)\s*=\s*["']?\s*(J|JS|Jscript|JavaScript)["'\s%>]/ nocase
        $eval_id = /[^.\w]eval\s*\(\s*(\/\*[^\n]{0,20}\*\/\s*)?[A-Za-z_]\w{0,30}\s*[,)\/]/
        $eval_nl = /[^.\w]eval\s*\n\s*\(/
        $unsafe_part = /"(ns|afe|uns|unsa|safe)"|"u"\s*\+|\+\s*"e"\s*\)/ nocase
        $webmethod = /WebMethodAttribute|IHttpHandler|IHttpAsyncHandler|HttpContext\.Current/
        $b64_getstring = /eval\s*\(\s*System\.Text\.Encoding\.[\w.()0-9]{1,40}GetString\s*\(\s*System\.Convert\.FromBase64String/ nocase
        $comment_laced = "/*-/*-*/"
    condition:
        $b64_getstring or #comment_laced > 3 or
        ($jscript and ($eval_id or $eval_nl) and ($unsafe_part or $webmethod))
}

rule aspx_writer_and_scanner
{
    meta:
        description = "ASPX写文件/可写目录扫描工具"
        handle = 1
        lang = "aspx"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "new FileInfo(path.Text).CreateText(), File.Create(dir + \"\\\\test\") then File.Delete, msxsl:script with Request"
        tag = "upload"
    strings:
        $fileinfo = /new\s+(System\.IO\.)?FileInfo\s*\(\s*(this\.)?\w{1,30}\.Text\s*\)/
        $createtext = /\.CreateText\s*\(\s*\)/
        $probe = /File\.Create\s*\([^;]{0,80}\\\\(test|tmp)\w{0,10}"\s*\)/ nocase
        $del = /File\.Delete\s*\(/
        $dirs = /GetDirectories\s*\(/
        $msxsl = /msxsl:script/ nocase
        $req = /Request\s*(\.\s*(Item|Form|QueryString))?\s*[(\[]/ nocase
    condition:
        ($fileinfo and $createtext) or ($probe and $del and $dirs) or ($msxsl and $req)
}
