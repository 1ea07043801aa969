// The state of the last complete scan, kept beside data.db for changed-only
// rescans: per walked path its device, inode, size, mtime and ctime and the
// result the scan gave before any verdict stage. A rescan takes the result of
// an unchanged file from here instead of reading the file; the verdict stage
// still judges it, so counts and rows come out as in a full scan.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/file_gate.h"
#include "model/scan_result.h"
#include "util/status.h"

namespace qx::store {

class IncrementalState {
 public:
  // Reads the state at `path`. A missing, unreadable or damaged file, or one
  // written under another `fingerprint` (rule set, executable, options that
  // change results), gives an empty previous state; `Reason` says why.
  static std::unique_ptr<IncrementalState> Load(const std::string& path, const std::string& fingerprint);

  // A fresh copy of the previous result of `path` when `stamp` is the same
  // (and then kept for the next state as it is); null otherwise. Safe from
  // any thread.
  std::shared_ptr<ScanResult> TakeOver(const std::string& path, const FileStamp& stamp);
  // Notes the result of this scan for `path`. Safe from any thread.
  void Record(const std::string& path, const FileStamp& stamp, const ScanResult& result);
  // Writes what this scan recorded as the new state (a new file renamed over
  // the old one, mode 0600), so files not seen this time are forgotten. A
  // scan that took every previous file over and found nothing new leaves
  // the file as it is.
  Status Save() const;

  size_t PreviousCount() const { return previous_.size(); }
  // Empty when the previous state was taken over; otherwise why not.
  const std::string& Reason() const { return reason_; }

 private:
  struct Entry {
    FileStamp stamp;
    int64_t type = 0;
    std::string md5;
    std::string blob;  // CBOR of the whole result; empty for a plain white one
  };
  static Entry MakeEntry(const std::string& path, const FileStamp& stamp, const ScanResult& r);

  std::string path_;
  std::string fingerprint_;
  std::string reason_;
  std::unordered_map<std::string, Entry> previous_;
  mutable std::mutex mu_;
  // This scan's files: fresh results, and entries of previous_ taken over
  // as they are (no copy; previous_ does not change during the scan).
  std::vector<std::pair<std::string, Entry>> fresh_;
  std::vector<const std::pair<const std::string, Entry>*> kept_;
};

// Text that changes whenever a state must not be reused: the parts given,
// joined, plus the identity (device, inode, size, mtime) of the running
// executable.
std::string StateFingerprint(const std::vector<std::string>& parts);

}  // namespace qx::store
