/*
 * Computes the string that a VBScript expression yields, working straight from a page's tokens and
 * known constants without building a syntax tree. VbEvaluate creates one Machine per expression;
 * its parser methods evaluate while they read, and a call to a page function runs that function's
 * statements in a new Frame, which evaluates further expressions in turn. All of this shares one
 * token cursor, the frame stack and the counters that bound steps, copied bytes and nesting. Fail,
 * thrown for syntax it can't evaluate, unknown values or a passed limit, ends the whole
 * evaluation, and VbEvaluate turns it into false.
 */
#include "flow/vb_eval.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace qx::flow::page {
namespace {

// Passing one of these limits throws Fail, so the caller gets no result rather than a shortened
// one. This one is the ceiling for a single evaluation; the caller's budget can lower it further.
constexpr long kMaxSteps = 2000000;
constexpr int kMaxNesting = 200;  // parentheses and unary operators, on the stack
constexpr size_t kMaxString = 1 << 20;
constexpr size_t kMaxArray = 1 << 16;
// The outermost frame counts too and the test comes before the push, so six routines or page
// values can be nested and the seventh fails.
constexpr int kMaxCallDepth = 6;
// Bytes copied in all: decoders that rebuild a long string per character
// would otherwise take quadratic time.
constexpr size_t kMaxWork = size_t{1} << 27;

// Pages are read in code page 936 (GBK), as the script engine of their
// servers does: a lead byte and its trail byte are one character to Len,
// Mid, Left, Right, InStr and Asc. Decoders compare such characters with
// separators of the same kind, so byte semantics garble their output.
bool DbcsAt(const std::string& s, size_t k) {
  // A lead byte that ends the string is a character by itself. k must be the start of a character,
  // since trail bytes overlap the lead range: in the bytes B0 A1 41 the pair is at 0, yet a test
  // at 1 would also find one in A1 41.
  if (k + 1 >= s.size()) return false;
  const auto lead = static_cast<unsigned char>(s[k]);
  const auto trail = static_cast<unsigned char>(s[k + 1]);
  return lead >= 0x81 && lead <= 0xFE && trail >= 0x40 && trail <= 0xFE && trail != 0x7F;
}

// Without a byte from 0x81 up there is no lead byte, so byte offsets equal character indexes and
// callers can do without the offset table.
bool HasHighByte(const std::string& s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x81) return true;
  return false;
}

// Byte offset of every character, and the string's size at the end.
std::vector<size_t> CharStarts(const std::string& s) {
  // The bytes 41 B0 A1 42 give 0, 1, 3, 4: three characters and the end. The closing entry makes
  // the list non-empty even for an empty string, which lets V::Starts take an empty list as not
  // yet built.
  std::vector<size_t> at;
  at.reserve(s.size() + 1);
  for (size_t k = 0; k < s.size(); k += DbcsAt(s, k) ? 2 : 1) at.push_back(k);
  at.push_back(s.size());
  return at;
}

// String bytes with two caches filled on demand. Both describe s as it was when they were filled,
// so a change of s has to go through V::mut, which drops them.
struct Text {
  std::string s;
  mutable int high = -1;  // whether a byte >= 0x81 occurs; -1 not yet known
  mutable std::vector<size_t> starts;
};

// Strings are shared between copies and copied only when one is changed:
// decoders read their whole input once per character (Mid(s, i, 1)), so a
// copy or a scan per read makes them quadratic.
struct V {
  // The kind says which member counts: num for kNum, text for kStr, arr for kArr. Booleans are
  // numbers, -1 and 0, and Null is held as kEmpty.
  enum Kind { kEmpty, kNum, kStr, kArr } kind = kEmpty;
  double num = 0;
  std::shared_ptr<Text> text;
  std::shared_ptr<std::vector<V>> arr;
  const std::string& str() const {
    static const std::string kNone;
    return text ? text->s : kNone;
  }
  // Gives writable text that no other V sees: a shared Text is copied first, a sole one is changed
  // in place, which keeps repeated appends cheap. The caches are dropped here, before the caller
  // writes, so finish writing before asking High() or Starts(). The kind is left alone; the caller
  // must have made it kStr.
  std::string& mut() {
    if (!text)
      text = std::make_shared<Text>();
    else if (text.use_count() > 1)
      text = std::make_shared<Text>(Text{text->s, -1, {}});
    text->high = -1;
    text->starts.clear();
    return text->s;
  }
  bool High() const {
    if (!text) return false;
    if (text->high < 0) text->high = HasHighByte(text->s) ? 1 : 0;
    return text->high == 1;
  }
  // Byte offset of every character and the size at the end (High() strings).
  const std::vector<size_t>& Starts() const {
    // text must not be null here. Callers ask High() first, which is false without text.
    if (text->starts.empty()) text->starts = CharStarts(text->s);
    return text->starts;
  }
  static V Num(double n) {
    V v;
    v.kind = kNum;
    v.num = n;
    return v;
  }
  static V Str(std::string s) {
    V v;
    v.kind = kStr;
    v.text = std::make_shared<Text>(Text{std::move(s), -1, {}});
    return v;
  }
};

struct Fail {};

std::string ToStr(const V& v);

// v as a string value, sharing its text when it is one already.
V AsStr(const V& v);

size_t CharCountOf(const V& v) { return v.High() ? v.Starts().size() - 1 : v.str().size(); }

// Characters [from, from + n) of v, clamped to its end.
std::string CharSubOf(const V& v, size_t from, size_t n) {
  const std::string& s = v.str();
  if (!v.High()) return from >= s.size() ? std::string() : s.substr(from, n);
  const std::vector<size_t>& at = v.Starts();
  const size_t chars = at.size() - 1;
  if (from >= chars) return {};
  // Comparing n with what is left, instead of adding first, avoids overflow when n is huge. With
  // offsets 0, 1, 3, 4, from 1 and n 1 give to = 2 and the bytes from 1 up to 3, one double-byte
  // character.
  const size_t to = n >= chars - from ? chars : from + n;
  return s.substr(at[from], at[to] - at[from]);
}

// Numeric value of a string as VBScript converts it: decimal or &H hex.
bool ParseNum(const std::string& raw, double* out) {
  // Blanks around the number are dropped; an empty string or one of blanks alone is no number.
  size_t b = raw.find_first_not_of(" \t");
  if (b == std::string::npos) return false;
  const size_t e = raw.find_last_not_of(" \t") + 1;
  const std::string s = raw.substr(b, e - b);
  if (s.size() > 2 && s[0] == '&' && (s[1] == 'h' || s[1] == 'H')) {
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str() + 2, &end, 16);
    // The whole text has to be used up, so &H1G is rejected. As for the range, &HFFFF has six
    // characters and becomes 65535 - 65536 = -1, while &H10000 has seven and stays 65536.
    if (end == nullptr || *end != '\0') return false;
    // &H literals of four hex digits or fewer are 16-bit integers.
    *out = static_cast<double>(s.size() <= 6 && v >= 0x8000 ? v - 0x10000 : v);
    return true;
  }
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end == nullptr || *end != '\0') return false;
  *out = v;
  return true;
}

