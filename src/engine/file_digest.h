// Digests of files and buffers as the scan records them: MD5 and the ssdeep
// fuzzy hash.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "util/fd.h"
#include "util/status.h"

namespace qx::engine {

// Bytes of a file that its fuzzy hash covers in a scan.
inline constexpr int64_t kSsdeepWindow = 2097152;
// Smallest input that has a fuzzy hash.
inline constexpr int64_t kSsdeepMinSize = 4096;

// MD5 and size of a file's content; ok is false (and the rest empty) when the
// file cannot be read.
struct FileMD5 {
  std::string MD5;
  int64_t Size = 0;
  bool ok = false;
};

// A scanned file, open, and the size fstat gave when it was opened: reads
// never go past that size (a file that grows meanwhile is read as it was).
struct RegularFile {
  UniqueFd fd;
  int64_t size = 0;
};
// Opens `path` without following a final link and without blocking, and
// refuses (InvalidArgument) anything fstat does not call a regular file: a
// FIFO or device put in a file's place is never read.
Result<RegularFile> OpenRegular(const std::string& path);

FileMD5 GetFileMD5(const std::string& path);
// MD5 of the first `limit` bytes `fd` holds (fewer at its end), through
// pread(); not ok on a read error.
FileMD5 Md5OfFd(int fd, int64_t limit);
// Fuzzy hash of the whole file; empty when unreadable or under 4096 bytes.
std::string GetFileSsdeep(const std::string& path);
// Empty under 4096 bytes or on failure.
std::string GetMemSsdeep(std::string_view data);
// Hash of the first min(size, 2 MiB) bytes of `in`; empty on failure or
// when fewer than 4096 bytes were read.
std::string GetStreamSsdeep(std::istream& in, int64_t size);

}  // namespace qx::engine
