// Placeholder until the analyzer for this language lands: proves nothing.
#include "flow/analyzers.h"

namespace qx::flow {

bool DotNetWorthParsing(std::string_view) { return false; }
Finding AnalyzeCSharp(std::string_view) { return {}; }
Finding AnalyzeVbNet(std::string_view) { return {}; }

}  // namespace qx::flow
