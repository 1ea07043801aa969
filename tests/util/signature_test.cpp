/*
 * Signs a release text with a fresh key, then verifies it with one input changed at a time, so
 * that a failing case points at the check that broke.
 */
#include "util/signature.h"

#include <gtest/gtest.h>

#include <string>

#include "support/run_process.h"
#include "support/test_support.h"

namespace qx {
namespace {

// A fresh Ed25519 key made by the openssl tool, so the test checks our use of
// EVP against an independent key writer.
std::string NewKey() {
  test::TempDir d;
  auto pem = d.path() / "k.pem";
  auto r = test::RunProcess({"openssl", "genpkey", "-algorithm", "ed25519", "-out", pem.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The key is read before the temporary directory is destroyed on return.
  return test::ReadFile(pem);
}

TEST(SignatureTest, VerifiesOnlyTheSignedTextUnderTheSigningKey) {
  const std::string key = NewKey(), other = NewKey();
  const std::string text = ReleaseSigningText("qx", "1.9.0", "linux-amd64", 1234, std::string(32, '\x11'));
  // The 32 digest bytes appear as 64 hex digits: byte 0x11 becomes "11", hence 64 ones.
  EXPECT_EQ(text, "qx release v1\nqx\n1.9.0\nlinux-amd64\n1234\n" + std::string(64, '1') + "\n");
  auto sig = SignEd25519(key, text);
  ASSERT_TRUE(sig.ok()) << sig.status().ToString();
  auto pub = Ed25519PublicKey(key);
  auto other_pub = Ed25519PublicKey(other);
  ASSERT_TRUE(pub.ok() && other_pub.ok());
  std::string flipped = *sig;
  // One changed bit keeps the length at 64 bytes, so this case tests the signature itself; the
  // case cut to 63 tests the length.
  flipped[10] ^= 1;
  struct Case {
    const char* name;
    std::string key, text, sig;
    bool ok;
  } cases[] = {
      {"genuine", *pub, text, *sig, true},
      {"other text", *pub, text + " ", *sig, false},
      {"other key", *other_pub, text, *sig, false},
      {"flipped bit", *pub, text, flipped, false},
      {"short signature", *pub, text, sig->substr(0, 63), false},
      {"empty signature", *pub, text, "", false},
      {"short key", pub->substr(0, 31), text, *sig, false},
      {"no key", "", text, *sig, false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyEd25519(c.key, c.text, c.sig), c.ok) << c.name;
  EXPECT_FALSE(SignEd25519("not a key", text).ok());
}

}  // namespace
}  // namespace qx
