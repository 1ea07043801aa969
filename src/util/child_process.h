// Child processes started directly from an argument vector (no shell), with
// their standard streams on owned pipes or /dev/null. A ChildProcess kills
// and reaps its child when it goes away, so no child outlives its owner.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/fd.h"
#include "util/status.h"

namespace qx {

struct ChildOptions {
  // A pipe to the child's standard input; otherwise it reads /dev/null.
  bool pipe_stdin = false;
  // A pipe from the child's standard output; otherwise it goes to /dev/null.
  bool pipe_stdout = true;
  // Standard error always goes to /dev/null.
  // The child's environment ("NAME=value" entries); null passes this
  // process's own.
  const std::vector<std::string>* env = nullptr;
};

class ChildProcess {
 public:
  // Starts argv[0] (a path; no PATH search) with argv as its arguments. The
  // child gets a process group of its own, so Kill also reaches anything it
  // started; it inherits no descriptor beyond the three standard ones.
  static Result<ChildProcess> Start(const std::vector<std::string>& argv, const ChildOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child that is still there.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Parent ends of the pipes; invalid when not piped or already closed.
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  // Readable once the child has exited (a pidfd); -1 where unsupported.
  int exit_fd() const { return pidfd_.get(); }

  // SIGKILL to the child's process group; nothing once it has been reaped.
  void Kill();
  // Blocks until the child has exited and reaps it; the wait status.
  int Wait();
  // Reaps the child if it has exited; its wait status, or nothing yet.
  std::optional<int> TryWait();
  bool reaped() const { return reaped_; }

 private:
  ChildProcess() = default;
  void Release();

  pid_t pid_ = -1;
  bool reaped_ = true;
  int status_ = 0;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd pidfd_;
};

// Kills every child this process started and has not reaped yet (SIGKILL to
// each one's process group), and makes every later Start fail. For the crash
// path: nothing may run on once the process is going down. Async-signal-safe.
void HaltChildren();

// "exit status 3", "signal: killed"; OK for a clean exit.
Status WaitStatusError(int wait_status);

// Writes all of `data` to a pipe without raising SIGPIPE in this process. On
// a non-blocking descriptor it writes what fits and reports the count.
Result<size_t> WriteToPipe(int fd, std::string_view data);

// Runs argv to its end: `input` (when given) on its standard input, its
// standard output appended to *out, standard error discarded. The child is
// killed when `ctx` ends. Errors: the start failure, "exit status N",
// "signal: killed" (also when `ctx` ended it), or "command <argv> timed out"
// when it finished but the deadline of `ctx` has passed.
Status RunCommand(const Context& ctx, const std::vector<std::string>& argv, const std::string* input,
                  std::string* out);

}  // namespace qx