// Empty counts as 0. Arrays and strings that ParseNum rejects throw, so ask Numeric first where a
// failed conversion is an ordinary outcome.
double ToNum(const V& v) {
  if (v.kind == V::kNum) return v.num;
  if (v.kind == V::kEmpty) return 0;
  double n = 0;
  if (v.kind == V::kStr && ParseNum(v.str(), &n)) return n;
  throw Fail{};
}

std::string ToStr(const V& v) {
  if (v.kind == V::kStr) return v.str();
  if (v.kind == V::kEmpty) return {};
  if (v.kind == V::kArr) throw Fail{};
  // Whole numbers are written without point or exponent, 65.0 as 65. The 1e15 bound also keeps the
  // cast to long long in range.
  if (v.num == std::floor(v.num) && std::fabs(v.num) < 1e15) return std::to_string(static_cast<long long>(v.num));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v.num);
  return buf;
}

V AsStr(const V& v) { return v.kind == V::kStr ? v : V::Str(ToStr(v)); }

// VBScript rounds to even when converting to an integer (CInt, Chr, Mod).
long long ToInt(const V& v) { return static_cast<long long>(std::nearbyint(ToNum(v))); }

// True in just the cases where ToNum would return instead of throw.
bool Numeric(const V& v) {
  double n;
  return v.kind == V::kNum || v.kind == V::kEmpty || (v.kind == V::kStr && ParseNum(v.str(), &n));
}

// Recursive-descent evaluator: a parser method reads tokens from pos_, leaves pos_ behind what it
// used and returns the value. Loops and calls run code again by pointing pos_ and end_ at a token
// range, so whatever evaluates another range in the middle of an expression has to save and
// restore both. Use an instance for one evaluation: after a Fail, frames_ still points to frames
// that are gone, and only steps() may be called.
class Machine {
 public:
  Machine(const std::vector<Tok>& toks, const ConstantMap& globals, const VbFunctions& funcs, long max_steps)
      : t_(toks), globals_(globals), funcs_(funcs), max_steps_(max_steps) {}
  long steps() const { return steps_; }

  // A range that isn't used up is a failure, not a partial value. The frame pushed here is the
  // page level: while it is the only one, Primary rejects unknown names instead of reading them as
  // Empty.
  V EvalRange(size_t b, size_t e) {
    Frame frame;
    frames_.push_back(&frame);
    pos_ = b;
    end_ = e;
    V v = Expr();
    if (pos_ != end_) throw Fail{};
    frames_.pop_back();
    return v;
  }

 private:
  struct Frame {
    std::unordered_map<std::string, V> vars;
    // Text prepended to a variable (x = ... & x) and not read since, reversed.
    std::unordered_map<std::string, std::string> front;
    std::string name;  // the function's name: its return variable
    // Set by Exit Function and Exit Sub; it stops all Blocks and loops of the routine.
    bool exit_function = false;
    // Set by the other Exit forms; the nearest loop clears it, so outer loops go on.
    bool exit_loop = false;
  };

  // ---- tokens ------------------------------------------------------------
  bool P(size_t i, const char* p) const { return i < t_.size() && t_[i].kind == Tok::kPunct && t_[i].text == p; }
  // Compares with the token's low spelling, so w must be given in lower case. Like P, it is false
  // past the last token, which lets callers look ahead without a bounds check.
  bool W(size_t i, const char* w) const { return i < t_.size() && t_[i].kind == Tok::kIdent && t_[i].low == w; }
  // Is and IsW also stop at end_, so an expression can't run on into the tokens behind its range.
  bool Is(const char* p) const { return pos_ < end_ && P(pos_, p); }
  bool IsW(const char* w) const { return pos_ < end_ && W(pos_, w); }
  void Expect(const char* p) {
    if (!Is(p)) throw Fail{};
    ++pos_;
  }
  void Step() {
    if (++steps_ > max_steps_) throw Fail{};
  }
  // Charged for copying, which steps don't measure: a single step can copy a string of a megabyte.
  void Work(size_t bytes) {
    work_ += bytes;
    if (work_ > kMaxWork) throw Fail{};
  }

  // ---- expressions -------------------------------------------------------
  struct Nest {
    // If this throws, no destructor runs and the count stays one too high, which doesn't matter
    // because Fail ends the evaluation.
    explicit Nest(Machine* m) : m_(m) {
      if (++m_->nesting_ > kMaxNesting) throw Fail{};
    }
    ~Nest() { --m_->nesting_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    Machine* m_;
  };

