// The scanner built once per command (NScanner) and one scan run (NScan):
// root filtering, counting, the walk, per-file dispatch, progress and the
// hand-over of every result to the verdict stage.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud.h"
#include "engine/yara_scanner.h"
#include "model/interfaces.h"

namespace qx::engine {

class NScan;

class NScanner final : public Scanner {
 public:
  explicit NScanner(std::unique_ptr<YaraScanner> yars) : yars_(std::move(yars)) {}
  ~NScanner() override;
  Result<std::unique_ptr<Scan>> NewScan(const ScanOption& option) override;
  Result<std::string> RuleVersion() override { return yars_->RuleVersion(); }
  YaraScanner& yars() { return *yars_; }
  void Destroy() { yars_->Destroy(); }

 private:
  std::unique_ptr<YaraScanner> yars_;
};

// Builds the matcher from compiled rules and loads the fuzzy-hash list when
// one is given (a list that fails to load leaves the list empty).
Result<std::unique_ptr<NScanner>> NewScanner(std::string_view rules,
                                             const std::optional<std::string>& ssdeep_csv);

// Number of scanning threads for `requested` (0 or less: the cores this
// process may run on).
int64_t ResolveWorkers(int64_t requested);

class NScan final : public Scan {
 public:
  static constexpr size_t kPercentQueueSize = 100;

  NScan(YaraScanner& yars, ScanOption opt);
  ~NScan() override;

  void Close() override;
  int64_t FileCount() override { return fileCount_.load(); }
  ResultQueue& Output() override { return bwJudger_->Output(); }
  BlockingQueue<int64_t>& Percent() override { return percentChan_; }
  void PreScan(const std::vector<std::string>& roots) override;
  int64_t ProcessCount() override { return processCount_.load(); }
  Status Report(const std::string& event, const std::string& data,
                const std::string& version) override;
  Status Event(const std::string& event, const std::string& data, const std::string& version) {
    return Report(event, data, version);
  }
  void Run() override;
  ScanRpt Summary() override;

  const std::vector<std::string>& dirs() const { return dirs_; }
  // Directory of the program as invoked (argv[0]); roots inside it are dropped.
  void SetProgramDir(std::string dir) { programDir_ = std::move(dir); }

 private:
  friend class NScanner;
  struct Job;
  // Scans one walked file (null when the extension filter skips it).
  std::shared_ptr<ScanResult> scanOne(ScanWorker& worker, const std::string& path);
  // Counts one walked file, sends its result on and reports progress.
  void emit(std::shared_ptr<ScanResult> result);
  // Sends the results emit holds back to the verdict stage.
  void flushPending();
  void runSequential(ScanWorker& worker);
  void runParallel(int64_t workers);

  ScanRpt rpt_;
  ScanOption opt_;
  std::vector<std::string> dirs_;
  std::atomic<int64_t> fileCount_{0};
  std::atomic<int64_t> processCount_{0};
  YaraScanner& yars_;
  // Present only when the cloud verdict stage was chosen.
  std::shared_ptr<cloud::CloudAPI> cloudapi_;
  BlockingQueue<int64_t> percentChan_{kPercentQueueSize};
  std::unique_ptr<Judger> bwJudger_;
  std::string programDir_;
  int64_t lastPercent_ = 0;
  // Results on their way to the verdict stage, sent kEmitBatch at a time
  // (and the rest when the run ends); only the emitting thread touches it.
  static constexpr size_t kEmitBatch = 16;
  std::vector<std::shared_ptr<ScanResult>> pending_;
  std::atomic<bool> stopped_{false};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
};

}  // namespace qx::engine
