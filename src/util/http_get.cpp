/*
 * Turns a URL into a status and a size-limited body through one blocking libcurl transfer. The
 * public GET variants only fill in options and share a single routine, which sets up an easy
 * handle, runs it and sorts the outcome into an answer or an error. During the transfer libcurl
 * calls back into two functions that write to a common sink, and flags left there tell the routine
 * afterwards why a callback aborted. Hosts that can never resolve are turned away before a handle
 * exists.
 */
#include "util/http_get.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

namespace qx::http {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// State shared by both callbacks and read by Fetch once the transfer is over. The flags are needed
// because libcurl reports any short count as the same write error, whatever caused it.
struct Sink {
  Response* resp;
  size_t max_body = 0;  // 0: no limit
  bool out_of_memory = false;
  bool too_large = false;
};

// Must not throw into libcurl: returning a short count aborts the transfer.
size_t WriteBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // The subtraction cannot wrap, since the body never grows past max_body. With a limit of 65536
  // and 60000 bytes held, a chunk of 6000 exceeds the remaining 5536 and is dropped whole.
  if (sink->max_body && n > sink->max_body - sink->resp->body.size()) {
    sink->too_large = true;
    return 0;
  }
  try {
    sink->resp->body.append(data, n);
  } catch (const std::bad_alloc&) {
    sink->out_of_memory = true;
    return 0;
  }
  return n;
}

// Keeps the reason of the last status line ("HTTP/1.1 404 Not Found").
size_t ReadHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  // Each status line overwrites the previous one, so after redirects the text belongs to the final
  // answer. "HTTP/1.1 404 Not Found" is stored as "404 Not Found", and a line without a reason
  // leaves just the code.
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    std::string_view rest = sp == line.npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' '))
      rest.remove_suffix(1);
    try {
      sink->resp->status_text.assign(rest);
    } catch (const std::bad_alloc&) {
      sink->out_of_memory = true;
      return 0;
    }
  }
  return n;
}

struct FetchOptions {
  std::chrono::milliseconds timeout{0};
  size_t max_body = kSmallAnswerBody;
  bool keep_partial = false;
  // When set, its max_body replaces the one above and its stall limits apply. The pointer is
  // borrowed and must stay valid until Fetch returns.
  const DownloadLimits* download = nullptr;
};

Result<Response> Fetch(const std::string& url, const FetchOptions& opt) {
  EnsureCurlInit();
  if (auto host = UnresolvableHost(url)) return Status::Error(fmt::format("get {}: Could not resolve host: {}", url, *host));
  CurlPtr curl(curl_easy_init());
  if (!curl) return Status::Error(fmt::format("get {}: cannot create curl handle", url));

  Response resp;
  Sink sink{&resp, opt.max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const char* protocols = opt.download && opt.download->https_only ? "https" : "http,https";
  const std::string ca = CaBundle();
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // timeouts without SIGALRM, thread-safe
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Set for the first request and for redirects alike, so an https-only download cannot be
  // redirected to plain HTTP.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &ReadHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  // Must come before the declared-length limit is set below, which reads sink.max_body; otherwise
  // a download would be held to the small default.
  if (const DownloadLimits* d = opt.download) {
    sink.max_body = d->max_body;
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(d->connect.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, d->low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(d->low_speed_time.count()));
  }
  // A declared length over the limit is refused before any body is read.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.max_body));

  CURLcode rc = curl_easy_perform(c);
  // Rethrown here, after libcurl's C frames have returned, because the callbacks may not let an
  // exception through.
  if (sink.out_of_memory) throw std::bad_alloc();
  // Stays 0 when no response head arrived, which is how the partial case below tells a usable
  // answer from a failed connection.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  if (resp.status_text.empty() && resp.status != 0) resp.status_text = std::to_string(resp.status);
  // Tested before keep_partial, so an oversized body is an error even for callers that accept a
  // truncated one.
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return Status::Error(fmt::format("get {}: body larger than {} bytes", url, sink.max_body));
  if (rc == CURLE_OK || (opt.keep_partial && resp.status != 0)) return resp;
  return Status::Error(fmt::format("get {}: {}", url, errbuf[0] ? errbuf : curl_easy_strerror(rc)));
}

}  // namespace

// Normally main has initialised libcurl before any thread exists; this keeps a
// library user (a test, a tool) from racing curl_easy_init's implicit init.
void EnsureCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> UnresolvableHost(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  // A URL that does not parse gives nullopt here, leaving the transfer itself to report what is
  // wrong with it.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::string host(raw);
  curl_free(raw);
  std::string name = host;
  // A fully qualified name may end in a dot, so "Foo.INVALID." is compared as "foo.invalid" while
  // the host is returned in its original spelling.
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (name == "invalid" || (name.size() > 8 && name.ends_with(".invalid"))) return host;
  return std::nullopt;
}

Result<Response> Get(const std::string& url, std::chrono::milliseconds timeout, size_t max_body) {
  return Fetch(url, {.timeout = timeout, .max_body = max_body});
}

Result<Response> GetPartial(const std::string& url, std::chrono::milliseconds timeout, size_t max_body) {
  return Fetch(url, {.timeout = timeout, .max_body = max_body, .keep_partial = true});
}

Result<Response> Download(const std::string& url, const DownloadLimits& limits) {
  return Fetch(url, {.timeout = limits.total, .download = &limits});
}

std::string CaBundle() {
  // A variable that is set but empty counts as unset, so the next one is tried.
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

std::string EscapePathSegment(std::string_view segment) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char ch : segment) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
        ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      // High four bits first, then the low four: "/" is 0x2F and becomes "%2F". Multi-byte UTF-8
      // characters are escaped byte by byte.
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

}  // namespace qx::http
