// Lexers for the server-page languages. Tolerant: an unterminated string or
// comment ends at the line or the text's end, unknown bytes become punctuation.
#include <cctype>
#include <cstring>

#include "flow/page_flow.h"

namespace qx::flow::page {
namespace {

// Both lexers stop near this count and return what they have, leaving the rest of the text unread.
constexpr size_t kMaxTokens = 600000;

// Bytes from 0x80 up count as letters, so names in UTF-8 stay one token.
bool IdentStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool IdentChar(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// low stays empty for strings, so a literal never compares equal to a keyword. It is filled before
// text is moved away.
Tok MakeTok(Tok::Kind kind, std::string text, int line) {
  Tok t;
  t.kind = kind;
  t.low = (kind == Tok::kStr) ? std::string() : Lower(text);
  t.text = std::move(text);
  t.line = line;
  return t;
}

// The backslash in the last entry keeps the compiler from reading a trigraph, which would turn the
// three characters into '#'.
const char* const kCOps3[] = {"===", "!==", ">>>", "<<=", ">>=", "?\?="};
const char* const kCOps2[] = {"==", "!=", "<=", ">=", "&&", "||", "+=", "-=", "*=", "/=", "%=", "&=", "|=",
                              "^=", "=>", "->", "::", "++", "--", "<<", "??"};

// Returns the index behind the literal and puts its integer value in *value. "0x1F" gives 31,
// "1_000" gives 1000, and "3.7f" gives 3, with fraction and suffix consumed.
size_t LexNumber(std::string_view s, size_t i, int64_t* value) {
  const size_t n = s.size();
  int64_t v = 0;
  if (s[i] == '0' && i + 1 < n && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    i += 2;
    while (i < n && (HexValue(s[i]) >= 0 || s[i] == '_')) {
      if (s[i] != '_') v = v * 16 + HexValue(s[i]);
      ++i;
    }
  } else {
    while (i < n && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '_')) {
      // Once v reaches 2^50, further digits are consumed but not added, so v * 10 cannot overflow.
      if (s[i] != '_' && v < (int64_t{1} << 50)) v = v * 10 + (s[i] - '0');
      ++i;
    }
    // A digit must follow the dot, so in 1.toString the dot stays a token of its own.
    if (i + 1 < n && s[i] == '.' && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      ++i;
      while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    }
  }
  while (i < n && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;  // suffixes: L, f, UL, m
  *value = v;
  return i;
}

// A '/' in JScript starts a regular expression where an operand is expected.
bool RegexAllowed(const std::vector<Tok>& out) {
  // The previous token decides: after a name, a literal or a closing bracket an operand is
  // complete and '/' divides; after "(", "=" or return a pattern may start.
  if (out.empty()) return true;
  const Tok& p = out.back();
  if (p.kind == Tok::kIdent) return p.low == "return" || p.low == "typeof" || p.low == "case";
  if (p.kind != Tok::kPunct) return false;
  return p.text != ")" && p.text != "]" && p.text != "}";
}

}  // namespace

std::vector<Tok> LexCFamily(std::string_view s, Dialect dialect) {
  std::vector<Tok> out;
  const size_t n = s.size();
  size_t i = 0;
  int line = 1;
  // Octal escapes such as \101 are decoded for every dialect except C#.
  const bool java_escapes = dialect != Dialect::kCSharp;
  while (i < n && out.size() < kMaxTokens) {
    const char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c)) || c == '\0') {
      ++i;
      continue;
    }
    // The line break is left for the main loop, which counts it.
    if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      i += 2;
      while (i < n && !(s[i] == '*' && i + 1 < n && s[i + 1] == '/')) {
        if (s[i] == '\n') ++line;
        ++i;
      }
      // This can move i past n when the comment is never closed; the loop condition then ends the
      // scan.
      i += 2;
      continue;
    }
    if (dialect == Dialect::kJScript && c == '/' && RegexAllowed(out)) {
      size_t j = i + 1;
      // Inside [...] a '/' belongs to the pattern, so /[/]/ ends at its last slash.
      bool in_class = false;
      while (j < n && s[j] != '\n') {
        if (s[j] == '\\') {
          j += 2;
          continue;
        }
        if (s[j] == '[') in_class = true;
        if (s[j] == ']') in_class = false;
        if (s[j] == '/' && !in_class) break;
        ++j;
      }
      // The backslash step can carry j past n, hence the bounds check. Without a closing slash on
      // the line, the '/' is treated as an operator below.
      if (j < n && s[j] == '/') {
        Tok t = MakeTok(Tok::kStr, std::string(s.substr(i + 1, j - i - 1)), line);
        // Kept as a string token, but never folded as text.
        t.constant = false;
        out.push_back(std::move(t));
        i = j + 1;
        while (i < n && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
        continue;
      }
    }
    // C# verbatim and interpolated strings.
    if (dialect == Dialect::kCSharp && (c == '@' || c == '$')) {
      size_t j = i;
      bool verbatim = false, interpolated = false;
      // At most two prefix characters, so $@" and @$" are both accepted.
      while (j < n && (s[j] == '@' || s[j] == '$') && j - i < 2) {
        if (s[j] == '@') verbatim = true;
        if (s[j] == '$') interpolated = true;
        ++j;
      }
      if (j < n && s[j] == '"') {
        std::string value;
        std::vector<std::string> holes;
        const int start_line = line;
        ++j;
        while (j < n) {
          if (s[j] == '"') {
            // A doubled quote stands for one quote in a verbatim string: @"a""b" is a"b.
            if (verbatim && j + 1 < n && s[j + 1] == '"') {
              value.push_back('"');
              j += 2;
              continue;
            }
            ++j;
            break;
          }
          // A normal string ends before the line break, which the main loop then counts; a
          // verbatim one runs on, so the break is counted here.
          if (s[j] == '\n') {
            if (!verbatim) break;
            ++line;
          }
          if (!verbatim && s[j] == '\\' && j + 1 < n) {
            value.push_back(s[j + 1] == 'n' ? '\n' : s[j + 1]);
            j += 2;
            continue;
          }
          if (interpolated && s[j] == '{') {
            if (j + 1 < n && s[j + 1] == '{') {
              value.push_back('{');
              j += 2;
              continue;
            }
            // Counts braces so that a hole holding its own {...} is taken whole. k is not advanced
            // past the closing brace, so the hole is the text between j and k.
            size_t k = j + 1;
            int depth = 1;
            while (k < n && depth > 0 && s[k] != '\n') {
              if (s[k] == '{') ++depth;
              if (s[k] == '}') --depth;
              if (depth > 0) ++k;
            }
            holes.emplace_back(s.substr(j + 1, k - j - 1));
            j = k + 1;
            continue;
          }
          value.push_back(s[j]);
          ++j;
        }
        if (holes.empty()) {
          out.push_back(MakeTok(Tok::kStr, std::move(value), start_line));
        } else {
          // $"a{x}b" reads as ("a" + (x)): the holes' names stay visible to taint.
          out.push_back(MakeTok(Tok::kPunct, "(", start_line));
          // The literal parts are joined with the holes left out, so $"a{x}b" has the text "ab".
          // Marking it not constant keeps the folder from taking that for the real value.
          Tok t = MakeTok(Tok::kStr, std::move(value), start_line);
          t.constant = false;
          out.push_back(std::move(t));
          for (const auto& hole : holes) {
            out.push_back(MakeTok(Tok::kPunct, "+", start_line));
            out.push_back(MakeTok(Tok::kPunct, "(", start_line));
            // The hole is lexed as code of its own, whose line count starts at 1 again, so each
            // token gets the line where the string began.
            for (Tok inner : LexCFamily(hole, dialect)) {
              inner.line = start_line;
              out.push_back(std::move(inner));
            }
            out.push_back(MakeTok(Tok::kPunct, ")", start_line));
          }
          out.push_back(MakeTok(Tok::kPunct, ")", start_line));
        }
        i = j;
        continue;
      }
      // Only the '@' is skipped; the next round reads the name, so @class and class give the same
      // token text.
      if (c == '@' && j < n && IdentStart(static_cast<unsigned char>(s[j]))) {
        ++i;  // @identifier
        continue;
      }
    }
    // Single quotes are handled like double ones, so a character literal is a one-character
    // string, as the folder expects in array initialisers.
    if (c == '"' || c == '\'' || (c == '`' && dialect == Dialect::kJScript)) {
      std::string value;
      size_t j = i + 1;
      while (j < n && s[j] != c && s[j] != '\n') {
        if (s[j] == '\\' && j + 1 < n) {
          const char e = s[j + 1];
          j += 2;
          switch (e) {
            case 'n': value.push_back('\n'); break;
            case 't': value.push_back('\t'); break;
            case 'r': value.push_back('\r'); break;
            case 'b': value.push_back('\b'); break;
            case 'f': value.push_back('\f'); break;
            case 'u': {
              while (j < n && s[j] == 'u') ++j;
              uint32_t cp = 0;
              int k = 0;
              for (; k < 4 && j < n && HexValue(s[j]) >= 0; ++k, ++j) cp = cp * 16 + HexValue(s[j]);
              AppendCodePoint(&value, cp);
              break;
            }
            case 'x': {
              uint32_t cp = 0;
              int k = 0;
              // C# reads up to four digits, the others two: "\x414" is one character, U+0414, in
              // C#, but "A4" in JScript.
              const int max = dialect == Dialect::kCSharp ? 4 : 2;
              for (; k < max && j < n && HexValue(s[j]) >= 0; ++k, ++j) cp = cp * 16 + HexValue(s[j]);
              AppendCodePoint(&value, cp);
              break;
            }
            default:
              if (java_escapes && e >= '0' && e <= '7') {
                // e is the first digit and up to two more follow: \101 is 1 * 64 + 0 * 8 + 1 = 65,
                // "A".
                uint32_t cp = e - '0';
                for (int k = 0; k < 2 && j < n && s[j] >= '0' && s[j] <= '7'; ++k, ++j) cp = cp * 8 + (s[j] - '0');
                AppendCodePoint(&value, cp);
              } else if (e == '0') {
                value.push_back('\0');
              } else if (e == '\n') {
                // An escaped line break adds nothing to the value but still counts as a line.
                ++line;
              } else {
                value.push_back(e);
              }
          }
          continue;
        }
        value.push_back(s[j]);
        ++j;
      }
      Tok t = MakeTok(Tok::kStr, std::move(value), line);
      // A template literal can contain ${...}, so it is never treated as constant.
      if (c == '`') t.constant = false;
      out.push_back(std::move(t));
      // An unterminated string leaves i at the line break, so the line count stays right.
      i = (j < n && s[j] == c) ? j + 1 : j;
      continue;
    }
    if (IdentStart(static_cast<unsigned char>(c)) || c == '$') {
      size_t j = i + 1;
      while (j < n && (IdentChar(static_cast<unsigned char>(s[j])) || s[j] == '$')) ++j;
      out.push_back(MakeTok(Tok::kIdent, std::string(s.substr(i, j - i)), line));
      i = j;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      int64_t v = 0;
      const size_t j = LexNumber(s, i, &v);
      Tok t = MakeTok(Tok::kNum, std::string(s.substr(i, j - i)), line);
      t.num = v;
      out.push_back(std::move(t));
      i = j;
      continue;
    }
    // The three-character operators go first, so "===" is not split into "==" and "=". compare
    // clips at the end of the text and never reads beyond it.
    size_t len = 1;
    for (const char* op : kCOps3)
      if (s.compare(i, 3, op) == 0) len = 3;
    if (len == 1)
      for (const char* op : kCOps2)
        if (s.compare(i, 2, op) == 0) len = 2;
    out.push_back(MakeTok(Tok::kPunct, std::string(s.substr(i, len)), line));
    i += len;
  }
  return out;
}

