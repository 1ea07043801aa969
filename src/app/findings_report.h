// Findings named for people and scripts: one record per black or suspicious
// result, the console lines printed after the summary, and the exit status
// that reports what was found (-exit-code).
#pragma once

#include <string>
#include <vector>

#include "app/console.h"
#include "model/scan_result.h"

namespace qx::app {

// Exit statuses of -exit-code (0, 1 and 2 keep their meaning).
inline constexpr int kExitBlackFound = 3;
inline constexpr int kExitSuspiciousFound = 4;

// One finding as every report shows it.
struct Finding {
  std::string verdict;  // "black" or "suspicious"
  std::string path;     // the file walked
  std::string member;   // the archive member, empty for plain files
  std::string rule;
  std::string description;
  std::string tag;
  std::string language;
  int64_t size = 0;
  std::string md5;
  std::string source;  // "rule", "fuzzy_hash", "data_flow", "cache" or "cloud"
  YR_MACHED matches;
};

// "black" / "suspicious"; empty for other types.
std::string VerdictWord(RTYPE type);
// Which stage made the verdict.
std::string VerdictSource(const ScanResult& r);
Finding MakeFinding(const ScanResult& r);
// "path" or "path!member".
std::string DisplayPath(const Finding& f);
// "black      www/up/x.php  rule_name  description".
std::string ConsoleLine(const Finding& f);

// Status for -exit-code: 3 when anything is black, 4 when only suspicious
// results were found, else `status`.
int FindingsExitStatus(const ScanRpt& rpt, int status);

// Keeps what the console lists after the summary.
class FindingsReport {
 public:
  explicit FindingsReport(bool with_suspicious) : withSuspicious_(with_suspicious) {}
  // Called by the output task with every black and suspicious result.
  void Add(const ScanResult& r);
  // One line per finding: black ones first (as in result.csv), each group
  // in the order found.
  void Print(Console& console) const;

 private:
  bool withSuspicious_;
  std::vector<std::string> black_;
  std::vector<std::string> suspicious_;
};

}  // namespace qx::app
