/*
 * Copies a stream to the output, replacing the encoded blocks that follow kAspMarker with their
 * plain text. AspDecode is a state machine over the pieces LineReader delivers: it matches the
 * marker, reads a length, decodes that many characters, then compares a running sum with the
 * stored checksum. Optional percent and entity filters sit in front of it and write their decoded
 * byte back into the current line. Output passes through a small staging array into
 * BufferedWriter, and the order of the two must be kept. Line ends are removed by the reader, so a
 * block may run across lines.
 */
#include "decode/asp_decode.h"

#include <array>
#include <cstring>
#include <string>

#include "util/log.h"

namespace qx::decode {
namespace {

// Encoded byte per plain character (tab, then 0x20..0x7F) under each of the
// three tables. '<', '>' and '@' are never encoded directly (escape pairs).
constexpr uint8_t kEncodingTable[97][3] = {
    {0x64, 0x37, 0x69}, {0x50, 0x7E, 0x2C}, {0x22, 0x5A, 0x65}, {0x4A, 0x45, 0x72}, {0x61, 0x3A, 0x5B}, {0x5E, 0x79, 0x66},
    {0x5D, 0x59, 0x75}, {0x5B, 0x27, 0x4C}, {0x42, 0x76, 0x45}, {0x60, 0x63, 0x76}, {0x23, 0x62, 0x2A}, {0x65, 0x4D, 0x43},
    {0x5F, 0x51, 0x33}, {0x7E, 0x53, 0x42}, {0x4F, 0x52, 0x20}, {0x52, 0x20, 0x63}, {0x7A, 0x26, 0x4A}, {0x21, 0x54, 0x5A},
    {0x46, 0x71, 0x38}, {0x20, 0x2B, 0x79}, {0x26, 0x66, 0x32}, {0x63, 0x2A, 0x57}, {0x2A, 0x58, 0x6C}, {0x76, 0x7F, 0x2B},
    {0x47, 0x7B, 0x46}, {0x25, 0x30, 0x52}, {0x2C, 0x31, 0x4F}, {0x29, 0x6C, 0x3D}, {0x69, 0x49, 0x70}, {0x3F, 0x3F, 0x3F},
    {0x27, 0x78, 0x7B}, {0x3F, 0x3F, 0x3F}, {0x67, 0x5F, 0x51}, {0x3F, 0x3F, 0x3F}, {0x62, 0x29, 0x7A}, {0x41, 0x24, 0x7E},
    {0x5A, 0x2F, 0x3B}, {0x66, 0x39, 0x47}, {0x32, 0x33, 0x41}, {0x73, 0x6F, 0x77}, {0x4D, 0x21, 0x56}, {0x43, 0x75, 0x5F},
    {0x71, 0x28, 0x26}, {0x39, 0x42, 0x78}, {0x7C, 0x46, 0x6E}, {0x53, 0x4A, 0x64}, {0x48, 0x5C, 0x74}, {0x31, 0x48, 0x67},
    {0x72, 0x36, 0x7D}, {0x6E, 0x4B, 0x68}, {0x70, 0x7D, 0x35}, {0x49, 0x5D, 0x22}, {0x3F, 0x6A, 0x55}, {0x4B, 0x50, 0x3A},
    {0x6A, 0x69, 0x60}, {0x2E, 0x23, 0x6A}, {0x7F, 0x09, 0x71}, {0x28, 0x70, 0x6F}, {0x35, 0x65, 0x49}, {0x7D, 0x74, 0x5C},
    {0x24, 0x2C, 0x5D}, {0x2D, 0x77, 0x27}, {0x54, 0x44, 0x59}, {0x37, 0x3F, 0x25}, {0x7B, 0x6D, 0x7C}, {0x3D, 0x7C, 0x23},
    {0x6C, 0x43, 0x6D}, {0x34, 0x38, 0x28}, {0x6D, 0x5E, 0x31}, {0x4E, 0x5B, 0x39}, {0x2B, 0x6E, 0x7F}, {0x30, 0x57, 0x36},
    {0x6F, 0x4C, 0x54}, {0x74, 0x34, 0x34}, {0x6B, 0x72, 0x62}, {0x4C, 0x25, 0x4E}, {0x33, 0x56, 0x30}, {0x56, 0x73, 0x5E},
    {0x3A, 0x68, 0x73}, {0x78, 0x55, 0x09}, {0x57, 0x47, 0x4B}, {0x77, 0x32, 0x61}, {0x3B, 0x35, 0x24}, {0x44, 0x2E, 0x4D},
    {0x2F, 0x64, 0x6B}, {0x59, 0x4F, 0x44}, {0x45, 0x3B, 0x21}, {0x5C, 0x2D, 0x37}, {0x68, 0x41, 0x53}, {0x36, 0x61, 0x58},
    {0x58, 0x7A, 0x48}, {0x79, 0x22, 0x2E}, {0x09, 0x60, 0x50}, {0x75, 0x6B, 0x2D}, {0x38, 0x4E, 0x29}, {0x55, 0x3D, 0x3F},
    {0x51, 0x67, 0x2F},
};

// The table serving each position of a block, modulo 64.
constexpr uint8_t kPickSequence[64] = {
    1, 2, 0, 1, 2, 0, 2, 0, 0, 2, 0, 2, 1, 0, 2, 0, 1, 0, 2, 0, 1, 1, 2, 0, 0, 2, 1, 0, 2, 0, 0, 2,
    1, 1, 0, 2, 0, 2, 0, 1, 0, 1, 1, 2, 0, 1, 0, 2, 1, 0, 2, 0, 1, 1, 2, 0, 0, 1, 1, 2, 0, 1, 0, 2,
};

// An entity name without its '&' and ';', and the byte it stands for.
struct EntityMap {
  std::string_view entity;  // empty ends the table
  uint8_t mappedchar;
};

constexpr EntityMap kEntityTable[] = {
    {"excl", 0x21},  {"quot", 0x22},   {"num", 0x23},    {"dollar", 0x24}, {"percent", 0x25},
    {"amp", 0x26},   {"apos", 0x27},   {"lpar", 0x28},   {"rpar", 0x29},   {"ast", 0x2A},
    {"plus", 0x2B},  {"comma", 0x2C},  {"period", 0x2E}, {"colon", 0x3A},  {"semi", 0x3B},
    {"lt", 0x3C},    {"equals", 0x3D}, {"gt", 0x3E},     {"quest", 0x3F},  {"commat", 0x40},
    {"lsqb", 0x5B},  {"rsqb", 0x5D},   {"lowbar", 0x5F}, {"lcub", 0x7B},   {"verbar", 0x7C},
    {"rcub", 0x7D},  {"tilde", 0x7E},  {"", 0},
};

// `digitValues` gives the value of a Base64 digit; characters outside the alphabet stay 0 and so
// count like 'A'. `decodeTables` is indexed by table, then by encoded byte.
struct Tables {
  std::array<int32_t, 128> digitValues{};
  std::array<std::array<uint8_t, 128>, 3> decodeTables{};
};

void makedigits(Tables& t) {
  for (int i = 0; i < 26; ++i) {
    t.digitValues['A' + i] = i;
    t.digitValues['a' + i] = i + 26;
  }
  for (int i = 0; i < 10; ++i) t.digitValues['0' + i] = i + 52;
  t.digitValues['+'] = 62;
  t.digitValues['/'] = 63;
}

// Later rows overwrite earlier ones: that is what makes 0x3F decode to the
// real character rather than to '<', '>' or '@'.
void maketrans(Tables& t) {
  // Control bytes first map to themselves; the rows below may then claim one of them as an encoded
  // byte, so this loop has to run first.
  for (int j = 0; j < 3; ++j)
    for (int c = 0; c < 0x20; ++c) t.decodeTables[j][c] = static_cast<uint8_t>(c);
  for (int row = 0; row < 97; ++row) {
    // Row 0 is the tab and row 1 is 0x1F + 1 = 0x20, up to row 96 at 0x7F.
    const uint8_t plain = row == 0 ? 0x09 : static_cast<uint8_t>(0x1F + row);
    for (int j = 0; j < 3; ++j) t.decodeTables[j][kEncodingTable[row][j]] = plain;
  }
}

// Built on first use under the language's guarantee for local statics and only read afterwards, so
// concurrent decodes can share it.
const Tables& tables() {
  static const Tables t = [] {
    Tables built;
    makedigits(built);
    maketrans(built);
    return built;
  }();
  return t;
}

// Emulates a 4096-byte line reader: each piece is a line without its "\n" or
// "\r\n"; a longer line arrives in buffer-sized pieces, holding back a final
// '\r' so that a "\r\n" split across pieces is still recognised.
class LineReader {
 public:
  static constexpr size_t kSize = 4096;
  explicit LineReader(std::istream& in) : in_(in) {}

