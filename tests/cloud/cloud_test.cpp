/*
 * Exercises the cloud client against a local HTTP server whose handler supplies canned answers,
 * then compares the returned value or error text and the requests the server recorded. In fixture
 * tests Serve comes first, because it creates both server and client; calling it again replaces
 * both, so the record of requests starts empty. Signature checks pull the timestamp out of the
 * recorded URL and recompute the digest over the unpacked body, so they don't depend on the clock.
 * Tests outside the fixture cover the digest, the time limits and the joining of addresses.
 */
#include "cloud/cloud.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "cloud/compress.h"
#include "qx_settings.h"
#include "support/http_server.h"
#include "support/test_support.h"
#include "util/codec.h"

namespace qx::cloud {
namespace {

using test::HttpRequest;
using test::HttpResponse;
using test::HttpServer;

// Appears as the mid parameter in expected targets and as the second input of the signature. It
// holds hex digits alone, so tests can splice it into a regular expression without escaping.
constexpr char kMid[] = "0123456789abcdef0123456789abcdef";

HttpResponse Json(int status, std::string body) { return HttpResponse{status, {{"Content-Type", "application/json"}}, std::move(body)}; }

// Captures of `pattern` in the request target, which must match it whole.
std::vector<std::string> MatchTarget(const HttpRequest& req, const std::string& pattern) {
  std::smatch m;
  // regex_match has to consume the whole target, so an added, missing or reordered query parameter
  // fails the test.
  if (!std::regex_match(req.target, m, std::regex(pattern))) {
    ADD_FAILURE() << req.target << " does not match " << pattern;
    // ADD_FAILURE doesn't stop the test. Callers that index the captures first assert their
    // number, and the empty vector stops them there.
    return {};
  }
  // m[0] is the whole match and is skipped, so q[0] is the first group. In the signed targets that
  // makes q[0] the timestamp and q[1] the hash.
  return std::vector<std::string>(m.begin() + 1, m.end());
}

std::string Gunzipped(const HttpRequest& req) {
  // ASSERT_ macros need a void function, so a body that can't be unpacked is recorded with
  // EXPECT_TRUE and the caller goes on with an empty string. The test has failed by then even if
  // the caller expects an empty text.
  auto body = GunzipBytes(req.body);
  EXPECT_TRUE(body.ok()) << body.status().ToString();
  return body.ok() ? *body : "";
}

// A gzip body goes with its encoding and compressed length and no type.
void ExpectGzipHeaders(const HttpRequest& req) {
  EXPECT_EQ(req.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(req.Header("Content-Length"), std::to_string(req.body.size()));
  EXPECT_EQ(req.Header("Content-Type"), "");
}

// Holds one server and one client per test. Both pointers are null until Serve runs, and members
// are destroyed in reverse order, so the client goes away before the server it talks to.
class CloudTest : public testing::Test {
 protected:
  // A fresh server with `handler` and a client for it.
  void Serve(std::function<HttpResponse(const HttpRequest&)> handler) {
    // The server has to exist before the client, which takes its base address.
    server_ = std::make_unique<HttpServer>(std::move(handler));
    cloud_ = std::make_unique<Cloud>(server_->BaseUrl(), kMid, std::chrono::seconds(5));
  }
  // Reports any count other than one, but returns an empty request when there is none, so the
  // caller's checks fail instead of reading past the vector.
  HttpRequest OnlyRequest() {
    auto reqs = server_->Requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? HttpRequest{} : reqs[0];
  }

  test::TempDir tmp_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<Cloud> cloud_;
};

TEST(GenSignature, DigestsTheFieldsInOrderWithoutSeparators) {
  EXPECT_EQ(GenSignature("key", "mid", "1700000000", "uid", "body"), Md5Hex("keymid1700000000uidbody"));
  // The input is "kmtu" with nothing after it. The expected digest is a literal, so unlike the
  // line above this doesn't rely on Md5Hex being right.
  EXPECT_EQ(GenSignature("k", "m", "t", "u", ""), "30f59d54599e29ef61550776b5ff7212");
  // Same second, different bodies: only the body makes them differ.
  EXPECT_NE(GenSignature("k", "m", "1", "u", "[1]"), GenSignature("k", "m", "1", "u", "[2]"));
}

TEST_F(CloudTest, ScanSendsSignedGzipArrayAndReadsTheAnswer) {
  // The "extra" key has no counterpart in the record expected below, so decoding has to ignore
  // unknown keys. "catagory" is the spelling the decoder must accept, since "shell" has to arrive
  // in the result.
  Serve([](const HttpRequest&) {
    return Json(200, R"([{"index":7,"md5":"aa","result":"bn","catagory":"shell","lang":"php","rule":"r1","extra":1}])");
  });
  std::vector<ScanReqItem> items = {
      {.Index = 7, .Name = "a.php", .Md5 = "aa", .Size = 10, .Ssdeep = "3:ab:cd", .Result = "g", .Rule = "r1"},
      {.Index = 8, .Name = "", .Md5 = "bb", .Size = 0, .Ssdeep = "", .Result = "", .Rule = ""},
  };
  auto got = cloud_->Scan(items);
  ASSERT_TRUE(got.ok()) << got.status().ToString();
  // Two items go out and one comes back: the result has the length of the answer, not of the
  // request.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], (ScanRespItem{7, "aa", "bn", "shell", "php", "r1"}));

  HttpRequest req = OnlyRequest();
  EXPECT_EQ(req.method, "POST");
  auto q = MatchTarget(req, std::string("/v2/scan\\?mid=") + kMid + "&uid=1000000&t=(\\d+)&hash=([0-9a-f]{32})");
  ASSERT_EQ(q.size(), 2u);
  ExpectGzipHeaders(req);
  const std::string body = Gunzipped(req);
  // Empty "name" and "ssdeep" are left out; empty "result" and "rule" stay.
  EXPECT_EQ(body,
            R"([{"index":7,"name":"a.php","md5":"aa","size":10,"ssdeep":"3:ab:cd","result":"g","rule":"r1"},)"
            R"({"index":8,"md5":"bb","size":0,"result":"","rule":""}])");
  // The signature covers the JSON before compression. Signing the gzip bytes would give another
  // hash.
  EXPECT_EQ(q[1], GenSignature(settings::kCloudScanKey, kMid, q[0], "1000000", body));
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // The clock may tick between the call and this check, hence a tolerance of five seconds instead
  // of equality.
  EXPECT_NEAR(std::stoll(q[0]), now.count(), 5);
}

TEST_F(CloudTest, ListQueryAndEventsAreSignedWithTheirOwnTexts) {
  Serve([](const HttpRequest& req) {
    // One handler serves both operations and picks the answer by path, so the two requests land in
    // the same record, in call order.
    if (req.Path() == "/v2/bwlist") return Json(200, R"({"b":["aa"],"n":["cc"]})");
    return Json(200, R"({"status":0,"message":"ok"})");
  });
  auto list = cloud_->QueryBWListFromCloud({"aa", "bb", "cc"});
  ASSERT_TRUE(list.ok()) << list.status().ToString();
  // The answer names only "b" and "n", which fill the first and the last list. The two keys it
  // leaves out must give empty lists, not an error.
  EXPECT_EQ(*list, (Md5ListResp{{"aa"}, {}, {}, {"cc"}}));
  ASSERT_TRUE(cloud_->ReportEvent("scan_result", R"({"b_count":1})", "1.8.3 x").ok());

  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Here t stands before uid, the reverse of the scan and heartbeat targets. Since uid is fixed
  // text without a group, the captures keep their positions.
  auto q = MatchTarget(reqs[0], std::string("/v2/bwlist\\?mid=") + kMid + "&t=(\\d+)&uid=1000000&hash=([0-9a-f]{32})");
  ASSERT_EQ(q.size(), 2u);
  ExpectGzipHeaders(reqs[0]);
  EXPECT_EQ(Gunzipped(reqs[0]), R"({"md5s":["aa","bb","cc"]})");
  EXPECT_EQ(q[1], GenSignature(settings::kCloudListKey, kMid, q[0], "1000000", Gunzipped(reqs[0])));

  q = MatchTarget(reqs[1], std::string("/v2/heartbeat\\?mid=") + kMid + "&uid=1000000&t=(\\d+)&hash=([0-9a-f]{32})");
  ASSERT_EQ(q.size(), 2u);
  ExpectGzipHeaders(reqs[1]);
  const std::string event = Gunzipped(reqs[1]);
  // The event data travels as a JSON string, not as a nested object, so its inner quotes are
  // escaped once more.
  EXPECT_EQ(event, R"({"version":"1.8.3 x","data":"{\"b_count\":1}","event":"scan_result"})");
  EXPECT_EQ(q[1], GenSignature(settings::kCloudEventKey, kMid, q[0], "1000000", event));
}

TEST_F(CloudTest, StatusQueryCountsEveryDecodableAnswerAsSuccess) {
  // Only the 200 rows depend on the body: a 404 with plain text succeeds with an empty App, while
  // a 200 with "<html>" fails to decode.
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string app;
  } cases[] = {
      {200, R"({"app":"1.9.0","version":"1.9.0"})", true, "1.9.0"},
      {404, "not found", true, ""},
      {500, "", true, ""},
      {204, "", true, ""},
      {200, "<html>", false, ""},
  };
  for (const Case& c : cases) {
    // A new server for each row keeps the count in OnlyRequest at one.
    Serve([&](const HttpRequest&) { return HttpResponse{c.status, {}, c.body}; });
    auto v = cloud_->GetServerStatus();
    EXPECT_EQ(v.ok(), c.ok) << c.status << " " << c.body;
    if (v.ok()) {
      EXPECT_EQ(v->App, c.app);
    }
    HttpRequest req = OnlyRequest();
    EXPECT_EQ(req.method, "GET");
    // The target is compared as a whole, so the status query must carry neither a timestamp nor a
    // hash.
    EXPECT_EQ(req.target, std::string("/v2/version?mid=") + kMid);
  }
}

TEST_F(CloudTest, ScanAndListAnswersOtherThan200AreFailures) {
  // A non-2xx status is its own error naming status and address (no query),
  // with the service's message when the body carries one; a 2xx other than
  // 200 still fails with the (empty) decoded message.
  struct Case {
    int status;
    std::string body;
    std::string error;  // "*" for any non-empty decoding error; "@" stands for the address
  } cases[] = {
      {201, "[]", ""},  // decoded as the answer record: no message
      {204, "", ""},
      {403, R"({"status":403,"message":"bad signature"})", "HTTP 403 from @: bad signature"},
      {500, "", "HTTP 500 from @"},
      {502, "<html><body>Bad Gateway</body></html>", "HTTP 502 from @"},
      {200, "{oops", "*"},
  };
  for (const Case& c : cases) {
    Serve([&](const HttpRequest& req) {
      // The list answer is an object, the scan answer a list.
      std::string body = c.body;
      if (req.Path() == "/v2/bwlist" && body == "[]") body = "{}";
      return HttpResponse{c.status, {}, body};
    });
    auto scan = cloud_->Scan({ScanReqItem{.Md5 = "aa"}});
    auto list = cloud_->QueryBWListFromCloud({"aa"});
    // Pairs each status with its path, so that one table serves both operations and the expected
    // address can be built from it.
    const std::pair<Status, std::string> answers[] = {{scan.status(), "/v2/scan"}, {list.status(), "/v2/bwlist"}};
    for (const auto& [st, path] : answers) {
      ASSERT_FALSE(st.ok()) << c.status;
      std::string want = c.error;
      // For "HTTP 500 from @" the scan row expects "HTTP 500 from " followed by the base address
      // and "/v2/scan", with no query behind it.
      if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, server_->BaseUrl() + path);
      // For 201 and 204 the expected text is empty: a failed status can print as nothing, so
      // callers have to ask ok() and not look at the text.
      if (c.error == "*")
        EXPECT_FALSE(st.ToString().empty()) << c.status;
      else
        EXPECT_EQ(st.ToString(), want) << c.status;
    }
  }
}

// Answers of any size come from the network: each call reads a bounded body
// and refuses the rest without holding it.
TEST_F(CloudTest, AnswerLargerThanTheCapIsRefused) {
  Serve([](const HttpRequest&) {
    HttpResponse r;
    // Three MiB of blanks between brackets is still a valid empty JSON array, so a parser alone
    // would accept it and only the size limit can refuse it.
    r.body = "[" + std::string(3 << 20, ' ') + "]";
    return r;
  });
  auto scan = cloud_->Scan({ScanReqItem{.Md5 = "aa"}});
  ASSERT_FALSE(scan.ok());
  EXPECT_NE(scan.status().ToString().find("body larger than"), std::string::npos) << scan.status().ToString();
  EXPECT_FALSE(cloud_->GetServerStatus().ok());
  // A decode answer whose compressed text inflates far beyond any script.
  Serve([](const HttpRequest&) {
    // Forty MiB of one letter deflate about a thousandfold, so the answer itself stays small. The
    // refusal has to come from the limit on unpacked data, which is why the text looked for
    // differs from the one above.
    return Json(200, EncodeJson(DecodeResp{Base64EncodeRaw(ZlibCompress(std::string(40 << 20, 'x')))}));
  });
  auto file = tmp_.Write("d.php", "<?php ?>");
  auto decoded = cloud_->DecodePHP(file.string());
  ASSERT_FALSE(decoded.ok());
  EXPECT_NE(decoded.status().ToString().find("more than"), std::string::npos) << decoded.status().ToString();
}

TEST_F(CloudTest, EventAnswersOtherThan200CarryTheServiceStatus) {
  Serve([](const HttpRequest&) { return Json(500, R"({"status":7,"message":"full"})"); });
  // The number in the message is the status from the JSON body, 7, not the HTTP code 500.
  EXPECT_EQ(cloud_->ReportEvent("e", "d", "v").ToString(), "http return(7),message(full)");
  // A 202 counts as a failure too, although it is a 2xx code.
  Serve([](const HttpRequest&) { return Json(202, R"({"status":1,"message":"later"})"); });
  EXPECT_EQ(cloud_->ReportEvent("e", "d", "v").ToString(), "http return(1),message(later)");
}

TEST_F(CloudTest, DeepCheckSizeLimitAndUpload) {
  // The upload succeeds on a 200 whose body isn't JSON, so success must not depend on decoding the
  // answer.
  Serve([](const HttpRequest&) { return Json(200, "not json either"); });
  // The limit is inclusive: a file of exactly kDeepCheckLimit bytes is sent, and one byte more is
  // refused below with 2097153, that is 2 * 1024 * 1024 + 1.
  const std::string at_limit(static_cast<size_t>(kDeepCheckLimit), 'a');
  auto path = tmp_.Write("limit.php", at_limit);
  const std::string m5 = Md5Hex(at_limit);
  ASSERT_TRUE(cloud_->DeepCheck(path.string(), m5).ok());
  HttpRequest req = OnlyRequest();
  // In this target the hash is the MD5 of the file itself, not a signature, so it can be written
  // into the pattern directly.
  MatchTarget(req, std::string("/v2/deep\\?mid=") + kMid + "&uid=1000000&t=\\d+&hash=" + m5);
  ExpectGzipHeaders(req);
  EXPECT_EQ(Gunzipped(req), at_limit);

  auto over = tmp_.Write("over.php", at_limit + "a");
  // "m6" isn't the digest of this file either, yet the error must name the size: the size check
  // comes before the comparison of content.
  EXPECT_EQ(cloud_->DeepCheck(over.string(), "m6").ToString(), "deepcheck size overlimit=2097153");
  EXPECT_EQ(cloud_->DeepCheck((tmp_.path() / "missing").string(), "m7").ok(), false);
  EXPECT_EQ(server_->RequestCount(), 1u) << "refused files are not sent";

  auto empty = tmp_.Write("empty.php", "");
  // The same server is still in use, so this upload is the second request on record.
  ASSERT_TRUE(cloud_->DeepCheck(empty.string(), Md5Hex("")).ok());
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[1].body.empty()) << "an empty file is still one gzip stream";
  EXPECT_EQ(Gunzipped(reqs[1]), "");
}

