// ASP/ASPX/JSP: broad rules (handle 0, suspicious).

rule asp_susp_file_manager
{
    meta:
        description = "疑似ASP文件管理/写入木马"
        handle = 0
        lang = "asp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "FSO or ADODB.Stream writing to a path taken from the request, drive listing"
        tag = "filemanager"
    strings:
        $fso = /scripting\.filesystemobject|0D43FE01-F093-11CF-8940-00A0C9054228/ nocase
        $stream = /adodb\.stream/ nocase
        $path_req = /\w+\s*=\s*(trim\s*\(\s*)?request\s*(\.\s*(form|querystring))?\s*\(\s*"(path|file|filename|fpath|spath|filepath|dir|folder|url|fname|syfdpath|systempath|\d+)"\s*\)/ nocase
        $content_req = /\w+\s*=\s*(trim\s*\(\s*)?request\s*(\.\s*(form|querystring))?\s*\(\s*"(content|data|text|body|code|txt|msg|message|cyfddata|savedata|\d+)"\s*\)/ nocase
        $write = /\.(createtextfile|savetofile|opentextfile)\s*[\s(]/ nocase
        $drives = /\.drives\b|driveletter|\.getdrive\s*\(/ nocase
        $ops = /\.(deletefile|deletefolder|copyfile|movefile|copyfolder|movefolder)\s*[\s(]/ nocase
        $shell_words = /(muma|webshell|hack|shell|木马|提权|大马|小马)/ nocase
        $browse = /\.(getfolder|getfile|opentextfile)\s*\(\s*(\w{1,20}\s*\)|request\s*\()/ nocase
        // A download page that strips ".." from the requested name stays inside its folder.
        $confined = /replace\s*\(\s*\w{1,20}\s*,\s*"\.\."\s*,/ nocase
        $sql_conn = /(Provider\s*=\s*SQLOLEDB|Driver\s*=\s*\{SQL Server\})[^\n]{0,60}"\s*&\s*\w{1,30}/ nocase
        // Visitor text appended to the running page's own file.
        $self_name = /\w{1,30}\s*=\s*Request\.ServerVariables\s*\(\s*"(SCRIPT_NAME|PATH_INFO|URL)"\s*\)/ nocase
        $self_append = /\.OpenTextFile\s*\(\s*Server\.MapPath\s*\(\s*\w{1,30}\s*\)\s*,\s*(8|ForAppending)\b/ nocase
        $form = /request\s*\.\s*form\s*\(/ nocase
        $data_file = /\w{1,30}\s*=\s*"[^"\r\n]{1,80}\.(txt|log|htm|html|xml|dat|csv|ini)"/ nocase
        $sql_req = /\w{1,30}\s*=\s*(trim\s*\(\s*)?request\s*(\.\s*(form|querystring|cookies)\s*)?\(\s*"\w{0,10}(server|serverip|ip)\w{0,10}"\s*\)/ nocase
    condition:
        (($fso or $stream) and $path_req and $content_req and $write) or
        ($fso and $drives and #ops > 2 and $path_req and $shell_words) or
        (filesize < 5KB and $fso and $path_req and $browse and not $confined) or
        ($sql_conn and $sql_req) or
        ($fso and $self_name and $self_append and $form and not $data_file)
}

rule asp_susp_obfuscated_execute
{
    meta:
        description = "疑似ASP加密木马(解码后执行)"
        handle = 0
        lang = "asp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "Execute/Eval of a function result in a page that decodes strings with Chr/Mid/Asc"
        tag = "obfuscation"
    strings:
        $run = /[\n\r:%>(]\s*(execute|executeglobal|eval)\s*[\s(]\s*\(?\s*\w{1,30}\s*\(/ nocase
        $dec = /(chr|chrw|chrb)\s*\(\s*(asc|ascw|ascb|clng|cint|"&H")[^)]{0,40}\)|mid\s*\(\s*\w+\s*,\s*\w+\s*,\s*1\s*\)|strreverse\s*\(/ nocase
    condition:
        $run and $dec
}

rule jsp_susp_file_and_db_tools
{
    meta:
        description = "疑似JSP文件/数据库管理工具"
        handle = 0
        lang = "jsp"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "page that dumps whole databases into files, browses the file system roots or sweeps a subnet's ports"
        tag = "toolkit"
    strings:
        $jsp = /<%|jsp:scriptlet/
        $conn = /DriverManager\s*\.\s*getConnection\s*\(/
        $tables = /(show\s+tables|getTables\s*\(|information_schema\.(tables|columns)|select\s+\*\s+from\s+["']?\s*\+|user_tables|all_tables)/ nocase
        $out = /new\s+(java\.io\.)?(FileOutputStream|FileWriter|PrintWriter|BufferedWriter|OutputStreamWriter)\s*\(/
        $roots = /File\s*\.\s*listRoots\s*\(/
        $del = /\.delete\s*\(\s*\)/
        $req = /request\s*\.\s*getParameter\s*\(/
        $upload = /multipart\/form-data/ nocase
        $instream = /request\s*\.\s*getInputStream\s*\(/
        // Every host of a subnet (1 to 254/255/256) probed on ports the request lists.
        $sweep = /for\s*\(\s*int\s+\w{1,20}\s*=\s*[01]\s*;\s*\w{1,20}\s*<=?\s*25[456]\s*;/
        $probe = /new\s+(java\.net\.)?Socket\s*\(|\.openConnection\s*\(|new\s+InetSocketAddress\s*\(/
        $port_list = /getParameter\s*\(\s*"\w{0,10}port\w{0,10}"\s*\)\s*\.\s*split\s*\(/ nocase
    condition:
        $jsp and (($conn and $tables and $out) or ($roots and $del and $req) or ($upload and $instream and $out and filesize < 10KB) or
        ($sweep and $probe and $port_list))
}

rule aspx_susp_tools
{
    meta:
        description = "疑似ASPX文件/数据库管理工具"
        handle = 0
        lang = "aspx"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "page that runs SQL from a text box, browses drives or writes files named by the client"
        tag = "toolkit"
    strings:
        $page = /<%@\s*(Page|WebHandler|WebService|Application)/ nocase
        $sql_box = /new\s+(SqlConnection|OleDbConnection|OdbcConnection|MySqlConnection)\s*\(\s*(\w{1,30}\.Text|Request|connstr|\w{1,30}\s*\+)/ nocase
        $cmd_box = /new\s+(SqlCommand|OleDbCommand)\s*\(\s*\w{1,30}\.Text/ nocase
        $query_req = /Request\s*(\.QueryString|\.Form)?\s*\[\s*"(sql|conn|cmd|query)"\s*\]/ nocase
        $dirs = /(GetDirectories|GetFiles)\s*\(/ nocase
        $del = /(File|Directory)\.(Delete|Move)\s*\(/ nocase
        $authkey = /AUTHKEY|Authenticate|password/ nocase
        $proc_diag = /System\.Diagnostics/ nocase
        $wmi = /(ManagementObjectSearcher|ManagementClass|Win32_Process|Win32_Service|ServiceController)/
        $wmi_ns = /Namespace\s*=\s*"System\.(Management|ServiceProcess)"/ nocase
        // A database client the visitor points at any server: the connection string is built
        // from page input, and so is the query (table, columns or the command itself).
        $conn_input = /"\s*;?\s*(server|data\s*source|host|uid|user\s*id|pwd|password)\s*=\s*"\s*\+\s*\w{1,40}(\.Text)?\s*(\+|;)/ nocase
        $conn_format = /string\.Format\s*\(\s*"\s*(Host|Server|Data\s*Source)\s*=\s*\{0\}[^"]{0,80}(Password|pwd)\s*=\s*\{\d\}/ nocase
        $query_input = /"\s*select\s+(\*\s+from\s*"\s*\+|"\s*\+\s*\w)|new\s+(Sql|OleDb|MySql|Odbc)Command\s*\(\s*\w{1,30}\.(Text|SelectedItem\.Value|SelectedValue)\b/ nocase
        // A posted file kept under the visitor's own name next to the page itself.
        $own_name = /Path\.GetFileName\s*\(\s*\w{1,30}\.FileName\s*\)/
        $own_dir = /Request\.PhysicalPath|MapPath\s*\(\s*"\.\/?"\s*\)/
        $ext_check = /GetExtension|EndsWith|\.(jpg|png|gif)"/ nocase
    condition:
        $page and ($sql_box or $cmd_box or $query_req or ($dirs and $del and $authkey and $proc_diag) or
        ($wmi and $wmi_ns) or ((#conn_input > 1 or $conn_format) and $query_input) or
        ($own_name and $own_dir and not $ext_check))
}
