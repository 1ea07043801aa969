#include "app/new_version.h"

#include <gtest/gtest.h>

#include "support/http_server.h"

namespace qx::app {
namespace {

TEST(NewVersionTest, ComparesThreeNumbers) {
  const VersionNumber current = ParseVersion("1.8.3");
  struct Case {
    const char* text;
    bool newer;
  } cases[] = {
      {"1.8.3", false}, {"1.9", true},     {"v1.9.0", false}, {"1.8.2", false},
      {"2", true},      {" 1.8.4", true},  {"1.10.0", true},  {"1.8.3.9", false},
      {"", false},      {"1.8.x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNewer(ParseVersion(c.text), current), c.newer) << c.text;
  VersionNumber b = ParseVersion("1.9.0 beta2 extra", true);
  EXPECT_EQ(b.build, "beta2");
  EXPECT_EQ(b.minor, 9);
}

TEST(NewVersionTest, MatchesVersionMemberGreedily) {
  EXPECT_EQ(*MatchVersionText("{\"version\": \"1.9.0\"}"), "1.9.0");
  EXPECT_EQ(*MatchVersionText("{\n  \"version\":\"1.9.0\",\n  \"x\": \"y\"\n}"), "1.9.0");
  // One line: the capture runs to the line's last quote.
  EXPECT_EQ(*MatchVersionText("{\"version\":\"1.9.0\",\"url\":\"u\"}"), "1.9.0\",\"url\":\"u");
  EXPECT_EQ(MatchVersionText("{\"ver\":\"1\"}").status().ToString(), "not match version text");
}

TEST(NewVersionTest, QueriesTheService) {
  test::HttpServer ok([](const test::HttpRequest& req) {
    test::HttpResponse r;
    r.body = req.Path() == "/v2/version" ? "{\"version\":\"1.9.1\"}" : "";
    r.status = req.Path() == "/v2/version" ? 200 : 404;
    return r;
  });
  EXPECT_EQ(*checkNewVersion(ok.BaseUrl() + "/v2/version"), "1.9.1");
  EXPECT_EQ(checkNewVersion(ok.BaseUrl() + "/other").status().ToString(), "Server InvalidResponse Code");
  EXPECT_FALSE(checkNewVersion("http://127.0.0.1:1/v2/version").ok());
}

}  // namespace
}  // namespace qx::app
