// Runs a program as a real child process and captures what it writes.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qx::test {

struct ProcessResult {
  int status = -1;  // exit status, or 128+signal when killed
  std::string out;
  std::string err;
  bool timed_out = false;  // killed at RunOptions::timeout_ms
};

// A signal sent to the child `after_ms` after it started.
struct TimedSignal {
  int after_ms = 0;
  int signo = 0;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) the environment
  std::vector<std::string> unset_env;
  std::string cwd;
  std::string input;  // written to standard input, which is then closed
  std::vector<TimedSignal> signals;
  int timeout_ms = 0;  // above 0: SIGKILL after this long, and timed_out set
  // Called with the child's id once it runs (e.g. to wait for a file it makes).
  std::function<void(int pid)> on_start;
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Path of the built qx executable.
std::string QxBinary();

}  // namespace qx::test
