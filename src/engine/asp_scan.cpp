// The classic-ASP path of the file scanner: script-encoded pages through the
// policy's ASP decoder, the file read once for decoder, rules and digest.
#include <chrono>

#include "engine/decoded_verdict.h"
#include "engine/file_scanner.h"
#include "util/codec.h"
#include "util/log.h"

namespace qx::engine {
namespace {

constexpr int64_t kMinAspDecodeSize = 11;  // above 10 bytes
constexpr auto kAspDeadline = std::chrono::seconds(3);

}  // namespace

Status FileScanner::ScanASP(const std::string& path, ScanResult* result) {
  const std::shared_ptr<Decoder>& decoder = policy_->asp_decoder;
  if (!decoder) return ScanFile(path, result);
  // A file inside the decoding window is read once: the decoder, the plain
  // scan and the digest all use the same bytes.
  if (auto bytes = ReadWhole(path, policy_->max_decode_size); bytes.ok()) {
    const auto size = static_cast<int64_t>(bytes->size());
    std::optional<ScanResult> decoded;
    if (size >= kMinAspDecodeSize) {
      Context ctx = Context::WithTimeout(Context(), kAspDeadline);
      internal::MemoryBuf buf(*bytes);
      std::istream in(&buf);
      std::string text;
      Status st = decoder->DecodeFromStream(ctx, in, &text);
      if (!st.ok()) spdlog::debug("[yscan] asp decode {}: {}", path, st.ToString());
      if (st.ok() && text.size() >= internal::kMinDecodedLength) decoded = ScanMemory(text, false);
      ctx.Cancel();
    }
    const std::string_view data = *bytes;
    return internal::FinishDecoded(
        *this, *decoder, path, std::move(decoded), size, result,
        [&](ScanResult* r) { return ScanBytes(path, data, r); },
        [&] { return FileMD5{.MD5 = Md5Hex(data), .Size = size, .ok = true}; });
  }
  // Too large to decode, not a regular file, or unreadable: the plain scan,
  // with its own handling of each case.
  auto size = internal::SizeOfRegular(path);
  if (!size.ok()) {
    *result = ScanResult{};
    return size.status();
  }
  return internal::FinishDecoded(
      *this, *decoder, path, std::nullopt, *size, result, [&](ScanResult* r) { return ScanFile(path, r); },
      [&] { return GetFileMD5(path); });
}

}  // namespace qx::engine