// The upload names a file of a tree other users write to: what it sends must
// be the bytes that were judged. A link or FIFO put in the file's place, or
// new content, is refused before any request.
TEST_F(CloudTest, DeepCheckSendsOnlyTheJudgedBytes) {
  Serve([](const HttpRequest&) { return Json(200, "{}"); });
  const std::string shell = "<?php @eval($_POST['a']); ?>";
  auto secret = tmp_.Write("secret", "root:$6$hash:19000:0:99999:7:::");
  auto link = tmp_.path() / "link.php";
  std::filesystem::create_symlink(secret, link);
  auto fifo = tmp_.path() / "fifo.php";
  // Nobody writes to the FIFO, and an ordinary blocking open for reading would wait for a writer.
  // The call below has to fail without hanging.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto changed = tmp_.Write("changed.php", "<?php echo 'now harmless'; ?>");
  struct Case {
    std::filesystem::path path;
    const char* why;
  } cases[] = {
      {link, "a link to another file"},
      {fifo, "a FIFO"},
      {changed, "content other than the judged"},
      {tmp_.path(), "a directory"},
  };
  // Each path is offered with the digest of `shell`, which none of them holds.
  for (const auto& c : cases) EXPECT_FALSE(cloud_->DeepCheck(c.path.string(), Md5Hex(shell)).ok()) << c.why;
  EXPECT_EQ(server_->RequestCount(), 0u);
  auto same = tmp_.Write("same.php", shell);
  // A regular file with the matching content goes through, which shows that the refusals above
  // come from the paths and contents and not from the digest.
  EXPECT_TRUE(cloud_->DeepCheck(same.string(), Md5Hex(shell)).ok());
  EXPECT_EQ(server_->RequestCount(), 1u);
}

