// The cheap test before a PHP parse: one pass over the bytes for request
// sources, sinks and obfuscation markers, compared without case as PHP
// compares names. Most legitimate files lack a source or a sink and are
// never parsed.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <cctype>
#include <string_view>
#include <vector>

#include "flow/analyzers.h"

namespace qx::flow {
namespace {

enum Kind : unsigned {
  kSource = 1,
  kSink = 2,
  kCodeSink = 4,
  kObfuscation = 8,
  kStrongSink = 16,  // runs code or a command or writes a file: rare in legitimate code
  kSpread = 32,      // turns request data into variables, so its flow reaches anywhere in the file
  kRawSource = 64,   // request data as sent, not server facts that pages print everywhere
  kDecoder = 128,    // unpacks a literal: base64, deflate, rot13, hex
  kRunSink = 256,    // runs code or a command
  kEvalSink = 512,   // code built at run time, create_function('', $code): what builds it may lie anywhere
  kEvalCall = 1024,  // eval of a named call's result, eval(decode($a, $b)), in a file of any size
  kEvalLike = 2048,  // runs PHP code it is given
  kVarName = 4096,   // ${expr}: a variable named at run time
  kCharPick = 8192,  // $table[12] . ...: a name spelt out of a string's characters
  kRemote = 16384,   // a fixed remote address: code fetched from it and run is a loader
  kFormField = 32768,  // <input name=..>: under register_globals the field arrives as a variable
  kUpload = 65536,     // stores an uploaded file or copies one
  kStoreSink = kRunSink | kUpload,
  kPeer = 131072,      // opens a network connection: a back-connect shell's commands come from there
  kHidden = kObfuscation | kDecoder | kSpread | kVarName | kCharPick | kFormField | kPeer,
};

struct Needle {
  std::string_view text;  // lower case
  unsigned kind;
  bool call;              // must be followed by optional blanks and '(' (a call, not a word in prose)
  int callback = -1;      // which argument is a callback: a named harmless function there is no sink
};

// One needle or a few to a line, grouped by kind: kept as written.
// clang-format off
constexpr Needle kNeedles[] = {
    {"$_get", kSource | kRawSource, false},          {"$_post", kSource | kRawSource, false},
    {"$_request", kSource | kRawSource, false},      {"$_cookie", kSource | kRawSource, false},
    {"$_server", kSource, false},       {"$_files", kSource | kRawSource, false},
    {"$http_", kSource | kRawSource, false},         {"getenv", kSource, true},
    {"php://input", kSource | kRawSource, false},    {"getallheaders", kSource | kRawSource, true},
    {"apache_request_headers", kSource | kRawSource, true}, {"filter_input", kSource | kRawSource, false},
    {"_get'", kSource | kRawSource, false},          {"_post'", kSource | kRawSource, false},
    {"_get\"", kSource | kRawSource, false},         {"_post\"", kSource | kRawSource, false},
    {"_request'", kSource | kRawSource, false},      {"_cookie'", kSource | kRawSource, false},
    {"eval", kSink | kCodeSink | kStrongSink | kRunSink | kEvalLike, true},  {"assert", kSink | kCodeSink | kStrongSink | kRunSink, true},
    {"create_function", kSink | kCodeSink | kStrongSink | kRunSink | kEvalLike | kEvalSink, true}, {"preg_replace", kSink | kCodeSink, true},
    {"system", kSink | kCodeSink | kStrongSink | kRunSink, true}, {"exec", kSink | kCodeSink | kStrongSink | kRunSink, true},
    {"passthru", kSink | kCodeSink | kStrongSink | kRunSink, true}, {"popen", kSink | kCodeSink | kStrongSink | kRunSink, true},
    {"proc_open", kSink | kCodeSink | kStrongSink | kRunSink, true}, {"pcntl_exec", kSink | kCodeSink | kStrongSink | kRunSink, true},
    {"call_user_func", kSink | kCodeSink, false, 0}, {"array_map", kSink, true, 0},
    {"array_filter", kSink, true, 1},      {"array_walk", kSink, false, 1},
    {"usort", kSink, true, 1},             {"uasort", kSink, true, 1},
    {"uksort", kSink, true, 1},            {"register_shutdown_function", kSink | kCodeSink, true, 0},
    {"register_tick_function", kSink | kCodeSink, true, 0}, {"ob_start", kSink | kCodeSink, true, 0},
    {"reflectionfunction", kSink | kCodeSink, false}, {"file_put_contents", kSink | kCodeSink | kStrongSink, true},
    {"fwrite", kSink | kCodeSink | kStrongSink, true},            {"fputs", kSink | kCodeSink | kStrongSink, true},
    {"move_uploaded_file", kSink | kUpload, true}, {"`", kSink, false},
    {"include", kSink, false},          {"require", kSink, false},
    {"extract", kSink | kSpread, true},           {"parse_str", kSink | kSpread, true},
    {"$$", kSink | kSpread, false},               {"${", kSink | kVarName, false},
    {"array_diff_ukey", kSink | kCodeSink, true}, {"array_intersect_ukey", kSink | kCodeSink, true},
    {"iterator_apply", kSink | kCodeSink, true, 1}, {"filter_var", kSink, true},
    {"preg_filter", kSink | kCodeSink, true}, {"mb_ereg", kSink | kCodeSink, false},
    {"base64_decode", kObfuscation | kDecoder, true}, {"gzinflate", kObfuscation | kDecoder, true},
    {"gzuncompress", kObfuscation | kDecoder, true}, {"gzdecode", kObfuscation | kDecoder, true},
    {"str_rot13", kObfuscation | kDecoder, true},  {"strrev", kObfuscation, true},
    {"\\x", kObfuscation, false},       {"chr", kObfuscation, true},
    {"hex2bin", kObfuscation | kDecoder, true},    {"convert_uudecode", kObfuscation | kDecoder, true},
    {"pack", kObfuscation, true},       {"str_replace", kObfuscation, true},
    {"urldecode", kObfuscation, true},  {"rawurldecode", kObfuscation, true},
    {"shell_exec", kSink | kCodeSink | kStrongSink | kRunSink, true}, {"fromcallable", kSink | kCodeSink, true},
    {"copy", kSink | kUpload, true}, {"mail", kSink, true}, {"yaml_parse", kSink | kCodeSink, false},
    {"registerphpfunctions", kSink | kCodeSink | kRunSink, false},              {"fsockopen", kSink | kPeer, true}, {"socket_create", kPeer, true},
    {"stream_socket_client", kSink | kPeer, true}, {"socket_connect", kSink, true},
    // File-manager operations: on a path the request names whole they are suspicious.
    {"unlink", kSink, true}, {"rmdir", kSink, true}, {"chmod", kSink, true}, {"rename", kSink, true},
    {"readfile", kSink, true},
    // Library methods that take a callable: SQLite user functions, filter iterators.
    {"createfunction", kSink | kCodeSink, false},  {"sqlitecreatefunction", kSink | kCodeSink, false},
    {"callbackfilteriterator", kSink | kCodeSink, false},
    // A lone dollar sign or an escaped one before a name: a variable's name spelt out as text.
    {"\"$\"", kObfuscation, false}, {"'$'", kObfuscation, false}, {"\\$_", kObfuscation, false},
    {"http://", kRemote, false}, {"https://", kRemote, false},
    {"input", kFormField, false}, {"textarea", kFormField, false},  // after '<': a form field
    // More library functions that call back: forward_static_call(_array), the user-compare array functions.
    {"forward_static_call", kSink | kCodeSink, false, 0}, {"array_udiff", kSink | kCodeSink, false},
    {"array_uintersect", kSink | kCodeSink, false}, {"array_diff_uassoc", kSink | kCodeSink, true},
    {"array_intersect_uassoc", kSink | kCodeSink, true}, {"array_reduce", kSink, true, 1},
};
// clang-format on

inline unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

struct Table {
  std::array<std::vector<unsigned char>, 256> by_first;
  // Bloom bits of the first three bytes (lower case) of every needle: most
  // positions of a file are passed over on one look-up.
  std::array<uint64_t, 2048> starts{};
  Table() {
    for (unsigned char i = 0; i < sizeof kNeedles / sizeof kNeedles[0]; ++i) {
      const std::string_view text = kNeedles[i].text;
      by_first[static_cast<unsigned char>(text[0])].push_back(i);
      for (unsigned b = 0; b < 256; ++b) {
        if (text.size() > 1 && Lower(static_cast<unsigned char>(b)) != static_cast<unsigned char>(text[1])) continue;
        for (unsigned c = 0; c < 256; ++c) {
          if (text.size() > 2 && Lower(static_cast<unsigned char>(c)) != static_cast<unsigned char>(text[2]))
            continue;
          const unsigned key = Key(static_cast<unsigned char>(text[0]), b, c);
          starts[key >> 6] |= uint64_t{1} << (key & 63);
        }
      }
    }
  }
  static unsigned Key(unsigned a, unsigned b, unsigned c) { return (a * 0x9E37u ^ b * 0x85EBu ^ c) & 0x1FFFF; }
  // Whether a needle may start at p[i] (p[i] already lower case in `a`).
  bool MayStart(unsigned a, const unsigned char* p, size_t i, size_t n) const {
    const unsigned b = i + 1 < n ? Lower(p[i + 1]) : 0;
    const unsigned c = i + 2 < n ? Lower(p[i + 2]) : 0;
    const unsigned key = Key(a, b, c);
    return (starts[key >> 6] >> (key & 63)) & 1;
  }
};

constexpr std::array<bool, 256> kWordBytes = [] {
  std::array<bool, 256> word{};
  for (unsigned c = 0; c < 256; ++c)
    word[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
  return word;
}();

inline bool IsWordByte(unsigned char c) { return kWordBytes[c]; }

// Bytes that start nothing the gate looks for: blanks and most punctuation.
constexpr std::array<bool, 256> kQuietBytes = [] {
  std::array<bool, 256> quiet{};
  for (unsigned c = 0; c < 256; ++c)
    quiet[c] = !kWordBytes[c] && c != '$' && c != ']' && c != ')' && c != '\'' && c != '"' && c != '`' &&
               c != '\\';
  return quiet;
}();

// Whether the name at `at` follows the keyword `function`: a definition, not a call.
bool DefinesFunction(const unsigned char* p, size_t at) {
  size_t i = at;
  while (i > 0 && (p[i - 1] == ' ' || p[i - 1] == '\t' || p[i - 1] == '&')) --i;
  return i >= 8 && i < at && std::memcmp(p + i - 8, "function", 8) == 0 && (i == 8 || !IsWordByte(p[i - 9]));
}

// Whether the line holding `at` starts as a comment (a doc block, // or #).
bool InCommentLine(const unsigned char* p, size_t at) {
  size_t i = at;
  while (i > 0 && p[i - 1] != '\n') --i;
  while (i < at && (p[i] == ' ' || p[i] == '\t')) ++i;
  return i < at && (p[i] == '*' || p[i] == '#' || (p[i] == '/' && (p[i + 1] == '/' || p[i + 1] == '*')));
}

// Whether the call whose '(' is at `open` takes one quoted literal and nothing else.
bool LiteralArgument(const unsigned char* p, size_t n, size_t open) {
  size_t i = open + 1;
  while (i < n && (p[i] == ' ' || p[i] == '\t')) ++i;
  if (i >= n || (p[i] != '\'' && p[i] != '"')) return false;
  const unsigned char quote = p[i];
  for (++i; i < n && p[i] != quote && p[i] != '\n'; ++i)
    if (p[i] == '\\' || (quote == '"' && p[i] == '$')) return false;
  if (i >= n || p[i] != quote) return false;
  for (++i; i < n && (p[i] == ' ' || p[i] == '\t'); ++i) {
  }
  return i < n && p[i] == ')';
}

// Whether the statement from `at` to its ';' (on the same line) uses no variable.
bool ConstantStatement(const unsigned char* p, size_t n, size_t at) {
  for (size_t i = at; i < n && i < at + 256; ++i) {
    if (p[i] == ';') return true;
    if (p[i] == '$' || p[i] == '\n') return false;
  }
  return false;
}

// The callable names that matter when a callback is handed over as a string.
bool DangerousName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"assert", "eval", "system", "exec", "passthru", "popen",
                                                "proc_open", "create_function", "call_user_func", "include",
                                                "require", "file_put_contents", "fwrite", "unserialize"};
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(Lower(static_cast<unsigned char>(c)));
  for (std::string_view dangerous : kNames)
    if (lower.find(dangerous) != std::string::npos) return true;
  return false;
}

// Start of argument `index` of the call whose '(' is at `open`, or n.
size_t ArgumentStart(const unsigned char* p, size_t n, size_t open, int index) {
  size_t i = open + 1;
  const size_t limit = std::min(n, open + 512);
  int depth = 0;
  for (int arg = 0; i < limit; ++i) {
    if (arg == index && depth == 0) {
      while (i < limit && (p[i] == ' ' || p[i] == '\t' || p[i] == '\n' || p[i] == '\r')) ++i;
      return i;
    }
    for (; i < limit; ++i) {
      const unsigned char c = p[i];
      if (c == '\'' || c == '"') {
        for (++i; i < limit && p[i] != c; ++i)
          if (p[i] == '\\') ++i;
      } else if (c == '(' || c == '[' || c == '{') {
        ++depth;
      } else if (c == ')' || c == ']' || c == '}') {
        if (depth-- == 0) return n;
      } else if (c == ',' && depth == 0) {
        ++arg;
        break;
      }
    }
  }
  return n;
}

// Whether a callback argument is a closure, an array callable or a quoted
// plain function name: array_map('intval', $_POST['ids']) runs no request code.
bool HarmlessCallback(const unsigned char* p, size_t n, size_t open, int index) {
  const size_t at = ArgumentStart(p, n, open, index);
  if (at >= n) return false;
  const auto word = [&](std::string_view w) {
    return at + w.size() < n && std::memcmp(p + at, w.data(), w.size()) == 0 && !IsWordByte(p[at + w.size()]);
  };
  if (p[at] == ')' || word("function") || word("fn") || word("static") || p[at] == '[' ||
      (at + 6 < n && std::memcmp(p + at, "array(", 6) == 0))
    return true;
  if (p[at] != '\'' && p[at] != '"') return false;
  size_t end = at + 1;
  while (end < n && end < at + 128 && p[end] != p[at] && p[end] != '\\' && p[end] != '$') ++end;
  if (end >= n || p[end] != p[at]) return false;
  size_t next = end + 1;
  while (next < n && (p[next] == ' ' || p[next] == '\t')) ++next;
  if (next >= n || (p[next] != ',' && p[next] != ')')) return false;  // 'ass'.'ert'
  return !DangerousName(std::string_view(reinterpret_cast<const char*>(p + at + 1), end - at - 1));
}

// Whether preg_replace's pattern is a literal without the /e modifier.
bool PatternWithoutEval(const unsigned char* p, size_t n, size_t open) {
  size_t i = open + 1;
  while (i < n && (p[i] == ' ' || p[i] == '\t')) ++i;
  if (i + 2 >= n || (p[i] != '\'' && p[i] != '"')) return false;
  const unsigned char quote = p[i];
  const unsigned char delimiter = p[i + 1];
  const unsigned char closing = delimiter == '(' ? ')' : delimiter == '{' ? '}' : delimiter == '[' ? ']'
                                : delimiter == '<' ? '>' : delimiter;
  size_t end = i + 1;
  for (; end < n && end < i + 1024 && p[end] != quote; ++end)
    if (p[end] == '\\') ++end;
  if (end >= n || p[end] != quote) return false;
  size_t last = end;
  while (last > i + 1 && p[last - 1] != closing) --last;
  if (last <= i + 1) return false;
  for (size_t k = last; k < end; ++k)
    if (Lower(p[k]) == 'e' || !std::isalpha(p[k])) return false;
  return true;
}

// Whether the call whose '(' is at `open` takes the result of a named call:
// eval(decode($a, $b)), or of a variable's: eval($d($a)).
bool CallArgument(const unsigned char* p, size_t n, size_t open) {
  size_t i = open + 1;
  while (i < n && (p[i] == ' ' || p[i] == '\t')) ++i;
  if (i < n && p[i] == '$') ++i;
  if (i >= n || !(std::isalpha(p[i]) || p[i] == '_' || p[i] >= 0x80)) return false;
  while (i < n && IsWordByte(p[i])) ++i;
  while (i < n && (p[i] == ' ' || p[i] == '\t')) ++i;
  return i < n && p[i] == '(';
}

// Whether a quoted key starting with HTTP_ follows `at` after '(' or '['.
bool HeaderKey(const unsigned char* p, size_t n, size_t at) {
  size_t i = at;
  if (i < n && (p[i] == '(' || p[i] == '[')) ++i;
  while (i < n && (p[i] == ' ' || p[i] == '\t')) ++i;
  if (i + 6 >= n || (p[i] != '\'' && p[i] != '"')) return false;
  return std::memcmp(p + i + 1, "HTTP_", 5) == 0;
}

// Whether the ')' at `at` closes a cast, (int)($x), rather than a callee: ('sys'.'tem')($x), f()($x).
bool ClosesCast(const unsigned char* p, size_t at) {
  size_t i = at;
  while (i > 0 && (p[i - 1] == ' ' || p[i - 1] == '\t')) --i;
  const size_t end = i;
  while (i > 0 && IsWordByte(p[i - 1])) --i;
  if (i == end || end - i > 7) return false;
  size_t open = i;
  while (open > 0 && (p[open - 1] == ' ' || p[open - 1] == '\t')) --open;
  if (open == 0 || p[open - 1] != '(') return false;
  static constexpr std::string_view kCasts[] = {"int",   "integer", "string", "bool",   "boolean", "float",
                                                "double", "array",  "object", "binary", "unset",   "real"};
  std::string word;
  for (size_t k = i; k < end; ++k) word += static_cast<char>(Lower(p[k]));
  for (std::string_view cast : kCasts)
    if (word == cast) return true;
  return false;
}

// Whether include/require at `at` is the statement keyword.
bool IncludeKeyword(const unsigned char* p, size_t n, size_t at, size_t length) {
  if (at > 0 && (IsWordByte(p[at - 1]) || p[at - 1] == '\'' || p[at - 1] == '"' || p[at - 1] == '$' ||
                 p[at - 1] == '>' || p[at - 1] == ':'))
    return false;
  size_t i = at + length;
  if (i + 5 <= n && std::memcmp(p + i, "_once", 5) == 0) i += 5;
  return i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == '(' || p[i] == '\'' || p[i] == '"');
}

