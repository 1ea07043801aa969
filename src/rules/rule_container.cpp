// Blowfish goes through OpenSSL's low-level BF_* API: OpenSSL 3 serves
// Blowfish through EVP only from the legacy provider, which would have to be
// found on disk at run time and loaded process-wide. The BF_* calls are
// deprecated but complete and need neither, so their warnings are silenced
// for this file only.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "rules/rule_container.h"

#include <fmt/format.h>
#include <openssl/blowfish.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <thread>

#include "qx_settings.h"
#include "util/codec.h"

namespace qx::rules {
namespace {

constexpr std::string_view kContainerMagic = "QXSR";
constexpr std::string_view kCompiledRulesMagic = "YARA";
constexpr std::size_t kBlowfishBlock = 8;
// Below this many blocks (256 KiB) one thread decrypts everything.
constexpr std::size_t kParallelBlocks = 32768;

uint32_t LoadU32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}
int32_t LoadI32(const char* p) { return static_cast<int32_t>(LoadU32(p)); }

void StoreU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void StoreU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// `in` holds at least kShellCryptHeaderSize bytes.
ShellCryptHeader ReadHeader(std::string_view in) {
  const char* p = in.data();
  ShellCryptHeader h;
  h.Magic1 = static_cast<uint8_t>(p[0]);
  h.Magic2 = static_cast<uint8_t>(p[1]);
  h.Magic3 = static_cast<uint8_t>(p[2]);
  h.Magic4 = static_cast<uint8_t>(p[3]);
  h.Crc32 = LoadU32(p + 4);
  h.HdrLen = LoadI32(p + 8);
  h.DatLen = LoadI32(p + 12);
  h.RdLen = LoadI32(p + 16);
  h.DatOffset = LoadI32(p + 20);
  h.Time = static_cast<int64_t>(uint64_t{LoadU32(p + 24)} | uint64_t{LoadU32(p + 28)} << 32);
  h.Options = LoadU32(p + 32);
  h.RuleVer = LoadI32(p + 36);
  return h;
}

void WriteHeader(std::string& out, const ShellCryptHeader& h) {
  for (uint8_t m : {h.Magic1, h.Magic2, h.Magic3, h.Magic4}) out.push_back(static_cast<char>(m));
  StoreU32(out, h.Crc32);
  StoreU32(out, static_cast<uint32_t>(h.HdrLen));
  StoreU32(out, static_cast<uint32_t>(h.DatLen));
  StoreU32(out, static_cast<uint32_t>(h.RdLen));
  StoreU32(out, static_cast<uint32_t>(h.DatOffset));
  StoreU64(out, static_cast<uint64_t>(h.Time));
  StoreU32(out, h.Options);
  StoreU32(out, static_cast<uint32_t>(h.RuleVer));
}

uint32_t Crc32(uint32_t crc, std::string_view bytes) {
  // zlib takes uInt lengths; feed in pieces so any size is safe.
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    crc = static_cast<uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n)));
    bytes.remove_prefix(n);
  }
  return crc;
}

// CRC-32 of the container with its CRC field (bytes 4..7) taken as zero.
uint32_t ContainerCrc(std::string_view file) {
  static constexpr char kZero[4] = {};
  uint32_t crc = Crc32(crc32(0, nullptr, 0), file.substr(0, 4));
  crc = Crc32(crc, std::string_view(kZero, 4));
  return Crc32(crc, file.substr(8));
}

struct InflateEnd {
  void operator()(z_stream* zs) const {
    inflateEnd(zs);
    delete zs;
  }
};
struct DeflateEnd {
  void operator()(z_stream* zs) const {
    deflateEnd(zs);
    delete zs;
  }
};

// Gunzips a whole buffer. Only a damaged or truncated gzip header is an error;
// damage after it ends decompression and keeps what was produced so far.
Result<std::string> Gunzip(std::string_view in) {
  std::unique_ptr<z_stream, InflateEnd> zs(new z_stream{});
  if (inflateInit2(zs.get(), 16 + MAX_WBITS) != Z_OK) {
    delete zs.release();
    return Status::Error("gzip: cannot initialise decompression");
  }
  gz_header header{};
  inflateGetHeader(zs.get(), &header);
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs->avail_in = static_cast<uInt>(in.size());  // DatLen is 32-bit signed
  // The trailer's size field (modulo 4 GiB) lets the output be inflated in
  // place in one call; a wrong value only costs more rounds below, and a
  // damaged one cannot make the first guess huge.
  std::string out;
  if (in.size() >= 18)
    out.resize(std::min<std::size_t>(LoadU32(in.data() + in.size() - 4), 8 * in.size() + 64 * 1024));
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size()) out.resize(std::max<std::size_t>(2 * out.size(), 64 * 1024));
    zs->next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs->avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, UINT32_MAX));
    const uInt offered = zs->avail_out;
    const int rc = inflate(zs.get(), Z_NO_FLUSH);
    produced += offered - zs->avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (header.done != 1) {
      return Status::Wrap(Status::Error(zs->msg ? zs->msg : "unexpected end of data"),
                          "invalid gzip header");
    }
    break;
  }
  out.resize(produced);
  return out;
}

