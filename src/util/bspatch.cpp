/*
 * Rebuilds a new file in memory from an old one and a bsdiff patch. The header lengths split the
 * patch into three bzip2 streams, and a BzReader decompresses each piece by piece. Every control
 * triple drives one round: take diff bytes and add the old bytes to them, take extra bytes as they
 * are, then move the old position. The readers keep their place between rounds, so reads must
 * follow triple order. Once the output is full, the three streams must end too.
 */
#include "util/bspatch.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace qx {

namespace {

constexpr size_t kHeaderSize = 32;
constexpr char kMagic[] = "BSDIFF40";

Status Corrupt(std::string_view why) { return Status::Error("corrupt patch: " + std::string(why)); }

// bsdiff's integers: 8 bytes little-endian magnitude, sign in the top bit.
// The magnitude is at most 2^63 - 1, so negation cannot overflow.
int64_t ReadOfft(const unsigned char* b) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  // The sign bit is cleared before the cast: 05 00 00 00 00 00 00 80 has magnitude 5 and returns
  // -5; a sign bit alone gives 0.
  int64_t magnitude = static_cast<int64_t>(v & ~(uint64_t{1} << 63));
  return (v >> 63) ? -magnitude : magnitude;
}

// One bzip2 stream decompressed from memory on demand. Owns its bz_stream.
class BzReader {
 public:
  BzReader(std::string_view in, const char* name) : name_(name) {
    std::memset(&s_, 0, sizeof s_);
    // bzlib takes a non-const pointer but never writes through next_in.
    s_.next_in = const_cast<char*>(in.data());
    // avail_in is an unsigned int, so a block over UINT_MAX bytes is handed over in portions. Read
    // tops it up from rest_; bzlib has moved next_in along by then.
    s_.avail_in = static_cast<unsigned>(std::min<size_t>(in.size(), UINT_MAX));
    rest_ = in.size() - s_.avail_in;
    init_ = BZ2_bzDecompressInit(&s_, 0, 0);
  }
  ~BzReader() {
    if (init_ == BZ_OK) BZ2_bzDecompressEnd(&s_);
  }
  BzReader(const BzReader&) = delete;
  BzReader& operator=(const BzReader&) = delete;

  // Fills exactly `n` bytes at `out`; running out of data is an error.
  Status Read(char* out, size_t n) {
    if (init_ != BZ_OK) return Corrupt(std::string(name_) + " block: bzip2 init failed");
    while (n > 0) {
      if (ended_) return Corrupt(std::string(name_) + " block too short");
      if (s_.avail_in == 0 && rest_ > 0) {
        size_t take = std::min<size_t>(rest_, UINT_MAX);
        s_.avail_in = static_cast<unsigned>(take);
        rest_ -= take;
      }
      unsigned chunk = static_cast<unsigned>(std::min<size_t>(n, 1u << 30));
      s_.next_out = out;
      s_.avail_out = chunk;
      int rc = BZ2_bzDecompress(&s_);
      size_t produced = chunk - s_.avail_out;
      out += produced;
      n -= produced;
      if (rc == BZ_STREAM_END) {
        ended_ = true;
      } else if (rc != BZ_OK) {
        return Corrupt(std::string(name_) + " block: bzip2 error " + std::to_string(rc));
      } else if (produced == 0 && s_.avail_in == 0 && rest_ == 0) {
        // With no input left and nothing produced, another call would change nothing, so this
        // stops an endless loop.
        return Corrupt(std::string(name_) + " block truncated");
      }
    }
    return Status::OK();
  }

  // Checks that the stream ends here, with its checksum intact.
  Status Finish() {
    // An exact Read can fill its output before bzlib reports the end, so ask for one more byte. At
    // a proper end none comes: Read sets ended_ and fails as too short, which counts as success
    // here. A bad checksum fails with ended_ still false, and that error is passed on.
    if (ended_) return Status::OK();
    char extra;
    Status st = Read(&extra, 1);
    if (st.ok()) return Corrupt(std::string(name_) + " block has trailing data");
    return ended_ ? Status::OK() : st;
  }

