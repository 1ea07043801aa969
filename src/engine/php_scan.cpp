// The PHP path of the file scanner: the file's text through the policy's PHP
// decoder, the decoded text matched after an open tag.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/decoded_verdict.h"
#include "engine/file_scanner.h"
#include "engine/walk.h"
#include "util/log.h"

namespace qx::engine {
namespace {

constexpr int64_t kMinPhpDecodeSize = 6;  // at least
constexpr std::string_view kPhpOpenTag = "<?php ";
constexpr std::string_view kLambdaPrefix = "Evaluating 'function __lambda_func(){";

// Absolute and cleaned, without touching the file system beyond the working
// directory.
Result<std::string> AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return Status::FromErrno(errno, "getwd");
  std::string abs = JoinPath(cwd, path);
  std::free(cwd);
  return abs;
}

}  // namespace

namespace internal {

Result<int64_t> SizeOfRegular(const std::string& path) {
  auto file = OpenRegular(path);
  if (!file.ok()) return file.status();
  return file->size;
}

}  // namespace internal

Status FileScanner::ScanPHP(const std::string& path, ScanResult* result) {
  const std::shared_ptr<Decoder>& decoder = policy_->php_decoder;
  if (!decoder) {
    // Rules marked "decode" are meant for decoded text only.
    Status status = ScanFile(path, result);
    if (status.ok() && result->Decode == 1) {
      result->Handle = 0;
      result->Rule.clear();
      result->Type = RTYPE_WHITE;
    }
    return status;
  }
  auto size = internal::SizeOfRegular(path);
  if (!size.ok()) {
    *result = ScanResult{};
    return size.status();
  }
  auto abs = AbsolutePath(path);
  if (!abs.ok()) spdlog::warn("GET ABS({}): {}", path, abs.status().ToString());

  std::optional<ScanResult> decoded;
  if (abs.ok() && *size >= kMinPhpDecodeSize && *size < policy_->max_decode_size) {
    Context ctx;
    std::string text;
    Status st = decoder->DecodeFromFile(ctx, *abs, &text);
    if (!st.ok()) spdlog::debug("[yscan] php decode {}: {}", path, st.ToString());
    if (st.ok() && text.size() >= internal::kMinDecodedLength) {
      std::string_view body = text;
      if (body.starts_with(kLambdaPrefix)) body.remove_prefix(kLambdaPrefix.size());
      std::string source;
      source.reserve(kPhpOpenTag.size() + body.size());
      source.append(kPhpOpenTag).append(body);
      decoded = ScanMemory(source, false);
    }
  }
  return internal::FinishDecoded(
      *this, *decoder, path, std::move(decoded), *size, result, [&](ScanResult* r) { return ScanFile(path, r); },
      [&] { return GetFileMD5(path); });
}

}  // namespace qx::engine
