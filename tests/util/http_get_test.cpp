/*
 * Runs Get, GetPartial and UnresolvableHost against small in-process servers. Most tests give an
 * HttpServer a handler that shapes the response, send a request to its BaseUrl and check the
 * result. A result that is not ok means that the transfer failed; an HTTP error status does not
 * count as that.
 */
#include "util/http_get.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "support/http_server.h"

namespace qx::http {
namespace {

using namespace std::chrono_literals;
using test::HttpRequest;
using test::HttpResponse;
using test::HttpServer;

TEST(HttpGetTest, ReturnsStatusAndBodyWhateverTheStatus) {
  HttpServer server([](const HttpRequest& req) {
    // Path() leaves out the query, so "/iso?x=1" matches here, while the recorded target further
    // down keeps it.
    if (req.Path() == "/iso") return HttpResponse{200, {}, "cn"};
    return HttpResponse{404, {{"Content-Type", "text/plain"}}, "no such page\n"};
  });
  auto ok = Get(server.BaseUrl() + "/iso?x=1", 5s);
  ASSERT_TRUE(ok.ok()) << ok.status().ToString();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "cn");

  auto missing = Get(server.BaseUrl() + "/other", 5s);
  ASSERT_TRUE(missing.ok()) << missing.status().ToString();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no such page\n");

  auto requests = server.Requests();
  // Stops the test before the indexing below if a request is missing.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/iso?x=1");
}

TEST(HttpGetTest, FollowsRedirects) {
  HttpServer server([](const HttpRequest& req) {
    // The Location has no host, so Get must resolve it against the URL it asked for.
    if (req.Path() == "/old") return HttpResponse{302, {{"Location", "/new"}}, ""};
    return HttpResponse{200, {}, "moved here"};
  });
  auto r = Get(server.BaseUrl() + "/old", 5s);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(r->body, "moved here");
}

TEST(HttpGetTest, GivesUpAtTheTimeLimit) {
  HttpServer server([](const HttpRequest&) {
    HttpResponse r{200, {}, "late"};
    r.delay = 30s;  // the server's destructor cuts this short
    return r;
  });
  // The limit of 200 ms runs out long before the 30 s delay, and the error must name the URL.
  auto r = Get(server.BaseUrl() + "/iso", 200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().ToString().find("/iso"), std::string::npos) << r.status().ToString();
}

TEST(HttpGetTest, ConnectionRefusedIsAnError) {
  std::string url;
  {
    HttpServer gone([](const HttpRequest&) { return HttpResponse{}; });
    // The URL has to be saved inside the block, because the server is gone when the block ends.
    url = gone.BaseUrl() + "/iso";
  }
  auto r = Get(url, 5s);
  EXPECT_FALSE(r.ok());
}

// GetPartial forgives a body that is cut short, but not a missing response.
TEST(HttpGetTest, NoAnswerIsAnError) {
  HttpServer server([](const HttpRequest&) {
    HttpResponse r;
    r.no_answer = true;
    return r;
  });
  EXPECT_FALSE(Get(server.BaseUrl() + "/iso", 5s).ok());
  EXPECT_FALSE(GetPartial(server.BaseUrl() + "/iso", 5s).ok());
}

TEST(HttpGetTest, BodyCutShortFailsGetButGetPartialKeepsWhatArrived) {
  HttpServer server([](const HttpRequest&) {
    // The header promises 10 bytes and the body has 2, so the transfer ends early.
    return HttpResponse{200, {{"Content-Length", "10"}}, "tw"};
  });
  EXPECT_FALSE(Get(server.BaseUrl() + "/iso", 5s).ok());
  auto partial = GetPartial(server.BaseUrl() + "/iso", 5s);
  ASSERT_TRUE(partial.ok()) << partial.status().ToString();
  EXPECT_EQ(partial->status, 200);
  EXPECT_EQ(partial->body, "tw");
}

TEST(HttpGetTest, RejectsOtherSchemes) {
  auto r = Get("file:///etc/hostname", 1s);
  EXPECT_FALSE(r.ok());
}

TEST(HttpGetTest, ReservedInvalidNamesNeverResolve) {
  const struct {
    const char* url;
    const char* host;  // nullptr: an ordinary name
  } cases[] = {
      {"https://cloud.qx.invalid/v2/version?mid=1", "cloud.qx.invalid"},
      {"http://Country.QX.Invalid:8080/iso", "Country.QX.Invalid"},
      {"http://invalid./x", "invalid."},
      {"http://invalid/", "invalid"},
      {"http://invalid.example.com/", nullptr},
      {"http://notinvalid/", nullptr},
      {"http://127.0.0.1:9/iso", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The name counts as reserved when its last label is "invalid", in any letter case and with or
    // without a final dot. The host comes back spelled as in the URL, without the port.
    const auto host = UnresolvableHost(c.url);
    if (c.host == nullptr) {
      EXPECT_FALSE(host.has_value());
    } else {
      ASSERT_TRUE(host.has_value());
      EXPECT_EQ(*host, c.host);
    }
  }
  // No lookup happens: the answer is immediate and says what a resolver says.
  const auto start = std::chrono::steady_clock::now();
  auto r = Get("https://country.qx.invalid/iso", 3s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().ToString(), "get https://country.qx.invalid/iso: Could not resolve host: country.qx.invalid");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace qx::http
