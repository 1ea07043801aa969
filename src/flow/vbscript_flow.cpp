// Classic ASP: VBScript (and JScript blocks). VBScript has no grammar that the
// parser library accepts, so the analysis reads tokens and statements.
#include <algorithm>
#include <sstream>

#include "decode/asp_decode.h"
#include "flow/analyzers.h"
#include "flow/page_flow.h"
#include "flow/page_gate.h"

namespace qx::flow {

bool VbScriptWorthParsing(std::string_view text) {
  using page::ContainsAnyNoCase;
  using page::ContainsFreeWordNoCase;
  if (text.find(decode::kAspMarker) != std::string_view::npos) return true;
  // Code page 65000: the server reads the source as UTF-7, which hides every name.
  if (ContainsAnyNoCase(text.substr(0, 512), {"codepage"}) && text.substr(0, 512).find("65000") != std::string_view::npos)
    return true;
  // Evaluation of script text; conn.Execute(sql) is not one.
  if (ContainsFreeWordNoCase(text, "execute") || ContainsFreeWordNoCase(text, "executeglobal") ||
      ContainsFreeWordNoCase(text, "eval") || ContainsFreeWordNoCase(text, "getref"))
    return true;
  // A page that writes a file and starts a program may run what it wrote.
  if (ContainsAnyNoCase(text, {"wscript.shell", "shell.application"}) &&
      ContainsAnyNoCase(text, {"createtextfile", "savetofile", "copyfile"}))
    return true;
  if (!ContainsAnyNoCase(text, {"request"})) return false;
  return ContainsAnyNoCase(
      text, {".run", ".exec ", ".exec(", "shellexecute", "createtextfile", "opentextfile", "savetofile", "addcode",
             "executestatement", "activexobject", "function(", "getfolder", "runat", "site exec"});
}

Finding AnalyzeVbScript(std::string_view text) {
  if (text.find(decode::kAspMarker) == std::string_view::npos)
    return page::AnalyzePage(page::ExtractClassicAsp(text));
  // Script-encoded blocks: analyse the plain text the server would run. The
  // decoder reads by lines and drops their ends, so each block goes alone and
  // the text between blocks keeps its line breaks.
  std::string plain;
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = text.find(decode::kAspMarker, at);
    if (start == std::string_view::npos) break;
    size_t end = text.find("^#~@", start);
    end = end == std::string_view::npos ? text.size() : end + 4;
    plain.append(text.substr(at, start - at));
    std::istringstream in{std::string(text.substr(start, end - start))};
    std::ostringstream out;
    decode::AspDecodeOptions options;
    options.CodePage = 936;
    decode::AspDecode(options, in, out);
    plain += out.str();
    at = end;
  }
  plain.append(text.substr(std::min(at, text.size())));
  return page::AnalyzePage(page::ExtractClassicAsp(plain));
}

}  // namespace qx::flow
