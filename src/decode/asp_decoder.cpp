/*
 * Runs the script-block decoder over a stream and collects its text in the caller's string. The
 * file entry opens the path in binary and hands over to the stream entry, which wraps the string
 * in a small stream buffer. Text lands there as it is written, so it survives an exception part
 * way.
 */
#include "decode/asp_decoder.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <streambuf>

#include "decode/asp_decode.h"
#include "util/log.h"

namespace qx::decode {
namespace {

// Appends whatever is written to a string.
class StringAppendBuf final : public std::streambuf {
 public:
  explicit StringAppendBuf(std::string* out) : out_(out) {}

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) out_->push_back(traits_type::to_char_type(c));
    // Returning eof would signal failure, so a call that passes eof, with nothing to store, is
    // answered with another value.
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    out_->append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::string* out_;
};

}  // namespace

Status ASPDecode::DecodeFromStream(Context&, std::istream& in, std::string* out) {
  StringAppendBuf buf(out);
  std::ostream sink(&buf);
  AspDecodeOptions options;
  options.CodePage = kCodePage;
  try {
    AspDecode(options, in, sink);
  } catch (const std::exception& e) {
    // Only exhaustion can get here; what was decoded so far still counts.
    spdlog::debug("[decoder] asp decode: {}", e.what());
  }
  return Status::OK();
}

Status ASPDecode::DecodeFromFile(Context& ctx, const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return Status::Error("open " + path + ": " + std::strerror(errno));
  return DecodeFromStream(ctx, in, out);
}

}  // namespace qx::decode
