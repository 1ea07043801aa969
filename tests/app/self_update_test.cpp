/*
 * Checks the steps of a self-update one by one: reading the release information, unpacking the
 * executable, putting it in place of the old one and computing when to look again. No test here
 * runs them as a whole or contacts a server. The replacement tests work on files in a temporary
 * directory, and the time tests change the process's time zone and put it back afterwards.
 */
#include "app/self_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "qx_devupdate_service.h"
#include "support/test_support.h"
#include "util/codec.h"

namespace qx::app {
namespace {

namespace fs = std::filesystem;

const std::string kDigestB64 = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";  // SHA-256 of ""

// Keys match whatever their case, and of two spellings of one key the later gives the value, here
// "b". "AAAA" is valid base64 but decodes to 3 bytes where SHA-256 has 32, so it gets the same
// error as a missing digest. Text that is not base64, or a value of the wrong type, fails earlier
// as a decoding error.
TEST(SelfUpdateTest, ReadsReleaseInformation) {
  struct Case {
    const char* json;
    const char* version;  // nullptr: an error
    const char* error = "";
  } cases[] = {
      {R"({"Version":"1.9.0","Sha256":"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="})", "1.9.0"},
      {R"({"version":"2.0","SHA256":"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=","extra":1})", "2.0"},
      {R"({"vErSiOn":"a","version":"b","sha256":"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="})", "b"},
      {R"({"Version":"1.9.0","Sha256":"AAAA"})", nullptr, "bad cmd hash in info"},
      {R"({"Version":"1.9.0"})", nullptr, "bad cmd hash in info"},
      {R"({"Version":"1.9.0","Sha256":"not base64!"})", nullptr, "decode release info"},
      {R"({"Version":19,"Sha256":"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="})", nullptr, "decode release info"},
      {R"(["Version"])", nullptr, "decode release info"},
      {"", nullptr, "decode release info"},
  };
  for (const Case& c : cases) {
    auto info = ParseReleaseInfo(c.json);
    if (c.version) {
      ASSERT_TRUE(info.ok()) << c.json << ": " << info.status().ToString();
      EXPECT_EQ(info->Version, c.version);
      // Sha256 holds the raw digest bytes, so they are turned into hex before the comparison.
      EXPECT_EQ(HexLower(info->Sha256), Sha256Hex(""));
    } else {
      ASSERT_FALSE(info.ok()) << c.json;
      EXPECT_TRUE(info.status().ToString().starts_with(c.error)) << info.status().ToString();
    }
  }
}

// Size and signature travel beside the digest; malformed ones are refused
// when read, absent ones left for the update to refuse.
TEST(SelfUpdateTest, ReadsReleaseSizeAndSignature) {
  const std::string sha = R"("Sha256":"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=")";
  auto full = ParseReleaseInfo("{\"Version\":\"1.9.0\"," + sha + R"(,"Size":123,"Signature":"AAEC"})");
  ASSERT_TRUE(full.ok()) << full.status().ToString();
  EXPECT_EQ(full->Size, 123);
  // The length is given because the first byte is zero, and a string built from the bare literal
  // would end there.
  EXPECT_EQ(full->Signature, std::string("\x00\x01\x02", 3));
  auto bare = ParseReleaseInfo("{\"Version\":\"1.9.0\"," + sha + "}");
  ASSERT_TRUE(bare.ok());
  // -1 marks an absent size, which keeps it apart from any size a release could declare.
  EXPECT_EQ(bare->Size, -1);
  EXPECT_TRUE(bare->Signature.empty());
  for (const std::string bad : {R"("Size":"12")", R"("Size":1.5)", R"("Signature":"not base64!")", R"("Signature":7)"})
    EXPECT_FALSE(ParseReleaseInfo("{\"Version\":\"1.9.0\"," + sha + "," + bad + "}").ok()) << bad;
}

// The second argument bounds the unpacked size and is inclusive: exactly 300000 bytes pass and a
// bound of 299999 fails. Gzip members that follow one another are joined, and the bound covers
// their sum, hence the 4 extra bytes for "tail".
TEST(SelfUpdateTest, GunzipsWithinBounds) {
  const std::string exe(300000, 'x');
  const std::string gz = devupdate::Gzip(exe);
  EXPECT_EQ(*GunzipExecutable(gz, exe.size()), exe);
  EXPECT_EQ(*GunzipExecutable(gz + devupdate::Gzip("tail"), exe.size() + 4), exe + "tail");
  EXPECT_FALSE(GunzipExecutable(gz, exe.size() - 1).ok()) << "larger than allowed";
  // A gzip member ends with 4 bytes of CRC and 4 of length. Cutting 9 removes this trailer and the
  // last byte of the compressed data.
  EXPECT_FALSE(GunzipExecutable(gz.substr(0, gz.size() - 9), exe.size()).ok()) << "truncated";
  EXPECT_FALSE(GunzipExecutable("plain bytes", 100).ok());
  std::string bad_crc = gz;
  // The sixth byte from the end lies within the CRC, so the data still unpacks and only the
  // checksum can reveal the change.
  bad_crc[bad_crc.size() - 6] ^= 1;
  EXPECT_FALSE(GunzipExecutable(bad_crc, exe.size()).ok());
}

TEST(SelfUpdateTest, ReplacesTheFileAndLeavesNoCopies) {
  test::TempDir dir;
  auto exe = dir.Write("bin/qx", "old image");
  fs::permissions(exe, fs::perms(0755));
  // A leftover copy under the backup name must not block the replacement, and it has to be gone
  // afterwards as well.
  dir.Write("bin/.qx.old", "left from an earlier run");
  ASSERT_TRUE(ReplaceExecutable(exe.string(), "new image").ok());
  EXPECT_EQ(test::ReadFile(exe), "new image");
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_FALSE(fs::exists(dir.path() / "bin/.qx.old"));
  EXPECT_FALSE(fs::exists(dir.path() / "bin/.qx.new"));
}

TEST(SelfUpdateTest, FailedReplacementKeepsTheOriginal) {
  test::TempDir dir;
  auto exe = dir.Write("bin/qx", "old image");
  // The new copy cannot be created where a directory stands.
  dir.Write("bin/.qx.new/keep", "");
  Status st = ReplaceExecutable(exe.string(), "new image");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.ToString().find(".qx.new"), std::string::npos) << st.ToString();
  EXPECT_EQ(test::ReadFile(exe), "old image");
}

// The time zone is state of the whole process. TearDown also runs after a failed assertion, so a
// test cannot leave its zone to the ones after it.
class NextCheckTimeTest : public testing::Test {
 protected:
  void SetUp() override {
    // The text is copied because a later setenv may invalidate the pointer from getenv. An empty
    // optional records that TZ was not set, so TearDown removes it.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::optional<std::string> saved_;
};

// The next check is one day plus the given extra time away: 22:13:20 on the 14th plus 24 and 23
// hours is 21:13:20 on the 16th. An offset of zero is written as Z.
TEST_F(NextCheckTimeTest, IsRfc3339WithTheLocalOffset) {
  const auto now = std::chrono::system_clock::from_time_t(1700000000);  // 2023-11-14T22:13:20Z
  Zone("UTC0");
  EXPECT_EQ(NextCheckTime(now, std::chrono::seconds(0)), "2023-11-15T22:13:20Z");
  EXPECT_EQ(NextCheckTime(now, std::chrono::hours(23)), "2023-11-16T21:13:20Z");
  // POSIX zone strings count hours west of Greenwich as positive, so -5:30 here means +05:30 in
  // the result.
  Zone("<+0530>-5:30");
  EXPECT_EQ(NextCheckTime(now, std::chrono::seconds(0)), "2023-11-16T03:43:20+05:30");
  Zone("<-03>3");
  EXPECT_EQ(NextCheckTime(now, std::chrono::seconds(0)), "2023-11-15T19:13:20-03:00");
}

}  // namespace
}  // namespace qx::app
