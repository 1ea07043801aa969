/*
 * Checks the base64, hex and digest helpers against fixed texts, and checks that decoding undoes
 * encoding. Malformed text must give an error status instead of partial output. Binary literals
 * carry an explicit length, since an embedded zero byte would otherwise end them early.
 */
#include "util/codec.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(Base64, EncodeAndDecodeBothVariants) {
  struct Case {
    std::string plain, padded, raw;
  };
  // Inputs of 1, 2 and 3 bytes cover two, one and no padding characters; the last case covers the
  // digits + and /.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {std::string("\0\xff\xfe", 3), "AP/+", "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.padded);
    EXPECT_EQ(Base64EncodeRaw(c.plain), c.raw);
    auto d = Base64Decode(c.padded);
    ASSERT_TRUE(d.ok()) << c.padded;
    EXPECT_EQ(*d, c.plain);
    auto r = Base64DecodeRaw(c.raw);
    ASSERT_TRUE(r.ok()) << c.raw;
    EXPECT_EQ(*r, c.plain);
  }
}

TEST(Base64, LargeInputRoundTrips) {
  // The length leaves a remainder of 2 when divided by 3, so the long encoding also ends in
  // padding.
  std::string big(3 * 1024 * 1024 + 5, '\0');
  // 131 is odd, so the bytes run through all 256 values before repeating.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131);
  auto back = Base64Decode(Base64Encode(big));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, big);
}

TEST(Base64, RejectsMalformedText) {
  for (const char* text : {"Zg", "Zg=", "Z===", "Zm 9v", "Zm9v\n", "Zm-v", "=Zm9"})
    EXPECT_FALSE(Base64Decode(text).ok()) << text;
  for (const char* text : {"Zg==", "Z", "Zm9v!"})
    EXPECT_FALSE(Base64DecodeRaw(text).ok()) << text;
  // The offset counts from 0: the '-' comes after 'Z' and 'm'.
  EXPECT_EQ(Base64Decode("Zm-v").status().ToString(), "illegal base64 data at input byte 2");
}

TEST(Hex, LowerCaseAndDecode) {
  EXPECT_EQ(HexLower(std::string("\x00\xab\x7f", 3)), "00ab7f");
  auto d = HexDecode("00AB7f");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, std::string("\x00\xab\x7f", 3));
  EXPECT_FALSE(HexDecode("abc").ok());
  EXPECT_FALSE(HexDecode("zz").ok());
}

TEST(Digests, KnownVectors) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digests, IncrementalMatchesOneShot) {
  Digest md5(Digest::Kind::kMd5);
  md5.Update("a");
  // An empty update must leave the digest unchanged.
  md5.Update("");
  md5.Update("bc");
  EXPECT_EQ(md5.HexFinal(), Md5Hex("abc"));
  Digest sha(Digest::Kind::kSha256);
  sha.Update("ab");
  sha.Update("c");
  EXPECT_EQ(sha.HexFinal(), Sha256Hex("abc"));
}

}  // namespace
}  // namespace qx
