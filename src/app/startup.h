// Start-up steps that involve other subsystems.
#pragma once

#include "util/status.h"

namespace qx::app {

// Loads the message catalogue and chooses the console language. An error
// means the built-in catalogue is missing (exit status 1).
Status InitTranslation();

// The -stdin child mode: serves deep-decode requests from the scanning parent
// on standard input and output until the parent closes them.
void RunDecodeServer();

}  // namespace qx::app
