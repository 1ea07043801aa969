/*
 * Converts bytes to and from base64 and hexadecimal text, and computes MD5 and SHA-256 digests
 * through OpenSSL's EVP calls. Both base64 decoders validate the text first and then hand whole
 * groups to DecodeGroups, which relies on that check. Malformed text comes back as an error
 * Status, while an OpenSSL failure throws. A Digest is initialised by its constructor, fed by any
 * number of Update calls and ended by HexFinal.
 */
#include "util/codec.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace qx {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool IsBase64Char(char c) { return kBase64Alphabet.find(c) != std::string_view::npos; }

// The offset is zero-based: "AB*D" is reported at byte 2.
Status IllegalBase64(size_t at) {
  return Status::Error("illegal base64 data at input byte " + std::to_string(at));
}

// Decodes complete, already validated 4-character groups.
std::string DecodeGroups(std::string_view text, size_t padding) {
  // Sized for full groups, padding included: "QQ==" first decodes to 3 bytes and is then cut by 2,
  // leaving the single byte "A".
  std::string out(text.size() / 4 * 3, '\0');
  if (text.empty()) return out;
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) throw std::logic_error("EVP_DecodeBlock rejected validated input");
  // EVP_DecodeBlock counts padding as zero bytes.
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string DigestHex(const EVP_MD* md, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> buf{};
  unsigned int len = 0;
  // Sets len to the real digest size, 16 for MD5 and 32 for SHA-256, so the unused tail of buf
  // never reaches the hex text.
  if (EVP_Digest(data.data(), data.size(), buf.data(), &len, md, nullptr) != 1)
    throw std::runtime_error("EVP_Digest failed");
  return HexLower(std::string_view(reinterpret_cast<const char*>(buf.data()), len));
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  // Rounds up to whole groups: 4 input bytes need 4 * ((4 + 2) / 3) = 8 characters.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  if (data.empty()) return out;
  // EVP_EncodeBlock takes an int length; encode in chunks that keep it small.
  constexpr size_t kChunk = 3 * (1 << 20);
  size_t o = 0;
  // The chunk size is a multiple of 3, so only the last chunk can produce "="; any other size
  // would put padding in the middle of the output.
  for (size_t i = 0; i < data.size(); i += kChunk) {
    size_t n = std::min(kChunk, data.size() - i);
    // The returned count leaves out the NUL that EVP_EncodeBlock appends. The next chunk
    // overwrites that NUL, and the last one falls on the string's own terminator.
    o += static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + o),
                        reinterpret_cast<const unsigned char*>(data.data() + i), static_cast<int>(n)));
  }
  out.resize(o);
  return out;
}

std::string Base64EncodeRaw(std::string_view data) {
  std::string out = Base64Encode(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // Counts at most two "=", so in "A===" the first one stays in the checked part and is reported
  // at byte 1.
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  for (size_t i = 0; i + padding < text.size(); ++i)
    if (!IsBase64Char(text[i])) return IllegalBase64(i);
  // Points at the start of the incomplete last group: 6 characters fail at 6 - 2 = 4.
  if (text.size() % 4 != 0) return IllegalBase64(text.size() - text.size() % 4);
  return DecodeGroups(text, padding);
}

Result<std::string> Base64DecodeRaw(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (!IsBase64Char(text[i])) return IllegalBase64(i);
  // A single leftover character carries 6 bits, too few for a byte, so no padding could complete
  // it.
  if (text.size() % 4 == 1) return IllegalBase64(text.size() - 1);
  // The outer % 4 turns 4 into 0 for complete input: 6 characters need 2 "=", 8 need none.
  size_t padding = (4 - text.size() % 4) % 4;
  std::string padded(text);
  padded.append(padding, '=');
  return DecodeGroups(padded, padding);
}

std::string HexLower(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // Unsigned, so that bytes from 0x80 up shift to an index of 8 to 15 and not to a negative one.
  for (unsigned char c : data) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Must come before the loop, which reads characters in pairs up to 2 * i + 1.
  if (text.size() % 2 != 0) return Status::Error("encoding/hex: odd length hex string");
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Status::Error("encoding/hex: invalid byte");
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string Md5Hex(std::string_view data) { return DigestHex(EVP_md5(), data); }
std::string Sha256Hex(std::string_view data) { return DigestHex(EVP_sha256(), data); }

struct Digest::Impl {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx;
};

Digest::Digest(Kind kind) : impl_(std::make_unique<Impl>()) {
  impl_->ctx.reset(EVP_MD_CTX_new());
  const EVP_MD* md = kind == Kind::kMd5 ? EVP_md5() : EVP_sha256();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), md, nullptr) != 1)
    throw std::runtime_error("EVP_DigestInit_ex failed");
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Digest::~Digest() = default;

void Digest::Update(std::string_view data) {
  if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1)
    throw std::runtime_error("EVP_DigestUpdate failed");
}

std::string Digest::HexFinal() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> buf{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), buf.data(), &len) != 1)
    throw std::runtime_error("EVP_DigestFinal_ex failed");
  return HexLower(std::string_view(reinterpret_cast<const char*>(buf.data()), len));
}

}  // namespace qx