  // False at the end of the input (or on a read error).
  bool Next(std::string_view* piece) {
    // The piece points into `buf_` and holds only until the next call, since fill moves the bytes.
    // The newline test comes first, so a full buffer or the end of input matters only when no
    // complete line is left.
    for (;;) {
      const char* begin = buf_.data() + r_;
      if (const void* nl = std::memchr(begin, '\n', w_ - r_)) {
        size_t len = static_cast<const char*>(nl) - begin;
        r_ += len + 1;
        if (len > 0 && begin[len - 1] == '\r') --len;
        *piece = std::string_view(begin, len);
        return true;
      }
      if (w_ - r_ == kSize) {
        size_t len = kSize;
        // With 4095 bytes before "\r\n", the first piece has 4095 bytes and the '\r' stays behind;
        // the next pass finds "\r\n" and returns an empty piece.
        if (begin[len - 1] == '\r') --len;
        r_ += len;
        *piece = std::string_view(begin, len);
        return true;
      }
      if (eof_) {
        if (r_ == w_) return false;
        *piece = std::string_view(begin, w_ - r_);
        r_ = w_;
        return true;
      }
      fill();
    }
  }

 private:
  // Slides the unread bytes to the front and reads into the space behind them. Next calls this
  // only with fewer than kSize bytes unread, so there is room for at least one byte and a result
  // of 0 means the end of input.
  void fill() {
    if (r_ > 0) {
      std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    }
    std::streambuf* sb = in_.rdbuf();
    // Reads from the stream buffer directly, so the state bits of `in_` do not show that the end
    // was reached.
    std::streamsize got = sb == nullptr ? 0 : sb->sgetn(buf_.data() + w_, static_cast<std::streamsize>(kSize - w_));
    if (got <= 0)
      eof_ = true;
    else
      w_ += static_cast<size_t>(got);
  }

