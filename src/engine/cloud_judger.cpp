/*
 * Gathers scan results into batches, asks the cloud client about each batch and folds the answers
 * back into the verdicts and the run's counters. One thread moves results from inCh through
 * pSrfBuf to outCh; a second one serves deepCh, so a slow deep check does not hold up batching.
 * Only the batching thread touches pSrfBuf, count, fidx and deepCount, which therefore need no
 * lock. Shutdown runs the same way as the data: closing inCh makes the batching thread flush and
 * close the other two queues, which in turn ends the deep-check thread.
 */
#include "engine/cloud_judger.h"

#include <atomic>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "engine/local_judger.h"
#include "engine/scan_options.h"

namespace qx::engine {

namespace {

using Clock = std::chrono::steady_clock;

// The first failing batch of the program's run is logged; later ones are not.
std::atomic<bool> g_scan_error_logged{false};

// Local verdict letter of a request item.
const char* Letter(RTYPE type) {
  switch (type) {
    case RTYPE_BLACK: return "b";
    case RTYPE_WHITE: return "w";
    case RTYPE_SUSP: return "g";
    default: return "";
  }
}


// A suspicious Java file matched by a PHP rule is a false alarm.
bool JavaFileWithPhpRule(const ScanResult& r) {
  const std::string ext = PathExtension(r.FileName);
  return (ext == ".jsp" || ext == ".war" || ext == ".ear" || ext == ".jar" || ext == ".java") && r.Lang == "php";
}

}  // namespace

// Position in the string does not matter: "wbn" gives black and deep, with white left false.
CloudVerdict ReadCloudVerdict(const std::string& result) {
  CloudVerdict v;
  v.black = result.find('b') != std::string::npos;
  v.white = !v.black && result.find('w') != std::string::npos;
  v.deep = result.find('n') != std::string::npos;
  return v;
}

// An UploadLimit of zero or less falls back to a deep-check queue of kDeepCheckMax. No thread runs
// yet; start() must follow.
NCloud::NCloud(std::shared_ptr<cloud::CloudAPI> api, const NCloudOption& opt, ScanRpt* p,
               std::chrono::milliseconds interval)
    : inCh(kJudgerQueueSize),
      outCh(kJudgerQueueSize),
      deepCh(static_cast<size_t>(opt.UploadLimit > 0 ? opt.UploadLimit : kDeepCheckMax)),
      cloudApi(std::move(api)),
      opt(opt),
      p(p),
      interval(interval) {}

void NCloud::start() {
  deepTask = std::jthread([this] { deep(); });
  batchTask = std::jthread([this] { batch(); });
}

NCloud::~NCloud() {
  // Without a consumer the output would never drain; let the task finish.
  outCh.Close();
  Close();
}

// The batching thread is joined first because it closes deepCh, without which the deep-check
// thread would not end. A concurrent second caller waits in call_once until both joins are done.
// Unless outCh is closed, something must keep draining it meanwhile, or a full output queue holds
// up the join.
void NCloud::Close() {
  inCh.Close();
  std::call_once(closeOnce, [this] {
    if (batchTask.joinable()) batchTask.join();
    if (deepTask.joinable()) deepTask.join();
  });
}

// The deadline moves only on a timeout, not when a full batch goes out. With a 5000 ms interval
// and a full batch sent at 4900 ms, a result arriving just afterwards waits about 100 ms, not
// another 5000.
void NCloud::batch() {
  auto deadline = Clock::now() + interval;
  for (;;) {
    std::shared_ptr<ScanResult> r;
    QueueStatus st = inCh.PopUntil(deadline, &r);
    if (st == QueueStatus::kTimeout) {
      if (count > 0) processBatch();
      deadline = Clock::now() + interval;
      continue;
    }
    if (st == QueueStatus::kClosed) break;
    // Small files that nothing matched are not worth a question.
    if (r->Type == RTYPE_WHITE && r->Ssdeep.empty()) {
      // Counted here because the result is dropped and never reaches route().
      p->WhiteCount += 1;
      continue;
    }
    pSrfBuf[count++] = std::move(r);
    // Flushing at exactly kCloudBatchSize resets count, which keeps the next store inside pSrfBuf.
    if (count == kCloudBatchSize) processBatch();
  }
  // The last partial batch must go before the queues close, since processBatch() pushes to both.
  if (count > 0) processBatch();
  outCh.Close();
  deepCh.Close();
}

void NCloud::deep() {
  while (auto r = deepCh.Pop()) {
    Status st = cloudApi->DeepCheck((*r)->FileName, (*r)->MD5);
    if (!st.ok()) spdlog::debug("[webshell.cloud] deepcheck {}: {}", (*r)->FileName, st.ToString());
  }
}

void NCloud::processBatch() {
  // fidx keeps growing over the stage's life, so the batch's first index is kept to map answers
  // back to slots.
  const int64_t first = fidx;
  std::vector<cloud::ScanReqItem> items;
  items.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const ScanResult& r = *pSrfBuf[i];
    items.push_back(cloud::ScanReqItem{.Index = fidx++,
                                       .Name = r.FileName,
                                       .Md5 = r.MD5,
                                       .Size = r.Size,
                                       .Ssdeep = r.Ssdeep,
                                       .Result = Letter(r.Type),
                                       .Rule = r.Rule});
  }

