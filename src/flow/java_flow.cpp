// JSP and JSPX: request data into command, script, class-loading, reflection,
// JNDI, socket and file-write sinks.
#include "flow/analyzers.h"
#include "flow/page_flow.h"
#include "flow/page_gate.h"

namespace qx::flow {

bool JavaWorthParsing(std::string_view text) {
  using page::ContainsAny;
  // Unicode escapes hide every name from a substring test.
  if (text.find("\\u00") != std::string_view::npos) return true;
  // JSPX: CDATA sections and entities split names apart.
  if (ContainsAny(text, {"<![CDATA[", "&#", "&lt;", "&gt;", "&amp;"}) && ContainsAny(text, {"<jsp:", "jsp:root"}))
    return true;
  // A shell handed to the network needs no request data.
  if (ContainsAny(text, {"/dev/tcp/", "/dev/udp/"}) ||
      (ContainsAny(text, {"new Socket(", "new java.net.Socket("}) && ContainsAny(text, {".exec(", "ProcessBuilder("})))
    return true;
  const bool source = ContainsAny(text, {"getParameter", "getHeader", "getInputStream", "getReader", "getQueryString",
                                         "getCookies", "getPart"});
  if (!source) return false;
  return ContainsAny(text, {"exec", "ProcessBuilder", "eval", "defineClass", "ClassLoader", "forName", "loadClass",
                            "getMethod", "getDeclaredMethod", "XMLDecoder", "JavaCompiler", "lookup",
                            "FileOutputStream", "FileWriter", "RandomAccessFile", "Files.", "Socket", "invoke",
                            "PrintWriter", "PrintStream", "setDataSourceName", "Expression", "newInstance", "listFiles",
                            "&#", "&lt;"});
}

Finding AnalyzeJava(std::string_view text) {
  return page::AnalyzePage(page::ExtractJsp(text));
}

}  // namespace qx::flow
