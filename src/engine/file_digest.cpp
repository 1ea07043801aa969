/*
 * Computes MD5 and ssdeep hashes for paths, descriptors, streams and memory. The functions that
 * take a path go through OpenRegular(), so the file type check and the reads concern the same open
 * file. The fuzzy hashes all end in FuzzyHashOrEmpty(), which turns short input and failure alike
 * into an empty string.
 */
#include "engine/file_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "rules/ssdeep.h"
#include "util/codec.h"
#include "util/fd.h"

namespace qx::engine {

namespace {
constexpr size_t kReadChunk = 1 << 16;

std::string FuzzyHashOrEmpty(std::string_view data) {
  if (static_cast<int64_t>(data.size()) < kSsdeepMinSize) return "";
  auto hash = rules::FuzzyHash(data);
  return hash.ok() ? *hash : "";
}
}  // namespace

Result<RegularFile> OpenRegular(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type check
  // below can refuse it.
  auto fd = OpenFd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!fd.ok()) return fd.status();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Status::FromErrno(errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) return Status::InvalidArgument("not a regular file: " + path);
  return RegularFile{std::move(fd).value(), static_cast<int64_t>(st.st_size)};
}

// pread() leaves the descriptor's offset alone. A limit of 100000 takes reads of 65536 and 34464
// bytes if none comes back short.
FileMD5 Md5OfFd(int fd, int64_t limit) {
  Digest md5(Digest::Kind::kMd5);
  std::array<char, kReadChunk> chunk;
  int64_t total = 0;
  while (total < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(limit - total, static_cast<int64_t>(chunk.size())));
    const ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    // The file ended before the limit; Size then tells the bytes hashed.
    if (n == 0) break;
    md5.Update(std::string_view(chunk.data(), static_cast<size_t>(n)));
    total += n;
  }
  return FileMD5{.MD5 = md5.HexFinal(), .Size = total, .ok = true};
}

FileMD5 GetFileMD5(const std::string& path) {
  auto file = OpenRegular(path);
  if (!file.ok()) return {};
  return Md5OfFd(file->fd.get(), file->size);
}

std::string GetFileSsdeep(const std::string& path) {
  auto file = OpenRegular(path);
  if (!file.ok()) return "";
  // Read, never mapped: a file cut short meanwhile must not fault.
  std::string buffer;
  return FuzzyHashOrEmpty(ReadPrefix(file->fd.get(), static_cast<size_t>(file->size), &buffer));
}

// Hashes all of data; a caller that wants only the kSsdeepWindow prefix cuts it first.
std::string GetMemSsdeep(std::string_view data) { return FuzzyHashOrEmpty(data); }

std::string GetStreamSsdeep(std::istream& in, int64_t size) {
  const int64_t want = std::min(size, kSsdeepWindow);
  if (want < kSsdeepMinSize) return "";
  std::string buffer(static_cast<size_t>(want), '\0');
  in.read(buffer.data(), want);
  // A short read must shrink the buffer, or the zero padding would be hashed too.
  buffer.resize(static_cast<size_t>(in.gcount()));
  return FuzzyHashOrEmpty(buffer);
}

}  // namespace qx::engine