// Whether a backtick opens a command with a variable in it (not an SQL
// name such as `post_id`).
bool CommandBacktick(const unsigned char* p, size_t n, size_t at) {
  if (InCommentLine(p, at)) return false;
  bool closing = false;  // the second of a pair on this line
  for (size_t i = at; i > 0 && p[i - 1] != '\n'; --i) closing ^= p[i - 1] == '`';
  if (closing) return false;
  for (size_t i = at + 1; i < n && i < at + 256; ++i) {
    if (p[i] == '`') return false;
    if (p[i] == '$') return true;
    if (p[i] == '\n') return true;
  }
  return true;
}

// Hits of different kinds pair up only this close in a large file: a request
// value and the sink it reaches sit in one statement or a few in a shell,
// while a framework has superglobals in one method and includes, writes and
// callbacks in another. A small file pairs them across a page.
constexpr size_t kPairDistance = 256;
constexpr size_t kSmallFilePairDistance = 1024;
// Code kept on each side of a pair when only part of a file is parsed.
constexpr size_t kSpanMargin = 1024;
// extract($_POST), parse_str($_SERVER['QUERY_STRING']), foreach ($_GET as $k => $v) $$k = $v.
constexpr size_t kSpreadDistance = 64;

}  // namespace

std::vector<PhpSpan> PhpCandidateSpans(std::string_view text) {
  static const Table table;
  std::vector<PhpSpan> spans;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const size_t distance = n <= kPhpWholeParseBytes ? kSmallFilePairDistance : kPairDistance;
  const size_t margin = kSpanMargin;
  constexpr size_t kNever = static_cast<size_t>(-1);
  size_t last_source = kNever, last_sink = kNever, last_code_sink = kNever, last_obfuscation = kNever,
         last_spread = kNever, last_decoder = kNever, last_strong_sink = kNever, last_remote = kNever,
         last_store = kNever;
  unsigned seen = 0;
  bool whole = false;
  auto near = [&](size_t last, size_t i) { return last != kNever && i - last <= distance; };
  auto pair = [&](size_t a, size_t b) {
    const size_t begin = a > margin ? a - margin : 0;
    const size_t end = std::min(n, b + margin);
    if (!spans.empty() && begin <= spans.back().end) spans.back().end = std::max(spans.back().end, end);
    else spans.push_back({begin, end});
  };
  auto hit = [&](unsigned kind, size_t i) {
    // In a small page a form field is request data (register_globals); a
    // fixed remote address next to code run or a copy may be a loader.
    if (n <= kPhpWholeParseBytes && (((kind & kFormField) && (seen & kStoreSink)) ||
                                     ((kind & kStoreSink) && (seen & kFormField))))
      whole = true;
    if (((kind & kRemote) && last_store != kNever && i - last_store <= kPairDistance) ||
        ((kind & kStoreSink) && last_remote != kNever && i - last_remote <= kPairDistance))
      whole = whole || n <= kPhpWholeParseBytes;
    if ((kind & kSource) && near(last_sink, i)) pair(last_sink, i);
    if ((kind & kSink) && near(last_source, i)) pair(last_source, i);
    if ((kind & kCodeSink) && near(last_obfuscation, i)) pair(last_obfuscation, i);
    if ((kind & kObfuscation) && near(last_code_sink, i)) pair(last_code_sink, i);
    // Code unpacked and run: its packed literal may run far past any margin, so the file is read whole.
    if (((kind & kStrongSink) && near(last_decoder, i)) || ((kind & kDecoder) && near(last_strong_sink, i)))
      whole = true;
    // Request data spread into variables reaches sinks anywhere below.
    if (((kind & kSource) && last_spread != kNever && i - last_spread <= kSpreadDistance) ||
        ((kind & kSpread) && last_source != kNever && i - last_source <= kSpreadDistance))
      whole = true;
    if ((kind & kEvalCall) || ((kind & kEvalSink) && n > kPhpWholeParseBytes)) whole = true;
    // A small script that runs code or a command and hides names may build
    // its request source where no needle sees it: ${$name}[..] with a name
    // picked out of a string table, "\$_PO" . "ST". Parsing it costs little.
    if (n <= kPhpWholeParseBytes && (((kind & kRunSink) && (seen & kHidden)) ||
                                     ((kind & kHidden) && (seen & kRunSink))))
      whole = true;
    seen |= kind;
    if (kind & kSpread) last_spread = i;
    if (kind & kRemote) last_remote = i;
    if (kind & kStoreSink) last_store = i;
    if (kind & kDecoder) last_decoder = i;
    if (kind & kStrongSink) last_strong_sink = i;
    if (kind & kSource) last_source = i;
    if (kind & kSink) last_sink = i;
    if (kind & kCodeSink) last_code_sink = i;
    if (kind & kObfuscation) last_obfuscation = i;
  };
  auto needles = [&](unsigned char c, size_t i) {
    for (unsigned char index : table.by_first[c]) {
      const Needle& needle = kNeedles[index];
      if (needle.text.size() > n - i) continue;
      bool match = true;
      for (size_t k = 1; k < needle.text.size() && match; ++k)
        match = Lower(p[i + k]) == static_cast<unsigned char>(needle.text[k]);
      if (!match) continue;
      unsigned kind = needle.kind;
      if (needle.call) {
        // Part of a name, a method or a static method.
        if (i > 0 && (IsWordByte(p[i - 1]) || p[i - 1] == '$' || p[i - 1] == '>')) continue;
        size_t j = i + needle.text.size();
        while (j < n && (p[j] == ' ' || p[j] == '\t' || p[j] == '\n' || p[j] == '\r')) ++j;
        if (j >= n || p[j] != '(') {
          // Quoted names count too: 'assert' handed over as a callable.
          if (!(i > 0 && (p[i - 1] == '\'' || p[i - 1] == '"'))) continue;
          kind &= ~(kStrongSink | kRunSink | kEvalSink | kEvalLike);  // but 'system' is as often a word in a string
        } else {
          if (DefinesFunction(p, i)) continue;
          if (needle.callback >= 0 && HarmlessCallback(p, n, j, needle.callback)) continue;
          if (needle.text == "preg_replace" && PatternWithoutEval(p, n, j)) continue;
          // SSH2::exec(), exec() in a doc comment, exec('gs --version')
          if ((kind & kStrongSink) && ((i > 0 && p[i - 1] == ':') || InCommentLine(p, i) || LiteralArgument(p, n, j)))
            kind &= ~(kStrongSink | kRunSink | kEvalSink | kEvalLike);
          if ((kind & kEvalLike) && CallArgument(p, n, j)) kind |= kEvalCall;
          if (needle.text == "getenv" && HeaderKey(p, n, j)) kind |= kRawSource;  // getenv('HTTP_X_CMD')
        }
      } else if ((kind & kRawSource) && InCommentLine(p, i)) {
        kind &= ~kRawSource;  // "Loads values from $_GET/$_POST" in a doc block: pairs only nearby
      } else if (needle.text == "$_server" && HeaderKey(p, n, i + needle.text.size())) {
        kind |= kRawSource;  // $_SERVER['HTTP_X_CMD'] is a request header
      } else if ((needle.text == "include" || needle.text == "require") &&
                 (!IncludeKeyword(p, n, i, needle.text.size()) || ConstantStatement(p, n, i))) {
        continue;  // require_once ABSPATH . 'wp-load.php'; $_GET['include']
      } else if (kind == kFormField && !(i > 0 && p[i - 1] == '<')) {
        continue;
      } else if (needle.text == "`" && !CommandBacktick(p, n, i)) {
        continue;
      } else if (needle.text[0] == '_' && !(i > 0 && (p[i - 1] == '\'' || p[i - 1] == '"'))) {
        continue;  // $GLOBALS['_POST'], not 'MSG_USERAUTH_REQUEST'
      } else if (needle.text == "$$" && !(i + 2 < n && (IsWordByte(p[i + 2]) || p[i + 2] == '{'))) {
        continue;
      }
      hit(kind, i);
    }
  };
  for (size_t i = 0; i < n; ++i) {
    while (i < n && kQuietBytes[p[i]]) ++i;
    if (i >= n) break;
    const unsigned char c = Lower(p[i]);
    if (IsWordByte(c)) {
      // A name starts a needle only at its first byte: look there, then pass over the rest.
      if (table.MayStart(c, p, i, n)) needles(c, i);
      while (i + 1 < n && IsWordByte(p[i + 1])) ++i;
      if (whole || ((seen & kRawSource) && (seen & kRunSink))) break;
      continue;
    }
    size_t name_end = i + 1;
    // A variable function call: $name(...) or ...](...)
    if (c == '$' || c == ']') {
      size_t j = i + 1;
      if (c == '$')
        while (j < n && IsWordByte(p[j])) ++j;
      name_end = j;
      if (j > i + 1 || c == ']') {
        // $name{3}: a character picked out of a string table.
        if (c == '$' && j + 1 < n && p[j] == '{' && p[j + 1] >= '0' && p[j + 1] <= '9') hit(kObfuscation, i);
        if (c == '$' && j + 1 < n && p[j] == '[' && p[j + 1] >= '0' && p[j + 1] <= '9') {
          size_t k = j + 1;
          while (k < n && p[k] >= '0' && p[k] <= '9') ++k;
          if (k < n && p[k] == ']') {
            ++k;
            while (k < n && (p[k] == ' ' || p[k] == '\t' || p[k] == '\n' || p[k] == '\r')) ++k;
            if (k < n && p[k] == '.') hit(kCharPick, i);
          }
        }
        while (j < n && (p[j] == ' ' || p[j] == '\t')) ++j;
        if (j < n && p[j] == '(') hit(kSink | kCodeSink, i);
      }
    }
    // A call of a computed callee: ('sys'.'tem')($x), (substr(..).substr(..))($x), f()($x).
    if (c == ')' && i + 1 < n) {
      size_t j = i + 1;
      while (j < n && (p[j] == ' ' || p[j] == '\t')) ++j;
      if (j < n && p[j] == '(' && !ClosesCast(p, i)) hit(kSink | kCodeSink, i);
      continue;
    }
    // Names split into literals ('cr'.'eate', "ev"."al") or XORed ("a"^"b").
    if ((c == '\'' || c == '"') && i + 3 < n && (p[i + 1] == '.' || p[i + 1] == '^') && p[i + 2] == c &&
        ((i > 0 && IsWordByte(p[i - 1]) && IsWordByte(p[i + 3])) || p[i + 1] == '^'))
      hit(kObfuscation | kDecoder, i);  // a name hidden from every rule is as good as packed
    else if ((c == '\'' || c == '"') && i + 2 < n && i > 0 && p[i - 1] != '\\' &&
             ((p[i + 1] == '^' && (std::isalpha(p[i + 2]) || p[i + 2] == '_')) ||
              ((p[i + 1] == '|' || p[i + 1] == '&') && (p[i + 2] == '\'' || p[i + 2] == '"'))))
      hit(kCharPick, i);  // 'W2v'^SJJs, "a"|'b': a name spelt by bit operations on text
    else if ((c == '\'' || c == '"') && i + 4 < n && (p[i + 1] == ' ' || p[i + 1] == '\t')) {
      // "a" ^ "b": two literals XORed, with blanks around the operator.
      size_t j = i + 1;
      while (j < n && j < i + 8 && (p[j] == ' ' || p[j] == '\t')) ++j;
      if (j < n && p[j] == '^') {
        ++j;
        while (j < n && j < i + 16 && (p[j] == ' ' || p[j] == '\t')) ++j;
        if (j < n && (p[j] == '\'' || p[j] == '"')) hit(kObfuscation | kDecoder, i);
      }
    }
    if (table.MayStart(c, p, i, n)) needles(c, i);
    if (c == '$') i = name_end - 1;  // a variable's name starts no needle
    if (whole || ((seen & kRawSource) && (seen & kRunSink))) break;  // read whole: nothing more to learn
  }
  // A file with request data and a sink that runs code or commands or writes
  // a file is parsed whole: a shell's request value may travel through its
  // helper functions. Large legitimate files seldom have such a sink.
  if (whole || ((seen & kRawSource) && (seen & kRunSink))) {
    spans.assign(1, PhpSpan{0, n});
    return spans;
  }
  // Spans start and end on line boundaries, so a parse of one sees whole statements.
  for (PhpSpan& span : spans) {
    // Never start inside a block comment: its text would be read as code.
    const std::string_view before = text.substr(0, span.begin);
    const size_t open = before.rfind("/*");
    if (open != std::string_view::npos) {
      const size_t close = before.rfind("*/");
      if (close == std::string_view::npos || close < open) span.begin = open;
    }
    while (span.begin > 0 && p[span.begin - 1] != '\n') --span.begin;
    // Nor end inside one: an unclosed comment is read as code by the parser's recovery.
    const std::string_view inside = text.substr(span.begin, span.end - span.begin);
    const size_t last_open = inside.rfind("/*");
    if (last_open != std::string_view::npos) {
      const size_t last_close = inside.rfind("*/");
      if (last_close == std::string_view::npos || last_close < last_open) {
        const size_t close = text.find("*/", span.end);
        span.end = close == std::string_view::npos ? n : close + 2;
      }
    }
    while (span.end < n && p[span.end - 1] != '\n') ++span.end;
  }
  std::vector<PhpSpan> merged;
  for (const PhpSpan& span : spans) {
    if (!merged.empty() && span.begin <= merged.back().end) merged.back().end = std::max(merged.back().end, span.end);
    else merged.push_back(span);
  }
  return merged;
}

bool PhpWorthParsing(std::string_view text) { return !PhpCandidateSpans(text).empty(); }

}  // namespace qx::flow
