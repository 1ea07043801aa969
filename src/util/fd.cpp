/*
 * Opens, closes and reads POSIX file descriptors, retrying open and reads that a signal
 * interrupts. ReadAll consumes from the current file offset, while ReadPrefix reads at explicit
 * offsets and leaves it unmoved. Both reuse the caller's buffer, which may stay larger than the
 * data, so only the returned length or view tells what is valid.
 */
#include "util/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qx {

namespace {
constexpr size_t kReadChunk = 1 << 16;
}  // namespace

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> OpenFd(const std::string& path, int flags, int mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Status::FromErrno(errno, "open " + path);
  return UniqueFd(fd);
}

int64_t ReadAll(int fd, int64_t size_hint, std::string* buffer) {
  // The extra byte leaves room for the final read that returns 0, so a correct hint never forces
  // the buffer to grow.
  size_t want = static_cast<size_t>(std::max<int64_t>(size_hint, 0)) + 1;
  if (buffer->size() < want) buffer->resize(std::max(want, kReadChunk));
  size_t got = 0;
  for (;;) {
    // A read into zero space would return 0 and pass for end of file.
    if (got == buffer->size()) buffer->resize(buffer->size() * 2);
    ssize_t n = ::read(fd, buffer->data() + got, buffer->size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) return static_cast<int64_t>(got);
    got += static_cast<size_t>(n);
  }
}

std::string_view ReadPrefix(int fd, size_t limit, std::string* buffer) {
  if (buffer->size() < limit) buffer->resize(limit);
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::pread(fd, buffer->data() + got, limit - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // An error ends the loop just like end of file; the caller sees only a shorter view.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return std::string_view(buffer->data(), got);
}

}  // namespace qx
