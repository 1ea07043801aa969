/*
 * Compresses and decompresses whole buffers in memory with zlib. The four public functions differ
 * only in the window bits, which select the gzip or zlib wrapper, and in the name put in error
 * texts. Bad input to decompression comes back as a Status, while a failed zlib setup or lack of
 * memory throws std::bad_alloc.
 */
#include "cloud/compress.h"

#include <zlib.h>

#include <new>

namespace qx::cloud {

namespace {

// windowBits: 15 for zlib, 15 + 16 for gzip.
constexpr int kZlibWindow = 15;
constexpr int kGzipWindow = 15 + 16;

std::string Deflate(std::string_view data, int window_bits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
  std::string out;
  // The bound depends on the stream's parameters, so it is asked for after deflateInit2. The
  // string is cut to the real length below.
  out.resize(deflateBound(&zs, data.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // deflateBound leaves room for the whole stream, so one call finishes it.
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::bad_alloc();
  return out;
}

// Inflates chunk by chunk until the stream's end mark. Empty input makes no progress and ends as
// "unexpected EOF". Bytes after the end mark are not looked at.
Result<std::string> Inflate(std::string_view data, int window_bits, const char* what, size_t max_out) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) throw std::bad_alloc();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const size_t produced = sizeof chunk - zs.avail_out;
    // out never exceeds max_out, so the subtraction cannot wrap. With max_out 100 and 90 bytes
    // held, a chunk of 10 fits and one of 11 is refused before it is appended.
    if (produced > max_out - out.size()) {
      inflateEnd(&zs);
      return Status::Error(std::string(what) + ": more than " + std::to_string(max_out) + " bytes");
    }
    out.append(chunk, produced);
    // A full chunk may mean that more output is waiting inside zlib, so used-up input counts as a
    // cut-off stream only when the chunk has room left.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      rc = Z_BUF_ERROR;  // input ended before the stream did
      break;
    }
  } while (rc != Z_STREAM_END);
  std::string msg = zs.msg ? zs.msg : "";
  inflateEnd(&zs);
  if (rc == Z_STREAM_END) return out;
  if (rc == Z_BUF_ERROR) return Status::Error(std::string(what) + ": unexpected EOF");
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  return Status::Error(std::string(what) + ": " + (msg.empty() ? "invalid data" : msg));
}

}  // namespace

std::string gzipBytes(std::string_view data) { return Deflate(data, kGzipWindow); }

Result<std::string> GunzipBytes(std::string_view data, size_t max_out) {
  return Inflate(data, kGzipWindow, "gzip", max_out);
}

std::string ZlibCompress(std::string_view data) { return Deflate(data, kZlibWindow); }

Result<std::string> ZlibDecompress(std::string_view data, size_t max_out) {
  return Inflate(data, kZlibWindow, "zlib", max_out);
}

}  // namespace qx::cloud
