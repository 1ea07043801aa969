// Start-up, global flags and dispatch of the qx executable.
#pragma once

namespace qx::app {

int Main(int argc, char** argv);

}  // namespace qx::app
