#include "rules/ssdeep.h"

#include <fuzzy.h>
#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace qx::rules {
namespace {

std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string d(n, '\0');
  for (auto& c : d) c = static_cast<char>(rng());
  return d;
}

int Score(std::string_view a, std::string_view b) {
  auto s = SsdeepCompare(a, b);
  EXPECT_TRUE(s.ok()) << a << " vs " << b << ": " << s.status().ToString();
  return s.ok() ? *s : -1;
}

TEST(SsdeepCompare, ScoresByBlockSizeRelation) {
  struct Case {
    std::string a, b;
    int want;
  };
  const std::vector<Case> cases = {
      {"192:niMB+BKfGTKvDawYoMB3JxXhe8vnmKB09uAVaHFm:jB+ofAKvDawYoMB3TX88r09jF",
       "192:niMB+BKfGTKvDawYoMB3JxXhe8vnmKB09uAVaHFm:jB+ofAKvDawYoMB3TX88r09jF", 100},
      {"96:abcdefgh:one", "96:abcdefgh:two", 100},  // same first signature
      {"96:abcd:abcd", "384:abcd:abcd", 0},          // neither equal nor a factor of two
      {"192:abcd:zzzz", "96:qqqq:abce", 75},         // first of 192 vs second of 96
      {"96:qqqq:abcd", "192:abce:zzzz", 75},         // second of 96 vs first of 192
      {"3:abcd:", "3:abce:", 75},                    // one replacement costs 2
      {"3:abcd:wxyz", "3:abce:wxyz", 100},           // the better pair wins
      {"3:aaaa:", "3:bbbb:", 0},
      {"3:ab:", "3:ba:", 50},
      {"6::x", "3:y:", 0},  // two empty signatures are not similar
  };
  for (const auto& c : cases) EXPECT_EQ(Score(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(SsdeepCompare, MalformedHashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty string"},
      {"96abc", "invalid ssdeep format"},
      {"96:abc", "invalid ssdeep format"},
      {"96:a:b:c", "invalid ssdeep format"},
      {"x6:a:b", "invalid ssdeep format"},
      {":a:b", "invalid ssdeep format"},
      {"99999999999999999999:a:b", "invalid ssdeep format"},
  };
  for (const auto& [text, error] : cases) {
    auto as_a = SsdeepCompare(text, "96:a:b");
    auto as_b = SsdeepCompare("96:a:b", text);
    ASSERT_FALSE(as_a.ok()) << text;
    ASSERT_FALSE(as_b.ok()) << text;
    EXPECT_EQ(as_a.status().ToString(), error) << text;
    EXPECT_EQ(as_b.status().ToString(), error) << text;
  }
}

TEST(SsdeepCompare, LongMalformedSignaturesStillScore) {
  // Longer than one machine word: the general LCS path.
  const std::string a(100, 'a'), b = std::string(50, 'a') + std::string(50, 'b');
  EXPECT_EQ(Score("3:" + a + ":", "3:" + b + ":"), 100 - ((100 * 64 / 200) * 100 / 64));
}

TEST(FuzzyHash, ExactlyMinimumSizeStartsAtBlockSize96) {
  auto h = FuzzyHash(RandomBytes(4096, 1));
  ASSERT_TRUE(h.ok()) << h.status().ToString();
  EXPECT_EQ(h->substr(0, 3), "96:");
}

TEST(FuzzyHash, RefusesShortAndFeatureless) {
  EXPECT_EQ(FuzzyHash("").status().ToString(), "Too small data size");
  EXPECT_EQ(FuzzyHash(RandomBytes(4095, 2)).status().ToString(), "Too small data size");
  EXPECT_EQ(FuzzyHash(std::string(100000, '\0')).status().ToString(), "Too small block size");
  // A few features, then nothing: too few boundaries even at block size 3.
  std::string sparse = RandomBytes(20, 3) + std::string(8192, '\0');
  EXPECT_EQ(FuzzyHash(sparse).status().ToString(), "Too small block size");
}

TEST(FuzzyHash, SignatureShapeAndSelfScore) {
  for (size_t n : {4096u, 70000u, 2u << 20}) {
    auto h = FuzzyHash(RandomBytes(n, n));
    ASSERT_TRUE(h.ok());
    auto p = ParseSsdeep(*h);
    ASSERT_TRUE(p.ok());
    EXPECT_GE(p->first.size(), 32u);
    EXPECT_LE(p->first.size(), 64u);
    EXPECT_LE(p->second.size(), 32u);
    EXPECT_EQ(Score(*h, *h), 100);
  }
}

TEST(FuzzyHash, SmallEditKeepsHighScore) {
  std::string d = RandomBytes(200000, 9);
  auto before = FuzzyHash(d);
  d.replace(100000, 20, "<?php eval($_POST[x]);");
  auto after = FuzzyHash(d);
  ASSERT_TRUE(before.ok() && after.ok());
  EXPECT_GE(Score(*before, *after), 90);
}

// Debian's libfuzzy (ssdeep 2.14) agrees with our hash on every input except
// two that our rules define differently: when the rolling hash ends at 0 and
// a signature is full, libfuzzy keeps the character of the last boundary (we
// add none), and where even block size 3 gives a short first signature it
// still prints a hash (we refuse with "Too small block size").
std::string LibFuzzyHash(const std::string& d) {
  char buf[FUZZY_MAX_RESULT];
  EXPECT_EQ(fuzzy_hash_buf(reinterpret_cast<const unsigned char*>(d.data()), d.size(), buf), 0);
  return buf;
}

TEST(FuzzyHashVsLibFuzzy, IdenticalOnVariedInputs) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 48; ++i) {
    const size_t n = 4096 + rng() % (i % 6 == 0 ? (3u << 20) : 60000u);
    std::string d = RandomBytes(n, rng());
    switch (i % 4) {
      case 1:  // low entropy: four symbols
        for (auto& c : d) c = " \nab"[static_cast<unsigned char>(c) % 4];
        break;
      case 2: {  // a short random head, a long zero body and a random tail
        // force several halvings before the first signature is long enough
        const size_t head = std::min(n - 64, size_t{2000} + rng() % 20000);
        std::fill(d.begin() + static_cast<std::ptrdiff_t>(head), d.end() - 50, '\0');
        break;
      }
      default:
        break;
    }
    auto ours = FuzzyHash(d);
    ASSERT_TRUE(ours.ok()) << "case " << i;
    EXPECT_EQ(*ours, LibFuzzyHash(d)) << "case " << i << " size " << n;
  }
}

