// Runs a program as a real child process and captures what it writes.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qx::test {

struct ProcessResult {
  int status = -1;  // exit status, or 128+signal when killed
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) the environment
  std::vector<std::string> unset_env;
  std::string cwd;
  std::string input;  // written to standard input, which is then closed
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Path of the built qx executable.
std::string QxBinary();

}  // namespace qx::test