  std::istream& in_;
  std::array<char, kSize> buf_{};
  size_t r_ = 0;
  size_t w_ = 0;
  bool eof_ = false;
};

// 4096-byte buffered writer, flushed on every way out of the call.
class BufferedWriter {
 public:
  static constexpr size_t kSize = 4096;
  explicit BufferedWriter(std::ostream& out) : out_(out) {}
  ~BufferedWriter() { Flush(); }
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  void Write(const uint8_t* data, size_t n) {
    // Anything buffered goes out before data that does not fit beside it. This also leaves the
    // buffer empty whenever the direct write below is taken, which keeps the bytes in order.
    if (n_ + n > kSize) Flush();
    if (n >= kSize) {
      out_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
      return;
    }
    std::memcpy(buf_.data() + n_, data, n);
    n_ += n;
  }
  void Flush() {
    if (n_ > 0) out_.write(buf_.data(), static_cast<std::streamsize>(n_));
    n_ = 0;
    out_.flush();
  }

 private:
  std::ostream& out_;
  std::array<char, kSize> buf_{};
  size_t n_ = 0;
};

// The usual path is StartMarkerSearch, MatchMarker, StartLength, ReadLength, SkipChars,
// DecodeChar, ReadChecksum, SkipChars and back. A state that leaves `pos` alone hands the same
// byte to the next state.
enum State {
  StartMarkerSearch = 100,
  MatchMarker = 101,
  SkipChars = 102,
  ReadChecksum = 103,
  ReadLength = 104,
  DecodeChar = 105,
  EscapedChar = 106,
  ReplayMarker = 107,
  TrailByte = 108,
  StartLength = 109,
  PercentFirst = 110,
  PercentSecond = 111,
  AwaitClose = 112,
  AwaitOpen = 113,
  EntityName = 114,
};

constexpr size_t kLineBufferSize = 1 << 20;
constexpr size_t kStagingSize = 64;
// Reaching this length is an error, so names of up to 7 bytes pass; the longest in the table,
// "percent", just fits.
constexpr size_t kEntityNameMax = 8;

constexpr std::string_view kTipCodePage = "Tip: Maybe try another codepage.\n";
constexpr std::string_view kTipSpecialChars =
    "Tip: The file seems to contain special characters, try the -cp option.\n";
constexpr std::string_view kTipCorrupted = "Tip: the file may be corrupted.\n";

// Any byte gives some value; only hexadecimal digits give 0..15.
uint8_t HexValue(uint8_t c) {
  uint8_t v = static_cast<uint8_t>(c - 0x30);
  if (v > 9) {
    // 'A' gives 65 - 55 = 10. 'a' gives 97 - 55 = 42, which the next line brings down to 10 as
    // well.
    v = static_cast<uint8_t>(c - 55);
    if (v > 16) v = static_cast<uint8_t>(v - 32);
  }
  return v;
}

}  // namespace

// Reads six Base64 digits as four bytes, lowest byte first: "EAAAAA" has 4 as its first digit and
// gives 4 << 2 = 16. Missing digits and bytes from 0x80 up count as 0, and the low four bits of
// the sixth digit are ignored. The parts occupy separate bits, so adding them never carries.
uint32_t DecodeBase64(std::string_view field6) {
  const auto& digits = tables().digitValues;
  uint32_t d[6] = {};
  for (size_t i = 0; i < 6 && i < field6.size(); ++i) {
    const auto c = static_cast<uint8_t>(field6[i]);
    d[i] = c < 0x80 ? static_cast<uint32_t>(digits[c]) : 0;
  }
  uint32_t v = 0;
  v += d[0] << 2;
  v += d[1] >> 4;
  v += (d[1] & 0xF) << 12;
  v += (d[2] >> 2) << 8;
  v += (d[2] & 3) << 22;
  v += d[3] << 16;
  v += d[4] << 26;
  v += (d[5] >> 4) << 24;
  return v;
}

// Takes the byte after an '@': '#' and '&' stand for the line end characters, '!', '*' and '$' for
// '<', '>' and '@'. Other ASCII bytes become '?', while bytes from 0x80 up pass unchanged.
uint8_t Unescape(uint8_t c) {
  if (c >= 0x80) return c;
  switch (c) {
    case 0x23: return 0x0D;
    case 0x26: return 0x0A;
    case 0x21: return 0x3C;
    case 0x2A: return 0x3E;
    case 0x24: return 0x40;
    default: return 0x3F;
  }
}

// Tells whether `c` opens a two-byte character in the code page. A page not listed here has no
// lead bytes, so its bytes are handled singly.
bool IsLeadByte(int64_t code_page, uint8_t c) {
  switch (code_page) {
    case 932: return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
    case 936: return c >= 0xA1 && c <= 0xFE;
    case 949:
    case 950: return c >= 0x81 && c <= 0xFE;
    case 1361: return (c >= 0x84 && c <= 0xD3) || (c >= 0xD9 && c <= 0xDE) || (c >= 0xE0 && c <= 0xF9);
    default: return false;
  }
}

// The match is exact and case-sensitive; an unknown name, or the empty one from "&;", gives '?'.
uint8_t DecodeMnemonic(std::string_view name) {
  for (const EntityMap* e = kEntityTable; !e->entity.empty(); ++e)
    if (e->entity == name) return e->mappedchar;
  return 0x3F;
}

// The mask keeps the index within 128 entries; `table` must be 0 to 2.
uint8_t DecodeTableEntry(int table, uint8_t c) { return tables().decodeTables[table][c & 0x7F]; }

// The unsigned cast keeps the index in range for a negative position too: -1 picks entry 63.
int PickTable(int64_t pos) { return kPickSequence[static_cast<uint64_t>(pos) % 64]; }

// The first value returned is 10 for an overlong entity name and otherwise 0. A wrong checksum or
// an early end comes back with 0 and an error Status, and the decoded text is written all the
// same. A later error replaces an earlier one.
AspDecodeResult AspDecode(AspDecodeOptions& options, std::istream& in, std::ostream& out) {
  const Tables& t = tables();
  LineReader reader(in);
  BufferedWriter writer(out);

  std::string line;  // the current piece; the pre-filters write decoded bytes back into it
  size_t pos = 0;
  bool input_ended = false;
  std::array<uint8_t, kStagingSize> staging{};
  size_t staged = 0;
  State state = StartMarkerSearch;
  // `saved` is the state a filter interrupted and `follow` is the one SkipChars goes on to; they
  // are separate because a filter may start while characters are being skipped.
  State saved = StartMarkerSearch;
  State follow = StartMarkerSearch;
  int counter = 0;
  size_t marker_count = 0;
  size_t replay = 0;
  // `remaining` counts the block's characters still to come, while `position` counts the decoded
  // ones that advance the table choice; the two move at different rates.
  uint32_t remaining = 0;
  int64_t position = 0;
  uint32_t checksum = 0;
  bool utf8 = false;
  char length_field[6] = {};
  char checksum_field[6] = {};
  char entity[kEntityNameMax] = {};
  size_t entity_len = 0;
  uint8_t hex_first = 0;
  // Where the byte a pre-filter decoded sits while it is pending (mode 2).
  size_t url_pending = std::string::npos;
  size_t html_pending = std::string::npos;
  Status error;
  // The modes are 2 only while a decoded byte waits; never on return.
  struct ModeReset {
    // Holds a reference to the caller's options, so the early return for a long entity name
    // restores the modes as well.
    AspDecodeOptions& o;
    ~ModeReset() {
      if (o.UrlDecode == 2) o.UrlDecode = 1;
      if (o.HtmlDecode == 2) o.HtmlDecode = 1;
    }
  } mode_reset{options};

  // Has no bounds check: a pass of the loop appends at most one byte, and a full array is emptied
  // before the switch.
  auto append = [&](uint8_t c) { staging[staged++] = c; };

  for (;;) {
    if (pos >= line.size()) {
      if (input_ended) break;
      std::string_view piece;
      if (!reader.Next(&piece)) {
        input_ended = true;
        line.clear();
      } else {
        // A copy is needed because the filters write into the line and the piece does not outlive
        // the next read.
        line.assign(piece.substr(0, kLineBufferSize));
      }
      pos = 0;
      // A pending position names a byte of the line just left; in the new
      // line the same index is an ordinary byte that the filters must see.
      url_pending = std::string::npos;
      html_pending = std::string::npos;
      continue;
    }
    if (staged == kStagingSize) {
      writer.Write(staging.data(), staged);
      staged = 0;
    }
    // Plain text between blocks is copied in bulk up to the next possible
    // marker start when no pre-filter could change a byte of it.
    if (state == MatchMarker && marker_count == 0 && options.UrlDecode == 0 && options.HtmlDecode == 0) {
      const char* from = line.data() + pos;
      const void* hash = std::memchr(from, kAspMarker[0], line.size() - pos);
      // A count of 0 means the current byte may itself start a marker, so it goes through the
      // states below.
      const size_t n = hash ? static_cast<size_t>(static_cast<const char*>(hash) - from) : line.size() - pos;
      if (n > 0) {
        // Staged bytes are older than the bulk text and must be written first.
        writer.Write(staging.data(), staged);
        staged = 0;
        writer.Write(reinterpret_cast<const uint8_t*>(from), n);
        pos += n;
        continue;
      }
    }
    const uint8_t b = static_cast<uint8_t>(line[pos]);
    // The pre-filters share one saved-state slot, so they stay out of each
    // other's (and their own) intermediate states. A byte a filter decoded is
    // not filtered again by it, even when a state that consumes nothing
    // (StartMarkerSearch, ReplayMarker, ...) passes it on to the next one.
    if (state != PercentFirst && state != PercentSecond && state != EntityName) {
      if (options.UrlDecode == 2 && pos != url_pending) options.UrlDecode = 1;
      // With "%2541" the first three bytes become '%', which is not filtered again, so the result
      // is "%41".
      if (options.UrlDecode == 1 && b == 0x25) {
        ++pos;
        saved = state;
        state = PercentFirst;
        continue;
      }
      if (options.HtmlDecode == 2 && pos != html_pending) options.HtmlDecode = 1;
      // Tested after the percent filter, so a byte that one has just decoded can start an entity:
      // with both filters on, "%26lt;" gives '<'.
      if (options.HtmlDecode == 1 && b == 0x26) {
        entity_len = 0;
        ++pos;
        saved = state;
        state = EntityName;
        continue;
      }
    }

    switch (state) {
      case StartMarkerSearch:
        marker_count = 0;
        state = MatchMarker;
        break;
      case MatchMarker:
        if (b == static_cast<uint8_t>(kAspMarker[marker_count])) {
          ++pos;
          ++marker_count;
        } else if (marker_count > 0) {
          // The matched bytes turned out to be plain text and are put back one per pass. The
          // current byte is not consumed, so it is afterwards compared with the start of the
          // marker.
          replay = 0;
          state = ReplayMarker;
        } else {
          append(b);
          ++pos;
        }
        // The marker itself is not copied to the output.
        if (marker_count == kAspMarker.size()) state = StartLength;
        break;
      case ReplayMarker:
        append(static_cast<uint8_t>(kAspMarker[replay++]));
        if (--marker_count == 0) state = MatchMarker;
        break;
      case StartLength:
        counter = 6;
        state = ReadLength;
        break;
      case ReadLength:
        // `counter` runs from 6 down to 1, which fills indices 0 to 5.
        length_field[6 - counter] = static_cast<char>(b);
        ++pos;
        if (--counter == 0) {
          remaining = DecodeBase64(std::string_view(length_field, 6));
          if (options.Verbose) spdlog::info("Msg: Found encoded block containing {} characters.", remaining);
          position = 0;
          // Two characters separate the length from the block's text and are dropped.
          counter = 2;
          follow = DecodeChar;
          state = SkipChars;
        }
        break;
      case SkipChars:
        ++pos;
        if (--counter == 0) state = follow;
        break;
      case DecodeChar:
        // The byte at hand already belongs to the checksum, so it is left unconsumed.
        if (remaining == 0) {
          counter = 6;
          state = ReadChecksum;
          break;
        }
        // The '@' uses up one character of the length but adds nothing to the sum or the table
        // position; its partner does that in EscapedChar.
        if (b == 0x40) {
          state = EscapedChar;
        } else if (b >= 0x80) {
          if (options.CodePage == 0 && b <= 0xBF) {
            // Without a code page, 0x80 to 0xBF are taken as UTF-8 continuation bytes, which the
            // length does not count. This cancels the decrement below, so the pair 0xC3 0xA9 costs
            // one character.
            ++remaining;
            utf8 = true;
          }
          // Bytes from 0x80 up are not encoded: they are copied as they are and leave the checksum
          // and table position alone.
          append(b);
          if (options.CodePage != 0 && IsLeadByte(options.CodePage, b)) state = TrailByte;
        } else {
          const uint8_t c = t.decodeTables[kPickSequence[static_cast<uint64_t>(position) % 64]][b];
          append(c);
          checksum += c;
          ++position;
        }
        ++pos;
        --remaining;
        break;
      case EscapedChar: {
        const uint8_t c = Unescape(b);
        ++pos;
        append(c);
        // The sum takes the decoded character, so "@!" adds 0x3C = 60 while the pair uses two
        // characters of the length.
        checksum += c;
        --remaining;
        ++position;
        state = DecodeChar;
        break;
      }
      case TrailByte:
        // The trail byte is copied even when it looks like ASCII, and it is not counted. This
        // happens before `remaining` is tested again, so a two-byte character at the end of a
        // block stays whole.
        append(b);
        ++pos;
        state = DecodeChar;
        break;
      case ReadChecksum:
        checksum_field[6 - counter] = static_cast<char>(b);
        ++pos;
        if (--counter == 0) {
          // The difference wraps at 32 bits and is 0 only for equal sums; a sum of 300 against a
          // stored 301 is reported as 4294967295.
          const uint32_t d = checksum - DecodeBase64(std::string_view(checksum_field, 6));
          if (d == 0) {
            if (options.Verbose) spdlog::info("Msg: Checksum OK");
          } else {
            std::string text = "Error: Incorrect checksum! (" + std::to_string(d) + ")\n";
            if (options.CodePage != 0)
              text += kTipCodePage;
            else if (utf8)
              text += kTipSpecialChars;
            else
              text += kTipCorrupted;
            // The block's text has already been passed on, so the error is only noted and decoding
            // continues with what follows.
            error = Status::Error(std::move(text));
          }
          // The sum is cleared here and not at the start of a block, so the next one relies on
          // this line.
          checksum = 0;
          position = 0;
          // Six more characters after the checksum belong to the block and are dropped.
          counter = 6;
          follow = options.WaitScriptClose ? AwaitClose : StartMarkerSearch;
          state = SkipChars;
        }
        break;
      // Copies text up to the next '>', then AwaitOpen copies up to the following '<'. A marker
      // within that stretch is plain text, because the search resumes only afterwards.
      case AwaitClose:
        append(b);
        ++pos;
        if (b == 0x3E) state = AwaitOpen;
        break;
      case AwaitOpen:
        append(b);
        ++pos;
        if (b == 0x3C) state = StartMarkerSearch;
        break;
      case PercentFirst:
        hex_first = HexValue(b);
        ++pos;
        state = PercentSecond;
        break;
      case PercentSecond:
        // The result replaces the second digit and `pos` stays, so the interrupted state reads it
        // as ordinary input: "%41" gives 4 * 16 + 1 = 65.
        line[pos] = static_cast<char>(static_cast<uint8_t>(hex_first * 16 + HexValue(b)));
        options.UrlDecode = 2;
        url_pending = pos;
        state = saved;
        break;
      case EntityName:
        if (b == 0x3B) {
          // The decoded byte takes the place of the ';', so "&lt;" leaves 0x3C there for the
          // interrupted state.
          line[pos] = static_cast<char>(DecodeMnemonic(std::string_view(entity, entity_len)));
          options.HtmlDecode = 2;
          html_pending = pos;
          state = saved;
          break;
        }
        ++pos;
        entity[entity_len++] = static_cast<char>(b);
        if (entity_len == kEntityNameMax) {
          // Bytes still staged are dropped; the writer is flushed on return.
          return {10, Status::Error("Error: HTML decode encountered a too long mnemonic (" +
                                    std::string(entity, 7) + "...)\n")};
        }
        break;
    }
  }

  // A finished block leaves this at 0, so only a block cut off inside its text gets here.
  if (remaining != 0) {
    std::string text = "Error: Premature end of file.\n";
    if (utf8) text += kTipSpecialChars;
    error = Status::Error(std::move(text));
  }
  // Hands over the last staged bytes; the writer's destructor then flushes them to `out`.
  writer.Write(staging.data(), staged);
  return {0, error};
}

}  // namespace qx::decode
