#include "cloud/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <new>

#include "util/http_get.h"

namespace qx::cloud {

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Sink {
  HttpAnswer* answer;
  size_t max_body;
  bool out_of_memory = false;
  bool too_large = false;
};

// Must not throw into libcurl: returning a short count aborts the transfer.
size_t WriteBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (n > sink->max_body - sink->answer->body.size()) {
    sink->too_large = true;
    return 0;
  }
  try {
    sink->answer->body.append(data, n);
  } catch (const std::bad_alloc&) {
    sink->out_of_memory = true;
    return 0;
  }
  return n;
}

}  // namespace

Result<std::string> ResolveReference(const std::string& base, const std::string& reference) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) throw std::bad_alloc();
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK)
    return Status::Error(fmt::format("parse \"{}\": {}", base, curl_url_strerror(rc)));
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), 0); rc != CURLUE_OK)
    return Status::Error(fmt::format("parse \"{}\": {}", reference, curl_url_strerror(rc)));
  char* out = nullptr;
  if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK)
    return Status::Error(fmt::format("resolve \"{}\": {}", reference, curl_url_strerror(rc)));
  std::string resolved(out);
  curl_free(out);
  return resolved;
}

Result<HttpAnswer> HttpClient::Do(const RequestSettings& request) const {
  http::EnsureCurlInit();
  std::string url = request.address;
  if (request.relative) {
    auto resolved = ResolveReference(request.base, request.address);
    if (!resolved.ok()) return resolved.status();
    url = std::move(resolved).value();
  }

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Status::Error(fmt::format("{} \"{}\": cannot create curl handle", request.method, url));
  CURL* c = curl.get();
  HttpAnswer answer;
  Sink sink{&answer, request.max_answer};
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw std::bad_alloc();
    headers.release();
    headers.reset(next);
  };
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
  // Only the headers asked for: no default content type, no 100-continue
  // round trip for larger bodies.
  bool has_type = false;
  for (const auto& h : request.headers)
    if (curl_strequal(h.first.c_str(), "Content-Type")) has_type = true;
  if (!has_type) add_header("Content-Type:");
  add_header("Expect:");

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // timeouts without SIGALRM, thread-safe
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_answer));

  if (auto host = http::UnresolvableHost(url))
    return Status::Error(fmt::format("{} \"{}\": Could not resolve host: {}", request.method, url, *host));
  CURLcode rc = curl_easy_perform(c);
  if (sink.out_of_memory) throw std::bad_alloc();
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return Status::Error(fmt::format("{} \"{}\": answer larger than {} bytes", request.method, url,
                                     request.max_answer));
  if (rc != CURLE_OK)
    return Status::Error(
        fmt::format("{} \"{}\": {}", request.method, url, errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  // Headers of the final answer, in the order received.
  for (curl_header* h = nullptr; (h = curl_easy_nextheader(c, CURLH_HEADER, -1, h)) != nullptr;)
    answer.headers.emplace_back(h->name, h->value);
  return answer;
}

}  // namespace qx::cloud
