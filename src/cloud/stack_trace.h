// Stack frames for crash reports: program counters taken from a running
// thread, turned into function, file and line through the symbol tables and
// debugging information of the mapped files (elfutils' libdwfl).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qx::cloud {

struct StackFrame {
  int64_t lineNumber = 0;  // 0 when the file has no line information
  std::string className;   // enclosing namespace or class of the function
  std::string fileName;    // source file without its directories
  std::string methodName;  // function name with its argument list
  bool operator==(const StackFrame&) const = default;
};

// At most this many program counters are taken from a stack.
inline constexpr int kMaxStackFrames = 128;
// The frames of one report hold at most this much text.
inline constexpr size_t kMaxStackText = 64 * 1024;

// Program counters of the calling thread, innermost first, leaving out the
// `skip` innermost frames besides this function's own.
std::vector<uintptr_t> CaptureStack(int skip);

// Frames for the program counters `pcs` of process `pid` (this process, or
// one whose maps can still be read). Every counter but the first is a return
// address; the first is one too unless `exact_top`. Frames past the text
// limit are left out; an unknown function shows as its address.
std::vector<StackFrame> SymbolizeFrames(pid_t pid, const std::vector<uintptr_t>& pcs, bool exact_top);

// Splits a demangled C++ name into its scope and the function with its
// argument list: "qx::A::Run(int) const" gives "qx::A" and "Run(int) const".
void SplitFunctionName(const std::string& full, std::string* scope, std::string* method);

}  // namespace qx::cloud
