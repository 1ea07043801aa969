/*
 * Exercises the rule container from both sides: packing and restoring rules, then feeding
 * ruleDecrypt containers damaged in one chosen spot. Pack builds a valid container, GetU32, PutU32
 * and FixCrc edit its 40-byte header in place, and WithPayload puts other bytes behind such a
 * header. The expected results describe a chain of key unwrapping, header and CRC checks, gunzip,
 * Blowfish-CBC decryption with the IV in front, and a final cut to RdLen. The later tests take the
 * Blowfish and AES layers by themselves, with a reference vector and locally wrapped keys.
 */
#include "rules/rule_container.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <functional>
#include <sstream>
#include <string>

#include "util/codec.h"

namespace qx::rules {
namespace {

constexpr int64_t kTime = 1660006864;
constexpr int32_t kRuleVer = 16;

// Uses EXPECT because gtest's fatal assertions need a function that returns void. A failed unwrap
// is recorded and an empty key goes on to the caller.
std::string Key() {
  Result<std::string> key = UnwrapRuleKey();
  EXPECT_TRUE(key.ok()) << key.status().ToString();
  return key.ok() ? *key : std::string();
}

std::string Pack(std::string_view rules) {
  Result<std::string> c = PackRuleContainer(rules, Key(), kRuleVer, kTime);
  EXPECT_TRUE(c.ok()) << c.status().ToString();
  return c.ok() ? *c : std::string();
}

// Reads little-endian: the loop starts at the highest byte, so 28 00 00 00 gives 40. The cast to
// unsigned char stops a byte such as 0xff from being sign-extended over the others. Needs off + 4
// <= s.size().
uint32_t GetU32(const std::string& s, std::size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[off + i]);
  return v;
}
void PutU32(std::string& s, std::size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[off + i] = static_cast<char>(v >> (8 * i));
}

// CRC-32 of the file with its CRC field zeroed.
uint32_t ComputeCrc(std::string s) {
  // s is a by-value copy, so zeroing bytes 4 to 7 leaves the caller's container as it was.
  PutU32(s, 4, 0);
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}
// Has to follow the last edit of a container, because any later change makes the stored sum stale.
void FixCrc(std::string& s) { PutU32(s, 4, ComputeCrc(s)); }

std::string GzipBytes(std::string_view in) {
  z_stream zs{};
  // Window bits of 31 are 15 plus 16, which makes zlib write a gzip header and trailer instead of
  // its own wrapper.
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives an upper limit for the output, so one Z_FINISH call is enough to end the
  // stream.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A container around `payload` (already gzip or deliberately not).
std::string WithPayload(std::string_view payload, int32_t rd_len) {
  // The borrowed header keeps DatOffset at 40, so the payload must be appended directly behind it.
  // Both length fields are rewritten before FixCrc sums the finished file.
  std::string c = Pack("x").substr(0, kShellCryptHeaderSize);
  PutU32(c, 12, static_cast<uint32_t>(payload.size()));
  PutU32(c, 16, static_cast<uint32_t>(rd_len));
  c += payload;
  FixCrc(c);
  return c;
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  // Gives 7, 138, 13 and so on. As 131 is odd, the sequence repeats only after 256 bytes, and a
  // shorter pattern is a prefix of a longer one.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 256);
  return s;
}

TEST(RuleContainerTest, UnwrappedKeyIsABlowfishKeyOfAtMost32Bytes) {
  const std::string key = Key();
  EXPECT_GE(key.size(), 1u);
  EXPECT_LE(key.size(), 32u);
}

TEST(RuleContainerTest, PackThenUnwrapRestoresEveryLength) {
  // The large ones are decrypted in two halves on two threads.
  for (std::size_t n : {0, 1, 7, 8, 9, 4096, 100003, 262136, 262144, 262155, 1500001}) {
    // Cutting back to n keeps as much of the prefix as fits: n = 1 leaves "Y" and n = 0 an empty
    // input. The lengths 7, 8 and 9 lie around the 8-byte Blowfish block.
    std::string rules = "YARA" + Pattern(n);
    rules.resize(n);
    const std::string c = Pack(rules);
    Result<std::string> back = ruleDecrypt(c);
    ASSERT_TRUE(back.ok()) << n << ": " << back.status().ToString();
    EXPECT_EQ(*back, rules) << n;
  }
}

TEST(RuleContainerTest, PackWritesTheHeaderFields) {
  const std::string rules = Pattern(1001);
  const std::string c = Pack(rules);
  ASSERT_GE(c.size(), kShellCryptHeaderSize);
  EXPECT_EQ(c.substr(0, 4), "QXSR");
  EXPECT_EQ(GetU32(c, 4), ComputeCrc(c));
  EXPECT_EQ(GetU32(c, 8), 40u);                   // HdrLen
  EXPECT_EQ(GetU32(c, 12), c.size() - 40);        // DatLen: payload runs to the end
  // RdLen holds the length before padding: 1001 bytes are encrypted as 1008, and this field lets
  // the reader drop the 7 filler bytes.
  EXPECT_EQ(GetU32(c, 16), 1001u);                // RdLen
  EXPECT_EQ(GetU32(c, 20), 40u);                  // DatOffset
  // The time is a 64-bit value stored low word first. The high word is widened before the shift,
  // since shifting a 32-bit value by 32 is undefined.
  EXPECT_EQ(GetU32(c, 24) | uint64_t{GetU32(c, 28)} << 32, static_cast<uint64_t>(kTime));
  EXPECT_EQ(GetU32(c, 32), 0u);                   // Options
  EXPECT_EQ(GetU32(c, 36), static_cast<uint32_t>(kRuleVer));
  EXPECT_EQ(c.substr(40, 2), "\x1f\x8b");        // payload is gzip
}

TEST(RuleContainerTest, EachPackUsesAFreshIv) {
  EXPECT_NE(Pack("same rules"), Pack("same rules"));
}

TEST(RuleContainerTest, CompiledRulesPassThroughByteForByte) {
  std::string rules = "YARA";
  // The explicit length of 8 keeps the leading NUL, which would otherwise end the literal. The
  // container magic inside the data must not matter, as the input starts with "YARA".
  rules += std::string("\0\x01\xff QXSR", 8);
  rules += Pattern(70000);
  Result<std::string> direct = ruleDecrypt(std::string_view(rules));
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(*direct, rules);
  std::istringstream in(rules);
  Result<std::string> streamed = ruleDecrypt(in);
  ASSERT_TRUE(streamed.ok());
  EXPECT_EQ(*streamed, rules);
}

TEST(RuleContainerTest, StreamInputIsReadToItsEnd) {
  const std::string rules = Pattern(200000);
  std::istringstream in(Pack(rules));
  Result<std::string> back = ruleDecrypt(in);
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  EXPECT_EQ(*back, rules);
}

TEST(RuleContainerTest, ReportsEachDamageWithItsText) {
  const std::string good = Pack(Pattern(5000));
  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::function<std::string(const std::string&)> expected;
  };
  // The returned lambda holds its own copy of the text, because it is called long after this
  // parameter is gone.
  auto fixed = [](std::string text) { return [text](const std::string&) { return text; }; };
  auto crc_message = [](const std::string& c) {
    // The computed sum is printed without leading zeros and the stored one with eight digits, so
    // 0x1a2b would appear as 0x1a2b on the left and 0x00001a2b on the right.
    return fmt::format("expect crc=0x{:x}, but 0x{:08x}\n", ComputeCrc(c), GetU32(c, 4));
  };
  const Case cases[] = {
      {"empty", [] { return std::string(); }, fixed("invalid magic")},
      {"three bytes", [] { return std::string("QXS"); }, fixed("invalid magic")},
      {"other magic", [&] { return "ZXSR" + good.substr(4); }, fixed("invalid magic")},
      {"39-byte header", [&] { return good.substr(0, 39); }, fixed("invalid read input file header")},
      {"payload one past the end",
       [&] {
         std::string c = good;
         // DatOffset 40 plus the raised DatLen ends one byte behind the file. The CRC is refreshed
         // so that the length is the one thing wrong.
         PutU32(c, 12, GetU32(c, 12) + 1);
         FixCrc(c);
         return c;
       },
       fixed("invalid input file header")},
      {"negative RdLen",
       [&] {
         std::string c = good;
         // Read as a signed 32-bit number this is -1.
         PutU32(c, 16, 0xffffffffu);
         FixCrc(c);
         return c;
       },
       fixed("invalid input file header")},
      {"negative DatOffset",
       [&] {
         std::string c = good;
         // Read as a signed 32-bit number this is -16, an offset in front of the file.
         PutU32(c, 20, 0xfffffff0u);
         FixCrc(c);
         return c;
       },
       fixed("invalid input file header")},
      {"flipped payload byte",
       [&] {
         std::string c = good;
         c[c.size() / 2] ^= 0x10;
         return c;
       },
       crc_message},
      {"appended byte", [&] { return good + "!"; }, crc_message},
      {"changed header field",
       [&] {
         std::string c = good;
         c[33] = 1;  // Options: not consulted, but covered by the CRC
         return c;
       },
       crc_message},
      {"payload that is not gzip",
       [&] { return WithPayload("definitely not gzip data", 16); },
       fixed("decrypt error: invalid gzip header: incorrect header check")},
      {"empty payload", [&] { return WithPayload("", 0); },
       fixed("decrypt error: invalid gzip header: unexpected end of data")},
      {"ciphertext of 12 bytes", [&] { return WithPayload(GzipBytes(Pattern(12)), 4); },
       fixed("decrypt error: invalid ciphertext length")},
  };
  for (const Case& tc : cases) {
    // The same bytes go to ruleDecrypt and to expected, because the CRC message quotes sums taken
    // from exactly this input.
    const std::string input = tc.make();
    Result<std::string> r = ruleDecrypt(input);
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_EQ(r.status().ToString(), tc.expected(input)) << tc.name;
  }
}

TEST(RuleContainerTest, CrcFieldItselfOnlyMattersToTheComparison) {
  const std::string good = Pack(Pattern(300));
  std::string c = good;
  // Byte 5 belongs to the stored CRC at offsets 4 to 7, and XOR with a nonzero value is sure to
  // change it.
  c[5] ^= 0x5a;
  Result<std::string> r = ruleDecrypt(c);
  ASSERT_FALSE(r.ok());
  // The computed value is the original CRC: the field is zeroed for the sum.
  EXPECT_EQ(r.status().ToString(),
            fmt::format("expect crc=0x{:x}, but 0x{:08x}\n", GetU32(good, 4), GetU32(c, 4)));
}

TEST(RuleContainerTest, RdLenBeyondTheDataReturnsAllDecryptedBytes) {
  const std::string rules = Pattern(13);
  std::string c = Pack(rules);
  PutU32(c, 16, 1000);
  FixCrc(c);
  Result<std::string> r = ruleDecrypt(c);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  ASSERT_EQ(r->size(), 16u);  // padded to whole blocks, nothing added
  EXPECT_EQ(r->substr(0, 13), rules);
}

TEST(RuleContainerTest, DamageAfterTheGzipHeaderKeepsWhatWasDecompressed) {
  // A broken gzip trailer is a read error, which the container ignores.
  const std::string good = Pack(Pattern(64));
  std::string payload = good.substr(40);
  // The trailer is 8 bytes, the CRC-32 followed by the length, so the fifth byte from the end is
  // the last one of the CRC.
  payload[payload.size() - 5] ^= 0x01;  // inside the CRC-32 of the gzip trailer
  // WithPayload computes a new container CRC, so the damage gets past that check and shows up
  // during gunzip.
  Result<std::string> r = ruleDecrypt(WithPayload(payload, 64));
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(*r, Pattern(64));
}

TEST(RuleContainerTest, DecryptKeepsTheFiller) {
  const std::string c = Pack(Pattern(10));
  // decrypt is given the payload without the header and so knows no RdLen: 10 bytes come back as
  // 16, with 6 zero bytes of filler.
  Result<std::string> r = decrypt(std::string_view(c).substr(40), Key());
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(*r, Pattern(10) + std::string(6, '\0'));
}

// Dereferences the result unchecked, so pass only valid hex.
std::string FromHex(std::string_view hex) { return *HexDecode(hex); }

TEST(BlowfishCbcTest, DecryptsTheReferenceVector) {
  // Eric Young's Blowfish CBC test vector (IV in front of the ciphertext).
  const std::string key = FromHex("0123456789ABCDEFF0E1D2C3B4A59687");
  const std::string input = FromHex(
      "FEDCBA9876543210"
      "6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC");
  Result<std::string> r = BlowfishCbcDecrypt(input, key);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  // The explicit length keeps the four NULs at the end: 28 characters of text fill up to four
  // 8-byte blocks.
  EXPECT_EQ(*r, std::string("7654321 Now is the time for \0\0\0\0", 32));
}

TEST(BlowfishCbcTest, RejectsBadLengthsAndKeys) {
  const struct {
    std::string input;
    std::string key;
    const char* error;
  } cases[] = {
      {"", "key", "invalid ciphertext length"},
      {std::string(12, 'a'), "key", "invalid ciphertext length"},
      {std::string(16, 'a'), "", "invalid blowfish key size 0"},
      {std::string(16, 'a'), std::string(57, 'k'), "invalid blowfish key size 57"},
  };
  for (const auto& tc : cases) {
    Result<std::string> r = BlowfishCbcDecrypt(tc.input, tc.key);
    ASSERT_FALSE(r.ok()) << tc.error;
    EXPECT_EQ(r.status().ToString(), tc.error);
  }
  // Eight bytes are an IV with no ciphertext behind it, which is accepted, unlike empty input. A
  // key of 56 bytes is the longest allowed.
  EXPECT_TRUE(BlowfishCbcDecrypt(std::string(8, 'a'), std::string(56, 'k')).ok());
}

// AES-CBC with IV = key and PKCS#7 padding, then unpadded base64: the form of
// a wrapped key.
std::string WrapForTest(std::string_view plain, std::string_view key) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // CBC padding adds between 1 and 16 bytes, so 32 spare bytes are more than enough.
  std::string ct(plain.size() + 32, '\0');
  int n = 0, tail = 0;
  // AES-128 reads 16 bytes through k, once as key and once as IV, so key must have at least that
  // many.
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, k);
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()) + n, &tail);
  ct.resize(static_cast<std::size_t>(n + tail));
  return Base64EncodeRaw(ct);
}

