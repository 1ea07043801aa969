// The interpreter binding: engine and context lifecycle, output capture,
// Eval values and errors, header callbacks.
#include <gtest/gtest.h>

#include <chrono>

#include "php/engine.h"
#include "php/php_native.h"
#include "php/php_fixture.h"

namespace qx::php {
namespace {

using test::RunScript;
using test::SharedEngine;

TEST(EngineTest, SecondEngineInOneProcessFails) {
  // Brings the shared engine up first, so that the New() below is the second one even when this
  // test is run alone through a filter.
  SharedEngine();
  auto second = Engine::New();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().ToString(), "Cannot activate multiple engine instances");
}

TEST(EngineTest, MissingScriptIsReportedInTheOutputNotAsAFailure) {
  auto context = SharedEngine().NewContext();
  ASSERT_TRUE(context.ok());
  std::string out;
  (*context)->Output = [&](std::string_view text) {
    out.append(text);
    return true;
  };
  // Exec reports ok although the file does not exist. The only trace is the text sent to Output,
  // so the next check looks for the path there.
  EXPECT_TRUE((*context)->Exec("/nonexistent/qx-missing.php").ok());
  EXPECT_NE(out.find("/nonexistent/qx-missing.php"), std::string::npos) << out;
  // The context stays usable.
  auto value = (*context)->Eval("return 2;");
  EXPECT_TRUE(value.ok()) << value.status().ToString();
}

TEST(EngineTest, ScriptOutputReachesTheSinkInOrder) {
  // The text outside the tags takes the same way to the sink as echo, print and printf, so a and e
  // must frame the rest.
  EXPECT_EQ(RunScript("a<?php echo 'b'; print 'c'; printf('%d', 4); ?>e"), "abc4e");
}

TEST(EngineTest, ContextWithoutOutputDropsTheText) {
  test::TempDir dir;
  auto path = dir.Write("x.php", "<?php echo 'dropped';");
  auto context = SharedEngine().NewContext();
  ASSERT_TRUE(context.ok());
  // Output is never set here; a script that prints must still run to its end and count as a
  // success.
  EXPECT_TRUE((*context)->Exec(path.string()).ok());
}

TEST(EngineTest, UnflushedOutputBufferArrivesOnDestroy) {
  test::TempDir dir;
  // Nothing in the script closes the buffer, so its text is still held back when Exec returns.
  auto path = dir.Write("x.php", "<?php ob_start(); echo 'buffered';");
  auto context = SharedEngine().NewContext();
  ASSERT_TRUE(context.ok());
  std::string out;
  (*context)->Output = [&out](std::string_view b) {
    out.append(b);
    return true;
  };
  ASSERT_TRUE((*context)->Exec(path.string()).ok());
  // Exec alone does not flush the script's open buffers. A caller that needs the complete output
  // has to call Destroy before reading it.
  EXPECT_EQ(out, "");
  (*context)->Destroy();
  EXPECT_EQ(out, "buffered");
}

TEST(EngineTest, FatalErrorEndsTheScriptButNotTheCall) {
  // (A missing class no longer is one: the decoder stubs it.)
  std::string out = RunScript("<?php echo 'before'; throw new LogicException('stop'); echo 'after';");
  // rfind with position 0 matches only at the start, which makes this a prefix test: the output
  // printed before the throw is kept and comes first.
  EXPECT_EQ(out.rfind("before", 0), 0u) << out;
  EXPECT_NE(out.find("Fatal error: Uncaught LogicException: stop"), std::string::npos) << out;
  EXPECT_EQ(out.find("after"), std::string::npos);
}

TEST(EngineTest, ExitEndsTheScriptQuietly) { EXPECT_EQ(RunScript("<?php echo 1; exit; echo 2;"), "1"); }

TEST(EngineTest, EvalReturnsTheValue) {
  auto context = SharedEngine().NewContext();
  ASSERT_TRUE(context.ok());
  auto sum = (*context)->Eval("return 1 + 1;");
  ASSERT_TRUE(sum.ok()) << sum.status().ToString();
  EXPECT_EQ((*sum)->kind(), Value::Kind::Long);
  EXPECT_EQ((*sum)->Int(), 2);
  auto text = (*context)->Eval("return 'x' . 'y';");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ((*text)->String(), "xy");
  auto nothing = (*context)->Eval("$a = 1;");
  ASSERT_TRUE(nothing.ok());
  // Code without a return statement still succeeds; its value is of kind Null rather than an
  // error.
  EXPECT_EQ((*nothing)->kind(), Value::Kind::Null);
}

// Old scripts call ctype functions; Debian builds that extension shared.
TEST(EngineTest, CtypeFunctionsAreThere) {
  auto context = SharedEngine().NewContext();
  ASSERT_TRUE(context.ok());
  // && binds tighter than ?:, so yes needs both halves: 123 is all digits, and 1 is not a letter.
  auto digits = (*context)->Eval("return ctype_digit('123') && !ctype_alpha('1') ? 'yes' : 'no';");
  ASSERT_TRUE(digits.ok()) << digits.status().ToString();
  EXPECT_EQ((*digits)->String(), "yes");
}

TEST(EngineTest, EvalOfBrokenCodeFailsAfterPrintingTheParseError) {
  auto context = SharedEngine().NewContext();
  ASSERT_TRUE(context.ok());
  std::string out;
  (*context)->Output = [&out](std::string_view b) {
    out.append(b);
    return true;
  };
  auto value = (*context)->Eval("return 1 +;");
  ASSERT_FALSE(value.ok());
  // The status quotes the code that failed but not the reason; PHP's own message goes to the sink.
  EXPECT_EQ(value.status().ToString(), "Error executing script 'return 1 +;' in context");
  EXPECT_NE(out.find("Parse error: syntax error"), std::string::npos) << out;
}

TEST(EngineTest, EvalSurvivesExit) {
  auto context = SharedEngine().NewContext();
  ASSERT_TRUE(context.ok());
  std::string out;
  (*context)->Output = [&out](std::string_view b) {
    out.append(b);
    return true;
  };
  auto value = (*context)->Eval("echo 'a'; exit; echo 'b';");
  // Unlike a parse error, exit counts as a normal end, so the status is ok although the code never
  // reached its last statement.
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(out, "a");
}

TEST(EngineTest, SinkErrorStopsTheScript) {
  test::TempDir dir;
  auto path = dir.Write("x.php", "<?php echo 'one'; echo 'two'; file_put_contents('/dev/null', 'x'); echo 'three';");
  auto context = SharedEngine().NewContext();
  ASSERT_TRUE(context.ok());
  // The sink returns true for the first write (1 < 2) and false for the second (2 < 2). Had the
  // script gone on to print three, the count would be 3.
  int writes = 0;
  (*context)->Output = [&writes](std::string_view) { return ++writes < 2; };
  // A sink that refuses output ends the script, but Exec does not report it as a failure.
  EXPECT_TRUE((*context)->Exec(path.string()).ok());
  EXPECT_EQ(writes, 2);
}

TEST(EngineTest, HeaderOperations) {
  test::TempDir dir;
  auto path = dir.Write("x.php",
                        "<?php header('x-trim-me:  some value '); header('x-a: 1', false); header('X-A: 2', false);"
                        " header('no colon here'); header('x-gone: 1'); header_remove('x-gone');");
  auto context = SharedEngine().NewContext();
  ASSERT_TRUE(context.ok());
  ASSERT_TRUE((*context)->Exec(path.string()).ok());
  auto& headers = (*context)->Header;
  // Indexing a missing name yields an empty list, so a lost header fails the comparison. The
  // absent names further down are tested with count, which adds no entry.
  EXPECT_EQ(headers["X-Trim-Me"], std::vector<std::string>{"some value"});
  // Both spellings land under one key, and passing false to header() appends a value instead of
  // replacing the earlier one.
  EXPECT_EQ(headers["X-A"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(headers.count("No colon here"), 0u);
  EXPECT_EQ(headers.count("X-Gone"), 0u);
}

// The first letter and each letter after a hyphen become upper case and the others lower case, so
// POWERED turns into Powered.
TEST(EngineTest, CanonicalHeaderNames) {
  EXPECT_EQ(CanonicalHeaderName("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderName("X-POWERED-BY"), "X-Powered-By");
  EXPECT_EQ(CanonicalHeaderName("etag"), "Etag");
}

TEST(EngineTest, EachRequestStartsFresh) {
  EXPECT_EQ(RunScript("<?php function left_over() {} $GLOBALS['v'] = 1; echo 'x';"), "x");
  // Asks for the function that the previous script declared; fresh shows that the declaration
  // ended with its run.
  EXPECT_EQ(RunScript("<?php echo function_exists('left_over') ? 'kept' : 'fresh';"), "fresh");
}

TEST(EngineTest, WallClockLimitEndsAScriptBeforeItsCpuLimit) {
  // The interpreter's own limit (two seconds of CPU here) stretches on a busy
  // host; the wall-clock one ends the run as a time limit does, output kept.
  engine_set_wall_limit(300);
  const auto started = std::chrono::steady_clock::now();
  const std::string out = RunScript("<?php echo 'before'; while (true) {}");
  const auto took = std::chrono::steady_clock::now() - started;
  // The limit is set outside any one context and would also apply to later scripts, so it is
  // lifted with 0 as soon as the run is over.
  engine_set_wall_limit(0);
  EXPECT_EQ(out.rfind("before", 0), 0u) << out;
  EXPECT_NE(out.find("Maximum execution time"), std::string::npos) << out;
  // The bound lies between the 300 ms wall limit and the two seconds of CPU. One looping thread
  // cannot use two seconds of CPU in less than two seconds of real time, so ending sooner means
  // the wall limit cut it.
  EXPECT_LT(took, std::chrono::milliseconds(1900));
  // Lifted, it leaves the next script alone.
  EXPECT_EQ(RunScript("<?php for ($i = 0; $i < 200000; ++$i) {} echo 'done';"), "done");
}

}  // namespace
}  // namespace qx::php