  auto answer = cloudApi->Scan(items);
  if (!answer.ok()) {
    if (!g_scan_error_logged.exchange(true)) spdlog::error("\ncloud scan error: {}", answer.status().ToString());
    // The local verdicts stand.
    for (size_t i = 0; i < count; ++i) {
      switch (pSrfBuf[i]->Type) {
        case RTYPE_BLACK: p->BlackCount += 1; break;
        case RTYPE_WHITE: p->WhiteCount += 1; break;
        case RTYPE_SUSP: p->SuspCount += 1; break;
        default: break;
      }
      outCh.Push(std::move(pSrfBuf[i]));
    }
  } else {
    // A result the answer names twice is handled once; one it leaves out
    // keeps its local verdict rather than vanish from the findings.
    std::vector<bool> answered(count, false);
    for (const cloud::ScanRespItem& item : *answer) {
      // If the first batch was full, the second starts at 512, and an answer with Index 515
      // belongs to slot 3. The range check below keeps an index from outside this batch from
      // reaching pSrfBuf.
      const int64_t slot = item.Index - first;
      if (slot < 0 || slot >= static_cast<int64_t>(count) || answered[static_cast<size_t>(slot)]) continue;
      answered[static_cast<size_t>(slot)] = true;
      std::shared_ptr<ScanResult>& r = pSrfBuf[static_cast<size_t>(slot)];
      if (apply(r, item)) outCh.Push(r);
    }
    for (size_t i = 0; i < count; ++i)
      if (!answered[i] && route(*pSrfBuf[i])) outCh.Push(pSrfBuf[i]);
  }
  // Drops the buffer's references, so that finished results are not kept alive until their slots
  // are filled again.
  for (size_t i = 0; i < count; ++i) pSrfBuf[i].reset();
  count = 0;
}

// Changes the shared result in place. Black and white exclude each other, while a deep check can
// accompany either; route() then goes by the type that r holds at the end.
bool NCloud::apply(const std::shared_ptr<ScanResult>& result, const cloud::ScanRespItem& item) {
  ScanResult& r = *result;
  const CloudVerdict v = ReadCloudVerdict(item.Result);
  if (v.black) {
    p->MatchCount += 1;
    r.CloudType = RTYPE_BLACK;
    if (TurnByDigest(p, r, RTYPE_BLACK, JTYPE_CLOUDMD5)) RewriteBlackDescription(r.Description);
    // Matched only after decoding: a variant ("变形") of that language.
    if (!r.Decoder.empty()) {
      if (auto pos = r.Description.find(r.Decoder); pos != std::string::npos)
        r.Description.insert(pos, "变形");
    }
    // Runs last, so the service's category only fills a description that is still empty.
    if (r.Description.empty()) r.Description = item.Catagory;
  } else if (v.white) {
    p->MatchCount += 1;
    if (TurnByDigest(p, r, RTYPE_WHITE, JTYPE_CLOUDMD5)) r.CloudType = RTYPE_WHITE;
  }
  // Comes after the changes above because the deep-check thread reads this same object once it is
  // queued.
  if (v.deep) {
    p->MatchCount += 1;
    // Never blocks: at most kDeepCheckMax are queued in the stage's life.
    if (deepCount < kDeepCheckMax &&
        deepCh.PushUntil(result, Clock::now()) == QueueStatus::kOk)
      deepCount += 1;
  }
  return route(r);
}

bool NCloud::route(const ScanResult& r) {
  switch (r.Type) {
    case RTYPE_BLACK: p->BlackCount += 1; return true;
    case RTYPE_WHITE: p->WhiteCount += 1; return false;
    case RTYPE_SUSP:
      // Returns before the count, so such a result shows up neither in SuspCount nor in the
      // output.
      if (JavaFileWithPhpRule(r)) return false;
      p->SuspCount += 1;
      return true;
    default: return false;
  }
}

Result<std::unique_ptr<NCloud>> NewCloudJudgerWith(std::shared_ptr<cloud::CloudAPI> api, const NCloudOption& opt,
                                                   ScanRpt* p, std::chrono::milliseconds interval) {
  // Asked before any thread exists, so a failure leaves nothing to stop.
  if (auto version = api->GetServerStatus(); !version.ok()) {
    spdlog::warn("[webshell.cloud.NewCloudJudger] get cloud status error {}", version.status().ToString());
    return version.status();
  }
  // The constructor is private and open to this friend function, which std::make_unique is not.
  std::unique_ptr<NCloud> judger(new NCloud(std::move(api), opt, p, interval));
  judger->start();
  return judger;
}

Result<std::unique_ptr<NCloud>> NewCloudJudger(const NCloudOption& opt, ScanRpt* p) {
  auto api = cloud::NewCloudApi(opt.Cache, opt.API);
  if (!api.ok()) {
    spdlog::warn("[webshell.cloud.NewCloudJudger] new cloudapi error {}", api.status().ToString());
    return api.status();
  }
  return NewCloudJudgerWith(std::shared_ptr<cloud::CloudAPI>(std::move(api).value()), opt, p);
}

}  // namespace qx::engine
