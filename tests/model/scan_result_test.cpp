/*
 * Pins the text and JSON forms of scan results, match lists and reports, the RFC 3339 time text,
 * and the fixed error texts. Two sample builders fill a result and a report with known values. The
 * JSON tests use each twice: once to compare key order and chosen values with fixed text, once to
 * write, parse and compare for equality. The first use fixes the written format, the second shows
 * that reading undoes writing. The Rfc3339 tests that format a time set the local zone through
 * ScopedZone first.
 */
#include "model/scan_result.h"

#include <gtest/gtest.h>

#include "model/interfaces.h"
#include "support/scoped_zone.h"

namespace qx {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono;

// Gives the names in the order they were inserted, which ordered_json keeps; plain nlohmann::json
// would sort them and make the order checks useless.
std::vector<std::string> Keys(const ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST(EnumText, NamesAndOutOfRangeValues) {
  const std::vector<std::pair<RTYPE, std::string>> rtypes = {
      {RTYPE_UKNOWN, "RTYPE_UKNOWN"}, {RTYPE_BLACK, "RTYPE_BLACK"},
      {RTYPE_WHITE, "RTYPE_WHITE"},   {RTYPE_SUSP, "RTYPE_SUSP"},
      {RTYPE_GRAY, "RTYPE_GRAY"},     {RTYPE_NOTEXIST, "RTYPE_NOTEXIST"},
      {RTYPE(6), "RTYPE(6)"},         {RTYPE(-1), "RTYPE(-1)"},
  };
  for (const auto& [v, text] : rtypes) EXPECT_EQ(ToString(v), text);

  // The numbering has gaps: 1 and 14 have no name and come out as the type name with the number,
  // as 6 and -1 do for RTYPE.
  const std::vector<std::pair<JTYPE, std::string>> jtypes = {
      {JTYPE_YARA, "JTYPE_YARA"},           {JTYPE_LOCALMD5, "JTYPE_LOCALMD5"},
      {JTYPE_CLOUDMD5, "JTYPE_CLOUDMD5"},   {JTYPE_LOCALSSDEEP, "JTYPE_LOCALSSDEEP"},
      {JTYPE_CLOUDSSDEEP, "JTYPE_CLOUDSSDEEP"}, {JTYPE_CUSTOM, "JTYPE_CUSTOM"},
      {JTYPE(1), "JTYPE(1)"},               {JTYPE(14), "JTYPE(14)"},
  };
  for (const auto& [v, text] : jtypes) EXPECT_EQ(ToString(v), text);
}

TEST(ResultText, TypeWordBetweenNameAndDescription) {
  ScanResult r;
  r.FileName = "a.php";
  r.Description = "x";
  // Unknown and gray have no type word, yet both separating spaces stay: a.php, two spaces, then
  // x.
  const std::vector<std::pair<RTYPE, std::string>> cases = {
      {RTYPE_WHITE, "a.php white x\n"},
      {RTYPE_BLACK, "a.php black x\n"},
      {RTYPE_SUSP, "a.php suspicious x\n"},
      {RTYPE_UKNOWN, "a.php  x\n"},
      {RTYPE_GRAY, "a.php  x\n"},
  };
  for (const auto& [type, text] : cases) {
    r.Type = type;
    EXPECT_EQ(ToString(r), text) << ToString(type);
  }
}

TEST(Matches, SortAscendingByOffset) {
  YR_MACHED m = {{"$a", 40, "", 0}, {"$b", 3, "", 0}, {"$c", 17, "", 0}};
  SortMatches(m);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].Offset, 3u);
  EXPECT_EQ(m[1].Offset, 17u);
  EXPECT_EQ(m[2].Offset, 40u);
}

TEST(Matches, JsonKeysAndBase64Data) {
  YR_MACHED m = {{"$a", 5, "abc", 0}};
  EXPECT_EQ(MatchedStringToString(&m), R"([{"Name":"$a","Offset":5,"Data":"YWJj","line_no":0}])");
}

