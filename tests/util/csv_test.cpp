/*
 * Checks the CSV reader and writer separately and then together. The reader is tested for what it
 * accepts and for the exact text of its errors, with lines and columns counted from 1. The writer
 * is tested for quoting no more than it must, and its output must read back as the same records.
 */
#include "util/csv.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(CsvRead, AcceptedInputs) {
  struct Case {
    std::string input;
    std::vector<CsvRecord> want;
  };
  // Within quotes, CR LF is read as a single LF. A line holding only "" is a record with one empty
  // field, while an empty line gives no record.
  const std::vector<Case> cases = {
      {"", {}},
      {"a,b,c\n", {{"a", "b", "c"}}},
      {"a,b\r\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"a,b\n\n\r\nc,d\n", {{"a", "b"}, {"c", "d"}}},  // empty lines skipped
      {"a,\n,b\n", {{"a", ""}, {"", "b"}}},
      {"\"x,y\",\"say \"\"hi\"\"\"\n", {{"x,y", "say \"hi\""}}},
      {"\"two\r\nlines\",z\n", {{"two\nlines", "z"}}},
      {" a , b \n", {{" a ", " b "}}},  // spaces are kept
      {"a\rb,c\r", {{"a\rb", "c"}}},      // lone CR inside kept, before EOF dropped
      {"\"\"\n", {{""}}},
  };
  for (const auto& c : cases) {
    auto got = ReadCsv(c.input);
    ASSERT_TRUE(got.ok()) << c.input << ": " << got.status().ToString();
    EXPECT_EQ(*got, c.want) << c.input;
  }
}

TEST(CsvRead, RejectedInputs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a,b\nc\n", "record on line 2: wrong number of fields"},
      {"a\"b,c\n", "parse error on line 1, column 2: bare \" in non-quoted-field"},
      {"\"ab\"c,d\n", "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
      {"x\n\"open\nstill open", "record on line 2; parse error on line 3, column 11: "
                                "extraneous or missing \" in quoted-field"},
  };
  for (const auto& [input, error] : cases) {
    auto got = ReadCsv(input);
    ASSERT_FALSE(got.ok()) << input;
    EXPECT_EQ(got.status().ToString(), error) << input;
  }
}

TEST(CsvRead, FieldCountOptions) {
  // -1 turns the field count check off, while a positive value is required even of the first
  // record.
  EXPECT_TRUE(ReadCsv("a\nb,c\n", {.fields_per_record = -1}).ok());
  EXPECT_FALSE(ReadCsv("a,b\n", {.fields_per_record = 3}).ok());
  auto semi = ReadCsv("a;b\n", {.comma = ';'});
  ASSERT_TRUE(semi.ok());
  EXPECT_EQ(*semi, (std::vector<CsvRecord>{{"a", "b"}}));
}

// result.csv's quoting: only a comma, quote, CR, LF or a leading space or
// tab quotes a field.
TEST(CsvWrite, QuotesOnlyWhereNeeded) {
  // A trailing space, a vertical tab and the three-byte wide space do not cause quoting; only a
  // leading ASCII space or tab does.
  const std::vector<std::pair<CsvRecord, std::string>> cases = {
      {{"a", "b"}, "a,b\n"},
      {{"", ""}, ",\n"},
      {{"x,y"}, "\"x,y\"\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
      {{"two\nlines", "cr\r"}, "\"two\nlines\",\"cr\r\"\n"},
      {{" lead", "\ttab", "trail "}, "\" lead\",\"\ttab\",trail \n"},
      {{"\xe3\x80\x80wide", "中文"}, "\xe3\x80\x80wide,中文\n"},
      {{"\\.", "\vv"}, "\\.,\vv\n"},
  };
  for (const auto& [record, want] : cases) {
    std::string out;
    AppendCsvRecord(&out, record);
    EXPECT_EQ(out, want);
    std::string listed;
    // A one-field record must come out as CsvField's text plus a newline, so both functions have
    // to quote alike.
    AppendCsvRecord(&listed, {record.front()});
    EXPECT_EQ(listed, CsvField(record.front()) + "\n");
  }
}

TEST(CsvWrite, OutputReadsBack) {
  // Line breaks inside fields are plain LF here; CR LF would come back as LF and not compare
  // equal. Each record has three fields, as the reader's default count check needs.
  const std::vector<CsvRecord> records = {{"id", "path", "note"},
                                          {"1", "/var/www/a b.php", "say \"x\""},
                                          {"2", " x", "l1\nl2"},
                                          {"3", "\xe3\x80\x80wide", "a,\"b\",\nc"}};
  std::string out;
  for (const auto& r : records) AppendCsvRecord(&out, r);
  auto back = ReadCsv(out);
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  EXPECT_EQ(*back, records);
}

}  // namespace
}  // namespace qx
