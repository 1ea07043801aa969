/*
 * Pins the exact text of the console output: short durations, the progress line, overprinting,
 * colours and tables. String streams take the place of the terminal, and the expected strings are
 * compared byte by byte.
 */
#include "app/console.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qx::app {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleTest, CompactDurations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0s, "0s"},          {10s, "10s"},       {2250ms, "2.25s"},     {90500ms, "1m30.5s"},
      {3600s, "1h0m0s"},   {3723s, "1h2m3s"},  {1ns, "0.000000001s"}, {59s, "59s"},
  };
  for (const auto& c : cases) EXPECT_EQ(CompactDuration(c.d), c.text);
}

TEST(ConsoleTest, ProgressLineFormats) {
  // In the first case 50 done in 10 s make 5 a second, so the other 150 need 30 s, and 25% fills
  // two of ten marks. Beyond the plan the percentage goes on to 120 but the bar stops at ten
  // marks. With no progress or no elapsed time, the rate and the time left are 0.
  struct Case {
    int64_t planned, processed;
    std::chrono::nanoseconds elapsed;
    const char* line;
  } cases[] = {
      {200, 50, 10s, "|##--------| 50/200  25% [elapsed: 10s left: 30s,  5.00 iters/sec]"},
      {10, 0, 3s, "|----------| 0/10   0% [elapsed: 3s left: 0s,  0.00 iters/sec]"},
      {10, 12, 2s, "|##########| 12/10 120% [elapsed: 2s left: 0s,  6.00 iters/sec]"},
      {3, 3, 1500ms, "|##########| 3/3 100% [elapsed: 1.5s left: 0s,  2.00 iters/sec]"},
      {1000, 1, 0s, "|----------| 1/1000   0% [elapsed: 0s left: 0s,  0.00 iters/sec]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgressLine(c.planned, c.processed, c.elapsed), c.line);
}

TEST(ConsoleTest, OverprintErasesLongerPreviousLine) {
  std::ostringstream os;
  Console console(os, false);
  console.Overprint("abcdef");
  // Four blanks cover the rest of abcdef: six characters before, two now.
  console.Overprint("xy");
  EXPECT_EQ(os.str(), "\rabcdef\rxy    ");
}

TEST(ConsoleTest, ColoursOnlyOnTerminals) {
  std::ostringstream plain, tty;
  Console(plain, false).Line(Color::kRed, "[!] x");
  Console(tty, true).Line(Color::kGreen, "[*] y\n");
  EXPECT_EQ(plain.str(), "[!] x\n");
  EXPECT_EQ(tty.str(), "\x1b[32m[*] y\n\x1b[0m");
}

TEST(ConsoleTest, TableAlignsAndFitsWideText) {
  // Number cells in the body go right, header and footer are centred, and the footer is
  // upper-cased. A Chinese character counts as two columns.
  std::string t = RenderTable({"TYPE", "DEEPSCAN", "AMOUNT"},
                              {{"BLACK", "1", "2"}, {"SUSPIOUS", "0", "13"}}, {"", "Total", "15"});
  EXPECT_EQ(t,
            "+----------+----------+--------+\n"
            "|   TYPE   | DEEPSCAN | AMOUNT |\n"
            "+----------+----------+--------+\n"
            "| BLACK    |        1 |      2 |\n"
            "| SUSPIOUS |        0 |     13 |\n"
            "+----------+----------+--------+\n"
            "|          |  TOTAL   |   15   |\n"
            "+----------+----------+--------+\n");
  std::string zh = RenderTable({"类型", "深度", "数量"}, {{"后门", "1", "2"}}, {"", "总计", "2"});
  EXPECT_EQ(zh,
            "+------+------+------+\n"
            "| 类型 | 深度 | 数量 |\n"
            "+------+------+------+\n"
            "| 后门 |    1 |    2 |\n"
            "+------+------+------+\n"
            "|      | 总计 |  2   |\n"
            "+------+------+------+\n");
}

}  // namespace
}  // namespace qx::app
