// Classic ASP: VBScript (and JScript blocks). VBScript has no grammar that the
// parser library accepts, so the analysis reads tokens and statements.
#include "flow/analyzers.h"
#include "flow/page_flow.h"
#include "flow/page_gate.h"

namespace qx::flow {

bool VbScriptWorthParsing(std::string_view text) {
  return page::ContainsAnyNoCase(text, {"execute", "eval", ".run", ".exec", "shellexecute", "createtextfile",
                                        "opentextfile", "savetofile", "getref", "createobject", "activexobject",
                                        "function("});
}

Finding AnalyzeVbScript(std::string_view text) {
  return page::AnalyzePage(page::ExtractClassicAsp(text));
}

}  // namespace qx::flow
