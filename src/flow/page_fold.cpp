// Constant folding over tokens: a name assembled from literals reads as the
// literal. Small recursive evaluator over concatenation, char codes, string
// reversal and replacement, byte arrays and base64 of literals.
#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "flow/page_fold.h"

namespace qx::flow::page {
namespace {

// 262144 bytes. Expr gives up on a concatenation longer than this, so the range counts as not
// constant.
constexpr size_t kMaxFolded = 1 << 18;

// Accepts the standard and the URL-safe alphabet, even mixed in one text, and skips padding,
// blanks and line breaks. Any other byte fails, and then *out may hold a partial result, so
// callers must test the return value.
bool Base64Decode(std::string_view in, std::string* out) {
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else if (c == '=' || c == '\r' || c == '\n' || c == ' ') continue;
    else return false;
    // Six bits enter per character and a byte leaves once eight are waiting; older bits simply
    // shift out of the top. For "TWE=" the values are 19, 22 and 4: after two of them acc is 1238
    // with 12 bits, 1238 >> 4 is 77 ('M'), and the third gives 79236 >> 2, whose low byte is 97
    // ('a').
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Fewer than eight remaining bits are dropped, so missing padding is no error and empty input
  // succeeds with an empty result.
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Result of a subexpression: a list if is_list, else a number if is_num, else the text in str. A
// default Value is therefore the empty string.
struct Value {
  bool is_num = false;
  int64_t num = 0;
  std::string str;
  std::vector<int64_t> list;  // byte/char array initialisers
  bool is_list = false;
  // A list reads as characters, so {72, 105} gives "Hi", while a plain number reads as its decimal
  // digits, so 65 gives "65" and needs a cast or a Chr call to become "A".
  std::string AsString() const {
    if (is_list) {
      std::string s;
      for (int64_t v : list) AppendCodePoint(&s, v);
      return s;
    }
    if (is_num) return std::to_string(num);
    return str;
  }
};

// Recursive descent: Expr joins Terms, Term reads one operand, and Postfix applies the member
// calls behind it. False means "not constant" and ends the whole attempt; pos_, depth_ and the
// output are not restored then, so use a new Folder for each range.
class Folder {
 public:
  // Clamping end makes pos_ < end_ a sufficient bounds check everywhere below. The tokens and the
  // constant map are not copied and must outlive the Folder.
  Folder(const std::vector<Tok>& toks, size_t end, const ConstantMap* consts)
      : t_(toks), end_(std::min(end, toks.size())), consts_(consts) {}

  // The whole range has to be consumed. For the tokens "a" , "b" the expression stops at the
  // comma, and the fold fails instead of returning "a".
  bool Full(size_t begin, Value* out) {
    pos_ = begin;
    if (!Expr(out)) return false;
    return pos_ == end_;
  }

 private:
  bool Is(const char* p) const { return pos_ < end_ && t_[pos_].kind == Tok::kPunct && t_[pos_].text == p; }
  bool IsWord(const char* w) const { return pos_ < end_ && t_[pos_].kind == Tok::kIdent && t_[pos_].low == w; }
  bool Eat(const char* p) {
    if (!Is(p)) return false;
    ++pos_;
    return true;
  }

  // Concatenation and small integer arithmetic.
  bool Expr(Value* out) {
    // Nesting through parentheses and argument lists is limited to 64 levels. Failing paths leave
    // depth_ raised, which is harmless because the fold is over by then.
    if (++depth_ > 64) return false;
    if (!Term(out)) return false;
    while (pos_ < end_) {
      const bool concat = Is("&");
      const bool plus = Is("+");
      const bool minus = Is("-");
      const bool times = Is("*");
      const bool bxor = Is("^") || IsWord("xor");
      if (!concat && !plus && !minus && !times && !bxor) break;
      ++pos_;
      Value rhs;
      if (!Term(&rhs)) return false;
      // Numbers stay numbers until text joins in, working from left to right: 1 + 2 + "a" gives
      // "3a", but "a" + 1 + 2 gives "a12". The operator & always joins as text, so 1 & 2 gives
      // "12".
      if ((plus || minus || times || bxor) && out->is_num && rhs.is_num) {
        if (plus) out->num += rhs.num;
        if (minus) out->num -= rhs.num;
        if (times) out->num *= rhs.num;
        if (bxor) out->num ^= rhs.num;
        continue;
      }
      // Minus, times and xor have no meaning on text, so a string operand here makes the range not
      // constant.
      if (!concat && !plus) return false;
      std::string s = out->AsString() + rhs.AsString();
      if (s.size() > kMaxFolded) return false;
      *out = Value{};
      out->str = std::move(s);
    }
    --depth_;
    return true;
  }

  // Comma-separated arguments inside an already opened parenthesis.
  bool Args(std::vector<Value>* args, const char* close = ")") {
    // An empty list is valid and leaves args empty. A trailing comma is not, because Expr then
    // finds no operand.
    if (Eat(close)) return true;
    while (true) {
      Value v;
      if (!Expr(&v)) return false;
      args->push_back(std::move(v));
      if (Eat(close)) return true;
      if (!Eat(",")) return false;
    }
  }

  // Applies a chain such as .toUpperCase().reverse() step by step, each step taking the previous
  // text. The parentheses are optional, so a property like .Value passes too, with no arguments.
  bool Postfix(Value* v) {
    while (Is(".") && pos_ + 1 < end_ && t_[pos_ + 1].kind == Tok::kIdent) {
      const std::string& m = t_[pos_ + 1].low;
      const size_t save = pos_;
      pos_ += 2;
      std::vector<Value> args;
      const bool call = Eat("(");
      if (call && !Args(&args)) return false;
      std::string s = v->AsString();
      if (m == "reverse") {
        std::reverse(s.begin(), s.end());
      } else if (m == "replace" || m == "replaceall") {
        if (args.size() != 2) return false;
        const std::string from = args[0].AsString(), to = args[1].AsString();
        // An empty search text would match at every position and never finish. Searching on from
        // behind the inserted text keeps it from being replaced again: "aba" with a -> aa becomes
        // "aabaa" and stops.
        if (!from.empty())
          for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
            s.replace(at, from.size(), to);
      } else if (m == "tolowercase" || m == "tolower" || m == "tolowerinvariant") {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
      } else if (m == "touppercase" || m == "toupper" || m == "toupperinvariant") {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
      } else if (m == "tostring" || m == "trim" || m == "intern" || m == "tochararray" || m == "getbytes" ||
                 m == "value" || m == "join" || m == "concat") {
        // Only concat changes the text in this branch; the other members hand it on as it is,
        // since characters, bytes and text share one form here.
        if (m == "concat")
          for (const Value& a : args) s += a.AsString();
      } else if (m == "substring" || m == "substr") {
        if (args.empty() || !args[0].is_num) return false;
        const int64_t a = args[0].num;
        // Without a numeric second argument the length is the whole text, which substr cuts to
        // what is left after the start.
        int64_t b = args.size() > 1 && args[1].is_num ? args[1].num : static_cast<int64_t>(s.size());
        // The spelling decides: "abcdef".substring(1, 3) has length 3 - 1 = 2 and gives "bc",
        // while Substring(1, 3) takes 3 as the length and gives "bcd". The name is read at save +
        // 1 because pos_ is already behind the arguments.
        if (m == "substring" && args.size() > 1 && t_[save + 1].text == "substring") b = b - a;  // Java/JS: (start, end)
        // A start equal to the size is allowed and gives an empty text; a larger one would make
        // substr throw.
        if (a < 0 || a > static_cast<int64_t>(s.size()) || b < 0) return false;
        s = s.substr(static_cast<size_t>(a), static_cast<size_t>(b));
      } else {
        // For an unknown member, pos_ goes back to the dot and the value stands. The unread dot
        // then stops Expr, and Full or Args rejects the range.
        pos_ = save;
        return true;
      }
      *v = Value{};
      v->str = std::move(s);
    }
    return true;
  }

  bool Term(Value* out) {
    if (pos_ >= end_) return false;
    const Tok& tok = t_[pos_];
    if (tok.kind == Tok::kStr) {
      // Interpolated strings, template literals and regular expressions are marked not constant by
      // the lexer and end the fold here.
      if (!tok.constant) return false;
      ++pos_;
      out->str = tok.text;
      return Postfix(out);
    }
    if (tok.kind == Tok::kNum) {
      ++pos_;
      out->is_num = true;
      out->num = tok.num;
      return true;
    }
    if (Eat("-")) {
      if (!Term(out) || !out->is_num) return false;
      out->num = -out->num;
      return true;
    }
    if (Eat("(")) {
      // Casts: (char) 65, (String) x, (char)(a+b)
      if (pos_ + 1 < end_ && t_[pos_].kind == Tok::kIdent && t_[pos_ + 1].text == ")") {
        // The cast applies to the next Term only. (char)65 gives "A", and (byte)-191 gives "A" as
        // well, since -191 & 0xFF is 65; other type names leave the value unchanged.
        const std::string type = t_[pos_].low;
        pos_ += 2;
        if (!Term(out)) return false;
        if ((type == "char" || type == "byte") && out->is_num) {
          std::string s;
          AppendCodePoint(&s, type == "byte" ? (out->num & 0xFF) : out->num);
          *out = Value{};
          out->str = std::move(s);
        }
        return true;
      }
      if (!Expr(out) || !Eat(")")) return false;
      return Postfix(out);
    }
    if (Eat("{")) {
      std::vector<Value> items;
      if (!Args(&items, "}")) return false;
      out->is_list = true;
      // Elements must be numbers or one-byte strings, so {72, 'i'} becomes 72, 105. Longer strings
      // and nested lists fail.
      for (const Value& v : items) {
        if (v.is_num) {
          out->list.push_back(v.num);
        } else if (v.str.size() == 1) {
          out->list.push_back(static_cast<unsigned char>(v.str[0]));
        } else {
          return false;
        }
      }
      return true;
    }
    if (tok.kind != Tok::kIdent) return false;
    // Qualified call: skip namespace/class qualifiers (System.Text.Encoding.UTF8.GetString)
    size_t j = pos_;
    std::string name = t_[j].low;
    if (name == "new") {
      ++pos_;
      return New(out);
    }
    while (j + 2 < end_ && t_[j + 1].text == "." && t_[j + 2].kind == Tok::kIdent) {
      j += 2;
      name = t_[j].low;
    }
    const bool call = j + 1 < end_ && t_[j + 1].text == "(";
    if (!call) {
      // j == pos_ means no qualifier was skipped, so a member a.b is not mistaken for the variable
      // b. The map is null when called through FoldConstant.
      if (j == pos_ && consts_ != nullptr) {
        auto it = consts_->find(name);
        if (it != consts_->end()) {
          ++pos_;
          out->str = it->second;
          return Postfix(out);
        }
      }
      return false;
    }
    pos_ = j + 2;
    std::vector<Value> args;
    if (!Args(&args)) return false;
    std::string s;
    if (name == "chr" || name == "chrw" || name == "chrb" || name == "tochar" || name == "fromcharcode") {
      // Each argument adds one character, so fromCharCode(72, 105) gives "Hi"; chrb keeps only the
      // low byte.
      for (const Value& a : args) {
        if (!a.is_num) return false;
        AppendCodePoint(&s, name == "chrb" ? (a.num & 0xFF) : a.num);
      }
    } else if (name == "strreverse") {
      if (args.size() != 1) return false;
      s = args[0].AsString();
      std::reverse(s.begin(), s.end());
    } else if (name == "replace") {
      // The function form carries the text first, Replace(text, from, to), where the method form
      // in Postfix has only two arguments.
      if (args.size() < 3) return false;
      s = args[0].AsString();
      const std::string from = args[1].AsString(), to = args[2].AsString();
      if (!from.empty())
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
          s.replace(at, from.size(), to);
    } else if (name == "lcase" || name == "ucase" || name == "trim" || name == "cstr" || name == "valueof" ||
               name == "getstring" || name == "copyvalueof" || name == "tostring") {
      // getstring may have further arguments, of which only the first is used; the other names
      // take exactly one.
      if (args.size() != 1 && !(name == "getstring" && !args.empty())) return false;
      s = args[0].AsString();
      if (name == "lcase")
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
      if (name == "ucase")
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    } else if (name == "decode" || name == "decodebuffer" || name == "frombase64string" ||
               name == "parsebase64binary" || name == "decodebase64" || name == "atob") {
      if (args.size() != 1 || !Base64Decode(args[0].AsString(), &s)) return false;
    } else if (name == "parsehexbinary" || name == "decodehex") {
      // Hex text to bytes (DatatypeConverter, commons-codec Hex).
      if (args.size() != 1) return false;
      const std::string hex = args[0].AsString();
      if (hex.size() % 2 != 0) return false;
      // Two digits make one byte: "4869" gives 0x48 and 0x69, "Hi". An odd length was refused
      // above, so k + 1 is in range.
      for (size_t k = 0; k < hex.size(); k += 2) {
        const int hi = HexDigit(hex[k]), lo = HexDigit(hex[k + 1]);
        if (hi < 0 || lo < 0) return false;
        s.push_back(static_cast<char>(hi * 16 + lo));
      }
    } else if (name == "concat") {
      for (const Value& a : args) s += a.AsString();
    } else if (name == "asc" || name == "ascw" || name == "cint" || name == "clng" || name == "int") {
      if (args.size() != 1) return false;
      if (args[0].is_num) {
        *out = args[0];
        return true;
      }
      // A number passed through above; for text only asc and ascw apply, giving the first byte, so
      // Asc("A") is 65. The rfind at position 0 is a prefix test.
      if (name.rfind("asc", 0) != 0 || args[0].str.empty()) return false;
      out->is_num = true;
      out->num = static_cast<unsigned char>(args[0].str[0]);
      return true;
    } else {
      return false;
    }
    out->str = std::move(s);
    return Postfix(out);
  }

  // new String(...), new StringBuilder(...), new byte[]{...}, new char[]{...}
  bool New(Value* out) {
    if (pos_ >= end_ || t_[pos_].kind != Tok::kIdent) return false;
    size_t j = pos_;
    while (j + 2 < end_ && t_[j + 1].text == "." && t_[j + 2].kind == Tok::kIdent) j += 2;
    const std::string type = t_[j].low;
    pos_ = j + 1;
    // The array size is skipped unread, and an initialiser must follow, which Term turns into a
    // list.
    if (Eat("[")) {
      while (pos_ < end_ && !Is("]")) ++pos_;
      if (!Eat("]")) return false;
      if (!Is("{")) return false;
      return Term(out);
    }
    if (!Eat("(")) return false;
    std::vector<Value> args;
    if (!Args(&args)) return false;
    if (type != "string" && type != "stringbuilder" && type != "stringbuffer") return false;
    // The first argument supplies the text, so new String(new char[]{72, 105}) gives "Hi"; no
    // argument gives an empty string.
    out->str = args.empty() ? std::string() : args[0].AsString();
    return Postfix(out);
  }

  const std::vector<Tok>& t_;
  size_t end_;
  const ConstantMap* consts_;
  // Index of the next unread token; failed attempts leave it where they stopped.
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

void AppendCodePoint(std::string* out, int64_t cp) {
  if (cp < 0) return;
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    // Example for three bytes: 0x20AC splits into 0x2, 0x02 and 0x2C and becomes E2 82 AC.
    out->push_back(static_cast<char>(0xE0 | ((cp >> 12) & 0x0F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The range is half-open; an empty one or one past the tokens fails. *out is written only on
// success, and consts may be null.
bool FoldRange(const std::vector<Tok>& toks, size_t begin, size_t end, const ConstantMap* consts, std::string* out) {
  if (begin >= end || end > toks.size()) return false;
  Folder folder(toks, end, consts);
  Value v;
  if (!folder.Full(begin, &v)) return false;
  *out = v.AsString();
  return true;
}

// Without a constant map, a bare variable name makes the range not constant.
bool FoldConstant(const std::vector<Tok>& toks, size_t begin, size_t end, std::string* out) {
  return FoldRange(toks, begin, end, nullptr, out);
}

}  // namespace qx::flow::page
