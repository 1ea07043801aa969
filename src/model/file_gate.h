// A per-file hook of a scan run, consulted on the walking thread after the
// extension filter: it may leave a file out (exclusions, size limit) or hand
// back the result of an earlier scan of the unchanged file, and it sees every
// fresh result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "model/scan_result.h"

struct stat;

namespace qx {

// What identifies one version of a file on disk.
struct FileStamp {
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  int64_t Size = 0;
  int64_t MtimeNs = 0;
  int64_t CtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

class FileGate {
 public:
  enum class Action { kScan, kSkip, kCarried };
  struct Pass {
    Action action = Action::kScan;
    bool stamped = false;  // whether `stamp` was taken
    FileStamp stamp;
    uint64_t seq = 0;  // the file's place in the walk, for the state
    // For kCarried: a fresh copy of the earlier result; or, when the caller
    // asked for counts only and that result held nothing but name, type, MD5
    // and size, null with its type in `carried_type`.
    std::shared_ptr<ScanResult> carried;
    RTYPE carried_type = RTYPE_UKNOWN;
  };
  // What the caller already knows of the file.
  struct Seen {
    const struct stat* st = nullptr;  // its status, when the walk took one
    // The result of an unchanged file is only counted, never read: a plain
    // one may come back as its type alone (see Pass::carried).
    bool counts_only = false;
  };
  virtual ~FileGate() = default;
  // Called from the walking thread, in walk order.
  virtual Pass Before(const std::string& path, const Seen& seen) = 0;
  Pass Before(const std::string& path) { return Before(path, Seen{}); }
  // The fresh result of a file Before let through, before any verdict stage
  // has seen it. Called from any scanning thread.
  virtual void After(const std::string& path, const Pass& pass, const ScanResult& result) = 0;
  // Whether Before looks at a file's status (the walk then hands it over).
  virtual bool WantsStat() const { return false; }
  // How many files the walk will meet, as far as an earlier complete scan
  // knows; negative when unknown.
  virtual int64_t ExpectedFiles() const { return -1; }
};

}  // namespace qx
