// Classic ASP one-liner web shells.

rule asp_execute_request
{
    meta:
        handle = 1
        lang = "asp"
        author = "qx"
        decode = 0
        date = "2024-05-01"
        description = "ASP一句话木马"
        parttern = "execute(request(...))"
        tag = "execute"
    strings:
        $exec = /[^.\w](execute|executeglobal|eval)\s*\(?\s*request\s*(\.form|\.querystring|\.item)?\s*\(/ nocase
    condition:
        $exec
}

rule asp_wscript_shell
{
    meta:
        handle = 0
        lang = "asp"
        author = "qx"
        decode = 0
        date = "2024-05-01"
        description = "疑似ASP命令执行木马"
        parttern = "CreateObject(\"WScript.Shell\").Exec(... Request ...)"
        tag = "exec"
    strings:
        $shell = /CreateObject\s*\(\s*"WScript\.Shell"\s*\)/ nocase
        $run = /\.(exec|run)\s*\(?\s*("[^"]{0,40}"\s*&\s*)?request/ nocase
    condition:
        $shell and $run
}
