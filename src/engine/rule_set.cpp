/*
 * Turns compiled YARA rules held in memory into a RuleSet and makes configured scanners from it.
 * Loading feeds the bytes to libyara through a small read callback, then takes the rule version
 * from the external variables stored with the rules; both must succeed for a RuleSet to exist. A
 * YaraLibrary must be alive and initialized around all of this, as it brackets libyara's global
 * setup and teardown. The ssdeep rules are loaded separately and are replaced only when their
 * whole text has been read.
 */
#include "engine/rule_set.h"

#include <yara.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "util/log.h"

namespace qx::engine {
namespace {

// Compiled rules are read through a YR_STREAM; this is its source.
struct MemorySource {
  // A view only: the caller's bytes must stay in place until the load call returns.
  std::string_view data;
  size_t pos = 0;
};

// Follows the contract of fread: only whole items are copied and their number is returned. With 10
// bytes left, a request for 3 items of 4 bytes copies 8 and returns 2. A size of zero is answered
// first because it would divide by zero.
size_t ReadFromMemory(void* ptr, size_t size, size_t count, void* user_data) {
  auto* src = static_cast<MemorySource*>(user_data);
  if (size == 0) return 0;
  const size_t items = std::min(count, (src->data.size() - src->pos) / size);
  std::memcpy(ptr, src->data.data() + src->pos, items * size);
  src->pos += items * size;
  return items;
}

std::string FormatReal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  std::array<char, 512> buf;
  // Without a precision, to_chars writes the shortest digits that read back as the same value: 2.5
  // gives "2.5" and 3.0 gives "3". The fixed format rules out an exponent, so large versions come
  // out in full.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buf.data(), end);
}

// Fast mode: each string's first occurrence only. Non-matching rules are not
// reported at all; they would only be passed over.
constexpr int kScanFlags = SCAN_FLAGS_FAST_MODE | SCAN_FLAGS_REPORT_RULES_MATCHING;

}  // namespace

YaraLibrary::YaraLibrary() {
  const int rc = yr_initialize();
  // A constructor has no return value, so the failure is kept in status_, which the destructor
  // also consults.
  if (rc != ERROR_SUCCESS) status_ = Status::Error(YaraErrorText(rc));
}

YaraLibrary::~YaraLibrary() {
  // Finalizing is paired with a successful initialization only.
  if (status_.ok()) yr_finalize();
}

void YrRulesDeleter::operator()(YR_RULES* rules) const { yr_rules_destroy(rules); }
void YrScannerDeleter::operator()(YR_SCAN_CONTEXT* scanner) const { yr_scanner_destroy(scanner); }

std::string YaraErrorText(int code) {
  switch (code) {
    case ERROR_SUCCESS: return "success";
    case ERROR_INSUFFICIENT_MEMORY: return "insufficient memory";
    case ERROR_COULD_NOT_OPEN_FILE: return "could not open file";
    case ERROR_COULD_NOT_MAP_FILE: return "could not map file";
    case ERROR_INVALID_FILE: return "invalid file";
    case ERROR_CORRUPT_FILE: return "corrupt file";
    case ERROR_UNSUPPORTED_FILE_VERSION: return "unsupported file version";
    case ERROR_EXEC_STACK_OVERFLOW: return "exec stack overflow";
    case ERROR_SCAN_TIMEOUT: return "scan timeout";
    case ERROR_TOO_MANY_SCAN_THREADS: return "too many scan threads";
    case ERROR_CALLBACK_ERROR: return "callback error";
    case ERROR_INVALID_ARGUMENT: return "invalid argument";
    case ERROR_TOO_MANY_MATCHES: return "too many matches";
    case ERROR_INTERNAL_FATAL_ERROR: return "internal fatal error";
    case ERROR_TOO_MANY_RE_FIBERS: return "too many regular expression fibers";
    case ERROR_INVALID_EXTERNAL_VARIABLE_TYPE: return "invalid external variable type";
    case ERROR_COULD_NOT_READ_FILE: return "could not read file";
    case ERROR_INVALID_MODULE_DATA: return "invalid module data";
    case ERROR_BLOCK_NOT_READY: return "block not ready";
    // Codes without a text of their own keep their number, so a log line still identifies them.
    default: return "yara error " + std::to_string(code);
  }
}

