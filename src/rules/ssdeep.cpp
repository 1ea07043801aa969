#include "rules/ssdeep.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <iterator>
#include <optional>

#include "util/csv.h"

namespace qx::rules {
namespace {

constexpr size_t kMinDataSize = 4096;
constexpr uint64_t kMinBlockSize = 3;
constexpr size_t kFirstCap = 63;   // characters appended during the pass
constexpr size_t kSecondCap = 31;
constexpr size_t kMinFirstLength = 32;
constexpr uint32_t kHashInit = 0x28021967;
constexpr uint32_t kHashPrime = 16777619;
// Only p % 64 of a piece hash is ever used, and the low six bits of a product
// depend only on the low six bits of its factors: multiplying by the prime's
// low bits (19) gives the same characters with a shorter dependency chain.
constexpr uint32_t kHashPrimeLow = kHashPrime % 64;
static_assert(kHashPrimeLow == 19);
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The rolling hash over the last seven bytes. The byte leaving the window
// is read from the input itself rather than kept in a ring.
struct Roll {
  uint32_t h1 = 0, h2 = 0, h3 = 0;
  // `c` is bytes[i], and `out` bytes[i - 7] (0 before the seventh byte).
  uint32_t Update(unsigned char c, unsigned char out) {
    h2 = h2 - h1 + 7 * uint32_t{c};
    h1 = h1 + c - out;
    h3 = (h3 << 5) ^ c;
    return h1 + h2 + h3;
  }
};

constexpr size_t kRollWindow = 7;
inline unsigned char Leaving(const unsigned char* bytes, size_t i) {
  return i >= kRollWindow ? bytes[i - kRollWindow] : 0;
}

// r mod b == b-1 for b = 3 << shift. It needs the low `shift` bits of r set;
// testing that first spares a division on most bytes.
inline bool Boundary(uint32_t r, unsigned shift) {
  const uint32_t low_mask = (uint32_t{1} << shift) - 1;
  if ((r & low_mask) != low_mask) return false;
  const uint64_t b = kMinBlockSize << shift;
  return r % b == b - 1;
}

// One signature: a character per boundary until `cap`, then the piece hash
// runs on to the end.
struct Piece {
  uint32_t p = kHashInit;
  size_t cap;
  std::string sig;
  explicit Piece(size_t c) : cap(c) { sig.reserve(cap + 1); }
  void Update(unsigned char c) { p = (p * kHashPrimeLow) ^ c; }
  void Boundary() {
    if (sig.size() < cap) {
      sig.push_back(kAlphabet[p % 64]);
      p = kHashInit;
    }
  }
  std::string Final(uint32_t final_r) const {
    return final_r != 0 ? sig + kAlphabet[p % 64] : sig;
  }
};

std::string Format(unsigned shift, const std::string& first, const std::string& second) {
  return std::to_string(kMinBlockSize << shift) + ":" + first + ":" + second;
}

// Runs the signatures of block size 3 << shift (first) and its double
// (second) over bytes[i, n), carrying on from the state passed in; returns
// the last rolling value.
inline uint32_t TwoPiecePass(const unsigned char* bytes, size_t i, size_t n, unsigned shift, Roll& roll,
                             Piece& first, Piece& second, uint32_t r) {
  for (; i < n; ++i) {
    const unsigned char c = bytes[i];
    r = roll.Update(c, Leaving(bytes, i));
    second.Update(c);
    first.Update(c);
    if (!Boundary(r, shift)) continue;
    first.Boundary();
    if (Boundary(r, shift + 1)) second.Boundary();
  }
  return r;
}

// One pass at block size 3 << shift alone, for the rare sizes below the two
// FuzzyHash takes together; empty when its first signature is short.
std::optional<std::string> HashPass(std::string_view data, unsigned shift) {
  Roll roll;
  Piece first(kFirstCap), second(kSecondCap);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const uint32_t r = TwoPiecePass(bytes, 0, data.size(), shift, roll, first, second, 0);
  if (first.sig.size() < kMinFirstLength) return std::nullopt;
  return Format(shift, first.Final(r), second.Final(r));
}

// Longest common subsequence length, bit-parallel when the shorter text fits
// one machine word (always so for well-formed signatures).
size_t LcsLength(std::string_view x, std::string_view y) {
  if (x.size() > y.size()) std::swap(x, y);
  if (x.empty()) return 0;
  if (x.size() <= 64) {
    std::array<uint64_t, 256> match{};
    for (size_t i = 0; i < x.size(); ++i) match[static_cast<unsigned char>(x[i])] |= uint64_t{1} << i;
    uint64_t v = ~uint64_t{0};
    for (unsigned char c : y) {
      const uint64_t u = v & match[c];
      v = (v + u) | (v - u);
    }
    const uint64_t used = x.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << x.size()) - 1;
    return static_cast<size_t>(std::popcount(~v & used));
  }
  std::vector<size_t> prev(x.size() + 1, 0), cur(x.size() + 1, 0);
  for (char cy : y) {
    for (size_t i = 1; i <= x.size(); ++i)
      cur[i] = x[i - 1] == cy ? prev[i - 1] + 1 : std::max(prev[i], cur[i - 1]);
    std::swap(prev, cur);
  }
  return prev[x.size()];
}

// S(x, y) with insert/delete cost 1 and replace cost 2.
int SignatureScore(std::string_view x, std::string_view y) {
  const int64_t total = static_cast<int64_t>(x.size() + y.size());
  if (total == 0) return 0;  // nothing to compare: not similar
  const int64_t distance = total - 2 * static_cast<int64_t>(LcsLength(x, y));
  return static_cast<int>(100 - ((distance * 64 / total) * 100 / 64));
}

Status EmptyString() { return Status::Error("empty string"); }
Status InvalidFormat() { return Status::Error("invalid ssdeep format"); }

// Decimal integer with an optional sign, nothing else.
bool ParseInt(std::string_view text, int64_t* out) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The decimal integer at the start of `text`, 0 when there is none.
int64_t LeadingInt(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  (void)end;
  return ec == std::errc() ? v : 0;
}

}  // namespace