TEST(AesUnwrapTest, UnwrapsWhatWasWrapped) {
  const std::string key = "0123456789abcdef";
  for (std::string plain : {"", "short", "exactly 16 bytes", "a Blowfish key of 24 chr"}) {
    const std::string wrapped = WrapForTest(plain, key);
    // Despite its name, DecryptToBase64 takes base64 text and returns the plain bytes.
    Result<std::string> r = DecryptToBase64(wrapped, key);
    ASSERT_TRUE(r.ok()) << plain << ": " << r.status().ToString();
    EXPECT_EQ(*r, plain);
  }
  // 24 bytes are padded to 32, and 32 bytes need 43 base64 characters without the trailing "=".
  EXPECT_EQ(WrapForTest(std::string(24, 'k'), key).size(), 43u);  // the wrapped-key form
}

TEST(AesUnwrapTest, ReportsDecodingAndKeyErrors) {
  const std::string key = "0123456789abcdef";
  // Six bytes pad to one 16-byte block, which is 22 base64 characters. Appended padding is
  // therefore reported at position 22.
  const std::string wrapped = WrapForTest("secret", key);
  const struct {
    std::string text;
    std::string key;
    const char* error;
  } cases[] = {
      {"abc$def", key, "illegal base64 data at input byte 3"},
      {wrapped + "==", key, "illegal base64 data at input byte 22"},  // padding is not accepted
      {"abcde", key, "illegal base64 data at input byte 4"},
      {wrapped, "short key", "invalid aes key size 9"},
      {wrapped, std::string(17, 'k'), "invalid aes key size 17"},
      {"", key, "invalid ciphertext length"},
      {"AAAA", key, "invalid ciphertext length"},
  };
  for (const auto& tc : cases) {
    Result<std::string> r = DecryptToBase64(tc.text, tc.key);
    ASSERT_FALSE(r.ok()) << tc.error;
    EXPECT_EQ(r.status().ToString(), tc.error);
  }
}