// Unlike the C-family lexer, this one emits line breaks as "\n" tokens, because they end
// statements in VB.
std::vector<Tok> LexVb(std::string_view s) {
  std::vector<Tok> out;
  const size_t n = s.size();
  size_t i = 0;
  int line = 1;
  // True at the beginning, after a line break and after ':'. It keeps blank lines from adding
  // tokens and tells a Rem comment from a name.
  auto at_statement_start = [&] {
    return out.empty() || (out.back().kind == Tok::kPunct && (out.back().text == "\n" || out.back().text == ":"));
  };
  while (i < n && out.size() < kMaxTokens) {
    const char c = s[i];
    if (c == '\n') {
      if (!at_statement_start()) out.push_back(MakeTok(Tok::kPunct, "\n", line));
      ++line;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\0' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    if (c == '_') {
      // Line continuation: '_' then only blanks to the end of the line.
      size_t j = i + 1;
      while (j < n && (s[j] == ' ' || s[j] == '\t' || s[j] == '\r')) ++j;
      // The break is swallowed together with the '_', so a continued statement has no "\n" token
      // in its middle, while the line count still moves on.
      if ((j >= n || s[j] == '\n') && (i == 0 || !IdentChar(static_cast<unsigned char>(s[i - 1])))) {
        if (j < n) ++line;
        i = j + 1;
        continue;
      }
    }
    if (c == '\'') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (c == '"') {
      std::string value;
      size_t j = i + 1;
      while (j < n && s[j] != '\n') {
        // The doubled quote is the only escape here; a backslash is an ordinary character.
        if (s[j] == '"') {
          if (j + 1 < n && s[j + 1] == '"') {
            value.push_back('"');
            j += 2;
            continue;
          }
          break;
        }
        value.push_back(s[j]);
        ++j;
      }
      out.push_back(MakeTok(Tok::kStr, std::move(value), line));
      i = (j < n && s[j] == '"') ? j + 1 : j;
      // VB.NET character literal "x"c
      if (i < n && (s[i] == 'c' || s[i] == 'C') && (i + 1 >= n || !IdentChar(static_cast<unsigned char>(s[i + 1]))))
        ++i;
      continue;
    }
    // &H1F, &O17, and &17 (octal too) where an operand is due: Chr(&0141).
    const bool bare_octal = c == '&' && i + 1 < n && s[i + 1] >= '0' && s[i + 1] <= '7' && !out.empty() &&
                            out.back().kind == Tok::kPunct &&
                            (out.back().text == "(" || out.back().text == "," || out.back().text == "=");
    // Elsewhere & joins strings, so octal without the letter is accepted only behind "(", "," or
    // "=". The forms with h or o need a digit behind the letter.
    if (bare_octal ||
        (c == '&' && i + 1 < n && (s[i + 1] == 'h' || s[i + 1] == 'H' || s[i + 1] == 'o' || s[i + 1] == 'O') &&
         i + 2 < n && std::isxdigit(static_cast<unsigned char>(s[i + 2])))) {
      const bool hex = s[i + 1] == 'h' || s[i + 1] == 'H';
      size_t j = bare_octal ? i + 1 : i + 2;
      int64_t v = 0;
      // &H41 gives 4 * 16 + 1 = 65, and &0141 gives 64 + 32 + 1 = 97.
      while (j < n && (hex ? HexValue(s[j]) >= 0 : (s[j] >= '0' && s[j] <= '7'))) {
        v = v * (hex ? 16 : 8) + HexValue(s[j]);
        ++j;
      }
      // A closing & is part of the literal; left alone, it would read as a concatenation.
      if (j < n && s[j] == '&') ++j;
      Tok t = MakeTok(Tok::kNum, std::string(s.substr(i, j - i)), line);
      t.num = v;
      out.push_back(std::move(t));
      i = j;
      continue;
    }
    // Brackets let a keyword serve as a name; they are dropped, so [Eval] and Eval give the same
    // token. Without a matching "]" the bracket becomes punctuation.
    if (c == '[') {
      size_t j = i + 1;
      while (j < n && IdentChar(static_cast<unsigned char>(s[j]))) ++j;
      if (j > i + 1 && j < n && s[j] == ']') {
        out.push_back(MakeTok(Tok::kIdent, std::string(s.substr(i + 1, j - i - 1)), line));
        i = j + 1;
        continue;
      }
    }
    if (IdentStart(static_cast<unsigned char>(c))) {
      size_t j = i + 1;
      while (j < n && IdentChar(static_cast<unsigned char>(s[j]))) ++j;
      std::string word(s.substr(i, j - i));
      // The suffix is consumed but word was copied before it, so Left$ and Left compare equal.
      if (j < n && (s[j] == '$' || s[j] == '%')) ++j;  // type suffix (Left$)
      // Elsewhere in a statement rem stays an identifier.
      if (at_statement_start() && Lower(word) == "rem") {
        while (i < n && s[i] != '\n') ++i;
        continue;
      }
      out.push_back(MakeTok(Tok::kIdent, std::move(word), line));
      i = j;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      int64_t v = 0;
      size_t j = LexNumber(s, i, &v);
      // The mark belongs to the number only if no name follows directly: in 10&name the & stays an
      // operator.
      if (j < n && (s[j] == '&' || s[j] == '#' || s[j] == '!' || s[j] == '@') &&
          (j + 1 >= n || !IdentChar(static_cast<unsigned char>(s[j + 1]))))
        ++j;
      Tok t = MakeTok(Tok::kNum, std::string(s.substr(i, j - i)), line);
      t.num = v;
      out.push_back(std::move(t));
      i = j;
      continue;
    }
    if (c == '#') {
      // Date literal #1/2/2003#
      size_t j = i + 1;
      while (j < n && s[j] != '#' && s[j] != '\n' && j - i < 32) ++j;
      // The first character must be a digit and the closing '#' must come within about 32
      // characters. num stays 0 for a date; any other '#' is punctuation.
      if (j < n && s[j] == '#' && j > i + 1 && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
        out.push_back(MakeTok(Tok::kNum, std::string(s.substr(i, j + 1 - i)), line));
        i = j + 1;
        continue;
      }
    }
    // ":=" has to be one token, since a lone ":" would count as the start of a new statement.
    size_t len = 1;
    static const char* const kVbOps2[] = {"<>", "<=", ">=", ":=", "&=", "+=", "-=", "*=", "/=", "\\="};
    for (const char* op : kVbOps2)
      if (s.compare(i, 2, op) == 0) len = 2;
    out.push_back(MakeTok(Tok::kPunct, std::string(s.substr(i, len)), line));
    i += len;
  }
  return out;
}

}  // namespace qx::flow::page
