/*
 * Runs one subcommand from the words after the global flags. Commander keeps a table of borrowed
 * Command pointers; Execute looks up the first word, lets that command declare its flags in a
 * fresh FlagSet, parses the remaining words and hands what is left to the command. Requested help
 * goes to out_ with success, while usage failures go to err_ with kExitUsageError. Commands must
 * be registered before Execute can find them.
 */
#include "app/commander.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

namespace qx::app {

class Commander::HelpCommand : public Command {
 public:
  explicit HelpCommand(Commander* owner) : owner_(owner) {}
  std::string Name() const override { return "help"; }
  std::string Synopsis() const override { return "describe subcommands and their syntax"; }
  std::string Usage() const override {
    return "help [<subcommand>]:\n\tWith an argument, prints detailed information on the use of\n\tthe specified subcommand. With no argument, print a list of\n\tall commands and a brief description of each.\n";
  }
  void SetFlags(FlagSet&) override {}
  int Execute(const std::vector<std::string>& args) override {
    if (args.empty()) {
      owner_->Explain(owner_->out_);
      return kExitSuccess;
    }
    if (args.size() > 1) {
      owner_->ExplainCommand(owner_->err_, this);
      return kExitUsageError;
    }
    if (Command* cmd = owner_->Find(args[0])) {
      owner_->ExplainCommand(owner_->out_, cmd);
      return kExitSuccess;
    }
    owner_->err_ << fmt::format("Subcommand {} not understood\n", args[0]);
    owner_->ExplainCommand(owner_->err_, this);
    return kExitUsageError;
  }

 private:
  // Holds the address of the Commander that built it, so that object must stay in place once help
  // is registered.
  Commander* owner_;
};

Commander::Commander(std::string program, const FlagSet* top_flags, std::ostream& out,
                     std::ostream& err)
    : program_(std::move(program)), top_flags_(top_flags), out_(out), err_(err) {}

void Commander::Register(Command* cmd) { commands_.push_back(cmd); }

void Commander::RegisterHelp() {
  help_ = std::make_unique<HelpCommand>(this);
  commands_.push_back(help_.get());
}

Command* Commander::Find(const std::string& name) const {
  // With duplicate names the command registered first wins; matching is exact and case-sensitive.
  for (Command* c : commands_)
    if (c->Name() == name) return c;
  return nullptr;
}

void Commander::Explain(std::ostream& os) const {
  os << fmt::format("Usage: {} <flags> <subcommand> <subcommand args>\n\n", program_);
  // Sorting a copy keeps the registration order, which decides duplicates in Find.
  std::vector<Command*> sorted = commands_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](Command* a, Command* b) { return a->Name() < b->Name(); });
  os << "Subcommands:\n";
  for (Command* c : sorted) os << fmt::format("\t{:<15}  {}\n", c->Name(), c->Synopsis());
  os << "\n";
  if (top_flags_ && top_flags_->HasFlags()) os << "Top-level flags:\n" << top_flags_->Defaults();
}

void Commander::ExplainCommand(std::ostream& os, Command* cmd) const {
  os << cmd->Usage();
  // A throwaway set, filled just to list the defaults. After a parse failure in Execute this is
  // the second SetFlags call on the same command, so commands must accept repeated calls.
  FlagSet fs(cmd->Name());
  cmd->SetFlags(fs);
  os << fs.Defaults();
}

int Commander::Execute(const std::vector<std::string>& args) {
  if (args.empty()) {
    Explain(err_);
    return kExitUsageError;
  }
  Command* cmd = Find(args[0]);
  if (!cmd) {
    Explain(err_);
    return kExitUsageError;
  }
  FlagSet fs(cmd->Name());
  cmd->SetFlags(fs);
  Status st = fs.Parse(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!st.ok()) {
    // A stopped parse adds no error text but still prints the usage and returns 2.
    if (!st.IsStopped()) err_ << st.ToString() << "\n";
    ExplainCommand(err_, cmd);
    return kExitUsageError;
  }
  return cmd->Execute(fs.Args());
}

}  // namespace qx::app
