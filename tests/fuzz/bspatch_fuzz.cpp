// libFuzzer target for the bsdiff 4.0 applier: the input is the patch, the
// old file a fixed text. Any result is fine as long as nothing is read or
// written out of bounds and the size limit holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/bspatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string_view kOld = "The quick brown fox jumps over the lazy dog. 0123456789";
  constexpr int64_t kLimit = 1 << 20;
  auto out = qx::ApplyBsdiffPatch(kOld, std::string_view(reinterpret_cast<const char*>(data), size), kLimit);
  if (out.ok() && static_cast<int64_t>(out->size()) > kLimit) std::abort();
  return 0;
}
