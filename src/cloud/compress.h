// zlib streams for request and answer bodies: gzip for uploads, the plain
// zlib format for the PHP decode exchange.
#pragma once

#include <string>
#include <string_view>

#include "util/status.h"

namespace qx::cloud {

// One gzip stream at the default compression level.
std::string gzipBytes(std::string_view data);
// Decompresses one complete gzip stream.
Result<std::string> GunzipBytes(std::string_view data);

// One zlib stream at the default compression level.
std::string ZlibCompress(std::string_view data);
// Decompresses one complete zlib stream.
Result<std::string> ZlibDecompress(std::string_view data);

}  // namespace qx::cloud
