// Perl/CGI, Python and shell-script web shells and back doors: precise rules (handle 1).

rule cgi_command_from_request
{
    meta:
        description = "CGI命令执行木马(Perl/Python/Shell)"
        handle = 1
        lang = "cgi"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "command taken from QUERY_STRING/param()/FieldStorage and run"
        tag = "exec"
    strings:
        $cgi_out = /Content-type:\s*text\/html/ nocase
        $perl_req = /\$ENV\s*\{\s*['"]?QUERY_STRING|CGI::param\s*\(|->param\s*\(|\bparam\s*\(\s*['"](cmd|command|c|exec|run)['"]|&?read_param\s*\(|parse_parameters\s*\(|\$param\s*\{\s*cmd\s*\}|\$FORM\s*\{\s*['"]?cmd/ nocase
        $perl_run = /(`\$\w+`|qx[\(\{\/]\s*\$|system\s*\(?\s*\$|exec\s*\(?\s*\$|open\s*\(?\s*\w+\s*,\s*["']?\s*\$\w+\s*\|?\s*["']?\s*\)|open\s*\(\s*\w+\s*,\s*"\$\w+\s*\|"|popen)/
        $py_req = /cgi\.FieldStorage\s*\(|form\.getvalue\s*\(|environ\s*\[\s*['"]QUERY_STRING/
        $py_run = /(os\.popen|os\.system|subprocess\.(Popen|call|check_output|getoutput|run)|commands\.getoutput|os\.exec[lv]p?)\s*\(/
        $sh_req = /\$QUERY_STRING|\$\{QUERY_STRING/
        $sh_run = /`[^`\n]{0,40}\$QUERY_STRING|eval\s+["']?\$QUERY_STRING|\$\(\s*\$QUERY_STRING|echo\s+`ls\s+\$QUERY_STRING/
    condition:
        ($perl_req and $perl_run and $cgi_out) or ($py_req and $py_run) or ($sh_req and $sh_run)
}

rule cgi_telnet_family
{
    meta:
        description = "CGI-Telnet/Perl大马"
        handle = 1
        lang = "cgi"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "$WinNT / $NTCmdSep / $UnixCmdSep command console"
        tag = "toolkit"
    strings:
        $a = "$NTCmdSep"
        $b = "$UnixCmdSep"
        $c = "$CommandTimeoutDuration"
        $d = /\$WinNT\s*=\s*[01]/
        $e = /Perl Web Shell|CGI-Telnet|devilzShell|Gamma Web Shell/ nocase
    condition:
        3 of ($a, $b, $c, $d) or ($e and ($a or $b or $d))
}

rule reverse_shell_script
{
    meta:
        description = "反弹/绑定Shell脚本"
        handle = 1
        lang = "cgi"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "socket connected to /bin/sh with STDIN/STDOUT duplicated"
        tag = "backconnect"
    strings:
        $sock_pl = /use\s+(Socket|IO::Socket)|socket\s*\(\s*\w+\s*,\s*PF_INET/
        $dup_pl = /open\s*\(\s*STD(IN|OUT|ERR)\s*,\s*["']?[>&]{1,3}/
        $sock_py = /socket\.socket\s*\(/
        $dup_py = /os\.dup2\s*\(/
        $shell = /\/bin\/(ba)?sh|cmd\.exe|"\/bin\/sh -i"/
        $exec = /(exec|system|subprocess\.call|pty\.spawn|os\.exec)/
    condition:
        (($sock_pl and $dup_pl) or ($sock_py and $dup_py)) and $shell and $exec
}
