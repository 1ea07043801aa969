// Confinement of a decoding child, so that a hostile script cannot reach the
// host: no network, no new processes, no signals to others, no file changes,
// and bounded memory.
#pragma once

#include <cstdint>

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
};

// For the rest of this process's life: files may be read but not opened for
// writing, creating, truncating or appending; only `reply_fd` and standard
// error may be written; sockets, execve, clone/fork, kill of other
// processes, ptrace, and every call that changes the file system are
// refused. The process must be single-threaded.
Status EnterSandbox(int reply_fd, const SandboxLimits& limits = {});

}  // namespace qx::php
