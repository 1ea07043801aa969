/*
 * Builds one http::Request from the settings and the client's timeout, sends it and repacks the
 * reply; a failed resolve or send returns its status unchanged.
 */
#include "cloud/http_client.h"

#include <utility>

namespace qx::cloud {

Result<HttpAnswer> HttpClient::Do(const RequestSettings& request) const {
  http::Request r;
  r.method = request.method;
  r.url = request.address;
  // Otherwise the address is used as it stands and `base` is ignored.
  if (request.relative) {
    auto resolved = ResolveReference(request.base, request.address);
    if (!resolved.ok()) return resolved.status();
    r.url = std::move(resolved).value();
  }
  r.headers = request.headers;
  r.body = request.body;
  r.timeout = timeout_;
  r.max_body = request.max_answer;
  auto resp = http::Send(r);
  if (!resp.ok()) return resp.status();
  return HttpAnswer{resp->status, std::move(resp->headers), std::move(resp->body)};
}

}  // namespace qx::cloud
