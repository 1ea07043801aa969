/*
 * Chooses an analyzer for a script file and runs it. The language comes from the file name's
 * extension, and for ASP.NET extensions also from a language attribute near the start of the text.
 * That language then selects the gate that decides whether a parse is worthwhile, and the analyzer
 * that does the parse. No state is kept between the calls, so a caller passes the same language
 * and text to both steps.
 */
#include "flow/flow.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "flow/analyzers.h"

namespace qx::flow {
namespace {

// The directory part is cut off first, so a dot in a folder name is not taken for an extension:
// "a.b/readme" gives an empty string, "x/Page.PHP" gives "php".
std::string LowerExtension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// Whether an ASP.NET page declares VB as its language (<%@ Page Language="VB" %>).
bool DeclaresVb(std::string_view head) {
  std::string lower(head.substr(0, 4096));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The first attribute that names VB or C# decides; a "language" followed by anything else is
  // passed over and the search goes on.
  for (size_t at = lower.find("language"); at != std::string::npos; at = lower.find("language", at + 8)) {
    size_t i = at + 8;
    while (i < lower.size() && (lower[i] == ' ' || lower[i] == '=' || lower[i] == '"' || lower[i] == '\''))
      ++i;
    if (lower.compare(i, 2, "vb") == 0) return true;
    if (lower.compare(i, 2, "c#") == 0 || lower.compare(i, 6, "csharp") == 0) return false;
  }
  return false;
}

}  // namespace

std::optional<Language> LanguageOf(std::string_view path, std::string_view head) {
  const std::string ext = LowerExtension(path);
  if (ext == "php" || ext == "phtml" || ext == "php3" || ext == "php4" || ext == "php5" || ext == "php7" ||
      ext == "pht" || ext == "phps" || ext == "inc")
    return Language::kPhp;
  if (ext == "jsp" || ext == "jspx" || ext == "jspf") return Language::kJava;
  if (ext == "aspx" || ext == "ashx" || ext == "asmx" || ext == "ascx" || ext == "asax" || ext == "cs")
    return DeclaresVb(head) ? Language::kVbNet : Language::kCSharp;
  if (ext == "vb") return Language::kVbNet;
  if (ext == "asp" || ext == "asa" || ext == "cer" || ext == "cdx") return Language::kVbScript;
  return std::nullopt;
}

bool WorthParsing(Language language, std::string_view text) {
  switch (language) {
    case Language::kPhp: return PhpWorthParsing(text);
    case Language::kJava: return JavaWorthParsing(text);
    case Language::kCSharp:
    case Language::kVbNet: return DotNetWorthParsing(text);
    case Language::kVbScript: return VbScriptWorthParsing(text);
  }
  // Reached only for a value outside the enumerators, as each case above returns.
  return false;
}

Finding Analyze(Language language, std::string_view text) {
  try {
    switch (language) {
      case Language::kPhp: return AnalyzePhp(text);
      case Language::kJava: return AnalyzeJava(text);
      case Language::kCSharp: return AnalyzeCSharp(text);
      case Language::kVbNet: return AnalyzeVbNet(text);
      case Language::kVbScript: return AnalyzeVbScript(text);
    }
  } catch (const std::exception&) {
    // Exhaustion inside an analyzer (bad_alloc on a hostile file) must not end the scan.
  }
  // A default Finding has strength kNone, so a failed analysis reads the same as one that found
  // nothing.
  return {};
}

}  // namespace qx::flow
