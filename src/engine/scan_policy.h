// What one scan asks of its file scanners: limits, the fuzzy-hash threshold,
// the decoders, where archives are unpacked and which files need a digest.
// Made once per scan from its options and handed, read-only, to each worker's
// FileScanner; a later scan makes its own, so nothing carries over.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/rule_set.h"
#include "model/interfaces.h"

namespace qx::engine {

struct ScanPolicy {
  static constexpr int64_t kDefaultMaxFileSize = 2097152;
  static constexpr int64_t kDefaultMaxDecodeSize = 262144;

  int64_t max_file_size = kDefaultMaxFileSize;
  // Files below this size are handed to the decoders.
  int64_t max_decode_size = kDefaultMaxDecodeSize;
  int64_t ssdeep_threshold = RuleSet::kDefaultSsdeepThreshold;
  // The rules' time per file (libyara's timeout); a file that takes longer
  // keeps what matched so far and is reported as not fully scanned.
  int rule_timeout_seconds = 60;
  // Whether white files get their MD5 too. A scan whose verdict stage never
  // looks at a white file's digest turns it off: only black and suspicious
  // results, which are stored, then pay for one.
  bool digest_white = true;
  // Parent directory for archive extraction ($TMP_DIR); empty: the system's.
  std::string tmp_dir;
  // Decoders of this scan; null when none. Whoever made them destroys them.
  std::shared_ptr<Decoder> php_decoder;
  std::shared_ptr<Decoder> asp_decoder;

  // The defaults, with tmp_dir from the environment ($TMP_DIR).
  static ScanPolicy FromEnvironment();
  // A threshold of 0 or less means the default.
  void SetSsdeepThreshold(int64_t threshold) {
    ssdeep_threshold = threshold > 0 ? threshold : RuleSet::kDefaultSsdeepThreshold;
  }
};

}  // namespace qx::engine
