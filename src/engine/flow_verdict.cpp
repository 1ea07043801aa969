#include "engine/flow_verdict.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "flow/flow.h"

namespace qx::engine {
namespace {

const char* LangName(flow::Language language) {
  switch (language) {
    case flow::Language::kPhp: return "php";
    case flow::Language::kJava: return "jsp";
    case flow::Language::kCSharp:
    case flow::Language::kVbNet: return "aspx";
    case flow::Language::kVbScript: return "asp";
  }
  return "";
}

// Server code inside a file of another type (an image, a text file, a
// web.config mapped to the ASP handler, a .svc or .soap service): IIS runs
// whatever such a file holds once a handler or an include serves it. An
// ASP.NET directive names its language; JSP directives are left alone.
std::optional<flow::Language> EmbeddedPageLanguage(std::string_view data) {
  const size_t open = data.find("<%");
  if (open == std::string_view::npos || data.find("%>", open) == std::string_view::npos) return std::nullopt;
  size_t at = open;
  for (; at != std::string_view::npos; at = data.find("<%", at + 2)) {
    size_t k = at + 2;
    while (k < data.size() && (data[k] == ' ' || data[k] == '\t')) ++k;
    if (k < data.size() && data[k] == '@') break;
  }
  if (at == std::string_view::npos) return flow::Language::kVbScript;
  const size_t end = data.find("%>", at);
  std::string directive(data.substr(at, end == std::string_view::npos ? 512 : end - at));
  std::transform(directive.begin(), directive.end(), directive.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // Classic ASP declares its script language the same way (<%@ LANGUAGE=VBScript %>).
  const size_t name = directive.find_first_not_of(" \t", directive.find('@') + 1);
  if (name == std::string::npos) return flow::Language::kVbScript;
  const bool dotnet_kind = directive.compare(name, 7, "webhand") == 0 || directive.compare(name, 7, "webserv") == 0 ||
                           directive.compare(name, 11, "servicehost") == 0 ||
                           directive.compare(name, 7, "control") == 0;
  if (directive.compare(name, 4, "page") != 0 && !dotnet_kind) return flow::Language::kVbScript;
  const size_t lang = directive.find("language");
  if (lang == std::string::npos) return dotnet_kind ? std::optional(flow::Language::kCSharp) : std::nullopt;
  const size_t value = directive.find_first_not_of(" \t=\"'", lang + 8);
  if (value == std::string::npos || directive.compare(value, 4, "java") == 0) return std::nullopt;
  // The directive's language decides C#, VB.NET or JScript.NET as for an .aspx page.
  return flow::LanguageOf("page.aspx", data.substr(at, 4096));
}

}  // namespace

bool FlowOnly() {
  static const bool only = [] {
    const char* value = std::getenv("QX_FLOW_ONLY");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return only;
}

void ApplyFlowVerdict(const std::string& path, std::string_view data, ScanResult* result) {
  if (result->Type == RTYPE_BLACK) return;
  auto language = flow::LanguageOf(path, data.substr(0, 4096));
  if (!language) language = EmbeddedPageLanguage(data);
  if (!language || !flow::WorthParsing(*language, data)) return;
  const flow::Finding finding = flow::Analyze(*language, data);
  if (finding.strength == flow::Strength::kNone) return;
  // Server pages: only a proven path into code, a command or class loading
  // decides, or the request's own text written to the request's own path
  // (the analysis makes only that write black). Weaker writes and folder
  // listings are what editors and file managers of legitimate sites do (68
  // suspicious pages of the legitimate ASP sets otherwise), so the rules
  // judge those.
  if (*language != flow::Language::kPhp) {
    if (finding.strength != flow::Strength::kBlack) return;
    if (finding.rule.ends_with("directory_listing")) return;
  }
  // A suspicious flow does not replace a rule that already found the file suspicious.
  if (finding.strength == flow::Strength::kSuspicious && result->Type == RTYPE_SUSP) return;
  const bool black = finding.strength == flow::Strength::kBlack;
  static_cast<MetaResult&>(*result) = MetaResult{};
  result->Type = black ? RTYPE_BLACK : RTYPE_SUSP;
  result->Handle = black ? 1 : 0;
  result->Judge = JTYPE_YARA;
  result->CloudType = RTYPE_UKNOWN;
  result->Rule = finding.rule;
  result->Description = finding.description;
  result->Lang = LangName(*language);
  result->Matched = {
      YrMatch{.Name = "source", .Offset = finding.offset, .Data = finding.source, .LineNo = finding.line},
      YrMatch{.Name = "sink", .Offset = finding.offset, .Data = finding.sink, .LineNo = finding.line},
  };
}

}  // namespace qx::engine
