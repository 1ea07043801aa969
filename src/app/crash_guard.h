// The crash guard: code that runs inside it and fails fatally (an uncaught
// exception or a fatal signal) is handed to the crash reporter, then the
// process ends with status 2 and the failure's description on standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cloud/crash_report.h"

namespace qx::app {

// A fatal failure leaving a guard.
struct Failure {
  std::string description;
  // False for a value that is no error (a thrown int, terminate without an
  // exception); its report carries an empty "error" object.
  bool is_error = true;
  // Program counters from the point of failure, innermost first.
  std::vector<uintptr_t> stack;
  // stack[0] is the faulting instruction rather than a return address.
  bool exact_top = false;
};

// Receives the innermost guard's tag and the failure. Runs in the failing
// thread for exceptions; fatal signals are reported by a fresh process
// instead (see crash_guard.cpp).
using CrashReporter = std::function<void(const std::string& tag, const Failure& failure)>;
void SetCrashReporter(CrashReporter reporter);

// Fills the crash settings and installs the reporter that posts the "crash"
// event, for exceptions in process and for fatal signals through a reporting
// process. Call once at start-up, before any thread starts.
void EnableCrashReports(const cloud::CrashConfig& config);

// Installs handlers for fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) and for exceptions that leave a guard. Call once in main before any
// thread starts.
void InstallFatalSignalHandlers();

// When this process was started by a fatal-signal handler to send its report:
// sends it and returns the exit status; otherwise nullopt. Call first in main.
std::optional<int> RunCrashReportProcess();

// Runs `fn` inside a guard tagged `tag`. An exception leaving `fn` is
// reported with the stack of the throw (the guard stops it before unwinding).
void RunGuarded(const char* tag, const std::function<void()>& fn);

// Reports a fatal failure and ends the process with status 2. Never returns.
[[noreturn]] void Crash(const std::string& tag, const std::string& description);

// Test builds only: makes the guard tagged `tag` fail as soon as it is entered.
// The shipped program never calls this; a test program linking the same code
// does.
enum class GuardFault { kException, kSignal };
void SetGuardFault(std::string tag, GuardFault fault);

}  // namespace qx::app
