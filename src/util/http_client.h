// The one HTTP client of the process, over libcurl: a bounded exchange
// (Send) and the small one-shot GETs of the command line (country lookup,
// release information) and downloads built on it. The cloud client sends its
// requests through Send as well.
//
// HTTPS peers are verified against the system trust store, or against the CA
// bundle named by CURL_CA_BUNDLE or else SSL_CERT_FILE when one is set
// (libcurl itself does not read these variables).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/status.h"

namespace qx::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  long status = 0;
  // The status line after the protocol, "404 Not Found"; the bare code when
  // the server sent no reason.
  std::string status_text;
  Headers headers;  // of the final answer, as received, names as sent
  std::string body;
};

// Largest answer body of the one-shot queries (a few JSON members or a
// country code); counted after any content decoding.
inline constexpr size_t kSmallAnswerBody = size_t{64} << 10;

// One exchange. Errors read "<label>: <what went wrong>"; the label is
// `METHOD "url"` unless given.
struct Request {
  std::string method = "GET";
  std::string url;
  // Exactly these headers: no default Content-Type, no 100-continue round
  // trip for larger bodies.
  Headers headers;
  std::string body;  // sent by every method but GET
  // Limit on the whole exchange (connect, request, body); 0: none.
  std::chrono::milliseconds timeout{0};
  // Largest body read; a longer one (after any content decoding) or a
  // declared length over it fails the exchange.
  size_t max_body = kSmallAnswerBody;
  bool follow_redirects = false;
  // Ask for any content encoding libcurl decodes, and decode the body.
  bool decode_content = false;
  // Refuse plain HTTP, also on redirects.
  bool https_only = false;
  // Once the head has arrived, a later failure (time limit, connection closed
  // early) still yields the status and the part of the body read so far. A
  // body over max_body is still an error.
  bool keep_partial = false;
  // Stall limits; 0: libcurl's defaults (none for the speed).
  std::chrono::milliseconds connect_timeout{0};
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  std::string label;
};

// Sends `request`. A transport failure (no connection, time limit, name
// resolution, a body cut short or over max_body) is the error; any HTTP
// status is an answer. Safe to call from any thread.
Result<Response> Send(const Request& request);

// Resolves `reference` against `base` (RFC 3986); query text is kept as is.
Result<std::string> ResolveReference(const std::string& base, const std::string& reference);

// GETs `url`, giving up after `timeout` for the whole exchange (connect,
// request, body). Any transfer failure, including a body cut short or one
// longer than `max_body` (after decompression), is an error. Safe to call
// from any thread; initialises libcurl on first use if main has not.
Result<Response> Get(const std::string& url, std::chrono::milliseconds timeout, size_t max_body = kSmallAnswerBody);

// Like Get, but once the response head has arrived a later failure (time limit,
// connection closed early) still yields the status and the part of the body
// read so far. For callers that only inspect whatever body came back. A body
// over `max_body` is still an error.
Result<Response> GetPartial(const std::string& url, std::chrono::milliseconds timeout,
                            size_t max_body = kSmallAnswerBody);

// The one libcurl initialisation of the process (curl_global_init), for every
// client that uses libcurl; later calls do nothing.
void EnsureCurlInit();

// Limits of a download: a stalled or endless transfer is given up.
struct DownloadLimits {
  std::chrono::milliseconds total = std::chrono::minutes(10);
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  // Slower than `low_speed_bytes` per second for `low_speed_time` aborts.
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time = std::chrono::seconds(60);
  size_t max_body = size_t{512} << 20;
  // Refuse plain HTTP, also on redirects.
  bool https_only = true;
};

// GETs `url` like Get, within `limits`; a body beyond max_body is an error.
Result<Response> Download(const std::string& url, const DownloadLimits& limits = {});

// The host of `url` when it lies under the reserved top-level name "invalid"
// (RFC 6761: such names never resolve, and resolvers should say so at once
// rather than ask a DNS server); nullopt otherwise. Requests to such hosts
// fail at once with the resolver's message, without a lookup that a lossy
// network can stall for seconds.
std::optional<std::string> UnresolvableHost(const std::string& url);

// The CA bundle HTTPS peers are verified against: CURL_CA_BUNDLE, else
// SSL_CERT_FILE, else empty (libcurl's built-in store).
std::string CaBundle();

// `segment` with every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~)
// percent-encoded, for one segment of a URL path.
std::string EscapePathSegment(std::string_view segment);

}  // namespace qx::http
