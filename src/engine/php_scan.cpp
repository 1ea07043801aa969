// The PHP path of the file scanner: the file's text through the policy's PHP
// decoder, the decoded text matched after an open tag.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "decode/php_decoder.h"
#include "engine/decoded_verdict.h"
#include "engine/file_scanner.h"
#include "engine/scan_options.h"
#include "util/walk.h"
#include "util/codec.h"
#include "util/log.h"

namespace qx::engine {
namespace {

constexpr int64_t kMinPhpDecodeSize = 6;  // at least
constexpr std::string_view kPhpOpenTag = "<?php ";
constexpr std::string_view kLambdaPrefix = "Evaluating 'function __lambda_func(){";
// PHP files up to this size go to the deep decoder (each run is bounded in
// time).
constexpr int64_t kPhpDecodeLimit = int64_t{2} << 20;
constexpr std::string_view kDeepDecoderName = "phpdeep-client";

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
  const bool php_name = PathExtension(path) == ".php";
  if (!decoder) {
    if (!php_name) return ScanFile(path, result);
    // Rules marked "decode" are meant for decoded text only.
    Status status = ScanFile(path, result);
    if (status.ok() && result->Decode == 1) {
      result->Handle = 0;
      result->Rule.clear();
      result->Type = RTYPE_WHITE;
    }
    return status;
  }
  // The deep decoder (a pool of interpreter children) gets PHP under other
  // names, larger files and only files the text gate lets through; another
  // decoder (an external program) sees .php files in the decoding window.
  const bool deep = decoder->Name() == kDeepDecoderName;
  if (!php_name && !deep) return ScanFile(path, result);
  // Read once for the gate, the plain rules and the digest; files beyond the
  // decoding bound take the plain scan alone.
  const int64_t limit =
      deep ? std::max<int64_t>(policy_->max_decode_size, kPhpDecodeLimit) : policy_->max_decode_size;
  auto bytes = ReadWhole(path, limit);
  if (!bytes.ok()) {
    if (!php_name) return ScanFile(path, result);
    auto size = internal::SizeOfRegular(path);
    if (!size.ok()) {
      *result = ScanResult{};
      return size.status();
    }
    return internal::FinishDecoded(
        *this, *decoder, path, std::nullopt, *size, result, [&](ScanResult* r) { return ScanFile(path, r); },
        [&] { return GetFileMD5(path); });
  }
  const std::string_view data = *bytes;
  const auto size = static_cast<int64_t>(data.size());
  // PHP under another name (.inc, .phtml, an image or text with code in it).
  if (!php_name && !decode::HoldsPhpCode(data)) return ScanBytes(path, data, result);
  auto abs = AbsolutePath(path);
  if (!abs.ok()) spdlog::warn("GET ABS({}): {}", path, abs.status().ToString());

  std::optional<ScanResult> decoded;
  if (abs.ok() && size >= kMinPhpDecodeSize && (!deep || decode::PhpWorthRunning(data))) {
    Context ctx;
    std::string text;
    Status st = decoder->DecodeFromFile(ctx, *abs, &text);
    // One line per decoded file: what became of the run.
    if (!st.ok())
      spdlog::debug("[phpdeep] {}: {}", path,
                    st.ToString().find("deadline") != std::string::npos ? "timeout" : "killed (" + st.ToString() + ")");
    else
      spdlog::debug("[phpdeep] {}: {}", path, decode::DescribeDecodedRun(text));
    if (st.ok() && text.size() >= internal::kMinDecodedLength) {
      std::string_view body = text;
      if (body.starts_with(kLambdaPrefix)) body.remove_prefix(kLambdaPrefix.size());
      std::string source;
      source.reserve(kPhpOpenTag.size() + body.size());
      source.append(kPhpOpenTag).append(body);
      // The deep decoder's printed page is matched by the rules for decoded
      // text only: the plain rules would read its placeholders as the
      // request access they spell. An external decoder prints source.
      decoded = deep ? ScanDecodedText(source) : ScanMemory(source, false);
    }
  }
  // The decoder ran over the file's path: the buffer still holds its bytes.
  return internal::FinishDecoded(
      *this, *decoder, path, std::move(decoded), size, result, [&](ScanResult* r) { return ScanBytes(path, data, r); },
      [&] { return FileMD5{.MD5 = Md5Hex(data), .Size = size, .ok = true}; });
}

}  // namespace qx::engine
