/*
 * Compares this process with its parent through /proc: both must exist, their executable links
 * must give the same path and, in some seconds, the file contents must match too. The helpers
 * return an empty optional on failure, and VerifyParent turns the first failing step into its
 * number, so the order of the tests fixes what each code means.
 */
#include "decode/parent_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <ctime>
#include <optional>
#include <string>

#include "util/child_process.h"

namespace qx::decode {
namespace {

std::string ProcDir(pid_t pid) { return "/proc/" + std::to_string(pid); }

bool ProcessExists(pid_t pid) {
  struct stat st;
  // getppid gives 0 when the parent lies outside this PID namespace; the test on pid makes that
  // count as absent.
  return pid > 0 && ::stat(ProcDir(pid).c_str(), &st) == 0;
}

std::optional<std::string> ExePath(pid_t pid) {
  std::string link = ProcDir(pid) + "/exe";
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink cuts a long target without an error, so a result that fills all 4096 bytes is refused
  // as possibly incomplete.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::optional<std::string> Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return std::nullopt;
  std::string abs = std::string(cwd) + "/" + path;
  std::free(cwd);
  return abs;
}

// The executable is opened through the process's link, which still works
// when the file has been replaced since the process started.
std::optional<uLong> ExeCrc(pid_t pid) {
  UniqueFd fd(::open((ProcDir(pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  uLong crc = ::crc32(0L, Z_NULL, 0);
  unsigned char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    crc = ::crc32(crc, buf, static_cast<uInt>(n));
  }
  return crc;
}

}  // namespace

int VerifyParent(std::chrono::system_clock::time_point now) {
  const pid_t self = ::getpid();
  if (!ProcessExists(self)) return 1;
  auto own = ExePath(self);
  if (!own) return 2;
  const pid_t parent = ::getppid();
  if (!ProcessExists(parent)) return 3;
  auto theirs = ExePath(parent);
  if (!theirs) return 4;
  auto own_abs = Absolute(*own);
  if (!own_abs) return 5;
  auto their_abs = Absolute(*theirs);
  if (!their_abs) return 6;
  if (*own_abs != *their_abs) return 7;

  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // At second 10 the checksums are compared as well; at second 12 equal paths alone give 0.
  if (tm.tm_sec % 5 != 0) return 0;
  auto own_crc = ExeCrc(self);
  if (!own_crc) return 8;
  auto their_crc = ExeCrc(parent);
  if (!their_crc) return 9;
  if (*own_crc != *their_crc) return 10;
  return 0;
}

}  // namespace qx::decode