  // Precedence lies in the call chain, loosest first: Or and Xor, And, Not, comparisons, &, + and
  // -, Mod, integer division, * and /, signs, ^. Each binary level reads its operands from the
  // next tighter one, so 1 + 2 & 3 adds first and gives "33".
  V Expr() {
    Nest nest(this);
    return Or();
  }
  V Or() {
    V l = And();
    while (IsW("or") || IsW("xor")) {
      const bool x = IsW("xor");
      ++pos_;
      // The right side is evaluated whatever the left one is: VBScript has no short circuit, and
      // reading it is what moves pos_ past it.
      const V r = And();
      l = V::Num(static_cast<double>(x ? (ToInt(l) ^ ToInt(r)) : (ToInt(l) | ToInt(r))));
    }
    return l;
  }
  V And() {
    V l = Not();
    while (IsW("and")) {
      ++pos_;
      const V r = Not();
      // True is -1, all bits set, so one bitwise operation serves both logic and numbers: -1 And
      // -1 is -1, 6 And 3 is 2.
      l = V::Num(static_cast<double>(ToInt(l) & ToInt(r)));
    }
    return l;
  }
  V Not() {
    Nest nest(this);
    if (IsW("not")) {
      ++pos_;
      // Bitwise as well: Not -1 is 0, but Not 1 is -2, which still counts as true. Comparisons
      // bind tighter, so Not a = b negates the whole comparison.
      return V::Num(static_cast<double>(~ToInt(Not())));
    }
    return Compare();
  }
  V Compare() {
    V l = Concat();
    while (Is("=") || Is("<>") || Is("<") || Is(">") || Is("<=") || Is(">=")) {
      const std::string op = t_[pos_++].text;
      const V r = Concat();
      int c;
      // A numeric comparison needs one side that is a number already. "10" against 9 compares as
      // 10 > 9, but "10" against "9" goes byte by byte and is less.
      if ((l.kind == V::kNum || r.kind == V::kNum) && Numeric(l) && Numeric(r)) {
        const double a = ToNum(l), b = ToNum(r);
        c = a < b ? -1 : a > b ? 1 : 0;
      } else {
        c = ToStr(l).compare(ToStr(r));
      }
      const bool yes = op == "="    ? c == 0
                       : op == "<>" ? c != 0
                       : op == "<"  ? c < 0
                       : op == ">"  ? c > 0
                       : op == "<=" ? c <= 0
                                    : c >= 0;
      l = V::Num(yes ? -1 : 0);
    }
    return l;
  }
  V Concat() {
    V l = Add();
    while (Is("&")) {
      ++pos_;
      const V r = Add();
      if (l.kind != V::kStr) l = V::Str(ToStr(l));
      const std::string& tail = r.kind == V::kStr ? r.str() : ToStr(r);
      // l may share its text with the variable it was read from; mut() detaches it, so a & b
      // leaves a unchanged.
      l.mut() += tail;
      Work(tail.size() + 1);
      if (l.str().size() > kMaxString) throw Fail{};
    }
    return l;
  }
  V Add() {
    V l = Mod();
    while (Is("+") || Is("-")) {
      const bool plus = Is("+");
      ++pos_;
      const V r = Mod();
      // Only two strings are joined: "1" + "2" is "12", while "1" + 2 converts and gives 3.
      if (plus && l.kind == V::kStr && r.kind == V::kStr) {
        l = V::Str(l.str() + r.str());
        Work(l.str().size());
        if (l.str().size() > kMaxString) throw Fail{};
      } else if (plus && (l.kind == V::kEmpty) != (r.kind == V::kEmpty) && l.kind != V::kArr && r.kind != V::kArr) {
        // With one side Empty, + gives the other unaltered (a string stays one).
        if (l.kind == V::kEmpty) l = r;
      } else {
        l = V::Num(plus ? ToNum(l) + ToNum(r) : ToNum(l) - ToNum(r));
      }
    }
    return l;
  }
  V Mod() {
    V l = IntDiv();
    while (IsW("mod")) {
      ++pos_;
      // Both operands are rounded to integers before the division, and the result takes the sign
      // of the left one: -7 Mod 3 is -1.
      const long long r = ToInt(IntDiv());
      if (r == 0) throw Fail{};
      l = V::Num(static_cast<double>(ToInt(l) % r));
    }
    return l;
  }
  V IntDiv() {
    V l = Mul();
    while (Is("\\")) {
      ++pos_;
      // Operands are rounded first and the quotient is cut toward zero: 7.5 divided by 2 becomes 8
      // by 2, which is 4.
      const long long r = ToInt(Mul());
      if (r == 0) throw Fail{};
      l = V::Num(static_cast<double>(ToInt(l) / r));
    }
    return l;
  }
  V Mul() {
    V l = Unary();
    while (Is("*") || Is("/")) {
      const bool times = Is("*");
      ++pos_;
      const double r = ToNum(Unary());
      if (!times && r == 0) throw Fail{};
      l = V::Num(times ? ToNum(l) * r : ToNum(l) / r);
    }
    return l;
  }
  V Unary() {
    Nest nest(this);
    if (Is("-")) {
      ++pos_;
      // The inner call reads a following ^ before the sign is applied, so -2 ^ 2 is -4. The
      // exponent goes through Unary too, which allows 2 ^ -1.
      return V::Num(-ToNum(Unary()));
    }
    if (Is("+")) {
      ++pos_;
      return V::Num(ToNum(Unary()));
    }
    V l = Primary();
    if (Is("^")) {
      ++pos_;
      l = V::Num(std::pow(ToNum(l), ToNum(Unary())));
    }
    return l;
  }

  // Expects pos_ on the opening parenthesis and leaves it behind the closing one. An omitted
  // argument, as in f(1, , 2), fails in Expr.
  std::vector<V> Args() {
    std::vector<V> args;
    Expect("(");
    if (Is(")")) {
      ++pos_;
      return args;
    }
    while (true) {
      args.push_back(Expr());
      if (Is(")")) {
        ++pos_;
        return args;
      }
      Expect(",");
    }
  }

  // Arrays have one dimension and count from 0; an index out of range fails.
  V Index(const V& v, const std::vector<V>& args) {
    if (v.kind != V::kArr || args.size() != 1) throw Fail{};
    const long long k = ToInt(args[0]);
    if (k < 0 || static_cast<size_t>(k) >= v.arr->size()) throw Fail{};
    return (*v.arr)[static_cast<size_t>(k)];
  }

  // Reads one operand and costs one step. A name with parentheses is an array element if a
  // variable of that name exists, otherwise a call; the arguments are read first because both
  // cases need them. The loop at the end indexes a result directly, so Split("a,b", ",")(1) gives
  // "b".
  V Primary() {
    Step();
    if (pos_ >= end_) throw Fail{};
    const Tok& tok = t_[pos_];
    if (tok.kind == Tok::kStr) {
      ++pos_;
      return V::Str(tok.text);
    }
    if (tok.kind == Tok::kNum) {
      ++pos_;
      return V::Num(static_cast<double>(tok.num));
    }
    if (Is("(")) {
      ++pos_;
      V v = Expr();
      Expect(")");
      return v;
    }
    if (tok.kind != Tok::kIdent) throw Fail{};
    const std::string name = tok.low;
    ++pos_;
    V v;
    if (Is("(")) {
      std::vector<V> args = Args();
      if (Variable(name, &v)) {
        v = Index(v, args);
      } else {
        v = Call(name, std::move(args));
      }
    } else if (!Variable(name, &v)) {
      if (funcs_.count(name) || Constant(name)) {
        v = Call(name, {});
      } else if (frames_.size() > 1) {
        v = V{};  // a local not assigned yet is Empty
      } else {
        throw Fail{};  // a page variable that is no constant
      }
    }
    while (Is("(")) v = Index(v, Args());
    return v;
  }

  // Names that Call resolves without arguments. Each needs its branch in Call, and one missing
  // here would be taken for an unassigned variable when written bare.
  static bool Constant(const std::string& name) {
    for (const char* c :
         {"vbcrlf", "vbcr", "vblf", "vbtab", "true", "false", "empty", "null", "vbbinarycompare", "vbtextcompare"})
      if (name == c) return true;
    return false;
  }

