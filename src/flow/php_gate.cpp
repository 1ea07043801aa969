// The cheap test before a PHP parse: one pass over the bytes for request
// sources, sinks and obfuscation markers, compared without case as PHP
// compares names. Most legitimate files lack a source or a sink and are
// never parsed.
#include <array>
#include <cctype>
#include <string_view>
#include <vector>

#include "flow/analyzers.h"

namespace qx::flow {
namespace {

enum Kind : unsigned { kSource = 1, kSink = 2, kCodeSink = 4, kObfuscation = 8 };

struct Needle {
  std::string_view text;  // lower case
  unsigned kind;
  bool call;              // must be followed by optional blanks and '(' (a call, not a word in prose)
};

constexpr Needle kNeedles[] = {
    {"$_get", kSource, false},          {"$_post", kSource, false},
    {"$_request", kSource, false},      {"$_cookie", kSource, false},
    {"$_server", kSource, false},       {"$_files", kSource, false},
    {"$http_", kSource, false},         {"getenv", kSource, true},
    {"php://input", kSource, false},    {"getallheaders", kSource, true},
    {"apache_request_headers", kSource, true}, {"filter_input", kSource, false},
    {"_get'", kSource, false},          {"_post'", kSource, false},
    {"_get\"", kSource, false},         {"_post\"", kSource, false},
    {"_request'", kSource, false},      {"_cookie'", kSource, false},
    {"eval", kSink | kCodeSink, true},  {"assert", kSink | kCodeSink, true},
    {"create_function", kSink | kCodeSink, true}, {"preg_replace", kSink | kCodeSink, true},
    {"system", kSink | kCodeSink, true}, {"exec", kSink | kCodeSink, true},
    {"passthru", kSink | kCodeSink, true}, {"popen", kSink | kCodeSink, true},
    {"proc_open", kSink | kCodeSink, true}, {"pcntl_exec", kSink | kCodeSink, true},
    {"call_user_func", kSink | kCodeSink, false}, {"array_map", kSink, true},
    {"array_filter", kSink, true},      {"array_walk", kSink, false},
    {"usort", kSink, true},             {"uasort", kSink, true},
    {"uksort", kSink, true},            {"register_shutdown_function", kSink | kCodeSink, true},
    {"register_tick_function", kSink | kCodeSink, true}, {"ob_start", kSink | kCodeSink, true},
    {"reflectionfunction", kSink | kCodeSink, false}, {"file_put_contents", kSink, true},
    {"fwrite", kSink, true},            {"fputs", kSink, true},
    {"move_uploaded_file", kSink, true}, {"`", kSink, false},
    {"include", kSink, false},          {"require", kSink, false},
    {"extract", kSink, true},           {"parse_str", kSink, true},
    {"$$", kSink, false},               {"${", kSink, false},
    {"array_diff_ukey", kSink | kCodeSink, true}, {"array_intersect_ukey", kSink | kCodeSink, true},
    {"iterator_apply", kSink | kCodeSink, true}, {"filter_var", kSink, true},
    {"preg_filter", kSink | kCodeSink, true}, {"mb_ereg", kSink | kCodeSink, false},
    {"base64_decode", kObfuscation, true}, {"gzinflate", kObfuscation, true},
    {"gzuncompress", kObfuscation, true}, {"gzdecode", kObfuscation, true},
    {"str_rot13", kObfuscation, true},  {"strrev", kObfuscation, true},
    {"\\x", kObfuscation, false},       {"chr", kObfuscation, true},
    {"hex2bin", kObfuscation, true},    {"convert_uudecode", kObfuscation, true},
    {"pack", kObfuscation, true},       {"str_replace", kObfuscation, true},
    {"urldecode", kObfuscation, true},  {"rawurldecode", kObfuscation, true},
    {"shell_exec", kSink | kCodeSink, true}, {"fromcallable", kSink | kCodeSink, true},
    {"copy", kSink, true},              {"fsockopen", kSink, true},
};

struct Table {
  std::array<std::vector<unsigned char>, 256> by_first;
  Table() {
    for (unsigned char i = 0; i < sizeof kNeedles / sizeof kNeedles[0]; ++i)
      by_first[static_cast<unsigned char>(kNeedles[i].text[0])].push_back(i);
  }
};

inline unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool IsWordByte(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

}  // namespace

bool PhpWorthParsing(std::string_view text) {
  static const Table table;
  unsigned seen = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = Lower(p[i]);
    // A variable function call: $name(...) or ...](...)
    if (c == '$' || c == ']') {
      size_t j = i + 1;
      if (c == '$')
        while (j < n && IsWordByte(p[j])) ++j;
      if (j > i + 1 || c == ']') {
        // $name{3}: a character picked out of a string table.
        if (c == '$' && j + 1 < n && p[j] == '{' && p[j + 1] >= '0' && p[j + 1] <= '9') seen |= kObfuscation;
        while (j < n && (p[j] == ' ' || p[j] == '\t')) ++j;
        if (j < n && p[j] == '(') seen |= kSink | kCodeSink;
      }
    }
    // Names split into literals ('cr'.'eate', "ev"."al") or XORed ("a"^"b").
    if ((c == '\'' || c == '"') && i + 3 < n && (p[i + 1] == '.' || p[i + 1] == '^') && p[i + 2] == c &&
        ((i > 0 && IsWordByte(p[i - 1]) && IsWordByte(p[i + 3])) || p[i + 1] == '^'))
      seen |= kObfuscation;
    for (unsigned char index : table.by_first[c]) {
      const Needle& needle = kNeedles[index];
      if ((seen & needle.kind) == needle.kind) continue;
      if (needle.text.size() > n - i) continue;
      bool match = true;
      for (size_t k = 1; k < needle.text.size() && match; ++k)
        match = Lower(p[i + k]) == static_cast<unsigned char>(needle.text[k]);
      if (!match) continue;
      if (needle.call) {
        if (i > 0 && (IsWordByte(p[i - 1]) || p[i - 1] == '$' || p[i - 1] == '>')) continue;  // part of a name
        size_t j = i + needle.text.size();
        while (j < n && (p[j] == ' ' || p[j] == '\t' || p[j] == '\n' || p[j] == '\r')) ++j;
        if (j >= n || p[j] != '(') {
          // Quoted names count too: 'assert' handed over as a callable.
          if (!(i > 0 && (p[i - 1] == '\'' || p[i - 1] == '"'))) continue;
        }
      }
      seen |= needle.kind;
    }
    if (((seen & kSource) && (seen & kSink)) || ((seen & kCodeSink) && (seen & kObfuscation))) return true;
  }
  return false;
}

}  // namespace qx::flow
