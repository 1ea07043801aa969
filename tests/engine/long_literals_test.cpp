/*
 * Checks that encoded payloads hidden in long string literals are found, decoded and classified,
 * and that a file scan matches its rules against them. The helpers build inputs from fixed seeds,
 * so a payload built twice compares equal, which the expected values rely on. Source texts then go
 * to DecodeLongLiterals, whose payloads are compared by bytes, kind, depth and offset, or to the
 * callback form ScanLongLiterals. The last test takes the whole path through compiled rules, a
 * FileScanner and files on disk.
 */
#include "engine/long_literals.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/file_scanner.h"
#include "support/test_support.h"
#include "support/yara_rules.h"
#include "util/codec.h"

namespace qx::engine {
namespace {

// A small script body of our own, long enough that its encodings pass the threshold.
std::string Script(const std::string& first_line = "<?php") {
  std::string s = first_line + "\n";
  // With the default first line this stops at 315 bytes: 6 for the tag line, ten lines of 28 and
  // one of 29. Base64 turns that into 420 characters.
  for (int i = 0; s.size() < 300; ++i) s += "$list[] = 'entry number " + std::to_string(i) + "';\n";
  return s;
}

// Deterministic filler from a linear congruential generator that relies on uint32_t wrapping
// around. The same seed gives the same bytes, and a shorter result is a prefix of a longer one.
std::string Noise(size_t n, uint32_t seed = 7) {
  std::string out(n, '\0');
  for (auto& c : out) {
    seed = seed * 1103515245u + 12345u;
    // Takes bits 16 to 23 of the state, because the low bits of such a generator repeat after very
    // short periods.
    c = static_cast<char>(seed >> 16);
  }
  return out;
}

// A script that compresses poorly, so its deflated form still makes a long literal.
std::string Varied(const std::string& first_line = "<?php") {
  std::string s = first_line + "\n";
  uint32_t x = 11;
  while (s.size() < 2000) {
    x = x * 1103515245u + 12345u;
    s += "$n[] = " + std::to_string(x % 1000000007u) + ";\n";
  }
  return s;
}

// gzdeflate(): raw deflate, no header.
std::string RawDeflate(const std::string& in) {
  // Negative window bits make zlib write a bare deflate stream without its header and checksum.
  // The one deflate call has to finish the stream, so the output buffer is sized by compressBound
  // plus some slack; a smaller one could end in Z_OK instead of Z_STREAM_END.
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(compressBound(in.size()) + 64, '\0');
  // zlib declares next_in without const by default but does not write through it, so the cast
  // leaves the caller's string unchanged.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Four characters per input byte: '<' becomes \x3c, with a real backslash in the text.
std::string EscapedHex(const std::string& in) {
  std::string out;
  for (char c : in) out += "\\x" + HexLower(std::string(1, c));
  return out;
}

std::string ChrSequence(const std::string& in, const char* join) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (i) out += join;
    // The cast to uint8_t keeps bytes from 128 up positive where char is signed. "<?" joined by
    // "." gives chr(60).chr(63).
    out += "chr(" + std::to_string(static_cast<uint8_t>(in[i])) + ")";
  }
  return out;
}

// The last line gets a line break too, so the closing quote in the test source follows a CRLF. At
// width 76, 420 characters become five full lines and one of 40.
std::string Wrapped(const std::string& b64, size_t width) {
  std::string out;
  for (size_t i = 0; i < b64.size(); i += width) out += b64.substr(i, width) + "\r\n";
  return out;
}

// The literal is split after \x7f because E is a hex digit and would otherwise be read as part of
// the escape.
std::string Elf() { return std::string("\x7f" "ELF\x02\x01\x01", 7) + Noise(400); }

// Builds just enough of a PE file to be recognised. "MZ" and 0x3a filler bytes reach offset 0x3c,
// where the four-byte position of the PE header belongs; 64 more bytes then fill the gap from 0x40
// to 0x80. The signature needs its explicit length of 4, since it contains NUL bytes.
std::string Pe() {
  std::string pe = "MZ" + Noise(0x3a);
  const uint32_t at = 0x80;
  pe.append(reinterpret_cast<const char*>(&at), 4);
  pe += Noise(at - pe.size());
  pe += std::string("PE\0\0", 4) + Noise(300);
  return pe;
}

// One table row. With payloads at 0 the encoding, kind and bytes fields are not looked at, so
// those rows leave them empty.
struct Case {
  const char* name;
  std::string source;
  size_t payloads;
  LiteralEncoding encoding;
  PayloadKind kind;
  std::string bytes;  // expected payload when one is found
};

// Takes the place of the opening tag in Varied. The e modifier in the pattern makes preg_replace
// evaluate the replacement as PHP code.
constexpr const char* kReplaceEval = "$color = '#df5';\npreg_replace(\"/.*/e\", $code, '');";

// The missing-padding row appends "ab" because 315 bytes divide evenly by 3 and would need no
// padding anyway; 317 do not. The 180-byte row encodes to 240 characters, which must stay below
// the length threshold, while the full script's 420 must pass it.
TEST(LongLiteralsTest, DecodesWhatDroppersCarry) {
  const std::string script = Script();
  const std::string prose(400, 'a');
  const Case cases[] = {
      {"base64 in a string", "<?php $p = '" + Base64Encode(script) + "'; ?>", 1, LiteralEncoding::kBase64,
       PayloadKind::kScript, script},
      {"base64 wrapped in lines", "$p = \"" + Wrapped(Base64Encode(script), 76) + "\";", 1,
       LiteralEncoding::kBase64, PayloadKind::kScript, script},
      {"base64 without padding", "x='" + Base64EncodeRaw(script + "ab") + "'", 1, LiteralEncoding::kBase64,
       PayloadKind::kScript, script + "ab"},
      {"hex", "hex2bin(\"" + HexLower(script) + "\")", 1, LiteralEncoding::kHex, PayloadKind::kScript, script},
      {"escaped hex", "\"" + EscapedHex(script) + "\"", 1, LiteralEncoding::kEscapedHex, PayloadKind::kScript,
       script},
      {"chr joined by dots", "$f = " + ChrSequence(script, ".") + ";", 1, LiteralEncoding::kChrSequence,
       PayloadKind::kScript, script},
      {"Chr joined by & (VBScript)", "x = " + ChrSequence("<%" + script, " & "), 1,
       LiteralEncoding::kChrSequence, PayloadKind::kScript, "<%" + script},
      {"gzdeflate then base64", "eval(gzinflate(base64_decode('" + Base64Encode(RawDeflate(Varied())) + "')));",
       1, LiteralEncoding::kBase64, PayloadKind::kScript, Varied()},
      // Code a page echoes, without an opening tag: the replace-evaluate call marks it.
      {"code without an opening tag",
       "echo(gzinflate(base64_decode('" + Base64Encode(RawDeflate(Varied(kReplaceEval))) + "')));", 1,
       LiteralEncoding::kBase64, PayloadKind::kScript, Varied(kReplaceEval)},
      {"ELF", "$b='" + Base64Encode(Elf()) + "';", 1, LiteralEncoding::kBase64, PayloadKind::kExecutable, Elf()},
      {"PE", "$b='" + Base64Encode(Pe()) + "';", 1, LiteralEncoding::kBase64, PayloadKind::kExecutable, Pe()},
      {"zip", "$b='" + Base64Encode("PK\x03\x04" + Noise(300)) + "';", 1, LiteralEncoding::kBase64,
       PayloadKind::kArchive, "PK\x03\x04" + Noise(300)},
      // Not droppers.
      {"below the threshold", "'" + Base64Encode(script.substr(0, 180)) + "'", 0, {}, {}, ""},
      {"text without code", "'" + Base64Encode(prose) + "'", 0, {}, {}, ""},
      {"random bytes (an image)", "'" + Base64Encode(Noise(600)) + "'", 0, {}, {}, ""},
      {"a long digest list", std::string(512, 'f'), 0, {}, {}, ""},
      {"short chr sequence", ChrSequence("<?php", "."), 0, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = DecodeLongLiterals(c.source);
    ASSERT_EQ(got.size(), c.payloads);
    // Rows without a payload stop here, since got[0] would index an empty vector.
    if (c.payloads == 0) continue;
    EXPECT_EQ(got[0].encoding, c.encoding);
    EXPECT_EQ(got[0].kind, c.kind);
    // Inflating does not count as a level: the gzdeflate rows also expect depth 1, with base64 as
    // the encoding and the inflated text as the bytes.
    EXPECT_EQ(got[0].depth, 1);
    EXPECT_EQ(got[0].bytes, c.bytes);
  }
}

TEST(LongLiteralsTest, OffsetIsWhereTheLiteralStarts) {
  const std::string lit = Base64Encode(Script());
  const std::string source = "<?php\n$a = 1;\n$p = '" + lit + "';\n";
  const auto got = DecodeLongLiterals(source);
  ASSERT_EQ(got.size(), 1u);
  // The offset points at the first character after the quote, here 6 + 8 + 6 = 20.
  EXPECT_EQ(got[0].offset, source.find(lit));
}

// Payloads come outermost first, and the default limits end at depth 2.
TEST(LongLiteralsTest, NestedLiteralsStopAtTheDepthLimit) {
  const std::string inner = Script("<?php // level 3");
  const std::string middle = "<?php $x = '" + Base64Encode(inner) + "';\n";
  const std::string outer = "<?php $y = '" + Base64Encode(middle) + "';\n";
  const std::string source = "$z = '" + Base64Encode(outer) + "';";
  const auto got = DecodeLongLiterals(source);
  ASSERT_EQ(got.size(), 2u);  // outer and middle; inner is a third level
  EXPECT_EQ(got[0].bytes, outer);
  EXPECT_EQ(got[0].depth, 1);
  EXPECT_EQ(got[1].bytes, middle);
  EXPECT_EQ(got[1].depth, 2);
  // A nested payload reports the place of the outermost literal in the source, not a position
  // inside its parent, so both offsets are 6.
  EXPECT_EQ(got[1].offset, got[0].offset);

  LongLiteralLimits three;
  three.max_depth = 3;
  const auto deeper = DecodeLongLiterals(source, three);
  ASSERT_EQ(deeper.size(), 3u);
  EXPECT_EQ(deeper[2].bytes, inner);
}

TEST(LongLiteralsTest, SizeAndCountAreBounded) {
  std::string big = "<?php\n";
  while (big.size() < 20000) big += "echo 'line';\n";
  LongLiteralLimits small;
  small.max_payload = 1024;
  auto got = DecodeLongLiterals("'" + Base64Encode(big) + "'", small);
  ASSERT_EQ(got.size(), 1u);
  // An oversized payload is cut to max_payload and still reported, not dropped.
  EXPECT_EQ(got[0].bytes, big.substr(0, 1024));
  // A compressed literal is inflated only up to the same bound.
  got = DecodeLongLiterals("'" + Base64Encode(RawDeflate(Varied() + big)) + "'", small);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes.size(), 1024u);

  std::string many;
  for (int i = 0; i < 50; ++i) many += "'" + Base64Encode(Script("<?php //" + std::to_string(i))) + "';\n";
  // This needs the default max_payloads to be at most 50; raising it further calls for more
  // literals here.
  EXPECT_EQ(DecodeLongLiterals(many).size(), LongLiteralLimits{}.max_payloads);
  LongLiteralLimits total;
  total.max_total = 1000;  // three payloads of about 330 bytes
  // The first payloads are 319 bytes each. Three make 957, still under 1000, so a fourth is
  // reported before the total stops the decoding.
  EXPECT_EQ(DecodeLongLiterals(many, total).size(), 4u);
}

// A callback returning true ends the scan with true after one payload. Returning false lets it go
// on to the nested script, and the scan returns false once nothing has matched.
TEST(LongLiteralsTest, ScanStopsAtTheFirstMatchAndDecodesNestedOnlyOnMiss) {
  const std::string middle = "<?php $x = '" + Base64Encode(Script("<?php // inner")) + "';\n";
  const std::string source = "'" + Base64Encode(middle) + "'";
  std::vector<std::string> seen;
  EXPECT_TRUE(ScanLongLiterals(source, [&](std::string_view p) {
    // The view is copied, so the later comparison does not depend on how long the scanner keeps
    // the payload's buffer.
    seen.emplace_back(p);
    return true;
  }));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], middle);
  seen.clear();
  EXPECT_FALSE(ScanLongLiterals(source, [&](std::string_view p) {
    seen.emplace_back(p);
    return false;
  }));
  EXPECT_EQ(seen.size(), 2u);
}

