// A bounded HTTP GET over libcurl, for the small one-shot queries of the
// command line (country lookup, release information).
#pragma once

#include <chrono>
#include <string>

#include "util/status.h"

namespace qx::http {

struct Response {
  long status = 0;
  std::string body;
};

// GETs `url`, giving up after `timeout` for the whole exchange (connect,
// request, body). Any transfer failure, including a body cut short, is an
// error. HTTPS peers are verified against the system trust store. Safe to call
// from any thread; initialises libcurl on first use if main has not.
Result<Response> Get(const std::string& url, std::chrono::milliseconds timeout);

// Like Get, but once the response head has arrived a later failure (time limit,
// connection closed early) still yields the status and the part of the body
// read so far. For callers that only inspect whatever body came back.
Result<Response> GetPartial(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace qx::http
