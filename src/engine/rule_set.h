// The rule set: compiled YARA rules, their version and the fuzzy-hash list.
// Built once, then shared read-only (std::shared_ptr<const RuleSet>) by every
// file scanner of every scan, as libyara's YR_RULES is shared by its
// YR_SCANNERs. Nothing about one scan (decoders, thresholds chosen on the
// command line, temporary directory) lives here: that is the ScanPolicy.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/ssdeep.h"
#include "util/status.h"

struct YR_RULES;
struct YR_SCAN_CONTEXT;

namespace qx::engine {

// Process-wide libyara set-up (yr_initialize/yr_finalize). Create one in main
// before any thread starts and keep it until every rule set is gone.
class YaraLibrary {
 public:
  YaraLibrary();
  ~YaraLibrary();
  YaraLibrary(const YaraLibrary&) = delete;
  YaraLibrary& operator=(const YaraLibrary&) = delete;
  // Failure of yr_initialize; nothing of libyara may be used then.
  const Status& status() const { return status_; }

 private:
  Status status_;
};

struct YrRulesDeleter {
  void operator()(YR_RULES* rules) const;
};
using YrRulesPtr = std::unique_ptr<YR_RULES, YrRulesDeleter>;

struct YrScannerDeleter {
  void operator()(YR_SCAN_CONTEXT* scanner) const;
};
using YrScannerPtr = std::unique_ptr<YR_SCAN_CONTEXT, YrScannerDeleter>;

// Text of a libyara error code ("invalid file").
std::string YaraErrorText(int code);

// Loads compiled rules (the output of yr_rules_save) from memory.
Result<YrRulesPtr> LoadCompiledRules(std::string_view compiled);

// The "rule_version" external of loaded rules as text: integers and booleans
// in decimal, reals in their shortest form without exponent, texts as they
// are. Errors "NOT FOUND" and "FOUND UNSUPPORT DATA TYPE".
Result<std::string> ReadRuleVersion(const YR_RULES* rules);

class RuleSet {
 public:
  static constexpr int64_t kDefaultSsdeepThreshold = 90;

  // Loads the compiled rules and reads their version; fails when either
  // fails. The process must hold a YaraLibrary.
  static Result<std::unique_ptr<RuleSet>> Load(std::string_view compiled);

  ~RuleSet();
  RuleSet(const RuleSet&) = delete;
  RuleSet& operator=(const RuleSet&) = delete;

  // Replaces the fuzzy-hash list; on error the list stays as it was. Only
  // while the set is not yet shared.
  Status LoadSsdeepRules(std::string_view csv);
  Status LoadSsdeepRules(std::istream& in);

  const std::string& rule_version() const { return rule_version_; }
  const std::vector<rules::SsdeepRecord>& ssdeep_rules() const { return ssdeep_hashes_; }
  // ssdeep_rules() parsed once; empty where an entry is malformed.
  const std::vector<std::optional<rules::ParsedSsdeep>>& ssdeep_parsed() const { return ssdeep_parsed_; }
  // A libyara scanner of its own over these rules, for one thread.
  Result<YrScannerPtr> NewYaraScanner() const;

 private:
  RuleSet(YrRulesPtr rules, std::string rule_version);

  YrRulesPtr rules_;
  std::string rule_version_;
  std::vector<rules::SsdeepRecord> ssdeep_hashes_;
  std::vector<std::optional<rules::ParsedSsdeep>> ssdeep_parsed_;
};

}  // namespace qx::engine
