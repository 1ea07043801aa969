/*
 * Checks the crash record as exact JSON text, its delivery as a signed event, and the stack frames
 * that feed it. The record tests pass in configuration, failure and host, so their output is
 * fixed; the delivery tests go through CrashReport, which takes its configuration from an earlier
 * SetCrashConfig call. The stack tests resolve the frames of the running process and split printed
 * function names into scope and method.
 */
#include "cloud/crash_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "cloud/cloud.h"
#include "cloud/device_id.h"
#include "qx_settings.h"
#include "support/http_server.h"

namespace qx::cloud {
namespace {

using test::HttpRequest;
using test::HttpResponse;
using test::HttpServer;

// mktime reads these fields as local time and the record prints local time again, so the expected
// 2024-03-05T07:08:09 holds in whatever zone the test runs. Months count from zero, so 2 is March,
// and tm_isdst = -1 leaves daylight saving to the library.
CrashHost FixedHost() {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  t.tm_isdst = -1;
  return CrashHost{"web01", 4, std::chrono::system_clock::from_time_t(std::mktime(&t))};
}

TEST(CrashRecord, ErrorWithFramesKeepsMemberOrderAndOmitsEmptyOnes) {
  CrashConfig cfg{"http://svc", "", "1.8.3 qx#linux-amd64.c884f6c", "qx"};
  CrashFailure failure{true, "boom", {{12, "qx::app", "scan_cmd.cpp", "run(int)"}, {0, "", "", "0x1234"}}};
  std::string json = CrashRecord(cfg, "mid0", "scan", failure, {}, FixedHost()).dump();
  EXPECT_EQ(json,
            R"j({"occurredOn":"2024-03-05T07:08:09Z","details":{"machineName":"web01",)j"
            R"j("client":{"identifier":"qx","version":"1.8.3 qx#linux-amd64.c884f6c"},)j"
            R"j("error":{"message":"boom","stackTrace":[{"lineNumber":12,"className":"qx::app",)j"
            R"j("fileName":"scan_cmd.cpp","methodName":"run(int)"},{"methodName":"0x1234"}]},)j"
            R"j("environment":{"processorCount":4,"osVersion":"linux","architecture":"amd64"},)j"
            R"j("userCustomData":"scan","request":{},"response":{},"user":{},"context":{}}})j");
}

TEST(CrashRecord, ValueThatIsNoErrorGivesAnEmptyErrorObject) {
  CrashConfig cfg{"http://svc", "", "", ""};
  // The first member is false, so neither the message nor the frame given here may reach the
  // record.
  CrashFailure failure{false, "unknown exception", {{1, "a", "b.cpp", "c()"}}};
  auto j = CrashRecord(cfg, "mid0", "main", failure, {"t1", "t2"}, FixedHost());
  EXPECT_EQ(j["details"]["error"].dump(), "{}");
  // Without a product name the device identifier names the client.
  EXPECT_EQ(j["details"]["client"].dump(), R"({"identifier":"mid0"})");
  EXPECT_EQ(j["details"]["tags"].dump(), R"(["t1","t2"])");
}

TEST(CrashRecord, OccurredOnIsLocalTimeWithAZ) {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  // The formatted text takes 20 characters plus the terminator. The Z is a literal in the format
  // and converts nothing.
  char want[32];
  std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%SZ", &local);
  EXPECT_EQ(OccurredOn(now), want);
}

TEST(CrashReport, PostsSignedPlainJsonCrashEvent) {
  HttpServer server([](const HttpRequest&) { return HttpResponse{200, {}, R"({"status":0})"}; });
  // CrashReport has no configuration parameter, so this call must come first. It also has to
  // follow the server, whose address it needs.
  SetCrashConfig({server.BaseUrl(), "", "1.8.3 test", "qx"});
  ASSERT_TRUE(CrashReport("scan render", CrashFailure{true, "bad", {}}).ok());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const HttpRequest& req = reqs[0];
  std::smatch m;
  // m points into req.target, so `reqs` has to stay alive while the captures are used.
  ASSERT_TRUE(std::regex_match(req.target, m,
                               std::regex("/v2/heartbeat\\?mid=" + GetDeviceMID() +
                                          "&uid=1000000&t=(\\d+)&hash=([0-9a-f]{32})")))
      << req.target;
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Content-Encoding"), "");
  // The body goes out uncompressed, so the signature is recomputed over the received bytes as they
  // are.
  EXPECT_EQ(m[2].str(), GenSignature(settings::kCloudEventKey, GetDeviceMID(), m[1].str(), "1000000", req.body));
  Event event;
  ASSERT_TRUE(DecodeJson(req.body, &event).ok());
  EXPECT_EQ(event.Event, "crash");
  EXPECT_EQ(event.Version, "1.8.3 test");
  // Data is a string that itself holds JSON, hence the second parse.
  auto data = nlohmann::json::parse(event.Data);
  EXPECT_EQ(data["details"]["userCustomData"], "scan render");
  EXPECT_EQ(data["details"]["error"]["message"], "bad");
}

TEST(CrashReport, UnreachableServiceIsOnlyAnError) {
  SetCrashConfig({"http://127.0.0.1:1", "", "v", "qx"});
  EXPECT_FALSE(CrashReport("main", CrashFailure{true, "x", {}}).ok());
}

// Inlining would remove this function's own frame, which the test expects first when CaptureStack
// gets 0.
[[gnu::noinline]] std::vector<StackFrame> FramesHere() {
  auto frames = SymbolizeFrames(getpid(), CaptureStack(0), false);
  asm volatile("");  // keeps the call out of tail position
  return frames;
}

TEST(StackTrace, NamesTheFunctionsOfTheCurrentStack) {
  auto frames = FramesHere();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].methodName, "FramesHere()");
  EXPECT_EQ(frames[0].className, "qx::cloud::(anonymous namespace)");
  // Line information exists only in builds with debugging information.
  if (!frames[0].fileName.empty()) {
    EXPECT_EQ(frames[0].fileName, "crash_report_test.cpp");
    EXPECT_GT(frames[0].lineNumber, 0);
  }
}

// The split falls at the last "::" outside brackets: in "void qx::f<a::b>(a::b*)" those inside <>
// and () don't count, and the return type is dropped, leaving "qx" and "f<a::b>(a::b*)". In
// "operator()() const" the first pair of parentheses belongs to the name.
TEST(StackTrace, SplitsScopeFromFunction) {
  struct Case {
    std::string full, scope, method;
  } cases[] = {
      {"qx::engine::NScan::Run()", "qx::engine::NScan", "Run()"},
      {"main", "", "main"},
      {"std::vector<int, std::allocator<int> >::push_back(int const&)", "std::vector<int, std::allocator<int> >",
       "push_back(int const&)"},
      {"qx::app::Main(int, char**)::{lambda()#1}::operator()() const", "qx::app::Main(int, char**)::{lambda()#1}",
       "operator()() const"},
      {"void qx::f<a::b>(a::b*)", "qx", "f<a::b>(a::b*)"},
  };
  for (const Case& c : cases) {
    std::string scope, method;
    SplitFunctionName(c.full, &scope, &method);
    EXPECT_EQ(scope, c.scope) << c.full;
    EXPECT_EQ(method, c.method) << c.full;
  }
}

}  // namespace
}  // namespace qx::cloud