// The list is written without building a JSON tree; the text must be what
// the JSON library writes, names that need escaping included.
TEST(Matches, DirectTextEqualsTheJsonLibrarysText) {
  const YR_MACHED cases[] = {
      {{"$a", 5, "abc", 0}},
      {{"$a", 0, "", 0}, {"$b_1", 18446744073709551615u, std::string(600, 'x'), 7}},
      {{"rule_ssdeep_12", 0, "96:abc:def", 0}},
      {{"$x", 3, std::string("\0\xff\n", 3), -2}},
      {{"$q\"uote", 1, "d", 0}},
      {{"$back\\slash", 1, "d", 0}},
      {{"$ok", 1, "d", 0}, {"$tab\there", 2, "e", 0}},
      {{std::string("$\xc3\xa9", 3), 1, "d", 0}},
      {{std::string("$\xff", 2), 1, "d", 0}},
  };
  for (const auto& m : cases) {
    ordered_json j = ordered_json::array();
    for (const auto& each : m) j.push_back(each);
    // Asks for compact text without ASCII escapes and for invalid UTF-8 to become U+FFFD; with the
    // default handler dump would throw on the name holding byte ff.
    EXPECT_EQ(MatchedStringToString(&m), j.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  }
}

TEST(Matches, AbsentListIsNullAndEmptyListIsArray) {
  EXPECT_EQ(MatchedStringToString(nullptr), "null");
  YR_MACHED empty;
  EXPECT_EQ(MatchedStringToString(&empty), "[]");
}

TEST(Matches, BinaryDataAndInvalidUtf8NameSurvive) {
  // The explicit lengths matter: built from the literal alone, Data would stop at its leading NUL
  // and be empty. Bytes 00 01 fe split into the 6-bit groups 0, 0, 7 and 62, which gives AAH+.
  YR_MACHED m = {{std::string("$\xff", 2), 1, std::string("\0\x01\xfe", 3), 0}};
  auto j = ordered_json::parse(MatchedStringToString(&m));
  EXPECT_EQ(j[0]["Name"], "$\xEF\xBF\xBD");  // replaced, not thrown
  EXPECT_EQ(j[0]["Data"], "AAH+");
  YR_MACHED back = j.get<YR_MACHED>();
  EXPECT_EQ(back[0].Data, std::string("\0\x01\xfe", 3));
}

// Some fields, among them those written as id and subname, keep their defaults, so the round trip
// covers unset values too.
ScanResult SampleResult() {
  ScanResult r;
  r.Handle = 1;
  r.Lang = "php";
  r.Author = "qx";
  r.Decode = 1;
  r.Date = "2020-01-01";
  r.Description = "疑似一句话木马";
  r.Pattern = "eval";
  r.Tag = "t";
  r.Rule = "rule_a";
  r.Matched = {{"$a", 5, "abc", 0}};
  r.MD5 = "900150983cd24fb0d6963f7d28e17f72";
  r.Size = 3;
  r.FileName = "/var/www/a.php";
  r.Type = RTYPE_BLACK;
  r.CloudType = RTYPE_BLACK;
  r.Judge = JTYPE_LOCALSSDEEP;
  r.Decoder = "PHP";
  r.Ssdeep = "96:abc:de";
  return r;
}

TEST(ResultJson, KeysInFieldOrderAtTopLevel) {
  ordered_json j = SampleResult();
  const std::vector<std::string> want = {
      "scan",  "handle",   "lang",       "option", "author", "version",    "decode",
      "date",  "description", "suggest_op", "pattern", "tag", "rule",    "yr_matched",
      "id",    "md5",      "size",       "filename", "subname", "type",  "cloud_type",
      "judge", "decoder",  "ssdeep"};
  EXPECT_EQ(Keys(j), want);
  // Enums are written as numbers, 1 for RTYPE_BLACK and 12 for JTYPE_LOCALSSDEEP, so renumbering
  // them changes the format.
  EXPECT_EQ(j["type"], 1);
  EXPECT_EQ(j["judge"], 12);
  EXPECT_EQ(j["yr_matched"][0]["Data"], "YWJj");
}

TEST(ResultJson, RoundTrip) {
  const ScanResult r = SampleResult();
  auto back = ParseScanResult(ToJson(r));
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  EXPECT_EQ(*back, r);
}

TEST(ResultJson, EmptyMatchListIsNullAndReadsBack) {
  ScanResult r;
  ordered_json j = r;
  // Here an empty list is written as null, unlike the [] from MatchedStringToString, and the
  // parser must turn null back into an empty list.
  EXPECT_TRUE(j["yr_matched"].is_null());
  auto back = ParseScanResult(j.dump());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, r);
}

TEST(ResultJson, MalformedInputIsAnError) {
  // In turn: cut-off JSON, text where a number belongs, and Data that is not Base64. Each must
  // come back as a failed status, not as an exception.
  const std::vector<std::string> bad = {
      "{", R"({"type":"x"})", R"({"yr_matched":[{"Data":"!!"}]})"};
  for (const auto& text : bad) EXPECT_FALSE(ParseScanResult(text).ok()) << text;
}

