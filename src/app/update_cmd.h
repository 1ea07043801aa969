// The update command: asks the cloud service for the newest release and, when
// it is newer, replaces the executable by way of the self-update.
#pragma once

#include <string>

#include "app/command.h"
#include "app/console.h"

namespace qx::app {

class UpdateCmd : public Command {
 public:
  explicit UpdateCmd(Console& console = Console::Stdout()) : console_(console) {}
  std::string Name() const override { return "update"; }
  std::string Synopsis() const override;
  std::string Usage() const override;
  void SetFlags(FlagSet&) override {}
  int Execute(const std::vector<std::string>& args) override;

 private:
  int run();

  Console& console_;
};

// The update service's base address, ending with "/": QX_UPDATE_URL when set
// and not empty, else the build setting.
std::string UpdateBaseUrl();

}  // namespace qx::app
