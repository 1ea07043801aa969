/*
 * Starts a child with its three standard streams on pipes and runs a poll loop that feeds the
 * input, collects both outputs and sends the timed signals. The loop ends when both outputs reach
 * end of file; only then is the child reaped and its status translated.
 */
#include "support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/test_support.h"

extern char** environ;

namespace qx::test {

std::string QxBinary() { return (BinaryDir() / "qx").string(); }

ProcessResult RunProcess(const std::vector<std::string>& argv, const RunOptions& opts) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the original pipe ends out of the executed program; the dup2 copies lack the
  // flag and stay open.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Removals come first, so a name in both lists ends up set.
    for (const auto& name : opts.unset_env) unsetenv(name.c_str());
    for (const auto& [k, v] : opts.env) setenv(k.c_str(), v.c_str(), 1);
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Returns only on failure, which the parent sees as status 127.
    execvp(args[0], args.data());
    _exit(127);
  }
  // While the parent held the write ends of the outputs, its reads would never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Applies to the whole process and stays set; a child that quits reading then makes write fail
  // instead of killing the caller.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  int in_fd = in[1];
  if (opts.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  ProcessResult r;
  // Runs before the clock starts, so its time doesn't count towards signals or the timeout.
  if (opts.on_start) opts.on_start(pid);
  bool out_open = true, err_open = true;
  char buf[65536];
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  std::vector<TimedSignal> pending = opts.signals;
  // Milliseconds until the next signal or the timeout; -1 for none.
  auto next_wait = [&]() -> int {
    long long soonest = -1;
    const long long now =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    auto consider = [&](long long at) {
      // Clamped at 0 because a negative poll timeout means waiting forever. With a signal at 200,
      // a timeout at 1000 and now at 150, the wait is 50.
      const long long left = std::max(0LL, at - now);
      if (soonest < 0 || left < soonest) soonest = left;
    };
    for (const auto& s : pending) consider(s.after_ms);
    if (opts.timeout_ms > 0 && !r.timed_out) consider(opts.timeout_ms);
    return static_cast<int>(soonest);
  };
  auto fire_due = [&] {
    const long long now =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->after_ms <= now) {
        kill(pid, it->signo);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    if (opts.timeout_ms > 0 && !r.timed_out && now >= opts.timeout_ms) {
      r.timed_out = true;
      kill(pid, SIGKILL);
    }
  };
  while (out_open || err_open) {
    fire_due();
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) fds[out_i = n++] = {out[0], POLLIN, 0};
    if (err_open) fds[err_i = n++] = {err[0], POLLIN, 0};
    if (in_fd >= 0) fds[in_i = n++] = {in_fd, POLLOUT, 0};
    // A timeout or interruption restarts the loop, where fire_due sends what has come due.
    if (poll(fds, n, next_wait()) <= 0) continue;
    if (in_i >= 0 && fds[in_i].revents) {
      ssize_t w = write(in_fd, opts.input.data() + written, opts.input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 || written == opts.input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
    auto drain = [&](int idx, int fd, bool& open, std::string& sink) {
      // Checks any event, since a hang-up may come without POLLIN; read then returns 0 and marks
      // the stream closed.
      if (idx < 0 || !fds[idx].revents) return;
      ssize_t k = read(fd, buf, sizeof buf);
      if (k > 0)
        sink.append(buf, static_cast<size_t>(k));
      else
        open = false;
    };
    drain(out_i, out[0], out_open, r.out);
    drain(err_i, err[0], err_open, r.err);
  }
  if (in_fd >= 0) close(in_fd);
  close(out[0]);
  close(err[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  // A child killed by SIGKILL (9) gives 137.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

}  // namespace qx::test
