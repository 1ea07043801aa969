/*
 * Makes a short-lived certificate authority and a loopback server certificate in memory and
 * returns them as PEM text. MakeDevTls generates two keys, has MakeCert build the self-signed CA
 * first and then the server certificate signed by it, and encodes the results through ToPem. The
 * CA's private key is not part of the result and is freed on return, so a later call starts a new,
 * unrelated CA. OpenSSL objects are held in unique_ptrs, which lets each failure return early.
 */
#include "qx_devupdate_tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace qx::devupdate {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, ExtFree>;

Status Fail(const char* what) { return Status::Error(std::string("dev tls: ") + what); }

PkeyPtr NewKey() { return PkeyPtr(EVP_EC_gen("P-256")); }

// The context gives OpenSSL the subject and issuer certificates, from which values such as "hash"
// and "keyid:always" are computed. X509_add_ext stores a copy, so the extension is still freed
// here.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate for `subject_cn` with `key`, signed by `issuer_key` (self-signed
// when `issuer` is null).
X509Ptr MakeCert(const char* subject_cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // Clears the sign bit: 0xff becomes 0x7f. An ASN.1 integer is signed, so a set top bit would
  // cost an extra leading zero byte.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) return nullptr;
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // Starting an hour back tolerates a client whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  // This points into the certificate, so the entry added below changes it in place and the name
  // must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject_cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  // The key has to be set before the extensions, because the subject key identifier is a hash of
  // it.
  if (X509_set_pubkey(cert.get(), key) != 1) return nullptr;
  X509* signer = issuer ? issuer : cert.get();
  // The CA needs its subject key identifier because "keyid:always" on the server certificate
  // copies it from the issuer and fails without one. Clients match the address they dial against
  // the alternative names, so a new host or address belongs in that list.
  bool ok = ca ? AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                     AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                     AddExt(cert.get(), signer, NID_subject_key_identifier, "hash")
               : AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
                     AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
                     AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
                     AddExt(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost") &&
                     AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (!ok) return nullptr;
  // Signing comes last, since the signature covers all the fields and extensions set above.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

template <typename Write>
bool ToPem(std::string* out, Write write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get())) return false;
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The data pointer belongs to the BIO, so the bytes are copied out before the BIO is freed on
  // return.
  out->assign(data, static_cast<size_t>(n));
  return true;
}

}  // namespace

Result<DevTls> MakeDevTls() {
  PkeyPtr ca_key = NewKey(), server_key = NewKey();
  if (!ca_key || !server_key) return Fail("key generation failed");
  // A null issuer makes it self-signed, so the CA's own key is passed as the signing key too.
  X509Ptr ca = MakeCert("qx development CA", ca_key.get(), nullptr, ca_key.get(), true);
  if (!ca) return Fail("CA certificate failed");
  X509Ptr server = MakeCert("127.0.0.1", server_key.get(), ca.get(), ca_key.get(), false);
  if (!server) return Fail("server certificate failed");
  DevTls tls;
  bool ok = ToPem(&tls.ca_pem, [&](BIO* b) { return PEM_write_bio_X509(b, ca.get()) == 1; }) &&
            ToPem(&tls.cert_pem, [&](BIO* b) { return PEM_write_bio_X509(b, server.get()) == 1; }) &&
            ToPem(&tls.key_pem, [&](BIO* b) {
              // With no cipher given, the key is written unencrypted and loads without a
              // passphrase.
              return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
            });
  if (!ok) return Fail("PEM encoding failed");
  return tls;
}

}  // namespace qx::devupdate
