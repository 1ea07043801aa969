#include "engine/local_judger.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/kv_cache_writer.h"
#include "support/test_support.h"

namespace qx::engine {
namespace {

using ResultPtr = std::shared_ptr<ScanResult>;

ResultPtr MakeResult(std::string name, RTYPE type, std::string rule = "",
                     std::string md5 = "", std::string description = "") {
  auto r = std::make_shared<ScanResult>();
  r->FileName = std::move(name);
  r->Type = type;
  r->Rule = std::move(rule);
  r->MD5 = std::move(md5);
  r->Description = std::move(description);
  return r;
}

// Everything the stage sends on, until its output is closed.
std::vector<ResultPtr> Drain(Judger& judger) {
  std::vector<ResultPtr> out;
  while (auto r = judger.Output().Pop()) out.push_back(*r);
  return out;
}

std::vector<std::string> Names(const std::vector<ResultPtr>& results) {
  std::vector<std::string> names;
  for (const ResultPtr& r : results) names.push_back(r->FileName);
  return names;
}

// Feeds `results` to the stage, closes it and collects its output.
template <typename Stage>
std::vector<ResultPtr> RunThrough(Stage& judger, const std::vector<ResultPtr>& results) {
  std::vector<ResultPtr> out;
  std::jthread consumer([&] { out = Drain(judger); });
  for (const ResultPtr& r : results) EXPECT_TRUE(judger.Add(r));
  judger.Close();
  consumer.join();
  return out;
}

using Counts = std::map<std::string, int64_t>;

TEST(RewriteBlackDescription, FirstOccurrencesOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"疑似大马人工鉴定", "大马清理"},
      {"疑似疑似人工鉴定人工鉴定", "疑似清理人工鉴定"},
      {"PHP木马", "PHP木马"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string d = c.in;
    RewriteBlackDescription(d);
    EXPECT_EQ(d, c.want) << c.in;
  }
}

TEST(DummyJudger, CountsEveryResultAndPassesAllOn) {
  ScanRpt rpt;
  auto judger = NewDummyJudger(&rpt);
  const std::vector<ResultPtr> in = {
      MakeResult("a.php", RTYPE_BLACK, "r1"), MakeResult("b.php", RTYPE_WHITE),
      MakeResult("c.php", RTYPE_SUSP, "r2"),  MakeResult("d.zip", RTYPE_UKNOWN),
      MakeResult("e.php", RTYPE_BLACK, "r1"), MakeResult("f.php", RTYPE_GRAY, "r3"),
  };
  const std::vector<ResultPtr> out = RunThrough(*judger, in);
  EXPECT_EQ(out, in);  // same objects, same order, nothing changed
  EXPECT_EQ(rpt.BlackCount, 2);
  EXPECT_EQ(rpt.WhiteCount, 1);
  EXPECT_EQ(rpt.SuspCount, 1);
  EXPECT_EQ(rpt.Matched, (Counts{{"", 2}, {"r1", 2}, {"r2", 1}, {"r3", 1}}));
  EXPECT_TRUE(rpt.BWMatched.empty());
  EXPECT_EQ(rpt.MatchCount + rpt.JbCount + rpt.JwCount, 0);
  EXPECT_EQ(in[0]->Judge, JTYPE_YARA);
}

class LocalJudgerTest : public ::testing::Test {
 protected:
  static constexpr char kBlack[] = "00000000000000000000000000000b0b";
  static constexpr char kWhite[] = "00000000000000000000000000000f0f";
  static constexpr char kBoth[] = "000000000000000000000000000000bw";
  static constexpr char kOther[] = "000000000000000000000000000000aa";
  static constexpr char kEmpty[] = "000000000000000000000000000000ee";
  static constexpr char kUnknown[] = "0000000000000000000000000000dead";

  void SetUp() override {
    opt_.CacheName = (dir_.path() / "cache.db").string();
    ASSERT_TRUE(store::WriteCacheEntries(opt_.CacheName, {{kBlack, "b"},
                                                   {kWhite, "w"},
                                                   {kBoth, "bw"},
                                                   {kOther, "x"},
                                                   {kEmpty, ""}})
                    .ok());
  }

