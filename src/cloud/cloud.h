// The client of the cloud verdict service: signed requests with gzip bodies,
// and the readings of the service's answers.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/http_client.h"
#include "cloud/messages.h"
#include "util/status.h"

namespace qx::cloud {

// Overall limit of one request: connection, request and reading the answer.
inline constexpr std::chrono::seconds kRequestTimeout{10};
// Files above these sizes are refused without a request.
inline constexpr int64_t kDeepCheckLimit = 2 * 1024 * 1024;
inline constexpr int64_t kDecodePhpLimit = 1024 * 1024;
// The fixed user identifier of every signed request.
inline constexpr char kUid[] = "1000000";

// MD5 (lowercase hex) of signing text ‖ mid ‖ time text ‖ uid ‖ body, with no
// separators. `body` is the JSON text as sent, before compression.
std::string GenSignature(std::string_view key, std::string_view mid, std::string_view t,
                         std::string_view uid, std::string_view body);

// What the scan engine holds of the client.
class CloudAPI {
 public:
  virtual ~CloudAPI() = default;
  // Uploads the file for a deep check; "deepcheck size overlimit=%d" for a
  // file above 2 MiB.
  virtual Status DeepCheck(const std::string& path, const std::string& md5) = 0;
  virtual void Destroy() = 0;
  // Any answer that arrives and decodes counts as success.
  virtual Result<Version> GetServerStatus() = 0;
  virtual Result<Md5ListResp> QueryBWList(const std::vector<std::string>& md5s) = 0;
  virtual Result<Md5ListResp> QueryBWListFromCloud(const std::vector<std::string>& md5s) = 0;
  virtual Result<Md5ListResp> QueryBWListFromLocal(const std::vector<std::string>& md5s) = 0;
  virtual Status ReportEvent(const std::string& event, const std::string& data,
                             const std::string& version) = 0;
  virtual Result<std::vector<ScanRespItem>> Scan(const std::vector<ScanReqItem>& items) = 0;
};

// Holds nothing that changes after construction: every request works on its
// own copy of the base settings, so one object serves several tasks at once.
class Cloud final : public CloudAPI {
 public:
  // `domain`: scheme, host and optional port, no trailing slash.
  Cloud(std::string domain, std::string mid, std::chrono::milliseconds timeout);

  Status DeepCheck(const std::string& path, const std::string& md5) override;
  void Destroy() override {}
  Result<Version> GetServerStatus() override;
  Result<Md5ListResp> QueryBWList(const std::vector<std::string>& md5s) override;
  Result<Md5ListResp> QueryBWListFromCloud(const std::vector<std::string>& md5s) override;
  Result<Md5ListResp> QueryBWListFromLocal(const std::vector<std::string>& md5s) override;
  Status ReportEvent(const std::string& event, const std::string& data,
                     const std::string& version) override;
  Result<std::vector<ScanRespItem>> Scan(const std::vector<ScanReqItem>& items) override;

  // Sends the dump request and hands over the raw answer (not decompressed,
  // also when `compressed` asked the service for gzip).
  Result<HttpAnswer> Dump(const std::string& type, bool compressed);
  // Sends a PHP file (at most 1 MiB) for decoding and returns the decoded text.
  Result<std::string> DecodePHP(const std::string& path);

  const std::string& domain() const { return domain_; }
  const std::string& mid() const { return mid_; }

 private:
  // Reads and checks the file of a deep check or PHP decode.
  static Result<std::string> readLimited(const std::string& path, int64_t limit, const char* overlimit);

  const std::string domain_;
  const std::string uid_ = kUid;
  const std::string mid_;
  const HttpClient client;
  const RequestSettings sli;
};

// The client for `domain` with the device identifier and the 10-second limit.
// `cache` is accepted and not used; never fails.
Result<std::unique_ptr<Cloud>> NewCloudApi(const std::string& cache, const std::string& domain,
                                           std::chrono::milliseconds timeout = kRequestTimeout);

}  // namespace qx::cloud
