// Compiles YARA source in tests the way the rule packer does.
#pragma once

#include <functional>
#include <string>

#include <yara.h>

namespace qx::test {

using DefineExternals = std::function<void(YR_COMPILER*)>;
// Defines "rule_version" as the integer 7.
void DefineIntegerVersion(YR_COMPILER* compiler);
// Compiled rules as yr_rules_save_stream writes them; fails the test on a
// compile error. libyara must be initialised.
std::string CompileRules(const std::string& source,
                         const DefineExternals& define = DefineIntegerVersion);

}  // namespace qx::test
