#include "util/bspatch.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/test_support.h"

namespace qx {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct Triple {
  int64_t add, copy, seek;
};

// bsdiff's sign-magnitude integer.
std::string Offt(int64_t v) {
  uint64_t m = v < 0 ? (v == std::numeric_limits<int64_t>::min() ? uint64_t{1} << 63 : uint64_t(-v)) : uint64_t(v);
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((m >> (8 * i)) & 0xff);
  if (v < 0) out[7] = static_cast<char>(out[7] | 0x80);
  return out;
}

std::string Bz(const std::string& data) {
  std::vector<char> out(data.size() + data.size() / 100 + 600);
  unsigned len = out.size();
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()), data.size(), 9, 0, 0),
            BZ_OK);
  return std::string(out.data(), len);
}

// A patch built from explicit parts; header lengths can be overridden to lie.
struct PatchParts {
  std::vector<Triple> triples;
  std::string diff, extra;
  int64_t new_size = 0;
  std::optional<int64_t> ctrl_len, diff_len;
};

std::string BuildPatch(const PatchParts& p) {
  std::string ctrl;
  for (const Triple& t : p.triples) ctrl += Offt(t.add) + Offt(t.copy) + Offt(t.seek);
  std::string c = Bz(ctrl), d = Bz(p.diff), e = Bz(p.extra);
  return "BSDIFF40" + Offt(p.ctrl_len.value_or(c.size())) + Offt(p.diff_len.value_or(d.size())) +
         Offt(p.new_size) + c + d + e;
}

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

TEST(BspatchTest, AppliesHandBuiltTriples) {
  const std::string old = "hello world";
  // Diff bytes add to the old bytes under them; old positions outside the
  // file (negative or past the end) add nothing.
  PatchParts p;
  p.triples = {{5, 3, -7}, {4, 0, 100}, {2, 1, 0}};
  p.diff = Bytes({0, 0, 0, 0, 1}) + Bytes({'A', 'B', 0, 1}) + "ab";
  p.extra = "---!";
  p.new_size = 15;
  auto out = ApplyBsdiffPatch(old, BuildPatch(p));
  ASSERT_TRUE(out.ok()) << out.status().ToString();
  // "hell"+"o"+1, "---", then from old position -2: two outside, "h", "e"+1;
  // then from position 102, past the end: "ab" as it is.
  EXPECT_EQ(*out, "hellp---ABhfab!");
}

TEST(BspatchTest, ReproducesWhatTheBsdiffToolEncodes) {
  test::TempDir dir;
  std::mt19937 rng(7);
  auto random_bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  std::string base = random_bytes(20000);
  std::string edited = base.substr(0, 5000) + "inserted text" + base.substr(5000, 9000) + random_bytes(300) +
                       base.substr(15000);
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
    EXPECT_TRUE(*out == c.new_bytes) << c.name;
  }
}

TEST(BspatchTest, RejectsHostileHeadersAndTriples) {
  const std::string old = "0123456789";
  auto valid = [] {
    PatchParts p;
    p.triples = {{4, 2, 1}};
    p.diff = std::string(4, '\0');
    p.extra = "xy";
    p.new_size = 6;
    return p;
  };
  ASSERT_EQ(*ApplyBsdiffPatch(old, BuildPatch(valid())), "0123xy");

  struct Case {
    const char* name;
    std::string patch;
  };
  std::vector<Case> cases;
  auto with = [&](const char* name, auto change) {
    PatchParts p = valid();
    change(p);
    cases.push_back({name, BuildPatch(p)});
  };
  cases.push_back({"empty", ""});
  cases.push_back({"short header", std::string("BSDIFF40") + Offt(0)});
  cases.push_back({"wrong magic", "BSDIFF41" + BuildPatch(valid()).substr(8)});
  with("negative control length", [](PatchParts& p) { p.ctrl_len = -1; });
  with("control length past the end", [](PatchParts& p) { p.ctrl_len = 1 << 20; });
  with("control length at int64 max", [](PatchParts& p) { p.ctrl_len = kMax; });
  with("diff length past the end", [](PatchParts& p) { p.diff_len = 1 << 20; });
  with("diff length at int64 max", [](PatchParts& p) { p.diff_len = kMax; });
  with("negative new size", [](PatchParts& p) { p.new_size = -6; });
  with("huge new size", [](PatchParts& p) { p.new_size = kMax; });
  with("negative diff length in triple", [](PatchParts& p) { p.triples = {{-1, 2, 0}, {4, 2, 0}}; });
  with("negative extra length in triple", [](PatchParts& p) { p.triples = {{4, -2, 0}}; });
  with("diff past new size", [](PatchParts& p) { p.triples = {{7, 0, 0}}; });
  with("diff at int64 max", [](PatchParts& p) { p.triples = {{kMax, 0, 0}}; });
  with("extra past new size", [](PatchParts& p) { p.triples = {{4, 3, 0}}; });
  with("extra at int64 max", [](PatchParts& p) { p.triples = {{4, kMax, 0}}; });
  with("seek overflows", [](PatchParts& p) { p.triples = {{1, 0, kMax}, {1, 0, kMax}, {4, 0, 0}}; });
  with("seek underflows", [](PatchParts& p) { p.triples = {{0, 1, -kMax}, {0, 1, -kMax}, {4, 0, 0}}; });
  with("control runs out", [](PatchParts& p) { p.triples = {{2, 1, 0}}; });
  with("diff block runs out", [](PatchParts& p) { p.diff = "\0\0"; });
  with("extra block runs out", [](PatchParts& p) { p.extra = "x"; });
  with("extra block too long", [](PatchParts& p) { p.extra = "xyz"; });
  {
    std::string bad = BuildPatch(valid());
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
  PatchParts p;
  p.triples = {{3, 2, 0}, {2, 1, -1}};
  p.diff = std::string(5, '\1');
  p.extra = "abc";
  p.new_size = 8;
  const std::string patch = BuildPatch(p);
  ASSERT_TRUE(ApplyBsdiffPatch("old bytes", patch).ok());
  for (size_t n = 0; n < patch.size(); ++n) EXPECT_FALSE(ApplyBsdiffPatch("old bytes", patch.substr(0, n)).ok()) << n;
}

TEST(BspatchTest, RespectsTheSizeLimit) {
  PatchParts p;
  p.triples = {{0, 6, 0}};
  p.extra = "abcdef";
  p.new_size = 6;
  EXPECT_TRUE(ApplyBsdiffPatch("", BuildPatch(p), 6).ok());
  EXPECT_FALSE(ApplyBsdiffPatch("", BuildPatch(p), 5).ok());
}

}  // namespace
}  // namespace qx
