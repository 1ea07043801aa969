/*
 * Matches files and buffers against compiled YARA rules and a fuzzy-hash list and records the
 * verdict in a ScanResult. Small files are read into the worker's buffer_ and go through
 * ScanBytes; large ones are mapped and take a shorter sequence inside ScanFile. Unless FlowOnly()
 * holds, MatchRules lets OnScanEvent copy the first accepted rule into a RuleCollector,
 * ApplyVerdict moves it into the result, and MatchSsdeep may then override it. The digest comes
 * last in file scans because it depends on the verdict. A YaraScanner owns the rules its workers'
 * scanners point into, so workers must go first.
 */
#include "engine/yara_scanner.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yara.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "engine/flow_verdict.h"
#include "engine/long_literals.h"
#include "util/codec.h"
#include "util/log.h"

namespace qx::engine {
namespace {

// Files this large are mapped instead of read into the worker's buffer.
constexpr int64_t kMapThreshold = 8 << 20;
constexpr size_t kReadChunk = 1 << 16;
// Chinese for "suspected"; ApplySsdeepMatch takes it out of a description once the verdict is
// black.
constexpr std::string_view kSuspectPrefix = "疑似";
// Fast mode: each string's first occurrence only. Non-matching rules are not
// reported at all; they would only be passed over.
constexpr int kScanFlags = SCAN_FLAGS_FAST_MODE | SCAN_FLAGS_REPORT_RULES_MATCHING;

std::string ErrnoText(int err) { return std::strerror(err); }

// Owns one file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Retries when a signal interrupts open(). On failure the returned Fd is invalid and errno still
// holds the cause, which callers put into their message.
Fd OpenReadOnly(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

// Owns one read-only mapping.
class Mapping {
 public:
  Mapping() = default;
  ~Mapping() {
    if (addr_ != nullptr) ::munmap(addr_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  // On failure the object stays empty, active() stays false, and LoadWhole falls back to reading.
  // `size` must not be 0, which mmap rejects; LoadWhole only maps from kMapThreshold up.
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

// Reads from `fd` until end of file into *buffer (grown as needed, never
// shrunk); returns the number of bytes read or -errno.
int64_t ReadAll(int fd, int64_t size_hint, std::string* buffer) {
  // The extra byte leaves room for the read that reports end of file. A file of 100000 bytes gets
  // a buffer of 100001, so the second read returns 0 without the buffer being doubled first.
  size_t want = static_cast<size_t>(std::max<int64_t>(size_hint, 0)) + 1;
  if (buffer->size() < want) buffer->resize(std::max(want, kReadChunk));
  size_t got = 0;
  for (;;) {
    // A full buffer must grow before the next read: a read of zero bytes would return 0 and pass
    // for end of file. Doubling works because the buffer holds at least one byte by now.
    if (got == buffer->size()) buffer->resize(buffer->size() * 2);
    ssize_t n = ::read(fd, buffer->data() + got, buffer->size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) return static_cast<int64_t>(got);
    got += static_cast<size_t>(n);
  }
}

// Up to `limit` bytes from the start of `fd` into *buffer, through read():
// a file cut short meanwhile only gives fewer bytes.
std::string_view ReadPrefix(int fd, size_t limit, std::string* buffer) {
  if (buffer->size() < limit) buffer->resize(limit);
  size_t got = 0;
  while (got < limit) {
    // pread takes an explicit position, so neither this function nor Md5OfFd depends on, or moves,
    // the descriptor's file offset, and they can run on the same `fd` in either order.
    const ssize_t n = ::pread(fd, buffer->data() + got, limit - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return std::string_view(buffer->data(), got);
}

// MD5 of everything `fd` holds from its start, through read(); not ok on a
// read error.
FileMD5 Md5OfFd(int fd) {
  Digest md5(Digest::Kind::kMd5);
  std::array<char, kReadChunk> chunk;
  int64_t total = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (n == 0) break;
    md5.Update(std::string_view(chunk.data(), static_cast<size_t>(n)));
    total += n;
  }
  // An empty file also ends here, with ok set, Size 0 and the MD5 of no bytes; only a read error
  // gives ok == false.
  return FileMD5{.MD5 = md5.HexFinal(), .Size = total, .ok = true};
}

// The whole content of one open file: mapped when large, otherwise read into
// `buffer`. The view stays valid while `mapping` and `buffer` live.
struct FileBytes {
  Mapping mapping;
  std::string_view data;
};

// Fills *out in place because a Mapping cannot be copied or moved. When the data is read rather
// than mapped, out->data points into *buffer, so the next use of that buffer invalidates it.
Status LoadWhole(int fd, std::string* buffer, FileBytes* out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Status::Error(ErrnoText(errno));
  if (S_ISREG(st.st_mode) && st.st_size >= kMapThreshold &&
      out->mapping.Map(fd, static_cast<size_t>(st.st_size))) {
    out->data = out->mapping.view();
    return Status::OK();
  }
  // A file that is not regular has no usable size, so it starts from a hint of 0 and the buffer
  // grows as data arrives.
  const int64_t n = ReadAll(fd, S_ISREG(st.st_mode) ? st.st_size : 0, buffer);
  if (n < 0) return Status::Error(ErrnoText(static_cast<int>(-n)));
  out->data = std::string_view(buffer->data(), static_cast<size_t>(n));
  return Status::OK();
}

// Compiled rules are read through a YR_STREAM; this is its source.
struct MemorySource {
  std::string_view data;
  size_t pos = 0;
};

// Follows fread's contract: whole items are copied and their number returned. With 10 bytes left,
// size 4 and count 5, two items (8 bytes) are copied and pos moves by 8; the last 2 bytes are not
// handed out in part. The check for size 0 prevents a division by zero.
size_t ReadFromMemory(void* ptr, size_t size, size_t count, void* user_data) {
  auto* src = static_cast<MemorySource*>(user_data);
  if (size == 0) return 0;
  const size_t items = std::min(count, (src->data.size() - src->pos) / size);
  std::memcpy(ptr, src->data.data() + src->pos, items * size);
  src->pos += items * size;
  return items;
}

// Rules reported by one scan. Only the first decides, so only its details are kept.
struct RuleCollector {
  bool matched = false;
  bool decoded_only = false;
  MetaResult first;
};

// The first integer metadata entry named "decode" settles the answer; a rule without one does not
// count as a decode rule.
bool IsDecodeRule(const YR_RULE* rule) {
  const YR_META* meta;
  yr_rule_metas_foreach(rule, meta) {
    if (meta->type == META_TYPE_INTEGER && std::string_view(meta->identifier) == "decode")
      return static_cast<int32_t>(meta->integer) == 1;
  }
  return false;
}

// Copies everything it needs into *out, since the match data belongs to the scanner and must not
// be referred to after the scan.
void CopyRule(YR_SCAN_CONTEXT* context, const YR_RULE* rule, MetaResult* out) {
  out->Rule = rule->identifier;
  const YR_META* meta;
  yr_rule_metas_foreach(rule, meta) {
    const std::string_view key = meta->identifier;
    if (meta->type == META_TYPE_STRING) {
      const std::string value = meta->string != nullptr ? meta->string : "";
      // Keys are compared by exact spelling, so "parttern" is what fills Pattern. Other keys are
      // ignored, and a key given twice keeps its last value.
      if (key == "description") out->Description = value;
      else if (key == "author") out->Author = value;
      else if (key == "date") out->Date = value;
      else if (key == "parttern") out->Pattern = value;
      else if (key == "lang") out->Lang = value;
      else if (key == "tag") out->Tag = value;
    } else if (meta->type == META_TYPE_INTEGER) {
      // Integer metadata are taken as 32-bit values.
      const int64_t value = static_cast<int32_t>(meta->integer);
      // A stored 4294967295 arrives here as -1, that is, as a handle below 0.
      if (key == "handle") out->Handle = value;
      else if (key == "decode") out->Decode = value;
    }
  }
  const YR_STRING* string;
  yr_rule_strings_foreach(rule, string) {
    const YR_MATCH* match;
    yr_string_matches_foreach(context, string, match) {
      // The offset is the block's base plus the position inside the block. libyara may keep fewer
      // bytes than the string matched, so data_length, not match_length, bounds the copy.
      out->Matched.push_back(YrMatch{
          .Name = string->identifier,
          .Offset = static_cast<uint64_t>(match->base + match->offset),
          .Data = std::string(reinterpret_cast<const char*>(match->data),
                              static_cast<size_t>(match->data_length)),
          .LineNo = 0,
      });
    }
  }
  SortMatches(out->Matched);
}

int OnScanEvent(YR_SCAN_CONTEXT* context, int message, void* message_data,
                void* user_data) noexcept {
  if (message != CALLBACK_MSG_RULE_MATCHING) return CALLBACK_CONTINUE;
  auto* collector = static_cast<RuleCollector*>(user_data);
  // libyara reports rules in their compiled order, so "first" means first in the rule set, not
  // earliest in the data. Later reports are ignored rather than aborting the scan.
  if (collector->matched) return CALLBACK_CONTINUE;
  // A rule passed over here does not set `matched`. If plain rule A and then decode rule B match,
  // B decides a decoded_only scan and A decides an ordinary one.
  if (collector->decoded_only && !IsDecodeRule(static_cast<const YR_RULE*>(message_data))) return CALLBACK_CONTINUE;
  try {
    CopyRule(context, static_cast<const YR_RULE*>(message_data), &collector->first);
    // Set only after the copy is complete, so a half-filled `first` is never taken for a match.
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
  // A handle below 0 leaves Type as it was, so callers must set it to RTYPE_WHITE beforehand. The
  // rule's details are filled in even then.
  if (r->Handle > 0) {
    r->Type = RTYPE_BLACK;
    r->Judge = JTYPE_YARA;
  } else if (r->Handle == 0) {
    r->Type = RTYPE_SUSP;
  }
}

// Overrides whatever the rules decided, including a white or suspicious verdict, and edits the
// Description they left. It therefore has to run after MatchRules.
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

// Gives the shortest digits that read back as the same double, without an exponent: 2.0 becomes
// "2" and 2.5 becomes "2.5". 512 characters suffice for the longest such text, which has a few
// hundred digits.
std::string FormatReal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  std::array<char, 512> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                 std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buf.data(), end);
}

// An input of 4095 bytes gives "" and one of 4096 is hashed. A hashing failure also gives "", so
// callers cannot tell the two cases apart.
std::string FuzzyHashOrEmpty(std::string_view data) {
  if (static_cast<int64_t>(data.size()) < YaraScanner::kSsdeepMinSize) return "";
  auto hash = rules::FuzzyHash(data);
  return hash.ok() ? *hash : "";
}

}  // namespace

YaraLibrary::YaraLibrary() {
  const int rc = yr_initialize();
  if (rc != ERROR_SUCCESS) status_ = Status::Error(YaraErrorText(rc));
}

YaraLibrary::~YaraLibrary() {
  // yr_finalize must balance a successful yr_initialize, so it is left out when that call failed.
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
    default: return "yara error " + std::to_string(code);
  }
}

// `source` can live on the stack because libyara reads the stream to its end within the load call
// and keeps its own copy; `compiled` need not outlive this function. Only the read callback is
// set, as loading writes nothing.
Result<YrRulesPtr> LoadCompiledRules(std::string_view compiled) {
  MemorySource source{compiled, 0};
  YR_STREAM stream{};
  stream.user_data = &source;
  stream.read = ReadFromMemory;
  YR_RULES* rules = nullptr;
  const int rc = yr_rules_load_stream(&stream, &rules);
  if (rc != ERROR_SUCCESS) return Status::Error(YaraErrorText(rc));
  return YrRulesPtr(rules);
}

Result<std::string> ReadRuleVersion(const YR_RULES* rules) {
  // libyara has no call for reading an external back; walk the table, which
  // ends with a record of the null kind.
  for (const YR_EXTERNAL_VARIABLE* ext = rules->ext_vars_table; !EXTERNAL_VARIABLE_IS_NULL(ext);
       ++ext) {
    if (ext->identifier == nullptr || std::strcmp(ext->identifier, "rule_version") != 0) continue;
    switch (ext->type) {
      case EXTERNAL_VARIABLE_TYPE_FLOAT: return FormatReal(ext->value.f);
      // Booleans share the integer member, so true comes out as "1" and false as "0".
      case EXTERNAL_VARIABLE_TYPE_INTEGER:
      case EXTERNAL_VARIABLE_TYPE_BOOLEAN: return std::to_string(ext->value.i);
      case EXTERNAL_VARIABLE_TYPE_STRING:
      case EXTERNAL_VARIABLE_TYPE_MALLOC_STRING:
        return std::string(ext->value.s != nullptr ? ext->value.s : "");
      default: return Status::Error("FOUND UNSUPPORT DATA TYPE");
    }
  }
  spdlog::error("NOT FOUND");
  return Status::Error("NOT FOUND");
}

// ---------------------------------------------------------------------------
// ScanWorker

ScanWorker::ScanWorker(const YaraScanner& owner, YrScannerPtr scanner)
    : owner_(owner), scanner_(std::move(scanner)) {}

ScanWorker::~ScanWorker() = default;

// *result changes only when the scan succeeds and an accepted rule matched. On an error it stays
// untouched, even if a rule had already been collected, so callers can log the failure and carry
// on with the verdict they had.
Status ScanWorker::MatchRules(std::string_view data, ScanResult* result, bool mapped, bool decoded_only) {
  static const uint8_t kEmpty = 0;
  RuleCollector collector;
  collector.decoded_only = decoded_only;
  // libyara's guard against a mapped file cut short swaps signal handlers
  // process-wide on every scan; bytes in our own memory cannot fault.
  yr_scanner_set_flags(scanner_.get(), kScanFlags | (mapped ? 0 : SCAN_FLAGS_NO_TRYCATCH));
  yr_scanner_set_callback(scanner_.get(), OnScanEvent, &collector);
  // An empty view may hold a null pointer; libyara then gets a valid address with length 0.
  const auto* bytes = data.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(data.data());
  const int rc = yr_scanner_scan_mem(scanner_.get(), bytes, data.size());
  // The scanner outlives `collector`, so the pointer to it is dropped at once, before the error
  // return too.
  yr_scanner_set_callback(scanner_.get(), OnScanEvent, nullptr);
  if (rc != ERROR_SUCCESS) return Status::Error(YaraErrorText(rc));
  if (collector.matched) ApplyVerdict(std::move(collector.first), result);
  return Status::OK();
}

void ScanWorker::MatchSsdeep(std::string_view data, ScanResult* result) const {
  // The cut keeps fuzzy hashes comparable between mapped and fully read files. substr clamps, so a
  // shorter input is taken whole.
  const auto window = data.substr(0, static_cast<size_t>(YaraScanner::kSsdeepWindow));
  std::string hash = FuzzyHashOrEmpty(window);
  if (hash.empty()) return;
  // Stored before any comparison, so the result carries the file's hash even when nothing in the
  // list is similar.
  result->Ssdeep = hash;
  auto parsed = rules::ParseSsdeep(hash);
  if (!parsed.ok()) return;
  const auto& records = owner_.ssdeep_hashes_;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& entry = owner_.ssdeep_parsed_[i];
    // Malformed entries have no score; unrelated block sizes score 0, below
    // any threshold (which is always at least 1).
    if (!entry.has_value() || !rules::BlockSizesComparable(*entry, *parsed)) continue;
    // The threshold is inclusive: at 90, a score of 90 matches and 89 does not. The loop runs on
    // after a match, so Rule, Matched and Lang end up coming from the last matching record.
    if (rules::SsdeepCompare(*entry, *parsed) >= owner_.ssdeep_threshold_) {
      ApplySsdeepMatch(records[i], result);
    }
  }
}

Status ScanWorker::ScanFile(const std::string& path, ScanResult* result) {
  *result = ScanResult{};
  result->FileName = path;
  result->Type = RTYPE_WHITE;

  Fd fd = OpenReadOnly(path);
  if (!fd.valid()) {
    const Status err = Status::Error("open " + path + ": " + ErrnoText(errno));
    spdlog::warn("[yscan] open file {} {}", path, err.ToString());
    return err;
  }
  // One read serves the digest, the rules and the fuzzy hash.
  FileBytes file;
  if (Status read = LoadWhole(fd.get(), &buffer_, &file); !read.ok()) {
    // As with a file that opens but cannot be read: no digest, no verdict.
    spdlog::warn("[yscan] scan file descriptor {} {}", path, read.ToString());
    return Status::OK();
  }
  // file.data points into buffer_ here, so nothing ScanBytes calls may read another file into that
  // buffer.
  if (!file.mapping.active()) return ScanBytes(path, file.data, result);
  result->Size = static_cast<int64_t>(file.data.size());
  if (FlowOnly()) return Status::OK();  // files this large are not analysed
  // A mapped file that another process truncates faults (SIGBUS) on the lost
  // pages. Only libyara, which catches that, reads the mapping; the digest
  // and the fuzzy hash read the file.
  if (Status scan = MatchRules(file.data, result, true); !scan.ok()) {
    // A failed rule scan is not returned: the fuzzy hash and digest below still run, and the call
    // ends with OK.
    spdlog::warn("[yscan] scan file descriptor {} {}", path, scan.ToString());
  }
  // Reusing buffer_ is fine on this path, because file.data refers to the mapping.
  MatchSsdeep(ReadPrefix(fd.get(), static_cast<size_t>(YaraScanner::kSsdeepWindow), &buffer_), result);
  // Comes last because MatchSsdeep can still turn a white result black, which makes a digest due
  // even when digest_white() is off.
  if (WantsDigest(*result)) result->MD5 = Md5OfFd(fd.get()).MD5;
  return Status::OK();
}

bool ScanWorker::WantsDigest(const ScanResult& result) const {
  return owner_.digest_white() || result.Type == RTYPE_BLACK || result.Type == RTYPE_SUSP;
}

Status ScanWorker::ScanBytes(const std::string& path, std::string_view data, ScanResult* result) {
  *result = ScanResult{};
  result->FileName = path;
  result->Type = RTYPE_WHITE;
  result->Size = static_cast<int64_t>(data.size());
  if (!FlowOnly()) {
    if (Status scan = MatchRules(data, result, false); !scan.ok()) {
      spdlog::warn("[yscan] scan file descriptor {} {}", path, scan.ToString());
    }
    // Nothing in plain sight: what long encoded literals carry (a dropper's body).
    if (result->Type == RTYPE_WHITE)
      ScanLongLiterals(data, [&](std::string_view p) {
        // True once a decoded piece yields a verdict other than white. Offsets in Matched then
        // count from the start of `p`, not of the file.
        return MatchRules(p, result, false).ok() && result->Type != RTYPE_WHITE;
      });
    MatchSsdeep(data, result);
  }
  // Runs in both modes, and before the digest, whose need is judged by the Type that stands after
  // it.
  ApplyFlowVerdict(path, data, result);
  if (WantsDigest(*result)) result->MD5 = Md5Hex(data);
  return Status::OK();
}

// `below` is exclusive: with 1000, a file of 999 bytes is read and one of 1000 is refused. It is
// refused rather than cut, so callers do not mistake a part for the whole.
Result<std::string_view> ScanWorker::ReadWhole(const std::string& path, int64_t below) {
  Fd fd = OpenReadOnly(path);
  if (!fd.valid()) return Status::Error("open " + path + ": " + ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Status::Error(ErrnoText(errno));
  if (!S_ISREG(st.st_mode) || st.st_size >= below) return Status::Error("not read whole");
  const int64_t n = ReadAll(fd.get(), st.st_size, &buffer_);
  if (n < 0) return Status::Error(ErrnoText(static_cast<int>(-n)));
  return std::string_view(buffer_.data(), static_cast<size_t>(n));
}

ScanResult ScanWorker::ScanMemory(std::string_view data, bool digest) {
  ScanResult result;
  result.Type = RTYPE_WHITE;
  // Taken before the FlowOnly() return so that path carries it too; ApplyVerdict does not touch
  // MD5.
  if (digest) result.MD5 = Md5Hex(data);
  if (FlowOnly()) return result;  // decoded text has no flow verdict of its own
  if (Status scan = MatchRules(data, &result, false); !scan.ok()) {
    spdlog::warn("[yscan] scan memory {}", scan.ToString());
  }
  return result;
}

ScanResult ScanWorker::ScanDecodedText(std::string_view data) {
  ScanResult result;
  result.Type = RTYPE_WHITE;
  // A failure is only logged; the caller then gets the white result set above.
  if (Status scan = MatchRules(data, &result, false, true); !scan.ok()) {
    spdlog::warn("[yscan] scan memory {}", scan.ToString());
  }
  return result;
}

// ---------------------------------------------------------------------------
// YaraScanner

Result<std::unique_ptr<YaraScanner>> NewYaraScanner(std::string_view compiled) {
  auto rules = LoadCompiledRules(compiled);
  if (!rules.ok()) {
    // A line of standard output: the administrator sees it next to the
    // command's own "[!] LoadRule" line, not only in the diagnostic log.
    std::fputs(("[*]yara.ReadRules error= " + rules.status().ToString() + "\n").c_str(), stdout);
    std::fflush(stdout);
    return rules.status();
  }
  // Rules without a readable "rule_version" external are refused, even though they loaded.
  auto version = ReadRuleVersion(rules->get());
  if (!version.ok()) return version.status();
  // The constructor is private, so std::make_unique could not call it; this function is a friend.
  return std::unique_ptr<YaraScanner>(new YaraScanner(std::move(*rules), std::move(*version)));
}

YaraScanner::YaraScanner(YrRulesPtr rules, std::string rule_version)
    : engine_(std::move(rules)), rule_version_(std::move(rule_version)) {
  // TMP_DIR is read once, at construction; changing the variable later has no effect on this
  // scanner.
  if (const char* tmp = std::getenv("TMP_DIR"); tmp != nullptr) tmp_dir_ = tmp;
}

YaraScanner::~YaraScanner() { Destroy(); }

// The worker goes before the rules because its libyara scanner refers to them. Workers handed out
// by NewWorker are not tracked here, so their owners must release them first.
void YaraScanner::Destroy() {
  std::lock_guard lock(worker_mu_);
  worker_.reset();
  engine_.reset();
}

// Takes no lock: defaultWorker calls it while worker_mu_ is held, and locking that mutex again
// would deadlock.
Result<std::unique_ptr<ScanWorker>> YaraScanner::NewWorker() const {
  if (!engine_) return Status::Error("yara rules destroyed");
  YR_SCANNER* scanner = nullptr;
  const int rc = yr_scanner_create(engine_.get(), &scanner);
  if (rc != ERROR_SUCCESS) return Status::Error(YaraErrorText(rc));
  // Owned from here on, so the scanner is freed if a later step throws.
  YrScannerPtr owned(scanner);
  yr_scanner_set_flags(scanner, kScanFlags);
  // 0 means no time limit.
  yr_scanner_set_timeout(scanner, 0);
  return std::unique_ptr<ScanWorker>(new ScanWorker(*this, std::move(owned)));
}

// The caller must hold worker_mu_. A failure is not remembered, so the next call tries again.
ScanWorker* YaraScanner::defaultWorker(Status* error) {
  if (!worker_) {
    auto worker = NewWorker();
    if (!worker.ok()) {
      *error = worker.status();
      return nullptr;
    }
    worker_ = std::move(*worker);
  }
  return worker_.get();
}

Status YaraScanner::ScanFile(const std::string& path, ScanResult* result) {
  std::lock_guard lock(worker_mu_);
  Status error;
  ScanWorker* worker = defaultWorker(&error);
  if (worker == nullptr) {
    *result = ScanResult{};
    result->FileName = path;
    result->Type = RTYPE_WHITE;
    return error;
  }
  return worker->ScanFile(path, result);
}

ScanResult YaraScanner::ScanMemory(std::string_view data, bool digest) {
  std::lock_guard lock(worker_mu_);
  Status error;
  ScanWorker* worker = defaultWorker(&error);
  if (worker == nullptr) {
    spdlog::warn("[yscan] scan memory {}", error.ToString());
    ScanResult result;
    result.Type = RTYPE_WHITE;
    // The digest needs no rules, so it is delivered even when no worker could be made.
    if (digest) result.MD5 = Md5Hex(data);
    return result;
  }
  return worker->ScanMemory(data, digest);
}

FileMD5 YaraScanner::GetFileMD5(const std::string& path) {
  Fd fd = OpenReadOnly(path);
  if (!fd.valid()) return {};
  return Md5OfFd(fd.get());
}

std::string YaraScanner::GetMemMD5(std::string_view data) { return Md5Hex(data); }

std::string YaraScanner::GetFileSsdeep(const std::string& path) {
  Fd fd = OpenReadOnly(path);
  if (!fd.valid()) return "";
  // Read, never mapped: a file cut short meanwhile must not fault.
  std::string buffer;
  // With a hint of 0 the buffer starts at kReadChunk and doubles as needed.
  const int64_t n = ReadAll(fd.get(), 0, &buffer);
  if (n < 0) return "";
  // Hashes the whole file, whereas ScanFile stops at kSsdeepWindow, so for a 3 MiB file the two
  // values can differ.
  return FuzzyHashOrEmpty(std::string_view(buffer.data(), static_cast<size_t>(n)));
}

std::string YaraScanner::GetMemSsdeep(std::string_view data) { return FuzzyHashOrEmpty(data); }

std::string YaraScanner::GetStreamSsdeep(std::istream& in, int64_t size) {
  const int64_t want = std::min(size, kSsdeepWindow);
  // A negative or small size returns here, before anything is taken from the stream.
  if (want < kSsdeepMinSize) return "";
  std::string buffer(static_cast<size_t>(want), '\0');
  in.read(buffer.data(), want);
  // The stream may hold less than `size` promised. With size 8192 and 5000 bytes available, the
  // buffer shrinks to 5000 and is hashed; with 3000 available the result is "".
  buffer.resize(static_cast<size_t>(in.gcount()));
  return FuzzyHashOrEmpty(buffer);
}

Status YaraScanner::LoadSsdeepRules(std::string_view csv) {
  auto records = rules::LoadSsdeepRules(csv);
  if (!records.ok()) return records.status();
  std::vector<std::optional<rules::ParsedSsdeep>> parsed;
  parsed.reserve(records->size());
  for (const auto& record : *records) {
    auto p = rules::ParseSsdeep(record.Hash);
    // A malformed hash still takes a slot, so index i means the same record in both lists. If the
    // second of three is malformed, the third keeps index 2.
    parsed.push_back(p.ok() ? std::optional(std::move(*p)) : std::nullopt);
  }
  // Both lists are replaced together, after all parsing is done; MatchSsdeep indexes them in
  // parallel and relies on equal lengths.
  ssdeep_hashes_ = std::move(*records);
  ssdeep_parsed_ = std::move(parsed);
  return Status::OK();
}

Status YaraScanner::LoadSsdeepRules(std::istream& in) {
  const std::string csv{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return LoadSsdeepRules(csv);
}

Result<std::string> YaraScanner::RuleVersion() const { return rule_version_; }

void YaraScanner::SetSsdeepThreshold(int64_t threshold) {
  // A threshold of 0 would let MatchSsdeep accept entries that score 0, that is, entries with no
  // similarity.
  if (threshold > 0) ssdeep_threshold_ = threshold;
}

}  // namespace qx::engine
