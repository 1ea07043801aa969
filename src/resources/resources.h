// Data files compiled into the executable ("shell.rule", "ssdeep.rule",
// "zh-CN.yaml"), served from memory by exact name.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/status.h"

namespace qx::resources {

// One embedded file (`staticFilesFile`).
struct StaticFile {
  std::string_view data;         // gzip stream when size != 0, else the file itself
  std::string_view mime;         // always empty
  std::chrono::sys_seconds mtime;  // modification time of the source file
  int64_t size;                  // uncompressed length; 0 = stored raw
  std::string_view hash;         // SHA-256 of the uncompressed content, lowercase hex
};

struct StaticFileEntry {
  std::string_view name;
  StaticFile file;
};

namespace detail {
// Defined in the source that qx_embed generates.
extern const StaticFileEntry kStaticFiles[];
extern const std::size_t kStaticFileCount;
}  // namespace detail

// The embedded table, and lookup by exact, case-sensitive name.
std::span<const StaticFileEntry> StaticFiles();
const StaticFile* Find(std::string_view name);

// An independent stream positioned at the start of the entry's uncompressed
// content. For gzip entries the header is checked here; damaged data or a bad
// checksum later sets badbit on the stream. Unknown names give
// "Asset <name> not found".
Result<std::unique_ptr<std::istream>> Open(std::string_view name);

// The entry's whole uncompressed content; data and checksum errors included.
Result<std::string> ReadAll(std::string_view name);

// Open and ReadAll for an entry outside the table (same rules).
Result<std::unique_ptr<std::istream>> OpenEntry(const StaticFile& file);
Result<std::string> ReadEntry(const StaticFile& file);

}  // namespace qx::resources
