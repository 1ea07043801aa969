/*
 * Performs blocking HTTP requests with libcurl, one new easy handle per call. Get, GetPartial and
 * Download differ only in the Request they fill in; Send turns it into curl options, runs the
 * transfer and maps the outcome to a Response or an error Status. During the transfer two
 * callbacks write into the Response through a shared Sink, whose flags tell Send why a callback
 * stopped it. Running out of memory is thrown as bad_alloc, not returned.
 */
#include "util/http_client.h"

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
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// libcurl reports a callback's short count as a general write error, so the flags keep the actual
// cause.
struct Sink {
  Response* resp;
  size_t max_body = 0;
  bool out_of_memory = false;
  bool too_large = false;
};

// Must not throw into libcurl: returning a short count aborts the transfer.
size_t WriteBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // The body never exceeds max_body, so the subtraction cannot wrap. With a limit of 10 and 8
  // bytes stored, a chunk of 3 is refused whole.
  if (n > sink->max_body - sink->resp->body.size()) {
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
  // Runs for every header line, including those of redirects, so a later status line replaces an
  // earlier one. The stored text keeps the code, as in "404 Not Found".
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    std::string_view rest = sp == line.npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
    try {
      sink->resp->status_text.assign(rest);
    } catch (const std::bad_alloc&) {
      sink->out_of_memory = true;
      return 0;
    }
  }
  return n;
}

}  // namespace

Result<Response> Send(const Request& request) {
  EnsureCurlInit();
  const std::string label =
      request.label.empty() ? fmt::format("{} \"{}\"", request.method, request.url) : request.label;
  // Answered before any handle exists or any network traffic starts.
  if (auto host = UnresolvableHost(request.url))
    return Status::Error(fmt::format("{}: Could not resolve host: {}", label, *host));
  CurlPtr curl(curl_easy_init());
  if (!curl) return Status::Error(fmt::format("{}: cannot create curl handle", label));
  CURL* c = curl.get();
  Response resp;
  Sink sink{&resp, request.max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    // On failure the old list is untouched and still owned by `headers`.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw std::bad_alloc();
    // Append normally returns the same head, so ownership is dropped first; otherwise reset would
    // free the list it is about to hold.
    headers.release();
    headers.reset(next);
  };
  bool has_type = false;
  for (const auto& [name, value] : request.headers) {
    add_header(name + ": " + value);
    if (curl_strequal(name.c_str(), "Content-Type")) has_type = true;
  }
  if (request.method != "GET") {
    // A name with nothing after the colon tells libcurl to leave out a header it would add itself:
    // here the default form Content-Type, and below the Expect that can delay sending a body.
    if (!has_type) add_header("Content-Type:");
    add_header("Expect:");
  }

  const char* protocols = request.https_only ? "https" : "http,https";
  const std::string ca = CaBundle();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so request.body must stay unchanged until the
    // transfer ends. The explicit size on the next line allows zero bytes in the body.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Replaces only the method word; the request still carries its body the way a POST does.
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // timeouts without SIGALRM, thread-safe
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects get the same restriction, so an https_only request cannot be led to plain http.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // With decoding on, WriteBody receives unpacked bytes, so max_body limits the unpacked size.
  if (request.decode_content) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Without a configured bundle, libcurl's default certificate store applies.
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &ReadHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  if (request.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  // Gives up on a transfer that stays below this many bytes per second for low_speed_time, well
  // before a long total timeout would.
  if (request.low_speed_bytes > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }
  // A declared length over the limit is refused before any body is read.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));

  CURLcode rc = curl_easy_perform(c);
  // The sink's flags are checked ahead of the general rc test, which would hide their cause.
  // Throwing is possible here because no libcurl frame is on the stack any more.
  if (sink.out_of_memory) throw std::bad_alloc();
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  if (resp.status_text.empty() && resp.status != 0) resp.status_text = std::to_string(resp.status);
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return Status::Error(fmt::format("{}: body larger than {} bytes", label, request.max_body));
  // With keep_partial, a transfer that breaks after a status arrived still succeeds with the bytes
  // so far, for example on a timeout halfway through the body. A body over the limit has already
  // failed above.
  if (rc != CURLE_OK && !(request.keep_partial && resp.status != 0))
    return Status::Error(fmt::format("{}: {}", label, errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  // Headers of the final answer, in the order received.
  for (curl_header* h = nullptr; (h = curl_easy_nextheader(c, CURLH_HEADER, -1, h)) != nullptr;)
    resp.headers.emplace_back(h->name, h->value);
  return resp;
}

Result<std::string> ResolveReference(const std::string& base, const std::string& reference) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) throw std::bad_alloc();
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK)
    return Status::Error(fmt::format("parse \"{}\": {}", base, curl_url_strerror(rc)));
  // Setting a URL on a handle that already holds one resolves it against the first: base path /a/b
  // with reference c gives /a/c. The base therefore has to be set first.
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), 0); rc != CURLUE_OK)
    return Status::Error(fmt::format("parse \"{}\": {}", reference, curl_url_strerror(rc)));
  char* out = nullptr;
  if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK)
    return Status::Error(fmt::format("resolve \"{}\": {}", reference, curl_url_strerror(rc)));
  // libcurl allocated `out`, so it is copied and then released with curl_free.
  std::string resolved(out);
  curl_free(out);
  return resolved;
}

