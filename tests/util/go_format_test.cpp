/*
 * Checks that Format fills verbs from left to right and never fails: verbs without an argument and
 * unknown verbs stay as written, and surplus arguments are dropped.
 */
#include "util/go_format.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(GoFormatTest, FillsVerbsInOrder) {
  EXPECT_EQ(Format("[!] LoadRule, err=%v", "invalid magic"), "[!] LoadRule, err=invalid magic");
  EXPECT_EQ(Format("%v of %d: %s", "a", 2, "c"), "a of 2: c");
  EXPECT_EQ(Format("100%% %v", "x"), "100% x");
  // %q adds the surrounding quotes and escapes the one inside.
  EXPECT_EQ(Format("update and recovery errors: %q %q", "a\"b", "c"),
            "update and recovery errors: \"a\\\"b\" \"c\"");
  EXPECT_EQ(Format("missing %v and %v", "one"), "missing one and %v");
  EXPECT_EQ(Format("no verbs", "extra"), "no verbs");
  EXPECT_EQ(Format("trailing %"), "trailing %");
  EXPECT_EQ(Format("%y stays"), "%y stays");
}

}  // namespace
}  // namespace qx
