// Placeholder until the analyzer for this language lands: proves nothing.
#include "flow/analyzers.h"

namespace qx::flow {

bool PhpWorthParsing(std::string_view) { return false; }
Finding AnalyzePhp(std::string_view) { return {}; }

}  // namespace qx::flow
