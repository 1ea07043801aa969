// The per-thread file scanner: one libyara scanner over a shared RuleSet, the
// scan's ScanPolicy and a reusable read buffer. It turns one file (or one
// buffer of decoded text) into a ScanResult, dispatching by language:
//   plain files      file_scanner.cpp (rules, long encoded literals, fuzzy
//                    hash, then the data-flow analysis of scripts, which may
//                    only raise a verdict: flow_verdict.cpp)
//   PHP              php_scan.cpp     (through the policy's PHP decoder)
//   classic ASP      asp_scan.cpp     (through the policy's ASP decoder)
//   Java archives    archive_scan.cpp (member by member)
// Not thread-safe: each scanning thread makes its own. It keeps the rule set
// and the policy alive.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/file_digest.h"
#include "engine/rule_set.h"
#include "engine/scan_policy.h"
#include "model/scan_result.h"
#include "util/status.h"

namespace qx::engine {

// Extensions (lower case, with the dot; "" for none) under which PHP code
// hides: such files take the PHP path, which decodes them when they hold code.
bool MayHoldPhp(std::string_view ext);

class FileScanner {
 public:
  // The language paths, chosen by the file's extension.
  enum class Path { kPlain, kPhp, kAsp, kArchive };
  static Path PathOf(const std::string& path);

  static Result<std::unique_ptr<FileScanner>> New(std::shared_ptr<const RuleSet> rules,
                                                  std::shared_ptr<const ScanPolicy> policy);
  ~FileScanner();
  FileScanner(const FileScanner&) = delete;
  FileScanner& operator=(const FileScanner&) = delete;

  // Scans `path` on the path its extension selects. The result is always
  // filled as far as the scan got; the status says why it stopped short.
  Status Scan(const std::string& path, ScanResult* result);

  // The plain path: MD5 and size, the first matching rule, then the fuzzy
  // hash of the first 2 MiB against the list (the last matching entry
  // decides). The file is read once. An unreadable file gives a white result
  // with FileName set and the error.
  Status ScanFile(const std::string& path, ScanResult* result);
  // Matches decoded text; no fuzzy hash. MD5 only when `digest` is set.
  ScanResult ScanMemory(std::string_view data, bool digest);
  // Decoded text (a decoder's output) against the rules marked "decode"
  // only; no digest.
  ScanResult ScanDecodedText(std::string_view data);
  // PHP and ASP files through the policy's decoders, Java archives member by
  // member.
  Status ScanPHP(const std::string& path, ScanResult* result);
  Status ScanASP(const std::string& path, ScanResult* result);
  Status ScanWAR(const std::string& path, ScanResult* result);

  // Whether a file with this verdict gets its MD5 (ScanPolicy::digest_white).
  bool WantsDigest(const ScanResult& result) const;
  const ScanPolicy& policy() const { return *policy_; }
  const RuleSet& rules() const { return *rules_; }

 private:
  FileScanner(std::shared_ptr<const RuleSet> rules, std::shared_ptr<const ScanPolicy> policy,
              YrScannerPtr scanner);
  // ScanFile's work on a file's bytes already in memory.
  Status ScanBytes(const std::string& path, std::string_view data, ScanResult* result);
  // The whole content of the regular file `path` when it is smaller than
  // `below` bytes, read into the buffer (valid until the next read).
  Result<std::string_view> ReadWhole(const std::string& path, int64_t below);
  // Runs the rules over `data`; the first matching rule fills *result.
  // `mapped`: `data` is a file mapping, which can fault if the file shrinks.
  // `decoded_only`: only rules marked "decode" count.
  Status MatchRules(std::string_view data, ScanResult* result, bool mapped, bool decoded_only = false);
  void MatchSsdeep(std::string_view data, ScanResult* result) const;

  std::shared_ptr<const RuleSet> rules_;
  std::shared_ptr<const ScanPolicy> policy_;
  YrScannerPtr scanner_;
  std::string buffer_;  // small files are read here; large ones are mapped
};

}  // namespace qx::engine