// Normally main has initialised libcurl before any thread exists; this keeps a
// library user (a test, a tool) from racing curl_easy_init's implicit init.
void EnsureCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Recognises the reserved top-level name "invalid", which never resolves. A URL that cannot be
// parsed gives nullopt, leaving the error to the real request.
std::optional<std::string> UnresolvableHost(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::string host(raw);
  curl_free(raw);
  // The comparison uses a copy without the trailing dot and in lower case; the caller gets the
  // host as extracted.
  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // ".invalid" is 8 characters long, so the size test demands a label before it.
  if (name == "invalid" || (name.size() > 8 && name.ends_with(".invalid"))) return host;
  return std::nullopt;
}

namespace {

// Common base of the GET variants: redirects are followed and content is decoded. Callers then
// change only the fields in which they differ.
Request GetRequest(const std::string& url, std::chrono::milliseconds timeout, size_t max_body) {
  Request r;
  r.url = url;
  r.label = "get " + url;
  r.timeout = timeout;
  r.max_body = max_body;
  r.follow_redirects = true;
  r.decode_content = true;
  return r;
}

}  // namespace

Result<Response> Get(const std::string& url, std::chrono::milliseconds timeout, size_t max_body) {
  return Send(GetRequest(url, timeout, max_body));
}

Result<Response> GetPartial(const std::string& url, std::chrono::milliseconds timeout, size_t max_body) {
  Request r = GetRequest(url, timeout, max_body);
  r.keep_partial = true;
  return Send(r);
}

Result<Response> Download(const std::string& url, const DownloadLimits& limits) {
  Request r = GetRequest(url, limits.total, limits.max_body);
  // Applies to redirect targets too, since Send uses one protocol list for both.
  r.https_only = limits.https_only;
  r.connect_timeout = limits.connect;
  r.low_speed_bytes = limits.low_speed_bytes;
  r.low_speed_time = limits.low_speed_time;
  return Send(r);
}

std::string CaBundle() {
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* v = std::getenv(name);
    // The first non-empty variable wins; one set to an empty value counts as unset.
    if (v && *v) return v;
  }
  return "";
}

std::string EscapePathSegment(std::string_view segment) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  // Works byte by byte, so a UTF-8 character gives several escapes: the bytes C3 A9 become %C3%A9.
  // A "/" becomes %2F and cannot start a new path level, and a "%" becomes %25, so text already
  // escaped is escaped again.
  for (unsigned char ch : segment) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
        ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

}  // namespace qx::http