TEST_F(CloudTest, DeepCheckFailureCarriesTheServiceStatus) {
  auto path = tmp_.Write("a.php", "x");
  Serve([](const HttpRequest&) { return Json(500, R"({"status":9,"message":"no room"})"); });
  EXPECT_EQ(cloud_->DeepCheck(path.string(), Md5Hex("x")).ToString(), "http return(9),message(no room)");
  Serve([](const HttpRequest&) { return HttpResponse{503, {}, "busy"}; });
  // "busy" can't be decoded, so status and message keep their empty values. The HTTP code 503
  // doesn't show up in the text, unlike in the errors of Scan.
  EXPECT_EQ(cloud_->DeepCheck(path.string(), Md5Hex("x")).ToString(), "http return(0),message()");
}

TEST_F(CloudTest, DecodePhpSendsZlibBase64AndDecodesTheAnswer) {
  const std::string script = "<?php echo 'hello'; ?>";
  const std::string decoded = "echo 'decoded';";
  Serve([&](const HttpRequest&) {
    // The answer is packed the same way as the script in the request: zlib first, then Base64
    // without padding.
    return Json(200, EncodeJson(DecodeResp{Base64EncodeRaw(ZlibCompress(decoded))}));
  });
  auto path = tmp_.Write("a.php", script);
  auto got = cloud_->DecodePHP(path.string());
  ASSERT_TRUE(got.ok()) << got.status().ToString();
  EXPECT_EQ(*got, decoded);

  HttpRequest req = OnlyRequest();
  // The address carries the MD5 of the unpacked script and a timestamp, but no mid, uid or
  // signature.
  MatchTarget(req, "/v2/decode/php\\?filehash=" + Md5Hex(script) + "&t=\\d+");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Content-Encoding"), "");
  DecodeReq sent;
  ASSERT_TRUE(DecodeJson(req.body, &sent).ok());
  EXPECT_EQ(sent.Type_, "php");
  EXPECT_EQ(sent.Message, Md5Hex(script));
  EXPECT_EQ(sent.Data.find('='), std::string::npos) << "no padding";
  auto packed = Base64DecodeRaw(sent.Data);
  ASSERT_TRUE(packed.ok());
  EXPECT_EQ(*ZlibDecompress(*packed), script);

  // One byte over the limit, 1024 * 1024 + 1 = 1048577, is refused with the size in the message.
  auto big = tmp_.Write("big.php", std::string(static_cast<size_t>(kDecodePhpLimit) + 1, 'x'));
  EXPECT_EQ(cloud_->DecodePHP(big.string()).status().ToString(), "DecodePHP size overlimit=1048577");
  Serve([](const HttpRequest&) { return Json(400, R"({"status":4,"message":"bad"})"); });
  EXPECT_EQ(cloud_->DecodePHP(path.string()).status().ToString(), "http return(4),message(bad)");
}

