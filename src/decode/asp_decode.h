// Decoder for script-encoded ASP/VBScript/JScript blocks ("#@~^...^#~@").
// Everything outside an encoded block is copied; each block is replaced by
// its plain text. The substitution tables are built once and shared
// read-only, so concurrent calls are safe as long as each has its own
// options record.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "util/status.h"

namespace qx::decode {

struct AspDecodeOptions {
  // 0 off; 1 undo %xx escapes before decoding. 2 only while a decoded byte
  // is pending (the call leaves it at 1).
  int64_t UrlDecode = 0;
  // 0 off; 1 undo "&name;" entities before decoding. 2 as for UrlDecode.
  int64_t HtmlDecode = 0;
  // Progress lines ("Msg: ...") on the diagnostic log.
  bool Verbose = false;
  // After a block, copy up to the next '>' and then the next '<' unexamined.
  bool WaitScriptClose = false;
  // Windows code page for double-byte characters inside blocks; 0 for none.
  int64_t CodePage = 0;
};

struct AspDecodeResult {
  // 0, or 10 when an entity name ran past 7 characters.
  int64_t status = 0;
  // The last problem recorded during the run ("Error: ...\nTip: ...\n").
  Status error;
};

// Reads `in` line by line (terminators dropped) and writes the decoded text
// to `out`. Never stops on bad input except for the over-long entity name.
AspDecodeResult AspDecode(AspDecodeOptions& options, std::istream& in, std::ostream& out);

// Pieces of the format, exposed for tests.
inline constexpr std::string_view kAspMarker = "#@~^";
// Four little-endian bytes from 6 base64 characters (low 4 bits of the last
// one ignored); characters outside the alphabet count as 0.
uint32_t DecodeBase64(std::string_view field6);
uint8_t Unescape(uint8_t c);
bool IsLeadByte(int64_t code_page, uint8_t c);
// 0x3F for an unknown name.
uint8_t DecodeMnemonic(std::string_view name);
// Plain byte for encoded byte `c` (< 0x80) under table `table` (0..2).
uint8_t DecodeTableEntry(int table, uint8_t c);
// Which table serves position `pos` of a block.
int PickTable(int64_t pos);

}  // namespace qx::decode
