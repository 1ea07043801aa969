// Classic ASP: VBScript (and JScript blocks). VBScript has no grammar that the
// parser library accepts, so the analysis reads tokens and statements.
#include <algorithm>
#include <cctype>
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
             "executestatement", "activexobject", "function(", "getfolder", "runat", "site exec", "processform"});
}

namespace {

// The value after `key` ("charset", "codepage") in lower-case `low`.
std::string DeclaredValue(const std::string& low, std::string_view key) {
  const size_t at = low.find(key);
  if (at == std::string::npos) return {};
  size_t b = at + key.size();
  while (b < low.size() && (low[b] == ' ' || low[b] == '=' || low[b] == '"' || low[b] == '\'')) ++b;
  size_t e = b;
  while (e < low.size() && (std::isalnum(static_cast<unsigned char>(low[e])) || low[e] == '-' || low[e] == '_')) ++e;
  return low.substr(b, e - b);
}

// The code page the page declares (<%@ CODEPAGE %>, a meta charset) for its
// encoded blocks; GBK where it says nothing. A page written in a single-byte
// code page must not be decoded as double-byte: each high byte would swallow
// the character after it and shift the key for the rest of the block.
int64_t DeclaredCodePage(std::string_view text) {
  std::string low(text.substr(0, 4096));
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string value = DeclaredValue(low, "codepage");
  if (value.empty()) value = DeclaredValue(low, "charset");
  if (value.starts_with("windows-125") || value.starts_with("iso-8859") || value.starts_with("cp125") ||
      (value.size() == 4 && value.starts_with("125")))
    return 1252;
  if (value == "big5" || value == "950") return 950;
  if (value == "shift_jis" || value == "932") return 932;
  if (value == "euc-kr" || value == "ks_c_5601-1987" || value == "949") return 949;
  return 936;
}

}  // namespace

Finding AnalyzeVbScript(std::string_view text) {
  if (text.find(decode::kAspMarker) == std::string_view::npos)
    return page::AnalyzePage(page::ExtractClassicAsp(text));
  // Script-encoded blocks: analyse the plain text the server would run. The
  // decoder reads by lines and drops their ends, so each block goes alone and
  // the text between blocks keeps its line breaks.
  const int64_t code_page = DeclaredCodePage(text);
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
    options.CodePage = code_page;
    decode::AspDecode(options, in, out);
    plain += out.str();
    at = end;
  }
  plain.append(text.substr(std::min(at, text.size())));
  return page::AnalyzePage(page::ExtractClassicAsp(plain));
}

}  // namespace qx::flow
