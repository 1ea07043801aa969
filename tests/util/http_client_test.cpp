/*
 * Runs the HTTP client against a local test server whose handler decides each answer, and checks
 * both the result and the request that arrived. Any complete answer counts as success whatever its
 * status code, while a failed exchange gives an error. Get, GetPartial and Send differ in how they
 * treat cut-off bodies, redirects and size limits. Host names reserved as invalid are refused
 * without a lookup.
 */
#include "util/http_client.h"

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

TEST(HttpClientTest, ReturnsStatusAndBodyWhateverTheStatus) {
  HttpServer server([](const HttpRequest& req) {
    // Path() leaves out the query, so a request for "/iso?x=1" matches; the recorded target below
    // keeps it.
    if (req.Path() == "/iso") return HttpResponse{200, {}, "cn"};
    return HttpResponse{404, {{"Content-Type", "text/plain"}}, "no such page\n"};
  });
  auto ok = Get(server.BaseUrl() + "/iso?x=1", 5s);
  ASSERT_TRUE(ok.ok()) << ok.status().ToString();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "cn");

  auto missing = Get(server.BaseUrl() + "/other", 5s);
  // A 404 is still an answer: ok() holds and the caller has to look at the status.
  ASSERT_TRUE(missing.ok()) << missing.status().ToString();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no such page\n");

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/iso?x=1");
}

TEST(HttpClientTest, FollowsRedirects) {
  HttpServer server([](const HttpRequest& req) {
    // The Location has no host, so the client must resolve it against the URL it asked for.
    if (req.Path() == "/old") return HttpResponse{302, {{"Location", "/new"}}, ""};
    return HttpResponse{200, {}, "moved here"};
  });
  auto r = Get(server.BaseUrl() + "/old", 5s);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(r->body, "moved here");
}

TEST(HttpClientTest, GivesUpAtTheTimeLimit) {
  HttpServer server([](const HttpRequest&) {
    HttpResponse r{200, {}, "late"};
    r.delay = 30s;  // the server's destructor cuts this short
    return r;
  });
  // The answer is held back for 30s, so the 200ms limit is what ends the call.
  auto r = Get(server.BaseUrl() + "/iso", 200ms);
  ASSERT_FALSE(r.ok());
  // The error must name the URL that was asked for.
  EXPECT_NE(r.status().ToString().find("/iso"), std::string::npos) << r.status().ToString();
}

TEST(HttpClientTest, ConnectionRefusedIsAnError) {
  std::string url;
  {
    // This server is destroyed at the end of the block, so nothing listens on its port when Get
    // runs.
    HttpServer gone([](const HttpRequest&) { return HttpResponse{}; });
    url = gone.BaseUrl() + "/iso";
  }
  auto r = Get(url, 5s);
  EXPECT_FALSE(r.ok());
}

TEST(HttpClientTest, NoAnswerIsAnError) {
  HttpServer server([](const HttpRequest&) {
    HttpResponse r;
    r.no_answer = true;
    return r;
  });
  EXPECT_FALSE(Get(server.BaseUrl() + "/iso", 5s).ok());
  // GetPartial fails too: it tolerates an incomplete body, not a missing response.
  EXPECT_FALSE(GetPartial(server.BaseUrl() + "/iso", 5s).ok());
}

TEST(HttpClientTest, BodyCutShortFailsGetButGetPartialKeepsWhatArrived) {
  // The header promises 10 bytes but only 2 are sent, so the body ends early after a valid status
  // line.
  HttpServer server([](const HttpRequest&) { return HttpResponse{200, {{"Content-Length", "10"}}, "tw"}; });
  EXPECT_FALSE(Get(server.BaseUrl() + "/iso", 5s).ok());
  auto partial = GetPartial(server.BaseUrl() + "/iso", 5s);
  ASSERT_TRUE(partial.ok()) << partial.status().ToString();
  EXPECT_EQ(partial->status, 200);
  EXPECT_EQ(partial->body, "tw");
}

TEST(HttpClientTest, RejectsOtherSchemes) {
  // A file URL would otherwise read from the local disk instead of the network.
  auto r = Get("file:///etc/hostname", 1s);
  EXPECT_FALSE(r.ok());
}

TEST(HttpClientTest, ReservedInvalidNamesNeverResolve) {
  // Only the last label of the host counts, in any letter case and with or without a final dot. So
  // "invalid.example.com" and "notinvalid" are ordinary names. The host is returned as written,
  // without the port.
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
  // The bound is below the 3s time limit, so a call that waited for its timeout would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// Send carries the method, exactly the given headers and the body, and hands
// back the final answer's headers; redirects are followed only when asked.
TEST(HttpClientTest, SendCarriesMethodHeadersAndBody) {
  HttpServer server([](const HttpRequest& req) {
    if (req.Path() == "/moved") return HttpResponse{302, {{"Location", "/echo"}}, ""};
    // Echoes method and body, so the answer itself shows what was sent; 201 shows that the status
    // is passed on unchanged.
    return HttpResponse{201, {{"X-Answer", "yes"}}, req.method + ":" + req.body};
  });
  const struct {
    const char* method;
    const char* body;
    std::string want_body;
  } cases[] = {{"POST", "{\"a\":1}", "POST:{\"a\":1}"}, {"PUT", "x", "PUT:x"}, {"GET", "", "GET:"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Request r;
    r.method = c.method;
    r.url = server.BaseUrl() + "/echo";
    r.headers = {{"X-Sign", "abc"}};
    r.body = c.body;
    r.timeout = 5s;
    auto resp = Send(r);
    ASSERT_TRUE(resp.ok()) << resp.status().ToString();
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->body, c.want_body);
    bool answered = false;
    // The server may add headers of its own, so the test looks for the pair anywhere in the list.
    for (const auto& [name, value] : resp->headers) answered |= name == "X-Answer" && value == "yes";
    EXPECT_TRUE(answered);
    // The list grows over the rounds; the last entry belongs to the Send that has just returned.
    const HttpRequest seen = server.Requests().back();
    EXPECT_EQ(seen.Header("X-Sign"), "abc");
    EXPECT_EQ(seen.Header("Content-Type"), "");  // none unless given
    EXPECT_EQ(seen.Header("Expect"), "");
  }

  Request moved;
  // No method or body is set, so the final "GET:" also shows that GET and an empty body are the
  // defaults.
  moved.url = server.BaseUrl() + "/moved";
  moved.timeout = 5s;
  auto stay = Send(moved);
  ASSERT_TRUE(stay.ok()) << stay.status().ToString();
  // Without follow_redirects the 302 itself is the result.
  EXPECT_EQ(stay->status, 302);
  moved.follow_redirects = true;
  auto follow = Send(moved);
  ASSERT_TRUE(follow.ok()) << follow.status().ToString();
  EXPECT_EQ(follow->body, "GET:");
}

// A body over the cap fails the exchange and the error names the request.
TEST(HttpClientTest, BodyOverTheCapIsAnError) {
  // The body is 11 bytes long, one over the first cap; a cap of exactly 11 lets it through.
  HttpServer server([](const HttpRequest&) { return HttpResponse{200, {}, "0123456789a"}; });
  Request r;
  r.method = "POST";
  r.url = server.BaseUrl() + "/answer";
  r.timeout = 5s;
  r.max_body = 10;
  auto over = Send(r);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.status().ToString(), "POST \"" + r.url + "\": body larger than 10 bytes");
  r.max_body = 11;
  auto fits = Send(r);
  ASSERT_TRUE(fits.ok()) << fits.status().ToString();
  EXPECT_EQ(fits->body, "0123456789a");
}

}  // namespace
}  // namespace qx::http
