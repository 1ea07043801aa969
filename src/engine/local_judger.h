// The local verdict stages: LocalJudger overturns verdicts from the local
// verdict cache; DummyJudger only counts and passes everything on.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "store/kv_cache.h"
#include "model/interfaces.h"
#include "model/scan_option.h"
#include "model/scan_result.h"
#include "util/status.h"

namespace qx::engine {

// Capacity of a stage's input and of its output queue.
inline constexpr size_t kJudgerQueueSize = 256;

// The description of a result turned black: the first "疑似" (suspected) is
// removed, then the first "人工鉴定" (manual review) becomes "清理" (remove).
void RewriteBlackDescription(std::string& description);

// An MD5 verdict (the cache's or the cloud's, named by `judge`) turning `r`
// black or white: the type, the judge and the summary's counts of turned
// results. Returns false, changing nothing, when `r` already is `to`.
bool TurnByDigest(ScanRpt* p, ScanResult& r, RTYPE to, JTYPE judge);

// What the pass-through stage notes of every result: the rule's tally and
// the count of the result's type.
void CountPassed(ScanRpt* p, const std::string& rule, RTYPE type);

// Queues, task and Close shared by the local stages. The task alone writes the
// run's summary `p` while it runs; the summary must outlive the stage.
class QueuedJudger : public Judger {
 public:
  QueuedJudger(const QueuedJudger&) = delete;
  QueuedJudger& operator=(const QueuedJudger&) = delete;

  // Closes the input and returns once the task has drained it, closed the
  // output and released its resources. Idempotent.
  void Close() override;
  ResultQueue& Input() override { return inCh; }
  ResultQueue& Output() override { return outCh; }
  // Sends one result into the input, waiting while it is full; false once
  // the stage is closed.
  bool Add(std::shared_ptr<ScanResult> result) { return inCh.Push(std::move(result)); }

 protected:
  explicit QueuedJudger(ScanRpt* p) : p(p) {}
  ~QueuedJudger() override = default;
  // Starts the task; called once the derived stage is fully built.
  void start();
  // For destructors: ends the task without waiting for a consumer (the
  // output goes away with the stage), so a full output cannot hang it.
  void stop();
  // Updates the summary; true when the result goes on to the output.
  virtual bool judge(ScanResult& result) = 0;
  // Called by the task after the output has been closed.
  virtual void release() {}

  ResultQueue inCh{kJudgerQueueSize};
  ResultQueue outCh{kJudgerQueueSize};
  ScanRpt* const p;

 private:
  void run();

  std::once_flag closeOnce;
  std::jthread quitChan;  // joined by Close: the task's end is the signal
};

// Counts every result and sends all of them on.
class DummyJudger final : public QueuedJudger {
 public:
  ~DummyJudger() override;

 private:
  friend std::unique_ptr<DummyJudger> NewDummyJudger(ScanRpt* p);
  explicit DummyJudger(ScanRpt* p) : QueuedJudger(p) {}
  bool judge(ScanResult& result) override;
};

// Looks each result's MD5 up in the verdict cache, may turn it black or
// white, and sends on black and suspicious results only.
class LocalJudger final : public QueuedJudger {
 public:
  ~LocalJudger() override;

 private:
  friend Result<std::unique_ptr<LocalJudger>> NewLocalJudger(const ScanOption& opt, ScanRpt* p);
  LocalJudger(ScanRpt* p, std::unique_ptr<store::Cache> cache) : QueuedJudger(p), cache(std::move(cache)) {}
  bool judge(ScanResult& result) override;
  void release() override;

  std::unique_ptr<store::Cache> cache;
};

// The pass-through stage, already running.
std::unique_ptr<DummyJudger> NewDummyJudger(ScanRpt* p);

// The cache stage over the file `opt.CacheName`, already running; the cache's
// error (logged as "NewCacheReader error") when the file cannot be opened, in
// which case the caller uses NewDummyJudger.
Result<std::unique_ptr<LocalJudger>> NewLocalJudger(const ScanOption& opt, ScanRpt* p);

}  // namespace qx::engine
