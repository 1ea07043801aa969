/*
 * Plain substring scans over page text that build no tokens and allocate nothing.
 * ContainsAnyNoCase tries its needles one by one through ContainsNoCase, ContainsAny does the same
 * with exact case, and both stop at the first hit. ContainsFreeWordNoCase does its own scan
 * because it needs the position of a hit to look at the neighbouring characters. The
 * case-insensitive tests lower only the page text, so their needles must already be lower case.
 */
#include "flow/page_gate.h"

#include <cctype>
#include <cstring>

namespace qx::flow::page {

bool ContainsNoCase(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  if (hay.size() < needle.size()) return false;
  const char first_lower = needle[0];
  const char first_upper = static_cast<char>(std::toupper(static_cast<unsigned char>(first_lower)));
  const char* p = hay.data();
  // One past the last position where the needle still fits, so hit[k] below stays inside hay.
  const char* const end = hay.data() + hay.size() - needle.size() + 1;
  while (p < end) {
    // Jump to the next possible first byte in either case.
    const void* a = std::memchr(p, first_lower, static_cast<size_t>(end - p));
    const void* b = first_upper == first_lower ? nullptr : std::memchr(p, first_upper, static_cast<size_t>(end - p));
    const char* hit = static_cast<const char*>(a);
    if (b != nullptr && (hit == nullptr || static_cast<const char*>(b) < hit)) hit = static_cast<const char*>(b);
    if (hit == nullptr) return false;
    size_t k = 1;
    while (k < needle.size() && std::tolower(static_cast<unsigned char>(hit[k])) == needle[k]) ++k;
    if (k == needle.size()) return true;
    // Moving on by one byte only keeps overlapping candidates: "aab" is found in "aaab".
    p = hit + 1;
  }
  return false;
}

bool ContainsAnyNoCase(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles)
    if (ContainsNoCase(hay, n)) return true;
  return false;
}

bool ContainsAny(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles)
    if (hay.find(n) != std::string_view::npos) return true;
  return false;
}

bool ContainsFreeWordNoCase(std::string_view hay, std::string_view word) {
  size_t from = 0;
  while (from < hay.size()) {
    const std::string_view rest = hay.substr(from);
    size_t at = std::string_view::npos;
    // ContainsNoCase answers only yes/no; find the position with a short scan.
    for (size_t i = 0; i + word.size() <= rest.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(rest[i]);
      // Reads word[0], so the word must not be empty.
      if (std::tolower(c) != static_cast<unsigned char>(word[0])) continue;
      size_t k = 1;
      while (k < word.size() && std::tolower(static_cast<unsigned char>(rest[i + k])) == word[k]) ++k;
      if (k == word.size()) {
        at = i;
        break;
      }
    }
    if (at == std::string_view::npos) return false;
    const size_t abs = from + at;
    const char before = abs > 0 ? hay[abs - 1] : ' ';
    const char after = abs + word.size() < hay.size() ? hay[abs + word.size()] : ' ';
    // A dot counts only in front: "conn.execute(" is passed over, "execute(" matches. The text's
    // edges read as blanks.
    const bool ident_before = std::isalnum(static_cast<unsigned char>(before)) || before == '_' || before == '.';
    const bool ident_after = std::isalnum(static_cast<unsigned char>(after)) || after == '_';
    if (!ident_before && !ident_after) return true;
    from = abs + 1;
  }
  return false;
}

}  // namespace qx::flow::page
