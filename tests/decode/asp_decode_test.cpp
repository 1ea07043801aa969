#include "decode/asp_decode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>

#include "decode/script_encoder.h"
#include "support/log_capture.h"

namespace qx::decode {
namespace {

struct Decoded {
  std::string out;
  int64_t status = 0;
  std::string error;
};

Decoded Decode(std::string_view input, AspDecodeOptions options = {}) {
  std::istringstream in{std::string(input)};
  std::ostringstream out;
  AspDecodeResult r = AspDecode(options, in, out);
  return {out.str(), r.status, r.error.ToString()};
}

using test::EncodeBody;
using Body = test::EncodedBody;

std::string Field(uint32_t v) { return test::EncodedField(v); }
std::string Block(const Body& b) { return test::EncodedBlock(b); }
std::string Block(std::string_view plain, int64_t code_page = 0) { return test::EncodedBlock(plain, code_page); }

TEST(AspDecodeTables, DecodeTablesKeepTheOverwriteOrder) {
  // 0x3F is written first by the rows of '<', '>' and '@', then by the real row.
  EXPECT_EQ(DecodeTableEntry(0, 0x3F), 0x53);
  EXPECT_EQ(DecodeTableEntry(1, 0x3F), 0x5E);
  EXPECT_EQ(DecodeTableEntry(2, 0x3F), 0x7E);
  for (int t = 0; t < 3; ++t) {
    for (uint8_t unwritten : {0x3C, 0x3E, 0x40}) EXPECT_EQ(DecodeTableEntry(t, unwritten), 0) << t;
    for (int c = 0; c < 0x20; ++c) {
      if (c == 0x09) continue;
      EXPECT_EQ(DecodeTableEntry(t, static_cast<uint8_t>(c)), c);
    }
  }
  EXPECT_EQ(DecodeTableEntry(0, 0x09), 0x7B);
  EXPECT_EQ(DecodeTableEntry(1, 0x09), 0x57);
  EXPECT_EQ(DecodeTableEntry(2, 0x09), 0x6E);
}

TEST(AspDecodeTables, MatchesAPublishedSample) {
  // The first ten characters of the well-known encoding of MsgBox "Hello".
  // The published sample of MsgBox "Hello" (its tenth byte is a DEL).
  const Body body = EncodeBody("MsgBox \"Hello\"");
  EXPECT_EQ(body.text, "\\ko$K6,JC\x7FV^GJ");
  EXPECT_EQ(Block(body), "#@~^DgAAAA==\\ko$K6,JC\x7FV^GJqAQAAA==^#~@");
}

TEST(AspDecodeTables, DecodeBase64) {
  for (uint32_t v : {0u, 1u, 14u, 0x4A8u, 0x12345678u, 0xFFFFFFFFu})
    EXPECT_EQ(DecodeBase64(Field(v).substr(0, 6)), v) << v;
  // The low four bits of the sixth character do not count.
  EXPECT_EQ(DecodeBase64("AAAAAB"), 0u);
  EXPECT_EQ(DecodeBase64("AAAAAQ"), 1u << 24);
  // Outside the alphabet (including high bytes) counts as 0.
  EXPECT_EQ(DecodeBase64("=-*\x80\xff!"), 0u);
}

TEST(AspDecodeTables, LeadBytesPerCodePage) {
  struct Case {
    int64_t cp;
    uint8_t byte;
    bool lead;
  } cases[] = {
      {932, 0x81, true},  {932, 0x9F, true},  {932, 0xA0, false}, {932, 0xE0, true},  {932, 0xFD, false},
      {936, 0xA0, false}, {936, 0xA1, true},  {936, 0xFE, true},  {936, 0xFF, false}, {949, 0x81, true},
      {950, 0x80, false}, {950, 0xFE, true},  {1361, 0x84, true}, {1361, 0xD4, false}, {1361, 0xD9, true},
      {1361, 0xDF, false}, {1361, 0xF9, true}, {1361, 0xFA, false}, {0, 0xA1, false}, {1252, 0xA1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLeadByte(c.cp, c.byte), c.lead) << c.cp << " " << int(c.byte);
}

TEST(AspDecodeTables, EscapesAndEntities) {
  EXPECT_EQ(Unescape('#'), '\r');
  EXPECT_EQ(Unescape('&'), '\n');
  EXPECT_EQ(Unescape('!'), '<');
  EXPECT_EQ(Unescape('*'), '>');
  EXPECT_EQ(Unescape('$'), '@');
  EXPECT_EQ(Unescape('x'), '?');
  EXPECT_EQ(Unescape(0xC8), 0xC8);
  EXPECT_EQ(DecodeMnemonic("commat"), '@');
  EXPECT_EQ(DecodeMnemonic("tilde"), '~');
  EXPECT_EQ(DecodeMnemonic("LT"), '?');  // case-sensitive
  EXPECT_EQ(DecodeMnemonic("l"), '?');   // whole name only
  EXPECT_EQ(DecodeMnemonic(""), '?');
}

TEST(AspDecode, RoundTripOfEncodedText) {
  std::mt19937 rng(7);
  std::string alphabet = "\t\r\n<>@";
  for (int c = 0x20; c < 0x7F; ++c) alphabet += static_cast<char>(c);
  std::string plain;
  for (int i = 0; i < 20000; ++i) plain += alphabet[rng() % alphabet.size()];
  const std::string encoded = Block(plain);
  ASSERT_GT(encoded.size(), 4096u);  // spans several reader pieces
  Decoded d = Decode("<%" + encoded + "%>");
  EXPECT_EQ(d.out, "<%" + plain + "%>");
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.status, 0);
}

struct EdgeCase {
  const char* name;
  std::string input;
  AspDecodeOptions options;
  std::string out;
  std::string error;
  int64_t status = 0;
};

std::vector<EdgeCase> EdgeCases() {
  const std::string hello = Block("Response.Write(1)");
  const Body hi = EncodeBody("hi");
  std::vector<EdgeCase> cases = {
      {"PlainTextLosesOnlyLineTerminators", "one\r\ntwo\nthree\rfour\n\nfive", {}, "onetwothree\rfourfive", ""},
      {"PartialMarkerIsReplayed", "a#@~b#@c#d", {}, "a#@~b#@c#d", ""},
      {"DoubledFirstMarkerByte", "#" + hello + "!", {}, "#Response.Write(1)!", ""},
      {"LengthZeroGoesStraightToTheChecksum", "x#@~^AAAAAA==AAAAAA==^#~@y", {}, "xy", ""},
      {"TwoBlocksRestartTheRotation", Block("first one") + " between " + Block("second"), {},
       "first one between second", ""},
      {"EscapePairs", Block("<%\r\n@>"), {}, "<%\r\n@>", ""},
      {"UnknownEscapeBecomesQuestionMark",
       std::string(kAspMarker) + Field(2) + "@x" + Field('?') + "^#~@", {}, "?", ""},
      {"LineBreaksInsideABlock",
       std::string(kAspMarker) + Field(hi.length) + "\r\n" + hi.text.substr(0, 1) + "\n" + hi.text.substr(1) +
           "\r\n" + Field(hi.checksum) + "^#~@",
       {}, "hi", ""},
      {"EndRightAfterTheLastCharacter", std::string(kAspMarker) + Field(hi.length) + hi.text, {}, "hi", ""},
      {"PrematureEnd", Block("abcdef").substr(0, 4 + 8 + 3), {}, "abc", "Error: Premature end of file.\n"},
      {"PrematureEndWithTip",
       std::string(kAspMarker) + Field(5) + [] {
         std::string t = EncodeBody("ab\xC3\xA9xy").text;
         return t.substr(0, t.size() - 1);
       }(),
       {}, "ab\xC3\xA9x",
       "Error: Premature end of file.\nTip: The file seems to contain special characters, try the -cp option.\n"},
      {"IncorrectChecksum", std::string(kAspMarker) + Field(hi.length) + hi.text + Field(hi.checksum + 1) + "^#~@",
       {}, "hi", "Error: Incorrect checksum! (4294967295)\nTip: the file may be corrupted.\n"},
      {"IncorrectChecksumWithCodePage",
       std::string(kAspMarker) + Field(hi.length) + hi.text + Field(hi.checksum - 3) + "^#~@",
       {.CodePage = 936}, "hi", "Error: Incorrect checksum! (3)\nTip: Maybe try another codepage.\n"},
      {"AGoodBlockDoesNotClearAnEarlierError",
       std::string(kAspMarker) + Field(hi.length) + hi.text + Field(0) + "^#~@" + hello, {},
       "hiResponse.Write(1)", "Error: Incorrect checksum! (" + std::to_string(hi.checksum) +
           ")\nTip: the file may be corrupted.\n"},
  };
  return cases;
}

TEST(AspDecode, EdgeCases) {
  for (const auto& c : EdgeCases()) {
    SCOPED_TRACE(c.name);
    Decoded d = Decode(c.input, c.options);
    EXPECT_EQ(d.out, c.out);
    EXPECT_EQ(d.error, c.error);
    EXPECT_EQ(d.status, c.status);
  }
}

TEST(AspDecode, CodePage936LeadBytesAreCopiedAndCountedOnce) {
  const std::string plain = "a\xB0\xA1" "b\x80" "c";  // a GBK pair and a lone high byte
  const Body body = EncodeBody(plain, 936);
  EXPECT_EQ(body.length, 5u);
  EXPECT_EQ(body.checksum, uint32_t('a' + 'b' + 'c'));
  Decoded d = Decode(Block(body), {.CodePage = 936});
  EXPECT_EQ(d.out, plain);
  EXPECT_EQ(d.error, "");
  // The trail byte is copied even when it looks like an escape.
  Decoded at = Decode(std::string(kAspMarker) + Field(1) + "\xB0@" + Field(0) + "^#~@", {.CodePage = 936});
  EXPECT_EQ(at.out, "\xB0@");
  EXPECT_EQ(at.error, "");
}

TEST(AspDecode, CodePageZeroTrailBytesDoNotCount) {
  // Continuation bytes after the last counted byte would fall outside the block.
  const std::string plain = "caf\xC3\xA9 \xE4\xB8\xADx";
  const Body body = EncodeBody(plain);
  EXPECT_EQ(body.length, 7u);  // c a f C3 space E4 x: continuation bytes are free
  Decoded d = Decode(Block(body));
  EXPECT_EQ(d.out, plain);
  EXPECT_EQ(d.error, "");
  // A bad checksum after a continuation byte points at the code page.
  Decoded bad = Decode(std::string(kAspMarker) + Field(body.length) + body.text + Field(1) + "^#~@");
  EXPECT_EQ(bad.error, "Error: Incorrect checksum! (" + std::to_string(body.checksum - 1) +
                           ")\nTip: The file seems to contain special characters, try the -cp option.\n");
}

TEST(AspDecode, AtSignOnTheLastCountedCharacterWrapsTheCount) {
  // Length 1, but the only character is an escape pair: the count wraps to
  // 4294967295 and everything after is decoded until the input ends.
  Decoded d = Decode(std::string(kAspMarker) + Field(1) + "@#" + "abcdef");
  EXPECT_EQ(d.out.size(), 7u);
  EXPECT_EQ(d.out[0], '\r');
  EXPECT_EQ(d.error, "Error: Premature end of file.\n");
}

TEST(AspDecode, PercentPreFilter) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"%41%42C", "ABC"},
      {"%2541", "%41"},  // a decoded percent sign starts nothing
      {"x%2541", "x%41"},
      {"%6a%4A", "jJ"},
      {"%", ""},
  };
  for (const auto& c : cases) {
    AspDecodeOptions options{.UrlDecode = 1};
    Decoded d = Decode(c.in, options);
    EXPECT_EQ(d.out, c.out) << c.in;
  }
  // Percent-escaped block: the marker and the body arrive escaped.
  std::string block = Block("x=1"), escaped;
  for (char ch : block) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", static_cast<uint8_t>(ch));
    escaped += hex;
  }
  AspDecodeOptions options{.UrlDecode = 1};
  Decoded d = Decode(escaped, options);
  EXPECT_EQ(d.out, "x=1");
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(options.UrlDecode, 1);
}

