// One entry point per language; flow.cpp dispatches to them.
#pragma once

#include <string_view>

#include "flow/flow.h"

namespace qx::flow {

bool PhpWorthParsing(std::string_view text);
Finding AnalyzePhp(std::string_view text);

bool JavaWorthParsing(std::string_view text);
Finding AnalyzeJava(std::string_view text);

bool DotNetWorthParsing(std::string_view text);
Finding AnalyzeCSharp(std::string_view text);
Finding AnalyzeVbNet(std::string_view text);

bool VbScriptWorthParsing(std::string_view text);
Finding AnalyzeVbScript(std::string_view text);

}  // namespace qx::flow
