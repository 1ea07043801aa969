// qx with a fault hook, built only with the tests: QX_TEST_GUARD_FAULT set to
// "exception:<tag>" or "signal:<tag>" makes the crash guard tagged <tag> fail
// as soon as it is entered. The shipped qx has no way to arm the hook.
#include <cstdlib>
#include <string>

#include "app/crash_guard.h"
#include "app/entry.h"

int main(int argc, char** argv) {
  if (const char* spec = std::getenv("QX_TEST_GUARD_FAULT")) {
    std::string s(spec);
    auto colon = s.find(':');
    if (colon != std::string::npos) {
      auto kind = s.substr(0, colon) == "signal" ? qx::app::GuardFault::kSignal : qx::app::GuardFault::kException;
      qx::app::SetGuardFault(s.substr(colon + 1), kind);
    }
  }
  return qx::app::Main(argc, argv);
}