Result<std::string> Gzip(std::string_view in) {
  std::unique_ptr<z_stream, DeflateEnd> zs(new z_stream{});
  // windowBits 31: gzip wrapper whose default header has no name and mtime 0.
  if (deflateInit2(zs.get(), Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    delete zs.release();
    return Status::Error("gzip: cannot initialise compression");
  }
  std::string out(deflateBound(zs.get(), static_cast<uLong>(in.size())), '\0');
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs->avail_in = static_cast<uInt>(in.size());
  zs->next_out = reinterpret_cast<Bytef*>(out.data());
  zs->avail_out = static_cast<uInt>(out.size());
  if (deflate(zs.get(), Z_FINISH) != Z_STREAM_END) return Status::Error("gzip: compression failed");
  out.resize(zs->total_out);
  return out;
}

bool ValidBlowfishKey(std::string_view key) { return !key.empty() && key.size() <= 56; }

Status BlowfishKeyError(std::string_view key) {
  return Status::Error(fmt::format("invalid blowfish key size {}", key.size()));
}

}  // namespace

namespace {

// Decrypts IV + blocks in place and drops the IV, so one buffer is enough.
Status BlowfishCbcDecryptInPlace(std::string& buf, std::string_view key) {
  if (buf.empty() || buf.size() % kBlowfishBlock != 0) {
    return Status::Error("invalid ciphertext length");
  }
  if (!ValidBlowfishKey(key)) return BlowfishKeyError(key);
  BF_KEY schedule;
  BF_set_key(&schedule, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(key.data()));
  auto* data = reinterpret_cast<unsigned char*>(buf.data());
  const std::size_t blocks = buf.size() / kBlowfishBlock - 1;
  // CBC decryption of a block needs only the ciphertext block before it, so
  // the second half runs on its own thread (the rules take about 10 ms of
  // Blowfish, all of it on the start-up path). Its IV is copied first: the
  // first half is decrypted in place.
  const std::size_t first = blocks >= kParallelBlocks ? blocks / 2 : blocks;
  unsigned char iv1[kBlowfishBlock];
  unsigned char iv2[kBlowfishBlock];
  std::memcpy(iv1, data, kBlowfishBlock);
  std::memcpy(iv2, data + first * kBlowfishBlock, kBlowfishBlock);
  auto decrypt_blocks = [&](std::size_t from, std::size_t count, unsigned char* iv) {
    unsigned char* p = data + (from + 1) * kBlowfishBlock;
    BF_cbc_encrypt(p, p, static_cast<long>(count * kBlowfishBlock), &schedule, iv, BF_DECRYPT);
  };
  if (first < blocks) {
    std::thread second([&] { decrypt_blocks(first, blocks - first, iv2); });
    decrypt_blocks(0, first, iv1);
    second.join();
  } else {
    decrypt_blocks(0, blocks, iv1);
  }
  buf.erase(0, kBlowfishBlock);
  return Status::OK();
}

}  // namespace

Result<std::string> BlowfishCbcDecrypt(std::string_view ciphertext, std::string_view key) {
  std::string buf(ciphertext);
  QX_RETURN_IF_ERROR(BlowfishCbcDecryptInPlace(buf, key));
  return buf;
}

Result<std::string> decrypt(std::string_view payload, std::string_view key) {
  Result<std::string> buf = Gunzip(payload);
  if (!buf.ok()) return buf.status();
  QX_RETURN_IF_ERROR(BlowfishCbcDecryptInPlace(*buf, key));
  return buf;
}

Result<std::string> AesDecrypt(std::string_view ciphertext, std::string_view key) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_cbc(); break;
    case 24: cipher = EVP_aes_192_cbc(); break;
    case 32: cipher = EVP_aes_256_cbc(); break;
    default: return Status::Error(fmt::format("invalid aes key size {}", key.size()));
  }
  // Without whole blocks there is nothing to decrypt and no padding byte to read.
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) {
    return Status::Error("invalid ciphertext length");
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx) return Status::Error("aes: cannot create cipher context");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  std::string plain(ciphertext.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, k, k) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                        reinterpret_cast<const unsigned char*>(ciphertext.data()),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) != 1) {
    return Status::Error("aes: decryption failed");
  }
  plain.resize(static_cast<std::size_t>(n + tail));
  const auto pad = static_cast<unsigned char>(plain.back());
  if (pad > plain.size()) return Status::Error("invalid padding");
  plain.resize(plain.size() - pad);
  return plain;
}

