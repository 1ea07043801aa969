// The configuration file beside the executable (configPath): extensions a
// scan skips or is restricted to, plus keys kept for compatibility.
#pragma once

#include <string>
#include <vector>

#include "util/status.h"

namespace qx::app {

// "custome_rule": accepted, no effect.
struct CustomRule {
  std::string Description;       // "description"
  std::vector<std::string> LR;   // "lr"
};

struct Config {
  std::string ExtRule;                  // "rule": accepted, no effect
  std::string OutDir;                   // "output_dir": accepted, no effect
  std::string CacheDB;                  // "cache": replaced by -cache
  std::vector<std::string> ExcludeExt;  // "exclude": extensions to skip, with the dot
  std::vector<std::string> IncludeExt;  // "include": when not empty, the only ones scanned
  CustomRule Rule;                      // "custome_rule"
  // Shell patterns of paths below a root that a scan leaves out, like -exclude.
  std::vector<std::string> ExcludePaths;  // "exclude_paths"; not written when empty
  // Largest file scanned ("10M"), like -max-size.
  std::string MaxSize;  // "max_size"; not written when empty
};

// Sets the default skip list; changes nothing else.
void MakeDefaultCfg(Config& cfg);

// Fills `cfg` from `configPath`. A missing file is created with the defaults
// (which stay in `cfg` even when writing fails; the write error is returned).
// An unreadable or malformed file logs "config format error" and returns the
// error; `cfg` keeps whatever could be decoded (all well-shaped keys).
Status loadConf(Config& cfg, const std::string& configPath);

// Writes `cfg` as YAML with permissions 0644, replacing the file's content.
Status saveConf(const Config& cfg, const std::string& configPath);

}  // namespace qx::app