TEST(AesUnwrapTest, ContainerWithAnUnwrappableKeyStopsBeforeTheHeader) {
  const std::string container = Pack(Pattern(40));
  const std::string unwrap = "0123456789abcdef";
  const std::string wrapped = WrapForTest("blowfish key", unwrap);
  const struct {
    std::string wrapped, unwrap;
    const char* error;
  } cases[] = {
      {"not*base64", unwrap, "decrypt key error: illegal base64 data at input byte 3"},
      {wrapped, "short", "decrypt key error: invalid aes key size 5"},
      {"", unwrap, "decrypt key error: invalid ciphertext length"},
  };
  for (const auto& tc : cases) {
    // Even a container too short for its header reports the key first.
    for (const std::string& input : {container, container.substr(0, 8)}) {
      // The short input would fail the header check, so getting the key error for it proves that
      // the key is unwrapped first.
      Result<std::string> r = ruleDecrypt(input, tc.wrapped, tc.unwrap);
      ASSERT_FALSE(r.ok()) << tc.error;
      EXPECT_EQ(r.status().ToString(), tc.error);
    }
  }
}

TEST(AesUnwrapTest, PaddingLongerThanThePlaintextIsAnError) {
  // One block whose last plaintext byte is 0xff: padding cannot exceed 16 bytes.
  const std::string key = "0123456789abcdef";
  std::string block(16, '\xff');
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  std::string ct(32, '\0');
  int n = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, k);
  // With padding off, the 0xff block is encrypted as it stands and no second block follows. The
  // decrypting side then reads 255 as the padding length.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()), &n,
                    reinterpret_cast<const unsigned char*>(block.data()), 16);
  ct.resize(16);
  Result<std::string> r = AesDecrypt(ct, key);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().ToString(), "invalid padding");
}

}  // namespace
}  // namespace qx::rules
