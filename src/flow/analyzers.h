// One entry point per language; flow.cpp dispatches to them.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "flow/flow.h"

namespace qx::flow {

// A byte range of a PHP file around a request source and a sink (or an
// obfuscation marker and a code sink) that lie close together.
struct PhpSpan {
  size_t begin = 0;
  size_t end = 0;
};
// Spans of a file with the pairs, each with some code around; one span over
// the whole file when the file is small, spreads request data into variables,
// unpacks code and runs it, or has request data and a code or command sink
// anywhere. Empty when the file is not worth a parse.
std::vector<PhpSpan> PhpCandidateSpans(std::string_view text);
// Files up to this size are parsed whole when they are worth a parse at all.
constexpr size_t kPhpWholeParseBytes = 16384;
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
