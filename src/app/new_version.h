// The newest-release query shared by scan, version and update, and the
// version-number comparison.
#pragma once

#include <string>
#include <string_view>

#include "util/status.h"

namespace qx::app {

struct VersionNumber {
  int64_t major = 0, minor = 0, revision = 0;
  std::string build;  // never compared
};

// Reads "major.minor.revision" (leading white space allowed); reading stops at
// the first thing that does not fit, leaving the rest 0. With `with_build`, a
// space and one word after the numbers become the build word.
VersionNumber ParseVersion(std::string_view text, bool with_build = false);
// True when `a` is newer than `b` by (major, minor, revision).
bool IsNewer(const VersionNumber& a, const VersionNumber& b);

// Extracts the "version" member's text from a release answer body.
Result<std::string> MatchVersionText(const std::string& body);

// GETs `url` (the cloud service's version address) within 10 seconds and
// returns the release number it names.
Result<std::string> checkNewVersion(const std::string& url);

}  // namespace qx::app