  // Puts text prepended to `name` in place before the variable is read.
  void Settle(Frame& f, const std::string& name) {
    // A stored value is incomplete while the variable has an entry in front, so this has to run
    // before a string is read from vars by name.
    auto pending = f.front.find(name);
    if (pending == f.front.end()) return;
    V& cur = f.vars[name];
    // Pieces were reversed and then appended, so reading the whole backwards restores each piece
    // and puts the newest first.
    std::string joined(pending->second.rbegin(), pending->second.rend());
    f.front.erase(pending);
    joined += ToStr(cur);
    Work(joined.size());
    cur = V::Str(std::move(joined));
  }

  // Looks in the current frame, then the page constants, then the page-level values; the locals of
  // a calling routine aren't visible. False means that the name is no variable, and the caller may
  // try it as a function.
  bool Variable(const std::string& name, V* out) {
    Frame& f = *frames_.back();
    Settle(f, name);
    auto it = f.vars.find(name);
    if (it != f.vars.end()) {
      // A flat charge, since copying a V shares its text or array.
      Work(1);
      *out = it->second;
      return true;
    }
    auto g = globals_.find(name);
    if (g != globals_.end()) {
      *out = V::Str(g->second);
      return true;
    }
    auto def = funcs_.find(name);
    if (def == funcs_.end() || !def->second.value) return false;
    auto held = values_.find(name);
    if (held == values_.end()) {
      // Evaluated in a frame of its own: it reads constants only.
      if (frames_.size() > kMaxCallDepth) throw Fail{};
      // The Empty placeholder goes in before the evaluation, so a value that refers to itself,
      // directly or through another, finds it instead of recursing.
      values_.emplace(name, V{});
      Frame frame;
      frames_.push_back(&frame);
      // This can happen in the middle of another expression, so the cursor must return to where
      // that one was.
      const size_t save_pos = pos_, save_end = end_;
      pos_ = def->second.body_b;
      end_ = def->second.body_e;
      V v = Expr();
      if (pos_ != end_) throw Fail{};
      pos_ = save_pos;
      end_ = save_end;
      frames_.pop_back();
      // Kept for the life of the Machine, so later reads don't evaluate again.
      held = values_.insert_or_assign(name, std::move(v)).first;
    }
    *out = held->second;
    return true;
  }

