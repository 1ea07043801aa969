// qx_cache_writer CACHE [MD5 VERDICT]...
//
// Writes verdicts into a local verdict cache file (created when missing).
// VERDICT is "b" (web shell) or "w" (clean). Without pairs on the command
// line, reads lines "MD5 VERDICT" (tab or spaces between) from standard
// input; blank lines and lines starting with "#" are skipped.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "store/kv_cache_writer.h"

namespace {

constexpr char kUsage[] = "usage: qx_cache_writer CACHE [MD5 b|w]...  (pairs from stdin when none given)\n";

bool isMd5(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Appends the pair, or explains on standard error why it is refused.
bool addEntry(const std::string& md5, const std::string& verdict, const std::string& where,
              std::vector<qx::store::CacheEntry>* out) {
  if (!isMd5(md5)) {
    std::cerr << where << "not an MD5 (32 lowercase hex digits): " << md5 << "\n";
    return false;
  }
  if (verdict != "b" && verdict != "w") {
    std::cerr << where << "verdict must be b or w: " << verdict << "\n";
    return false;
  }
  out->push_back({md5, verdict});
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string path = argv[1];
  std::vector<qx::store::CacheEntry> entries;
  if (argc > 2) {
    for (int i = 2; i < argc; i += 2)
      if (!addEntry(argv[i], argv[i + 1], "", &entries)) return 2;
  } else {
    std::string line;
    for (int lineno = 1; std::getline(std::cin, line); ++lineno) {
      std::istringstream fields(line);
      std::string md5, verdict, extra;
      if (!(fields >> md5) || md5[0] == '#') continue;
      fields >> verdict;
      const std::string where = "line " + std::to_string(lineno) + ": ";
      if (fields >> extra) {
        std::cerr << where << "expected MD5 and verdict\n";
        return 2;
      }
      if (!addEntry(md5, verdict, where, &entries)) return 2;
    }
  }
  if (qx::Status st = qx::store::WriteCacheEntries(path, entries); !st.ok()) {
    std::cerr << "qx_cache_writer: " << st.ToString() << "\n";
    return 1;
  }
  std::cout << entries.size() << " entries written to " << path << "\n";
  return 0;
}
