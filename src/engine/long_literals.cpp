/*
 * Finds long encoded literals in a buffer, decodes them and keeps those whose bytes turn out to be
 * a script, an executable or an archive. FindLiterals walks the text once and passes each decoded
 * literal to Walker, which has Classify name the content and inflate it where that helps. Walker
 * then gives the payload to its visitor and searches inside it for further literals, down to the
 * depth limit. The payload and byte budgets are shared by all depths of one walk. A true result
 * from any callback unwinds the whole walk.
 */
#include "engine/long_literals.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "util/codec.h"

namespace qx::engine {
namespace {

// Bit 1 marks the base64 alphabet and bit 2 a hex digit, so 'a' holds 3, 'g' holds 1 and '+' holds
// 1. The '=' sign has no bit: padding is dealt with where a run ends.
constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = 1;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = 1;
  for (int c = '0'; c <= '9'; ++c) t[c] = 1 | 2;
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= 2;
  for (int c = 'A'; c <= 'F'; ++c) t[c] |= 2;
  t['+'] = 1;
  t['/'] = 1;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = MakeClasses();

bool IsB64(char c) { return (kClass[static_cast<uint8_t>(c)] & 1) != 0; }
bool IsHex(char c) { return (kClass[static_cast<uint8_t>(c)] & 2) != 0; }
// The caller has checked IsHex; other characters give a meaningless number. Setting 0x20 folds
// case, so 'F' becomes 'f' and yields 15.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

struct Literal {
  size_t offset;
  LiteralEncoding encoding;
  std::string bytes;
};

// Inflates at most `limit` bytes; a stream cut at the limit is kept, a damaged one is not.
std::optional<std::string> Inflate(std::string_view in, int window_bits, size_t limit) {
  // The window bits choose the wrapper zlib expects: 16 + MAX_WBITS for gzip, MAX_WBITS for a zlib
  // header, and a negative value for raw deflate.
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK && out.size() < limit) {
    const size_t at = out.size();
    // Growing in steps of at most 64 KiB keeps a small or damaged stream from costing a buffer of
    // the full limit.
    const size_t chunk = std::min<size_t>(limit - at, 64 * 1024);
    out.resize(at + chunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    zs.avail_out = static_cast<uInt>(chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so this trims the string to the bytes really written
    // and the next round appends right behind them.
    out.resize(at + chunk - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // input ends mid-stream
  }
  inflateEnd(&zs);
  // Z_OK here means the loop ended on the limit with the stream still going. Input that runs out
  // early ends with Z_BUF_ERROR and is rejected like damaged data.
  if (rc == Z_STREAM_END || (rc == Z_OK && out.size() >= limit)) return out;
  return std::nullopt;
}

bool LooksLikeScript(std::string_view b) {
  const std::string_view head = b.substr(0, 64 * 1024);
  size_t control = 0;
  for (char c : head) {
    const auto u = static_cast<uint8_t>(c);
    if (u == 0) return false;
    if (u < 0x20 && u != '\t' && u != '\n' && u != '\r' && u != 0x1b && u != '\f') ++control;
  }
  // Up to one percent of control characters is tolerated: in 1000 bytes 10 pass and 11 fail. Bytes
  // from 0x80 up are not counted, so text in other alphabets gets through.
  if (control * 100 > head.size()) return false;
  std::string low(head.size(), '\0');
  std::transform(head.begin(), head.end(), low.begin(), Lower);
  // Markers must be written in lower case, as they are searched in the lowered head; one that
  // first appears beyond 64 KiB is not seen.
  static constexpr std::string_view kMarkers[] = {
      "<?php", "<?=", "<%", "<jsp:", "runat=", "$_post", "$_get", "$_request", "$_cookie", "$_server",
      "$_files", "eval(", "assert(", "system(", "exec(", "passthru(", "base64_decode(", "gzinflate(",
      "create_function(", "getruntime()", "processbuilder", "request.getparameter", "request.form",
      "request.querystring", "request(", "execute(", "wscript.shell", "createobject(", "#!/",
      "import java", "classloader", "assembly.load", "preg_replace("};
  for (std::string_view m : kMarkers)
    if (low.find(m) != std::string::npos) return true;
  return false;
}

bool IsExecutable(std::string_view b) {
  // The literal is split because 'E' is a hex digit and would otherwise be read as part of the \x
  // escape.
  if (StartsWith(b, "\x7f" "ELF")) return true;
  // The minimum of 0x40 bytes makes the four-byte read at 0x3c fit and keeps the size() - 4 below
  // from wrapping.
  if (!StartsWith(b, "MZ") || b.size() < 0x40) return false;
  uint32_t pe = 0;
  std::memcpy(&pe, b.data() + 0x3c, sizeof pe);  // little-endian hosts only, as the rest of qx
  return (pe <= b.size() - 4 && b.substr(pe, 4) == std::string_view("PE\0\0", 4)) ||
         b.substr(0, 512).find("This program cannot be run in DOS mode") != std::string_view::npos;
}

bool IsArchive(std::string_view b) {
  return StartsWith(b, "PK\x03\x04") || StartsWith(b, "\x1f\x8b") || StartsWith(b, "BZh") ||
         StartsWith(b, "Rar!\x1a\x07") || StartsWith(b, std::string_view("7z\xbc\xaf\x27\x1c", 6));
}

// What the decoded bytes are, with the bytes to scan (inflated when they were compressed).
std::optional<PayloadKind> Classify(std::string* bytes, size_t limit) {
  // This view points into *bytes and goes stale once `unpacked` moves the inflated data there, so
  // every successful unpacking must return at once.
  const std::string_view b = *bytes;
  if (IsExecutable(b)) return PayloadKind::kExecutable;
  auto unpacked = [&](std::optional<std::string> inner) -> std::optional<PayloadKind> {
    if (!inner) return std::nullopt;
    // Inflated data that is neither executable nor script leaves *bytes untouched, so a gzip of
    // anything else is still reported as an archive with its compressed bytes.
    std::optional<PayloadKind> kind;
    if (IsExecutable(*inner)) kind = PayloadKind::kExecutable;
    else if (LooksLikeScript(*inner)) kind = PayloadKind::kScript;
    if (kind) *bytes = std::move(*inner);
    return kind;
  };
  if (StartsWith(b, "\x1f\x8b")) {
    if (auto k = unpacked(Inflate(b, 16 + MAX_WBITS, limit))) return k;
    return PayloadKind::kArchive;
  }
  if (IsArchive(b)) return PayloadKind::kArchive;
  if (LooksLikeScript(b)) return PayloadKind::kScript;
  // A zlib stream opens with two bytes that form a big-endian multiple of 31: 0x78 0x9c is 30876,
  // or 31 * 996.
  if (b.size() >= 2 && static_cast<uint8_t>(b[0]) == 0x78 &&
      ((static_cast<uint8_t>(b[0]) << 8) | static_cast<uint8_t>(b[1])) % 31 == 0) {
    if (auto k = unpacked(Inflate(b, MAX_WBITS, limit))) return k;
  }
  // gzdeflate output has no header at all.
  if (b.size() >= 16) return unpacked(Inflate(b, -MAX_WBITS, limit));
  return std::nullopt;
}

// chr(60).chr(63)... / Chr(60)&Chr(63)... / String.fromCharCode is left to the rules.
size_t ParseChrSequence(std::string_view d, size_t i, std::string* out) {
  const size_t n = d.size();
  // `end` moves only past complete calls, so a return value equal to the starting index means no
  // sequence was found. For "chr(60).chr(63);" starting at 0 it returns 15, leaving the semicolon
  // out.
  size_t end = i;
  while (i + 4 < n && Lower(d[i]) == 'c' && Lower(d[i + 1]) == 'h' && Lower(d[i + 2]) == 'r') {
    size_t j = i + 3;
    while (j < n && (d[j] == ' ' || d[j] == '\t')) ++j;
    if (j >= n || d[j] != '(') break;
    ++j;
    while (j < n && d[j] == ' ') ++j;
    int value = 0, digits = 0;
    while (j < n && d[j] >= '0' && d[j] <= '9' && digits < 4) value = value * 10 + (d[j++] - '0'), ++digits;
    while (j < n && d[j] == ' ') ++j;
    if (digits == 0 || j >= n || d[j] != ')') break;
    // Only the low byte counts, as in PHP's chr: 316 gives 60, which is '<'. The limit of four
    // digits keeps the value from overflowing.
    out->push_back(static_cast<char>(value & 0xff));
    end = ++j;
    while (j < n && (d[j] == ' ' || d[j] == '\t' || d[j] == '\r' || d[j] == '\n')) ++j;
    if (j < n && (d[j] == '.' || d[j] == '&' || d[j] == '+' || d[j] == ',')) ++j;
    while (j < n && (d[j] == ' ' || d[j] == '\t' || d[j] == '\r' || d[j] == '\n')) ++j;
    i = j;
  }
  return end;
}

// Calls `found` for every long literal of `d`; stops when it returns true.
template <typename Found>
bool FindLiterals(std::string_view d, size_t min_length, Found&& found) {
  const size_t n = d.size();
  size_t i = 0;
  while (i < n) {
    const char c = d[i];
    // Escapes and chr calls are tested before the base64 run, because their letters and digits
    // belong to that alphabet too and would be taken for a run.
    if (c == '\\' && i + 3 < n && (d[i + 1] == 'x' || d[i + 1] == 'X') && IsHex(d[i + 2]) && IsHex(d[i + 3])) {
      std::string bytes;
      size_t j = i;
      while (j + 3 < n && d[j] == '\\' && (d[j + 1] == 'x' || d[j + 1] == 'X') && IsHex(d[j + 2]) &&
             IsHex(d[j + 3])) {
        bytes.push_back(static_cast<char>(HexValue(d[j + 2]) * 16 + HexValue(d[j + 3])));
        j += 4;
      }
      // The length is measured in source characters: at four per escape, a minimum of 256 means 64
      // decoded bytes.
      if (j - i >= min_length && found(Literal{i, LiteralEncoding::kEscapedHex, std::move(bytes)})) return true;
      i = j;
      continue;
    }
    if ((c == 'c' || c == 'C') && i + 4 < n && Lower(d[i + 1]) == 'h' && Lower(d[i + 2]) == 'r') {
      std::string bytes;
      const size_t end = ParseChrSequence(d, i, &bytes);
      // Base64 text may itself begin with "chr"; with no complete call there, control falls
      // through to the run below.
      if (end > i) {
        if (end - i >= min_length && found(Literal{i, LiteralEncoding::kChrSequence, std::move(bytes)}))
          return true;
        i = end;
        continue;
      }
    }
    if (!IsB64(c)) {
      ++i;
      continue;
    }
    // A run of the base64 alphabet; line breaks inside it are how long literals are wrapped.
    size_t j = i, count = 0;
    bool hex_only = true;
    while (j < n) {
      if (IsB64(d[j])) {
        hex_only = hex_only && IsHex(d[j]);
        ++count;
        ++j;
      } else if ((d[j] == '\n' || d[j] == '\r') && j + 1 < n && (IsB64(d[j + 1]) || d[j + 1] == '\n')) {
        ++j;
      } else {
        break;
      }
    }
    // `end` leaves the padding out of the text to decode, while j steps over up to two '=' so that
    // the scan resumes behind them.
    const size_t end = j;
    while (j < n && d[j] == '=' && j < end + 2) ++j;
    if (count >= min_length) {
      std::string text;
      text.reserve(count);
      for (size_t k = i; k < end; ++k)
        if (IsB64(d[k])) text.push_back(d[k]);
      std::optional<Literal> lit;
      // Hex goes first because its digits are all valid base64 as well. An odd number of digits
      // cannot be whole bytes and is left to base64.
      if (hex_only && text.size() % 2 == 0) {
        if (auto h = HexDecode(text); h.ok()) lit = Literal{i, LiteralEncoding::kHex, std::move(*h)};
      }
      if (!lit) {
        // A single leftover character carries six bits, less than a byte. Dropping it turns 257
        // characters into 256, which decode to 192 bytes.
        if (text.size() % 4 == 1) text.pop_back();
        if (auto b = Base64DecodeRaw(text); b.ok()) lit = Literal{i, LiteralEncoding::kBase64, std::move(*b)};
      }
      if (lit && found(std::move(*lit))) return true;
    }
    i = j > i ? j : i + 1;
  }
  return false;
}

struct Walker {
  const LongLiteralLimits& limits;
  const std::function<bool(const LiteralPayload&)>& visit;
  size_t total = 0;
  size_t count = 0;

  // Returns true when the visitor stopped the walk.
  bool Walk(std::string_view data, int depth, std::optional<size_t> outer_offset) {
    return FindLiterals(data, limits.min_length, [&](Literal lit) {
      // The budget is checked before the payload is added, so the last one may carry the total
      // past max_total by less than max_payload.
      if (count >= limits.max_payloads || total >= limits.max_total) return true;  // budget spent
      if (lit.bytes.size() > limits.max_payload) lit.bytes.resize(limits.max_payload);
      LiteralPayload p;
      // A nested literal's own offset counts within decoded bytes, so the outermost one is passed
      // down to keep the position meaningful in the scanned buffer.
      p.offset = outer_offset.value_or(lit.offset);
      p.depth = depth;
      p.encoding = lit.encoding;
      auto kind = Classify(&lit.bytes, limits.max_payload);
      // Unrecognized bytes use up none of the budget, and the search goes on with the next
      // literal.
      if (!kind) return false;
      p.kind = *kind;
      p.bytes = std::move(lit.bytes);
      ++count;
      total += p.bytes.size();
      if (visit(p)) return true;
      // With a max_depth of 2, payloads at depth 1 are searched and those at depth 2 are not.
      // Archives are passed over since their bytes are still packed.
      return depth < limits.max_depth && p.kind != PayloadKind::kArchive && Walk(p.bytes, depth + 1, p.offset);
    });
  }
};

}  // namespace

std::vector<LiteralPayload> DecodeLongLiterals(std::string_view data, const LongLiteralLimits& limits) {
  std::vector<LiteralPayload> out;
  const std::function<bool(const LiteralPayload&)> keep = [&](const LiteralPayload& p) {
    out.push_back(p);
    return false;
  };
  Walker{limits, keep}.Walk(data, 1, std::nullopt);
  return out;
}

bool ScanLongLiterals(std::string_view data, const std::function<bool(std::string_view payload)>& match,
                      const LongLiteralLimits& limits) {
  // The walk's own return value cannot serve as the answer, since it is also true when the budget
  // runs out.
  bool matched = false;
  const std::function<bool(const LiteralPayload&)> try_match = [&](const LiteralPayload& p) {
    matched = match(p.bytes);
    return matched;
  };
  Walker{limits, try_match}.Walk(data, 1, std::nullopt);
  return matched;
}

}  // namespace qx::engine
