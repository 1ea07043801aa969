#include "engine/flow_verdict.h"

#include <cstdlib>
#include <cstring>

#include "flow/flow.h"
#include "flow/page_gate.h"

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

// Classic ASP code in a file of another type (an image, a text file, a
// web.config mapped to the ASP handler): IIS runs whatever such a file holds
// once a handler or an include serves it. Pages of the other server languages
// declare themselves with a page directive and are left alone.
bool EmbedsClassicAsp(std::string_view data) {
  const size_t open = data.find("<%");
  if (open == std::string_view::npos || data.find("%>", open) == std::string_view::npos) return false;
  return !flow::page::ContainsNoCase(data, "<%@ page") && !flow::page::ContainsNoCase(data, "<%@page");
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
  if (!language && EmbedsClassicAsp(data)) language = flow::Language::kVbScript;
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
