// Crash reports leave the process in one of two ways.
//
// Exceptions: a guard calls its code through a noexcept frame, so an exception
// that would leave the guard makes the runtime call the terminate handler
// during its search phase, before any frame is unwound. The handler therefore
// sees the stack of the throw, builds the report and posts it from the failing
// thread (ordinary code, so network I/O is fine), then ends the process.
//
// Fatal signals: a signal handler may only make async-signal-safe calls, so it
// takes the program counters (backtrace, warmed up at start-up), forks with
// the raw system call (no atfork handlers, no locks) and executes this program
// afresh with an environment prepared at start-up plus one variable carrying
// the signal, the tag and the counters. The new process, a clean image with
// working malloc, locks and libcurl, reads the crashed process's maps (it is
// still alive, waiting for its child) to name the frames, posts the report
// within the usual limit and exits; then the handler describes the signal and
// ends the crashed process with status 2.
//
// Before either report leaves, the children of the process are killed and
// no new one may start; on the signal path every other thread is parked as
// well, so the crashed process scans nothing more while it reports.
#include "app/crash_guard.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "cloud/stack_trace.h"
#include "util/child_process.h"

extern char** environ;

namespace qx::app {

namespace {

constexpr char kReportEnv[] = "QX_CRASH_REPORT";
constexpr char kDomainEnv[] = "QX_CRASH_DOMAIN";
constexpr char kVersionEnv[] = "QX_CRASH_VERSION";
constexpr char kNameEnv[] = "QX_CRASH_NAME";
// The reporting process ends itself after this long whatever happens (the
// request alone is bounded by 10 seconds).
constexpr unsigned kReportProcessSeconds = 30;

CrashReporter g_reporter;
std::mutex g_crash_mu;
// Set by the first fatal failure; a second one ends the process at once.
std::atomic<bool> g_crashing{false};
// Innermost guard tag of this thread, read by the signal handler.
thread_local const char* t_tag = nullptr;

struct InjectedFault {
  std::string tag;
  GuardFault fault;
};
std::optional<InjectedFault> g_fault;

// Prepared by EnableCrashReports for the signal handler, which only fills in
// the payload and reads the rest.
struct SignalReport {
  std::vector<std::string> env;
  std::vector<char*> envp;  // env, then the payload slot, then null
  size_t payload_slot = 0;
  char payload[8192];
};
SignalReport* g_signal_report = nullptr;
std::atomic<bool> g_signal_ready{false};

// --- async-signal-safe helpers ---

void WriteAll(const char* s) {
  size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

// Appends to a fixed buffer, truncating at its end.
struct Buf {
  char* p;
  size_t cap;
  size_t len = 0;
  void Add(const char* s) {
    while (*s && len + 1 < cap) p[len++] = *s++;
    p[len] = 0;
  }
  void AddNumber(uintptr_t v, unsigned base) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v && n < 24);
    while (n > 0 && len + 1 < cap) p[len++] = digits[--n];
    p[len] = 0;
  }
};

void DescribeSignal(int sig, const char* tag) {
  WriteAll("fatal error: signal ");
  const char* name = sigabbrev_np(sig);
  WriteAll(name ? name : "?");
  if (tag) {
    WriteAll(" [");
    WriteAll(tag);
    WriteAll("]");
  }
  WriteAll("\n");
}

// Parks every thread it reaches, for good; set by InstallFatalSignalHandlers.
int g_park_signal = 0;

void OnPark(int) {
  sigset_t all;
  sigfillset(&all);
  for (;;) sigsuspend(&all);
}

// Sends the park signal to every other thread of the process; twice, for a
// thread started meanwhile. Raw system calls only.
void ParkOtherThreads() {
  if (g_park_signal == 0) return;
  const long self = syscall(SYS_gettid);
  const long pid = getpid();
  for (int round = 0; round < 2; ++round) {
    int dir = static_cast<int>(syscall(SYS_open, "/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir < 0) return;
    alignas(8) char buf[4096];
    for (;;) {
      long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        auto* entry = reinterpret_cast<dirent64*>(buf + at);
        at += entry->d_reclen;
        long tid = 0;
        const char* c = entry->d_name;
        if (*c < '0' || *c > '9') continue;
        for (; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
        if (tid != self) syscall(SYS_tgkill, pid, tid, g_park_signal);
      }
    }
    syscall(SYS_close, dir);
  }
}

// Starts the reporting process and waits for it.
void ReportFromFreshProcess(int sig, const char* tag, void* const* pcs, int n, bool exact_top) {
  SignalReport& r = *g_signal_report;
  Buf b{r.payload, sizeof r.payload};
  b.Add(kReportEnv);
  b.Add("=");
  b.AddNumber(static_cast<uintptr_t>(getpid()), 10);
  b.Add(" ");
  b.AddNumber(static_cast<uintptr_t>(sig), 10);
  b.Add(exact_top ? " 1 " : " 0 ");
  for (int i = 0; i < n; ++i) {
    if (i) b.Add(",");
    b.AddNumber(reinterpret_cast<uintptr_t>(pcs[i]), 16);
  }
  b.Add(" ");
  b.Add(tag);
  r.envp[r.payload_slot] = r.payload;

  char exe[] = "/proc/self/exe";
  char* argv[] = {exe, nullptr};
  long child = syscall(SYS_fork);
  if (child == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);  // the handler's mask would survive exec
    execve(exe, argv, r.envp.data());
    _exit(127);
  }
  if (child > 0) {
    int status;
    while (waitpid(static_cast<pid_t>(child), &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void OnFatalSignal(int sig, siginfo_t*, void* context) {
  const char* tag = t_tag;
  if (!g_crashing.exchange(true) && tag && g_signal_ready.load()) {
    ParkOtherThreads();
    HaltChildren();
    void* raw[cloud::kMaxStackFrames + 8];
    int n = backtrace(raw, cloud::kMaxStackFrames + 8);
    // Leave out the handler and the signal trampoline: start at the
    // interrupted instruction.
    auto* uc = static_cast<ucontext_t*>(context);
    void* pc = reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
    int top = -1;
    for (int i = 0; i < n; ++i)
      if (raw[i] == pc) {
        top = i;
        break;
      }
    bool exact = top >= 0;
    if (!exact) top = n > 2 ? 2 : n;
    ReportFromFreshProcess(sig, tag, raw + top, std::min(n - top, cloud::kMaxStackFrames), exact);
  }
  DescribeSignal(sig, tag);
  _exit(2);
}

// --- exceptions ---

// The runtime frames of the throw and of the terminate machinery come first;
// the report starts at the code that failed. An exception that meets a
// noexcept frame after running destructors ends in the unwinder instead
// (_Unwind_Resume, the personality routine).
void TrimFailureMachinery(std::vector<cloud::StackFrame>& frames) {
  size_t cut = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& m = frames[i].methodName;
    const auto& c = frames[i].className;
    if (m.starts_with("__cxa_throw") || m.starts_with("__cxa_rethrow") || m.starts_with("_Unwind_") ||
        m.starts_with("__gxx_personality") ||
        (c == "std" && (m.starts_with("rethrow_exception(") || m.starts_with("terminate()"))))
      cut = i + 1;
  }
  frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(cut));
}

[[noreturn]] void ReportAndExit(const char* tag, const Failure& failure) {
  std::unique_lock<std::mutex> lock(g_crash_mu);  // one report, even if threads race
  g_crashing = true;
  // Other threads keep running here (the report needs the allocator they
  // may hold), but they can start no child, and the running ones end now.
  HaltChildren();
  std::fflush(stdout);
  if (tag && g_reporter) {
    try {
      g_reporter(tag, failure);
    } catch (...) {
    }
  }
  if (tag)
    std::fprintf(stderr, "panic: %s [recovered by %s]\n", failure.description.c_str(), tag);
  else
    std::fprintf(stderr, "panic: %s\n", failure.description.c_str());
  std::fflush(stderr);
  _exit(2);
}

void OnTerminate() {
  Failure failure;
  failure.stack = cloud::CaptureStack(0);
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      failure.description = ex.what();
    } catch (...) {
      failure.description = "unknown exception";
      failure.is_error = false;
    }
  } else {
    failure.description = "terminate called without an active exception";
    failure.is_error = false;
  }
  ReportAndExit(t_tag, failure);
}

void EnsureTerminateHandler() {
  static std::once_flag once;
  std::call_once(once, [] { std::set_terminate(OnTerminate); });
}

// Kept out of line so that reports name it as the failing frame.
[[gnu::noinline]] void InjectFault(const char* tag) {
  if (!g_fault || g_fault->tag != tag) return;
  if (g_fault->fault == GuardFault::kException)
    throw std::runtime_error(std::string("injected fault in ") + tag);
  volatile int* volatile target = nullptr;  // a real fault, kept by the optimiser
  *target = 1;
}

void PrepareSignalReports(const cloud::CrashConfig& config) {
  auto* r = new SignalReport();  // lives until the process ends
  for (char** e = environ; e && *e; ++e)
    if (std::string_view(*e).substr(0, 9) != "QX_CRASH_") r->env.emplace_back(*e);
  r->env.push_back(std::string(kDomainEnv) + "=" + config.Domain);
  r->env.push_back(std::string(kVersionEnv) + "=" + config.Version);
  r->env.push_back(std::string(kNameEnv) + "=" + config.Name);
  for (std::string& s : r->env) r->envp.push_back(s.data());
  r->payload_slot = r->envp.size();
  r->envp.push_back(nullptr);  // the payload
  r->envp.push_back(nullptr);
  r->payload[0] = 0;
  g_signal_report = r;
  g_signal_ready = true;
}

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

void SetCrashReporter(CrashReporter reporter) { g_reporter = std::move(reporter); }

void EnableCrashReports(const cloud::CrashConfig& config) {
  cloud::SetCrashConfig(config);
  SetCrashReporter([](const std::string& tag, const Failure& failure) {
    std::vector<cloud::StackFrame> frames = cloud::SymbolizeFrames(getpid(), failure.stack, failure.exact_top);
    TrimFailureMachinery(frames);
    (void)cloud::CrashReport(tag, cloud::CrashFailure{failure.is_error, failure.description, std::move(frames)});
  });
  PrepareSignalReports(config);
}

void InstallFatalSignalHandlers() {
  EnsureTerminateHandler();
  // The first backtrace loads the unwinder; do it now, not in a handler.
  void* warm[4];
  (void)backtrace(warm, 4);
  // An alternate stack so that stack overflows can still be described.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof(alt_stack);
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);

  // A real-time signal nothing else here uses (the C library keeps the first
  // ones for itself).
  g_park_signal = SIGRTMIN + 4;
  struct sigaction park {};
  park.sa_handler = OnPark;
  sigfillset(&park.sa_mask);
  sigaction(g_park_signal, &park, nullptr);
}

std::optional<int> RunCrashReportProcess() {
  const char* payload = std::getenv(kReportEnv);
  if (!payload) return std::nullopt;
  alarm(kReportProcessSeconds);
  // "<pid> <signal> <exact 0|1> <hex pc>,<hex pc>... <tag>"
  char* end = nullptr;
  long pid = std::strtol(payload, &end, 10);
  int sig = static_cast<int>(std::strtol(end, &end, 10));
  bool exact = std::strtol(end, &end, 10) == 1;
  std::vector<uintptr_t> pcs;
  while (*end == ' ' || *end == ',') {
    if (*end == ' ' && !pcs.empty()) break;
    ++end;
    char* next = nullptr;
    unsigned long long v = std::strtoull(end, &next, 16);
    if (next == end) break;
    pcs.push_back(static_cast<uintptr_t>(v));
    end = next;
  }
  std::string tag = *end == ' ' ? end + 1 : "";

  cloud::SetCrashConfig({EnvOr(kDomainEnv), "", EnvOr(kVersionEnv), EnvOr(kNameEnv)});
  const char* name = sigabbrev_np(sig);
  const char* what = sigdescr_np(sig);
  cloud::CrashFailure failure{
      .is_error = true,
      .message = fmt::format("signal SIG{}: {}", name ? name : "?", what ? what : "unknown signal"),
      .frames = cloud::SymbolizeFrames(static_cast<pid_t>(pid), pcs, exact),
  };
  (void)cloud::CrashReport(tag, failure);
  return 0;
}

void RunGuarded(const char* tag, const std::function<void()>& fn) {
  EnsureTerminateHandler();
  const char* outer = t_tag;
  t_tag = tag;
  // An exception cannot pass this noexcept frame: the terminate handler runs
  // with the throwing frames still on the stack and reports under `tag`.
  [&]() noexcept {
    InjectFault(tag);
    fn();
  }();
  t_tag = outer;
}

void Crash(const std::string& tag, const std::string& description) {
  Failure failure;
  failure.description = description;
  failure.stack = cloud::CaptureStack(0);
  ReportAndExit(tag.c_str(), failure);
}

void SetGuardFault(std::string tag, GuardFault fault) { g_fault = InjectedFault{std::move(tag), fault}; }

}  // namespace qx::app
