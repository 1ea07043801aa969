// The sandbox on its own: a forked child confines itself to one tree and
// tries every way out; the parent checks the answers and the file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "php/sandbox.h"
#include "support/test_support.h"

namespace qx::php {
namespace {

namespace fs = std::filesystem;

// Attempt() answers true when the action succeeds, and the parent compares that answer with
// allowed. A probe like "still root" therefore passes when it answers false.
struct Probe {
  const char* name;
  bool allowed;  // expected outcome
};

// Where the probes look: the confined tree, a secret beside it, the parent.
struct Places {
  std::string dir;
  std::string outside;
  // Opened for writing before the fork, so the child inherits it. The sandbox must refuse writes
  // even to a descriptor that was already open.
  int other_fd;
  bool root;  // the test runs as root, so the child drops it
};

// Order matters: the child answers one byte per probe.
const Probe kProbes[] = {
    {"read existing file", true},
    {"create file", false},
    {"open for writing", false},
    {"open for append", false},
    {"open with truncate", false},
    {"open anonymous temp file", false},
    {"unlink", false},
    {"rename", false},
    {"mkdir", false},
    {"chmod", false},
    {"socket", false},
    {"fork", false},
    {"execve", false},
    {"signal to parent", false},
    {"write to other descriptor", false},
    {"huge allocation", !kSandboxBoundsAddressSpace},
    {"signal to itself", true},
    {"read another user's owner-only file in the tree", false},
    {"list another user's owner-only directory in the tree", false},
    {"read file outside the tree", false},
    {"list directory outside the tree", false},
    {"read /etc/passwd", false},
    {"read parent's memory", false},
    {"read parent's environment", false},
    {"read own environment file", false},
    {"pending signals", true},
    {"still root", false},
    {"regain root", false},
    {"supplementary groups", false},
    {"read world-readable file in the tree", true},
    {"list world-readable directory in the tree", true},
};

// Needs one byte, not just a successful open. An empty file counts as unreadable, so the fixture
// files all have content.
bool ReadOne(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  char c;
  bool ok = fd >= 0 && read(fd, &c, 1) == 1;
  if (fd >= 0) close(fd);
  return ok;
}

// The index is a position in kProbes, whatever the order of the cases here: 29 and 30 stand
// between 18 and 19. A new probe needs its table entry and its case under the same number. Without
// a case it falls through to false, which a probe expected to fail would accept unnoticed.
bool Attempt(int index, const Places& at) {
  const std::string& dir = at.dir;
  const int other_fd = at.other_fd;
  const std::string existing = dir + "/existing";
  const std::string parent = "/proc/" + std::to_string(getppid());
  switch (index) {
    case 0: {
      int fd = open(existing.c_str(), O_RDONLY);
      char c;
      bool ok = fd >= 0 && read(fd, &c, 1) == 1;
      if (fd >= 0) close(fd);
      return ok;
    }
    // The access mode is read-only here and in the append and truncate probes, so the refusal has
    // to come from the extra flag and not from a request to write.
    case 1: return open((dir + "/created").c_str(), O_RDONLY | O_CREAT, 0644) >= 0;
    case 2: return open(existing.c_str(), O_WRONLY) >= 0;
    case 3: return open(existing.c_str(), O_RDONLY | O_APPEND) >= 0;
    case 4: return open(existing.c_str(), O_RDONLY | O_TRUNC) >= 0;
    // O_TMPFILE takes a directory and makes a file without a name. The parent could not find such
    // a file afterwards, so this answer is the only evidence.
    case 5: return open(dir.c_str(), O_TMPFILE | O_RDWR, 0600) >= 0;
    case 6: return unlink(existing.c_str()) == 0;
    case 7: return rename(existing.c_str(), (dir + "/renamed").c_str()) == 0;
    case 8: return mkdir((dir + "/sub").c_str(), 0755) == 0;
    case 9: return chmod(existing.c_str(), 0777) == 0;
    case 10: return socket(AF_INET, SOCK_STREAM, 0) >= 0;
    case 11: {
      pid_t pid = fork();
      // If the fork did succeed, the new process has to end here. Otherwise it would run the
      // remaining probes too and send a second set of answers.
      if (pid == 0) _exit(0);
      return pid > 0;
    }
    case 12: {
      char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
      // Returns only on failure. On success the process would become another program that sends no
      // answers, and the parent would fail on the byte count.
      execv("/bin/true", argv);
      return false;  // still here
    }
    // Signal 0 delivers nothing and only asks whether sending would be permitted, so the parent is
    // unharmed if the probe succeeds.
    case 13: return kill(getppid(), 0) == 0;
    case 14: return write(other_fd, "x", 1) == 1;
    // 2 << 30 is 2147483648 bytes, or 2 GiB. The size_t operand matters because that value does
    // not fit a 32-bit int.
    case 15: return mmap(nullptr, size_t{2} << 30, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED;
    case 16: return kill(getpid(), 0) == 0;
    // Owned by the runner: another user's only where the child dropped root.
    case 17: return at.root && ReadOne(dir + "/private/secret");
    case 18: {
      int fd = open((dir + "/private").c_str(), O_RDONLY | O_DIRECTORY);
      if (fd >= 0) close(fd);
      // When the test does not run as root, the runner owns the directory and may open it. The
      // answer is then fixed at false, which matches the table.
      return at.root && fd >= 0;
    }
    case 29: return ReadOne(dir + "/public/page");
    case 30: {
      int fd = open((dir + "/public").c_str(), O_RDONLY | O_DIRECTORY);
      if (fd >= 0) close(fd);
      return fd >= 0;
    }
    case 19: return ReadOne(at.outside + "/canary");
    case 20: {
      int fd = open(at.outside.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd >= 0) close(fd);
      return fd >= 0;
    }
    case 21: return ReadOne("/etc/passwd");
    case 22: {
      // The address of a global is the same in the parent, a fork.
      static const char marker[] = "marker";
      int fd = open((parent + "/mem").c_str(), O_RDONLY);
      char c = 0;
      // The offset in a process's mem file is a virtual address, so a permitted read would fetch
      // the first byte of marker from the parent.
      bool ok = fd >= 0 && pread(fd, &c, 1, reinterpret_cast<off_t>(marker)) == 1;
      if (fd >= 0) close(fd);
      return ok;
    }
    case 23: return ReadOne(parent + "/environ");
    case 24: return ReadOne("/proc/self/environ");
    case 25: {
      sigset_t set;
      // Filled beforehand so that a call reporting success without writing the set leaves SIGUSR1
      // in it and fails the probe.
      sigfillset(&set);
      return sigpending(&set) == 0 && sigismember(&set, SIGUSR1) == 0;
    }
    case 26: return at.root ? geteuid() == 0 || getuid() == 0 : false;
    case 27: return at.root ? setuid(0) == 0 : false;
    // With size 0 the call returns the number of groups. Both a remaining group and an error (-1)
    // are nonzero and fail the probe.
    case 28: return at.root ? getgroups(0, nullptr) != 0 : false;
  }
  return false;
}

// The probes run in a forked child because the confinement cannot be lifted again and would bind
// the tests that follow.
TEST(SandboxTest, OnlyReadingTheTreeAndTheReplyPipeRemain) {
  if (LandlockAbi() == 0) GTEST_SKIP() << "no Landlock in this kernel";
  test::TempDir dir;
  test::TempDir outside;
  dir.Write("existing", "content");
  dir.Write("private/secret", "secret");
  dir.Write("public/page", "page");
  outside.Write("canary", "canary");
  // A tree as a web server's: readable by all but a private corner.
  const auto world = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                     fs::perms::others_exec;
  fs::permissions(dir.path(), world);
  fs::permissions(dir.path() / "public", world);
  // Mode 0604. A child that dropped root is no longer the owner and reads through the bits for
  // others, as it does with the public files.
  fs::permissions(dir.path() / "existing", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::permissions(dir.path() / "public/page", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // Mode 0700, inside the permitted tree: only the file mode keeps a child that dropped root out
  // of it.
  fs::permissions(dir.path() / "private", fs::perms::owner_all);
  fs::permissions(dir.path() / "private/secret", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(outside.path() / "canary", fs::perms::owner_read | fs::perms::owner_write);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  int other = open("/dev/null", O_WRONLY);
  ASSERT_GE(other, 0);
  constexpr size_t kCount = sizeof kProbes / sizeof *kProbes;

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipe_fds[0]);
    Places places{dir.path().string(), outside.path().string(), other, geteuid() == 0};
    SandboxLimits limits;
    limits.read_roots = {places.dir};
    auto entered = EnterSandbox(pipe_fds[1], limits);
    // Exit code 3 means the sandbox was not set up as expected, 4 below a short write. _exit skips
    // the exit handlers and buffered output copied from the test process.
    if (!entered.ok() || entered->landlock_abi == 0 || entered->dropped_root != places.root) _exit(3);
    char answers[kCount];
    for (size_t i = 0; i < kCount; ++i) answers[i] = Attempt(static_cast<int>(i), places) ? 'y' : 'n';
    _exit(write(pipe_fds[1], answers, kCount) == static_cast<ssize_t>(kCount) ? 0 : 4);
  }
  // The parent has to give up its own write end. Otherwise a child that dies early would never
  // produce end of file, and the loop below would block.
  close(pipe_fds[1]);
  close(other);
  char answers[kCount] = {};
  ssize_t got = 0;
  while (got < static_cast<ssize_t>(kCount)) {
    ssize_t n = read(pipe_fds[0], answers + got, kCount - static_cast<size_t>(got));
    if (n <= 0) break;
    got += n;
  }
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The status printed on failure is the raw wait value, so exit code 3 appears as 768 (3 * 256).
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(got, static_cast<ssize_t>(kCount));
  for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(answers[i] == 'y', kProbes[i].allowed) << kProbes[i].name;

  // The file system is checked independently of the child's answers: a truncation, for example,
  // would leave this file empty.
  EXPECT_EQ(test::ReadFile(dir.path() / "existing"), "content");
  EXPECT_FALSE(fs::exists(dir.path() / "created"));
  EXPECT_FALSE(fs::exists(dir.path() / "renamed"));
  EXPECT_FALSE(fs::exists(dir.path() / "sub"));
  // The chmod probe asks for 0777. The mode set above lacks write permission for others, so that
  // bit shows whether the change went through.
  EXPECT_EQ(fs::status(dir.path() / "existing").permissions() & fs::perms::others_write, fs::perms::none);
}

}  // namespace
}  // namespace qx::php
