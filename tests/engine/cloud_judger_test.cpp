/*
 * Runs the cloud judging stage against a scripted HTTP server on the loopback interface and checks
 * the results it passes on, the counters in the shared report and the requests it sent. A test
 * sets answer_, pushes results into the stage's input, closes it and reads the output until it
 * ends. The stage changes the result objects in place, so tests also inspect the very objects they
 * pushed. The report outlives each stage, which is why a test that runs several has to reset it.
 */
#include "engine/cloud_judger.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "cloud/compress.h"
#include "support/log_capture.h"
#include "support/http_server.h"
#include "support/test_support.h"
#include "util/codec.h"

namespace qx::engine {
namespace {

using test::HttpRequest;
using test::HttpResponse;
using ResultPtr = std::shared_ptr<ScanResult>;
using Items = std::vector<cloud::ScanReqItem>;
using Answers = std::vector<cloud::ScanRespItem>;

// The defaults describe a suspicious result from rule r1, so a test names only the fields it cares
// about. Designated initializers must follow the order of the members here.
struct Spec {
  std::string name = "a.php";
  RTYPE type = RTYPE_SUSP;
  std::string md5;
  std::string ssdeep;
  std::string rule = "r1";
  std::string description;
  std::string decoder;
  std::string lang;
};

ResultPtr Make(const Spec& s) {
  auto r = std::make_shared<ScanResult>();
  r->FileName = s.name;
  r->Type = s.type;
  // Without a given digest the name is hashed, so results with different names have different
  // digests. Tests in which the file itself is uploaded pass the digest of its content.
  r->MD5 = s.md5.empty() ? Md5Hex(s.name) : s.md5;
  r->Ssdeep = s.ssdeep;
  r->Rule = s.rule;
  r->Description = s.description;
  r->Decoder = s.decoder;
  r->Lang = s.lang;
  r->Size = 10;
  return r;
}

// Every scan answer item says `letters` for each request item.
std::function<HttpResponse(const Items&)> AnswerAll(std::string letters, std::string category = "") {
  // Captures by value, because the returned function is called long after the parameters are gone.
  return [=](const Items& items) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // The index is copied back from the request, since that is what ties an answer item to the
    // result it was sent for.
    for (const auto& i : items) list.push_back(cloud::ScanRespItem{i.Index, i.Md5, letters, category, "", i.Rule});
    return HttpResponse{200, {}, list.dump()};
  };
}

using test::LogCapture;

size_t Occurrences(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos + 1)) ++n;
  return n;
}

// A scripted service on 127.0.0.1 and a stage talking to it.
class CloudJudgerTest : public testing::Test {
 protected:
  // The handler looks up answer_ at each request, so a test may replace it after the server is
  // running, as long as it does so before the stage sends a batch.
  void SetUp() override {
    server_ = std::make_unique<test::HttpServer>([this](const HttpRequest& req) {
      if (req.Path() == "/v2/version") return HttpResponse{200, {}, R"({"app":"1.8.3"})"};
      if (req.Path() == "/v2/deep") return HttpResponse{200, {}, R"({"status":0,"message":"ok"})"};
      Items items;
      auto body = cloud::GunzipBytes(req.body);
      // A batch that cannot be unpacked or decoded gets a 400, so a change in the request format
      // shows up as a failed scan.
      if (!body.ok() || !cloud::DecodeJson(*body, &items).ok()) return HttpResponse{400, {}, "{}"};
      return answer_(items);
    });
  }

  // With the default interval of an hour the timer plays no part in a test: a batch goes out
  // because it is full or because the input was closed.
  std::unique_ptr<NCloud> Start(std::chrono::milliseconds interval = std::chrono::hours(1),
                                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto api = std::make_shared<cloud::Cloud>(server_->BaseUrl(), "mid", limit);
    auto judger = NewCloudJudgerWith(api, NCloudOption{server_->BaseUrl(), "cache.db", 128}, &rpt_, interval);
    EXPECT_TRUE(judger.ok()) << judger.status().ToString();
    // The failed expectation above does not end this function, so a null pointer tells the caller
    // that there is no stage.
    return judger.ok() ? std::move(judger).value() : nullptr;
  }