Result<std::string> DecryptToBase64(std::string_view base64_text, std::string_view key) {
  Result<std::string> ciphertext = Base64DecodeRaw(base64_text);
  if (!ciphertext.ok()) return ciphertext.status();
  return AesDecrypt(*ciphertext, key);
}

Result<std::string> UnwrapRuleKey() {
  return DecryptToBase64(settings::kRuleWrappedKey, settings::kRuleUnwrapKey);
}

Result<std::string> ruleDecrypt(std::string_view input) {
  return ruleDecrypt(input, settings::kRuleWrappedKey, settings::kRuleUnwrapKey);
}

Result<std::string> ruleDecrypt(std::string_view input, std::string_view wrapped_key, std::string_view unwrap_key) {
  const std::string_view magic = input.substr(0, 4);
  if (magic == kCompiledRulesMagic) return std::string(input);
  if (magic != kContainerMagic) return Status::Error("invalid magic");

  Result<std::string> key = DecryptToBase64(wrapped_key, unwrap_key);
  if (!key.ok()) return Status::Wrap(key.status(), "decrypt key error");

  if (input.size() < kShellCryptHeaderSize) return Status::Error("invalid read input file header");
  const ShellCryptHeader h = ReadHeader(input);
  if (h.DatOffset < 0 || h.DatLen < 0 || h.RdLen < 0 ||
      int64_t{h.DatOffset} + int64_t{h.DatLen} > static_cast<int64_t>(input.size())) {
    return Status::Error("invalid input file header");
  }

  const uint32_t crc = ContainerCrc(input);
  if (crc != h.Crc32) {
    return Status::Error(fmt::format("expect crc=0x{:x}, but 0x{:08x}\n", crc, h.Crc32));
  }

  Result<std::string> plain = decrypt(input.substr(static_cast<std::size_t>(h.DatOffset),
                                                   static_cast<std::size_t>(h.DatLen)),
                                      *key);
  if (!plain.ok()) return Status::Wrap(plain.status(), "decrypt error");
  if (static_cast<std::size_t>(h.RdLen) < plain->size()) plain->resize(static_cast<std::size_t>(h.RdLen));
  return plain;
}

Result<std::string> ruleDecrypt(std::istream& in) {
  std::string input;
  std::array<char, 64 * 1024> buf;
  while (in.read(buf.data(), buf.size()) || in.gcount() > 0) {
    input.append(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return Status::Error("read error");
  return ruleDecrypt(std::string_view(input));
}

Result<std::string> PackRuleContainer(std::string_view compiled_rules,
                                      std::string_view blowfish_key, int32_t rule_ver,
                                      int64_t time) {
  if (!ValidBlowfishKey(blowfish_key)) return BlowfishKeyError(blowfish_key);
  constexpr std::size_t kMaxLen = 0x7fffffff - 64;
  if (compiled_rules.size() > kMaxLen) return Status::Error("rule data too large");

  // IV, then the rules zero-filled to whole blocks, encrypted in place.
  const std::size_t padded = (compiled_rules.size() + kBlowfishBlock - 1) / kBlowfishBlock * kBlowfishBlock;
  std::string ciphertext(kBlowfishBlock + padded, '\0');
  auto* ct = reinterpret_cast<unsigned char*>(ciphertext.data());
  if (RAND_bytes(ct, kBlowfishBlock) != 1) return Status::Error("no random bytes for the IV");
  std::memcpy(ct + kBlowfishBlock, compiled_rules.data(), compiled_rules.size());
  BF_KEY schedule;
  BF_set_key(&schedule, static_cast<int>(blowfish_key.size()),
             reinterpret_cast<const unsigned char*>(blowfish_key.data()));
  unsigned char iv[kBlowfishBlock];
  std::memcpy(iv, ct, kBlowfishBlock);
  BF_cbc_encrypt(ct + kBlowfishBlock, ct + kBlowfishBlock, static_cast<long>(padded), &schedule, iv,
                 BF_ENCRYPT);

  Result<std::string> payload = Gzip(ciphertext);
  if (!payload.ok()) return payload.status();
  if (payload->size() > kMaxLen) return Status::Error("rule data too large");

  ShellCryptHeader h;
  h.DatLen = static_cast<int32_t>(payload->size());
  h.RdLen = static_cast<int32_t>(compiled_rules.size());
  h.Time = time;
  h.RuleVer = rule_ver;
  std::string out;
  out.reserve(kShellCryptHeaderSize + payload->size());
  WriteHeader(out, h);
  out += *payload;
  const uint32_t crc = ContainerCrc(out);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
  return out;
}

}  // namespace qx::rules
