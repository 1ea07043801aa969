// -json FILE: one JSON object per line for every finding, then one summary
// object, for scripts and log shippers ("-" writes to standard output).
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "app/findings_report.h"
#include "model/scan_result.h"
#include "util/status.h"

namespace qx::app {

// What the summary object tells beyond the run's ScanRpt.
struct RunFacts {
  int64_t excluded = 0;    // -exclude / qx.yml exclude_paths
  int64_t tooLarge = 0;    // -max-size / qx.yml max_size
  int64_t extension = 0;   // skipped by the extension lists of qx.yml
  int64_t carried = 0;     // unchanged since the last -incremental scan
  int64_t bytes = 0;       // of the files scanned or carried over
  double seconds = 0;      // wall-clock time of the run
  bool incremental = false;
};

std::string FindingJson(const Finding& f);
std::string SummaryJson(const ScanRpt& rpt, const RunFacts& facts);

class JsonReport {
 public:
  // Creates (or truncates) `target`, or takes standard output for "-".
  static Result<std::unique_ptr<JsonReport>> Open(const std::string& target);
  ~JsonReport();
  // From the output task only.
  void Write(const ScanResult& r);
  // Writes the summary object and closes the file; the first write error, if any.
  Status Finish(const ScanRpt& rpt, const RunFacts& facts);

 private:
  explicit JsonReport(FILE* f, bool owned, std::string target) : f_(f), owned_(owned), target_(std::move(target)) {}
  void line(const std::string& text);
  FILE* f_;
  bool owned_;
  std::string target_;
  bool failed_ = false;
};

}  // namespace qx::app
