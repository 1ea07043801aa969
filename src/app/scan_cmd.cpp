#include "app/scan_cmd.h"

#include <iostream>

#include "app/commands.h"

namespace qx::app {

std::string ScanCmd::Name() const { return deep_default_ ? "deepscan" : "scan"; }

std::string ScanCmd::Synopsis() const {
  return deep_default_ ? "deep scan webshell on you specific dir" : "scan webshell on you specific dir";
}

std::string ScanCmd::Usage() const {
  return deep_default_ ? "deepscan [-option] <target dir>:  scan WEBSHELL under <target dir>.\n"
                       : "scan [-option] <target dir>:  scan WEBSHELL under <target dir>.\n";
}

void ScanCmd::SetFlags(FlagSet& flags) {
  flags.String(&cacheDB_, "cache", "", "set cache DB");
  flags.Bool(&deep_, "deep", false, "set enable/disable deep");
  flags.String(&outDir_, "output", "", "set output dir, default current dir");
  // deepscan: deep decoding stays on unless -deep=false is given.
  if (deep_default_) deep_ = true;
}

int ScanCmd::Execute(const std::vector<std::string>&) {
  std::cerr << "scan: not built yet\n";
  return kExitFailure;
}

std::unique_ptr<Command> NewScanCmd() { return std::make_unique<ScanCmd>(false); }
std::unique_ptr<Command> NewDeepscanCmd() { return std::make_unique<ScanCmd>(true); }

}  // namespace qx::app
