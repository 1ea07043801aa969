// Placeholder until the analyzer for this language lands: proves nothing.
#include "flow/analyzers.h"

namespace qx::flow {

bool VbScriptWorthParsing(std::string_view) { return false; }
Finding AnalyzeVbScript(std::string_view) { return {}; }

}  // namespace qx::flow