TEST(AspDecode, EntityPreFilter) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a &lt; b", "a < b"},
      {"&amp;lt;", "&lt;"},          // a decoded ampersand starts nothing
      {"&semi;x", ";x"},              // the decoded ';' is ordinary text
      {"&nosuch;", "?"},
      {"&a&b;", "?"},                 // the inner '&' is a name character
      {"&commat;&num;&num;x", "@##x"},
      {"&gt;&excl;&quot;", ">!\""},
  };
  for (const auto& c : cases) {
    AspDecodeOptions options{.HtmlDecode = 1};
    Decoded d = Decode(c.in, options);
    EXPECT_EQ(d.out, c.out) << c.in;
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(options.HtmlDecode, 1);
  }
  // An entity-encoded marker still opens a block.
  AspDecodeOptions options{.HtmlDecode = 1};
  std::string block = Block("y");
  block.replace(0, 2, "&num;&commat;");
  EXPECT_EQ(Decode(block, options).out, "y");
}

TEST(AspDecode, PendingPreFilterByteNeverCrossesALine) {
  // An escape split over lines decodes on the second; the next line's first
  // byte is an ordinary byte again, whatever its index.
  struct Case {
    std::string in, out;
    AspDecodeOptions options;
  } cases[] = {
      {"%4\n1\n%41", "AA", {.UrlDecode = 1}},
      {"&l\nt;\n&lt;", "<<", {.HtmlDecode = 1}},
      {"%4\n1\n&lt;", "A<", {.UrlDecode = 1, .HtmlDecode = 1}},
  };
  for (auto& c : cases) EXPECT_EQ(Decode(c.in, c.options).out, c.out) << c.in;
}

