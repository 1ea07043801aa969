#include "php/sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

namespace qx::php {
namespace {

struct FilterDeleter {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};
using FilterPtr = std::unique_ptr<void, FilterDeleter>;

// What an interpreter needs that changes nothing outside the process.
constexpr const char* kAllowed[] = {
    "read", "readv", "pread64", "preadv", "preadv2", "lseek", "close", "fstat", "stat", "lstat", "newfstatat",
    "statx", "access", "faccessat", "faccessat2", "readlink", "readlinkat", "getdents", "getdents64", "getcwd",
    "chdir", "fchdir", "statfs", "fstatfs", "fcntl", "dup", "poll", "ppoll", "select", "pselect6",
    "mmap", "munmap", "mremap", "mprotect", "madvise", "brk",
    "futex", "sched_yield", "sched_getaffinity", "nanosleep", "clock_nanosleep", "clock_gettime", "clock_getres",
    "gettimeofday", "time",
    "getpid", "getppid", "gettid", "getuid", "geteuid", "getgid", "getegid", "getgroups", "getresuid",
    "getresgid", "getpgrp", "getpgid", "getsid", "uname", "sysinfo", "getrusage", "times", "getrlimit",
    "getpriority", "getrandom",
    "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "rt_sigpending", "sigaltstack", "restart_syscall",
    "setitimer", "getitimer",
    "exit", "exit_group",
};

// Any of these in the flags means the open could change a file.
constexpr uint64_t kWriteOpenFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND
#ifdef O_TMPFILE
                                     // O_TMPFILE includes O_DIRECTORY (so does glibc's __O_TMPFILE); only
                                     // its own bit counts, or no directory could be listed.
                                     | (O_TMPFILE & ~O_DIRECTORY)
#endif
    ;

// Landlock as the running kernel knows it; the installed headers may be
// older, so the later fields and bits are spelled out here.
struct LandlockRulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;  // ABI 4
  uint64_t scoped;              // ABI 6
};
constexpr uint64_t kFsAbi1 = (uint64_t{1} << 13) - 1;  // execute .. make_sym
constexpr uint64_t kFsRefer = uint64_t{1} << 13;       // ABI 2
constexpr uint64_t kFsTruncate = uint64_t{1} << 14;    // ABI 3
constexpr uint64_t kFsIoctlDev = uint64_t{1} << 15;    // ABI 5
constexpr uint64_t kNetBindAndConnectTcp = 3;          // ABI 4
constexpr uint64_t kScopeAbstractUnixAndSignal = 3;    // ABI 6
constexpr uint64_t kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr uint64_t kReadDir = LANDLOCK_ACCESS_FS_READ_DIR;

Status Fail(const std::string& what, int rc) {
  return Status::Error("sandbox: " + what + ": " + std::strerror(rc < 0 ? -rc : rc));
}

Status Allow(scmp_filter_ctx ctx, const char* name, unsigned count = 0, const scmp_arg_cmp* args = nullptr) {
  int nr = seccomp_syscall_resolve_name(name);
  if (nr == __NR_SCMP_ERROR) return Status::OK();  // not on this architecture
  int rc = seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, nr, count, args);
  if (rc != 0) return Fail(std::string("rule ") + name, rc);
  return Status::OK();
}

Status AllowWith(scmp_filter_ctx ctx, const char* name, scmp_arg_cmp cmp) { return Allow(ctx, name, 1, &cmp); }

// Every file access the ABI can refuse is handled (refused unless a rule
// grants it); the roots grant reading only.
Status RestrictReads(int abi, const std::vector<std::string>& roots) {
  LandlockRulesetAttr attr{};
  size_t attr_size = sizeof attr.handled_access_fs;
  attr.handled_access_fs = kFsAbi1;
  if (abi >= 2) attr.handled_access_fs |= kFsRefer;
  if (abi >= 3) attr.handled_access_fs |= kFsTruncate;
  if (abi >= 4) {
    attr.handled_access_net = kNetBindAndConnectTcp;
    attr_size = offsetof(LandlockRulesetAttr, scoped);
  }
  if (abi >= 5) attr.handled_access_fs |= kFsIoctlDev;
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnixAndSignal;
    attr_size = sizeof attr;
  }
  int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0));
  if (ruleset < 0) return Fail("landlock ruleset", errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } close_ruleset{ruleset};

  for (const std::string& root : roots) {
    int fd = ::open(root.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) continue;  // gone since the scan listed it
    Closer close_root{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) continue;
    landlock_path_beneath_attr rule{};
    rule.parent_fd = fd;
    rule.allowed_access = S_ISDIR(st.st_mode) ? (kReadFile | kReadDir) : kReadFile;
    if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
      return Fail("landlock rule for " + root, errno);
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) return Fail("landlock restrict", errno);
  return Status::OK();
}

