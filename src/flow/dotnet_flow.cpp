// ASP.NET pages, handlers and services in C#, VB.NET or JScript.NET.
#include "flow/analyzers.h"
#include "flow/page_flow.h"
#include "flow/page_gate.h"

namespace qx::flow {

bool DotNetWorthParsing(std::string_view text) {
  using page::ContainsAnyNoCase;
  // JScript.NET pages with eval: the request may be named only in pieces.
  if (ContainsAnyNoCase(text, {"jscript", "\"unsafe\""}) && ContainsAnyNoCase(text, {"eval"})) return true;
  if (!ContainsAnyNoCase(text, {"request", "runat", "webmethod"})) return false;
  return ContainsAnyNoCase(text, {"process", "assembly", "compileassembly", "jscriptevaluate", "eval", "addscript",
                                  "addcommand", "createprocess", "winexec", "shellexecute", "xslcompiledtransform",
                                  "invoke", "gettype", "createinstance", "saveas", "writeall", "appendalltext",
                                  "filestream", "streamwriter", "tcpclient", "socket", "parsecontrol", "shell",
                                  "ipendpoint"});
}

Finding AnalyzeCSharp(std::string_view text) {
  return page::AnalyzePage(page::ExtractAspNet(text, false));
}

Finding AnalyzeVbNet(std::string_view text) {
  return page::AnalyzePage(page::ExtractAspNet(text, true));
}

}  // namespace qx::flow
