// The file scanner's plain path (digest, rules, fuzzy hash over one read of
// the file) and the dispatch to the language paths.
#include "engine/file_scanner.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yara.h>

#include <algorithm>
#include <cstdlib>

#include "engine/flow_verdict.h"
#include "engine/long_literals.h"
#include "engine/scan_options.h"
#include "util/codec.h"
#include "util/fd.h"
#include "util/log.h"

namespace qx::engine {
namespace {

// Files this large are mapped instead of read into the scanner's buffer.
constexpr int64_t kMapThreshold = 8 << 20;
constexpr std::string_view kSuspectPrefix = "疑似";
constexpr int kScanFlags = SCAN_FLAGS_FAST_MODE | SCAN_FLAGS_REPORT_RULES_MATCHING;

// Owns one read-only mapping.
class Mapping {
 public:
  Mapping() = default;
  ~Mapping() {
    if (addr_ != nullptr) ::munmap(addr_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  bool Map(int fd, size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return false;
    ::madvise(p, size, MADV_SEQUENTIAL);
    addr_ = p;
    size_ = size;
    return true;
  }
  std::string_view view() const { return {static_cast<const char*>(addr_), size_}; }
  bool active() const { return addr_ != nullptr; }

 private:
  void* addr_ = nullptr;
  size_t size_ = 0;
};

// The whole content of one open file: mapped when large, otherwise read into
// `buffer`. The view stays valid while `mapping` and `buffer` live.
struct FileBytes {
  Mapping mapping;
  std::string_view data;
};

void LoadWhole(const RegularFile& file, std::string* buffer, FileBytes* out) {
  if (file.size >= kMapThreshold && out->mapping.Map(file.fd.get(), static_cast<size_t>(file.size))) {
    out->data = out->mapping.view();
    return;
  }
  // Never past the size seen at open: a file that grows is read as it was.
  out->data = ReadPrefix(file.fd.get(), static_cast<size_t>(file.size), buffer);
}

// Rules reported by one scan. Only the first decides, so only its details are kept.
struct RuleCollector {
  bool matched = false;
  bool decoded_only = false;
  MetaResult first;
};

bool IsDecodeRule(const YR_RULE* rule) {
  const YR_META* meta;
  yr_rule_metas_foreach(rule, meta) {
    if (meta->type == META_TYPE_INTEGER && std::string_view(meta->identifier) == "decode")
      return static_cast<int32_t>(meta->integer) == 1;
  }
  return false;
}

void CopyRule(YR_SCAN_CONTEXT* context, const YR_RULE* rule, MetaResult* out) {
  out->Rule = rule->identifier;
  const YR_META* meta;
  yr_rule_metas_foreach(rule, meta) {
    const std::string_view key = meta->identifier;
    if (meta->type == META_TYPE_STRING) {
      const std::string value = meta->string != nullptr ? meta->string : "";
      if (key == "description") out->Description = value;
      else if (key == "author") out->Author = value;
      else if (key == "date") out->Date = value;
      else if (key == "parttern") out->Pattern = value;
      else if (key == "lang") out->Lang = value;
      else if (key == "tag") out->Tag = value;
    } else if (meta->type == META_TYPE_INTEGER) {
      // Integer metadata are taken as 32-bit values.
      const int64_t value = static_cast<int32_t>(meta->integer);
      if (key == "handle") out->Handle = value;
      else if (key == "decode") out->Decode = value;
    }
  }
  const YR_STRING* string;
  yr_rule_strings_foreach(rule, string) {
    const YR_MATCH* match;
    yr_string_matches_foreach(context, string, match) {
      out->Matched.push_back(YrMatch{
          .Name = string->identifier,
          .Offset = static_cast<uint64_t>(match->base + match->offset),
          .Data = std::string(reinterpret_cast<const char*>(match->data), static_cast<size_t>(match->data_length)),
          .LineNo = 0,
      });
    }
  }
  SortMatches(out->Matched);
}

int OnScanEvent(YR_SCAN_CONTEXT* context, int message, void* message_data, void* user_data) noexcept {
  if (message != CALLBACK_MSG_RULE_MATCHING) return CALLBACK_CONTINUE;
  auto* collector = static_cast<RuleCollector*>(user_data);
  if (collector->matched) return CALLBACK_CONTINUE;
  if (collector->decoded_only && !IsDecodeRule(static_cast<const YR_RULE*>(message_data))) return CALLBACK_CONTINUE;
  try {
    CopyRule(context, static_cast<const YR_RULE*>(message_data), &collector->first);
    collector->matched = true;
  } catch (...) {
    // Nothing may unwind through libyara; the scan fails instead.
    return CALLBACK_ERROR;
  }
  return CALLBACK_CONTINUE;
}

// The first matching rule decides: handle > 0 black, 0 suspicious, < 0 white.
void ApplyVerdict(MetaResult&& rule, ScanResult* r) {
  r->Description = std::move(rule.Description);
  r->Handle = rule.Handle;
  r->Author = std::move(rule.Author);
  r->Decode = rule.Decode;
  r->Date = std::move(rule.Date);
  r->Pattern = std::move(rule.Pattern);
  r->Lang = std::move(rule.Lang);
  r->Tag = std::move(rule.Tag);
  r->Rule = std::move(rule.Rule);
  r->Matched = std::move(rule.Matched);
  if (r->Handle > 0) {
    r->Type = RTYPE_BLACK;
    r->Judge = JTYPE_YARA;
  } else if (r->Handle == 0) {
    r->Type = RTYPE_SUSP;
  }
}

void ApplySsdeepMatch(const rules::SsdeepRecord& record, ScanResult* r) {
  r->Judge = JTYPE_LOCALSSDEEP;
  r->Type = RTYPE_BLACK;
  r->CloudType = RTYPE_BLACK;
  r->Rule = "rule_ssdeep_" + std::to_string(record.SsdeepId);
  r->Matched = {YrMatch{.Name = r->Rule, .Offset = 0, .Data = record.Hash, .LineNo = 0}};
  if (!r->Description.empty()) {
    const size_t pos = r->Description.find(kSuspectPrefix);
    if (pos != std::string::npos) r->Description.erase(pos, kSuspectPrefix.size());
  } else {
    r->Description = record.Catagory;
  }
  r->Lang = record.Language;
}

}  // namespace

FileScanner::Path FileScanner::PathOf(const std::string& path) {
  const std::string ext = PathExtension(path);
  if (ext == ".jar" || ext == ".war" || ext == ".ear") return Path::kArchive;
  if (ext == ".php" || MayHoldPhp(ext)) return Path::kPhp;  // PHP hides under other names too
  if (ext == ".asp") return Path::kAsp;
  return Path::kPlain;
}

Result<std::unique_ptr<FileScanner>> FileScanner::New(std::shared_ptr<const RuleSet> rules,
                                                      std::shared_ptr<const ScanPolicy> policy) {
  if (!rules || !policy) return Status::InvalidArgument("file scanner without rules or policy");
  auto scanner = rules->NewYaraScanner();
  if (!scanner.ok()) return scanner.status();
  yr_scanner_set_timeout(scanner->get(), policy->rule_timeout_seconds);
  return std::unique_ptr<FileScanner>(new FileScanner(std::move(rules), std::move(policy), std::move(*scanner)));
}

FileScanner::FileScanner(std::shared_ptr<const RuleSet> rules, std::shared_ptr<const ScanPolicy> policy,
                         YrScannerPtr scanner)
    : rules_(std::move(rules)), policy_(std::move(policy)), scanner_(std::move(scanner)) {}

FileScanner::~FileScanner() = default;

Status FileScanner::Scan(const std::string& path, ScanResult* result) {
  Status st;
  switch (PathOf(path)) {
    case Path::kArchive: return ScanWAR(path, result);
    case Path::kPhp: st = ScanPHP(path, result); break;
    case Path::kAsp: st = ScanASP(path, result); break;
    case Path::kPlain: st = ScanFile(path, result); break;
  }
  return st;
}

bool MayHoldPhp(std::string_view ext) {
  for (std::string_view e : {".inc", ".phtml", ".php3", ".php4", ".php5", ".php7", ".pht", ".phps", ".txt", ".jpg",
                             ".jpeg", ".gif", ".png", ".ico", ".bmp", ""})
    if (ext == e) return true;
  return false;
}

Status FileScanner::MatchRules(std::string_view data, ScanResult* result, bool mapped, bool decoded_only) {
  static const uint8_t kEmpty = 0;
  RuleCollector collector;
  collector.decoded_only = decoded_only;
  // libyara's guard against a mapped file cut short swaps signal handlers
  // process-wide on every scan; bytes in our own memory cannot fault.
  yr_scanner_set_flags(scanner_.get(), kScanFlags | (mapped ? 0 : SCAN_FLAGS_NO_TRYCATCH));
  yr_scanner_set_callback(scanner_.get(), OnScanEvent, &collector);
  const auto* bytes = data.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(data.data());
  const int rc = yr_scanner_scan_mem(scanner_.get(), bytes, data.size());
  yr_scanner_set_callback(scanner_.get(), OnScanEvent, nullptr);
  // A timeout still reports the rule that matched before it.
  if (collector.matched && (rc == ERROR_SUCCESS || rc == ERROR_SCAN_TIMEOUT))
    ApplyVerdict(std::move(collector.first), result);
  if (rc == ERROR_SCAN_TIMEOUT) return Status::Cancelled(YaraErrorText(rc));
  if (rc != ERROR_SUCCESS) return Status::Error(YaraErrorText(rc));
  return Status::OK();
}

void FileScanner::MatchSsdeep(std::string_view data, ScanResult* result) const {
  const auto window = data.substr(0, static_cast<size_t>(kSsdeepWindow));
  std::string hash = GetMemSsdeep(window);
  if (hash.empty()) return;
  result->Ssdeep = hash;
  auto parsed = rules::ParseSsdeep(hash);
  if (!parsed.ok()) return;
  const auto& records = rules_->ssdeep_rules();
  const auto& parsed_records = rules_->ssdeep_parsed();
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& entry = parsed_records[i];
    // Malformed entries have no score; unrelated block sizes score 0, below
    // any threshold (which is always at least 1).
    if (!entry.has_value() || !rules::BlockSizesComparable(*entry, *parsed)) continue;
    if (rules::SsdeepCompare(*entry, *parsed) >= policy_->ssdeep_threshold) ApplySsdeepMatch(records[i], result);
  }
}

Status FileScanner::ScanFile(const std::string& path, ScanResult* result) {
  *result = ScanResult{};
  result->FileName = path;
  result->Type = RTYPE_WHITE;

  auto opened = OpenRegular(path);
  if (!opened.ok()) {
    spdlog::warn("[yscan] open file {} {}", path, opened.status().ToString());
    return opened.status();
  }
  const RegularFile& regular = *opened;
  // One read serves the digest, the rules and the fuzzy hash.
  FileBytes file;
  LoadWhole(regular, &buffer_, &file);
  if (!file.mapping.active()) return ScanBytes(path, file.data, result);
  result->Size = static_cast<int64_t>(file.data.size());
  if (FlowOnly()) return Status::OK();  // files this large are not analysed
  // A mapped file that another process truncates faults (SIGBUS) on the lost
  // pages. Only libyara, which catches that, reads the mapping; the digest
  // and the fuzzy hash read the file.
  Status scan = MatchRules(file.data, result, true);
  if (!scan.ok()) spdlog::warn("[yscan] scan file descriptor {} {}", path, scan.ToString());
  MatchSsdeep(ReadPrefix(regular.fd.get(), static_cast<size_t>(std::min(kSsdeepWindow, regular.size)), &buffer_),
              result);
  if (WantsDigest(*result)) result->MD5 = Md5OfFd(regular.fd.get(), regular.size).MD5;
  return scan.IsCancelled() ? scan : Status::OK();
}

bool FileScanner::WantsDigest(const ScanResult& result) const {
  return policy_->digest_white || result.Type == RTYPE_BLACK || result.Type == RTYPE_SUSP;
}

Status FileScanner::ScanBytes(const std::string& path, std::string_view data, ScanResult* result) {
  *result = ScanResult{};
  result->FileName = path;
  result->Type = RTYPE_WHITE;
  result->Size = static_cast<int64_t>(data.size());
  Status scan;
  if (!FlowOnly()) {
    scan = MatchRules(data, result, false);
    if (!scan.ok()) spdlog::warn("[yscan] scan file descriptor {} {}", path, scan.ToString());
    // Nothing in plain sight: what long encoded literals carry (a dropper's body).
    if (result->Type == RTYPE_WHITE && !scan.IsCancelled())
      ScanLongLiterals(data, [&](std::string_view p) {
        return MatchRules(p, result, false).ok() && result->Type != RTYPE_WHITE;
      });
    MatchSsdeep(data, result);
  }
  ApplyFlowVerdict(path, data, result);
  if (WantsDigest(*result)) result->MD5 = Md5Hex(data);
  // Only a timeout is worth telling: the file was not fully scanned.
  return scan.IsCancelled() ? scan : Status::OK();
}

Result<std::string_view> FileScanner::ReadWhole(const std::string& path, int64_t below) {
  auto file = OpenRegular(path);
  if (!file.ok()) return file.status();
  if (file->size >= below) return Status::InvalidArgument("not read whole");
  return ReadPrefix(file->fd.get(), static_cast<size_t>(file->size), &buffer_);
}

ScanResult FileScanner::ScanMemory(std::string_view data, bool digest) {
  ScanResult result;
  result.Type = RTYPE_WHITE;
  if (digest) result.MD5 = Md5Hex(data);
  if (FlowOnly()) return result;  // decoded text has no flow verdict of its own
  if (Status scan = MatchRules(data, &result, false); !scan.ok()) {
    spdlog::warn("[yscan] scan memory {}", scan.ToString());
  }
  return result;
}

ScanResult FileScanner::ScanDecodedText(std::string_view data) {
  ScanResult result;
  result.Type = RTYPE_WHITE;
  if (Status scan = MatchRules(data, &result, false, true); !scan.ok()) {
    spdlog::warn("[yscan] scan memory {}", scan.ToString());
  }
  return result;
}

}  // namespace qx::engine

namespace qx::engine {

ScanPolicy ScanPolicy::FromEnvironment() {
  ScanPolicy policy;
  if (const char* tmp = std::getenv("TMP_DIR"); tmp != nullptr) policy.tmp_dir = tmp;
  return policy;
}

}  // namespace qx::engine
