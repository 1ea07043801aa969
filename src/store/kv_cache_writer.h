// Creates and fills verdict cache files in the layout SimpleKVCacheR reads
// (see store/kv_cache.h). The scan never writes the cache; this serves the
// qx_cache_writer tool and tests.
#pragma once

#include <string>
#include <vector>

#include "util/status.h"

namespace qx::store {

struct CacheEntry {
  std::string key;    // a file's MD5, 32 lowercase hexadecimal digits
  std::string value;  // "b" or "w"
};

// Creates the file (permission 0600) and its bucket "main" when missing, then
// stores every entry in one transaction; an existing key takes the new value.
// Not for a file this process also holds open through SimpleKVCacheR.
Status WriteCacheEntries(const std::string& path, const std::vector<CacheEntry>& entries);

}  // namespace qx::store
