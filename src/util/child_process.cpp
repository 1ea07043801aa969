/*
 * Starts programs with posix_spawn, feeds and drains their pipes, and reaps them. Start wires the
 * standard streams, spawns the child in its own process group and enters its pid in a lock-free
 * table; Wait or TryWait takes it out once the child is reaped. HaltChildren sets a flag and walks
 * that table, and Start checks the flag after entering the pid, so a child started meanwhile is
 * still killed. RunCommand builds on these: it moves input and output in one poll loop, then waits
 * for the exit, and kills the child when its context ends.
 */
#include "util/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace qx {
namespace {

// posix_spawn's helper records, released on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Read end first, write end second. O_CLOEXEC is set as the pipe is made, so a child that another
// thread starts at that moment does not keep an end open and hold back end of file.
Result<std::pair<UniqueFd, UniqueFd>> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Status::FromErrno(errno, "pipe");
  return std::make_pair(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

std::string Describe(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return text;
}

// Poll slice while waiting on a context, which has no descriptor of its own.
constexpr std::chrono::milliseconds kSlice{50};

int PollTimeoutMs(const Context& ctx) {
  auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kSlice);
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    // duration_cast drops the fraction, and the added millisecond keeps poll from spinning on a
    // zero timeout: 0.4 ms left gives 1, 200 ms left gives 50, a deadline 3 ms past gives 0.
    slice = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), slice);
  }
  return static_cast<int>(slice.count());
}

// Children not yet reaped, for HaltChildren (a signal handler cannot take a
// lock). A child started while every slot is taken is still killed with its
// owner, just not by HaltChildren.
constexpr size_t kLiveSlots = 1024;
std::atomic<pid_t> g_live[kLiveSlots];
std::atomic<bool> g_halted{false};
static_assert(std::atomic<pid_t>::is_always_lock_free);

void Track(pid_t pid) {
  for (auto& slot : g_live) {
    // A failed exchange overwrites `empty` with the slot's pid, so it is set anew for each slot.
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

void Untrack(pid_t pid) {
  for (auto& slot : g_live) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

}  // namespace

void HaltChildren() {
  // The flag goes up before the scan: a Start whose pid the scan misses sees the flag afterwards
  // and gives up its child itself.
  g_halted.store(true);
  for (auto& slot : g_live) {
    pid_t pid = slot.load();
    if (pid <= 0) continue;
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  }
}

Result<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty() || argv[0].empty()) return Status::Error("exec: no command");
  if (g_halted.load()) return Status::Error("fork/exec " + argv[0] + ": the process is ending");
  SpawnSetup setup;
  UniqueFd in_read, in_write, out_read, out_write;
  if (options.pipe_stdin) {
    auto p = MakePipe();
    if (!p.ok()) return p.status();
    in_read = std::move(p->first);
    in_write = std::move(p->second);
    posix_spawn_file_actions_adddup2(&setup.actions, in_read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.pipe_stdout) {
    auto p = MakePipe();
    if (!p.ok()) return p.status();
    out_read = std::move(p->first);
    out_write = std::move(p->second);
    posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Descriptors opened elsewhere without O_CLOEXEC must not leak into it.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // Own process group; default signal dispositions and an empty mask, whatever
  // this thread had blocked.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<char*> envp;
  if (options.env != nullptr) {
    envp.reserve(options.env->size() + 1);
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &setup.actions, &setup.attr, args.data(),
                       options.env != nullptr ? envp.data() : environ);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) return Status::FromErrno(rc, "fork/exec " + argv[0]);

  ChildProcess child;
  child.pid_ = pid;
  child.reaped_ = false;
  Track(pid);
  // HaltChildren either saw the pid or this sees its flag.
  if (g_halted.load()) return Status::Error("fork/exec " + argv[0] + ": the process is ending");
  // The parent keeps its own ends; the child's ends close with the locals. An out_write left open
  // here would keep stdout from reaching end of file.
  child.stdin_ = std::move(in_write);
  child.stdout_ = std::move(out_read);
  // The child is not reaped yet, so its pid cannot have passed to another process. A failed call
  // leaves -1, and RunCommand then falls back to short waits.
  child.pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // A child already held is killed and reaped before the other is taken over. The source ends up
    // marked as reaped, so its destructor kills nothing.
    Release();
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    status_ = other.status_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    pidfd_ = std::move(other.pidfd_);
    other.pid_ = -1;
    other.reaped_ = true;
  }
  return *this;
}

ChildProcess::~ChildProcess() { Release(); }

void ChildProcess::Release() {
  stdin_.Reset();
  stdout_.Reset();
  if (!reaped_) {
    // Kill comes first, or Wait could block for as long as the child cares to run.
    Kill();
    Wait();
  }
  pidfd_.Reset();
}

