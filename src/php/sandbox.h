// Confinement of a decoding child, so that a hostile script cannot reach the
// host: no network, no new processes, no signals to others, no file changes,
// no reads outside the scanned trees, no privileges, and bounded memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/status.h"

namespace qx::php {

// A race-checking build keeps terabytes of shadow memory reserved and would
// fail its first allocation under any bound; there only PHP's memory_limit
// holds a memory bomb.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kSandboxBoundsAddressSpace = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kSandboxBoundsAddressSpace = false;
#else
inline constexpr bool kSandboxBoundsAddressSpace = true;
#endif
#else
inline constexpr bool kSandboxBoundsAddressSpace = true;
#endif

struct SandboxLimits {
  // Address-space limit: a memory bomb ends the child, not the host.
  uint64_t address_space = uint64_t{1} << 30;
  // Files and directories beneath these may be read; nothing else may be
  // opened. Paths that cannot be opened are left out.
  std::vector<std::string> read_roots;
  // The ids a root process changes to (nobody/nogroup by default).
  uid_t uid = 65534;
  gid_t gid = 65534;
};

// What EnterSandbox managed to set up, for the log and for tests.
struct SandboxReport {
  // The Landlock ABI in force; 0 when the kernel has none (then only the
  // dropped ids and the system-call filter hold file reads).
  int landlock_abi = 0;
  // The process changed from root to the unprivileged ids.
  bool dropped_root = false;
};

// For the rest of this process's life: files may be read only beneath
// `limits.read_roots` (Landlock) and never opened for writing, creating,
// truncating or appending; only `reply_fd` and standard error may be
// written; sockets, execve, clone/fork, kill of other processes, ptrace, and
// every call that changes the file system are refused. A root process
// becomes `limits.uid`/`limits.gid` with no supplementary groups and no
// capabilities, so it reads only what those ids may read (the parent hands
// over scripts they may not open). No new privileges, no core dumps; SIGKILL when the thread that
// started the process ends. The process must be
// single-threaded.
Result<SandboxReport> EnterSandbox(int reply_fd, const SandboxLimits& limits = {});

// The Landlock ABI version of the running kernel; 0 when it has none.
int LandlockAbi();

}  // namespace qx::php