TEST(FuzzyHashVsLibFuzzy, DiffersWhenRollingHashEndsAtZero) {
  // Trailing zero bytes leave the rolling hash at 0: no final characters.
  // 64 x 1536 bytes keep block size 1536 with about 64 boundaries, so the
  // first signature fills up.
  std::string d = RandomBytes(64 * 1536, 0);
  std::fill(d.end() - 64, d.end(), '\0');
  auto ours = FuzzyHash(d);
  ASSERT_TRUE(ours.ok());
  const std::string theirs = LibFuzzyHash(d);
  auto p = ParseSsdeep(*ours), q = ParseSsdeep(theirs);
  ASSERT_TRUE(p.ok() && q.ok());
  EXPECT_EQ(p->block_size, q->block_size);
  // Signatures agree on every character we emit.
  EXPECT_EQ(q->first.substr(0, p->first.size()), p->first);
  EXPECT_EQ(q->second.substr(0, p->second.size()), p->second);
  EXPECT_NE(*ours, theirs);
}

TEST(FuzzyHashVsLibFuzzy, LibFuzzyHashesWhatWeRefuse) {
  EXPECT_EQ(LibFuzzyHash(std::string(100000, '\0')), "3::");
}

TEST(LoadSsdeepRules, ReadsRecordsInOrder) {
  const std::string csv =
      "1,192:niMB+BKfGTKvDawYoMB3JxXhe8vnmKB09uAVaHFm:jB+ofAKvDawYoMB3TX88r09jF,php,php webshell\n"
      "\"2\",\"96:a,b:c\",\"PhP\",\"php \"\"x\"\" webshell\"\r\n";
  auto rules = LoadSsdeepRules(csv);
  ASSERT_TRUE(rules.ok()) << rules.status().ToString();
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0], (SsdeepRecord{"php", "php webshell", "php webshell",
                                       "192:niMB+BKfGTKvDawYoMB3JxXhe8vnmKB09uAVaHFm:jB+ofAKvDawYoMB3TX88r09jF",
                                       1}));
  EXPECT_EQ((*rules)[1].Hash, "96:a,b:c");
  EXPECT_EQ((*rules)[1].Language, "PhP");
  EXPECT_EQ((*rules)[1].Catagory, "php \"x\" webshell");
  EXPECT_EQ((*rules)[1].SsdeepId, 2);
}

TEST(LoadSsdeepRules, FieldCountRules) {
  struct Case {
    std::string csv;
    bool ok;
    size_t records;
  };
  const std::vector<Case> cases = {
      {"1,96:a:b,php\n2,96:c:d,jsp\n", true, 0},                  // three fields: none loaded
      {"1,96:a:b,php,x\n2,96:c:d,jsp\n", false, 0},               // second line differs: error
      {"1,96:a:b,php,x,extra\n2,96:c:d,jsp,y,more\n", true, 2},   // fifth column ignored
      {"1,96:a:b,php,\"unterminated\n", false, 0},
      {"1,96:a:b,p\"hp,x\n", false, 0},
      {"", true, 0},
  };
  for (const auto& c : cases) {
    auto rules = LoadSsdeepRules(c.csv);
    EXPECT_EQ(rules.ok(), c.ok) << c.csv;
    if (rules.ok()) {
      EXPECT_EQ(rules->size(), c.records) << c.csv;
    }
  }
  auto five = LoadSsdeepRules("7,96:a:b,php,cat,extra\n");
  ASSERT_TRUE(five.ok());
  EXPECT_EQ((*five)[0].Catagory, "cat");
  EXPECT_EQ((*five)[0].CatagoryCN, "cat");
}

TEST(LoadSsdeepRules, IdIsTheLeadingInteger) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"42", 42}, {"42abc", 42}, {"abc", 0}, {"", 0}, {"-3", -3}, {"99999999999999999999", 0}};
  for (const auto& [id, want] : cases) {
    auto rules = LoadSsdeepRules("\"" + id + "\",96:a:b,php,php webshell\n");
    ASSERT_TRUE(rules.ok()) << id;
    ASSERT_EQ(rules->size(), 1u);
    EXPECT_EQ((*rules)[0].SsdeepId, want) << id;
  }
}

TEST(LoadSsdeepRules, ReadsFromStream) {
  std::istringstream in("5,96:a:b,asp,asp webshell\n");
  auto rules = LoadSsdeepRules(in);
  ASSERT_TRUE(rules.ok());
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].SsdeepId, 5);
  EXPECT_EQ((*rules)[0].Language, "asp");
}

}  // namespace
}  // namespace qx::rules