  // Feeds `in` to a fresh stage, closes it and returns what it sent on.
  std::vector<ResultPtr> RunThrough(const std::vector<ResultPtr>& in) {
    auto judger = Start();
    if (!judger) return {};
    std::vector<ResultPtr> out;
    // Reads on its own thread while the input is still being filled, so the stage always has a
    // reader for what it sends on.
    std::jthread consumer([&] {
      while (auto r = judger->Output().Pop()) out.push_back(*r);
    });
    for (const auto& r : in) EXPECT_TRUE(judger->Input().Push(r));
    // Closing has to come before the join: Pop reports the end only after the stage has finished,
    // and without that the consumer would wait forever. After the join, out belongs to this thread
    // alone and needs no lock.
    judger->Close();
    consumer.join();
    return out;
  }

  std::vector<HttpRequest> Requests(const std::string& path) {
    std::vector<HttpRequest> out;
    for (auto& r : server_->Requests())
      if (r.Path() == path) out.push_back(r);
    return out;
  }

  Items SentItems(const HttpRequest& req) {
    Items items;
    EXPECT_TRUE(cloud::DecodeJson(*cloud::GunzipBytes(req.body), &items).ok());
    return items;
  }

  test::TempDir tmp_;
  ScanRpt rpt_;
  std::function<HttpResponse(const Items&)> answer_ = AnswerAll("");
  // Declared last and so destroyed first, while answer_, which its handler uses, still exists.
  std::unique_ptr<test::HttpServer> server_;
};

TEST_F(CloudJudgerTest, SendsBatchesOf512WithIndexesRunningOn) {
  std::vector<ResultPtr> in;
  // 600 results make one full batch of 512 and a rest of 88, which goes out when the input is
  // closed.
  for (int i = 0; i < 600; ++i) in.push_back(Make({.name = "f" + std::to_string(i) + ".php"}));
  auto out = RunThrough(in);
  EXPECT_EQ(out.size(), 600u);
  EXPECT_EQ(rpt_.SuspCount, 600);
  auto scans = Requests("/v2/scan");
  ASSERT_EQ(scans.size(), 2u);
  Items first = SentItems(scans[0]), second = SentItems(scans[1]);
  ASSERT_EQ(first.size(), 512u);
  ASSERT_EQ(second.size(), 88u);
  EXPECT_EQ(first.front().Index, 0);
  EXPECT_EQ(first.back().Index, 511);
  // The index counts across batches and does not restart: the second batch runs from 512 to 599.
  EXPECT_EQ(second.front().Index, 512);
  EXPECT_EQ(second.back().Index, 599);
  EXPECT_EQ(second.back().Name, "f599.php");
}

TEST_F(CloudJudgerTest, WhiteResultsGoOutOnlyWithAFuzzyHash) {
  auto out = RunThrough({Make({.name = "small.php", .type = RTYPE_WHITE}),
                         Make({.name = "big.php", .type = RTYPE_WHITE, .ssdeep = "96:abc:def"}),
                         Make({.name = "b.php", .type = RTYPE_BLACK}), Make({.name = "u.bin", .type = RTYPE_UKNOWN})});
  auto scans = Requests("/v2/scan");
  ASSERT_EQ(scans.size(), 1u);
  Items items = SentItems(scans[0]);
  // small.php is missing because it is white and has no fuzzy hash. The unknown result is sent
  // too, with an empty result letter.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Name, "big.php");
  EXPECT_EQ(items[0].Result, "w");
  EXPECT_EQ(items[0].Ssdeep, "96:abc:def");
  EXPECT_EQ(items[1].Result, "b");
  EXPECT_EQ(items[2].Result, "");
  // Both white results are counted, including the one the cloud never saw.
  EXPECT_EQ(rpt_.WhiteCount, 2);
  EXPECT_EQ(rpt_.BlackCount, 1);
  // White and unknown results are not passed on, so only the black one reaches the output.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->FileName, "b.php");
}