// Root becomes the unprivileged ids with no groups and no capability at
// all: beneath a root of "/" only the world may read what it reads.
Status DropRoot(const SandboxLimits& limits) {
  for (unsigned long cap = 0; cap <= 63; ++cap)
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) break;  // past the last one
  if (::setgroups(0, nullptr) != 0) return Fail("setgroups", errno);
  if (::setresgid(limits.gid, limits.gid, limits.gid) != 0) return Fail("setresgid", errno);
  if (::setresuid(limits.uid, limits.uid, limits.uid) != 0) return Fail("setresuid", errno);

  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capset, &header, data) != 0) return Fail("capset", errno);
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);

  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0 || ruid != limits.uid ||
      euid != limits.uid || suid != limits.uid || rgid != limits.gid || egid != limits.gid || sgid != limits.gid ||
      ::getgroups(0, nullptr) != 0)
    return Status::Error("sandbox: ids did not change");
  return Status::OK();
}

}  // namespace

int LandlockAbi() {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

Result<SandboxReport> EnterSandbox(int reply_fd, const SandboxLimits& limits) {
  SandboxReport report;
  if (kSandboxBoundsAddressSpace) {
    rlimit as{limits.address_space, limits.address_space};
    if (::setrlimit(RLIMIT_AS, &as) != 0) return Fail("address-space limit", errno);
  }
  rlimit core{0, 0};
  ::setrlimit(RLIMIT_CORE, &core);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Fail("no new privileges", errno);

  report.landlock_abi = LandlockAbi();
  if (report.landlock_abi > 0) QX_RETURN_IF_ERROR(RestrictReads(report.landlock_abi, limits.read_roots));
  if (::geteuid() == 0) {
    QX_RETURN_IF_ERROR(DropRoot(limits));
    report.dropped_root = true;
  }
  // Neither a core file nor a debugger of the same user sees its memory.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Set after the change of ids, which clears it: the confined process
  // ends with the thread that started it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return Fail("parent-death signal", errno);

  // Everything not allowed fails with EPERM, which PHP reports as a warning.
  FilterPtr filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
  if (!filter) return Status::Error("sandbox: seccomp_init failed");
  scmp_filter_ctx ctx = filter.get();

  for (const char* name : kAllowed) QX_RETURN_IF_ERROR(Allow(ctx, name));

  const auto reply = static_cast<scmp_datum_t>(reply_fd);
  for (const char* name : {"write", "writev"}) {
    QX_RETURN_IF_ERROR(AllowWith(ctx, name, SCMP_A0(SCMP_CMP_EQ, reply)));
    QX_RETURN_IF_ERROR(AllowWith(ctx, name, SCMP_A0(SCMP_CMP_EQ, STDERR_FILENO)));
  }
  QX_RETURN_IF_ERROR(AllowWith(ctx, "open", SCMP_A1(SCMP_CMP_MASKED_EQ, kWriteOpenFlags, 0)));
  QX_RETURN_IF_ERROR(AllowWith(ctx, "openat", SCMP_A2(SCMP_CMP_MASKED_EQ, kWriteOpenFlags, 0)));
  QX_RETURN_IF_ERROR(AllowWith(ctx, "ioctl", SCMP_A1(SCMP_CMP_EQ, TCGETS)));
  // Reading limits only; setting them needs a new-limit pointer.
  QX_RETURN_IF_ERROR(AllowWith(ctx, "prlimit64", SCMP_A2(SCMP_CMP_EQ, 0)));
  // abort() and raise() signal the process itself.
  const auto self = static_cast<scmp_datum_t>(::getpid());
  for (const char* name : {"kill", "tkill", "tgkill"}) QX_RETURN_IF_ERROR(AllowWith(ctx, name, SCMP_A0(SCMP_CMP_EQ, self)));

  int rc = seccomp_load(ctx);
  if (rc != 0) return Fail("load", rc);
  return report;
}

}  // namespace qx::php
