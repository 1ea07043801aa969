/*
 * Turns the per-file results of one scan into a single binary file and hands them back to the next
 * scan. Load checks the buffer and notes where the entries start; Find turns a path and stamp into
 * an entry number, which Keep and Result take. Entries carried over gather in kept_ and new
 * results in fresh_, both tagged with a walk number, and Save merges the two lists by that number.
 * mu_ guards the cursor, the index and both lists, while buf_ and offsets_ stay unchanged after
 * Load and are read without it. Save writes only what was kept or recorded before it ran.
 */
#include "store/incremental_state.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace qx::store {

namespace {

// "QXIS", then the format. Format 1 was a SQLite file; it fails the magic.
constexpr char kMagic[4] = {'Q', 'X', 'I', 'S'};
// Must change with any change to the entry layout: a file of the old layout would still pass the
// magic and the CRC, and its fields would be read at wrong places.
constexpr uint32_t kFormat = 2;
// Magic, format, fingerprint length, walked, count, CRC.
constexpr size_t kMinSize = 4 + 4 + 4 + 8 + 8 + 4;
// Path length, dev, ino, size, mtime, ctime, type, MD5 length, result length.
constexpr size_t kEntryFixed = 4 + 8 * 5 + 1 + 1 + 4;

uint32_t Crc(std::string_view bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes at most 4 GiB a call.
  while (!bytes.empty()) {
    const size_t n = std::min<size_t>(bytes.size(), 1u << 30);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

// Writes the value's raw bytes in the machine's own byte order and without padding, so the type
// named here must match the one given to Reader::Get for the same field.
template <typename T>
void Put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

// Bounds-checked reads over the loaded buffer; any overrun marks it bad.
struct Reader {
  // A read that overruns takes nothing and gives zero or an empty view, and bad stays set. With 3
  // bytes left, Bytes(Get<uint32_t>()) becomes Bytes(0), which succeeds, so callers must test bad
  // and not the value.
  std::string_view rest;
  bool bad = false;
  template <typename T>
  T Get() {
    T v{};
    if (rest.size() < sizeof(T)) {
      bad = true;
      return v;
    }
    std::memcpy(&v, rest.data(), sizeof(T));
    rest.remove_prefix(sizeof(T));
    return v;
  }
  std::string_view Bytes(size_t n) {
    if (rest.size() < n) {
      bad = true;
      return {};
    }
    std::string_view v = rest.substr(0, n);
    rest.remove_prefix(n);
    return v;
  }
};

// On success size holds the bytes really read, which can be fewer than fstat reported. After a
// read error the partly filled buffer stays in out; Load drops it.
Status ReadWhole(const std::string& path, std::unique_ptr<char[]>* out, size_t* size) {
  // With O_NOFOLLOW the open fails when the last part of the path is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Status::FromErrno(errno, "open " + path);
  struct stat st;
  Status result;
  *size = 0;
  if (::fstat(fd, &st) != 0) {
    result = Status::FromErrno(errno, "stat " + path);
  } else if (!S_ISREG(st.st_mode)) {
    result = Status::Error(path + ": not a regular file");
  } else {
    const auto want = static_cast<size_t>(st.st_size);
    // Not zeroed first: every byte used is read.
    *out = std::make_unique_for_overwrite<char[]>(want);
    while (*size < want) {
      ssize_t n = ::read(fd, out->get() + *size, want - *size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = Status::FromErrno(errno, "read " + path);
        break;
      }
      if (n == 0) break;  // cut short meanwhile: the CRC decides
      *size += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return result;
}

// Serves both ways: Record compares a result with this one to see whether the short form loses
// anything, and Result rebuilds from it. The two uses must agree on the fields set here.
ScanResult PlainResult(std::string_view path, int64_t type, std::string_view md5, int64_t size) {
  ScanResult r;
  r.FileName = path;
  r.Type = static_cast<RTYPE>(type);
  r.MD5 = md5;
  r.Size = size;
  return r;
}

// The field order is repeated in the skipping loop of Load and in At; all three must change
// together. The length of md5 is stored in one byte, which holds because Record moves longer ones
// into the blob.
void PutEntry(std::string& out, std::string_view path, const FileStamp& s, int64_t type, std::string_view md5,
              std::string_view blob) {
  Put<uint32_t>(out, static_cast<uint32_t>(path.size()));
  out.append(path);
  Put<uint64_t>(out, s.Dev);
  Put<uint64_t>(out, s.Ino);
  Put<int64_t>(out, s.Size);
  Put<int64_t>(out, s.MtimeNs);
  Put<int64_t>(out, s.CtimeNs);
  Put<uint8_t>(out, static_cast<uint8_t>(type));
  Put<uint8_t>(out, static_cast<uint8_t>(md5.size()));
  out.append(md5);
  Put<uint32_t>(out, static_cast<uint32_t>(blob.size()));
  out.append(blob);
}

}  // namespace

std::unique_ptr<IncrementalState> IncrementalState::Load(const std::string& path, const std::string& fingerprint) {
  auto state = std::unique_ptr<IncrementalState>(new IncrementalState());
  state->path_ = path;
  state->fingerprint_ = fingerprint;
  // Leaves a usable state with no entries: Find then gives -1 for every path, while path_ and
  // fingerprint_ stay set so that Save can still write a new file.
  auto fail = [&](std::string why) {
    state->reason_ = std::move(why);
    state->offsets_.clear();
    state->buf_.reset();
    state->bufSize_ = 0;
    state->walkedBefore_ = -1;
    return std::move(state);
  };
  if (Status st = ReadWhole(path, &state->buf_, &state->bufSize_); !st.ok())
    return fail(st.IsNotFound() ? "no previous state" : st.ToString());
  const std::string_view buf(state->buf_.get(), state->bufSize_);
  if (buf.size() < 8 || std::memcmp(buf.data(), kMagic, 4) != 0) return fail("state file of another format");
  Reader in{buf.substr(4)};
  if (in.Get<uint32_t>() != kFormat) return fail("state file of another format");
  if (buf.size() < kMinSize) return fail("damaged state file");
  // The CRC covers everything but its own last four bytes, the same range Save computes it over.
  const std::string_view body = buf.substr(0, buf.size() - 4);
  uint32_t stored_crc;
  std::memcpy(&stored_crc, buf.data() + body.size(), 4);
  if (Crc(body) != stored_crc) return fail("damaged state file");
  in.rest = body.substr(8);
  const std::string_view fp = in.Bytes(in.Get<uint32_t>());
  if (in.bad) return fail("damaged state file");
  if (fp != fingerprint) return fail("rule set, program or options changed");
  const int64_t walked = in.Get<int64_t>();
  const uint64_t count = in.Get<uint64_t>();
  // An entry takes at least 50 bytes, so 500 remaining bytes allow a count of at most 10. This
  // bounds the reserve below before the count is relied on.
  if (in.bad || count > in.rest.size() / kEntryFixed) return fail("damaged state file");
  // Only where each entry starts is noted; its fields are read when asked.
  state->offsets_.reserve(count);
  for (uint64_t i = 0; i < count && !in.bad; ++i) {
    state->offsets_.push_back(static_cast<size_t>(in.rest.data() - buf.data()));
    // Skips the path, then the five stamp fields with the type, then the MD5 and the result, each
    // variable part by its own length.
    in.Bytes(in.Get<uint32_t>());
    in.Bytes(8 * 5 + 1);
    in.Bytes(in.Get<uint8_t>());
    in.Bytes(in.Get<uint32_t>());
  }
  // A state read only in part could carry a stale verdict over.
  if (in.bad || !in.rest.empty()) return fail("damaged state file");
  state->entriesEnd_ = body.size();
  state->walkedBefore_ = walked;
  state->keptFlag_.assign(state->offsets_.size(), 0);
  return state;
}

// Does not look at in.bad, since Load has already walked the same lengths. The views in the entry
// point into buf_ and must not outlive this state.
IncrementalState::Entry IncrementalState::At(size_t i) const {
  Reader in{std::string_view(buf_.get() + offsets_[i], entriesEnd_ - offsets_[i])};
  Entry e;
  e.path = in.Bytes(in.Get<uint32_t>());
  e.stamp.Dev = in.Get<uint64_t>();
  e.stamp.Ino = in.Get<uint64_t>();
  e.stamp.Size = in.Get<int64_t>();
  e.stamp.MtimeNs = in.Get<int64_t>();
  e.stamp.CtimeNs = in.Get<int64_t>();
  e.type = in.Get<uint8_t>();
  e.md5 = in.Bytes(in.Get<uint8_t>());
  e.blob = in.Bytes(in.Get<uint32_t>());
  return e;
}

// Entries lie back to back, so one ends where the next starts; the last ends at entriesEnd_, just
// before the CRC.
std::string_view IncrementalState::RawEntry(size_t i) const {
  const size_t end = i + 1 < offsets_.size() ? offsets_[i + 1] : entriesEnd_;
  return std::string_view(buf_.get() + offsets_[i], end - offsets_[i]);
}

int64_t IncrementalState::Find(std::string_view path, const FileStamp& stamp) {
  std::lock_guard lock(mu_);
  size_t i = cursor_;
  Entry e;
  if (i < offsets_.size()) e = At(i);
  if (i >= offsets_.size() || e.path != path) {
    // Off the previous walk's order (a file added or gone): by name.
    if (index_.empty() && !offsets_.empty()) {
      // The keys are views into buf_, so no path is copied; they stay valid because the buffer is
      // not replaced after Load.
      index_.reserve(offsets_.size());
      for (size_t k = 0; k < offsets_.size(); ++k) index_.emplace(At(k).path, k);
    }
    auto it = index_.find(path);
    if (it == index_.end()) return -1;
    i = it->second;
    e = At(i);
  }
  // Moves on even when the stamp differs, as a changed file still held its place in the walk. An
  // unknown path returns earlier and leaves the cursor: with entries a, c and a walk a, b, c, only
  // b needs the index.
  cursor_ = i + 1;
  if (!(e.stamp == stamp)) return -1;
  return static_cast<int64_t>(i);
}

void IncrementalState::Keep(uint64_t seq, int64_t ref) {
  std::lock_guard lock(mu_);
  auto i = static_cast<size_t>(ref);
  // The first call decides the place; a second one for the same entry is ignored, or Save would
  // write it twice. ref is not range-checked and must come from Find.
  if (keptFlag_[i]) return;
  keptFlag_[i] = 1;
  kept_.emplace_back(seq, i);
}

std::shared_ptr<ScanResult> IncrementalState::Result(int64_t ref) const {
  const Entry e = At(static_cast<size_t>(ref));
  if (e.blob.empty()) return std::make_shared<ScanResult>(PlainResult(e.path, e.type, e.md5, e.stamp.Size));
  try {
    auto j = nlohmann::ordered_json::from_cbor(e.blob.begin(), e.blob.end());
    auto r = std::make_shared<ScanResult>();
    from_json(j, *r);
    return r;
  } catch (const std::exception& ex) {
    spdlog::debug("[state] {}: {}", e.path, ex.what());
    return nullptr;
  }
}

std::shared_ptr<ScanResult> IncrementalState::TakeOver(const std::string& path, const FileStamp& stamp) {
  const int64_t ref = Find(path, stamp);
  if (ref < 0) return nullptr;
  auto r = Result(ref);
  // Kept only once decoded: an entry that cannot be decoded is not carried over, and the caller
  // gets null as for an unknown file. Find and Keep each take mu_, so it must not be held here.
  if (r) Keep(NextSeq(), ref);
  return r;
}

void IncrementalState::Record(uint64_t seq, const std::string& path, const FileStamp& stamp, const ScanResult& r) {
  Fresh f{.seq = seq, .path = path, .md5 = r.MD5, .blob = {}, .stamp = stamp, .type = r.Type};
  // Most files are plain results; only the others need the whole record.
  if (!(r == PlainResult(path, r.Type, r.MD5, stamp.Size)) || r.MD5.size() > 255 || r.Type < 0 || r.Type > 255) {
    nlohmann::ordered_json j;
    to_json(j, r);
    auto bytes = nlohmann::ordered_json::to_cbor(j);
    f.blob.assign(bytes.begin(), bytes.end());
    f.md5.clear();
    // Type reads this byte without decoding the blob, so it is filled here too; a type that does
    // not fit is only right in the blob.
    f.type = r.Type >= 0 && r.Type <= 255 ? r.Type : RTYPE_UKNOWN;
  }
  std::lock_guard lock(mu_);
  fresh_.push_back(std::move(f));
}

Status IncrementalState::Save(int64_t walked) const {
  std::lock_guard lock(mu_);
  auto kept = kept_;
  std::sort(kept.begin(), kept.end());
  {
    // Every previous entry kept, in its old order, nothing new: the file
    // already says all this.
    bool same =
        reason_.empty() && fresh_.empty() && kept.size() == offsets_.size() && (walked < 0 || walked == walkedBefore_);
    for (size_t i = 0; same && i < kept.size(); ++i) same = kept[i].second == i;
    if (same) return Status::OK();
  }
  std::vector<const Fresh*> fresh;
  fresh.reserve(fresh_.size());
  for (const auto& f : fresh_) fresh.push_back(&f);
  std::sort(fresh.begin(), fresh.end(), [](const Fresh* a, const Fresh* b) { return a->seq < b->seq; });

  std::string out;
  out.reserve(bufSize_ + fresh_.size() * 128 + 64);
  out.append(kMagic, 4);
  Put<uint32_t>(out, kFormat);
  Put<uint32_t>(out, static_cast<uint32_t>(fingerprint_.size()));
  out.append(fingerprint_);
  Put<int64_t>(out, walked);
  Put<uint64_t>(out, kept.size() + fresh.size());
  size_t k = 0, f = 0;
  while (k < kept.size() || f < fresh.size()) {
    // Merges two lists sorted by walk number: kept 0 and 2 with fresh 1 come out as 0, 1, 2. This
    // order is what lets the next scan's cursor hit without the index.
    if (f == fresh.size() || (k < kept.size() && kept[k].first < fresh[f]->seq)) {
      out.append(RawEntry(kept[k++].second));  // as it was
    } else {
      const Fresh& e = *fresh[f++];
      PutEntry(out, e.path, e.stamp, e.type, e.md5, e.blob);
    }
  }
  Put<uint32_t>(out, Crc(out));

  const std::string tmp = path_ + ".new";
  // A leftover from an interrupted save would make the O_EXCL open below fail.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    return Status::Error("remove " + tmp + ": " + std::strerror(errno));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Error("create " + tmp + ": " + std::strerror(errno));
  size_t done = 0;
  Status result;
  while (done < out.size()) {
    ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = Status::Error("write " + tmp + ": " + std::strerror(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A write error may show up only at close, so it counts as a failure too, but does not replace
  // an earlier error.
  if (::close(fd) != 0 && result.ok()) result = Status::Error("close " + tmp + ": " + std::strerror(errno));
  if (!result.ok()) {
    ::unlink(tmp.c_str());
    return result;
  }
  // The new name lies in the same directory, so the rename swaps the file in one step; up to here
  // each failure leaves the old state in place.
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    Status st = Status::Error("rename " + tmp + ": " + std::strerror(errno));
    ::unlink(tmp.c_str());
    return st;
  }
  return Status::OK();
}

// Load compares this text byte for byte, so the order of the parts matters as well as their
// content.
std::string StateFingerprint(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += p;
    out += '\n';
  }
  struct stat st;
  if (::stat("/proc/self/exe", &st) == 0) {
    out += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  } else {
    // Without the identity of the program a state is never reused.
    out += "unknown executable ";
    out += std::to_string(::getpid());
  }
  return out;
}

}  // namespace qx::store
