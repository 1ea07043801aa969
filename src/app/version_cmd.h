// The version command: application and rule-set versions, the device
// identifier and any newer release the cloud service knows.
#pragma once

#include <istream>
#include <memory>
#include <string>

#include "app/command.h"
#include "app/console.h"

namespace qx::app {

class VersionCmd : public Command {
 public:
  explicit VersionCmd(Console& console = Console::Stdout()) : console_(console) {}
  std::string Name() const override { return "version"; }
  std::string Synopsis() const override;
  std::string Usage() const override;
  void SetFlags(FlagSet& flags) override;
  int Execute(const std::vector<std::string>& args) override;

 private:
  // Opens the -rule file, or the embedded "shell.rule"; prints the failure.
  bool openRules();

  std::string externalRule_;
  std::string ruleVersion_;
  std::unique_ptr<std::istream> ruleReader_;
  Console& console_;
};

}  // namespace qx::app
