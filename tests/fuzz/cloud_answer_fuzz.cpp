// libFuzzer target for everything read from the network's answers: the
// newest-release text, the cloud service's JSON answers, compressed answer
// bodies and the release information of the update service. Any outcome is
// fine as long as nothing faults, recurses without bound or outgrows its cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/new_version.h"
#include "app/self_update.h"
#include "cloud/compress.h"
#include "cloud/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  if (auto v = qx::app::MatchVersionText(body); v.ok()) {
    (void)qx::app::IsNewer(qx::app::ParseVersion(*v, true), qx::app::ParseVersion("1.8.3"));
  }
  std::vector<qx::cloud::ScanRespItem> items;
  (void)qx::cloud::DecodeJson(body, &items);
  qx::cloud::Version version;
  (void)qx::cloud::DecodeJson(body, &version);
  qx::cloud::CommonResponse common;
  (void)qx::cloud::DecodeJson(body, &common);
  qx::cloud::Md5ListResp list;
  (void)qx::cloud::DecodeJson(body, &list);
  qx::cloud::DecodeResp decode;
  (void)qx::cloud::DecodeJson(body, &decode);
  (void)qx::app::ParseReleaseInfo(body);
  constexpr size_t kCap = 1 << 20;
  if (auto out = qx::cloud::GunzipBytes(body, kCap); out.ok() && out->size() > kCap) std::abort();
  if (auto out = qx::cloud::ZlibDecompress(body, kCap); out.ok() && out->size() > kCap) std::abort();
  return 0;
}
