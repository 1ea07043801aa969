// The fuzzy-hash rule list: the ssdeep (spamsum) hash of a buffer, our own
// similarity score of two hashes, and the CSV list of known shells' hashes.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace qx::rules {

// One entry of the fuzzy-hash list.
struct SsdeepRecord {
  std::string Language;
  std::string Catagory;
  std::string CatagoryCN;
  std::string Hash;
  int64_t SsdeepId = 0;
  bool operator==(const SsdeepRecord&) const = default;
};

// "blocksize:first:second". Fails with "Too small data size" under 4096
// bytes and "Too small block size" when even block size 3 gives a first
// signature shorter than 32 characters.
Result<std::string> FuzzyHash(std::string_view data);

// A hash split into its parts, so list entries are parsed once.
struct ParsedSsdeep {
  int64_t block_size = 0;
  std::string first;
  std::string second;
};

// "empty string" or "invalid ssdeep format" for malformed text.
Result<ParsedSsdeep> ParseSsdeep(std::string_view text);

// False when the block sizes are neither equal nor a factor of two apart, in
// which case the score is 0 whatever the signatures.
bool BlockSizesComparable(const ParsedSsdeep& a, const ParsedSsdeep& b);

// Similarity 0..100. The matcher passes the list entry as `a` and the file's
// hash as `b`. Two empty signatures score 0.
int SsdeepCompare(const ParsedSsdeep& a, const ParsedSsdeep& b);
Result<int> SsdeepCompare(std::string_view a, std::string_view b);

// Reads the CSV list. The first record fixes the field count; any other
// count or bad quoting fails the whole load. Records with fewer than four
// fields are passed over; the hash text is not validated here.
Result<std::vector<SsdeepRecord>> LoadSsdeepRules(std::string_view csv);
Result<std::vector<SsdeepRecord>> LoadSsdeepRules(std::istream& in);

}  // namespace qx::rules
