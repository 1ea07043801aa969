// One owner for file descriptors, and the few whole-file reads built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/status.h"

namespace qx {

// Owns one file descriptor; closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  // Closes the one owned (if any) and takes `fd`.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) retried on EINTR; the error names the operation and the path
// ("open /x: Permission denied") and has the errno's kind.
Result<UniqueFd> OpenFd(const std::string& path, int flags, int mode = 0);

// Reads from `fd` until end of file into *buffer (grown as needed, never
// shrunk); returns the number of bytes read or -errno.
int64_t ReadAll(int fd, int64_t size_hint, std::string* buffer);

// Up to `limit` bytes from the start of `fd` into *buffer through pread(): a
// file cut short meanwhile only gives fewer bytes.
std::string_view ReadPrefix(int fd, size_t limit, std::string* buffer);

}  // namespace qx
