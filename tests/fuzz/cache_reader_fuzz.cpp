// libFuzzer target for the verdict-cache reader: the input is the cache file.
// A damaged file may be refused, never fault this process.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/kv_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/qx_cache_fuzz_XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  const std::string path = dir + "/cache.db";
  unlink(path.c_str());
  unlink((path + "-lock").c_str());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  chmod(path.c_str(), 0600);
  qx::store::SimpleKVCacheR cache(path);
  if (cache.Ping().ok()) {
    for (const char* key : {"0cc175b9c0f1b6a831c399e269772661", "00000000000000000000000000000000",
                            "ffffffffffffffffffffffffffffffff", ""})
      (void)cache.Get(key);
  }
  return 0;
}
