#include "app/new_version.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

// Remote text of any shape: the reading must end, never recurse per
// character, and agree with the pattern's leftmost reading.
TEST(NewVersionTest, ReadsHostileVersionAnswersWithoutFault) {
  const std::string huge(100000, '9');
  struct Case {
    std::string body;
    bool found;
    std::string text;
  } cases[] = {
      {"{\"version\":\"" + huge + "\"}", true, huge},
      {"{\"version\":\"" + std::string(200000, 'a'), false, ""},  // no closing quote
      {"{\"version\":\n\t \"1.2.3\"}", true, "1.2.3"},              // white space spans lines
      {"{\"version\":\"1.2\n3\"}", false, ""},                        // the capture does not
      {"{\"version\":1,\"version\": \"2.0.0\"}", true, "2.0.0"},     // first one that fits
      {"\"version\":\"", false, ""},
      {"\"version\":\"\"", true, ""},
      {std::string(50000, '"') + "\"version\":", false, ""},
  };
  for (const auto& c : cases) {
    auto got = MatchVersionText(c.body);
    ASSERT_EQ(got.ok(), c.found) << c.body.substr(0, 40);
    if (c.found) {
      EXPECT_EQ(*got, c.text);
    }
  }
  // Digits past the integer range saturate rather than overflow.
  EXPECT_TRUE(IsNewer(ParseVersion(huge), ParseVersion("99.0.0")));
  EXPECT_EQ(ParseVersion("1." + huge + ".0").minor, INT64_MAX);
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

  // An answer far beyond any version text is refused, not read into memory.
  test::HttpServer big([](const test::HttpRequest&) {
    test::HttpResponse r;
    r.body = "{\"version\":\"" + std::string(1 << 20, '1') + "\"}";
    return r;
  });
  auto refused = checkNewVersion(big.BaseUrl() + "/v2/version");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status().ToString().find("body larger than"), std::string::npos) << refused.status().ToString();
}

}  // namespace
}  // namespace qx::app
