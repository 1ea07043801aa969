// A small Script Encoder for tests: turns plain script text into an encoded
// block ("#@~^" length, body, checksum "^#~@") that AspDecode must undo.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "decode/asp_decode.h"
#include "util/codec.h"

namespace qx::test {

// Six base64 characters and two padding ones for a 32-bit little-endian value.
inline std::string EncodedField(uint32_t v) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return Base64Encode(bytes);
}

// The byte that decodes to `plain` under `table`.
inline char EncodeChar(uint8_t plain, int table) {
  for (int e = 0; e < 0x80; ++e)
    if (decode::DecodeTableEntry(table, static_cast<uint8_t>(e)) == plain && e != plain) return static_cast<char>(e);
  for (int e = 0; e < 0x80; ++e)
    if (decode::DecodeTableEntry(table, static_cast<uint8_t>(e)) == plain) return static_cast<char>(e);
  ADD_FAILURE() << "no encoding for " << int(plain);
  return 0;
}

struct EncodedBody {
  std::string text;
  uint32_t length = 0;
  uint32_t checksum = 0;
};

// Escape pairs for CR, LF, '<', '>', '@'; tab and 0x20..0x7F through the
// rotating tables; with a code page, double-byte characters copied and
// counted once; other high bytes copied and counted once (or not at all for
// UTF-8 continuation bytes without a code page).
inline EncodedBody EncodeBody(std::string_view plain, int64_t code_page = 0) {
  EncodedBody b;
  int64_t pos = 0;
  for (size_t i = 0; i < plain.size(); ++i) {
    const auto c = static_cast<uint8_t>(plain[i]);
    char esc = 0;
    switch (c) {
      case '\r': esc = '#'; break;
      case '\n': esc = '&'; break;
      case '<': esc = '!'; break;
      case '>': esc = '*'; break;
      case '@': esc = '$'; break;
    }
    if (esc != 0) {
      b.text += '@';
      b.text += esc;
      b.length += 2;
      b.checksum += c;
      ++pos;
    } else if (c >= 0x80) {
      b.text += static_cast<char>(c);
      if (code_page != 0 && decode::IsLeadByte(code_page, c) && i + 1 < plain.size()) {
        b.text += plain[++i];
        b.length += 1;
      } else if (code_page != 0 || c > 0xBF) {
        b.length += 1;
      }
    } else {
      b.text += EncodeChar(c, decode::PickTable(pos));
      b.length += 1;
      b.checksum += c;
      ++pos;
    }
  }
  return b;
}

inline std::string EncodedBlock(const EncodedBody& b) {
  return std::string(decode::kAspMarker) + EncodedField(b.length) + b.text + EncodedField(b.checksum) + "^#~@";
}

inline std::string EncodedBlock(std::string_view plain, int64_t code_page = 0) {
  return EncodedBlock(EncodeBody(plain, code_page));
}

}  // namespace qx::test
