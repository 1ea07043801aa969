// The cloud verdict stage: results go to the cloud verdict service in batches
// of up to 512, whose answers may turn them black or white or ask for a deep
// check (an upload of the whole file).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cloud/cloud.h"
#include "model/interfaces.h"
#include "model/scan_result.h"
#include "util/blocking_queue.h"
#include "util/status.h"

namespace qx::engine {

struct NCloudOption {
  std::string API;    // base address of the service
  std::string Cache;  // handed to the client, which does not use it
  int64_t UploadLimit = 128;  // capacity of the deep-check queue
};

// Results per request.
inline constexpr size_t kCloudBatchSize = 512;
// Deep checks queued in a stage's life at most.
inline constexpr int64_t kDeepCheckMax = 128;
// A partial batch waits at most this long for more results.
inline constexpr std::chrono::milliseconds kCloudBatchInterval{5000};

// The first letter found decides: b (black) before w (white); n (needs a deep
// check) is read independently. Plain substring tests.
struct CloudVerdict {
  bool black = false, white = false, deep = false;
};
CloudVerdict ReadCloudVerdict(const std::string& result);

class NCloud final : public Judger {
 public:
  ~NCloud() override;
  // Closes the input and returns when every batch is processed, the output
  // is closed and every queued deep check is done. Idempotent.
  void Close() override;
  ResultQueue& Input() override { return inCh; }
  ResultQueue& Output() override { return outCh; }
  // The service client, shared with the scan run for its report.
  const std::shared_ptr<cloud::CloudAPI>& api() const { return cloudApi; }

 private:
  friend Result<std::unique_ptr<NCloud>> NewCloudJudgerWith(std::shared_ptr<cloud::CloudAPI> api,
                                                            const NCloudOption& opt, ScanRpt* p,
                                                            std::chrono::milliseconds interval);
  NCloud(std::shared_ptr<cloud::CloudAPI> api, const NCloudOption& opt, ScanRpt* p,
         std::chrono::milliseconds interval);
  void start();
  // The batching task.
  void batch();
  // The deep-check task.
  void deep();
  void processBatch();
  // Applies one answer item; true when the result goes on to the output.
  bool apply(const std::shared_ptr<ScanResult>& result, const cloud::ScanRespItem& item);
  // Counts a result by its (final) type; true when it goes to the output.
  bool route(const ScanResult& r);

  ResultQueue inCh;
  ResultQueue outCh;
  ResultQueue deepCh;
  int64_t deepCount = 0;
  std::shared_ptr<cloud::CloudAPI> cloudApi;
  std::array<std::shared_ptr<ScanResult>, kCloudBatchSize> pSrfBuf;
  size_t count = 0;
  NCloudOption opt;
  int64_t fidx = 0;
  ScanRpt* const p;
  const std::chrono::milliseconds interval;
  std::once_flag closeOnce;
  std::jthread batchTask, deepTask;  // `wg`: both joined by Close
};

// The running stage for the service at `opt.API`, or the error when the
// service does not answer the status query (the caller then uses a local
// stage). `p` is the scan run's summary, which must outlive the stage.
Result<std::unique_ptr<NCloud>> NewCloudJudger(const NCloudOption& opt, ScanRpt* p);

// As NewCloudJudger with a given client and batch interval.
Result<std::unique_ptr<NCloud>> NewCloudJudgerWith(std::shared_ptr<cloud::CloudAPI> api, const NCloudOption& opt,
                                                   ScanRpt* p,
                                                   std::chrono::milliseconds interval = kCloudBatchInterval);

}  // namespace qx::engine
