/*
 * Signs and verifies Ed25519 messages with OpenSSL and builds the exact text that a release
 * signature covers. Signer and verifier must both build that text with the same function, since
 * one differing byte invalidates the signature. Signing and public key extraction share one PEM
 * reader, while verification takes raw key bytes and reports every failure as false.
 */
#include "util/signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fmt/format.h>

#include <memory>

#include "util/codec.h"

namespace qx {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;

Result<PkeyPtr> ReadPrivateKey(std::string_view pem) {
  // The BIO reads straight from the caller's buffer without copying, so `pem` has to outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Status::Error("ed25519: out of memory");
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // PEM can hold other key types, such as RSA, which parse well but are refused here.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Status::Error("ed25519: not an Ed25519 private key");
  return key;
}

}  // namespace

std::string ReleaseSigningText(std::string_view cmd, std::string_view version, std::string_view platform,
                               int64_t size, std::string_view sha256) {
  // Every field ends in a newline, the last included. A 32-byte digest becomes 64 lowercase hex
  // digits.
  return fmt::format("qx release v1\n{}\n{}\n{}\n{}\n{}\n", cmd, version, platform, size, HexLower(sha256));
}

bool VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature) {
  // Checked first because the key is read below as exactly kKeySize bytes, whatever the view's
  // length.
  if (public_key.size() != kKeySize || signature.size() != kSignatureSize) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(public_key.data()), kKeySize));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  // No digest is named because Ed25519 hashes internally; OpenSSL then accepts only the one-shot
  // call, not incremental updates.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means valid. A mismatch gives 0 and other errors may be negative, so a plain truth test
  // would accept some failures.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Result<std::string> SignEd25519(std::string_view private_pem, std::string_view message) {
  auto key = ReadPrivateKey(private_pem);
  if (!key.ok()) return key.status();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1)
    return Status::Error("ed25519: cannot start signing");
  std::string sig(kSignatureSize, '\0');
  // Passed in as the buffer's capacity and overwritten with the number of bytes written.
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return Status::Error("ed25519: signing failed");
  sig.resize(len);
  return sig;
}

Result<std::string> Ed25519PublicKey(std::string_view private_pem) {
  auto key = ReadPrivateKey(private_pem);
  if (!key.ok()) return key.status();
  std::string raw(kKeySize, '\0');
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 ||
      len != kKeySize)
    return Status::Error("ed25519: cannot read the public key");
  return raw;
}

}  // namespace qx