ScanRpt SampleRpt() {
  ScanRpt r;
  r.BlackCount = 2;
  r.WhiteCount = 10;
  r.SuspCount = 1;
  r.CloudValid = true;
  r.JwCount = 3;
  r.JbCount = 4;
  r.MatchCount = 5;
  r.FileTotal = 13;
  r.ScanStart = system_clock::time_point{sys_days{2024y / 3 / 1}} + 10h + 123456789ns;
  r.ScanEnd = system_clock::time_point{sys_days{2024y / 3 / 1}} + 11h;
  r.Seconds = 3600;
  r.RuleVersion = "20240301";
  r.AppVersion = "1.8.3";
  r.Matched = {{"", 10}, {"rule_a", 2}};
  r.BWMatched = {{"rule_a", 1}};
  return r;
}

TEST(ReportJson, KeysInFieldOrder) {
  ordered_json j = SampleRpt();
  const std::vector<std::string> want = {
      "b_count", "w_count",   "s_count", "cloud_valid",  "jw_count",    "jb_count",
      "m_count", "f_total",   "start_time", "end_time", "cost",        "rule_version",
      "app_version", "Matched", "BWMatched"};
  EXPECT_EQ(Keys(j), want);
  EXPECT_EQ(j["start_time"], "2024-03-01T10:00:00.123456789Z");
  EXPECT_EQ(j["end_time"], "2024-03-01T11:00:00Z");
  EXPECT_EQ(j["Matched"].dump(), R"({"":10,"rule_a":2})");
}

TEST(ReportJson, RoundTripAndEmptyMapsAreObjects) {
  const ScanRpt r = SampleRpt();
  auto back = ParseScanRpt(ToJson(r));
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  EXPECT_EQ(*back, r);
  ordered_json empty = ScanRpt{};
  EXPECT_EQ(empty["Matched"].dump(), "{}");
}

using test::ScopedZone;

TEST(Rfc3339, Formatting) {
  ScopedZone utc("UTC0");
  const auto base = system_clock::time_point{sys_days{2023y / 12 / 31}} + 23h + 59min + 59s;
  // Trailing zeros of the fraction are dropped, and a zero fraction loses its dot: 500 ms gives
  // .5, 120 us gives .00012, 1 ns needs nine digits.
  const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
      {base, "2023-12-31T23:59:59Z"},
      {base + 500ms, "2023-12-31T23:59:59.5Z"},
      {base + 120us, "2023-12-31T23:59:59.00012Z"},
      {base + 1ns, "2023-12-31T23:59:59.000000001Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(FormatRfc3339(t), text);
}

TEST(Rfc3339, WritesTheLocalZoneOffsetAndReadsItBack) {
  // POSIX zone strings count hours west of Greenwich, so CST-8 lies east: 20:15 UTC plus 8 hours
  // is 04:15 in the next year. XNT+4:30 lies west: 20:15 less 4:30 is 15:45.
  const auto t = system_clock::time_point{sys_days{2023y / 12 / 31}} + 20h + 15min + 500ms;
  const struct {
    const char* zone;
    std::string text;
  } cases[] = {
      {"CST-8", "2024-01-01T04:15:00.5+08:00"},
      {"XNT+4:30", "2023-12-31T15:45:00.5-04:30"},
      {"UTC0", "2023-12-31T20:15:00.5Z"},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    EXPECT_EQ(FormatRfc3339(t), c.text) << c.zone;
    auto back = ParseRfc3339(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, t) << c.zone;
  }
}

TEST(Rfc3339, ParsesOffsetsAndFractions) {
  // The three texts name one instant: 10:00 less 8 hours is 02:00, and 21:30 on 31 December plus
  // 4:30 is 02:00 on 1 January.
  const auto want = system_clock::time_point{sys_days{2024y / 1 / 1}} + 2h + 250ms;
  for (const char* text : {"2024-01-01T02:00:00.25Z", "2024-01-01T10:00:00.250+08:00",
                           "2023-12-31T21:30:00.25-04:30"}) {
    auto t = ParseRfc3339(text);
    ASSERT_TRUE(t.ok()) << text;
    EXPECT_EQ(*t, want) << text;
  }
}

TEST(Rfc3339, RejectsMalformedText) {
  // After the empty text: no time, no zone, month 13, 30 February, a dot without digits, an offset
  // without a colon, text after the Z.
  for (const char* text : {"", "2024-01-01", "2024-01-01T02:00:00", "2024-13-01T00:00:00Z",
                           "2024-02-30T00:00:00Z", "2024-01-01T02:00:00.Z",
                           "2024-01-01T02:00:00+0800", "2024-01-01T02:00:00Zjunk"})
    EXPECT_FALSE(ParseRfc3339(text).ok()) << text;
}

TEST(EngineErrors, FixedTexts) {
  EXPECT_EQ(ErrCloudInvalid().ToString(), "cloud invalid");
  EXPECT_EQ(ErrDone().ToString(), "DONE");
  EXPECT_EQ(ErrDone(), ErrDone());
}

}  // namespace
}  // namespace qx