TEST(AspDecode, VerboseOptionLogsBlockLengthAndChecksum) {
  const std::string input = Block("x=1");
  {
    test::LogCapture log;
    EXPECT_EQ(Decode(input, {.Verbose = true}).out, "x=1");
    EXPECT_NE(log.text().find("Msg: Found encoded block containing 3 characters."), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("Msg: Checksum OK"), std::string::npos) << log.text();
  }
  test::LogCapture quiet;
  EXPECT_EQ(Decode(input).out, "x=1");
  EXPECT_EQ(quiet.text().find("Msg:"), std::string::npos);
}

TEST(AspDecode, TooLongEntityNameStops) {
  AspDecodeOptions options{.HtmlDecode = 1};
  Decoded d = Decode("staged&abcdefghij;rest", options);
  EXPECT_EQ(d.status, 10);
  EXPECT_EQ(d.error, "Error: HTML decode encountered a too long mnemonic (abcdefg...)\n");
  // Bytes still staged (fewer than 64) never reach the output.
  EXPECT_EQ(d.out, "");
  // Seven characters are still a name.
  options = {.HtmlDecode = 1};
  EXPECT_EQ(Decode("&abcdefg;", options).status, 0);
}

TEST(AspDecode, TooLongEntityKeepsWhatWasWrittenBefore) {
  const std::string head(100, 'h');
  AspDecodeOptions options{.HtmlDecode = 1};
  Decoded d = Decode(head + "&abcdefgh", options);
  EXPECT_EQ(d.status, 10);
  EXPECT_EQ(d.out, std::string(64, 'h'));
}

TEST(AspDecode, WaitScriptCloseCopiesUpToTheNextOpening) {
  const std::string skipped = "#@~^AAAAAA==AAAAAA==^#~@";
  const std::string input = Block("a") + " %" + skipped + ">" + skipped + "<" + Block("c");
  Decoded waiting = Decode(input, {.WaitScriptClose = true});
  EXPECT_EQ(waiting.out, "a %" + skipped + ">" + skipped + "<c");
  Decoded plain = Decode(input);
  EXPECT_EQ(plain.out, "a %><c");
}

TEST(AspDecode, LongLinesArriveInPiecesAndCrLfMaySpanThem) {
  const std::string a(4095, 'a');
  EXPECT_EQ(Decode(a + "\r\nb").out, a + "b");
  const std::string big(4096 * 3 + 17, 'q');
  EXPECT_EQ(Decode(big + "\n" + big).out, big + big);
  // A marker split across the piece boundary is still found.
  const std::string pad(4094, 'p');
  EXPECT_EQ(Decode(pad + Block("z")).out, pad + "z");
}

}  // namespace
}  // namespace qx::decode