  // Built-ins are matched first and page functions last. A missing argument throws through arg();
  // optional ones are tested with a.size().
  V Call(const std::string& name, std::vector<V> a) {
    auto arg = [&](size_t k) -> const V& {
      if (k >= a.size()) throw Fail{};
      return a[k];
    };
    if (name == "vbcrlf") return V::Str("\r\n");
    if (name == "vbcr") return V::Str("\r");
    if (name == "vblf") return V::Str("\n");
    if (name == "vbtab") return V::Str("\t");
    if (name == "true") return V::Num(-1);
    if (name == "false") return V::Num(0);
    if (name == "empty" || name == "null") return V{};
    if (name == "vbbinarycompare") return V::Num(0);
    if (name == "vbtextcompare") return V::Num(1);
    // LenB counts bytes and Len characters: the bytes B0 A1 give 2 and 1.
    if (name == "lenb") return V::Num(static_cast<double>(AsStr(arg(0)).str().size()));
    if (name == "len") return V::Num(static_cast<double>(CharCountOf(AsStr(arg(0)))));
    if (name == "chr" || name == "chrw" || name == "chrb") {
      const long long code = ToInt(arg(0));
      std::string s;
      // Chr(-20319) has the low 16 bits B0A1 and gives the bytes B0 A1. Asc goes back the same
      // way: B0A1 is 45217, and 45217 - 65536 is -20319.
      const long long wide = code & 0xFFFF;
      if (name == "chr" && (code < 0 || code > 0xFF) && (wide >> 8) >= 0x81 && (wide >> 8) <= 0xFE) {
        // A double-byte character of the page's code page (Asc gives it negative).
        s.push_back(static_cast<char>(wide >> 8));
        s.push_back(static_cast<char>(wide & 0xFF));
        return V::Str(s);
      }
      AppendCodePoint(&s, code & (name == "chrw" ? 0xFFFF : 0xFF));
      return V::Str(s);
    }
    if (name == "asc" || name == "ascw" || name == "ascb") {
      const V sv = AsStr(arg(0));
      const std::string& s = sv.str();
      if (s.empty()) throw Fail{};
      if (name == "asc" && DbcsAt(s, 0)) {
        const int code = (static_cast<unsigned char>(s[0]) << 8) | static_cast<unsigned char>(s[1]);
        return V::Num(code - 0x10000);
      }
      return V::Num(static_cast<unsigned char>(s[0]));
    }
    if (name == "mid" || name == "midb") {
      const V sv = AsStr(arg(0));
      const std::string& s = sv.str();
      const long long start = ToInt(arg(1));
      if (start < 1) throw Fail{};
      // Without a length the byte count serves, as it can't be less than the number of characters;
      // the rest is clamped to the end.
      const long long n = a.size() > 2 ? ToInt(a[2]) : static_cast<long long>(s.size());
      if (n < 0) throw Fail{};
      if (name == "midb")
        return V::Str(static_cast<size_t>(start) > s.size()
                          ? std::string()
                          : s.substr(static_cast<size_t>(start - 1), static_cast<size_t>(n)));
      return V::Str(CharSubOf(sv, static_cast<size_t>(start - 1), static_cast<size_t>(n)));
    }
    if (name == "left" || name == "right") {
      const V sv = AsStr(arg(0));
      const long long n = ToInt(arg(1));
      if (n < 0) throw Fail{};
      const size_t chars = CharCountOf(sv);
      const size_t k = std::min(chars, static_cast<size_t>(n));
      return V::Str(name == "left" ? CharSubOf(sv, 0, k) : CharSubOf(sv, chars - k, k));
    }
    if (name == "split") {
      const std::string s = ToStr(arg(0));
      const std::string d = a.size() > 1 ? ToStr(a[1]) : " ";
      V v;
      v.kind = V::kArr;
      v.arr = std::make_shared<std::vector<V>>();
      // An empty delimiter would match without moving on, so the text stays whole.
      if (d.empty()) {
        v.arr->push_back(V::Str(s));
        return v;
      }
      size_t from = 0;
      while (true) {
        if (v.arr->size() > kMaxArray) throw Fail{};
        const size_t at = s.find(d, from);
        // Neighbouring delimiters give empty elements, and the rest behind the last one is added
        // too: "a,,b" gives "a", "" and "b".
        v.arr->push_back(V::Str(s.substr(from, at == std::string::npos ? std::string::npos : at - from)));
        if (at == std::string::npos) break;
        from = at + d.size();
      }
      return v;
    }
    if (name == "ubound" || name == "lbound") {
      const V& v = arg(0);
      if (v.kind != V::kArr) throw Fail{};
      return V::Num(name == "lbound" ? 0 : static_cast<double>(v.arr->size()) - 1);
    }
    if (name == "join") {
      const V& v = arg(0);
      if (v.kind != V::kArr) throw Fail{};
      const std::string d = a.size() > 1 ? ToStr(a[1]) : " ";
      std::string s;
      for (size_t k = 0; k < v.arr->size(); ++k) {
        if (k) s += d;
        s += ToStr((*v.arr)[k]);
        if (s.size() > kMaxString) throw Fail{};
      }
      return V::Str(s);
    }
    if (name == "replace") {
      std::string s = ToStr(arg(0));
      const std::string from = ToStr(arg(1)), to = ToStr(arg(2));
      // An empty search text is found at every position and would keep the loop going, so the
      // string is left as it is.
      if (!from.empty())
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
          // The search resumes behind the inserted text, so a replacement that contains the search
          // text isn't replaced again: Replace("aa", "a", "aa") gives "aaaa".
          s.replace(at, from.size(), to);
          if (s.size() > kMaxString) throw Fail{};
        }
      return V::Str(s);
    }
    if (name == "strreverse") {
      std::string s = ToStr(arg(0));
      std::reverse(s.begin(), s.end());
      return V::Str(s);
    }
    if (name == "lcase" || name == "ucase") {
      std::string s = ToStr(arg(0));
      std::transform(s.begin(), s.end(), s.begin(),
                     [&](unsigned char c) { return name == "lcase" ? std::tolower(c) : std::toupper(c); });
      return V::Str(s);
    }
    if (name == "trim" || name == "ltrim" || name == "rtrim") {
      std::string s = ToStr(arg(0));
      // With blanks only, the first search returns npos and erase removes everything; in the
      // second, npos + 1 wraps to 0 with the same effect.
      if (name != "rtrim") s.erase(0, s.find_first_not_of(' '));
      if (name != "ltrim") s.erase(s.find_last_not_of(' ') + 1);
      return V::Str(s);
    }
    if (name == "cstr") return V::Str(ToStr(arg(0)));
    if (name == "cint" || name == "clng" || name == "cbyte") return V::Num(static_cast<double>(ToInt(arg(0))));
    if (name == "int" || name == "fix") {
      const double n = ToNum(arg(0));
      // They differ below zero: Int(-2.5) is -3, Fix(-2.5) is -2.
      return V::Num(name == "int" ? std::floor(n) : std::trunc(n));
    }
    if (name == "cdbl" || name == "csng" || name == "val") return V::Num(ToNum(arg(0)));
    if (name == "abs") return V::Num(std::fabs(ToNum(arg(0))));
    if (name == "isnumeric") return V::Num(Numeric(arg(0)) && arg(0).kind != V::kEmpty ? -1 : 0);
    if (name == "hex") {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%llX", ToInt(arg(0)));
      return V::Str(buf);
    }
    if (name == "instr") {
      // InStr([start,] text, find)
      size_t k = 0;
      long long start = 1;
      if (a.size() >= 3) start = ToInt(a[k++]);
      const V sv = AsStr(arg(k)), fv = AsStr(arg(k + 1));
      const std::string &s = sv.str(), &f = fv.str();
      if (start < 1) throw Fail{};
      if (!sv.High()) {
        // Positions count from 1 and 0 means not found: InStr(4, "abcabc", "c") searches from
        // offset 3, finds 5 and returns 6.
        const size_t at = s.find(f, static_cast<size_t>(start - 1));
        return V::Num(at == std::string::npos ? 0 : static_cast<double>(at + 1));
      }
      // Search character by character, so a trail byte never starts a match.
      const std::vector<size_t>& starts = sv.Starts();
      // The last entry of starts is the string's end and not a character, hence c + 1.
      for (size_t c = static_cast<size_t>(start - 1); c + 1 < starts.size(); ++c)
        if (s.compare(starts[c], f.size(), f) == 0) return V::Num(static_cast<double>(c + 1));
      return V::Num(0);
    }
    if (name == "space" || name == "string") {
      const long long n = ToInt(arg(0));
      if (n < 0 || static_cast<size_t>(n) > kMaxString) throw Fail{};
      const char c = name == "space" ? ' ' : ToStr(arg(1)).empty() ? ' ' : ToStr(arg(1))[0];
      return V::Str(std::string(static_cast<size_t>(n), c));
    }
    if (name == "unescape") {
      const std::string s = ToStr(arg(0));
      std::string out;
      for (size_t k = 0; k < s.size(); ++k) {
        // Reads n characters at from as a hex number. Testing the first one rejects blanks and
        // signs, which strtoll would accept.
        auto hex = [&](size_t from, size_t n, long long* v) {
          if (from + n > s.size()) return false;
          char* end = nullptr;
          const std::string part = s.substr(from, n);
          *v = std::strtoll(part.c_str(), &end, 16);
          return end != nullptr && *end == '\0' && std::isxdigit(static_cast<unsigned char>(part[0]));
        };
        long long v = 0;
        // k moves by one less than the length of the sequence because the loop adds the last step:
        // 5 for the six characters of %uXXXX, 2 for the three of %XX. A sequence that doesn't
        // parse is kept as it stands.
        if (s[k] == '%' && k + 1 < s.size() && (s[k + 1] == 'u' || s[k + 1] == 'U') && hex(k + 2, 4, &v)) {
          AppendCodePoint(&out, v);
          k += 5;
        } else if (s[k] == '%' && hex(k + 1, 2, &v)) {
          AppendCodePoint(&out, v);
          k += 2;
        } else {
          out.push_back(s[k]);
        }
      }
      return V::Str(out);
    }
    if (name == "array") {
      V v;
      v.kind = V::kArr;
      v.arr = std::make_shared<std::vector<V>>(std::move(a));
      return v;
    }
    auto f = funcs_.find(name);
    if (f == funcs_.end() || f->second.value) throw Fail{};
    return Run(name, f->second, std::move(a));
  }

