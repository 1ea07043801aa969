// Applies bsdiff 4.0 patches ("BSDIFF40": a 32-byte header, then bzip2
// streams of control triples, diff bytes and extra bytes) in memory. Patches
// come from the network, so every length and offset is checked before use: a
// malformed patch is an error, never a read or write out of bounds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/status.h"

namespace qx {

// The largest result ApplyBsdiffPatch builds unless told otherwise.
inline constexpr int64_t kMaxPatchedSize = int64_t{512} << 20;

// The new bytes that `patch` makes of `old`. A header announcing more than
// `max_new_size` bytes is refused before anything is allocated.
Result<std::string> ApplyBsdiffPatch(std::string_view old, std::string_view patch,
                                     int64_t max_new_size = kMaxPatchedSize);

}  // namespace qx
