// ASP.NET one-liner web shells.

rule aspx_eval_request
{
    meta:
        handle = 1
        lang = "aspx"
        author = "qx"
        decode = 0
        date = "2024-05-01"
        description = "ASPX一句话木马"
        parttern = "eval(Request.Item[...], \"unsafe\")"
        tag = "eval"
    strings:
        $eval = /\beval\s*\(\s*Request\s*(\.Item|\.Form|\.QueryString)?\s*\[[^\]]{1,40}\]\s*,\s*"unsafe"/ nocase
    condition:
        $eval
}

rule aspx_process_start_request
{
    meta:
        handle = 0
        lang = "aspx"
        author = "qx"
        decode = 0
        date = "2024-05-01"
        description = "疑似ASPX命令执行木马"
        parttern = "Process.Start(... Request ...)"
        tag = "exec"
    strings:
        $start = /Process\s*\.\s*Start\s*\(/
        $request = /Request\s*(\.Form|\.QueryString|\.Item)?\s*\[/
    condition:
        $start and $request
}
