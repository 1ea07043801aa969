// The rule matcher: compiled YARA rules plus the fuzzy-hash list, turning one
// file (or one buffer of decoded text) into a ScanResult.
//
// Sharing: a YaraScanner's rules, fuzzy-hash list, threshold and decoders are
// read-only while files are scanned; change them (LoadSsdeepRules,
// SetSsdeepThreshold, SetDigestWhite, Set*Decoder, Destroy) only while no
// scan runs. All
// per-scan state (the libyara scanner, the read buffer, the matches) lives in
// a ScanWorker; each scanning thread uses a worker of its own. The
// YaraScanner's own Scan* calls share one built-in worker under a mutex.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/interfaces.h"
#include "model/scan_result.h"
#include "rules/ssdeep.h"
#include "util/status.h"

struct YR_RULES;
struct YR_SCAN_CONTEXT;

namespace qx::engine {

// Process-wide libyara set-up (yr_initialize/yr_finalize). Create one in main
// before any thread starts and keep it until every matcher is gone.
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

// MD5 and size of a file's content; ok is false (and the rest empty) when the
// file cannot be read.
struct FileMD5 {
  std::string MD5;
  int64_t Size = 0;
  bool ok = false;
};

class YaraScanner;

// Extensions (lower case, with the dot; "" for none) under which PHP code
// hides: such files take ScanPHP, which decodes them when they hold code.
bool MayHoldPhp(std::string_view ext);

// The per-thread half of the matcher: one libyara scanner over the shared
// rules and a reusable read buffer. Not thread-safe; must not outlive the
// YaraScanner nor its Destroy.
class ScanWorker {
 public:
  ~ScanWorker();
  ScanWorker(const ScanWorker&) = delete;
  ScanWorker& operator=(const ScanWorker&) = delete;

  // See YaraScanner::ScanFile / ScanMemory.
  Status ScanFile(const std::string& path, ScanResult* result);
  ScanResult ScanMemory(std::string_view data, bool digest);
  // Decoded text (a decoder's output) against the rules marked "decode"
  // only; no digest.
  ScanResult ScanDecodedText(std::string_view data);
  // The language paths (language_scan.cpp): PHP and ASP files through the
  // installed decoders, Java archives member by member.
  Status ScanPHP(const std::string& path, ScanResult* result);
  Status ScanASP(const std::string& path, ScanResult* result);
  Status ScanWAR(const std::string& path, ScanResult* result);
  // Whether a file with this verdict gets its MD5 (see SetDigestWhite).
  bool WantsDigest(const ScanResult& result) const;

 private:
  friend class YaraScanner;
  ScanWorker(const YaraScanner& owner, YrScannerPtr scanner);
  // ScanFile's work on a file's bytes already in memory.
  Status ScanBytes(const std::string& path, std::string_view data, ScanResult* result);
  // The whole content of the regular file `path` when it is smaller than
  // `below` bytes, read into the worker's buffer (valid until the next read).
  Result<std::string_view> ReadWhole(const std::string& path, int64_t below);
  // Runs the rules over `data`; the first matching rule fills *result.
  // `mapped`: `data` is a file mapping, which can fault if the file shrinks.
  // `decoded_only`: only rules marked "decode" count.
  Status MatchRules(std::string_view data, ScanResult* result, bool mapped, bool decoded_only = false);
  void MatchSsdeep(std::string_view data, ScanResult* result) const;

  const YaraScanner& owner_;
  YrScannerPtr scanner_;
  std::string buffer_;  // small files are read here; large ones are mapped
};

class YaraScanner {
 public:
  static constexpr int64_t kDefaultMaxFileSize = 2097152;
  static constexpr int64_t kDefaultMaxDecodeSize = 262144;
  static constexpr int64_t kDefaultSsdeepThreshold = 90;
  // Bytes of a file that its fuzzy hash covers in ScanFile.
  static constexpr int64_t kSsdeepWindow = 2097152;
  // Smallest input that has a fuzzy hash.
  static constexpr int64_t kSsdeepMinSize = 4096;

  ~YaraScanner();
  YaraScanner(const YaraScanner&) = delete;
  YaraScanner& operator=(const YaraScanner&) = delete;

  // A scanner of its own for one scanning thread.
  Result<std::unique_ptr<ScanWorker>> NewWorker() const;

