// The data-flow verdict on script files: where the rules leave a script white
// or suspicious, a flow the analysis proves decides.
#pragma once

#include <string>
#include <string_view>

#include "model/scan_result.h"

namespace qx::engine {

// QX_FLOW_ONLY=1: the rules and the fuzzy-hash list are ignored and only the
// data-flow analysis decides (measuring the analysis alone). Read once.
bool FlowOnly();

// Runs the gate and, past it, the analysis over `data` (the file's bytes) when
// `path` names a script and `result` is not black yet. A finding sets the
// verdict, the rule ("flow_..."), the description, and the source and sink
// as the matched strings, on the line of the sink.
void ApplyFlowVerdict(const std::string& path, std::string_view data, ScanResult* result);

}  // namespace qx::engine
