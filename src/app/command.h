// One subcommand of the command line.
#pragma once

#include <string>
#include <vector>

#include "app/flag_set.h"

namespace qx::app {

class Command {
 public:
  virtual ~Command() = default;
  virtual std::string Name() const = 0;
  // One-line description shown in the help listing (already translated).
  virtual std::string Synopsis() const = 0;
  // Usage text shown by "help <name>" (already translated).
  virtual std::string Usage() const = 0;
  virtual void SetFlags(FlagSet& flags) = 0;
  // Runs with the words left after the flags; returns the exit status.
  virtual int Execute(const std::vector<std::string>& args) = 0;
};

enum ExitStatus { kExitSuccess = 0, kExitFailure = 1, kExitUsageError = 2 };

}  // namespace qx::app
