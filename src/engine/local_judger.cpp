/*
 * Runs the local verdict stages of a scan, each as one background task between two bounded queues.
 * Results enter through the input queue, the task hands each to the stage's judge, and those it
 * accepts move to the output queue. The judge also updates the shared summary, which is written
 * without a lock because only the task touches it while running. Closing the input lets the task
 * finish what is queued; a destructor closes the output first to end it early.
 */
#include "engine/local_judger.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include <spdlog/spdlog.h>

namespace qx::engine {

void RewriteBlackDescription(std::string& description) {
  static constexpr std::string_view kSuspected = "疑似";
  static constexpr std::string_view kManualReview = "人工鉴定";
  static constexpr std::string_view kRemove = "清理";
  // The sizes are byte lengths of the UTF-8 words, matching what find and erase count in. For
  // example "疑似木马,人工鉴定" ends as "木马,清理"; a text with neither word stays as it is.
  if (auto pos = description.find(kSuspected); pos != std::string::npos)
    description.erase(pos, kSuspected.size());
  if (auto pos = description.find(kManualReview); pos != std::string::npos)
    description.replace(pos, kManualReview.size(), kRemove);
}

bool TurnByDigest(ScanRpt* p, ScanResult& r, RTYPE to, JTYPE judge) {
  // A cache hit that only confirms the type leaves the existing judge in place and adds nothing to
  // the turned counts.
  if (r.Type == to) return false;
  p->BWMatched[r.Rule] += 1;
  r.Type = to;
  r.Judge = judge;
  (to == RTYPE_BLACK ? p->JbCount : p->JwCount) += 1;
  return true;
}

// QueuedJudger

void QueuedJudger::start() {
  quitChan = std::jthread([this] { run(); });
}

void QueuedJudger::run() {
  // Results come and go in batches: one wake-up of this task and of the
  // output's reader per batch rather than per file.
  std::vector<std::shared_ptr<ScanResult>> in, out;
  while (inCh.PopAll(&in)) {
    for (auto& result : in)
      if (judge(*result)) out.push_back(std::move(result));
    if (!out.empty()) outCh.PushAll(out);
  }
  outCh.Close();
  release();
}

void QueuedJudger::Close() {
  inCh.Close();
  // A second caller arriving during the join waits here until it is over, so every Close returns
  // with the task ended. The joinable test covers a stage whose task was never started.
  std::call_once(closeOnce, [this] {
    if (quitChan.joinable()) quitChan.join();
  });
}

void QueuedJudger::stop() {
  // The order matters: Close joins the task, which could otherwise be waiting for room in the
  // output. The derived destructors call this themselves, because the task uses their judge and
  // release overrides and must end before the derived part is destroyed.
  outCh.Close();
  Close();
}

// DummyJudger

DummyJudger::~DummyJudger() { stop(); }

void CountPassed(ScanRpt* p, const std::string& rule, RTYPE type) {
  p->Matched[rule] += 1;
  switch (type) {
    case RTYPE_BLACK: p->BlackCount += 1; break;
    case RTYPE_WHITE: p->WhiteCount += 1; break;
    case RTYPE_SUSP: p->SuspCount += 1; break;
    default: break;
  }
}

bool DummyJudger::judge(ScanResult& r) {
  CountPassed(p, r.Rule, r.Type);
  return true;
}

std::unique_ptr<DummyJudger> NewDummyJudger(ScanRpt* p) {
  std::unique_ptr<DummyJudger> judger(new DummyJudger(p));
  judger->start();
  return judger;
}

// LocalJudger

LocalJudger::~LocalJudger() { stop(); }

bool LocalJudger::judge(ScanResult& r) {
  p->Matched[r.Rule] += 1;
  if (!r.MD5.empty()) {
    Result<std::string> verdict = cache->Get(r.MD5);
    if (verdict.ok() && *verdict == "b") {
      TurnByDigest(p, r, RTYPE_BLACK, JTYPE_LOCALMD5);
      p->MatchCount += 1;
      RewriteBlackDescription(r.Description);
    } else if (verdict.ok() && *verdict == "w") {
      TurnByDigest(p, r, RTYPE_WHITE, JTYPE_LOCALMD5);
      p->MatchCount += 1;
    }
  }
  // The type is read after any turn: a suspicious result with a "b" verdict adds to both JbCount
  // and BlackCount and is sent on, while one with "w" is counted as white and dropped.
  switch (r.Type) {
    case RTYPE_BLACK: p->BlackCount += 1; return true;
    case RTYPE_WHITE: p->WhiteCount += 1; return false;
    case RTYPE_SUSP: p->SuspCount += 1; return true;
    default: return false;
  }
}

void LocalJudger::release() { cache->Close(); }

Result<std::unique_ptr<LocalJudger>> NewLocalJudger(const ScanOption& opt, ScanRpt* p) {
  auto cache = std::make_unique<store::SimpleKVCacheR>(opt.CacheName);
  if (Status st = cache->Ping(); !st.ok()) {
    // Most installations have no cache file: that is no warning.
    const bool missing = access(opt.CacheName.c_str(), F_OK) != 0 && errno == ENOENT;
    spdlog::log(missing ? spdlog::level::info : spdlog::level::warn, "NewCacheReader error {}",
                st.ToString());
    return st;
  }
  std::unique_ptr<LocalJudger> judger(new LocalJudger(p, std::move(cache)));
  // Starting comes last, since the new thread calls the virtual judge at once and needs the cache
  // in place.
  judger->start();
  return judger;
}

}  // namespace qx::engine
