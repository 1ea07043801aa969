// The scanner built once per command (NScanner: the shared rule set) and one
// scan run (NScan: its own policy, root filtering, counting, the walk, one
// FileScanner per worker, progress and the hand-over of every result to the
// verdict stage).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud.h"
#include "engine/file_scanner.h"
#include "engine/rule_set.h"
#include "engine/scan_policy.h"
#include "model/file_gate.h"
#include "model/interfaces.h"

namespace qx::engine {

class NScan;

class NScanner final : public Scanner {
 public:
  explicit NScanner(std::shared_ptr<const RuleSet> rules) : rules_(std::move(rules)) {}
  ~NScanner() override;
  // A scan with a policy made from `option` alone: nothing of an earlier
  // scan's options, decoders or verdict stage carries over.
  Result<std::unique_ptr<Scan>> NewScan(const ScanOption& option) override;
  Result<std::string> RuleVersion() override { return rules_->rule_version(); }
  const std::shared_ptr<const RuleSet>& rules() const { return rules_; }

 private:
  std::shared_ptr<const RuleSet> rules_;
};

// Builds the matcher from compiled rules and loads the fuzzy-hash list when
// one is given (a list that fails to load leaves the list empty).
Result<std::unique_ptr<NScanner>> NewScanner(std::string_view rules, const std::optional<std::string>& ssdeep_csv);

// Number of scanning threads for `requested` (0 or less: the cores this
// process may run on).
int64_t ResolveWorkers(int64_t requested);

class NScan final : public Scan {
 public:
  static constexpr size_t kPercentQueueSize = 100;

  NScan(std::shared_ptr<const RuleSet> rules, ScanOption opt);
  ~NScan() override;

  void Close() override;
  int64_t FileCount() override { return fileCount_.load(); }
  ResultQueue& Output() override { return bwJudger_->Output(); }
  BlockingQueue<int64_t>& Percent() override { return percentChan_; }
  Status PreScan(const std::vector<std::string>& roots) override;
  int64_t ProcessCount() override { return processCount_.load(); }
  Status Report(const std::string& event, const std::string& data, const std::string& version) override;
  Status Event(const std::string& event, const std::string& data, const std::string& version) {
    return Report(event, data, version);
  }
  Status Run() override;
  void Cancel() override { ctx_.Cancel(); }
  ScanRpt Summary() override;

  const std::vector<std::string>& dirs() const { return dirs_; }
  const ScanPolicy& policy() const { return *policy_; }
  // Directory of the program as invoked (argv[0]); roots inside it are dropped.
  void SetProgramDir(std::string dir) { programDir_ = std::move(dir); }

 private:
  friend class NScanner;
  // What became of one walked file.
  struct Scanned {
    std::shared_ptr<ScanResult> result;  // null: skipped by the extension filter, or not scanned
    std::string not_scanned;             // why it could not be scanned; empty when it was
    bool cancelled = false;              // walked, but the scan was stopped before it came up
    // A plain earlier result of an unchanged file that the pass-through
    // stage would only count: counted here instead (result is null).
    std::optional<RTYPE> counted;

    static Scanned Of(std::shared_ptr<ScanResult> result, std::string why = {}) {
      Scanned s;
      s.result = std::move(result);
      s.not_scanned = std::move(why);
      return s;
    }
    static Scanned Counted(RTYPE type) {
      Scanned s;
      s.counted = type;
      return s;
    }
    static Scanned Cancelled() {
      Scanned s;
      s.cancelled = true;
      return s;
    }
  };
  // One walked file on its way to a worker, after the files before it that
  // were settled on the walking thread (skipped, carried over); or only
  // those when `path` is empty.
  struct Walked {
    std::vector<Scanned> settled;
    std::string path;
    FileGate::Pass pass;
  };
  struct Done {
    std::vector<Scanned> settled;
    std::optional<Scanned> scanned;
  };
  // Scans one walked file on the calling worker's scanner.
  Scanned scanOne(FileScanner& scanner, const std::string& path, const FileGate::Pass& pass);
  // Counts one walked file, sends its result on and reports progress.
  void emit(Scanned scanned);
  // Sends the results emit holds back to the verdict stage.
  void flushPending();

  ScanRpt rpt_;
  ScanOption opt_;
  std::vector<std::string> dirs_;
  std::atomic<int64_t> fileCount_{0};
  std::atomic<int64_t> processCount_{0};
  std::shared_ptr<const RuleSet> rules_;
  // Made by NewScan before the run; read-only while files are scanned.
  std::shared_ptr<ScanPolicy> policy_;
  // Present only when the cloud verdict stage was chosen.
  std::shared_ptr<cloud::CloudAPI> cloudapi_;
  BlockingQueue<int64_t> percentChan_{kPercentQueueSize};
  std::unique_ptr<Judger> bwJudger_;
  std::string programDir_;
  int64_t lastPercent_ = 0;
  // Results on their way to the verdict stage, sent kEmitBatch at a time
  // (and the rest when the run ends); only the emitting thread touches it.
  static constexpr size_t kEmitBatch = 16;
  // Files travel to the workers 16 at a time, the walk at most 64 batches
  // (1,024 files) ahead of the oldest file not yet sent on.
  static constexpr size_t kBatch = 16;
  static constexpr size_t kWindowBatches = 64;
  std::vector<std::shared_ptr<ScanResult>> pending_;
  // Settled files ride with the next walked file, at most this many.
  static constexpr size_t kSettledPerItem = 64;
  // The verdict stage only counts (pass-through): results of unchanged
  // files may be counted without entering it, into `counted_`, which joins
  // the summary once the stage has ended.
  bool countsOnly_ = false;
  ScanRpt counted_;
  // PreScan took the number of files from the gate instead of counting.
  bool estimated_ = false;
  Context ctx_;
  std::atomic<bool> stopped_{false};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
};

}  // namespace qx::engine
