#include "app/new_version.h"

#include <chrono>
#include <regex>

#include "util/http_get.h"

namespace qx::app {

namespace {

// Reads an optionally signed decimal integer at `pos`.
bool ReadInt(std::string_view s, size_t& pos, int64_t* out) {
  size_t p = pos;
  bool neg = false;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) neg = s[p++] == '-';
  size_t digits = p;
  int64_t v = 0;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') v = v * 10 + (s[p++] - '0');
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
  // "version", colon, optional white space, the greedy capture between quotes;
  // '.' stops at line ends, so the capture ends at the line's last quote.
  static const std::regex kVersion(R"re("version":\s*\"(.*)\")re");
  std::smatch m;
  if (!std::regex_search(body, m, kVersion)) return Status::Error("not match version text");
  return m[1].str();
}

Result<std::string> checkNewVersion(const std::string& url) {
  auto resp = http::Get(url, std::chrono::seconds(10));
  if (!resp.ok()) return resp.status();
  if (resp->status != 200) return Status::Error("Server InvalidResponse Code");
  return MatchVersionText(resp->body);
}

}  // namespace qx::app