Result<YrRulesPtr> LoadCompiledRules(std::string_view compiled) {
  MemorySource source{compiled, 0};
  YR_STREAM stream{};
  stream.user_data = &source;
  stream.read = ReadFromMemory;
  YR_RULES* rules = nullptr;
  const int rc = yr_rules_load_stream(&stream, &rules);
  if (rc != ERROR_SUCCESS) return Status::Corruption(YaraErrorText(rc));
  return YrRulesPtr(rules);
}

Result<std::string> ReadRuleVersion(const YR_RULES* rules) {
  // libyara has no call for reading an external back; walk the table, which
  // ends with a record of the null kind.
  for (const YR_EXTERNAL_VARIABLE* ext = rules->ext_vars_table; !EXTERNAL_VARIABLE_IS_NULL(ext); ++ext) {
    if (ext->identifier == nullptr || std::strcmp(ext->identifier, "rule_version") != 0) continue;
    switch (ext->type) {
      case EXTERNAL_VARIABLE_TYPE_FLOAT: return FormatReal(ext->value.f);
      case EXTERNAL_VARIABLE_TYPE_INTEGER:
      // Both kinds are stored in the integer member, so a boolean true reads as "1".
      case EXTERNAL_VARIABLE_TYPE_BOOLEAN: return std::to_string(ext->value.i);
      case EXTERNAL_VARIABLE_TYPE_STRING:
      case EXTERNAL_VARIABLE_TYPE_MALLOC_STRING: return std::string(ext->value.s != nullptr ? ext->value.s : "");
      default: return Status::InvalidArgument("FOUND UNSUPPORT DATA TYPE");
    }
  }
  spdlog::error("NOT FOUND");
  return Status::NotFound("NOT FOUND");
}

Result<std::unique_ptr<RuleSet>> RuleSet::Load(std::string_view compiled) {
  auto rules = LoadCompiledRules(compiled);
  if (!rules.ok()) {
    // A line of standard output: the administrator sees it next to the
    // command's own "[!] LoadRule" line, not only in the diagnostic log.
    std::fputs(("[*]yara.ReadRules error= " + rules.status().ToString() + "\n").c_str(), stdout);
    std::fflush(stdout);
    return rules.status();
  }
  // The version is mandatory: without a usable rule_version the load fails, and the rules already
  // read are destroyed as `rules` goes out of scope.
  auto version = ReadRuleVersion(rules->get());
  if (!version.ok()) return version.status();
  return std::unique_ptr<RuleSet>(new RuleSet(std::move(*rules), std::move(*version)));
}

RuleSet::RuleSet(YrRulesPtr rules, std::string rule_version)
    : rules_(std::move(rules)), rule_version_(std::move(rule_version)) {}

RuleSet::~RuleSet() = default;

// Each call creates a separate scanner owned by the caller. It keeps pointing at these rules, so
// it must be destroyed before the RuleSet.
Result<YrScannerPtr> RuleSet::NewYaraScanner() const {
  YR_SCANNER* scanner = nullptr;
  // libyara's scanners only read the rules they are made from.
  const int rc = yr_scanner_create(rules_.get(), &scanner);
  if (rc != ERROR_SUCCESS) return Status::Error(YaraErrorText(rc));
  // Ownership is taken right after creation, so the scanner is released on every path from here
  // on.
  YrScannerPtr owned(scanner);
  yr_scanner_set_flags(scanner, kScanFlags);
  // Zero means no time limit to libyara; a scan runs until it is finished.
  yr_scanner_set_timeout(scanner, 0);
  return owned;
}

Status RuleSet::LoadSsdeepRules(std::string_view csv) {
  auto records = rules::LoadSsdeepRules(csv);
  if (!records.ok()) return records.status();
  // Runs parallel to the records: entry i belongs to record i. A hash that does not parse leaves
  // an empty entry instead of being skipped, so with a bad second record of three, the third is
  // still found at index 2.
  std::vector<std::optional<rules::ParsedSsdeep>> parsed;
  parsed.reserve(records->size());
  for (const auto& record : *records) {
    auto p = rules::ParseSsdeep(record.Hash);
    parsed.push_back(p.ok() ? std::optional(std::move(*p)) : std::nullopt);
  }
  // Both members are replaced together at the end, so a failed load leaves the earlier rules in
  // use and the indexes matching.
  ssdeep_hashes_ = std::move(*records);
  ssdeep_parsed_ = std::move(parsed);
  return Status::OK();
}

Status RuleSet::LoadSsdeepRules(std::istream& in) {
  // Reading through the buffer iterators keeps blanks and line ends, which formatted extraction
  // would swallow and the CSV text needs.
  const std::string csv{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return LoadSsdeepRules(csv);
}

}  // namespace qx::engine
