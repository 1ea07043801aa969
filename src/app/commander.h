// The subcommand table: registration, help listing and dispatch.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "app/command.h"

namespace qx::app {

class Commander {
 public:
  // `program` is the executable's base name shown in the usage line;
  // `top_flags` are the global flags, listed by the help output.
  Commander(std::string program, const FlagSet* top_flags, std::ostream& out, std::ostream& err);

  // Takes a command owned elsewhere (commands live until the process ends).
  void Register(Command* cmd);
  // Adds the framework's own "help" command.
  void RegisterHelp();

  // Dispatches the words after the global flags; returns the exit status.
  int Execute(const std::vector<std::string>& args);

  // "Usage: ..." listing of every subcommand, sorted by name.
  void Explain(std::ostream& os) const;

 private:
  class HelpCommand;
  Command* Find(const std::string& name) const;
  void ExplainCommand(std::ostream& os, Command* cmd) const;

  std::string program_;
  const FlagSet* top_flags_;
  std::ostream& out_;
  std::ostream& err_;
  std::vector<Command*> commands_;
  std::unique_ptr<Command> help_;
};

}  // namespace qx::app