void ChildProcess::Kill() {
  // Without this test a pid_ of 0 would signal the caller's own group, and -1 would turn into
  // process 1.
  if (reaped_ || pid_ <= 0) return;
  // The group holds the child and whatever it started; the zombie keeps the
  // group id reserved until it is reaped.
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

int ChildProcess::Wait() {
  while (!reaped_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) {
      reaped_ = true;
      status_ = status;
    } else if (r < 0 && errno != EINTR) {
      reaped_ = true;  // not our child any more; nothing left to reap
      status_ = 0;
    }
  }
  Untrack(pid_);
  return status_;
}

std::optional<int> ChildProcess::TryWait() {
  if (reaped_) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped_ = true;
    status_ = status;
    Untrack(pid_);
    return status_;
  }
  if (r < 0) {
    reaped_ = true;
    status_ = 0;
    Untrack(pid_);
    return status_;
  }
  return std::nullopt;
}

// A child ending with exit(3) has wait status 768 on Linux, hence "exit status 3"; one killed by
// SIGKILL without a core dump has 9.
Status WaitStatusError(int wait_status) {
  if (WIFEXITED(wait_status)) {
    int code = WEXITSTATUS(wait_status);
    if (code == 0) return Status::OK();
    return Status::Error("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    const char* name = sig == SIGKILL ? "killed" : strsignal(sig);
    return Status::Error(std::string("signal: ") + (name ? name : std::to_string(sig).c_str()));
  }
  return Status::Error("wait status " + std::to_string(wait_status));
}

Result<size_t> WriteToPipe(int fd, std::string_view data) {
  // Block SIGPIPE in this thread for the write and swallow one raised by it,
  // so a reader that went away gives EPIPE instead of ending the process.
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  // A SIGPIPE that was already pending merges with a new one, so it is left pending below instead
  // of being swallowed.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      err = w < 0 ? errno : EIO;
      break;
    }
  }
  if (err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    // This must come before the mask is restored, or the pending signal would be delivered then.
    // The zero timeout makes it a check, not a wait.
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  // A full pipe is no error: the caller gets the count and goes on from there.
  if (err == EAGAIN) return done;
  if (err != 0) return Status::FromErrno(err, "write");
  return done;
}

Status RunCommand(const Context& ctx, const std::vector<std::string>& argv, const std::string* input,
                  std::string* out) {
  ChildOptions options;
  options.pipe_stdin = input != nullptr;
  auto started = ChildProcess::Start(argv, options);
  if (!started.ok()) return started.status();
  ChildProcess& child = *started;

  UniqueFd& in = child.stdin_pipe();
  UniqueFd& from = child.stdout_pipe();
  size_t written = 0;
  // Non-blocking, because writing a long input could otherwise stall while the child, its own
  // output pipe full, waits for us to read. Empty input closes the pipe at once, so the child sees
  // end of file.
  if (in.valid()) {
    ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
    if (input->empty()) in.Reset();
  }

  bool killed = false;
  char buf[65536];
  while ((in.valid() || from.valid()) && !killed) {
    if (ctx.Done()) {
      child.Kill();
      killed = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    int in_i = -1, out_i = -1;
    if (in.valid()) {
      in_i = static_cast<int>(n);
      fds[n++] = {in.get(), POLLOUT, 0};
    }
    if (from.valid()) {
      out_i = static_cast<int>(n);
      fds[n++] = {from.get(), POLLIN, 0};
    }
    int ready = ::poll(fds, n, PollTimeoutMs(ctx));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno(errno, "poll");
    }
    // Any event counts, POLLERR and POLLHUP too: the write or read that follows finds out what
    // happened.
    if (in_i >= 0 && fds[in_i].revents != 0) {
      auto w = WriteToPipe(in.get(), std::string_view(*input).substr(written));
      if (!w.ok()) {
        in.Reset();  // the child stopped reading; its exit status tells the rest
      } else {
        written += *w;
        if (written == input->size()) in.Reset();
      }
    }
    if (out_i >= 0 && fds[out_i].revents != 0) {
      ssize_t k = ::read(from.get(), buf, sizeof buf);
      if (k > 0)
        out->append(buf, static_cast<size_t>(k));
      else if (k == 0 || errno != EINTR)
        from.Reset();
    }
  }

  int status = 0;
  // A closed stdout does not mean an exit, so the child is waited for separately, with the context
  // still watched.
  for (;;) {
    if (auto st = child.TryWait()) {
      status = *st;
      break;
    }
    if (!killed && ctx.Done()) {
      child.Kill();
      killed = true;
    }
    if (killed) {
      status = child.Wait();
      break;
    }
    // The pidfd wakes poll as soon as the child exits; the timeout is there to look at the context
    // again.
    if (child.exit_fd() >= 0) {
      pollfd pfd{child.exit_fd(), POLLIN, 0};
      ::poll(&pfd, 1, PollTimeoutMs(ctx));
    } else {
      ctx.WaitFor(std::chrono::milliseconds(5));
    }
  }
  if (Status st = WaitStatusError(status); !st.ok()) return st;
  if (ctx.Expired()) return Status::Error("command " + Describe(argv) + " timed out");
  return Status::OK();
}

}  // namespace qx
