// Confinement of a decoding child, so that a hostile script cannot reach the
// host: no network, no new processes, no signals to others, no file changes,
// and bounded memory.
#pragma once

#include <cstdint>

#include "util/status.h"

namespace qx::php {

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
