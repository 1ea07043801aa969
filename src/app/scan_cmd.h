// The scan and deepscan commands.
#pragma once

#include <memory>
#include <string>

#include "app/command.h"

namespace qx::app {

class ScanCmd : public Command {
 public:
  explicit ScanCmd(bool deep) : deep_(deep), deep_default_(deep) {}
  std::string Name() const override;
  std::string Synopsis() const override;
  std::string Usage() const override;
  void SetFlags(FlagSet& flags) override;
  int Execute(const std::vector<std::string>& args) override;

  bool deep() const { return deep_; }
  const std::string& outDir() const { return outDir_; }
  const std::string& cacheDB() const { return cacheDB_; }

 private:
  bool cloudValid_ = false;
  bool deep_ = false;
  bool deep_default_ = false;  // deepscan turns deep decoding on by default
  std::string outDir_;
  std::string cacheDB_;
};

}  // namespace qx::app