 private:
  const char* name_;
  bz_stream s_;
  size_t rest_ = 0;  // input beyond what avail_in can describe at once
  int init_ = BZ_CONFIG_ERROR;
  bool ended_ = false;
};

}  // namespace

Result<std::string> ApplyBsdiffPatch(std::string_view old, std::string_view patch, int64_t max_new_size) {
  if (patch.size() < kHeaderSize || std::memcmp(patch.data(), kMagic, 8) != 0)
    return Corrupt("bad header");
  const auto* head = reinterpret_cast<const unsigned char*>(patch.data());
  const int64_t ctrl_len = ReadOfft(head + 8);
  const int64_t diff_len = ReadOfft(head + 16);
  const int64_t new_size = ReadOfft(head + 24);
  const uint64_t body = patch.size() - kHeaderSize;
  if (ctrl_len < 0 || diff_len < 0 || new_size < 0) return Corrupt("negative length in header");
  // With body 100, ctrl_len 60 and diff_len 50, 50 > 40 is refused. The first test shows that
  // ctrl_len fits, so the subtraction cannot wrap.
  if (static_cast<uint64_t>(ctrl_len) > body || static_cast<uint64_t>(diff_len) > body - ctrl_len)
    return Corrupt("block lengths exceed the patch");
  if (new_size > max_new_size) return Corrupt("new size " + std::to_string(new_size) + " too large");

  std::string out(static_cast<size_t>(new_size), '\0');
  const int64_t old_size = static_cast<int64_t>(old.size());
  BzReader ctrl(patch.substr(kHeaderSize, ctrl_len), "control");
  BzReader diff(patch.substr(kHeaderSize + ctrl_len, diff_len), "diff");
  // The header has no length for the extra block; it is whatever remains.
  BzReader extra(patch.substr(kHeaderSize + ctrl_len + diff_len), "extra");

  int64_t old_pos = 0, new_pos = 0;
  while (new_pos < new_size) {
    unsigned char triple[24];
    QX_RETURN_IF_ERROR(ctrl.Read(reinterpret_cast<char*>(triple), sizeof triple));
    const int64_t add_len = ReadOfft(triple);
    const int64_t copy_len = ReadOfft(triple + 8);
    const int64_t seek = ReadOfft(triple + 16);
    if (add_len < 0 || copy_len < 0) return Corrupt("negative length in control");

    // Diff bytes are added to the old bytes under them; positions outside the
    // old file add nothing.
    if (add_len > new_size - new_pos) return Corrupt("diff runs past the new size");
    int64_t old_end = 0;
    if (__builtin_add_overflow(old_pos, add_len, &old_end)) return Corrupt("old position overflows");
    QX_RETURN_IF_ERROR(diff.Read(out.data() + new_pos, static_cast<size_t>(add_len)));
    // The old position may lie before or past the old file. With old_pos -2, add_len 5 and
    // old_size 10, j runs from 0 to 2 and lands from new_pos + 2 on; the first two diff bytes stay
    // as they are.
    const int64_t lo = std::max<int64_t>(old_pos, 0);
    const int64_t hi = std::min(old_end, old_size);
    for (int64_t j = lo; j < hi; ++j) out[new_pos + (j - old_pos)] += old[j];
    new_pos += add_len;
    old_pos = old_end;

    if (copy_len > new_size - new_pos) return Corrupt("extra runs past the new size");
    QX_RETURN_IF_ERROR(extra.Read(out.data() + new_pos, static_cast<size_t>(copy_len)));
    new_pos += copy_len;
    if (__builtin_add_overflow(old_pos, seek, &old_pos)) return Corrupt("old position overflows");
  }
  QX_RETURN_IF_ERROR(ctrl.Finish());
  QX_RETURN_IF_ERROR(diff.Finish());
  QX_RETURN_IF_ERROR(extra.Finish());
  return out;
}

}  // namespace qx
