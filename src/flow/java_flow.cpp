// Placeholder until the analyzer for this language lands: proves nothing.
#include "flow/analyzers.h"

namespace qx::flow {

bool JavaWorthParsing(std::string_view) { return false; }
Finding AnalyzeJava(std::string_view) { return {}; }

}  // namespace qx::flow
