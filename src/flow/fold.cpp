/*
 * Recomputes on literal text what a script's decoding functions would return at run time. The
 * functions share no state and take views, returning new strings or numbers, so results can be fed
 * from one into the next, such as base64 and then inflate. Where input can be unusable, an empty
 * optional tells failure apart from an empty result; the others skip or copy what they cannot
 * decode.
 */
#include "flow/fold.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>

namespace qx::flow::fold {
namespace {

// Returns -1 for a non-digit. Integer also uses it for its smaller bases and rejects digits that
// are too large for them.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The leading byte tells the length and each following byte carries six bits: 0x20AC becomes E2 82
// AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string Base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else if (c == '=') break;
    else continue;
    // Old bits may shift out at the top of acc without harm, since the low bits + 8 at most are
    // still to be read. "QQ==" gives 16 and 16, so acc is 1040 with 12 bits; shifting by 4 yields
    // 65, 'A', and the 4 bits left over are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::optional<std::string> Hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string Rot13(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 13) % 26);
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>('A' + (c - 'A' + 13) % 26);
  }
  return out;
}

std::string Reverse(std::string_view text) { return std::string(text.rbegin(), text.rend()); }

std::string UrlDecode(std::string_view text, bool plus) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An incomplete or non-hex sequence such as "%4" at the end or "%zz" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else if (plus && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::string> Inflate(std::string_view data, bool raw, size_t limit) {
  z_stream zs{};
  // raw: -15; otherwise 15+32 detects zlib and gzip headers.
  if (inflateInit2(&zs, raw ? -15 : 15 + 32) != Z_OK) return std::nullopt;
  std::string out;
  char buffer[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  // zlib counts input in a 32-bit field, so longer data is cut to what that field can hold.
  zs.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), UINT32_MAX));
  int rc = Z_OK;
  // The limit is tested between rounds, so output can pass it by up to one buffer; the resize
  // after the loop trims that excess.
  while (rc == Z_OK && out.size() < limit) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  // Output produced before an error is kept, so a truncated stream still yields its beginning. A
  // complete stream that holds nothing gives an empty string, not nullopt.
  if (out.empty() && rc != Z_STREAM_END) return std::nullopt;
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::string Xor(std::string_view a, std::string_view b) {
  std::string out(std::min(a.size(), b.size()), '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(a[i] ^ b[i]);
  return out;
}

std::optional<int64_t> Integer(std::string_view text) {
  std::string t;
  for (char c : text)
    if (c != '_') t += c;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.erase(t.begin());
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.erase(t.begin());
  }
  if (t.empty()) return std::nullopt;
  int base = 10;
  size_t i = 0;
  // The lettered prefixes must be tested before the bare leading zero, which would otherwise claim
  // them as octal. "0x1F" gives 31 and "-010" gives -8; a single "0" stays decimal.
  if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) base = 16, i = 2;
  else if (t.size() > 1 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B')) base = 2, i = 2;
  else if (t.size() > 1 && t[0] == '0' && (t[1] == 'o' || t[1] == 'O')) base = 8, i = 2;
  else if (t.size() > 1 && t[0] == '0') base = 8, i = 1;
  int64_t value = 0;
  bool any = false;
  for (; i < t.size(); ++i) {
    const int d = HexValue(t[i]);
    if (d < 0 || d >= base) {
      if (t[i] == '.' && base == 10) break;  // a float literal: its integer part
      return std::nullopt;
    }
    value = value * base + d;
    // Checked after each digit, so the next multiplication starts from at most 2^40 and cannot
    // overflow 64 bits.
    if (value > (int64_t{1} << 40)) return std::nullopt;
    any = true;
  }
  // A prefix without digits, such as "0x", is not a number.
  if (!any) return std::nullopt;
  return negative ? -value : value;
}

// Expects one whole escape, backslash included. Text that is not an escape, or one that is not
// known here, comes back unchanged.
std::string PhpEscape(std::string_view e) {
  if (e.size() < 2 || e[0] != '\\') return std::string(e);
  const char c = e[1];
  switch (c) {
    case 'n': return "\n";
    case 't': return "\t";
    case 'r': return "\r";
    case 'v': return "\v";
    case 'e': return "\x1b";
    case 'f': return "\f";
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      int v = 0;
      // Index 4 bounds the run to three octal digits: \101 gives 65, 'A'. Values above 255 keep
      // their low byte, so \400 gives a zero byte.
      for (size_t i = 1; i < e.size() && i < 4 && e[i] >= '0' && e[i] <= '7'; ++i) v = v * 8 + (e[i] - '0');
      return std::string(1, static_cast<char>(v & 0xFF));
    }
    case 'x': case 'X': {
      int v = 0;
      size_t i = 2;
      for (; i < e.size() && i < 4 && HexValue(e[i]) >= 0; ++i) v = v * 16 + HexValue(e[i]);
      // With no hex digit after the x there is nothing to decode, and the text is returned as
      // written.
      if (i == 2) return std::string(e);
      return std::string(1, static_cast<char>(v));
    }
    case 'u': {
      uint32_t cp = 0;
      // Digits start at index 3, behind the backslash, the u and the opening brace; the closing
      // brace ends the loop because it is not a hex digit.
      for (size_t i = 3; i < e.size() && HexValue(e[i]) >= 0; ++i) cp = cp * 16 + static_cast<uint32_t>(HexValue(e[i]));
      std::string out;
      AppendUtf8(out, std::min<uint32_t>(cp, 0x10FFFF));
      return out;
    }
    case '\\': case '$': case '"': case '\'': case '`': return std::string(1, c);
    default: return std::string(e);
  }
}

}  // namespace qx::flow::fold
