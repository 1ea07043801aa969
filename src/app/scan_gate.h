// What a scan leaves out besides the extension filter (-exclude, -max-size)
// and the changed-only rescan (-incremental), as the scan run's file gate.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/file_gate.h"
#include "store/incremental_state.h"
#include "util/status.h"

namespace qx::app {

// "100", "512K", "10M", "2G" (binary multiples, suffix in either case) as
// bytes; an error for anything else, for 0 or negative values and overflows.
Result<int64_t> ParseSize(std::string_view text);

// The path of `path` below the root it was walked from: the longest root
// that is a leading directory of it ("www" + "www/a/b.php" -> "a/b.php");
// the path itself when no root fits.
std::string PathBelowRoot(const std::vector<std::string>& roots, const std::string& path);

// Whether `below_root` matches one of the shell patterns ("*" also crosses
// "/"). A pattern matches the path as it is and with a leading "/", so
// "*/cache/*" also leaves out "cache/x.php" directly under the root.
bool Excluded(const std::vector<std::string>& patterns, const std::string& below_root);

struct SkipCounts {
  int64_t Excluded = 0;
  int64_t TooLarge = 0;
};

class ScanGate final : public FileGate {
 public:
  ScanGate(std::vector<std::string> roots, std::vector<std::string> excludes, int64_t max_size)
      : roots_(std::move(roots)), excludes_(std::move(excludes)), maxSize_(max_size) {}

  // Takes over the previous state (set before the walk starts).
  void SetState(std::unique_ptr<store::IncrementalState> state) { state_ = std::move(state); }
  store::IncrementalState* state() { return state_.get(); }

  using FileGate::Before;
  Pass Before(const std::string& path, const Seen& seen) override;
  void After(const std::string& path, const Pass& pass, const ScanResult& result) override;
  bool WantsStat() const override { return maxSize_ > 0 || state_ != nullptr; }
  int64_t ExpectedFiles() const override { return state_ ? state_->WalkedBefore() : -1; }

  SkipCounts Skipped() const { return {excluded_.load(), tooLarge_.load()}; }
  // Files whose earlier result was carried over.
  int64_t Carried() const { return carried_.load(); }
  // Files scanned or carried over.
  int64_t Scanned() const { return scanned_.load() + carried_.load(); }
  // Bytes of the files that were scanned or carried over.
  int64_t Bytes() const { return bytes_.load(); }

 private:
  std::vector<std::string> roots_;
  std::vector<std::string> excludes_;
  int64_t maxSize_;
  std::unique_ptr<store::IncrementalState> state_;
  std::atomic<int64_t> excluded_{0}, tooLarge_{0}, carried_{0}, scanned_{0}, bytes_{0};
};

}  // namespace qx::app
