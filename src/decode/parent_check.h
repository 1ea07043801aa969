// The check a -stdin child makes before it serves anyone: its parent must be
// the same program.
#pragma once

#include <chrono>

namespace qx::decode {

// 0 when the parent runs the same executable as this process; otherwise the
// number of the failing step (1..10): own and parent process, their
// executable paths, the paths equal byte for byte and, only when the
// wall-clock second of `now` is divisible by 5, the CRC-32 of both
// executables equal.
int VerifyParent(std::chrono::system_clock::time_point now);

}  // namespace qx::decode
