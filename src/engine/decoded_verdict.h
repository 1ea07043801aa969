// What the decoding language paths (PHP, ASP) share: how a verdict on decoded
// text and the plain scan of the file combine. Internal to the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

#include "engine/file_scanner.h"
#include "model/interfaces.h"

namespace qx::engine::internal {

// Decoded text shorter than this is not matched.
inline constexpr size_t kMinDecodedLength = 11;

// The size of the regular file `path` (see OpenRegular).
Result<int64_t> SizeOfRegular(const std::string& path);

// Keeps a verdict on decoded text (with the file's own name, and later its
// digest and size), or falls back to the plain scan of the file. A decoded
// verdict that is only suspicious does not hide a black one on the file as
// it stands: decoding must never lose a shell the plain rules catch.
// `plain(result)` is the plain scan and `digest()` the file's MD5 and size.
template <typename PlainScan, typename Digest>
Status FinishDecoded(const FileScanner& scanner, const Decoder& decoder, const std::string& path,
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
  if (result->MD5.empty() && scanner.WantsDigest(*result)) {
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

}  // namespace qx::engine::internal