TEST_F(CloudTest, DumpHandsOverTheRawAnswer) {
  const std::string packed = gzipBytes("table");
  Serve([&](const HttpRequest&) { return HttpResponse{200, {{"Content-Encoding", "gzip"}}, packed}; });
  auto got = cloud_->Dump("all", true);
  ASSERT_TRUE(got.ok()) << got.status().ToString();
  EXPECT_EQ(got->status, 200);
  // The body must still be compressed, and the Content-Encoding header checked next has to come
  // along, or the receiver couldn't tell how to unpack it.
  EXPECT_EQ(got->body, packed);
  EXPECT_NE(std::find(got->headers.begin(), got->headers.end(), std::make_pair(std::string("Content-Encoding"), std::string("gzip"))),
            got->headers.end());
  HttpRequest req = OnlyRequest();
  auto q = MatchTarget(req, std::string("/v2/dump\\?mid=") + kMid + "&uid=1000000&t=(\\d+)&hash=([0-9a-f]{32})&type=all");
  ASSERT_EQ(q.size(), 2u);
  // The type parameter follows the hash and isn't part of the signed text; with no request body
  // the last input is empty.
  EXPECT_EQ(q[1], GenSignature(settings::kCloudDumpKey, kMid, q[0], "1000000", ""));
  EXPECT_EQ(req.Header("Accept-Encoding"), "gzip");
  EXPECT_TRUE(req.body.empty());
}

