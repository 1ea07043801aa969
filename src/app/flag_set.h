// Command-line flags in the Go style the tool has always accepted: one or two
// dashes, "-name value" or "-name=value", booleans as "-deep" or "-deep=false",
// parsing stops at the first non-flag word or after "--".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/status.h"

namespace qx::app {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(std::string* target, const std::string& name, std::string def, std::string usage);
  void Bool(bool* target, const std::string& name, bool def, std::string usage);
  // A flag that may be given several times; each value is appended.
  void Strings(std::vector<std::string>* target, const std::string& name, std::string usage);

  // Parses `args`; on success Args() holds the words after the flags. A
  // "-h"/"-help" that is not defined yields the error text "flag: help requested".
  Status Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return rest_; }

  // One entry per flag, sorted by name, as "  -name type\n    \thelp\n".
  std::string Defaults() const;
  bool HasFlags() const { return !flags_.empty(); }
  const std::string& name() const { return name_; }

 private:
  struct Flag {
    bool is_bool = false;
    std::string usage;
    std::string def;
    std::function<bool(const std::string&)> set;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

Status ErrHelp();

}  // namespace qx::app
