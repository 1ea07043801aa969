// The HTTP side of the cloud client: one request description that every
// operation copies from the client's base settings, sent through the
// process's HTTP client (util/http_client.h) within an overall time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "util/http_client.h"
#include "util/status.h"

namespace qx::cloud {

using http::Headers;

// One request. `address` is either absolute or, with `relative`, a reference
// resolved against `base` by the usual URL rules.
struct RequestSettings {
  std::string method = "GET";
  std::string base;
  std::string address;
  bool relative = false;
  Headers headers;
  std::string body;
  // Largest answer body read; a longer one fails the request. The service's
  // JSON answers are small, so the default is too.
  size_t max_answer = size_t{1} << 20;
};

struct HttpAnswer {
  long status = 0;
  Headers headers;  // as received, names as sent
  std::string body;  // raw: not decompressed
};

using http::ResolveReference;

// Sends requests with a limit on the whole exchange (connection, request and
// reading the answer). Stateless: may be used by several threads at once.
// HTTPS peers are verified against the system trust store.
class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  std::chrono::milliseconds timeout() const { return timeout_; }
  // A transport failure (no connection, time limit, name resolution, a body
  // cut short or longer than the request's max_answer) is the error; any
  // HTTP status is an answer. The body is passed on as received (no content
  // decoding), redirects are not followed.
  Result<HttpAnswer> Do(const RequestSettings& request) const;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace qx::cloud