  // MD5 and size, the first matching rule, then the fuzzy hash of the first
  // 2 MiB against the list (the last matching entry decides). The file is read
  // once. An unreadable file gives a white result with FileName set and the
  // error.
  Status ScanFile(const std::string& path, ScanResult* result);
  // Matches decoded text; no fuzzy hash. MD5 only when `digest` is set.
  ScanResult ScanMemory(std::string_view data, bool digest);
  // See ScanWorker; on the built-in worker.
  Status ScanPHP(const std::string& path, ScanResult* result);
  Status ScanASP(const std::string& path, ScanResult* result);
  Status ScanWAR(const std::string& path, ScanResult* result);

  static FileMD5 GetFileMD5(const std::string& path);
  static std::string GetMemMD5(std::string_view data);
  // Fuzzy hash of the whole file; empty when unreadable or under 4096 bytes.
  static std::string GetFileSsdeep(const std::string& path);
  // Empty under 4096 bytes or on failure.
  static std::string GetMemSsdeep(std::string_view data);
  // Hash of the first min(size, 2 MiB) bytes of `in`; empty on failure or
  // when fewer than 4096 bytes were read.
  static std::string GetStreamSsdeep(std::istream& in, int64_t size);

  // Replaces the fuzzy-hash list; on error the list stays as it was.
  Status LoadSsdeepRules(std::string_view csv);
  Status LoadSsdeepRules(std::istream& in);
  Result<std::string> RuleVersion() const;
  void SetMaxFileSize(int64_t size) { max_file_size_ = size; }
  // Releases the compiled rules (and the built-in worker); later scans give
  // white results with an error. A second call does nothing.
  void Destroy();

  // A value of 0 or less keeps the current threshold.
  void SetSsdeepThreshold(int64_t threshold);
  int64_t ssdeep_threshold() const { return ssdeep_threshold_; }
  const std::vector<rules::SsdeepRecord>& ssdeep_rules() const { return ssdeep_hashes_; }
  int64_t max_file_size() const { return max_file_size_; }
  int64_t max_decode_size() const { return max_decode_size_; }
  // Whether white files get their MD5 too (the default). A scan whose verdict
  // stage never looks at a white file's digest turns it off: only black and
  // suspicious results, which are stored, then pay for one.
  void SetDigestWhite(bool on) { digest_white_ = on; }
  bool digest_white() const { return digest_white_; }
  // Parent directory for archive extraction ($TMP_DIR); empty: the system's.
  const std::string& tmp_dir() const { return tmp_dir_; }

  // Decoders installed by the scan run; null when none. Replacing one does not
  // call its Destroy: that stays with whoever made it.
  void SetPhpDecoder(std::shared_ptr<Decoder> decoder) { php_decoder_ = std::move(decoder); }
  void SetAspDecoder(std::shared_ptr<Decoder> decoder) { asp_decoder_ = std::move(decoder); }
  const std::shared_ptr<Decoder>& php_decoder() const { return php_decoder_; }
  const std::shared_ptr<Decoder>& asp_decoder() const { return asp_decoder_; }

 private:
  friend class ScanWorker;
  friend Result<std::unique_ptr<YaraScanner>> NewYaraScanner(std::string_view compiled);
  YaraScanner(YrRulesPtr rules, std::string rule_version);
  // The built-in worker, created on first use; null after Destroy.
  ScanWorker* defaultWorker(Status* error);

  YrRulesPtr engine_;
  std::string rule_version_;
  int64_t max_file_size_ = kDefaultMaxFileSize;
  int64_t max_decode_size_ = kDefaultMaxDecodeSize;
  std::string tmp_dir_;
  std::shared_ptr<Decoder> php_decoder_;
  std::shared_ptr<Decoder> asp_decoder_;
  std::vector<rules::SsdeepRecord> ssdeep_hashes_;
  // ssdeep_hashes_ parsed once; empty where an entry is malformed.
  std::vector<std::optional<rules::ParsedSsdeep>> ssdeep_parsed_;
  int64_t ssdeep_threshold_ = kDefaultSsdeepThreshold;
  bool digest_white_ = true;

  std::mutex worker_mu_;
  std::unique_ptr<ScanWorker> worker_;
};

// Loads the compiled rules and reads their version; fails when either fails.
// The process must hold a YaraLibrary.
Result<std::unique_ptr<YaraScanner>> NewYaraScanner(std::string_view compiled);

}  // namespace qx::engine
