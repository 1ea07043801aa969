// The language-specific scanning paths of the rule matcher: decoded PHP and
// ASP text, and Java archives scanned member by member.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <streambuf>
#include <string_view>

#include "decode/php_decoder.h"
#include "engine/archive_walk.h"
#include "engine/walk.h"
#include "engine/yara_scanner.h"
#include "util/codec.h"
#include "util/log.h"

namespace qx::engine {
namespace {

constexpr int64_t kMinPhpDecodeSize = 6;   // at least
constexpr int64_t kMinAspDecodeSize = 11;  // above 10 bytes
constexpr size_t kMinDecodedLength = 11;
constexpr std::string_view kPhpOpenTag = "<?php ";
constexpr std::string_view kLambdaPrefix = "Evaluating 'function __lambda_func(){";
constexpr auto kAspDeadline = std::chrono::seconds(3);
// PHP files up to this size go to the deep decoder (each run is bounded in
// time).
constexpr int64_t kPhpDecodeLimit = int64_t{2} << 20;
constexpr std::string_view kDeepDecoderName = "phpdeep-client";

Status OpenError(const std::string& path, int err) {
  return Status::Error("open " + path + ": " + std::strerror(err));
}

// Opens `path` and takes its size; the stream is left at the start.
Result<int64_t> OpenWithSize(const std::string& path, std::ifstream& in) {
  errno = 0;
  in.open(path, std::ios::binary);
  if (!in.is_open()) return OpenError(path, errno != 0 ? errno : ENOENT);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  return static_cast<int64_t>(size < 0 ? 0 : size);
}

// Absolute and cleaned, without touching the file system beyond the working
// directory.
Result<std::string> AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return Status::Error(std::string("getwd: ") + std::strerror(errno));
  std::string abs = JoinPath(cwd, path);
  std::free(cwd);
  return abs;
}

// Keeps a verdict on decoded text (with the file's own name, and later its
// digest and size), or falls back to the plain scan of the file. A decoded
// verdict that is only suspicious does not hide a black one on the file as
// it stands: decoding must never lose a shell the plain rules catch.
// `plain(result)` is the plain scan and `digest()` the file's MD5 and size.
template <typename PlainScan, typename Digest>
Status FinishDecoded(const ScanWorker& worker, const Decoder& decoder, const std::string& path,
                     std::optional<ScanResult> decoded, int64_t size, ScanResult* result, PlainScan plain_scan,
                     Digest digest) {
  Status status;
  const bool found = decoded && (decoded->Type == RTYPE_BLACK || decoded->Type == RTYPE_SUSP);
  if (found && decoded->Type == RTYPE_SUSP) {
    ScanResult plain;
    Status plain_status = plain_scan(&plain);
    if (plain_status.ok() && plain.Type == RTYPE_BLACK) {
      *result = std::move(plain);
      result->Size = size;
      return status;
    }
  }
  if (found) {
    *result = std::move(*decoded);
    result->Decoder = decoder.Name();
    result->FileName = path;
  } else {
    status = plain_scan(result);
    result->Size = size;
  }
  if (result->MD5.empty() && worker.WantsDigest(*result)) {
    FileMD5 md5 = digest();
    result->MD5 = md5.MD5;
    result->Size = md5.Size;
  }
  return status;
}

// Reads bytes in memory through the decoders' stream interface.
class MemoryBuf : public std::streambuf {
 public:
  explicit MemoryBuf(std::string_view data) {
    char* p = const_cast<char*>(data.data());  // never written: no overflow/putback
    setg(p, p, p + data.size());
  }
};

// Lower-cased suffix of the last path element from its last dot on.
std::string Extension(const std::string& path) {
  auto slash = path.rfind('/');
  std::string_view base = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

bool MayHoldPhp(std::string_view ext) {
  for (std::string_view e : {".inc", ".phtml", ".php3", ".php4", ".php5", ".php7", ".pht", ".phps", ".txt", ".jpg",
                             ".jpeg", ".gif", ".png", ".ico", ".bmp", ""})
    if (ext == e) return true;
  return false;
}

Status ScanWorker::ScanPHP(const std::string& path, ScanResult* result) {
  const std::shared_ptr<Decoder> decoder = owner_.php_decoder();
  const bool php_name = Extension(path) == ".php";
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
  const int64_t limit = deep ? std::max<int64_t>(owner_.max_decode_size(), kPhpDecodeLimit) : owner_.max_decode_size();
  auto bytes = ReadWhole(path, limit);
  if (!bytes.ok()) {
    if (!php_name) return ScanFile(path, result);
    std::ifstream in;
    auto size = OpenWithSize(path, in);
    if (!size.ok()) {
      *result = ScanResult{};
      return size.status();
    }
    return FinishDecoded(
        *this, *decoder, path, std::nullopt, *size, result, [&](ScanResult* r) { return ScanFile(path, r); },
        [&] { return YaraScanner::GetFileMD5(path); });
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
    if (st.ok() && text.size() >= kMinDecodedLength) {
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
  return FinishDecoded(
      *this, *decoder, path, std::move(decoded), size, result, [&](ScanResult* r) { return ScanBytes(path, data, r); },
      [&] { return FileMD5{.MD5 = Md5Hex(data), .Size = size, .ok = true}; });
}

Status ScanWorker::ScanASP(const std::string& path, ScanResult* result) {
  const std::shared_ptr<Decoder> decoder = owner_.asp_decoder();
  if (!decoder) return ScanFile(path, result);
  // A file inside the decoding window is read once: the decoder, the plain
  // scan and the digest all use the same bytes.
  if (auto bytes = ReadWhole(path, owner_.max_decode_size()); bytes.ok()) {
    const auto size = static_cast<int64_t>(bytes->size());
    std::optional<ScanResult> decoded;
    if (size >= kMinAspDecodeSize) {
      Context ctx = Context::WithTimeout(Context(), kAspDeadline);
      MemoryBuf buf(*bytes);
      std::istream in(&buf);
      std::string text;
      Status st = decoder->DecodeFromStream(ctx, in, &text);
      if (!st.ok()) spdlog::debug("[yscan] asp decode {}: {}", path, st.ToString());
      if (st.ok() && text.size() >= kMinDecodedLength) decoded = ScanMemory(text, false);
      ctx.Cancel();
    }
    const std::string_view data = *bytes;
    return FinishDecoded(
        *this, *decoder, path, std::move(decoded), size, result,
        [&](ScanResult* r) { return ScanBytes(path, data, r); },
        [&] { return FileMD5{.MD5 = Md5Hex(data), .Size = size, .ok = true}; });
  }
  // Too large to decode, not a regular file, or unreadable: the plain scan,
  // with its own handling of each case.
  std::ifstream in;
  auto size = OpenWithSize(path, in);
  if (!size.ok()) {
    *result = ScanResult{};
    return size.status();
  }
  return FinishDecoded(
      *this, *decoder, path, std::nullopt, *size, result, [&](ScanResult* r) { return ScanFile(path, r); },
      [&] { return YaraScanner::GetFileMD5(path); });
}

Status ScanWorker::ScanWAR(const std::string& path, ScanResult* result) {
  *result = ScanResult{};
  const std::string& tmp_dir = owner_.tmp_dir();
  const std::string tmp_root = tmp_dir.empty() ? "" : CleanPath(tmp_dir);
  Status walk = WalkZipMembers(path, tmp_dir, [&](const std::string& member) {
    ScanResult r;
    Status st = ScanFile(member, &r);
    if (!st.ok()) spdlog::debug("[yscan] scan member {}: {}", member, st.ToString());
    if (r.Type != RTYPE_BLACK && r.Type != RTYPE_SUSP) return true;
    *result = std::move(r);
    result->FileName = path;
    // The member's place below TMP_DIR; without TMP_DIR it has no relative form.
    result->SubName.clear();
    if (!tmp_root.empty() && member.size() > tmp_root.size() + 1 && member.starts_with(tmp_root) &&
        member[tmp_root.size()] == '/')
      result->SubName = member.substr(tmp_root.size() + 1);
    return result->Type != RTYPE_BLACK;
  });
  if (!walk.ok() && walk != ErrDone()) spdlog::debug("[yscan] archive {}: {}", path, walk.ToString());
  return Status::OK();
}

namespace {

// Runs one language path on the built-in worker; a released matcher gives the
// plain scan's answer for a file it cannot scan.
template <typename Fn>
Status OnDefaultWorker(ScanWorker* worker, const Status& error, const std::string& path, ScanResult* result,
                       Fn fn) {
  if (worker == nullptr) {
    *result = ScanResult{};
    result->FileName = path;
    result->Type = RTYPE_WHITE;
    return error;
  }
  return fn(*worker);
}

}  // namespace

Status YaraScanner::ScanPHP(const std::string& path, ScanResult* result) {
  std::lock_guard lock(worker_mu_);
  Status error;
  ScanWorker* worker = defaultWorker(&error);
  return OnDefaultWorker(worker, error, path, result, [&](ScanWorker& w) { return w.ScanPHP(path, result); });
}

Status YaraScanner::ScanASP(const std::string& path, ScanResult* result) {
  std::lock_guard lock(worker_mu_);
  Status error;
  ScanWorker* worker = defaultWorker(&error);
  return OnDefaultWorker(worker, error, path, result, [&](ScanWorker& w) { return w.ScanASP(path, result); });
}

Status YaraScanner::ScanWAR(const std::string& path, ScanResult* result) {
  std::lock_guard lock(worker_mu_);
  Status error;
  ScanWorker* worker = defaultWorker(&error);
  return OnDefaultWorker(worker, error, path, result, [&](ScanWorker& w) { return w.ScanWAR(path, result); });
}

}  // namespace qx::engine
