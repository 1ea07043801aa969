#include "app/crash_guard.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

namespace qx::app {

namespace {

CrashReporter g_reporter;
std::mutex g_crash_mu;
// Innermost guard tag of this thread, read by the signal handler.
thread_local const char* t_tag = nullptr;

void WriteAll(const char* s) {
  size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void OnFatalSignal(int sig) {
  // Only async-signal-safe calls here: describe and leave.
  WriteAll("fatal error: signal ");
  const char* name = sigabbrev_np(sig);
  WriteAll(name ? name : "?");
  if (t_tag) {
    WriteAll(" [");
    WriteAll(t_tag);
    WriteAll("]");
  }
  WriteAll("\n");
  _exit(2);
}

}  // namespace

void SetCrashReporter(CrashReporter reporter) { g_reporter = std::move(reporter); }

void InstallFatalSignalHandlers() {
  // An alternate stack so that stack overflows can still be described.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof(alt_stack);
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = OnFatalSignal;
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

void Crash(const std::string& tag, const std::string& description) {
  std::lock_guard<std::mutex> lock(g_crash_mu);  // one report, even if threads race
  std::fflush(stdout);
  if (g_reporter) {
    try {
      g_reporter(tag, description);
    } catch (...) {
    }
  }
  std::fprintf(stderr, "panic: %s [recovered by %s]\n", description.c_str(), tag.c_str());
  std::fflush(stderr);
  _exit(2);
}

void RunGuarded(const char* tag, const std::function<void()>& fn) {
  const char* outer = t_tag;
  t_tag = tag;
  try {
    fn();
  } catch (const std::exception& e) {
    Crash(tag, e.what());
  } catch (...) {
    Crash(tag, "unknown exception");
  }
  t_tag = outer;
}

}  // namespace qx::app
