// The crash guard: code that runs inside it and fails fatally (an uncaught
// exception or a fatal signal) is handed to the crash reporter, then the
// process ends with status 2 and the failure's description on standard error.
#pragma once

#include <functional>
#include <string>

namespace qx::app {

// Receives the guard's tag and the failure's description. Installed once at
// start-up by the cloud client when it can send reports; until one is
// installed a crash is only described on standard error.
using CrashReporter = std::function<void(const std::string& tag, const std::string& description)>;
void SetCrashReporter(CrashReporter reporter);

// Installs handlers for fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT). Call once in main before any thread starts.
void InstallFatalSignalHandlers();

// Runs `fn` inside a guard tagged `tag`.
void RunGuarded(const char* tag, const std::function<void()>& fn);

// Reports a fatal failure and ends the process with status 2. Never returns.
[[noreturn]] void Crash(const std::string& tag, const std::string& description);

}  // namespace qx::app
