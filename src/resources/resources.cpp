/*
 * Serves embedded files by name, either as a stream or as one string. Open and ReadAll look the
 * entry up with Find and pass it to OpenEntry and ReadEntry, where a size of zero selects the
 * stored bytes as they are and another size selects inflating. A GzipStream needs a successful
 * Init before the first read; after that, each refill inflates up to 32 KiB. Neither stream copies
 * its input, so the stored bytes must outlive it.
 */
#include "resources/resources.h"

#include <fmt/format.h>
#include <zlib.h>

#include <array>

namespace qx::resources {
namespace {

// Reads the stored bytes in place; seekable so loaders may rewind.
class MemoryBuf : public std::streambuf {
 public:
  explicit MemoryBuf(std::string_view data) {
    char* p = const_cast<char*>(data.data());  // never written: no overflow/putback
    setg(p, p, p + data.size());
  }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    off_type base = 0;
    if (dir == std::ios_base::cur) base = gptr() - eback();
    if (dir == std::ios_base::end) base = egptr() - eback();
    const off_type target = base + off;
    // Offsets count from the start of the data, and the end itself is a valid target. In a 10-byte
    // buffer read up to 4, -6 from the current position gives -2 and is refused, leaving the
    // position as it was, while 0 from the end gives 10.
    if (target < 0 || target > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }
  int_type pbackfail(int_type) override { return traits_type::eof(); }
};

// Inflates a gzip member on demand. A data or checksum error is remembered
// and marks the owning stream bad, since a streambuf cannot report it itself.
class GzipBuf : public std::streambuf {
 public:
  GzipBuf(std::string_view data, std::istream* owner) : owner_(owner) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
  }
  ~GzipBuf() override {
    if (initialized_) inflateEnd(&zs_);
  }
  // The get area points into buf_ and zlib keeps the addresses of zs_ and header_, so a copy would
  // refer to the wrong object and end the same inflate state twice.
  GzipBuf(const GzipBuf&) = delete;
  GzipBuf& operator=(const GzipBuf&) = delete;

  // Reads and checks the gzip header without producing data.
  Status Init() {
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return Status::Error("gzip: cannot initialise decompression");
    initialized_ = true;
    inflateGetHeader(&zs_, &header_);
    zs_.next_out = reinterpret_cast<Bytef*>(buf_.data());
    zs_.avail_out = static_cast<uInt>(buf_.size());
    const int rc = inflate(&zs_, Z_BLOCK);  // returns right after the header
    // The return code cannot decide this: a header cut off after 5 bytes still gives Z_OK, because
    // input was consumed. zlib sets done to 1 once the whole header has been read.
    if (header_.done != 1) {
      const char* cause = (rc == Z_OK || rc == Z_BUF_ERROR) ? "unexpected end of data"
                                                           : (zs_.msg ? zs_.msg : "damaged data");
      status_ = Status::Wrap(Status::Error(cause), "gzip: invalid header");
      return status_;
    }
    setg(buf_.data(), buf_.data(), buf_.data() + (buf_.size() - zs_.avail_out));
    return Status::OK();
  }

  const Status& status() const { return status_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // Loops because inflate may consume input and return Z_OK without producing a byte, which must
    // not look like end of file.
    while (!ended_ && status_.ok()) {
      zs_.next_out = reinterpret_cast<Bytef*>(buf_.data());
      zs_.avail_out = static_cast<uInt>(buf_.size());
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      const std::size_t produced = buf_.size() - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK) {
        // Output space is fresh on each round, so Z_BUF_ERROR here means the input ran out before
        // the gzip trailer.
        const char* cause = rc == Z_BUF_ERROR ? "unexpected end of data" : (zs_.msg ? zs_.msg : "damaged data");
        status_ = Status::Wrap(Status::Error(cause), "gzip");
      }
      // Bytes produced before an error are handed out first; the next call then skips the loop and
      // sets badbit.
      if (produced > 0) {
        setg(buf_.data(), buf_.data(), buf_.data() + produced);
        return traits_type::to_int_type(*gptr());
      }
    }
    if (!status_.ok()) owner_->setstate(std::ios_base::badbit);
    return traits_type::eof();
  }

 private:
  std::istream* owner_;
  z_stream zs_{};
  gz_header header_{};
  bool initialized_ = false;
  bool ended_ = false;
  Status status_;
  std::array<char, 32 * 1024> buf_;
};

class MemoryStream : public std::istream {
 public:
  explicit MemoryStream(std::string_view data) : std::istream(nullptr), buf_(data) { rdbuf(&buf_); }

 private:
  MemoryBuf buf_;
};

class GzipStream : public std::istream {
 public:
  // The base starts with a null buffer because buf_ is not constructed yet, which sets badbit; the
  // rdbuf call clears it.
  explicit GzipStream(std::string_view data) : std::istream(nullptr), buf_(data, this) { rdbuf(&buf_); }
  Status Init() { return buf_.Init(); }
  const Status& status() const { return buf_.status(); }

 private:
  GzipBuf buf_;
};

Status NotFound(std::string_view name) { return Status::Error(fmt::format("Asset {} not found", name)); }

}  // namespace

std::span<const StaticFileEntry> StaticFiles() {
  return {detail::kStaticFiles, detail::kStaticFileCount};
}

// The result points into the static table, so it stays valid and is not to be freed; null means no
// such name.
const StaticFile* Find(std::string_view name) {
  for (const StaticFileEntry& e : StaticFiles()) {
    if (e.name == name) return &e.file;
  }
  return nullptr;
}

Result<std::unique_ptr<std::istream>> OpenEntry(const StaticFile& file) {
  if (file.size == 0) return std::unique_ptr<std::istream>(std::make_unique<MemoryStream>(file.data));
  auto stream = std::make_unique<GzipStream>(file.data);
  QX_RETURN_IF_ERROR(stream->Init());
  return std::unique_ptr<std::istream>(std::move(stream));
}

Result<std::string> ReadEntry(const StaticFile& file) {
  if (file.size == 0) return std::string(file.data);
  GzipStream stream(file.data);
  QX_RETURN_IF_ERROR(stream.Init());
  std::string out;
  out.reserve(static_cast<std::size_t>(file.size));
  std::array<char, 32 * 1024> buf;
  // A short last read sets failbit, so gcount keeps its bytes: 70000 bytes arrive as 32768, 32768
  // and 4464, then 0 ends the loop.
  while (stream.read(buf.data(), buf.size()) || stream.gcount() > 0) {
    out.append(buf.data(), static_cast<std::size_t>(stream.gcount()));
  }
  // The loop ends the same way on damage as at a proper end; just the status tells them apart and
  // keeps partial content from being returned.
  QX_RETURN_IF_ERROR(stream.status());
  return out;
}

Result<std::unique_ptr<std::istream>> Open(std::string_view name) {
  const StaticFile* file = Find(name);
  if (!file) return NotFound(name);
  return OpenEntry(*file);
}

Result<std::string> ReadAll(std::string_view name) {
  const StaticFile* file = Find(name);
  if (!file) return NotFound(name);
  return ReadEntry(*file);
}

}  // namespace qx::resources
