// Byte codecs and digests shared by every subsystem (OpenSSL underneath).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/status.h"

namespace qx {

// Standard base64 alphabet, with "=" padding.
std::string Base64Encode(std::string_view data);
// Standard alphabet without padding.
std::string Base64EncodeRaw(std::string_view data);
// Strict decoders: no whitespace, padding only where the variant allows it.
Result<std::string> Base64Decode(std::string_view text);
Result<std::string> Base64DecodeRaw(std::string_view text);

std::string HexLower(std::string_view data);
// Decodes hexadecimal text of either case.
Result<std::string> HexDecode(std::string_view text);

std::string Md5Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);

// Incremental digest for data that arrives in pieces (large files).
class Digest {
 public:
  enum class Kind { kMd5, kSha256 };
  explicit Digest(Kind kind);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void Update(std::string_view data);
  // Lower-case hex of the digest; the object must not be updated afterwards.
  std::string HexFinal();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx
