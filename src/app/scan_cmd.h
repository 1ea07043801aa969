// The scan and deepscan commands: load the rules, run one scan with its
// console display, store the findings and print the summary.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/command.h"
#include "app/console.h"
#include "model/scan_result.h"

namespace qx::app {

class ScanCmd : public Command {
 public:
  // `deep` set makes this the deepscan command (deep decoding on by default).
  explicit ScanCmd(bool deep, Console& console = Console::Stdout())
      : deep_(deep), deepscan_(deep), console_(console) {}
  std::string Name() const override;
  std::string Synopsis() const override;
  std::string Usage() const override;
  void SetFlags(FlagSet& flags) override;
  int Execute(const std::vector<std::string>& args) override;

  // Prints the summary table and writes the export to `path` when anything
  // was found; an error only when the database cannot be read.
  Status Dump(const std::string& path);

  // For tests of the summary: the final summary and the stage choice.
  void SetSummaryForTest(const ScanRpt& rpt, bool cloudValid) {
    rpt_ = rpt;
    cloudValid_ = cloudValid;
  }

 private:
  int run(const std::vector<std::string>& roots);
  void dumpSummaryToConsul();

  bool cloudValid_ = false;
  bool deep_ = false;
  const bool deepscan_;
  ScanRpt rpt_;
  std::string outDir_;
  std::string cacheDB_;
  std::string workers_;
  bool nice_ = false;
  bool wait_ = false;
  // Reports for administrators (findings_report, json_report, syslog_report,
  // scan_gate).
  bool quiet_ = false;
  bool listSuspicious_ = false;
  bool exitCode_ = false;
  bool incremental_ = false;
  bool syslog_ = false;
  std::string jsonPath_;
  std::vector<std::string> excludes_;
  std::string maxSize_;
  Console& console_;
};

// Starts loading the rules on a helper thread when `args` (the command line
// without the program name) names the scan or deepscan command, so that the
// work overlaps start-up; the command takes the result instead of loading
// the rules itself. A wrong guess only costs the helper's CPU time.
void PreloadRules(const std::vector<std::string>& args);
// Whether `args` names the scan or deepscan command, as far as can be told
// before the flags are parsed; if so, whether its -nice flag is on.
std::optional<bool> ScanCommandIn(const std::vector<std::string>& args);
// Waits for and drops a preload that no command took; call before the rule
// library shuts down.
void DropPreloadedRules();

// Workers for a scan: the -j value when given, else QX_SCAN_WORKERS, else 0
// (one per available core). Unparseable values count as not given.
Result<int64_t> ScanWorkers(const std::string& flag_value);
// More scanning threads than this per core only crowd the host.
inline constexpr int64_t kMaxWorkersPerCore = 4;
// `requested` threads, at most kMaxWorkersPerCore per core.
int64_t CapWorkers(int64_t requested, int64_t cores);

}  // namespace qx::app