  // ---- statements --------------------------------------------------------
  // `byref`, when given, receives the parameters' final values (VBScript
  // passes by reference unless a parameter says ByVal).
  V Run(const std::string& name, const VbFunction& f, std::vector<V> args, std::vector<V>* byref = nullptr) {
    if (frames_.size() > kMaxCallDepth) throw Fail{};
    Frame frame;
    frame.name = name;
    // The function's name is a local holding its return value, Empty until assigned. Parameters
    // without an argument start as Empty too, and surplus arguments are dropped.
    frame.vars[name] = V{};
    for (size_t k = 0; k < f.params.size(); ++k) frame.vars[f.params[k]] = k < args.size() ? args[k] : V{};
    frames_.push_back(&frame);
    const size_t save_pos = pos_, save_end = end_;
    // The body is cut into token ranges at line ends and colons, and the block methods work on
    // indexes into this list. The loop goes up to body_e itself so that a last statement without a
    // separator is added as well.
    std::vector<std::pair<size_t, size_t>> stmts;
    size_t start = f.body_b;
    for (size_t i = f.body_b; i <= f.body_e && i <= t_.size(); ++i)
      if (i == f.body_e || i == t_.size() || P(i, "\n") || P(i, ":")) {
        if (i > start) stmts.emplace_back(start, i);
        start = i + 1;
      }
    Block(stmts, 0, stmts.size());
    pos_ = save_pos;
    end_ = save_end;
    // After a last step such as f = c & f, part of the return value still waits in front and has
    // to be joined on before it is read.
    Settle(frame, name);
    if (byref != nullptr) {
      byref->clear();
      for (const std::string& param : f.params) {
        Settle(frame, param);
        byref->push_back(frame.vars[param]);
      }
    }
    frames_.pop_back();
    auto it = frame.vars.find(name);
    return it == frame.vars.end() ? V{} : it->second;
  }

  using Stmts = std::vector<std::pair<size_t, size_t>>;

  // Index of the statement closing the block opened at `at`: the matching
  // Next / End If / Loop / Wend, or the ElseIf/Else of the same If.
  size_t Closer(const Stmts& s, size_t at, size_t end, bool stop_at_else) const {
    // One counter serves all kinds of block: nested openers raise it, their closers lower it, and
    // the closer met at 0 is the match. Else counts only at 0, so that of a nested If is passed
    // over.
    int depth = 0;
    for (size_t k = at + 1; k < end; ++k) {
      const size_t b = s[k].first;
      if (Opens(s[k])) {
        ++depth;
      } else if (W(b, "next") || W(b, "loop") || W(b, "wend") ||
                 (W(b, "end") && (W(b + 1, "if") || W(b + 1, "select")))) {
        if (depth == 0) return k;
        --depth;
      } else if (depth == 0 && stop_at_else && (W(b, "else") || W(b, "elseif"))) {
        return k;
      }
    }
    throw Fail{};
  }

  // What counts as an opener here must have a closer that Closer and Select count, or their depth
  // drifts. A single-line If has none and so must not count.
  bool Opens(const std::pair<size_t, size_t>& st) const {
    const size_t b = st.first;
    if (W(b, "for") || W(b, "do") || W(b, "while") || (W(b, "select") && W(b + 1, "case"))) return true;
    if (W(b, "if")) return W(st.second - 1, "then") || ColonIf(st);  // a block If ends its line with Then
    return false;
  }

  // If c Then a : Else : b : End If on one line: a block If written with
  // colons, its End If on the same line.
  bool ColonIf(const std::pair<size_t, size_t>& st) const {
    if (!W(st.first, "if") || W(st.second - 1, "then")) return false;
    const int line = t_[st.first].line;
    // The search starts at the separator behind the statement and stays on the If's line, so an
    // End If further down isn't taken for its own.
    for (size_t k = st.second; k + 1 < t_.size() && t_[k].line == line; ++k)
      if (W(k, "end") && W(k + 1, "if")) return true;
    return false;
  }

  size_t ThenAt(size_t b, size_t e) const {
    for (size_t k = b; k < e; ++k)
      if (W(k, "then")) return k;
    throw Fail{};
  }

  bool Truth(size_t b, size_t e) {
    pos_ = b;
    end_ = e;
    const V v = Expr();
    if (pos_ != end_) throw Fail{};
    // Any number but 0 is true, and a numeric string counts as its number; other text fails in
    // ToNum.
    return ToNum(v) != 0;
  }

  // Runs the statements from `from` up to, but not including, `to`. After a block statement k
  // jumps to its closer and the loop goes on behind it. The exit flags stop this loop, and they
  // stay set for the enclosing loop or routine to act on.
  void Block(const Stmts& s, size_t from, size_t to) {
    Frame& f = *frames_.back();
    for (size_t k = from; k < to && !f.exit_function && !f.exit_loop; ++k) {
      Step();
      const size_t b = s[k].first, e = s[k].second;
      if (W(b, "for") && !W(b + 1, "each")) {
        const size_t close = Closer(s, k, to, false);
        For(s, k, close);
        k = close;
      } else if (W(b, "do") || W(b, "while")) {
        const size_t close = Closer(s, k, to, false);
        Loop(s, k, close);
        k = close;
      } else if (W(b, "select") && W(b + 1, "case")) {
        const size_t close = Closer(s, k, to, false);
        Select(s, k, close);
        k = close;
      } else if (W(b, "if")) {
        const size_t then = ThenAt(b, e);
        const bool colon = ColonIf(s[k]);
        // Tokens behind Then, with no End If on the line, make a single-line If. It has no closer,
        // so k isn't moved.
        if (then + 1 < e && !colon) {
          // Single-line If cond Then stmt [Else stmt]
          size_t els = e;
          for (size_t j = then + 1; j < e; ++j)
            if (W(j, "else")) els = j;
          if (Truth(b + 1, then)) {
            Simple(then + 1, els);
          } else if (els < e) {
            Simple(els + 1, e);
          }
          continue;
        }
        size_t end_if = k;
        bool done = false;
        size_t head = k;
        // Walks the chain of If, ElseIf, Else and End If: head is the statement that opens the
        // current branch, next the one that ends its body. done keeps later bodies from running
        // once one was taken.
        while (true) {
          const size_t next = Closer(s, head, to, true);
          const size_t hb = s[head].first;
          bool take;
          if (W(hb, "else") && !W(hb + 1, "if")) {
            take = true;
          } else {
            // Else If in two words is treated as ElseIf, with its condition one token further on.
            const size_t cond_b = W(hb, "else") ? hb + 2 : hb + 1;
            take = Truth(cond_b, ThenAt(cond_b, s[head].second));
          }
          if (take && !done) {
            // In the colon form the first statement stands in the If's own range, behind Then, and
            // isn't in the part of the list that Block gets.
            if (head == k && colon) Simple(then + 1, e);
            Block(s, head + 1, next);
            done = true;
          }
          if (W(s[next].first, "end")) {
            end_if = next;
            break;
          }
          head = next;
        }
        k = end_if;
      } else {
        Simple(b, e);
      }
    }
  }