TEST_F(CloudTest, LocalListQueriesNeverContactTheService) {
  Serve([](const HttpRequest&) { return Json(200, "{}"); });
  EXPECT_EQ(*cloud_->QueryBWList({"aa"}), Md5ListResp{});
  EXPECT_EQ(*cloud_->QueryBWListFromLocal({"aa"}), Md5ListResp{});
  // Counting connections is stricter than counting requests: even one opened and left unused would
  // fail the test.
  EXPECT_EQ(server_->ConnectionCount(), 0u);
}

TEST_F(CloudTest, ConcurrentRequestsKeepTheirOwnBodies) {
  Serve([](const HttpRequest&) { return Json(200, "[]"); });
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { EXPECT_TRUE(cloud_->Scan({ScanReqItem{.Index = i, .Md5 = std::to_string(i)}}).ok()); });
  // Destroying a jthread joins it, so all eight calls have finished before the requests are read.
  threads.clear();
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 8u);
  std::set<std::string> md5s;
  for (const HttpRequest& req : reqs) {
    auto q = MatchTarget(req, std::string("/v2/scan\\?mid=") + kMid + "&uid=1000000&t=(\\d+)&hash=([0-9a-f]{32})");
    ASSERT_EQ(q.size(), 2u);
    std::vector<ScanReqItem> items;
    ASSERT_TRUE(DecodeJson(Gunzipped(req), &items).ok());
    ASSERT_EQ(items.size(), 1u);
    md5s.insert(items[0].Md5);
    EXPECT_EQ(q[1], GenSignature(settings::kCloudScanKey, kMid, q[0], "1000000", Gunzipped(req)));
  }
  // Eight different digests show that no body was sent twice or overwritten by another thread. The
  // signature check in the loop ties each URL to its own body.
  EXPECT_EQ(md5s.size(), 8u);
}