TEST(LongLiteralsTest, DamagedInputNeverThrowsOrOverreads) {
  // Cut literals, lone escapes, a chr( without its number, an MZ without room for its header.
  const std::string base = "'" + Base64Encode(RawDeflate(Script() + Script())) + "'";
  const std::string inputs[] = {
      base.substr(0, base.size() / 2), "\\x", "\\x4", "chr(", "chr(60).chr(", "MZ",
      std::string(300, 'A') + "=", std::string(1000, '\\'),
      "'" + Base64Encode("MZ" + Noise(62)) + "'",  // e_lfanew points past the end
  };
  for (const auto& in : inputs) {
    // The step is at least 1 because short inputs divide to 0: "MZ" is tried at lengths 0, 1 and
    // 2. Results are ignored; an exception or crash is what fails the test.
    for (size_t cut = 0; cut <= in.size(); cut += std::max<size_t>(1, in.size() / 7))
      (void)DecodeLongLiterals(std::string_view(in).substr(0, cut));
  }
}

// The scan: a file whose only suspicious text is inside a long literal.
TEST(LongLiteralsTest, ScanFileFindsWhatTheLiteralHides) {
  // Declared first so that it is destroyed after the rules and the scanner.
  YaraLibrary yara;
  auto rules = RuleSet::Load(test::CompileRules(
      R"(rule eval_post { meta: handle = 1 strings: $a = "eval($_POST" condition: $a })"));
  ASSERT_TRUE(rules.ok()) << rules.status().ToString();
  auto scanner = FileScanner::New(std::move(rules).value(), std::make_shared<const ScanPolicy>());
  ASSERT_TRUE(scanner.ok()) << scanner.status().ToString();
  const std::string body = Varied("<?php eval($_POST['k']);");
  test::TempDir dir;
  struct FileCase {
    const char* name;
    std::string content;
    RTYPE type;
  };
  // Encoding hides the text the rule looks for, so the black rows other than "plain" depend on
  // decoding. The harmless row shows that a decoded script alone is no verdict. The short row
  // holds matching code, but its 24 bytes make just 32 base64 characters, too few to be decoded.
  const FileCase cases[] = {
      {"plain", "<?php eval($_POST['k']);", RTYPE_BLACK},
      {"base64", "<?php $d = '" + Base64Encode(body) + "'; file_put_contents('x.php', base64_decode($d));",
       RTYPE_BLACK},
      {"two levels", "<?php $d='" + Base64Encode("<?php $e='" + Base64Encode(body) + "';") + "';", RTYPE_BLACK},
      {"gzdeflate", "<?php $d='" + Base64Encode(RawDeflate(body)) + "';", RTYPE_BLACK},
      {"harmless literal", "<?php $d = '" + Base64Encode(Script()) + "';", RTYPE_WHITE},
      {"short literal", "<?php $d = '" + Base64Encode("<?php eval($_POST['k']);") + "';", RTYPE_WHITE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.Write(std::string(c.name) + ".php", c.content);
    ScanResult r;
    ASSERT_TRUE((*scanner)->ScanFile(path.string(), &r).ok());
    EXPECT_EQ(r.Type, c.type);
    if (c.type == RTYPE_BLACK) {
      EXPECT_EQ(r.Rule, "eval_post");
    }
  }
}

}  // namespace
}  // namespace qx::engine