// Block size b's second signature uses the boundaries of 2b: until it is
// full it is the first signature of 2b. And 2b, when below the start size,
// wins over b as soon as its first signature is long enough. So one pass
// gives the start size and the one below it (nearly always the answer) from
// three pieces: 2b's second half alone for the start size, and the first
// signatures of both. Smaller sizes, rare, take a pass each.
Result<std::string> FuzzyHash(std::string_view data) {
  if (data.size() < kMinDataSize) return Status::Error("Too small data size");
  unsigned start = 0;
  while (64 * (kMinBlockSize << start) < data.size()) ++start;
  const bool below = start > 0;  // whether the size below the start is tried
  const unsigned lo_shift = below ? start - 1 : 0;

  Roll roll;
  Piece second(kSecondCap), first(kFirstCap), lower(kFirstCap);
  uint32_t r = 0;
  size_t i = 0;
  const size_t n = data.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (below) {
    for (; i < n; ++i) {
      const unsigned char c = bytes[i];
      r = roll.Update(c, Leaving(bytes, i));
      second.Update(c);
      first.Update(c);
      lower.Update(c);
      if (!Boundary(r, lo_shift)) continue;
      lower.Boundary();
      if (!Boundary(r, start)) continue;
      first.Boundary();
      if (Boundary(r, start + 1)) second.Boundary();
      if (first.sig.size() >= kMinFirstLength) {
        ++i;
        break;  // the start size is the answer: drop the one below
      }
    }
  }
  r = TwoPiecePass(bytes, i, n, start, roll, first, second, r);
  if (first.sig.size() >= kMinFirstLength) return Format(start, first.Final(r), second.Final(r));
  if (!below) return Status::Error("Too small block size");
  if (lower.sig.size() >= kMinFirstLength) return Format(lo_shift, lower.Final(r), first.Final(r));
  for (unsigned shift = lo_shift; shift-- > 0;)
    if (auto hash = HashPass(data, shift)) return *hash;
  // Halving block size 3 goes below the minimum; the pass at that size
  // could not change the outcome, so it is not run.
  return Status::Error("Too small block size");
}

Result<ParsedSsdeep> ParseSsdeep(std::string_view text) {
  if (text.empty()) return EmptyString();
  const size_t c1 = text.find(':');
  if (c1 == std::string_view::npos) return InvalidFormat();
  const size_t c2 = text.find(':', c1 + 1);
  if (c2 == std::string_view::npos || text.find(':', c2 + 1) != std::string_view::npos)
    return InvalidFormat();
  ParsedSsdeep p;
  if (!ParseInt(text.substr(0, c1), &p.block_size)) return InvalidFormat();
  p.first = text.substr(c1 + 1, c2 - c1 - 1);
  p.second = text.substr(c2 + 1);
  return p;
}

bool BlockSizesComparable(const ParsedSsdeep& a, const ParsedSsdeep& b) {
  const __int128 x = a.block_size, y = b.block_size;
  return x == y || x == 2 * y || 2 * x == y;
}

int SsdeepCompare(const ParsedSsdeep& a, const ParsedSsdeep& b) {
  const __int128 x = a.block_size, y = b.block_size;
  if (x == y) {
    if (a.first == b.first) return 100;
    return std::max(SignatureScore(a.first, b.first), SignatureScore(a.second, b.second));
  }
  if (x == 2 * y) return SignatureScore(a.first, b.second);
  if (2 * x == y) return SignatureScore(a.second, b.first);
  return 0;
}

Result<int> SsdeepCompare(std::string_view a, std::string_view b) {
  auto pa = ParseSsdeep(a);
  if (!pa.ok()) return pa.status();
  auto pb = ParseSsdeep(b);
  if (!pb.ok()) return pb.status();
  return SsdeepCompare(*pa, *pb);
}

Result<std::vector<SsdeepRecord>> LoadSsdeepRules(std::string_view csv) {
  auto records = ReadCsv(csv);
  if (!records.ok()) return records.status();
  std::vector<SsdeepRecord> out;
  out.reserve(records->size());
  for (const auto& rec : *records) {
    if (rec.size() < 4) continue;
    SsdeepRecord r;
    r.SsdeepId = LeadingInt(rec[0]);
    r.Hash = rec[1];
    r.Language = rec[2];
    r.Catagory = rec[3];
    r.CatagoryCN = rec[3];
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<SsdeepRecord>> LoadSsdeepRules(std::istream& in) {
  std::string data(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return Status::Error("read error");
  return LoadSsdeepRules(data);
}

}  // namespace qx::rules
