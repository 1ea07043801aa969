/*
 * Checks ApplyBsdiffPatch on patches from two sources: ones assembled from parts, where a test can
 * falsify a single header or control value, and ones written by the bsdiff program. Each control
 * triple gives the number of diff bytes to add to old bytes, the number of extra bytes to copy,
 * and how far to move in the old data afterwards. Bad patches must come back as an error status,
 * never as output.
 */
#include "util/bspatch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/bsdiff_writer.h"
#include "support/run_process.h"
#include "support/test_support.h"

namespace qx {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

using test::BsdiffOfft;
using test::BsdiffParts;
using test::BuildBsdiffPatch;

// Takes integers so that zero bytes can be listed; a string literal converted without a length
// would stop at the first one.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

TEST(BspatchTest, AppliesHandBuiltTriples) {
  const std::string old = "hello world";
  // Diff bytes add to the old bytes under them; old positions outside the
  // file (negative or past the end) add nothing.
  BsdiffParts p;
  // Diff lengths 5 + 4 + 2 use up the 11 diff bytes and extra lengths 3 + 0 + 1 the 4 extra bytes,
  // 15 in all. The old position goes 0, 5, -2, then 2 after four bytes, then 102.
  p.triples = {{5, 3, -7}, {4, 0, 100}, {2, 1, 0}};
  p.diff = Bytes({0, 0, 0, 0, 1}) + Bytes({'A', 'B', 0, 1}) + "ab";
  p.extra = "---!";
  p.new_size = 15;
  auto out = ApplyBsdiffPatch(old, BuildBsdiffPatch(p));
  ASSERT_TRUE(out.ok()) << out.status().ToString();
  // "hell"+"o"+1, "---", then from old position -2: two outside, "h", "e"+1;
  // then from position 102, past the end: "ab" as it is.
  EXPECT_EQ(*out, "hellp---ABhfab!");
}

TEST(BspatchTest, ReproducesWhatTheBsdiffToolEncodes) {
  test::TempDir dir;
  // The fixed seed gives the same test data on every run.
  std::mt19937 rng(7);
  auto random_bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  std::string base = random_bytes(20000);
  // The second argument of substr is a length: this keeps base bytes 0 to 13999 with text inserted
  // at 5000, replaces the next 1000 with 300 random bytes, and resumes at 15000.
  std::string edited = base.substr(0, 5000) + "inserted text" + base.substr(5000, 9000) + random_bytes(300) +
                       base.substr(15000);
  // Scattered single-byte changes inside long matching stretches give the patch nonzero diff
  // bytes, not just copies.
  for (size_t i = 100; i < edited.size(); i += 997) edited[i] ^= 0x5a;
  struct Case {
    const char* name;
    std::string old_bytes, new_bytes;
  } cases[] = {
      {"edited", base, edited},
      {"unrelated", base, random_bytes(4000)},
      {"from one byte", "x", random_bytes(1000)},
      {"to one byte", base, "y"},
      {"same", base, base},
  };
  for (const Case& c : cases) {
    auto oldp = dir.Write("old", c.old_bytes), newp = dir.Write("new", c.new_bytes);
    auto patchp = dir.path() / "patch";
    auto r = test::RunProcess({"bsdiff", oldp.string(), newp.string(), patchp.string()});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    auto out = ApplyBsdiffPatch(c.old_bytes, test::ReadFile(patchp));
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.status().ToString();
    // Comparing inside EXPECT_TRUE keeps kilobytes of binary data out of a failure message.
    EXPECT_TRUE(*out == c.new_bytes) << c.name;
  }
}

TEST(BspatchTest, RejectsHostileHeadersAndTriples) {
  const std::string old = "0123456789";
  // Four zero diff bytes copy "0123" unchanged and two extra bytes follow, 6 in total. Most cases
  // below alter one part of this patch.
  auto valid = [] {
    BsdiffParts p;
    p.triples = {{4, 2, 1}};
    p.diff = std::string(4, '\0');
    p.extra = "xy";
    p.new_size = 6;
    return p;
  };
  ASSERT_EQ(*ApplyBsdiffPatch(old, BuildBsdiffPatch(valid())), "0123xy");

  struct Case {
    const char* name;
    std::string patch;
  };
  std::vector<Case> cases;
  // Each call starts from a new valid patch, so changes do not add up between cases.
  auto with = [&](const char* name, auto change) {
    BsdiffParts p = valid();
    change(p);
    cases.push_back({name, BuildBsdiffPatch(p)});
  };
  cases.push_back({"empty", ""});
  // The header is 32 bytes, the magic and three 8-byte numbers; this one ends after the first
  // number.
  cases.push_back({"short header", std::string("BSDIFF40") + BsdiffOfft(0)});
  cases.push_back({"wrong magic", "BSDIFF41" + BuildBsdiffPatch(valid()).substr(8)});
  with("negative control length", [](BsdiffParts& p) { p.ctrl_len = -1; });
  with("control length past the end", [](BsdiffParts& p) { p.ctrl_len = 1 << 20; });
  // Adding the header length to this value would overflow, so it tests more than a plain
  // out-of-range length.
  with("control length at int64 max", [](BsdiffParts& p) { p.ctrl_len = kMax; });
  with("diff length past the end", [](BsdiffParts& p) { p.diff_len = 1 << 20; });
  with("diff length at int64 max", [](BsdiffParts& p) { p.diff_len = kMax; });
  with("negative new size", [](BsdiffParts& p) { p.new_size = -6; });
  with("huge new size", [](BsdiffParts& p) { p.new_size = kMax; });
  with("negative diff length in triple", [](BsdiffParts& p) { p.triples = {{-1, 2, 0}, {4, 2, 0}}; });
  with("negative extra length in triple", [](BsdiffParts& p) { p.triples = {{4, -2, 0}}; });
  with("diff past new size", [](BsdiffParts& p) { p.triples = {{7, 0, 0}}; });
  with("diff at int64 max", [](BsdiffParts& p) { p.triples = {{kMax, 0, 0}}; });
  // 4 + 3 is one byte more than the declared 6.
  with("extra past new size", [](BsdiffParts& p) { p.triples = {{4, 3, 0}}; });
  // After the 4 diff bytes, 4 + kMax does not fit in int64, so a check that adds before comparing
  // would wrap.
  with("extra at int64 max", [](BsdiffParts& p) { p.triples = {{4, kMax, 0}}; });
  with("seek overflows", [](BsdiffParts& p) { p.triples = {{1, 0, kMax}, {1, 0, kMax}, {4, 0, 0}}; });
  // The first seek reaches -kMax, which still fits; the second goes below the int64 range. The
  // lengths still add up to 4 diff and 2 extra bytes, so only the seeks are wrong.
  with("seek underflows", [](BsdiffParts& p) { p.triples = {{0, 1, -kMax}, {0, 1, -kMax}, {4, 0, 0}}; });
  // This yields 3 of the 6 bytes, and then there is no further triple to read.
  with("control runs out", [](BsdiffParts& p) { p.triples = {{2, 1, 0}}; });
  with("diff block runs out", [](BsdiffParts& p) { p.diff = "\0\0"; });
  with("extra block runs out", [](BsdiffParts& p) { p.extra = "x"; });
  with("extra block too long", [](BsdiffParts& p) { p.extra = "xyz"; });
  {
    std::string bad = BuildBsdiffPatch(valid());
    bad[32 + 20] ^= 0x55;  // inside the control stream's compressed data
    cases.push_back({"damaged control stream", bad});
  }
  for (const Case& c : cases) {
    auto out = ApplyBsdiffPatch(old, c.patch);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_TRUE(out.status().ToString().starts_with("corrupt patch")) << out.status().ToString();
  }
}

TEST(BspatchTest, EveryTruncationFails) {
  BsdiffParts p;
  // Lengths match the parts: 3 + 2 diff bytes, 2 + 1 extra bytes, 8 bytes of output.
  p.triples = {{3, 2, 0}, {2, 1, -1}};
  p.diff = std::string(5, '\1');
  p.extra = "abc";
  p.new_size = 8;
  const std::string patch = BuildBsdiffPatch(p);
  ASSERT_TRUE(ApplyBsdiffPatch("old bytes", patch).ok());
  // Runs from the empty patch to one byte short; the full patch was just shown to apply, so each
  // failure is due to the cut.
  for (size_t n = 0; n < patch.size(); ++n) EXPECT_FALSE(ApplyBsdiffPatch("old bytes", patch.substr(0, n)).ok()) << n;
}

TEST(BspatchTest, RespectsTheSizeLimit) {
  BsdiffParts p;
  // Only extra bytes are used, so an empty old file is enough.
  p.triples = {{0, 6, 0}};
  p.extra = "abcdef";
  p.new_size = 6;
  // The limit is inclusive: 6 bytes of output pass a limit of 6 and fail a limit of 5.
  EXPECT_TRUE(ApplyBsdiffPatch("", BuildBsdiffPatch(p), 6).ok());
  EXPECT_FALSE(ApplyBsdiffPatch("", BuildBsdiffPatch(p), 5).ok());
}

}  // namespace
}  // namespace qx
