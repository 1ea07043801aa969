// A per-file hook of a scan run, consulted after the extension filter: it may
// leave a file out (exclusions, size limit) or hand back the result of an
// earlier scan of the unchanged file, and it sees every fresh result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "model/scan_result.h"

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
    std::shared_ptr<ScanResult> carried;  // for kCarried: a fresh copy
  };
  virtual ~FileGate() = default;
  // Called from any scanning thread.
  virtual Pass Before(const std::string& path) = 0;
  // The fresh result of a file Before let through, before any verdict stage
  // has seen it.
  virtual void After(const std::string& path, const Pass& pass, const ScanResult& result) = 0;
};

}  // namespace qx