TEST(CloudTimeout, ServiceThatNeverAnswersFailsAtTheTenSecondLimit) {
  HttpServer server([](const HttpRequest&) { return HttpResponse{.delay = std::chrono::minutes(5)}; });
  auto cloud = NewCloudApi("cache.db", server.BaseUrl());
  ASSERT_TRUE(cloud.ok());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*cloud)->GetServerStatus().ok());
  const auto waited = std::chrono::steady_clock::now() - start;
  // The caller passes no time limit, so this measures the built-in one. The bounds leave a second
  // below ten and ample room above for a slow machine.
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_LT(waited, std::chrono::seconds(20));
}

TEST(CloudTimeout, EveryOperationGivesUpAtItsLimit) {
  HttpServer server([](const HttpRequest&) { return HttpResponse{.delay = std::chrono::minutes(5)}; });
  test::TempDir tmp;
  auto file = tmp.Write("a.php", "<?php ?>").string();
  Cloud cloud(server.BaseUrl(), kMid, std::chrono::milliseconds(200));
  EXPECT_FALSE(cloud.GetServerStatus().ok());
  EXPECT_FALSE(cloud.Scan({ScanReqItem{}}).ok());
  EXPECT_FALSE(cloud.QueryBWListFromCloud({"a"}).ok());
  EXPECT_FALSE(cloud.ReportEvent("e", "d", "v").ok());
  // The digest has to match the file, or the call would fail before sending and the count below
  // would be six.
  EXPECT_FALSE(cloud.DeepCheck(file, Md5Hex("<?php ?>")).ok());
  EXPECT_FALSE(cloud.Dump("t", false).ok());
  EXPECT_FALSE(cloud.DecodePHP(file).ok());
  // Seven recorded requests show that each call reached the server and failed by waiting, not by
  // an earlier refusal.
  EXPECT_EQ(server.RequestCount(), 7u);
}

TEST(ResolveReference, RelativeAddressesFollowUrlRules) {
  EXPECT_EQ(*ResolveReference("http://h:1", "v2/version?mid=x"), "http://h:1/v2/version?mid=x");
  EXPECT_EQ(*ResolveReference("https://h", "v2/heartbeat?a=1&b=2"), "https://h/v2/heartbeat?a=1&b=2");
  // Without a trailing slash, "api" is the last segment of the base path, and a relative reference
  // replaces it.
  EXPECT_EQ(*ResolveReference("http://h/api", "v2/version"), "http://h/v2/version");
  EXPECT_FALSE(ResolveReference("", "v2/version").ok());
}

}  // namespace
}  // namespace qx::cloud
