/*
 * Turns scan results into records, console lines and an exit status. Add renders each wanted
 * result to text straight away through MakeFinding and ConsoleLine, and Print writes the stored
 * lines later, so no scan result is kept in between. The exit status comes from the report's
 * counts, independently of the lines collected.
 */
#include "app/findings_report.h"

#include <fmt/format.h>

namespace qx::app {

std::string VerdictWord(RTYPE type) {
  switch (type) {
    case RTYPE_BLACK: return "black";
    case RTYPE_SUSP: return "suspicious";
    default: return "";
  }
}

std::string VerdictSource(const ScanResult& r) {
  // The judge is consulted before the rule name, so a cached result whose rule is "flow_x" is
  // reported as "cache", not "data_flow".
  switch (r.Judge) {
    case JTYPE_LOCALMD5: return "cache";
    case JTYPE_CLOUDMD5:
    case JTYPE_CLOUDSSDEEP: return "cloud";
    case JTYPE_LOCALSSDEEP: return "fuzzy_hash";
    default: break;
  }
  // The data-flow analysis names its findings "flow_...".
  if (r.Rule.rfind("flow_", 0) == 0) return "data_flow";
  return "rule";
}

Finding MakeFinding(const ScanResult& r) {
  Finding f;
  f.verdict = VerdictWord(r.Type);
  f.path = r.FileName;
  f.member = r.SubName;
  f.rule = r.Rule;
  f.description = r.Description;
  f.tag = r.Tag;
  f.language = r.Lang;
  f.size = r.Size;
  f.md5 = r.MD5;
  f.source = VerdictSource(r);
  f.matches = r.Matched;
  return f;
}

std::string DisplayPath(const Finding& f) { return f.member.empty() ? f.path : f.path + "!" + f.member; }

std::string ConsoleLine(const Finding& f) {
  // The verdict is padded to 10 characters, the length of "suspicious", so paths line up. A
  // missing rule prints "-" to keep its column filled.
  return fmt::format("{:<10} {}  {}  {}", f.verdict, DisplayPath(f), f.rule.empty() ? "-" : f.rule, f.description);
}

int FindingsExitStatus(const ScanRpt& rpt, int status) {
  // An earlier failure outranks findings: status 1 with five black results stays 1. From status 0,
  // one black and nine suspicious results give 3.
  if (status != 0) return status;
  if (rpt.BlackCount > 0) return kExitBlackFound;
  if (rpt.SuspCount > 0) return kExitSuspiciousFound;
  return status;
}

void FindingsReport::Add(const ScanResult& r) {
  if (r.Type == RTYPE_BLACK)
    black_.push_back(ConsoleLine(MakeFinding(r)));
  else if (withSuspicious_ && r.Type == RTYPE_SUSP)
    suspicious_.push_back(ConsoleLine(MakeFinding(r)));
}

void FindingsReport::Print(Console& console) const {
  for (const auto* lines : {&black_, &suspicious_})
    for (const auto& line : *lines) console.Line(Color::kNone, line);
  console.Flush();
}

}  // namespace qx::app
