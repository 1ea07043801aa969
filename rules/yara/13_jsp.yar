// JSP/JSPX web shells: precise rules (handle 1).
//
// Request data in a page is request.getParameter/getHeader/getInputStream/getReader and the
// same through pageContext; a page has no business starting processes, defining classes
// from bytes or registering servlets and filters at run time.

rule jsp_exec_request
{
    meta:
        description = "JSP命令执行木马"
        handle = 1
        lang = "jsp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "Runtime.getRuntime().exec(request.getParameter(...)) / new ProcessBuilder(...)"
        tag = "exec"
    strings:
        $rt = /Runtime\s*\.\s*getRuntime\s*\(\s*\)\s*\.\s*exec\s*\(/ nocase
        $rt_var = /\w+\s*=\s*Runtime\s*\.\s*getRuntime\s*\(\s*\)\s*;/
        $pb = /new\s+ProcessBuilder\s*\(|\.command\s*\(\s*\w+\.split/
        $expr = /new\s+(java\.beans\.)?Expression\s*\(\s*Runtime\.getRuntime\s*\(\s*\)\s*,\s*"exec"/
        $impl = /ProcessImpl|UNIXProcess|forkAndExec/
        $req = /(request|pageContext\.getRequest\s*\(\s*\))\s*\.\s*(getParameter|getHeader|getInputStream|getReader|getQueryString|getParameterValues)\s*\(/
        $revshell = /(bash\s+-i\s*>&\s*\/dev\/tcp\/|\/bin\/(ba)?sh\s+-i|nc\s+-e\s+\/bin)/
    condition:
        (($rt or $rt_var or $pb or $expr or $impl) and $req) or (($rt or $rt_var or $pb) and $revshell)
}

rule jsp_reflect_exec
{
    meta:
        description = "JSP反射调用命令执行木马"
        handle = 1
        lang = "jsp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "Class.forName(hidden \"java.lang.Runtime\").getMethod(hidden \"exec\")"
        tag = "exec"
    strings:
        $bytes = /106\s*,\s*97\s*,\s*118\s*,\s*97\s*,\s*46\s*,\s*108\s*,\s*97\s*,\s*110\s*,\s*103\s*,\s*46\s*,\s*(82|80)/
        $hex_rt = "6a6176612e6c616e672e52756e74696d65" nocase
        $hex_pb = "6a6176612e6c616e672e50726f636573734275696c646572" nocase
        $b64_rt = "amF2YS5sYW5nLlJ1bnRpbWU"
        $b64_pb = "amF2YS5sYW5nLlByb2Nlc3NCdWlsZGVy"
        $split_rt = /"java\.lang\.R"\s*\+|"Run"\s*\+\s*"time"|"Runt"\s*\+\s*"ime"|"ex"\s*\+\s*"ec"|"getRun"\s*\+\s*"time"/
        $forname = /Class\s*\.\s*forName\s*\(\s*"java\.lang\.(Runtime|ProcessBuilder|ProcessImpl)"\s*\)/
        $getmethod = /getMethod\s*\(\s*"(exec|start|getRuntime)"/
        $invoke = /\.invoke\s*\(/
        $req = /(request|pageContext\.getRequest\s*\(\s*\))\s*\.\s*(getParameter|getHeader|getInputStream|getReader)\s*\(/
    condition:
        $bytes or $hex_rt or $hex_pb or $b64_rt or $b64_pb or ($split_rt and $req) or ($forname and $getmethod and $invoke and $req)
}

rule jsp_file_writer
{
    meta:
        description = "JSP文件写入木马"
        handle = 1
        lang = "jsp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "new FileOutputStream(application.getRealPath(\"/\")+request.getParameter(\"f\")).write(...)"
        tag = "upload"
    strings:
        $out_req = /new\s+(java\.(io|util\.logging)\.)?(FileOutputStream|RandomAccessFile|FileWriter|PrintWriter|FileHandler|File)\s*\(\s*(application\.getRealPath\s*\([^)]{0,10}\)\s*\+\s*("[^"]{0,3}"\s*\+\s*)?|request\.getRealPath\s*\([^)]{0,10}\)\s*\+\s*|pageContext\.getServletContext\s*\(\s*\)\s*\.\s*getRealPath\s*\([^)]{0,10}\)\s*\+\s*)?request\.getParameter\s*\(/
        $write_req = /\.write\s*\(\s*(request\.getParameter\s*\(|new\s+sun\.misc\.BASE64Decoder\s*\(\s*\)\s*\.\s*decodeBuffer\s*\(\s*request|java\.util\.Base64\.getDecoder\s*\(\s*\)\s*\.\s*decode\s*\(\s*request)/
        $path_req = /String\s+\w+\s*=\s*(application|request)\.getRealPath\s*\([^)]{0,20}\)\s*\+\s*request\.getParameter\s*\(/
        $fos = /new\s+(java\.io\.)?(FileOutputStream|RandomAccessFile|FileWriter)\s*\(/
        $body = /request\.getInputStream\s*\(|request\.getParameter\s*\(/
        $url_fetch = /new\s+(java\.net\.)?URL\s*\(\s*request\.getParameter\s*\(/
    condition:
        $out_req or ($write_req and $fos) or ($path_req and $fos and $body) or ($url_fetch and $fos)
}

rule jsp_class_loader
{
    meta:
        description = "JSP加密通信/字节码加载木马(冰蝎/哥斯拉类)"
        handle = 1
        lang = "jsp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "class U extends ClassLoader { defineClass(...) } + Cipher/request body"
        tag = "classloader"
    strings:
        $define = /defineClass\s*\(/
        $loader = /extends\s+ClassLoader|new\s+(java\.net\.)?URLClassLoader\s*\(|ClassLoader\s*\.\s*class\s*\.\s*getDeclaredMethod\s*\(\s*"defineClass"|getDeclaredMethod\s*\(\s*"defineClass"|Unsafe\s*\.\s*defineAnonymousClass|defineAnonymousClass|MethodHandles\.lookup\s*\(\s*\)\s*\.\s*defineClass/
        $cipher = /Cipher\s*\.\s*getInstance\s*\(|SecretKeySpec|javax\.crypto/
        $body = /request\s*\.\s*(getReader|getInputStream|getParameter)\s*\(/
        $b64 = /BASE64Decoder|Base64\s*\.\s*getDecoder|DatatypeConverter\s*\.\s*parseBase64Binary|Base64\s*\.\s*decodeBase64/
        $session = /session\s*\.\s*(putValue|setAttribute)\s*\(\s*"(u|payload)"/
        $url_loader = /new\s+(java\.net\.)?URLClassLoader\s*\(\s*new\s+(java\.net\.)?URL\s*\[\s*\]\s*\{/
    condition:
        ($define and $loader and ($cipher or $body or $b64)) or ($url_loader and $body) or ($define and $session)
}

rule jsp_script_engine
{
    meta:
        description = "JSP脚本引擎执行木马"
        handle = 1
        lang = "jsp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "new ScriptEngineManager().getEngineByName(\"js\").eval(request...)"
        tag = "eval"
    strings:
        $engine = /(ScriptEngineManager|getEngineByName|getEngineByExtension|jshell\.JShell|groovy\.lang\.GroovyShell|bsh\.Interpreter|MVEL\.eval|Ognl\.getValue|ELProcessor|SpelExpressionParser|javax\.el\.ExpressionFactory)/
        $eval = /\.\s*(eval|evaluate|getValue|parseExpression|createValueExpression)\s*\(/
        $req = /request\s*\.\s*(getParameter|getHeader|getInputStream|getReader)\s*\(/
        $jndi = /(JdbcRowSetImpl|InitialContext\s*\(\s*\)\s*\.\s*lookup\s*\(\s*request|setDataSourceName\s*\(\s*request)/
    condition:
        ($engine and $eval and $req) or $jndi
}

rule jsp_memory_shell
{
    meta:
        description = "JSP内存马注入器"
        handle = 1
        lang = "jsp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "StandardContext.addFilterDef/addServletMapping/Pipeline.addValve at run time"
        tag = "memshell"
    strings:
        $ctx = /(StandardContext|ApplicationContext|ApplicationFilterConfig|WebappClassLoaderBase|getServletContext\s*\(\s*\)\s*\.\s*getClass\s*\(\s*\)\s*\.\s*getDeclaredField\s*\(\s*"context")/
        $filter = /(addFilterDef|addFilterMapBefore|addFilterMap|FilterDef\s*\(|FilterMap\s*\(|filterConfigs)/
        $servlet = /(addServletMappingDecoded|addServletMapping|createWrapper|addChild\s*\(\s*\w+\s*\))/
        $valve = /getPipeline\s*\(\s*\)\s*\.\s*add(Valve|First)?/
        $listener = /addApplicationEventListener|addLifecycleListener/
        $ws = /(WsServerContainer|addEndpoint\s*\(\s*ServerEndpointConfig)/
        $spring = /(registerMapping\s*\(|RequestMappingHandlerMapping|registerHandler\s*\()/
        $exec = /(Runtime\.getRuntime|ProcessBuilder|defineClass|getParameter)/
    condition:
        ($ctx and any of ($filter, $servlet, $valve, $listener) and $exec) or ($ws and $exec) or ($spring and $exec and $ctx)
}

rule jsp_socks_tunnel
{
    meta:
        description = "JSP代理隧道(reGeorg类)"
        handle = 1
        lang = "jsp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "X-CMD CONNECT/FORWARD/READ/DISCONNECT over SocketChannel"
        tag = "tunnel"
    strings:
        $cmd_hdr = /getHeader\s*\(\s*"X-CMD"\s*\)|"X-STATUS"|"X-ERROR"/ nocase
        $socket = /SocketChannel|new\s+(java\.net\.)?Socket\s*\(/
        $verbs = /"(CONNECT|FORWARD|DISCONNECT)"/
        $session_socket = /session\s*\.\s*(setAttribute|getAttribute)\s*\(\s*"socket"/
    condition:
        ($cmd_hdr and $socket) or ($session_socket and $socket and $verbs)
}

rule jsp_page_file_writer
{
    meta:
        description = "JSP文件写入木马(请求指定路径和内容)"
        handle = 1
        lang = "jsp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "String path = request.getParameter(\"path\"); new FileOutputStream(path).write(content)"
        tag = "upload"
    strings:
        $param = /request\s*\.\s*getParameter\s*\(\s*"[^"]{1,20}"\s*\)/
        $path_param = /String\s+\w+\s*=\s*(new\s+String\s*\(\s*)?request\s*\.\s*getParameter\s*\(\s*"(path|f|file|filename|fname|url|p|filepath|savepath|dir)"/ nocase
        $out = /new\s+(java\.io\.)?(FileOutputStream|FileWriter|PrintWriter|RandomAccessFile)\s*\(\s*(new\s+(java\.io\.)?File\s*\(\s*)?\w{1,20}\s*[,)]/
        $writer = /\.(write|println|print)\s*\(\s*\w{1,20}(\.getBytes\s*\([^)]{0,20}\))?\s*\)/
    condition:
        filesize < 8KB and $param and $path_param and $out and $writer
}

rule jsp_bytecode_loader
{
    meta:
        description = "JSP字节码/反射加载木马"
        handle = 1
        lang = "jsp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "$$BCEL$$ / TemplatesImpl _bytecodes / Proxy.defineClass0 / ASM ClassWriter / embedded serialized object in a page"
        tag = "classloader"
    strings:
        $bcel = "$$BCEL$$"
        $templates = /TemplatesImpl[\s\S]{0,2000}_bytecodes|_bytecodes[\s\S]{0,2000}TemplatesImpl/
        $define0 = "defineClass0"
        $asm = "objectweb.asm.ClassWriter"
        $method_util = /MethodUtil\s*\.\s*invoke/
        $nashorn_ctx = "jdk.nashorn.internal.runtime.Context"
        $version_helper = "naming.internal.VersionHelper"
        $b64class = /"yv66vgAAA[A-Za-z0-9+\/]{40}/
        $unsafe = /theUnsafe|sun\.misc\.Unsafe/
        $define = /defineClass|defineAnonymousClass/
        // A serialized object the page carries and reads back: a gadget chain (its bytecode is inside).
        $embedded_object = /ObjectInputStream[\s\S]{0,600}"rO0AB[A-Za-z0-9+\/]{100}/
        $templates_trigger = /TemplatesImpl[\s\S]{0,3000}\.getOutputProperties\s*\(/
        $jsp = /<%|jsp:scriptlet|page\s+import/
    condition:
        $jsp and (any of ($bcel, $templates, $define0, $asm, $method_util, $nashorn_ctx, $version_helper, $b64class,
        $embedded_object, $templates_trigger) or ($unsafe and $define))
}

rule jsp_unicode_escaped
{
    meta:
        description = "JSP加密木马(Unicode转义混淆)"
        handle = 1
        lang = "jsp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "\\u0053\\u0074\\u0072... code written as Java unicode escapes"
        tag = "obfuscation"
    strings:
        $esc = /\\u00[2-7][0-9a-fA-F]\\u00[2-7][0-9a-fA-F]\\u00[2-7][0-9a-fA-F]\\u00[2-7][0-9a-fA-F]/
        $jsp = /<%|jsp:scriptlet/
    condition:
        $jsp and #esc > 10
}

rule java_class_shell
{
    meta:
        description = "Java字节码木马(类文件)"
        handle = 1
        lang = "jsp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "class file referring java/lang/Runtime.exec together with servlet request or socket"
        tag = "exec"
    strings:
        $rt = "java/lang/Runtime"
        $exec = "exec"
        $pb = "java/lang/ProcessBuilder"
        $servlet = /javax\/servlet\/(http\/)?(HttpServletRequest|ServletRequest)|getParameter/
        $socket = "java/net/Socket"
        $godzilla = "core/shell/ShellEntity"
        $define = "defineClass"
        $cipher = "javax/crypto/Cipher"
    condition:
        uint32be(0) == 0xCAFEBABE and
        ((($rt and $exec) or $pb) and ($servlet or $socket) or $godzilla or ($define and $cipher and $servlet))
}

rule jsp_db_request_login
{
    meta:
        description = "JSP数据库管理木马"
        handle = 1
        lang = "jsp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "DriverManager.getConnection(request.getParameter(...)) / Class.forName(request driver)"
        tag = "database"
    strings:
        $conn = /DriverManager\s*\.\s*getConnection\s*\(\s*request\s*\.\s*getParameter/
        $driver = /Class\s*\.\s*forName\s*\(\s*request\s*\.\s*getParameter/
        $var_driver = /String\s+(driver|url|user|username|password|pwd)\s*=\s*request\s*\.\s*getParameter/ nocase
        $get_conn = /DriverManager\s*\.\s*getConnection\s*\(/
        $dump = /(executeQuery|getMetaData)/
    condition:
        $conn or $driver or (#var_driver >= 2 and $get_conn and $dump)
}