  test::TempDir dir_;
  ScanOption opt_;
  ScanRpt rpt_;
};

TEST_F(LocalJudgerTest, AppliesCacheVerdictsAndSendsOnBlackAndSuspicious) {
  auto judger = NewLocalJudger(opt_, &rpt_);
  ASSERT_TRUE(judger.ok()) << judger.status().ToString();

  struct Case {
    ResultPtr in;
    RTYPE type;
    JTYPE judge;
    std::string description;
    bool sent;
  };
  const Case cases[] = {
      // "b" turns a suspicious result black and rewrites its description.
      {MakeResult("susp-b.php", RTYPE_SUSP, "r1", kBlack, "疑似大马人工鉴定"), RTYPE_BLACK,
       JTYPE_LOCALMD5, "大马清理", true},
      // "b" on a black result: only counted in MatchCount, description still rewritten.
      {MakeResult("black-b.php", RTYPE_BLACK, "r2", kBlack, "疑似一句话"), RTYPE_BLACK,
       JTYPE_YARA, "一句话", true},
      // "w" turns a black result white: counted, not sent on.
      {MakeResult("black-w.php", RTYPE_BLACK, "r1", kWhite, "疑似x"), RTYPE_WHITE,
       JTYPE_LOCALMD5, "疑似x", false},
      // "w" on a white result: unchanged, not sent on.
      {MakeResult("white-w.php", RTYPE_WHITE, "", kWhite), RTYPE_WHITE, JTYPE_YARA, "", false},
      // Values other than exactly "b" or "w", and unknown keys, change nothing.
      {MakeResult("susp-bw.php", RTYPE_SUSP, "r3", kBoth, "疑似y"), RTYPE_SUSP, JTYPE_YARA, "疑似y",
       true},
      {MakeResult("susp-x.php", RTYPE_SUSP, "r3", kOther), RTYPE_SUSP, JTYPE_YARA, "", true},
      {MakeResult("black-empty.php", RTYPE_BLACK, "r2", kEmpty), RTYPE_BLACK, JTYPE_YARA, "", true},
      {MakeResult("white-miss.php", RTYPE_WHITE, "", kUnknown), RTYPE_WHITE, JTYPE_YARA, "", false},
      // No MD5 (unreadable file): no lookup.
      {MakeResult("unread.php", RTYPE_WHITE), RTYPE_WHITE, JTYPE_YARA, "", false},
      // Type 0 with a "b" entry turns black; type 0 without one is dropped uncounted.
      {MakeResult("none-b.zip", RTYPE_UKNOWN, "", kBlack), RTYPE_BLACK, JTYPE_LOCALMD5, "", true},
      {MakeResult("none.zip", RTYPE_UKNOWN), RTYPE_UKNOWN, JTYPE_YARA, "", false},
      {MakeResult("gray.php", RTYPE_GRAY, "r4"), RTYPE_GRAY, JTYPE_YARA, "", false},
  };
  std::vector<ResultPtr> in;
  std::vector<std::string> want_sent;
  for (const Case& c : cases) {
    in.push_back(c.in);
    if (c.sent) want_sent.push_back(c.in->FileName);
  }

  const std::vector<ResultPtr> out = RunThrough(**judger, in);

  EXPECT_EQ(Names(out), want_sent);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in->FileName);
    EXPECT_EQ(c.in->Type, c.type);
    EXPECT_EQ(c.in->Judge, c.judge);
    EXPECT_EQ(c.in->Description, c.description);
  }
  EXPECT_EQ(rpt_.BlackCount, 4);  // susp-b, black-b, black-empty, none-b
  EXPECT_EQ(rpt_.WhiteCount, 4);  // black-w, white-w, white-miss, unread
  EXPECT_EQ(rpt_.SuspCount, 2);   // susp-bw, susp-x
  EXPECT_EQ(rpt_.JbCount, 2);     // susp-b, none-b
  EXPECT_EQ(rpt_.JwCount, 1);     // black-w
  EXPECT_EQ(rpt_.MatchCount, 5);  // every "b" or "w" answer
  EXPECT_EQ(rpt_.Matched, (Counts{{"", 5}, {"r1", 2}, {"r2", 2}, {"r3", 2}, {"r4", 1}}));
  EXPECT_EQ(rpt_.BWMatched, (Counts{{"", 1}, {"r1", 2}}));
}

TEST_F(LocalJudgerTest, UnopenableCacheFailsSoTheRunCanFallBack) {
  for (const std::string& name :
       {(dir_.path() / "missing.db").string(), dir_.Write("bad.db", "not a store").string(),
        std::string()}) {
    ScanOption opt;
    opt.CacheName = name;
    auto judger = NewLocalJudger(opt, &rpt_);
    EXPECT_FALSE(judger.ok()) << name;
  }
  // The fallback stage then passes a white result on.
  auto dummy = NewDummyJudger(&rpt_);
  const auto out = RunThrough(*dummy, {MakeResult("w.php", RTYPE_WHITE, "", kBlack)});
  EXPECT_EQ(Names(out), std::vector<std::string>{"w.php"});
  EXPECT_EQ(out[0]->Type, RTYPE_WHITE);
}

// More results than both queues hold, with the consumer waiting on an empty
// output before the first one arrives: all arrive in order, then the end.
TEST_F(LocalJudgerTest, PacedByTheConsumerAndEndsItsWait) {
  auto judger = NewLocalJudger(opt_, &rpt_);
  ASSERT_TRUE(judger.ok());
  std::vector<ResultPtr> in;
  std::vector<std::string> names;
  for (int i = 0; i < 3 * static_cast<int>(kJudgerQueueSize); ++i) {
    in.push_back(MakeResult(std::to_string(i), i % 2 ? RTYPE_BLACK : RTYPE_SUSP));
    names.push_back(std::to_string(i));
  }
  EXPECT_EQ(Names(RunThrough(**judger, in)), names);
  EXPECT_EQ(rpt_.BlackCount + rpt_.SuspCount, static_cast<int64_t>(in.size()));
}

TEST_F(LocalJudgerTest, CloseEndsAnIdleConsumerAndRefusesLaterResults) {
  auto judger = NewLocalJudger(opt_, &rpt_);
  ASSERT_TRUE(judger.ok());
  std::vector<ResultPtr> out = {MakeResult("sentinel", RTYPE_BLACK)};
  std::jthread consumer([&] { out = Drain(**judger); });
  (*judger)->Close();
  consumer.join();
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE((*judger)->Add(MakeResult("late.php", RTYPE_BLACK)));
  (*judger)->Close();  // idempotent
  EXPECT_EQ(rpt_.BlackCount, 0);
}

// A stage dropped without Close while nobody reads its full output must not
// hang (the scan run's error paths).
TEST(DummyJudger, DestroyedWithoutCloseOrConsumer) {
  ScanRpt rpt;
  auto judger = NewDummyJudger(&rpt);
  for (size_t i = 0; i < kJudgerQueueSize + 10; ++i)
    ASSERT_TRUE(judger->Add(MakeResult("f", RTYPE_BLACK)));
  judger.reset();
  EXPECT_EQ(rpt.BlackCount, static_cast<int64_t>(kJudgerQueueSize + 10));
}

}  // namespace
}  // namespace qx::engine
