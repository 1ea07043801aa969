// libFuzzer target for AspDecode. The first byte chooses the options, the
// rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "decode/asp_decode.h"

namespace {

constexpr int64_t kCodePages[] = {0, 932, 936, 949, 950, 1361};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx::decode::AspDecodeOptions options;
  if (size > 0) {
    const uint8_t flags = data[0];
    options.UrlDecode = flags & 1;
    options.HtmlDecode = (flags >> 1) & 1;
    options.WaitScriptClose = (flags >> 2) & 1;
    options.CodePage = kCodePages[(flags >> 3) % 6];
    ++data;
    --size;
  }
  const int64_t url = options.UrlDecode;
  const int64_t html = options.HtmlDecode;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream out;
  const qx::decode::AspDecodeResult r = qx::decode::AspDecode(options, in, out);
  // The pre-filter modes come back as they went in; only status 0 and 10 exist.
  if (options.UrlDecode != url || options.HtmlDecode != html) std::abort();
  if (r.status != 0 && r.status != 10) std::abort();
  if (r.status == 10 && html != 1) std::abort();
  return 0;
}
