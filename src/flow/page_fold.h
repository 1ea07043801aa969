// Constant folding of token ranges for the server-page analysis.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "flow/page_flow.h"

namespace qx::flow::page {

// Variables known to hold one constant string (lower-case names).
using ConstantMap = std::unordered_map<std::string, std::string>;

bool FoldRange(const std::vector<Tok>& toks, size_t begin, size_t end, const ConstantMap* consts, std::string* out);

}  // namespace qx::flow::page
