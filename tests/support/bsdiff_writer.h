// Writes bsdiff 4.0 patches from explicit control triples, for tests that
// need patches the bsdiff tool would never make (or fast ones for big files).
#pragma once

#include <bzlib.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qx::test {

struct BsdiffTriple {
  int64_t add, copy, seek;
};

// A patch made of these parts; the header's block lengths can be set to lie.
struct BsdiffParts {
  std::vector<BsdiffTriple> triples;
  std::string diff, extra;
  int64_t new_size = 0;
  std::optional<int64_t> ctrl_len, diff_len;
};

// bsdiff's sign-magnitude integer.
inline std::string BsdiffOfft(int64_t v) {
  uint64_t m = v >= 0 ? uint64_t(v) : v == std::numeric_limits<int64_t>::min() ? uint64_t{1} << 63 : uint64_t(-v);
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((m >> (8 * i)) & 0xff);
  if (v < 0) out[7] = static_cast<char>(out[7] | 0x80);
  return out;
}

inline std::string Bzip2(const std::string& data) {
  std::vector<char> out(data.size() + data.size() / 100 + 600);
  unsigned len = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()),
                               9, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2 compression failed");
  return std::string(out.data(), len);
}

inline std::string BuildBsdiffPatch(const BsdiffParts& p) {
  std::string ctrl;
  for (const BsdiffTriple& t : p.triples) ctrl += BsdiffOfft(t.add) + BsdiffOfft(t.copy) + BsdiffOfft(t.seek);
  std::string c = Bzip2(ctrl), d = Bzip2(p.diff), e = Bzip2(p.extra);
  return "BSDIFF40" + BsdiffOfft(p.ctrl_len.value_or(c.size())) + BsdiffOfft(p.diff_len.value_or(d.size())) +
         BsdiffOfft(p.new_size) + c + d + e;
}

// A patch turning `old_bytes` into `old_bytes` + `tail`.
inline std::string AppendPatch(const std::string& old_bytes, const std::string& tail) {
  BsdiffParts p;
  p.triples = {{static_cast<int64_t>(old_bytes.size()), static_cast<int64_t>(tail.size()), 0}};
  p.diff.assign(old_bytes.size(), '\0');
  p.extra = tail;
  p.new_size = static_cast<int64_t>(old_bytes.size() + tail.size());
  return BuildBsdiffPatch(p);
}

}  // namespace qx::test
