#include "util/http_get.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <new>

namespace qx::http {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// Normally main has initialised libcurl before any thread exists; this keeps a
// library user (a test, a tool) from racing curl_easy_init's implicit init.
void EnsureGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body;
  bool out_of_memory = false;
};

// Must not throw into libcurl: returning a short count aborts the transfer.
size_t WriteBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  try {
    sink->body->append(data, n);
  } catch (const std::bad_alloc&) {
    sink->out_of_memory = true;
    return 0;
  }
  return n;
}

Result<Response> Fetch(const std::string& url, std::chrono::milliseconds timeout, bool keep_partial) {
  EnsureGlobalInit();
  CurlPtr curl(curl_easy_init());
  if (!curl) return Status::Error(fmt::format("get {}: cannot create curl handle", url));

  Response resp;
  Sink sink{&resp.body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // timeouts without SIGALRM, thread-safe
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  CURLcode rc = curl_easy_perform(c);
  if (sink.out_of_memory) throw std::bad_alloc();
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  if (rc == CURLE_OK || (keep_partial && resp.status != 0)) return resp;
  return Status::Error(fmt::format("get {}: {}", url, errbuf[0] ? errbuf : curl_easy_strerror(rc)));
}

}  // namespace

Result<Response> Get(const std::string& url, std::chrono::milliseconds timeout) {
  return Fetch(url, timeout, false);
}

Result<Response> GetPartial(const std::string& url, std::chrono::milliseconds timeout) {
  return Fetch(url, timeout, true);
}

}  // namespace qx::http
