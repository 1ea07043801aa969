#include "app/new_version.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "util/http_client.h"

namespace qx::app {

namespace {

// Reads an optionally signed decimal integer at `pos`.
bool ReadInt(std::string_view s, size_t& pos, int64_t* out) {
  size_t p = pos;
  bool neg = false;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) neg = s[p++] == '-';
  size_t digits = p;
  int64_t v = 0;
  // Remote text: a number past the range saturates instead of overflowing.
  constexpr int64_t kMax = INT64_MAX / 10 - 9;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
    const int d = s[p++] - '0';
    v = v > kMax ? INT64_MAX : v * 10 + d;
  }
  if (p == digits) return false;
  *out = neg ? -v : v;
  pos = p;
  return true;
}

}  // namespace

VersionNumber ParseVersion(std::string_view s, bool with_build) {
  VersionNumber v;
  size_t pos = 0;
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r'))
    ++pos;
  if (!ReadInt(s, pos, &v.major)) return v;
  if (pos >= s.size() || s[pos] != '.') return v;
  ++pos;
  if (!ReadInt(s, pos, &v.minor)) return v;
  if (pos >= s.size() || s[pos] != '.') return v;
  ++pos;
  if (!ReadInt(s, pos, &v.revision)) return v;
  if (with_build && pos < s.size() && s[pos] == ' ') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] != ' ' && s[pos] != '\n' && s[pos] != '\t') ++pos;
    v.build = std::string(s.substr(start, pos - start));
  }
  return v;
}

bool IsNewer(const VersionNumber& a, const VersionNumber& b) {
  if (a.major != b.major) return a.major > b.major;
  if (a.minor != b.minor) return a.minor > b.minor;
  return a.revision > b.revision;
}

Result<std::string> MatchVersionText(const std::string& body) {
  // The first `"version":`, optional white space, a quote, then everything up
  // to the last quote before the line ends. Read by hand: the body is remote
  // text, and a backtracking matcher recurses once per character.
  static constexpr std::string_view kKey = "\"version\":";
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  for (size_t at = body.find(kKey); at != std::string::npos; at = body.find(kKey, at + 1)) {
    size_t p = at + kKey.size();
    while (p < body.size() && is_space(body[p])) ++p;
    if (p >= body.size() || body[p] != '"') continue;
    const size_t start = p + 1;
    const size_t line_end = std::min(body.find_first_of("\r\n", start), body.size());
    const size_t close = body.rfind('"', line_end - 1);
    if (close == std::string::npos || close < start || line_end == start) continue;
    return body.substr(start, close - start);
  }
  return Status::Error("not match version text");
}

Result<std::string> checkNewVersion(const std::string& url) {
  auto resp = http::Get(url, std::chrono::seconds(10));
  if (!resp.ok()) return resp.status();
  if (resp->status != 200) return Status::Error("Server InvalidResponse Code");
  return MatchVersionText(resp->body);
}

}  // namespace qx::app
