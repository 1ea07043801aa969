// zlib streams for request and answer bodies: gzip for uploads, the plain
// zlib format for the PHP decode exchange.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/status.h"

namespace qx::cloud {

// One gzip stream at the default compression level.
std::string gzipBytes(std::string_view data);
// Largest decompressed answer: bodies come from the network, and a small
// stream can expand a thousandfold.
inline constexpr size_t kMaxInflated = size_t{64} << 20;

// Decompresses one complete gzip stream of at most `max_out` bytes.
Result<std::string> GunzipBytes(std::string_view data, size_t max_out = kMaxInflated);

// One zlib stream at the default compression level.
std::string ZlibCompress(std::string_view data);
// Decompresses one complete zlib stream of at most `max_out` bytes.
Result<std::string> ZlibDecompress(std::string_view data, size_t max_out = kMaxInflated);

}  // namespace qx::cloud
