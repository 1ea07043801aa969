// Start-up steps that involve other subsystems.
#pragma once

#include "util/status.h"

namespace qx::app {

// Loads the message catalogue and chooses the console language. An error
// means the built-in catalogue is missing (exit status 1).
Status InitTranslation();

// The -stdin child mode: loads the decoder module embedded in the executable
// and serves deep-decode requests from the scanning parent on standard input
// and output until the parent closes them. An error when the module cannot
// be loaded.
Status RunDecodeServer();

}  // namespace qx::app
