#include "php/sandbox.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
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
    "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "sigaltstack", "restart_syscall", "setitimer", "getitimer",
    "exit", "exit_group",
};

// Any of these in the flags means the open could change a file.
constexpr uint64_t kWriteOpenFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND
#ifdef __O_TMPFILE
                                     // glibc's O_TMPFILE includes O_DIRECTORY; only its own bit counts.
                                     | __O_TMPFILE
#endif
    ;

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

}  // namespace

Status EnterSandbox(int reply_fd, const SandboxLimits& limits) {
  if (kSandboxBoundsAddressSpace) {
    rlimit as{limits.address_space, limits.address_space};
    if (::setrlimit(RLIMIT_AS, &as) != 0) return Fail("address-space limit", errno);
  }
  rlimit core{0, 0};
  ::setrlimit(RLIMIT_CORE, &core);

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
  return Status::OK();
}

}  // namespace qx::php
