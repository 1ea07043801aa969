#include <iostream>

#include "app/commands.h"

namespace qx::app {

namespace {

class VersionCmd : public Command {
 public:
  std::string Name() const override { return "version"; }
  std::string Synopsis() const override { return "show app and rule version"; }
  std::string Usage() const override { return "version [-option] :\n        show app and rule version\n"; }
  void SetFlags(FlagSet& flags) override { flags.String(&externalRule_, "rule", "", "set external rule"); }
  int Execute(const std::vector<std::string>&) override {
    std::cerr << "version: not built yet\n";
    return kExitFailure;
  }

 private:
  std::string externalRule_;
};

class UpdateCmd : public Command {
 public:
  std::string Name() const override { return "update"; }
  std::string Synopsis() const override { return "update this app"; }
  std::string Usage() const override { return "update :\n  update this app\n"; }
  void SetFlags(FlagSet&) override {}
  int Execute(const std::vector<std::string>&) override {
    std::cerr << "update: not built yet\n";
    return kExitFailure;
  }
};

}  // namespace

std::unique_ptr<Command> NewVersionCmd() { return std::make_unique<VersionCmd>(); }
std::unique_ptr<Command> NewUpdateCmd() { return std::make_unique<UpdateCmd>(); }

}  // namespace qx::app