  // Select Case x / Case a, b / Case Else / End Select: the first Case
  // with a value equal to x runs.
  void Select(const Stmts& s, size_t head, size_t close) {
    pos_ = s[head].first + 2;
    end_ = s[head].second;
    const V subject = Expr();
    if (pos_ != end_) throw Fail{};
    std::vector<size_t> cases;
    // Only a Case at depth 0 belongs to this Select; those of a nested one are passed over. The
    // closer is added as a last entry, so each body ends where the next entry begins.
    int depth = 0;
    for (size_t k = head + 1; k < close; ++k) {
      const size_t b = s[k].first;
      if (Opens(s[k])) ++depth;
      if (depth > 0 &&
          (W(b, "next") || W(b, "loop") || W(b, "wend") || (W(b, "end") && (W(b + 1, "if") || W(b + 1, "select")))))
        --depth;
      if (depth == 0 && W(b, "case")) cases.push_back(k);
    }
    cases.push_back(close);
    for (size_t c = 0; c + 1 < cases.size(); ++c) {
      const size_t b = s[cases[c]].first, e = s[cases[c]].second;
      bool take = W(b + 1, "else");
      // Values are evaluated from left to right until one matches.
      for (size_t k = b + 1; !take && k < e;) {
        const size_t stop = ListItemEnd(k, e);
        pos_ = k;
        end_ = stop;
        const V v = Expr();
        if (pos_ != end_) throw Fail{};
        take = Same(subject, v);
        k = stop + 1;
      }
      if (take) {
        Block(s, cases[c] + 1, cases[c + 1]);
        return;
      }
    }
  }

  // End of one comma-separated item starting at k: the next comma outside parentheses, or e.
  size_t ListItemEnd(size_t k, size_t e) const {
    // In f(1, 2), 3 the first comma is at depth 1 and skipped, so the first item is the whole
    // call.
    int d = 0;
    while (k < e && !(d == 0 && P(k, ","))) {
      if (P(k, "(")) ++d;
      if (P(k, ")")) --d;
      ++k;
    }
    return k;
  }

  // The equality rule of Compare: Case "1" matches the number 1.
  static bool Same(const V& l, const V& r) {
    if ((l.kind == V::kNum || r.kind == V::kNum) && Numeric(l) && Numeric(r)) return ToNum(l) == ToNum(r);
    return ToStr(l) == ToStr(r);
  }

  // A statement that calls a Sub or Function of the page; variables passed
  // bare take back what the routine left in their parameters.
  bool CallStatement(size_t b, size_t e) {
    // Inside a function, its name followed by = sets the return value and must not be taken for a
    // call. False means that nothing was run and the caller may try other statement forms.
    if (t_[b].kind != Tok::kIdent || P(b + 1, "=")) return false;
    auto def = funcs_.find(t_[b].low);
    if (def == funcs_.end() || def->second.value) return false;
    size_t ab = b + 1, ae = e;
    if (P(b + 1, "(") && ae > ab) {
      // Parentheses are removed only if the first pair spans all that follows the name: f(a, b)
      // loses them, while in f (a) + 1, b they belong to the first argument.
      size_t d = 0, close = b + 1;
      for (size_t k = b + 1; k < e; ++k) {
        if (P(k, "(")) ++d;
        if (P(k, ")") && --d == 0) {
          close = k;
          break;
        }
      }
      if (close + 1 == e) ab = b + 2, ae = close;
    }
    std::vector<V> args;
    std::vector<std::string> names;
    for (size_t k = ab; k < ae;) {
      const size_t stop = ListItemEnd(k, ae);
      pos_ = k;
      end_ = stop;
      args.push_back(Expr());
      if (pos_ != end_) throw Fail{};
      // Only an argument that is a lone identifier can take a value back; others get an empty
      // name.
      names.push_back(stop == k + 1 && t_[k].kind == Tok::kIdent ? t_[k].low : std::string());
      k = stop + 1;
    }
    std::vector<V> back;
    Run(t_[b].low, def->second, std::move(args), &back);
    Frame& f = *frames_.back();
    for (size_t k = 0; k < names.size() && k < back.size(); ++k) {
      if (names[k].empty() || (k < def->second.byval.size() && def->second.byval[k])) continue;
      if (f.vars.find(names[k]) == f.vars.end()) continue;  // a constant of the page
      f.front.erase(names[k]);
      f.vars[names[k]] = back[k];
    }
    return true;
  }

  void For(const Stmts& s, size_t head, size_t close) {
    const size_t b = s[head].first, e = s[head].second;
    if (!(b + 2 < e && t_[b + 1].kind == Tok::kIdent && P(b + 2, "="))) throw Fail{};
    const std::string var = t_[b + 1].low;
    size_t to = e, step = e;
    for (size_t k = b + 3; k < e; ++k) {
      if (W(k, "to") && to == e) to = k;
      if (W(k, "step")) step = k;
    }
    if (to == e) throw Fail{};
    // Start, limit and step are evaluated once, before the first round, so changes made by the
    // body don't affect them.
    pos_ = b + 3;
    end_ = to;
    const double first = ToNum(Expr());
    pos_ = to + 1;
    end_ = step;
    const double last = ToNum(Expr());
    double inc = 1;
    if (step < e) {
      pos_ = step + 1;
      end_ = e;
      inc = ToNum(Expr());
    }
    if (inc == 0) throw Fail{};
    Frame& f = *frames_.back();
    f.front.erase(var);
    f.vars[var] = V::Num(first);
    // The counter is read from vars in each round, so the body may change it. The test comes
    // first: For i = 1 To 0 runs no round, and For i = 1 To 3 leaves i at 4.
    while (true) {
      const double i = ToNum(f.vars[var]);
      if (inc > 0 ? i > last : i < last) break;
      Block(s, head + 1, close);
      if (f.exit_function) return;
      if (f.exit_loop) {
        f.exit_loop = false;
        return;
      }
      f.vars[var] = V::Num(ToNum(f.vars[var]) + inc);
    }
  }

  // Do While/Until c ... Loop, Do ... Loop While/Until c, While c ... Wend.
  void Loop(const Stmts& s, size_t head, size_t close) {
    const size_t hb = s[head].first, he = s[head].second, cb = s[close].first, ce = s[close].second;
    // An empty condition range stands for a bare Do ... Loop, which ends only by an exit or a
    // failure.
    size_t cond_b = 0, cond_e = 0;
    bool until = false, at_end = false;
    if (W(hb, "while")) {
      cond_b = hb + 1, cond_e = he;
    } else if (W(hb + 1, "while") || W(hb + 1, "until")) {
      until = W(hb + 1, "until");
      cond_b = hb + 2, cond_e = he;
    } else if (W(cb + 1, "while") || W(cb + 1, "until")) {
      until = W(cb + 1, "until");
      cond_b = cb + 2, cond_e = ce;
      at_end = true;
    }
    Frame& f = *frames_.back();
    while (true) {
      // While ends on false and Until on true, so comparing the truth with until serves both.
      if (!at_end && cond_b < cond_e && Truth(cond_b, cond_e) == until) break;
      Block(s, head + 1, close);
      if (f.exit_function) return;
      if (f.exit_loop) {
        f.exit_loop = false;
        return;
      }
      if (at_end && Truth(cond_b, cond_e) == until) break;
      // Without this, a bare loop with an empty body would not count any steps and would run
      // forever.
      Step();
    }
  }