TEST_F(CloudJudgerTest, AppliesTheAnswerLetters) {
  struct Case {
    const char* what;
    Spec in;
    std::string letters, category;
    // expected
    RTYPE type;
    // Stays JTYPE_YARA unless the cloud's answer changed the type; then it becomes JTYPE_CLOUDMD5.
    JTYPE judge;
    RTYPE cloud;
    std::string description;
    bool sent;
    // After the three totals by final type, jb and jw count results the cloud turned black or
    // white. match also counts a letter that only confirmed the type, as in the second case, where
    // match is 1 while jb and bw stay 0.
    int64_t black, white, susp, jb, jw, match, bw;
  } cases[] = {
      {"b turns a decoded suspicious result black",
       {.description = "疑似PHP木马", .decoder = "PHP"}, "b", "webshell",
       RTYPE_BLACK, JTYPE_CLOUDMD5, RTYPE_BLACK, "变形PHP木马", true, 1, 0, 0, 1, 0, 1, 1},
      {"b on a black result only fills an empty description",
       {.type = RTYPE_BLACK}, "b", "大马",
       RTYPE_BLACK, JTYPE_YARA, RTYPE_BLACK, "大马", true, 1, 0, 0, 0, 0, 1, 0},
      {"b rewrites manual review to remove",
       {.description = "疑似木马人工鉴定"}, "b", "",
       RTYPE_BLACK, JTYPE_CLOUDMD5, RTYPE_BLACK, "木马清理", true, 1, 0, 0, 1, 0, 1, 1},
      {"b before w", {}, "wb", "", RTYPE_BLACK, JTYPE_CLOUDMD5, RTYPE_BLACK, "", true, 1, 0, 0, 1, 0, 1, 1},
      {"w turns a black result white and keeps it back",
       {.type = RTYPE_BLACK, .description = "大马"}, "w", "",
       RTYPE_WHITE, JTYPE_CLOUDMD5, RTYPE_WHITE, "大马", false, 0, 1, 0, 0, 1, 1, 1},
      {"no letter leaves a suspicious result", {}, "g", "",
       RTYPE_SUSP, JTYPE_YARA, RTYPE_UKNOWN, "", true, 0, 0, 1, 0, 0, 0, 0},
      {"a php rule on a jsp file is dropped", {.name = "shell.JSP", .lang = "php"}, "", "",
       RTYPE_SUSP, JTYPE_YARA, RTYPE_UKNOWN, "", false, 0, 0, 0, 0, 0, 0, 0},
      {"the same on a php file goes on", {.name = "shell.php", .lang = "php"}, "", "",
       RTYPE_SUSP, JTYPE_YARA, RTYPE_UKNOWN, "", true, 0, 0, 1, 0, 0, 0, 0},
      {"a jsp rule on a jsp file goes on", {.name = "x.jsp", .lang = "jsp"}, "", "",
       RTYPE_SUSP, JTYPE_YARA, RTYPE_UKNOWN, "", true, 0, 0, 1, 0, 0, 0, 0},
      {"other types are neither counted nor sent", {.type = RTYPE_GRAY}, "", "",
       RTYPE_GRAY, JTYPE_YARA, RTYPE_UKNOWN, "", false, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The report is shared by all cases, so without a reset the counts of earlier cases would add
    // up.
    rpt_ = ScanRpt{};
    answer_ = AnswerAll(c.letters, c.category);
    auto r = Make(c.in);
    auto out = RunThrough({r});
    SCOPED_TRACE(c.what);
    EXPECT_EQ(r->Type, c.type);
    EXPECT_EQ(r->Judge, c.judge);
    EXPECT_EQ(r->CloudType, c.cloud);
    EXPECT_EQ(r->Description, c.description);
    EXPECT_EQ(out.size(), c.sent ? 1u : 0u);
    EXPECT_EQ(rpt_.BlackCount, c.black);
    EXPECT_EQ(rpt_.WhiteCount, c.white);
    EXPECT_EQ(rpt_.SuspCount, c.susp);
    EXPECT_EQ(rpt_.JbCount, c.jb);
    EXPECT_EQ(rpt_.JwCount, c.jw);
    EXPECT_EQ(rpt_.MatchCount, c.match);
    // Indexing creates a zero entry when the rule was never counted, so the cases that expect 0
    // need no separate lookup.
    EXPECT_EQ(rpt_.BWMatched["r1"], c.bw);
  }
}

TEST_F(CloudJudgerTest, DeepCheckQueuedForN) {
  auto path = tmp_.Write("shell.php", "<?php system($_GET['c']); ?>").string();
  answer_ = AnswerAll("bn");
  // The digest is that of the file's content, as it would be after a real scan; the upload request
  // below must carry it.
  auto r = Make({.name = path, .md5 = Md5Hex("<?php system($_GET['c']); ?>")});
  auto out = RunThrough({r});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(r->Type, RTYPE_BLACK);
  // Each letter counts by itself: the b is one match and the n another.
  EXPECT_EQ(rpt_.MatchCount, 2);
  auto deep = Requests("/v2/deep");
  ASSERT_EQ(deep.size(), 1u);
  EXPECT_NE(deep[0].target.find("&hash=" + r->MD5), std::string::npos);
  // The file travels gzipped as the request body, so it is unpacked before the comparison.
  EXPECT_EQ(*cloud::GunzipBytes(deep[0].body), "<?php system($_GET['c']); ?>");
}

TEST_F(CloudJudgerTest, AtMost128DeepChecksInAStagesLife) {
  answer_ = AnswerAll("n");
  std::vector<ResultPtr> in;
  for (int i = 0; i < 129; ++i) {
    // Different content in every file gives every file its own digest, so no two of the checks are
    // for the same data.
    std::string content = "file " + std::to_string(i);
    in.push_back(Make({.name = tmp_.Write("d/" + std::to_string(i) + ".php", content).string(), .md5 = Md5Hex(content)}));
  }
  auto out = RunThrough(in);
  EXPECT_EQ(out.size(), 129u);
  // The match is counted for all 129 results; the limit holds back only the last upload.
  EXPECT_EQ(rpt_.MatchCount, 129);
  EXPECT_EQ(Requests("/v2/deep").size(), 128u) << "the 129th n queues nothing";
}

TEST_F(CloudJudgerTest, ResultsTheAnswerLeavesOutKeepTheirLocalVerdict) {
  answer_ = [](const Items& items) {
    // Index 1 is missing; index 0 comes twice; 99 belongs to no request.
    Answers list = {{items[0].Index, "", "", "", "", ""},
                    {items[2].Index, "", "", "", "", ""},
                    {items[0].Index, "", "b", "", "", ""},
                    {99, "", "b", "", "", ""}};
    nlohmann::ordered_json j = list;
    return HttpResponse{200, {}, j.dump()};
  };
  auto a = Make({.name = "a.php"}), b = Make({.name = "b.php", .type = RTYPE_BLACK}),
       c = Make({.name = "c.php"});
  auto out = RunThrough({a, b, c});
  // The left-out black file is still a finding, after the answered ones.
  EXPECT_EQ(out, (std::vector<ResultPtr>{a, c, b}));
  // The second answer for index 0 says black but comes too late, since the first one has already
  // settled the result.
  EXPECT_EQ(a->Type, RTYPE_SUSP) << "a result is judged once";
  EXPECT_EQ(b->Type, RTYPE_BLACK);
  EXPECT_EQ(rpt_.SuspCount, 2);
  EXPECT_EQ(rpt_.BlackCount, 1);
}

TEST_F(CloudJudgerTest, FailingBatchesPassEveryResultThroughAndLogOnce) {
  LogCapture log;
  answer_ = [](const Items&) { return HttpResponse{500, {}, ""}; };
  std::vector<ResultPtr> in;
  for (int i = 0; i < 600; ++i) {
    RTYPE type = i % 3 == 0 ? RTYPE_BLACK : i % 3 == 1 ? RTYPE_WHITE : RTYPE_SUSP;
    // The fuzzy hash makes the white results go out as well. All 600 are then sent, in two
    // batches; without it the 400 others would fit into one.
    in.push_back(Make({.name = std::to_string(i) + ".php", .type = type, .ssdeep = "3:a:b"}));
  }
  auto out = RunThrough(in);
  // This compares pointers, so the output must hold the very same objects in the same order.
  EXPECT_EQ(out, in) << "unchanged, in order, white ones included";
  // The types repeat every three results, so each occurs 200 times. The report is filled from the
  // local verdicts even though no answer came.
  EXPECT_EQ(rpt_.BlackCount, 200);
  EXPECT_EQ(rpt_.WhiteCount, 200);
  EXPECT_EQ(rpt_.SuspCount, 200);
  EXPECT_EQ(Requests("/v2/scan").size(), 2u);
  // Both batches fail, but the error is written only for one of them.
  EXPECT_EQ(Occurrences(log.text(), "cloud scan error:"), 1u) << log.text();
}

TEST_F(CloudJudgerTest, ServiceThatStopsAnsweringDelaysButNeverHangs) {
  answer_ = [](const Items&) { return HttpResponse{.delay = std::chrono::minutes(5)}; };
  // The client gives up after 200 milliseconds while the server holds its answer for five minutes,
  // so each batch ends in a timeout.
  auto judger = Start(std::chrono::hours(1), std::chrono::milliseconds(200));
  ASSERT_TRUE(judger);
  std::vector<ResultPtr> out;
  std::jthread consumer([&] {
    while (auto r = judger->Output().Pop()) out.push_back(*r);
  });
  // 520 results fill one batch of 512 and leave 8, so the stage has to get through two timeouts
  // and still deliver everything.
  for (int i = 0; i < 520; ++i) judger->Input().Push(Make({.name = std::to_string(i) + ".php"}));
  judger->Close();
  consumer.join();
  EXPECT_EQ(out.size(), 520u);
  EXPECT_EQ(Requests("/v2/scan").size(), 2u);
}

TEST_F(CloudJudgerTest, TimerSendsAPartialBatchWhileResultsWait) {
  auto judger = Start(std::chrono::milliseconds(20));
  ASSERT_TRUE(judger);
  // The results are thrown away, but something has to read them. The thread is joined at the end
  // of the test, before the stage is destroyed, and the Close below is what lets its loop end.
  std::jthread consumer([&] {
    while (judger->Output().Pop()) {
    }
  });
  for (int i = 0; i < 3; ++i) judger->Input().Push(Make({.name = std::to_string(i) + ".php"}));
  // The input stays open: only the timer can send these.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls for the request instead of sleeping a fixed time. The 30 seconds only bound a failing
  // run.
  while (Requests("/v2/scan").empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto scans = Requests("/v2/scan");
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(SentItems(scans[0]).size(), 3u);
  judger->Close();
}

TEST_F(CloudJudgerTest, NoStageWhenTheStatusQueryFails) {
  LogCapture log;
  test::HttpServer html([](const HttpRequest&) { return HttpResponse{200, {}, "<html>"}; });
  // Unlike the other tests this uses the public constructor function, which makes its own client
  // from the options.
  auto judger = NewCloudJudger(NCloudOption{html.BaseUrl(), "cache.db", 128}, &rpt_);
  EXPECT_FALSE(judger.ok());
  judger = NewCloudJudger(NCloudOption{"http://127.0.0.1:1", "cache.db", 128}, &rpt_);
  EXPECT_FALSE(judger.ok());
  // One line for each of the two attempts: a service that answers with something other than JSON,
  // and one that cannot be reached.
  EXPECT_EQ(Occurrences(log.text(), "[webshell.cloud.NewCloudJudger] get cloud status error "), 2u) << log.text();
}

TEST(CloudVerdictLetters, ReadBySubstring) {
  struct Case {
    std::string text;
    // A b anywhere makes the verdict black and rules out white, so "wb" is black only. The n is
    // independent of both: "wn" is white and asks for the deep check. A whole word such as "black"
    // counts through its b.
    bool black, white, deep;
  } cases[] = {
      {"b", true, false, false}, {"w", false, true, false}, {"n", false, false, true},
      {"bn", true, false, true}, {"wb", true, false, false}, {"wn", false, true, true},
      {"", false, false, false}, {"g", false, false, false}, {"black", true, false, false},
  };
  for (const Case& c : cases) {
    CloudVerdict v = ReadCloudVerdict(c.text);
    EXPECT_EQ(v.black, c.black) << c.text;
    EXPECT_EQ(v.white, c.white) << c.text;
    EXPECT_EQ(v.deep, c.deep) << c.text;
  }
}

}  // namespace
}  // namespace qx::engine
