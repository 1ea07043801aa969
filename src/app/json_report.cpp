/*
 * Builds JSON text for findings and run totals and writes it line by line to a file or standard
 * output. Open hands out the report, Write adds at most one line per result, and Finish comes
 * last, because it appends the summary and closes an owned file. A failed write does not stop the
 * caller: it is remembered in failed_ and only Finish returns it.
 */
#include "app/json_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "util/codec.h"

namespace qx::app {

namespace {

using nlohmann::ordered_json;

// Indent -1 keeps the object on one line, and line breaks inside strings are escaped, so one
// record never spans two lines.
std::string Dump(const ordered_json& j) {
  // Paths and matched bytes need not be UTF-8; such bytes become U+FFFD
  // (the matched bytes are also given exactly, in base64).
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::string FindingJson(const Finding& f) {
  ordered_json j;
  j["type"] = "finding";
  j["path"] = f.path;
  j["member"] = f.member;
  j["verdict"] = f.verdict;
  j["rule"] = f.rule;
  j["description"] = f.description;
  j["tag"] = f.tag;
  j["language"] = f.language;
  j["size"] = f.size;
  j["md5"] = f.md5;
  j["source"] = f.source;
  // Starts as an array so that a finding without matches gives [] and not null.
  ordered_json matches = ordered_json::array();
  for (const auto& m : f.matches) {
    ordered_json x;
    x["name"] = m.Name;
    x["offset"] = m.Offset;
    x["line"] = m.LineNo;
    x["text"] = m.Data;
    x["data_base64"] = Base64Encode(m.Data);
    matches.push_back(std::move(x));
  }
  j["matches"] = std::move(matches);
  return Dump(j);
}

std::string SummaryJson(const ScanRpt& rpt, const RunFacts& facts) {
  ordered_json j;
  j["type"] = "summary";
  j["black"] = rpt.BlackCount;
  j["suspicious"] = rpt.SuspCount;
  j["white"] = rpt.WhiteCount;
  j["files"] = rpt.FileTotal;
  j["bytes"] = facts.bytes;
  ordered_json skipped;
  skipped["excluded"] = facts.excluded;
  skipped["too_large"] = facts.tooLarge;
  skipped["extension"] = facts.extension;
  j["skipped"] = std::move(skipped);
  // Files found but not (fully) scanned, by reason: unreadable, vanished, …
  ordered_json not_scanned = ordered_json::object();
  for (const auto& [why, count] : rpt.NotScanned) not_scanned[why] = count;
  j["not_scanned"] = std::move(not_scanned);
  j["interrupted"] = rpt.Interrupted;
  j["incremental"] = facts.incremental;
  j["carried_over"] = facts.carried;
  j["started"] = FormatRfc3339(rpt.ScanStart);
  j["ended"] = FormatRfc3339(rpt.ScanEnd);
  // Rounds to milliseconds: 1.23456 becomes 1235 / 1000 = 1.235.
  j["duration_seconds"] = std::round(facts.seconds * 1000) / 1000;
  j["cloud"] = rpt.CloudValid;
  j["app_version"] = rpt.AppVersion;
  j["rule_version"] = rpt.RuleVersion;
  return Dump(j);
}

Result<std::unique_ptr<JsonReport>> JsonReport::Open(const std::string& target) {
  // Standard output is not owned, so neither Finish nor the destructor closes it.
  if (target == "-") return std::unique_ptr<JsonReport>(new JsonReport(stdout, false, target));
  // An earlier report is emptied here, and a target whose last component is a symbolic link is
  // refused.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Status::Error("open " + target + ": " + std::strerror(errno));
  FILE* f = ::fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    return Status::Error("open " + target + ": " + std::strerror(errno));
  }
  return std::unique_ptr<JsonReport>(new JsonReport(f, true, target));
}

JsonReport::~JsonReport() {
  // Finish nulls f_ after closing, so this closes only a report that was never finished.
  if (owned_ && f_) std::fclose(f_);
}

void JsonReport::line(const std::string& text) {
  if (!f_) return;
  // The stream is buffered, so a full disk may show up only at a later write or flush.
  if (std::fwrite(text.data(), 1, text.size(), f_) != text.size() || std::fputc('\n', f_) == EOF) failed_ = true;
}

void JsonReport::Write(const ScanResult& r) {
  if (r.Type != RTYPE_BLACK && r.Type != RTYPE_SUSP) return;
  line(FindingJson(MakeFinding(r)));
}

Status JsonReport::Finish(const ScanRpt& rpt, const RunFacts& facts) {
  line(SummaryJson(rpt, facts));
  if (std::fflush(f_) != 0) failed_ = true;
  if (owned_) {
    // Closing can fail too, so it comes before failed_ is checked.
    if (std::fclose(f_) != 0) failed_ = true;
    f_ = nullptr;
  }
  if (failed_) return Status::Error("write " + target_ + ": " + std::strerror(errno));
  return Status::OK();
}

}  // namespace qx::app