  // Runs one statement that opens no block. The order of the tests matters: calls of page routines
  // come before assignments, and the two & forms before the general assignment, which takes over
  // when their Concat stops short of the range's end.
  void Simple(size_t b, size_t e) {
    Frame& f = *frames_.back();
    if (b >= e) return;
    if (W(b, "exit")) {
      if (W(b + 1, "function") || W(b + 1, "sub"))
        f.exit_function = true;
      else
        f.exit_loop = true;
      return;
    }
    if (W(b, "call")) {
      CallStatement(b + 1, e);
      return;
    }
    if ((W(b, "on") && W(b + 1, "error")) || W(b, "dim") || W(b, "const")) {
      if (!W(b, "const")) return;
      ++b;
    }
    if (CallStatement(b, e)) return;
    if (W(b, "set") || W(b, "let")) ++b;
    if (W(b, "redim")) {
      size_t k = b + 1;
      if (W(k, "preserve")) ++k;
      if (!(k + 1 < e && t_[k].kind == Tok::kIdent && P(k + 1, "("))) throw Fail{};
      pos_ = k + 1;
      end_ = e;
      const std::vector<V> dims = Args();
      if (dims.size() != 1) throw Fail{};
      const long long n = ToInt(dims[0]);
      if (n < 0 || static_cast<size_t>(n) > kMaxArray) throw Fail{};
      V v;
      v.kind = V::kArr;
      // The bound is the last index, so ReDim a(9) makes ten elements, all Empty.
      v.arr = std::make_shared<std::vector<V>>(static_cast<size_t>(n + 1));
      f.front.erase(t_[k].low);
      f.vars[t_[k].low] = v;
      return;
    }
    if (t_[b].kind != Tok::kIdent) throw Fail{};
    const std::string name = t_[b].low;
    if (P(b + 1, "=") && e >= b + 5 && P(e - 2, "&") && W(e - 1, name.c_str()) && !W(b + 2, name.c_str())) {
      // x = ... & x: prepended, the reversing decoder loop. The text is kept
      // reversed until x is read, so each step costs what it adds.
      pos_ = b + 2;
      end_ = e - 2;
      const V head = Concat();
      if (pos_ == end_) {
        const std::string h = ToStr(head);
        std::string& pending = f.front[name];
        // With x = "c", prepending "a" and then "b" leaves "ab" here; read backwards it is "ba",
        // so x settles to "bac".
        pending.append(h.rbegin(), h.rend());
        Work(h.size() + 1);
        if (pending.size() + f.vars[name].str().size() > kMaxString) throw Fail{};
        return;
      }
    }
    if (P(b + 1, "=") && W(b + 2, name.c_str()) && P(b + 3, "&")) {
      // x = x & ...: appended in place, the common decoder loop.
      pos_ = b + 4;
      end_ = e;
      const V tail = Concat();
      if (pos_ == end_) {
        Settle(f, name);
        V& cur = f.vars[name];
        if (cur.kind != V::kStr) cur = V::Str(ToStr(cur));
        // Grows the string in place when no other V shares it. In x = x & x the tail does share
        // it, so mut() copies and the tail keeps its old text.
        cur.mut() += ToStr(tail);
        Work(tail.str().size() + 1);
        if (cur.str().size() > kMaxString) throw Fail{};
        return;
      }
    }
    if (P(b + 1, "=")) {
      pos_ = b + 2;
      end_ = e;
      V v = Expr();
      if (pos_ != end_) throw Fail{};
      // The new value replaces all of the old, so text waiting in front must go, or the next read
      // would put it before the new value. This comes after Expr, which may still read the old
      // one.
      f.front.erase(name);
      f.vars[name] = std::move(v);
      return;
    }
    if (P(b + 1, "(")) {
      // Element assignment a(i) = v.
      pos_ = b + 1;
      end_ = e;
      const std::vector<V> idx = Args();
      if (Is("=") && idx.size() == 1) {
        ++pos_;
        V v = Expr();
        if (pos_ != end_) throw Fail{};
        Settle(f, name);
        auto it = f.vars.find(name);
        if (it == f.vars.end() || it->second.kind != V::kArr) throw Fail{};
        const long long k = ToInt(idx[0]);
        if (k < 0 || static_cast<size_t>(k) >= it->second.arr->size()) throw Fail{};
        // Copies of a V share their array, so writing in place would change the other holders too;
        // the changed copy replaces this variable's array alone.
        auto copy = std::make_shared<std::vector<V>>(*it->second.arr);
        (*copy)[static_cast<size_t>(k)] = std::move(v);
        it->second.arr = std::move(copy);
        return;
      }
    }
    throw Fail{};
  }

  const std::vector<Tok>& t_;
  const ConstantMap& globals_;
  const VbFunctions& funcs_;
  // Points to Frame objects on the C++ stack of EvalRange, Variable and Run; the last is the
  // running one.
  std::vector<Frame*> frames_;
  std::unordered_map<std::string, V> values_;  // page-level values read so far
  size_t pos_ = 0, end_ = 0;
  const long max_steps_;
  long steps_ = 0;
  int nesting_ = 0;
  size_t work_ = 0;
};

}  // namespace

bool VbEvaluate(const std::vector<Tok>& toks, size_t b, size_t e, const ConstantMap& globals, const VbFunctions& funcs,
                long* budget, std::string* out) {
  // The budget falls by the steps used, at least 1, so evaluations that fail at once use it up
  // too. It can end below 0: with 10 left, the eleventh step fails and 11 are charged.
  if (b >= e || e > toks.size() || *budget <= 0) return false;
  Machine m(toks, globals, funcs, std::min(kMaxSteps, *budget));
  bool ok = false;
  try {
    const V v = m.EvalRange(b, e);
    // Only a string is a result: a number, Empty or an array returns false. out is left untouched
    // unless the evaluation succeeds.
    if (v.kind == V::kStr) {
      *out = v.str();
      ok = true;
    }
  } catch (const Fail&) {
  }
  *budget -= std::max(m.steps(), 1L);
  return ok;
}

}  // namespace qx::flow::page
