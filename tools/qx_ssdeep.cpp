// qx_ssdeep hash                   reads file paths from stdin, prints "HASH<TAB>PATH"
//                                  ("-" when the file has no fuzzy hash)
// qx_ssdeep match LIST THRESHOLD   reads file paths from stdin, prints
//                                  "SCORE<TAB>ID<TAB>PATH" for every record of LIST
//                                  (an ssdeep.rule file) scoring at least THRESHOLD
//
// The fuzzy-hash list generator (bench/ssdeep_list.py) drives this tool so that
// records and the benign check use exactly the hash and score of the scanner:
// the first 2 MiB of a file, the list entry compared first.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "rules/ssdeep.h"

namespace {

constexpr size_t kMaxHashBytes = 2097152;

bool ReadHead(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(kMaxHashBytes, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<size_t>(in.gcount()));
  return !in.bad();
}

std::string HashOf(const std::string& path) {
  std::string data;
  if (!ReadHead(path, data)) return {};
  qx::Result<std::string> hash = qx::rules::FuzzyHash(data);
  return hash.ok() ? *hash : std::string();
}

int Hash() {
  std::string path;
  while (std::getline(std::cin, path)) {
    std::string hash = HashOf(path);
    std::cout << (hash.empty() ? "-" : hash) << '\t' << path << '\n';
  }
  return 0;
}

int Match(const std::string& list_path, int threshold) {
  std::ifstream in(list_path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  qx::Result<std::vector<qx::rules::SsdeepRecord>> records = qx::rules::LoadSsdeepRules(text);
  if (!records.ok()) {
    std::cerr << "qx_ssdeep: " << list_path << ": " << records.status().ToString() << "\n";
    return 1;
  }
  std::vector<qx::rules::ParsedSsdeep> parsed;
  std::vector<int64_t> ids;
  for (const auto& r : *records) {
    qx::Result<qx::rules::ParsedSsdeep> p = qx::rules::ParseSsdeep(r.Hash);
    if (!p.ok()) continue;
    parsed.push_back(*p);
    ids.push_back(r.SsdeepId);
  }
  std::string path;
  while (std::getline(std::cin, path)) {
    std::string hash = HashOf(path);
    if (hash.empty()) continue;
    qx::Result<qx::rules::ParsedSsdeep> file = qx::rules::ParseSsdeep(hash);
    if (!file.ok()) continue;
    for (size_t i = 0; i < parsed.size(); ++i) {
      if (!qx::rules::BlockSizesComparable(parsed[i], *file)) continue;
      int score = qx::rules::SsdeepCompare(parsed[i], *file);
      if (score >= threshold) std::cout << score << '\t' << ids[i] << '\t' << path << '\n';
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "hash" && argc == 2) return Hash();
  if (cmd == "match" && argc == 4) return Match(argv[2], std::atoi(argv[3]));
  std::cerr << "usage: qx_ssdeep hash < paths\n       qx_ssdeep match LIST THRESHOLD < paths\n";
  return 2;
}
