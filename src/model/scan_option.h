// Everything one scan run needs from the command line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/file_gate.h"
#include "model/scan_result.h"

namespace qx {

struct ScanOption {
  CLOUD_PROCESS_FLAGS JUDGE_FLAG = 0;  // no bits defined; nothing reads it
  // Extensions with their leading dot (".css"); lower-cased when a scan starts.
  std::vector<std::string> ExcludeExts;
  // When not empty, the only extensions scanned; wins over ExcludeExts.
  std::vector<std::string> IncludeExts;
  std::string ApiDomain;
  std::string CacheName;
  std::string PHPBin;  // external PHP decoding program; empty for none
  bool PHPDeep = false;
  // Fuzzy-hash threshold; 0 or less keeps the matcher's default.
  int64_t MinSsdeepThresHold = 0;
  // Scanning threads; 0 or less means one per available core.
  int64_t Workers = 0;
  // Optional per-file hook (exclusions, size limit, changed-only rescans).
  std::shared_ptr<FileGate> Gate;

  // Engine-private: built from the lists at the start of every scan.
  std::set<std::string> excludeMap;
  std::set<std::string> includeMap;
  std::function<bool(const std::string& ext)> skipExt;
};

}  // namespace qx
