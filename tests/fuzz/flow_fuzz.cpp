// libFuzzer target for the data-flow analysis. The first byte chooses the
// language, the rest is the script; the gate and the analysis both run.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "flow/flow.h"

namespace {

constexpr qx::flow::Language kLanguages[] = {qx::flow::Language::kPhp, qx::flow::Language::kJava,
                                             qx::flow::Language::kCSharp, qx::flow::Language::kVbNet,
                                             qx::flow::Language::kVbScript};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const qx::flow::Language language = kLanguages[data[0] % 5];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)qx::flow::WorthParsing(language, text);
  (void)qx::flow::Analyze(language, text);
  return 0;
}
