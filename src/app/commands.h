// Factories of the registered subcommands.
#pragma once

#include <memory>

#include "app/command.h"

namespace qx::app {

std::unique_ptr<Command> NewScanCmd();
std::unique_ptr<Command> NewDeepscanCmd();
std::unique_ptr<Command> NewVersionCmd();
std::unique_ptr<Command> NewUpdateCmd();

}  // namespace qx::app
