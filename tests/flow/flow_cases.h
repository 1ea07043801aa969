// Table-driven checks of the server-page flow analysis through its public
// entry points: the language from the file name, the gate, the verdict.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "flow/flow.h"

namespace qx::test {

struct FlowCase {
  const char* name;
  const char* path;  // decides the language, as in a scan
  std::string text;
  flow::Strength want;
  const char* rule_part = "";  // a piece the rule name must hold ("" for any)
  int line = 0;                // expected line of the sink, 0 for any
};

inline void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

inline void CheckFlowCase(const FlowCase& c) {
  const auto language = flow::LanguageOf(c.path, c.text);
  ASSERT_TRUE(language.has_value()) << c.path;
  flow::Finding finding;
  if (flow::WorthParsing(*language, c.text)) finding = flow::Analyze(*language, c.text);
  EXPECT_EQ(static_cast<int>(finding.strength), static_cast<int>(c.want))
      << c.name << ": rule " << finding.rule << " source " << finding.source << " sink " << finding.sink << " line "
      << finding.line;
  if (c.want != flow::Strength::kNone) {
    EXPECT_NE(finding.rule.find(c.rule_part), std::string::npos) << c.name << ": " << finding.rule;
    EXPECT_FALSE(finding.sink.empty()) << c.name;
    if (c.line != 0) {
      EXPECT_EQ(finding.line, c.line) << c.name;
    }
  }
}

}  // namespace qx::test
