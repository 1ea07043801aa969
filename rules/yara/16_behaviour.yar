// Behaviours that belong to no family: request data handed to a part of the platform that
// runs code, starts processes or relays connections (precise rules, handle 1). Each needs the
// sink and a request source in the same page.

rule jsp_xmldecoder_request
{
    meta:
        description = "JSP木马(XMLDecoder反序列化请求数据)"
        handle = 1
        lang = "jsp"
        author = "qx"
        date = "2026-12-16"
        decode = 0
        parttern = "new java.beans.XMLDecoder(request.getInputStream()).readObject()"
        tag = "deserialize"
    strings:
        $decoder = /XMLDecoder\s*\(/
        $req = /request\s*\.\s*(getInputStream|getReader|getParameter|getHeader)\s*\(/
        $read = /\.\s*readObject\s*\(/
        $page = /<%|<jsp:|import\s+java\./
    condition:
        filesize < 200KB and $page and $decoder and $req and $read
}

rule aspx_process_by_pinvoke
{
    meta:
        description = "ASPX木马(P/Invoke创建进程)"
        handle = 1
        lang = "aspx"
        author = "qx"
        date = "2026-12-16"
        decode = 0
        parttern = "[DllImport(\"kernel32\")] CreateProcess(...) / WinExec with Request[...]"
        tag = "exec"
    strings:
        $import = /DllImport\s*\(\s*"(kernel32|advapi32|shell32)(\.dll)?"/ nocase
        $api = /\b(CreateProcess(A|W|AsUser|WithLogonW|WithTokenW)?|WinExec|ShellExecute(Ex)?(A|W)?)\s*\(/
        $req = /Request\s*(\.\s*(Form|QueryString|Params|Item|Headers|Cookies|InputStream|BinaryRead)\b|\s*\[)/
        $page = /<%@|runat\s*=\s*"?server/ nocase
    condition:
        filesize < 500KB and $page and $import and $api and $req
}

rule aspx_compile_request_code
{
    meta:
        description = "ASPX木马(在内存中编译/加载请求代码)"
        handle = 1
        lang = "aspx"
        author = "qx"
        date = "2026-12-16"
        decode = 0
        parttern = "CSharpCodeProvider.CompileAssemblyFromSource(..., Request[...]) / PowerShell.Create().AddScript(Request[...])"
        tag = "eval"
    strings:
        $compile = /(CSharpCodeProvider|VBCodeProvider|JScriptCodeProvider|CodeDomProvider\s*\.\s*CreateProvider)[^;]{0,400}CompileAssemblyFrom(Source|Dom)|CompileAssemblyFrom(Source|Dom)\s*\(/
        $ps = /(PowerShell\s*\.\s*Create\s*\(|RunspaceFactory\s*\.\s*CreateRunspace\s*\()/
        $ps_run = /\.\s*(AddScript|AddCommand|CreatePipeline)\s*\(/
        $req = /Request\s*(\.\s*(Form|QueryString|Params|Item|Headers|Cookies|InputStream|BinaryRead)\b|\s*\[)/
        $page = /<%@|runat\s*=\s*"?server/ nocase
    condition:
        filesize < 500KB and $page and $req and ($compile or ($ps and $ps_run))
}

rule aspx_virtual_path_injector
{
    meta:
        description = "ASPX内存马(注册虚拟路径提供程序)"
        handle = 1
        lang = "aspx"
        author = "qx"
        date = "2026-12-16"
        decode = 0
        parttern = "HostingEnvironment.RegisterVirtualPathProvider(...) from a page, with request bytes or Assembly.Load"
        tag = "memshell"
    strings:
        $register = /RegisterVirtualPathProvider\s*\(/
        $load = /Assembly\s*\.\s*Load\s*\(|Convert\s*\.\s*FromBase64String\s*\(|VirtualFile\b/
        $req = /Request\s*(\.\s*(Form|QueryString|Params|Item|Headers|Cookies|InputStream|BinaryRead)\b|\s*\[)/
        $page = /<%@|runat\s*=\s*"?server/ nocase
    condition:
        filesize < 500KB and $page and $register and ($load or $req)
}

rule header_driven_tunnel
{
    meta:
        description = "HTTP隧道木马(请求头驱动的套接字转发)"
        handle = 1
        lang = "any"
        author = "qx"
        date = "2026-12-16"
        decode = 0
        parttern = "a request header picks CONNECT/READ/FORWARD/DISCONNECT and the page relays a socket"
        tag = "tunnel"
    strings:
        // The tunnel's verbs travel in a request header.
        $header = /(getHeader\s*\(\s*"X-|Headers\s*\[\s*"X-|\$_SERVER\s*\[\s*['"]HTTP_X_|Request\s*\.\s*(Headers|ServerVariables)\s*\(\s*"(HTTP_)?X[-_]|getallheaders\s*\(|apache_request_headers\s*\()/ nocase
        $v_connect = /["']CONNECT["']/
        $v_read = /["']READ["']/
        $v_forward = /["']FORWARD["']/
        $v_disconnect = /["']DISCONNECT["']/
        $socket = /(SocketChannel\s*\.\s*open|new\s+Socket\s*\(|new\s+TcpClient\s*\(|new\s+Socket\s*\(\s*AddressFamily|fsockopen\s*\(|stream_socket_client\s*\(|socket_connect\s*\(|Winsock|MSWinsock)/ nocase
    condition:
        filesize < 300KB and $header and $socket and 3 of ($v_*)
}
