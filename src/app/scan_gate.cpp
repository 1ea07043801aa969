/*
 * Decides for each file whether the scan reads it, skips it or carries over an earlier result, and
 * tallies the outcomes. Before tests the exclude patterns first because they need just the path,
 * then the size limit and the incremental state, which share one stat. The Pass it returns holds
 * the stamp and sequence number that After needs to record a fresh result. The counters are
 * independent atomics, so relaxed order is enough.
 */
#include "app/scan_gate.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "util/walk.h"

namespace qx::app {

namespace {
constexpr int64_t kRacyWindowNs = 1000000000;
}  // namespace

Result<int64_t> ParseSize(std::string_view text) {
  // Built up front so that each rejection below returns the same message, quoting the whole input.
  const Status bad = Status::Error("invalid size \"" + std::string(text) + "\" (a number of bytes, or with K, M or G)");
  if (text.empty()) return bad;
  int shift = 0;
  switch (std::toupper(static_cast<unsigned char>(text.back()))) {
    case 'K':
      shift = 10;
      break;
    case 'M':
      shift = 20;
      break;
    case 'G':
      shift = 30;
      break;
    default:
      break;
  }
  // "10M" leaves "10" with shift 20, giving 10485760; without a suffix the whole text must be
  // digits.
  std::string_view digits = shift ? text.substr(0, text.size() - 1) : text;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops at the first character it cannot use, so the end check is what refuses "10MB"
  // or "1.5G". A lone "K" leaves no digits.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n <= 0) return bad;
  // Tested before shifting, since the shift itself could overflow: for G the largest n is
  // 8589934591.
  if (n > (std::numeric_limits<int64_t>::max() >> shift)) return bad;
  return n << shift;
}

std::string PathBelowRoot(const std::vector<std::string>& roots, const std::string& path) {
  size_t best = std::string::npos;
  for (const auto& r : roots) {
    // Walked paths are cleaned ("./www/" + "a" -> "www/a"); so are the roots.
    const std::string clean = CleanPath(r);
    std::string_view root = clean;
    // The character after the prefix must be a slash, so root "www" does not claim "www2/a.php".
    if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
        (path[root.size()] == '/' || root == "/")) {
      // "/" already ends in the separator. With roots "www" and "www/a", the path "www/a/b.php"
      // gives cuts 4 and 6; the larger wins and leaves "b.php".
      size_t cut = root == "/" ? 1 : root.size() + 1;
      if (best == std::string::npos || cut > best) best = cut;
    }
  }
  return best == std::string::npos ? path : path.substr(best);
}

bool Excluded(const std::vector<std::string>& patterns, const std::string& below_root) {
  const std::string rooted = "/" + below_root;
  for (const auto& p : patterns) {
    if (p.empty()) continue;
    if (::fnmatch(p.c_str(), below_root.c_str(), 0) == 0) return true;
    if (::fnmatch(p.c_str(), rooted.c_str(), 0) == 0) return true;
  }
  return false;
}

FileGate::Pass ScanGate::Before(const std::string& path, const Seen& seen) {
  Pass pass;
  if (!excludes_.empty() && Excluded(excludes_, PathBelowRoot(roots_, path))) {
    excluded_.fetch_add(1, std::memory_order_relaxed);
    pass.action = Action::kSkip;
    return pass;
  }
  // The same condition as WantsStat: with neither a limit nor a state, no stat is needed.
  if (maxSize_ <= 0 && !state_) return pass;
  struct stat own;
  const struct stat* st = seen.st;
  if (st == nullptr) {
    if (::stat(path.c_str(), &own) != 0) return pass;  // the scan reports what it can
    st = &own;
  }
  if (maxSize_ > 0 && st->st_size > maxSize_) {
    tooLarge_.fetch_add(1, std::memory_order_relaxed);
    pass.action = Action::kSkip;
    return pass;
  }
  pass.stamped = true;
  pass.stamp = FileStamp{.Dev = static_cast<uint64_t>(st->st_dev),
                         .Ino = static_cast<uint64_t>(st->st_ino),
                         .Size = static_cast<int64_t>(st->st_size),
                         .MtimeNs = static_cast<int64_t>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec,
                         .CtimeNs = static_cast<int64_t>(st->st_ctim.tv_sec) * 1000000000 + st->st_ctim.tv_nsec};
  if (state_) {
    // File times come from a coarse clock (and some file systems keep whole
    // seconds): a file changed within the same tick as this stat could keep
    // its stamp. Such a file is not remembered, so the next scan reads it.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t now_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    // With now at 100.4 s, a change at 99.6 s is racy and one at 99.0 s is not. Times in the
    // future count as racy too.
    const bool racy = std::max(pass.stamp.MtimeNs, pass.stamp.CtimeNs) > now_ns - kRacyWindowNs;
    if (racy) pass.stamped = false;
    // Drawn before the lookup because both outcomes use it: Keep for a carried file, Record in
    // After for a scanned one.
    pass.seq = state_->NextSeq();
    if (const int64_t ref = state_->Find(path, pass.stamp); ref >= 0) {
      const RTYPE type = state_->Type(ref);
      // Findings always come back whole: the output writes them.
      if (seen.counts_only && state_->Plain(ref) && type != RTYPE_BLACK && type != RTYPE_SUSP) {
        pass.carried_type = type;
      } else {
        pass.carried = state_->Result(ref);
        if (!pass.carried) return pass;  // unreadable: scanned afresh
      }
      state_->Keep(pass.seq, ref);
      carried_.fetch_add(1, std::memory_order_relaxed);
      // A result carried as a bare type has no Size of its own, so the stamp's size is counted.
      bytes_.fetch_add(pass.carried ? pass.carried->Size : pass.stamp.Size, std::memory_order_relaxed);
      pass.action = Action::kCarried;
    }
  }
  return pass;
}

void ScanGate::After(const std::string& path, const Pass& pass, const ScanResult& result) {
  // Scanned() adds carried_ to this count, so a carried file must not be passed here as well.
  scanned_.fetch_add(1, std::memory_order_relaxed);
  bytes_.fetch_add(result.Size, std::memory_order_relaxed);
  if (state_ && pass.stamped) state_->Record(pass.seq, path, pass.stamp, result);
}

}  // namespace qx::app
