// JSP one-liner web shells.

rule jsp_runtime_exec_request
{
    meta:
        handle = 1
        lang = "jsp"
        author = "qx"
        decode = 0
        date = "2024-05-01"
        description = "JSP一句话木马"
        parttern = "Runtime.getRuntime().exec(request.getParameter(...))"
        tag = "exec"
    strings:
        $exec = /Runtime\s*\.\s*getRuntime\s*\(\s*\)\s*\.\s*exec\s*\(\s*request\s*\.\s*getParameter\s*\(/
    condition:
        $exec
}

rule jsp_runtime_exec_parameter
{
    meta:
        handle = 0
        lang = "jsp"
        author = "qx"
        decode = 0
        date = "2024-05-01"
        description = "疑似JSP命令执行木马"
        parttern = "Runtime.getRuntime().exec(...) + request.getParameter"
        tag = "exec"
    strings:
        $exec = /Runtime\s*\.\s*getRuntime\s*\(\s*\)\s*\.\s*exec\s*\(/
        $param = /request\s*\.\s*getParameter\s*\(/
    condition:
        $exec and $param
}

rule jsp_define_class_request
{
    meta:
        handle = 0
        lang = "jsp"
        author = "qx"
        decode = 0
        date = "2024-05-01"
        description = "疑似JSP加密木马"
        parttern = "defineClass(... request ...)"
        tag = "classloader"
    strings:
        $define = "defineClass"
        $request = /request\s*\.\s*(getParameter|getReader|getInputStream)\s*\(/
        $cipher = "javax.crypto.Cipher"
    condition:
        $define and $request and $cipher
}
