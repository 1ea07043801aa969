#include "cloud/stack_trace.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace qx::cloud {

namespace {

// Separate debuginfo files are not looked for: only what the mapped files
// carry themselves, so symbolizing never reaches out to the network.
int NoSeparateDebuginfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*,
                        GElf_Word, char**) {
  return -1;
}

const Dwfl_Callbacks kCallbacks = {
    .find_elf = dwfl_linux_proc_find_elf,
    .find_debuginfo = NoSeparateDebuginfo,
    .section_address = nullptr,
    .debuginfo_path = nullptr,
};

struct DwflDeleter {
  void operator()(Dwfl* d) const { dwfl_end(d); }
};

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  &std::free);
  if (status == 0 && out) return out.get();
  return name;
}

std::string BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

[[gnu::noinline]] std::vector<uintptr_t> CaptureStack(int skip) {
  void* raw[kMaxStackFrames + 8];
  int n = backtrace(raw, kMaxStackFrames + 8);
  // The caller's frame starts at our own return address; anything before it
  // is this function or a wrapper around backtrace (sanitizers add one).
  int first = 1;
  void* const caller = __builtin_return_address(0);
  for (int i = 0; i < n; ++i) {
    if (raw[i] == caller) {
      first = i;
      break;
    }
  }
  std::vector<uintptr_t> pcs;
  for (int i = first + skip; i < n && pcs.size() < static_cast<size_t>(kMaxStackFrames); ++i)
    pcs.push_back(reinterpret_cast<uintptr_t>(raw[i]));
  return pcs;
}

void SplitFunctionName(const std::string& full, std::string* scope, std::string* method) {
  // The argument list is the last top-level parenthesis group; the scope ends
  // at the last top-level "::" before it. Templates, argument lists and lambda
  // names ({lambda()#1}) nest.
  std::vector<size_t> splits, spaces;
  size_t args = std::string::npos;
  int depth = 0;
  for (size_t i = 0; i < full.size(); ++i) {
    char c = full[i];
    if (c == '(' || c == '<' || c == '[' || c == '{') {
      if (c == '(' && depth == 0) args = i;
      ++depth;
    } else if (c == ')' || c == '>' || c == ']' || c == '}') {
      if (depth > 0) --depth;
    } else if (c == ':' && depth == 0 && i + 1 < full.size() && full[i + 1] == ':') {
      splits.push_back(i++);
    } else if (c == ' ' && depth == 0) {
      spaces.push_back(i);
    }
  }
  size_t cut = std::string::npos;
  for (size_t s : splits)
    if (args == std::string::npos || s < args) cut = s;
  if (cut == std::string::npos) {
    scope->clear();
    *method = full;
    return;
  }
  // Template functions carry their return type first: "void qx::f<int>()".
  size_t begin = 0;
  for (size_t sp : spaces)
    if (sp < cut) begin = sp + 1;
  *scope = full.substr(begin, cut - begin);
  *method = full.substr(cut + 2);
}

std::vector<StackFrame> SymbolizeFrames(pid_t pid, const std::vector<uintptr_t>& pcs, bool exact_top) {
  std::vector<StackFrame> frames;
  std::unique_ptr<Dwfl, DwflDeleter> dwfl(dwfl_begin(&kCallbacks));
  bool mapped = false;
  if (dwfl) {
    dwfl_report_begin(dwfl.get());
    mapped = dwfl_linux_proc_report(dwfl.get(), pid) == 0;
    dwfl_report_end(dwfl.get(), nullptr, nullptr);
  }
  size_t text = 0;
  for (size_t i = 0; i < pcs.size(); ++i) {
    // A return address points after the call; look up the call itself.
    const Dwarf_Addr pc = (i == 0 && exact_top) ? pcs[i] : pcs[i] - 1;
    StackFrame f;
    Dwfl_Module* mod = mapped ? dwfl_addrmodule(dwfl.get(), pc) : nullptr;
    const char* sym = mod ? dwfl_module_addrname(mod, pc) : nullptr;
    if (sym) {
      SplitFunctionName(Demangle(sym), &f.className, &f.methodName);
    } else {
      f.methodName = fmt::format("0x{:x}", pcs[i]);
      const char* name = mod ? dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)
                             : nullptr;
      if (name) f.className = BaseName(name);
    }
    if (mod) {
      if (Dwfl_Line* line = dwfl_module_getsrc(mod, pc)) {
        int lineno = 0;
        if (const char* src = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr)) {
          f.fileName = BaseName(src);
          f.lineNumber = lineno;
        }
      }
    }
    text += f.className.size() + f.fileName.size() + f.methodName.size() + 16;
    if (text > kMaxStackText) break;
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace qx::cloud
