// The path tests of a scan run: the extension filter built from the option
// lists, and the system-directory test applied to scan roots.
#pragma once

#include <string>
#include <string_view>

#include "model/scan_option.h"

namespace qx::engine {

// Unicode simple lower-case mapping of UTF-8 text, code point by code point.
// Bytes that are not valid UTF-8 are kept as they are.
std::string ToLowerText(std::string_view text);

// The lower-cased suffix of the last path element from its last dot on
// (".php"), or "" when that element has no dot.
std::string PathExtension(std::string_view path);

// Lower-cases both extension lists in place and builds excludeMap, includeMap
// and skipExt from them. A non-empty include list wins over the exclude list.
// Called at the start of every scan, so the lists may change between scans.
void mustBuild(ScanOption& option);

// True when files with extension `ext` (".php", or empty) are not scanned.
// Valid only after mustBuild.
bool SkipByExit(const ScanOption& option, const std::string& ext);

// True for a path inside a system directory (/proc/..., /dev/..., ...) other
// than /dev/shm. Looks at the text only.
bool SkipDirByName(std::string_view path);

// True for a path inside a system directory; no extension test. Unused by
// the scan itself.
bool SkipByName(std::string_view path);

}  // namespace qx::engine
