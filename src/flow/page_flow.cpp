// The flow engine over server-page tokens: statements, assignments, functions
// defined in the page, request sources, sinks. Taint is a small mask:
// request parameters/body/headers, uploaded files, and weak sources (text of
// server controls).
#include "flow/page_flow.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "flow/page_fold.h"
#include "flow/vb_eval.h"

namespace qx::flow::page {
namespace {

constexpr uint8_t kParam = 1;
constexpr uint8_t kUpload = 2;
constexpr uint8_t kWeak = 4;
// Text of a server-side input control: what the visitor typed into the form.
constexpr uint8_t kControl = 8;
// The body of an HTTP response the page fetched: only running it as code is judged.
constexpr uint8_t kRemote = 16;
constexpr int kMaxRounds = 8;

enum class SinkKind { kCommand, kCode, kClassLoad, kReflection, kFileWrite, kSocket, kJndi, kBrowse };

const char* SinkKindName(SinkKind k) {
  switch (k) {
    case SinkKind::kCommand: return "command";
    case SinkKind::kCode: return "code";
    case SinkKind::kClassLoad: return "class_loading";
    case SinkKind::kReflection: return "reflection";
    case SinkKind::kFileWrite: return "file_write";
    case SinkKind::kSocket: return "socket_relay";
    case SinkKind::kJndi: return "jndi_lookup";
    case SinkKind::kBrowse: return "directory_listing";
  }
  return "sink";
}

// Order of findings: strength first; among equals, running code, a command
// or a class outranks writing a file or listing a folder, which file managers
// of legitimate sites do too (a page with both is judged by what it runs).
int Rank(const Finding& f) {
  if (f.strength == Strength::kNone) return 0;
  const bool side = f.rule.ends_with("file_write") || f.rule.ends_with("directory_listing");
  return static_cast<int>(f.strength) * 2 + (side ? 0 : 1);
}

bool Decided(const Finding& f) { return Rank(f) == static_cast<int>(Strength::kBlack) * 2 + 1; }

const char* DialectName(Dialect d) {
  switch (d) {
    case Dialect::kJava: return "jsp";
    case Dialect::kCSharp: return "aspx";
    case Dialect::kJScript: return "jscript";
    case Dialect::kVbScript: return "asp";
    case Dialect::kVbNet: return "aspx_vb";
  }
  return "page";
}

struct Range {
  size_t b = 0, e = 0;
  bool empty() const { return b >= e; }
};

struct Func {
  std::string name;
  std::vector<std::string> params;
  size_t def_begin = 0;  // the header's first token
  size_t body_b = 0, body_e = 0;
};

struct Assign {
  std::string target, base;
  Range lhs, rhs;
};

enum class ScriptDestKind { kNone, kNamed, kSelf };

struct Call {
  const Func* f;
  std::vector<Range> args;
  size_t at;
};

struct Taint {
  uint8_t mask = 0;
  std::string src;
};

bool In(const std::string& s, std::initializer_list<const char*> set) {
  for (const char* x : set)
    if (s == x) return true;
  return false;
}

bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = std::char_traits<char>::length(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Names of classes and methods that run code or commands, as reflection would
// name them (lower case).
bool IsSinkName(const std::string& v) {
  return In(v, {"exec", "eval", "defineclass", "start", "getruntime", "forkandexec", "load", "createprocess",
                "winexec", "compileassemblyfromsource", "jscriptevaluate", "shellexecute", "command", "run",
                "newinstance", "getenginebyname", "loadclass", "execute", "executeglobal"}) ||
         EndsWith(v, ".runtime") || EndsWith(v, "processbuilder") || EndsWith(v, "processimpl") ||
         EndsWith(v, "unixprocess") || EndsWith(v, "scriptenginemanager") || EndsWith(v, "diagnostics.process") ||
         EndsWith(v, "classloader") || v == "wscript.shell" || v == "shell.application";
}

class Analyzer {
 public:
  Analyzer(const std::vector<Tok>& toks, Dialect dialect, const PageCode& page, int depth)
      : t_(toks), d_(dialect), vb_(dialect == Dialect::kVbScript || dialect == Dialect::kVbNet), page_(page),
        depth_(depth) {
    for (const auto& id : page.weak_controls) weak_controls_.insert(id);
    for (const auto& [id, progid] : page.objects) types_[id] = progid;
    req_aliases_.insert("request");
    if (d_ == Dialect::kJava) req_aliases_.insert("req");
  }

  Finding Run() {
    Brackets();
    Statements();
    Functions();
    Assignments();
    IndexAssignments();
    Constants();
    Types();
    Propagate();
    Handles();
    Sinks();
    ExecuteChain();
    return best_;
  }

 private:
  // ---- structure -------------------------------------------------------
  bool P(size_t i, const char* p) const { return i < t_.size() && t_[i].kind == Tok::kPunct && t_[i].text == p; }
  bool W(size_t i, const char* w) const { return i < t_.size() && t_[i].kind == Tok::kIdent && t_[i].low == w; }
  bool Ident(size_t i) const { return i < t_.size() && t_[i].kind == Tok::kIdent; }
  bool Dot(size_t i) const { return i > 0 && P(i - 1, "."); }
  // Whether the class name at i follows `new`, possibly qualified (new java.io.File).
  bool NewAt(size_t i) const {
    size_t k = i;
    while (k >= 2 && P(k - 1, ".") && Ident(k - 2)) k -= 2;
    return k > 0 && W(k - 1, "new");
  }

  void Brackets() {
    match_.assign(t_.size(), -1);
    std::vector<size_t> stack;
    for (size_t i = 0; i < t_.size(); ++i) {
      if (t_[i].kind != Tok::kPunct) continue;
      const std::string& p = t_[i].text;
      if (p == "(" || p == "[" || p == "{") {
        stack.push_back(i);
      } else if (p == ")" || p == "]" || p == "}") {
        const char open = p == ")" ? '(' : p == "]" ? '[' : '{';
        // Pop to the matching opener; a stray closer is ignored.
        for (size_t k = stack.size(); k > 0 && stack.size() - k < 8; --k) {
          if (t_[stack[k - 1]].text[0] == open) {
            match_[stack[k - 1]] = static_cast<int>(i);
            match_[i] = static_cast<int>(stack[k - 1]);
            stack.resize(k - 1);
            break;
          }
        }
      }
    }
  }

  // End of the group opened at i (exclusive of the closer), bounded by limit.
  size_t GroupEnd(size_t i, size_t limit) const {
    const int m = match_[i];
    if (m > static_cast<int>(i) && static_cast<size_t>(m) <= limit) return static_cast<size_t>(m);
    return limit;
  }

  void Statements() {
    const size_t n = t_.size();
    size_t start = 0;
    stmt_of_.assign(n, 0);
    auto close = [&](size_t end) {
      if (end > start) stmts_.push_back({start, end});
      start = end + 1;
    };
    if (vb_) {
      for (size_t i = 0; i < n; ++i) {
        const Tok& t = t_[i];
        if (t.kind == Tok::kPunct && (t.text == "\n" || t.text == ":")) {
          close(i);
        } else if (t.kind == Tok::kIdent && t.low == "then") {
          close(i);
        } else if (t.kind == Tok::kIdent && t.low == "else") {
          close(i);
        }
      }
    } else {
      std::vector<bool> sep_stack;
      for (size_t i = 0; i < n; ++i) {
        const Tok& t = t_[i];
        // JScript ends a statement at a line break when the next line cannot
        // continue it: `var a = "x"` then `switch (k)` on the next line.
        if (d_ == Dialect::kJScript && i > start && t.kind == Tok::kIdent && t.line > t_[i - 1].line &&
            In(t.low, {"var", "switch", "if", "for", "while", "do", "return", "function", "try", "throw"})) {
          const Tok& p = t_[i - 1];
          if (p.kind == Tok::kStr || p.kind == Tok::kNum || (p.kind == Tok::kIdent && !CKeyword(p.low)) ||
              (p.kind == Tok::kPunct && (p.text == ")" || p.text == "]"))) {
            stmts_.push_back({start, i});
            start = i;
          }
        }
        if (t.kind != Tok::kPunct) continue;
        if (t.text == ";") {
          close(i);
        } else if (t.text == "{") {
          bool sep = true;
          if (i > 0) {
            const Tok& p = t_[i - 1];
            if ((p.kind == Tok::kPunct && In(p.text, {"]", "=", ",", "(", ">", "?", ":", "{"})) ||
                (p.kind == Tok::kIdent && p.low == "return"))
              sep = false;
            if (p.kind == Tok::kPunct && p.text == "{" && !sep_stack.empty() && sep_stack.back()) sep = true;
          }
          sep_stack.push_back(sep);
          if (sep) close(i);
        } else if (t.text == "}") {
          bool sep = true;
          if (!sep_stack.empty()) {
            sep = sep_stack.back();
            sep_stack.pop_back();
          }
          if (sep) close(i);
        }
      }
    }
    if (start < n) stmts_.push_back({start, n});
    for (size_t s = 0; s < stmts_.size(); ++s)
      for (size_t i = stmts_[s].b; i < stmts_[s].e; ++i) stmt_of_[i] = s;
  }

  static bool CKeyword(const std::string& w) {
    return In(w, {"if", "for", "while", "switch", "catch", "synchronized", "using", "foreach", "lock", "fixed",
                  "return", "new", "else", "do", "try", "throw", "sizeof", "typeof", "when", "function"});
  }

  std::vector<std::string> Params(size_t b, size_t e) const {
    std::vector<std::string> out;
    size_t seg = b;
    int depth = 0;
    auto take = [&](size_t from, size_t to) {
      std::string name;
      for (size_t k = from; k < to; ++k) {
        if (P(k, "=")) break;
        if (vb_ && W(k, "as")) break;
        if (Ident(k) && !(vb_ && In(t_[k].low, {"byval", "byref", "optional", "paramarray"}))) {
          name = t_[k].low;
          if (vb_ || d_ == Dialect::kJScript) break;
        }
      }
      out.push_back(name);
    };
    for (size_t k = b; k < e; ++k) {
      if (P(k, "(") || P(k, "[") || P(k, "<")) ++depth;
      if (P(k, ")") || P(k, "]") || P(k, ">")) --depth;
      if (depth == 0 && P(k, ",")) {
        take(seg, k);
        seg = k + 1;
      }
    }
    if (e > b) take(seg, e);
    return out;
  }

  void Functions() {
    if (vb_) {
      for (size_t s = 0; s < stmts_.size(); ++s) {
        size_t i = stmts_[s].b;
        const size_t e = stmts_[s].e;
        while (i < e && Ident(i) &&
               In(t_[i].low, {"public", "private", "protected", "friend", "shared", "static", "overrides",
                              "overridable", "default", "overloads", "shadows", "async"}))
          ++i;
        if (!(W(i, "function") || W(i, "sub") || (W(i, "property") && (W(i + 1, "get") || W(i + 1, "let")))))
          continue;
        if (W(i, "property")) ++i;
        if (!Ident(i + 1)) continue;
        Func f;
        f.name = t_[i + 1].low;
        f.def_begin = stmts_[s].b;
        if (P(i + 2, "(")) f.params = Params(i + 3, GroupEnd(i + 2, e));
        f.body_b = e;
        f.body_e = t_.size();
        const bool is_sub = W(i, "sub");
        for (size_t s2 = s + 1; s2 < stmts_.size(); ++s2) {
          const size_t b2 = stmts_[s2].b;
          if (W(b2, "end") && (W(b2 + 1, is_sub ? "sub" : "function") || W(b2 + 1, "property"))) {
            f.body_e = b2;
            break;
          }
        }
        funcs_[f.name].push_back(std::move(f));
      }
      return;
    }
    for (const Range& st : stmts_) {
      // A header is a statement closed by '{' that ends in name(params) [throws ...].
      if (!P(st.e, "{") || st.e == st.b) continue;
      size_t close = st.e;
      for (size_t k = st.e; k > st.b; --k)
        if (P(k - 1, ")")) {
          close = k - 1;
          break;
        }
      if (close == st.e || match_[close] < 0) continue;
      const size_t open = static_cast<size_t>(match_[close]);
      if (open <= st.b || !Ident(open - 1)) continue;
      const size_t name = open - 1;
      if (CKeyword(t_[name].low) || (name > st.b && W(name - 1, "new")) || Dot(name)) continue;
      const bool js_function = name > st.b && W(name - 1, "function");
      if (d_ == Dialect::kJScript && !js_function) continue;
      if (name == st.b && d_ != Dialect::kJScript) {
        // Constructor without modifiers is fine; a bare call followed by a block is not a header.
        continue;
      }
      // Between ')' and '{' only a throws clause or constraints may stand.
      bool ok = true;
      for (size_t k = close + 1; k < st.e; ++k)
        if (!(Ident(k) || P(k, ",") || P(k, ".") || P(k, ":") || P(k, "<") || P(k, ">"))) ok = false;
      if (!ok) continue;
      Func f;
      f.name = t_[name].low;
      f.def_begin = st.b;
      f.params = Params(open + 1, close);
      // Parameters of web service methods and socket message handlers arrive
      // from the request.
      if (f.name == "onmessage")
        for (const auto& param : f.params) web_params_.push_back(param);
      for (size_t k = st.b; k < name; ++k)
        if (W(k, "webmethod") || W(k, "webmethodattribute") || W(k, "httppost") || W(k, "httpget"))
          for (const auto& param : f.params) web_params_.push_back(param);
      f.body_b = st.e + 1;
      f.body_e = GroupEnd(st.e, t_.size());
      funcs_[f.name].push_back(std::move(f));
    }
  }

  // ---- assignments -----------------------------------------------------
  void AddAssign(size_t lb, size_t le, size_t rb, size_t re) {
    Assign a;
    int depth = 0;
    std::string first;
    bool dotted = false;
    for (size_t k = lb; k < le; ++k) {
      if (P(k, "(") || P(k, "[")) ++depth;
      if (P(k, ")") || P(k, "]")) --depth;
      if (depth != 0) continue;
      if (!vb_ && P(k, ":") && !a.target.empty()) break;  // JScript.NET: var x : String = ...
      if (Ident(k) && !(vb_ && In(t_[k].low, {"as", "new"}))) {
        if (vb_ && k > lb && W(k - 1, "as")) break;  // Dim x As Type = ...
        a.target = t_[k].low;
        if (first.empty()) first = t_[k].low;
      }
      if (P(k, ".")) dotted = true;
    }
    if (a.target.empty()) return;
    if (dotted && first != "this" && first != "me" && first != a.target) a.base = first;
    a.lhs = {lb, le};
    a.rhs = {rb, re};
    assigns_.push_back(std::move(a));
  }

  void Assignments() {
    for (const Range& st : stmts_) {
      if (vb_) {
        size_t i = st.b;
        while (i < st.e && Ident(i) &&
               In(t_[i].low, {"set", "let", "dim", "const", "private", "public", "static", "redim", "preserve",
                              "global", "shared", "readonly", "friend", "protected", "for"}))
          ++i;
        if (W(i, "each") && Ident(i + 1)) {
          // For Each x In coll
          for (size_t k = i + 2; k < st.e; ++k)
            if (W(k, "in")) {
              AddAssign(i + 1, i + 2, k + 1, st.e);
              break;
            }
          continue;
        }
        if (!Ident(i)) continue;
        if (W(i + 1, "as") && W(i + 2, "new")) {
          AddAssign(i, i + 1, i + 2, st.e);
          continue;
        }
        const size_t lb = i;
        int depth = 0;
        for (size_t k = i; k < st.e; ++k) {
          if (P(k, "(")) ++depth;
          if (P(k, ")")) --depth;
          if (depth == 0 && (P(k, "=") || P(k, "&=") || P(k, "+="))) {
            AddAssign(lb, k, k + 1, st.e);
            break;
          }
          if (depth == 0 && k > lb && !(Ident(k) || P(k, ".") || P(k, "(") || P(k, ")"))) break;
          if (depth == 0 && k > lb && Ident(k) && !P(k - 1, ".") && !W(k, "as") && !W(k - 1, "as") &&
              !W(k - 1, "new") && !P(k - 1, ")"))
            break;  // a call statement: `Foo bar`
        }
        continue;
      }
      // C family: each depth-0 '=' (or compound) is an assignment; its value runs
      // to the next declarator ("a = x, b = y") or the statement's end.
      int depth = 0;
      size_t lhs_start = st.b;
      // A case label opens the statement: `case "a": c = x;`.
      if (W(st.b, "case") || W(st.b, "default"))
        for (size_t k = st.b; k < st.e; ++k)
          if (P(k, ":")) {
            lhs_start = k + 1;
            break;
          }
      for (size_t k = lhs_start; k < st.e; ++k) {
        if (P(k, "(") || P(k, "[") || P(k, "{")) ++depth;
        if (P(k, ")") || P(k, "]") || P(k, "}")) --depth;
        if (depth != 0 || t_[k].kind != Tok::kPunct) continue;
        const std::string& p = t_[k].text;
        if (p == "=" || p == "+=" || p == "|=" || p == "?\?=" || p == "^=" || p == "-=") {
          size_t end = st.e;
          int d2 = 0;
          for (size_t r = k + 1; r < st.e; ++r) {
            if (P(r, "(") || P(r, "[") || P(r, "{")) ++d2;
            if (P(r, ")") || P(r, "]") || P(r, "}")) --d2;
            if (d2 == 0 && P(r, ",") && Ident(r + 1) && P(r + 2, "=")) {
              end = r;
              break;
            }
          }
          AddAssign(lhs_start, k, k + 1, end);
          if (end < st.e) {
            lhs_start = end + 1;
            k = end;
          } else {
            break;
          }
        }
      }
      // for (String x : list) / foreach (var x in list)
      if (W(st.b, "for") || W(st.b, "foreach")) {
        for (size_t k = st.b + 2; k + 1 < st.e; ++k)
          if ((P(k, ":") || W(k, "in") || W(k, "of")) && Ident(k - 1)) {
            AddAssign(k - 1, k, k + 1, GroupEnd(st.b + 1, st.e));
            break;
          }
      }
    }
  }

  // Variables holding one constant. Assignments are taken in page order; a
  // reassignment built from the variable itself ("x = Replace(x, ...)")
  // updates it, any other different value makes it unknown.
  void IndexAssignments() {
    for (size_t k = 0; k < assigns_.size(); ++k) assigns_by_target_[assigns_[k].target].push_back(k);
  }

  void Constants() {
    std::unordered_set<std::string> varying;
    for (int round = 0; round < 2; ++round) {
      for (const Assign& a : assigns_) {
        if (varying.count(a.target)) continue;
        bool self = false;
        for (size_t k = a.rhs.b; k < a.rhs.e; ++k)
          if (Ident(k) && t_[k].low == a.target) self = true;
        if (round == 1 && (consts_.count(a.target) || self)) continue;
        std::string v;
        if (!FoldRange(t_, a.rhs.b, a.rhs.e, &consts_, &v)) {
          varying.insert(a.target);
          consts_.erase(a.target);
          continue;
        }
        auto it = consts_.find(a.target);
        if (it != consts_.end() && it->second != v && !self) {
          varying.insert(a.target);
          consts_.erase(it);
          continue;
        }
        consts_[a.target] = v;
      }
    }
  }

  std::string Fold(size_t b, size_t e) const {
    std::string v;
    if (FoldRange(t_, b, e, &consts_, &v)) {
      std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
      return v;
    }
    return {};
  }

  // The class or ProgID that an expression creates, lower case.
  std::string CreatedType(size_t b, size_t e) const {
    for (size_t k = b; k < e; ++k) {
      if (!Ident(k)) continue;
      const std::string& w = t_[k].low;
      if ((w == "createobject" || w == "activexobject" || w == "getobject" || w == "gettypefromprogid") &&
          P(k + 1, "("))
        return Fold(k + 2, GroupEnd(k + 1, e));
      if (w == "getruntime") return "runtime";
      if (w == "getenginebyname" || w == "getenginebyextension" || w == "getenginebymimetype") return "scriptengine";
      if (w == "new" && Ident(k + 1)) {
        size_t j = k + 1;
        while (P(j + 1, ".") && Ident(j + 2)) j += 2;
        // JScript: new ActiveXObject("WScript.Shell") is of the ProgID's type.
        if (t_[j].low == "activexobject" && P(j + 1, "(")) return Fold(j + 2, GroupEnd(j + 1, e));
        return t_[j].low;
      }
    }
    return {};
  }

  void Types() {
    for (const Assign& a : assigns_) {
      const std::string type = CreatedType(a.rhs.b, a.rhs.e);
      if (!type.empty()) types_[a.target] = type;
      if (type == "fileinfo")
        for (size_t k = a.rhs.b; k + 1 < a.rhs.e; ++k)
          if (W(k, "fileinfo") && P(k + 1, "(")) {
            // new FileInfo(path): its CreateText()/OpenWrite() write there.
            const auto args = SplitArgs(k + 2, GroupEnd(k + 1, a.rhs.e));
            if (!args.empty()) file_infos_[a.target] = args[0];
            break;
          }
      // Declared type: "Runtime r = ...", "ProcessStartInfo psi = ..."
      if (!vb_ && a.lhs.e >= a.lhs.b + 2 && Ident(a.lhs.e - 2) && types_.count(a.target) == 0)
        types_[a.target] = t_[a.lhs.e - 2].low;
      // Aliases of the request object.
      const size_t last = a.rhs.e - 1;
      if (a.rhs.e > a.rhs.b && req_aliases_.count(t_[last].low)) req_aliases_.insert(a.target);
      if (a.rhs.e >= a.rhs.b + 3 && P(last, ")") && P(last - 1, "(") && W(last - 2, "getrequest"))
        req_aliases_.insert(a.target);
    }
    // VB: Dim x As New Foo; C#/Java parameters typed as requests.
    for (size_t i = 0; i + 2 < t_.size(); ++i) {
      if (vb_ && W(i, "as") && W(i + 1, "new") && Ident(i + 2) && Ident(i - 1 + (i == 0)))
        types_[t_[i - 1].low] = t_[i + 2].low;
      if (Ident(i) && In(t_[i].low, {"httpservletrequest", "servletrequest", "httprequest", "httprequestbase"}) &&
          Ident(i + 1) && !P(i + 2, "("))
        req_aliases_.insert(t_[i + 1].low);
    }
  }

  // ---- taint -----------------------------------------------------------
  std::string Text(size_t b, size_t e) const {
    std::string s;
    for (size_t k = b; k < e && s.size() < 80; ++k) {
      if (t_[k].kind == Tok::kStr) {
        s += '"' + t_[k].text.substr(0, 40) + '"';
      } else {
        if (!s.empty() && Ident(k) && Ident(k - 1)) s += ' ';
        s += t_[k].text;
      }
    }
    return s;
  }

  // Mask of a request source starting at token i, and its end.
  uint8_t SourceAt(size_t i, size_t limit, size_t* end) const {
    if (!Ident(i)) return 0;
    const std::string& w = t_[i].low;
    if (d_ == Dialect::kJava) {
      if (!Dot(i) || !P(i + 1, "(")) return 0;
      *end = GroupEnd(i + 1, limit) + 1;
      if (In(w, {"getparameter", "getparametervalues", "getparametermap", "getparameternames", "getheader",
                 "getheaders", "getquerystring", "getcookies"}))
        return kParam;
      if (w == "getpart" || w == "getparts") return kUpload;
      if (w == "getinputstream" || w == "getreader") {
        if (i >= 2 && Ident(i - 2) && req_aliases_.count(t_[i - 2].low)) return kParam;
        if (i >= 4 && P(i - 2, ")") && W(i - 4, "getrequest")) return kParam;
      }
      return 0;
    }
    if (Dot(i) && (vb_ || d_ == Dialect::kJScript) && In(w, {"responsetext", "responsebody"})) {
      *end = i + 1;
      return kRemote;
    }
    if (req_aliases_.count(w) && (!Dot(i) || w == "request")) {
      *end = i + 1;
      if (P(i + 1, "(") || P(i + 1, "[")) {
        *end = GroupEnd(i + 1, limit) + 1;
        return kParam;
      }
      if (P(i + 1, ".") && Ident(i + 2)) {
        const std::string& m = t_[i + 2].low;
        *end = i + 3;
        if (In(m, {"form", "querystring", "cookies", "headers", "item", "params", "unvalidated", "query",
                   "readformasync", "getquerystring"}))
          return kParam;
        // Raw bodies and uploads: code sinks treat them as request data, file
        // writes as uploads.
        if (In(m, {"files", "binaryread", "inputstream", "getbufferlessinputstream", "getbufferedinputstream",
                   "bodystream", "body"}))
          return kUpload;
        if (m == "servervariables") {
          if ((P(i + 3, "(") || P(i + 3, "[")) && t_.size() > i + 4 && t_[i + 4].kind == Tok::kStr) {
            std::string v = t_[i + 4].text;
            std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
            *end = GroupEnd(i + 3, limit) + 1;
            if (v.rfind("http_", 0) == 0 || In(v, {"query_string", "all_http", "all_raw"})) return kParam;
            return 0;
          }
          return kWeak;
        }
      }
      return 0;
    }
    // Text of server-side inputs.
    // this.txtPath.Text / Me.txtPath.Text name the same control.
    const bool own = !Dot(i) || (i >= 2 && (W(i - 2, "this") || W(i - 2, "me")) && !Dot(i - 2));
    if (weak_controls_.count(w) && own && P(i + 1, ".") && (W(i + 2, "text") || W(i + 2, "value"))) {
      *end = i + 3;
      return kWeak | kControl;
    }
    return 0;
  }

  Taint Eval(size_t b, size_t e) const {
    Taint out;
    for (size_t i = b; i < e && i < t_.size(); ++i) {
      size_t end = i + 1;
      const uint8_t src = SourceAt(i, e, &end);
      if (src) {
        if (out.src.empty()) out.src = Text(i, std::min(end, e));
        out.mask |= src;
        i = std::max(i, end - 1);
        continue;
      }
      if (!Ident(i)) continue;
      const std::string& w = t_[i].low;
      if (P(i + 1, "(") && Sanitizer(w)) {
        i = GroupEnd(i + 1, e);
        continue;
      }
      if (P(i + 1, "(") && w == "split" && !Dot(i)) {
        // Pieces hold the text split, never the delimiter (an upload body
        // cut at the boundary its Content-Type header names).
        const size_t close = GroupEnd(i + 1, e);
        const auto args = SplitArgs(i + 2, close);
        if (!args.empty()) {
          const Taint first = Eval(args[0].b, args[0].e);
          out.mask |= first.mask;
          if (out.src.empty()) out.src = first.src;
        }
        i = close;
        continue;
      }
      if (P(i + 1, ".") && Ident(i + 2) &&
          In(t_[i + 2].low, {"equals", "equalsignorecase", "length", "size", "isempty", "startswith", "endswith",
                             "contains", "indexof", "compareto", "hashcode", "matches", "count", "exists",
                             "isdirectory", "isfile", "canread", "canwrite"})) {
        i += 2;
        continue;
      }
      const std::string* key = &w;
      std::string fkey;
      if (!vb_ && P(i + 1, "(")) {
        fkey = "()" + w;
        key = &fkey;
      }
      auto it = taint_.find(*key);
      if (it != taint_.end() && it->second.mask) {
        out.mask |= it->second.mask;
        if (out.src.empty()) out.src = it->second.src;
      }
    }
    return out;
  }

  // Whether [b, e) is request text itself: a source or a variable holding one,
  // through calls and conversions, but not concatenated with literal text.
  // As a path (`path`), bare separators between request parts are allowed.
  bool DirectExpr(size_t b, size_t e, bool path = false) const {
    bool found = false;
    int depth = 0;
    for (size_t i = b; i < e && i < t_.size(); ++i) {
      size_t end = i + 1;
      if (SourceAt(i, e, &end) & (kParam | kControl)) {
        found = true;
        i = std::max(i, end - 1);
        continue;
      }
      if (Ident(i) && P(i + 1, "(") && t_[i].low == "mappath") {
        // A site path built around the request's text ("./" & name) is the
        // page's choice of folder, not the request's own path.
        const size_t close = GroupEnd(i + 1, e);
        if (!DirectExpr(i + 2, close, path)) return false;
        found = true;
        i = close;
        continue;
      }
      if (Ident(i) && P(i + 1, "(") && In(t_[i].low, {"replace", "replaceall", "format", "sprintf"})) {
        // A template with request values put into it is not the request's text.
        const size_t close = GroupEnd(i + 1, e);
        if (!Dot(i) && t_[i].low == "replace") {
          const auto args = SplitArgs(i + 2, close);
          if (!args.empty() && DirectExpr(args[0].b, args[0].e)) found = true;
        }
        i = close;
        continue;
      }
      if (P(i, "(") || P(i, "[")) ++depth;
      if (P(i, ")") || P(i, "]")) --depth;
      if (depth == 0 && t_[i].kind == Tok::kStr && !t_[i].text.empty() &&
          !(path && t_[i].text.find_first_not_of("/\\") == std::string::npos))
        return false;
      if (Ident(i) && (direct_.count(t_[i].low) || (path && direct_path_.count(t_[i].low)))) found = true;
    }
    return found;
  }

  // How much of a destination the request gives: all of it as sent, all of
  // it joined by separators or under the site root, or only parts.
  enum class PathKind { kBuilt, kJoined, kExact };
  PathKind PathKindOf(size_t b, size_t e) const {
    if (DirectExpr(b, e)) return PathKind::kExact;
    if (DirectExpr(b, e, true)) return PathKind::kJoined;
    return PathKind::kBuilt;
  }

  // Calls whose result carries no request text: numbers, booleans, lengths.
  bool Sanitizer(const std::string& w) const {
    if (In(w, {"cint", "clng", "cdbl", "csng", "cbyte", "cbool", "ccur", "int", "fix", "abs", "len", "isnumeric",
               "isnull", "isempty", "isarray", "isdate", "isobject", "parseint", "parselong", "parsedouble",
               "parsefloat", "parseboolean", "toint32", "toint64", "toint16", "todouble", "toboolean", "todecimal",
               "lenb", "instr", "instrrev", "ubound", "lbound", "sgn", "round", "vartype", "typename", "isnan",
               "equals", "hashcode", "size", "count", "tryparse", "htmlencode", "urlencode", "md5", "sha1",
               "server.htmlencode"}))
      return true;
    // Page helpers named for integers and numbers (ChkNumeric, GetInt, SafeInt ...).
    return funcs_.count(w) && (w.find("numeric") != std::string::npos || EndsWith(w, "int") ||
                               w.find("int") == 0 || w.find("num") != std::string::npos);
  }

  bool Add(const std::string& name, const Taint& t) {
    if (!t.mask || name.empty() || validated_.count(name)) return false;
    Taint& cur = taint_[name];
    if ((cur.mask | t.mask) == cur.mask) return false;
    cur.mask |= t.mask;
    if (cur.src.empty()) cur.src = t.src;
    return true;
  }

  std::vector<Range> SplitArgs(size_t b, size_t e) const {
    std::vector<Range> out;
    int depth = 0;
    size_t seg = b;
    for (size_t k = b; k < e; ++k) {
      if (P(k, "(") || P(k, "[") || P(k, "{")) ++depth;
      if (P(k, ")") || P(k, "]") || P(k, "}")) --depth;
      if (depth == 0 && P(k, ",")) {
        out.push_back({seg, k});
        seg = k + 1;
      }
    }
    if (e > b) out.push_back({seg, e});
    return out;
  }

  // Arguments of a call whose name is at i: the parenthesised group, or in VB
  // a statement-level call without parentheses.
  Range CallArgs(size_t i) const {
    const Range& st = stmts_[stmt_of_[i]];
    if (P(i + 1, "(")) {
      const size_t close = GroupEnd(i + 1, st.e);
      // VB: `obj.Run (cmd), 0` — parentheses around the first argument only.
      if (vb_ && close + 1 < st.e && P(close + 1, ",") && StatementLevel(i)) return {i + 1, st.e};
      return {i + 2, close};
    }
    if (vb_ && StatementLevel(i)) return {i + 1, st.e};
    return {i + 1, i + 1};
  }

  // Whether the call at i stands at the start of its statement (after a receiver chain or Call).
  bool StatementLevel(size_t i) const {
    const Range& st = stmts_[stmt_of_[i]];
    size_t k = i;
    int steps = 0;
    // Receiver chains are short; a long walk means the call is inside an expression.
    while (k > st.b && (P(k - 1, ".") || Ident(k - 1) || P(k - 1, ")")) && ++steps < 64) {
      if (P(k - 1, ")") && match_[k - 1] >= 0) {
        k = static_cast<size_t>(match_[k - 1]);
        continue;
      }
      --k;
    }
    return k == st.b || (k == st.b + 1 && W(st.b, "call"));
  }

  // Receiver of the member at i (after '.'): identifier name and its type.
  std::string ReceiverType(size_t i, std::string* name = nullptr) const {
    if (!Dot(i) || i < 2) {
      if (vb_ && Dot(i)) return with_type_;
      return {};
    }
    const size_t r = i - 2;
    if (Ident(r)) {
      if (name) *name = t_[r].low;
      auto it = types_.find(t_[r].low);
      if (it != types_.end()) return it->second;
      return t_[r].low;
    }
    if (P(r, ")") && match_[r] > 0) {
      const size_t o = static_cast<size_t>(match_[r]);
      if (!Ident(o - 1)) return {};
      const std::string& callee = t_[o - 1].low;
      if (In(callee, {"createobject", "activexobject", "getobject"})) return Fold(o + 1, r);
      if (callee == "getruntime") return "runtime";
      if (o >= 2 && W(o - 2, "new")) return callee;
      size_t k = o - 1;
      while (k >= 2 && P(k - 1, ".") && Ident(k - 2)) k -= 2;
      if (k >= 1 && W(k - 1, "new")) return t_[o - 1].low;
      return callee;
    }
    if (P(r, ".") || P(r, "(") || P(r, ",") || P(r, "=") || P(r, "\n") || P(r, ":")) return with_type_;
    return {};
  }

  // The variable a chain of calls starts from: sb in sb.append(a).append(b).
  std::string ChainRoot(size_t i) const {
    size_t k = i;
    for (int steps = 0; steps < 32 && Dot(k) && k >= 2; ++steps) {
      const size_t r = k - 2;
      if (Ident(r)) {
        if (Dot(r)) {
          k = r;
          continue;
        }
        return t_[r].low;
      }
      if (!P(r, ")") || match_[r] <= 0) return {};
      const size_t o = static_cast<size_t>(match_[r]);
      if (!Ident(o - 1)) return {};
      k = o - 1;
    }
    return {};
  }

  void Propagate() {
    // Calls of functions defined in the page.
    std::vector<Call>& calls = calls_;
    std::vector<std::pair<std::string, Range>> returns;
    std::vector<std::pair<std::string, Range>> mutators;
    for (size_t i = 0; i < t_.size(); ++i) {
      if (!Ident(i) || stmts_.empty()) continue;
      const std::string& w = t_[i].low;
      auto fit = funcs_.find(w);
      if (fit != funcs_.end()) {
        for (const Func& f : fit->second) {
          if (i >= f.def_begin && i < f.body_b) continue;  // the header itself
          const Range args = CallArgs(i);
          if (args.empty()) continue;
          calls.push_back({&f, SplitArgs(args.b, args.e), i});
        }
      }
      if (!vb_ && w == "return") {
        const Range& st = stmts_[stmt_of_[i]];
        for (const auto& [name, defs] : funcs_)
          for (const Func& f : defs)
            if (i >= f.body_b && i < f.body_e) returns.push_back({"()" + name, {i + 1, st.e}});
      }
      // Reads into a buffer: in.read(buf) gives buf the stream's taint.
      if (Dot(i) && In(w, {"read", "readfully"}) && P(i + 1, "(") && Ident(i + 2)) {
        std::string recv;
        ReceiverType(i, &recv);
        if (!recv.empty()) reads_.push_back({recv, t_[i + 2].low});
      }
      // Builders and containers take the taint of what is put in them.
      if (Dot(i) && In(w, {"add", "addall", "append", "appendline", "appendformat", "put", "putall", "push",
                           "insert", "set", "setproperty", "write", "writetext", "writeline", "writebytes",
                           "addelement", "unshift", "addrange", "setattribute", "putvalue", "setvalue",
                           "addargument", "addparameter", "addarguments", "setstring", "setbytes", "command"})) {
        std::string recv;
        ReceiverType(i, &recv);
        if (recv.empty()) recv = ChainRoot(i);  // sb.append("'").append(x)
        if (recv.empty() || In(recv, {"out", "response", "system", "console", "writer"})) continue;
        const Range args = CallArgs(i);
        if (!args.empty()) mutators.push_back({recv, args});
      }
    }
    // x = CLng(x) right after reading x: the page validates it, and without
    // order the analysis would keep the unvalidated value alive.
    for (const Assign& a : assigns_) {
      const size_t b = a.rhs.b;
      if (a.rhs.e > b + 1 && Ident(b) && P(b + 1, "(") && Sanitizer(t_[b].low) && GroupEnd(b + 1, a.rhs.e) + 1 == a.rhs.e)
        for (size_t k = b + 2; k < a.rhs.e; ++k)
          if (Ident(k) && t_[k].low == a.target) validated_.insert(a.target);
    }
    for (const auto& param : web_params_) {
      Add(param, {kParam, param + " (web method parameter)"});
      direct_.insert(param);
    }
    for (int round = 0; round < kMaxRounds; ++round) {
      bool changed = false;
      for (const Assign& a : assigns_) {
        const Taint t = Eval(a.rhs.b, a.rhs.e);
        changed |= Add(a.target, t);
        if (!a.base.empty()) changed |= Add(a.base, t);
        if (t.mask && DirectExpr(a.rhs.b, a.rhs.e)) changed |= direct_.insert(a.target).second;
        if (t.mask && DirectExpr(a.rhs.b, a.rhs.e, true)) changed |= direct_path_.insert(a.target).second;
      }
      for (const Call& c : calls)
        for (size_t k = 0; k < c.args.size() && k < c.f->params.size(); ++k) {
          changed |= Add(c.f->params[k], Eval(c.args[k].b, c.args[k].e));
          if (DirectExpr(c.args[k].b, c.args[k].e)) changed |= direct_.insert(c.f->params[k]).second;
        }
      for (const auto& [name, r] : returns) {
        changed |= Add(name, Eval(r.b, r.e));
        if (DirectExpr(r.b, r.e)) changed |= direct_.insert(name).second;
      }
      for (const auto& [from, to] : reads_) {
        auto it = taint_.find(from);
        if (it == taint_.end()) continue;
        const Taint copy = it->second;
        changed |= Add(to, copy);
        if (direct_.count(from)) changed |= direct_.insert(to).second;
      }
      for (const auto& [recv, r] : mutators) {
        changed |= Add(recv, Eval(r.b, r.e));
        if (DirectExpr(r.b, r.e)) changed |= direct_.insert(recv).second;
      }
      if (!changed) break;
    }
  }

  // ---- sinks -----------------------------------------------------------
  void Report(SinkKind kind, const Taint& t, size_t at, bool black_allowed = true) {
    Strength s = Strength::kNone;
    // A form field's text run as a command or code is the request itself, one
    // postback later; its other uses (paths, file contents) stay weak.
    const bool control = (t.mask & kControl) && (kind == SinkKind::kCommand || kind == SinkKind::kCode ||
                                                 kind == SinkKind::kClassLoad || kind == SinkKind::kFileWrite);
    // Code fetched from another server and run: whoever serves it controls the page.
    const bool remote = (t.mask & kRemote) && kind == SinkKind::kCode && !(t.mask & (kParam | kUpload));
    if (t.mask & (kParam | kUpload)) s = black_allowed ? Strength::kBlack : Strength::kSuspicious;
    else if (control || remote)
      s = black_allowed ? Strength::kBlack : Strength::kSuspicious;
    else if (t.mask & kWeak) s = Strength::kSuspicious;
    if (s == Strength::kNone) return;
    Finding found;
    found.strength = s;
    found.rule = std::string("flow_") + DialectName(d_) +
                 ((t.mask & (kParam | kUpload)) ? "_request_to_"
                  : remote                      ? "_remote_to_"
                  : control                     ? "_control_to_"
                                                : "_weak_to_") +
                 SinkKindName(kind);
    if (Rank(found) <= Rank(best_)) return;
    best_.strength = s;
    best_.rule = std::move(found.rule);
    best_.description = std::string((t.mask & (kParam | kUpload)) ? "request data reaches a "
                                    : remote                      ? "a fetched HTTP response reaches a "
                                    : control                     ? "form input reaches a "
                                                                  : "weak input reaches a ") +
                        SinkKindName(kind) + " sink";
    best_.source = t.src;
    best_.sink = Text(at, std::min(at + 1, t_.size()));
    if (Dot(at) && at >= 2) best_.sink = Text(at - 2, at + 1);
    best_.line = t_[at].line;
  }

  void Suspect(SinkKind kind, size_t at, const char* why) {
    if (best_.strength != Strength::kNone) return;
    best_.strength = Strength::kSuspicious;
    best_.rule = std::string("flow_") + DialectName(d_) + "_" + why + "_" + SinkKindName(kind);
    best_.description = std::string("obfuscated or dynamic value reaches a ") + SinkKindName(kind) + " sink";
    best_.sink = Text(at, at + 1);
    best_.line = t_[at].line;
  }

  Taint ArgTaint(size_t i) const {
    const Range r = CallArgs(i);
    return Eval(r.b, r.e);
  }

  // Code the request picks: the argument holds one of several blocks that a
  // switch (Select Case) on request data assigns. Every block may be a
  // constant, yet which one runs is the visitor's choice. Dispatchers of
  // legitimate pages pick short routine names; blocks of code are long.
  Taint CodeArgTaint(size_t i) {
    const Range r = CallArgs(i);
    Taint t = Eval(r.b, r.e);
    if (t.mask) return t;
    if (!choices_ready_) {
      FindChoices();
      choices_ready_ = true;
    }
    for (size_t k = r.b; k < r.e && !choices_.empty(); ++k) {
      if (!Ident(k) || Dot(k)) continue;
      auto it = assigns_by_target_.find(t_[k].low);
      if (it == assigns_by_target_.end()) continue;
      for (const auto& [cond, body] : choices_) {
        int inside = 0;
        bool block = false;
        for (size_t a : it->second) {
          const Assign& as = assigns_[a];
          if (as.lhs.b < body.b || as.lhs.b >= body.e) continue;
          ++inside;
          std::string value;
          if (FoldRange(t_, as.rhs.b, as.rhs.e, &consts_, &value) && value.size() >= 40) block = true;
        }
        if (inside < 2 || !block) continue;
        const Taint ct = Eval(cond.b, cond.e);
        if (ct.mask & (kParam | kControl)) return ct;
      }
    }
    return t;
  }

  // (condition, body) of every switch / Select Case.
  void FindChoices() {
    if (vb_) {
      for (size_t s = 0; s < stmts_.size(); ++s) {
        const size_t b = stmts_[s].b;
        if (!(W(b, "select") && W(b + 1, "case"))) continue;
        int depth = 0;
        for (size_t s2 = s + 1; s2 < stmts_.size(); ++s2) {
          const size_t b2 = stmts_[s2].b;
          if (W(b2, "select") && W(b2 + 1, "case")) ++depth;
          if (W(b2, "end") && W(b2 + 1, "select") && depth-- == 0) {
            choices_.push_back({{b + 2, stmts_[s].e}, {stmts_[s].e, b2}});
            break;
          }
        }
      }
      return;
    }
    for (size_t k = 0; k + 1 < t_.size(); ++k) {
      if (!W(k, "switch") || !P(k + 1, "(")) continue;
      const size_t close = GroupEnd(k + 1, t_.size());
      if (close + 1 >= t_.size() || !P(close + 1, "{")) continue;
      choices_.push_back({{k + 2, close}, {close + 2, GroupEnd(close + 1, t_.size())}});
    }
  }
  Taint FirstArgTaint(size_t i) const {
    const Range r = CallArgs(i);
    const auto args = SplitArgs(r.b, r.e);
    if (args.empty()) return {};
    return Eval(args[0].b, args[0].e);
  }
  std::string FirstArgFold(size_t i) const {
    const Range r = CallArgs(i);
    const auto args = SplitArgs(r.b, r.e);
    if (args.empty()) return {};
    return Fold(args[0].b, args[0].e);
  }

  // A non-constant value built by decoding literals or by page functions.
  bool Obfuscated(size_t b, size_t e) const {
    if (b >= e) return false;
    std::string folded;
    if (FoldRange(t_, b, e, &consts_, &folded)) return false;
    int chr = 0;
    for (size_t k = b; k < e; ++k) {
      if (t_[k].kind == Tok::kStr && t_[k].text.size() >= 64) return true;
      if (!Ident(k)) continue;
      const std::string& w = t_[k].low;
      if (In(w, {"chr", "chrw", "chrb", "fromcharcode"})) ++chr;
      if (In(w, {"frombase64string", "decodebuffer", "getdecoder", "unescape", "strreverse", "hextostr"}))
        return true;
      if (funcs_.count(w) && P(k + 1, "(")) return true;
      auto it = consts_.find(w);
      if (it != consts_.end() && it->second.size() >= 64) return true;
    }
    return chr >= 4;
  }

  // Whether Execute/Eval at i evaluates script: not when the page defines a
  // function of that name (a database helper), nor for a SQL text or a
  // numeric literal ("&h" & hex).
  bool EvaluatesCode(size_t i, bool* dispatch) const {
    if (funcs_.count(t_[i].low)) return false;
    const Range r = CallArgs(i);
    size_t k = r.b;
    while (k < r.e && P(k, "(")) ++k;
    if (k >= r.e || t_[k].kind != Tok::kStr) return true;
    std::string head = t_[k].text.substr(0, 16);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    head.erase(0, head.find_first_not_of(" \t"));
    for (const char* sql : {"select ", "update ", "insert ", "delete ", "exec ", "create ", "drop ", "alter "})
      if (head.rfind(sql, 0) == 0) return false;
    if (head.rfind("&h", 0) == 0 || head.rfind("&o", 0) == 0) return false;
    // Code text around request data (template conditions, routine dispatch,
    // variable lookup by name): weaker than evaluating the request itself.
    if (!head.empty()) *dispatch = true;
    return true;
  }

  // eval(code, "unsafe") exists only in JScript.NET, whatever the page says.
  bool UnsafeEval(size_t i) const {
    const Range r = CallArgs(i);
    const auto args = SplitArgs(r.b, r.e);
    return args.size() == 2 && Fold(args[1].b, args[1].e) == "unsafe";
  }

  // Code in a constant string handed to an evaluator is analysed as code of
  // its own (one level): a script whose text names the request itself.
  // The text the evaluator call at i runs, where the page's constants,
  // functions and the values its variables hold at that point decide it.
  bool CodeOf(size_t i, std::string* code) {
    const Range r = CallArgs(i);
    const auto args = SplitArgs(r.b, r.e);
    if (args.empty()) return false;
    const size_t b = args[0].b, e = args[0].e;
    if (FoldRange(t_, b, e, &consts_, code)) return true;
    if (!vb_) return false;
    if (VbEvaluate(t_, b, e, consts_, VbFuncs(), &vb_budget_, code)) return true;
    if (e == b + 1 && Ident(b)) return VarValue(t_[b].low, i, 0, code);
    // Decode(v): the variables the argument reads, valued where it runs.
    ConstantMap values = consts_;
    bool any = false;
    for (size_t k = b; k < e; ++k) {
      if (!Ident(k) || Dot(k) || values.count(t_[k].low) || funcs_.count(t_[k].low)) continue;
      std::string v;
      if (!VarValue(t_[k].low, i, 0, &v)) continue;
      values[t_[k].low] = std::move(v);
      any = true;
    }
    return any && VbEvaluate(t_, b, e, values, VbFuncs(), &vb_budget_, code);
  }

  // Pages that run their code one Execute at a time, each statement decoded
  // alone (a file opened in one, written in the next, its text read in a
  // third): every such statement is put back in place and the page is
  // read again as one.
  void ExecuteChain() {
    if (!vb_ || depth_ > 0 || Decided(best_)) return;
    std::vector<Tok> joined;
    joined.reserve(t_.size());
    int expanded = 0;
    for (size_t i = 0; i < t_.size(); ++i) {
      const Range& st = stmts_.empty() ? Range{0, 0} : stmts_[stmt_of_[i]];
      std::string code;
      if (i == st.b && Ident(i) && In(t_[i].low, {"execute", "executeglobal"}) && expanded < 256 && CodeOf(i, &code)) {
        for (Tok& t : LexVb(code)) {
          t.line = t_[i].line;
          joined.push_back(std::move(t));
        }
        Tok end;
        end.text = end.low = "\n";
        end.line = t_[i].line;
        joined.push_back(std::move(end));
        ++expanded;
        i = st.e - 1;  // the separator after the statement is copied next
        continue;
      }
      joined.push_back(t_[i]);
    }
    if (expanded < 2) return;
    Analyzer whole(joined, d_, page_, depth_ + 1);
    Finding f = whole.Run();
    if (Rank(f) > Rank(best_)) best_ = std::move(f);
  }

  void Nested(size_t i) {
    if (depth_ >= 2 || Decided(best_)) return;
    std::string code;
    if (!CodeOf(i, &code)) return;
    if (code.size() < 8) return;
    const Dialect nested = vb_ ? d_ : (d_ == Dialect::kJava ? Dialect::kJava : Dialect::kJScript);
    const std::vector<Tok> toks = vb_ ? LexVb(code) : LexCFamily(code, nested);
    if (toks.empty()) return;
    Analyzer inner(toks, nested, page_, depth_ + 1);
    Finding f = inner.Run();
    if (Rank(f) > Rank(best_)) {
      f.line = t_[i].line;
      best_ = std::move(f);
    }
  }

  // The value a variable holds at token `before`: its assignments before
  // that point run in order (Code = Dec(c) : Code = Replace(Code, ...)),
  // with the variables they read valued the same way.
  bool VarValue(const std::string& var, size_t before, int depth, std::string* out) {
    if (depth > 3 || funcs_.count(var)) return false;
    auto found = assigns_by_target_.find(var);
    if (found == assigns_by_target_.end()) return false;
    ConstantMap values = consts_;
    bool any = false;
    for (size_t index : found->second) {
      const Assign& a = assigns_[index];
      if (a.lhs.b >= before || a.lhs.e != a.lhs.b + 1) continue;
      for (size_t k = a.rhs.b; k < a.rhs.e; ++k) {
        if (!Ident(k) || Dot(k) || t_[k].low == var || values.count(t_[k].low) || funcs_.count(t_[k].low)) continue;
        std::string v;
        if (VarValue(t_[k].low, a.lhs.b, depth + 1, &v)) values[t_[k].low] = std::move(v);
      }
      std::string v;
      if (!VbEvaluate(t_, a.rhs.b, a.rhs.e, values, VbFuncs(), &vb_budget_, &v)) return false;
      values[var] = std::move(v);
      any = true;
    }
    if (!any) return false;
    *out = values[var];
    return true;
  }

  // The page's own functions for the VBScript evaluator (the first
  // definition of each name, as the script engine keeps it).
  const VbFunctions& VbFuncs() {
    if (!vb_funcs_ready_) {
      vb_funcs_ready_ = true;
      for (const auto& [name, defs] : funcs_)
        if (!defs.empty()) {
          const Func& f = defs.front();
          VbFunction vf{f.params, f.body_b, f.body_e, false, std::vector<bool>(f.params.size(), false)};
          // ByVal parameters keep the caller's variable as it was.
          size_t param = 0;
          for (size_t k = f.def_begin; k < f.body_b && param < vf.byval.size(); ++k) {
            if (P(k, ",")) ++param;
            if (W(k, "byval")) vf.byval[param] = true;
          }
          vb_funcs_[name] = std::move(vf);
        }
      // Lookup tables the decoders read: `t = Array("a", ...)` set once at
      // page level.
      for (const auto& [target, indexes] : assigns_by_target_) {
        if (indexes.size() != 1 || funcs_.count(target) || consts_.count(target)) continue;
        const Assign& a = assigns_[indexes.front()];
        if (a.lhs.e != a.lhs.b + 1 || !W(a.rhs.b, "array") || !P(a.rhs.b + 1, "(") ||
            GroupEnd(a.rhs.b + 1, a.rhs.e) + 1 != a.rhs.e || InFunctionBody(a.lhs.b))
          continue;
        vb_funcs_[target] = VbFunction{{}, a.rhs.b, a.rhs.e, true, {}};
      }
    }
    return vb_funcs_;
  }

  bool InFunctionBody(size_t at) const {
    for (const auto& [name, defs] : funcs_)
      for (const Func& f : defs)
        if (at >= f.def_begin && at < f.body_e) return true;
    return false;
  }

  // Files the page writes under a name of its own (a literal path, or the
  // literal a MapPath or variable ends in), lower case.
  const std::vector<std::string>& WrittenNames() {
    if (written_ready_) return written_;
    written_ready_ = true;
    auto add = [&](size_t b, size_t e) {
      std::string name = Fold(b, e);
      if (name.empty()) {
        name = PathSuffix(b, e, 0);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      }
      const size_t dot = name.rfind('.');
      if (name.size() >= 5 && dot != std::string::npos && dot + 1 < name.size()) written_.push_back(name);
    };
    for (const Assign& a : assigns_) {
      Range path;
      if (OpensFile(a.rhs.b, a.rhs.e, &path)) add(path.b, path.e);
    }
    for (size_t k = 2; k < t_.size(); ++k)
      if (Ident(k) && Dot(k) && In(t_[k].low, {"savetofile", "saveas", "copyfile", "movefile"})) {
        const Range r = CallArgs(k);
        const auto args = SplitArgs(r.b, r.e);
        if (!args.empty()) add(args.back().b, args.back().e);
        if (args.size() >= 2 && In(t_[k].low, {"copyfile", "movefile"})) add(args[1].b, args[1].e);
      }
    return written_;
  }

  // A command that starts a file the page itself has just written (a
  // downloader script dropped to disk, then run): no page has a reason to.
  void RunsWrittenFile(size_t at) {
    if (Decided(best_)) return;
    const std::string command = FirstArgFold(at);
    if (command.empty()) return;
    for (const std::string& name : WrittenNames()) {
      if (command.find(name) == std::string::npos) continue;
      best_ = Finding{};
      best_.strength = Strength::kBlack;
      best_.rule = std::string("flow_") + DialectName(d_) + "_written_file_to_command";
      best_.description = "the page runs a file it has written itself";
      best_.source = name;
      best_.sink = Text(at - (Dot(at) && at >= 2 ? 2 : 0), at + 1);
      best_.line = t_[at].line;
      return;
    }
  }

  // A command that hands a shell to the network: bash's /dev/tcp redirection,
  // or an interpreter started bare in a page that opens a socket (its
  // streams are then copied to and from the peer). No page has a reason to.
  void ShellOverNetwork(size_t at) {
    if (depth_ > 0 || Decided(best_)) return;
    const Range r = CallArgs(at);
    bool tcp = false;
    for (size_t k = r.b; k < r.e && k < t_.size() && !tcp; ++k)
      tcp = t_[k].kind == Tok::kStr &&
            (t_[k].text.find("/dev/tcp/") != std::string::npos || t_[k].text.find("/dev/udp/") != std::string::npos);
    if (!tcp) {
      std::string command = FirstArgFold(at);
      std::transform(command.begin(), command.end(), command.begin(), [](unsigned char c) { return std::tolower(c); });
      if (!In(command, {"cmd", "cmd.exe", "/bin/sh", "/bin/bash", "sh", "bash", "powershell", "powershell.exe"}))
        return;
      bool socket = false;
      for (size_t k = 0; k < t_.size() && !socket; ++k) socket = W(k, "socket") && NewAt(k);
      if (!socket) return;
    }
    best_ = Finding{};
    best_.strength = Strength::kBlack;
    best_.rule = std::string("flow_") + DialectName(d_) + "_shell_to_network";
    best_.description = "a command shell is bound to a network connection";
    best_.sink = Text(at - (Dot(at) && at >= 2 ? 2 : 0), at + 1);
    best_.line = t_[at].line;
  }

  void Sinks() {
    // Whether the page holds objects of these kinds at all (cheap context checks).
    bool has_shell_object = false, has_psi = false, has_xslt_script = false;
    bool has_compiler = false, has_sink_name = false;
    for (const auto& [var, type] : types_) {
      if (type == "wscript.shell" || type == "shell.application") has_shell_object = true;
    }
    for (size_t i = 0; i < t_.size(); ++i) {
      if (t_[i].kind == Tok::kStr) {
        std::string v = t_[i].text;
        std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
        if (In(v, {"exec", "eval", "defineclass", "start", "getruntime", "forkandexec", "invoke", "load",
                   "createprocess", "winexec", "compileassemblyfromsource", "jscriptevaluate"}))
          has_sink_name = true;
        continue;
      }
      if (!Ident(i)) continue;
      const std::string& w = t_[i].low;
      if (w == "processstartinfo" || w == "startinfo") has_psi = true;
      if (w == "enablescript" || w == "trustedxslt") has_xslt_script = true;
      if (w == "xsltsettings" && P(i + 1, "(")) {
        // XsltSettings(enableDocumentFunction, enableScript)
        const auto args = SplitArgs(i + 2, GroupEnd(i + 1, t_.size()));
        if (args.size() >= 2 && W(args[1].b, "true")) has_xslt_script = true;
      }
      if (In(w, {"getsystemjavacompiler", "csharpcodeprovider", "vbcodeprovider", "codedomprovider", "javacompiler"}))
        has_compiler = true;
    }
    bool has_dynamic_class = false;
    for (const auto& [var, v] : consts_) {
      std::string low = v;
      std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
      if (IsSinkName(low)) has_sink_name = true;
      if (low == "wscript.shell" || low == "shell.application") has_shell_object = true;
    }
    // Names handed to reflection, folded: Class.forName(new String(new byte[]{...})).
    for (size_t i = 0; i + 1 < t_.size(); ++i) {
      if (!Ident(i)) continue;
      const std::string& w = t_[i].low;
      if (In(w, {"urlclassloader", "defineclass", "definehiddenclass", "defineanonymousclass"}))
        has_dynamic_class = true;
      if (!P(i + 1, "(") ||
          !In(w, {"getmethod", "getdeclaredmethod", "forname", "loadclass", "gettype", "expression", "statement",
                  "callbyname", "invokemember", "getenginebyname", "createobject", "activexobject"}))
        continue;
      const size_t close = GroupEnd(i + 1, t_.size());
      for (const Range& a : SplitArgs(i + 2, close)) {
        const std::string name = Fold(a.b, a.e);
        if (IsSinkName(name)) has_sink_name = true;
        // Reflection on a class loader's or a runtime's own definer: the
        // class it returns is made from bytes the page holds.
        if (In(name, {"defineclass", "defineclass0", "defineclass1", "installclass", "definehiddenclass",
                      "defineanonymousclass"}))
          has_dynamic_class = true;
      }
    }

    // JScript names bound to eval itself: var f = eval; {'k': eval}.
    std::unordered_set<std::string> eval_aliases;
    if (d_ == Dialect::kJScript)
      for (size_t i = 2; i < t_.size(); ++i) {
        if (!W(i, "eval") || Dot(i) || P(i + 1, "(") || P(i + 1, ".")) continue;
        if ((P(i - 1, "=") || P(i - 1, ":")) && (Ident(i - 2) || t_[i - 2].kind == Tok::kStr)) {
          std::string name = t_[i - 2].kind == Tok::kStr ? t_[i - 2].text : t_[i - 2].low;
          std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
          if (!name.empty() && name != "eval") eval_aliases.insert(std::move(name));
        }
      }

    // JScript functions that hand back eval itself (`return eval`): f(...)(code) runs code.
    std::unordered_set<std::string> eval_returners;
    if (d_ == Dialect::kJScript)
      for (const auto& [name, defs] : funcs_)
        for (const Func& f : defs)
          for (size_t k = f.body_b; k + 1 < f.body_e; ++k)
            if (W(k, "return") && W(k + 1, "eval") && !P(k + 2, "(") && !P(k + 2, ".")) eval_returners.insert(name);

    std::vector<std::string> with_stack;
    size_t cur_stmt = static_cast<size_t>(-1);
    for (size_t i = 0; i < t_.size(); ++i) {
      if (vb_ && !stmts_.empty() && i == stmts_[stmt_of_[i]].b) {
        cur_stmt = stmt_of_[i];
        const size_t b = stmts_[cur_stmt].b;
        if (i == b && W(b, "with")) {
          std::string type = CreatedType(b + 1, stmts_[cur_stmt].e);
          if (type.empty() && Ident(b + 1)) {
            auto it = types_.find(t_[b + 1].low);
            type = it == types_.end() ? t_[b + 1].low : it->second;
          }
          with_stack.push_back(type);
        } else if (i == b && W(b, "end") && W(b + 1, "with") && !with_stack.empty()) {
          with_stack.pop_back();
        }
        with_type_ = with_stack.empty() ? std::string() : with_stack.back();
      }
      if (!Ident(i)) continue;
      const std::string& w = t_[i].low;
      const bool member = Dot(i);
      const bool called = P(i + 1, "(") || (vb_ && StatementLevel(i) && !P(i + 1, "="));

      // Code evaluation.
      if (!member && called && (In(w, {"execute", "executeglobal"}) && vb_)) {
        bool dispatch = false;
        if (!EvaluatesCode(i, &dispatch)) continue;
        Report(SinkKind::kCode, CodeArgTaint(i), i, !dispatch);
        Nested(i);
        const Range r = CallArgs(i);
        if (Obfuscated(r.b, r.e)) Suspect(SinkKind::kCode, i, "decoded");
        continue;
      }
      if (!member && (vb_ ? called : P(i + 1, "(")) && w == "eval" && (vb_ || d_ == Dialect::kJScript || UnsafeEval(i))) {
        bool dispatch = false;
        if (!EvaluatesCode(i, &dispatch)) continue;
        Report(SinkKind::kCode, CodeArgTaint(i), i, !dispatch);
        Nested(i);
        const Range r = CallArgs(i);
        if (Obfuscated(r.b, r.e)) Suspect(SinkKind::kCode, i, "decoded");
        continue;
      }
      if (!member && P(i + 1, "(") && eval_returners.count(w) != 0) {
        const size_t close = GroupEnd(i + 1, t_.size());
        if (P(close + 1, "(")) {
          const auto args = SplitArgs(close + 2, GroupEnd(close + 1, t_.size()));
          if (!args.empty()) Report(SinkKind::kCode, Eval(args[0].b, args[0].e), i);
        }
      }
      if (P(i + 1, "(") && eval_aliases.count(w) != 0) {
        Report(SinkKind::kCode, CodeArgTaint(i), i);
        continue;
      }
      if (d_ == Dialect::kJScript && w == "function" && NewAt(i) && P(i + 1, "(")) {
        Report(SinkKind::kCode, ArgTaint(i), i);
        continue;
      }
      if (In(w, {"jscriptevaluate", "addscript", "compileassemblyfromsource", "compileassemblyfromdom",
                 "parsecontrol", "loadcontrol"}) &&
          called) {
        if (w == "parsecontrol" || w == "loadcontrol") {
          Report(SinkKind::kCode, ArgTaint(i), i, false);
        } else {
          Report(SinkKind::kCode, ArgTaint(i), i);
        }
        continue;
      }
      if (d_ == Dialect::kJava && member && called &&
          (In(w, {"createvalueexpression", "createmethodexpression", "parseexpression"}) ||
           (In(w, {"getvalue", "parseexpression", "setvalue"}) && ReceiverType(i) == "ognl"))) {
        // Expression languages (EL, SpEL, OGNL) reach any class and method.
        Report(SinkKind::kCode, ArgTaint(i), i);
        continue;
      }
      if (w == "eval" && member && called && d_ == Dialect::kJava) {
        Report(SinkKind::kCode, ArgTaint(i), i);
        Nested(i);
        continue;
      }
      if (member && called && In(w, {"addcode", "executestatement"})) {
        // MSScriptControl: the text added runs as script.
        Report(SinkKind::kCode, ArgTaint(i), i);
        Nested(i);
        continue;
      }
      if (w == "getref" && vb_ && called) {
        Report(SinkKind::kCode, ArgTaint(i), i);
        continue;
      }

      // Commands.
      if (d_ == Dialect::kJava) {
        if ((w == "exec" && member && called) || (w == "processbuilder" && NewAt(i) && called)) {
          Report(SinkKind::kCommand, ArgTaint(i), i);
          ShellOverNetwork(i);
          continue;
        }
        if (w == "command" && member && called && ReceiverType(i) == "processbuilder") {
          Report(SinkKind::kCommand, ArgTaint(i), i);
          continue;
        }
        if (w == "start" && member && called && ReceiverType(i) == "processbuilder") {
          std::string recv;
          ReceiverType(i, &recv);
          auto it = taint_.find(recv);
          if (it != taint_.end()) Report(SinkKind::kCommand, it->second, i);
          continue;
        }
      }
      if (w == "start" && member && called && !vb_ && d_ != Dialect::kJava) {
        std::string recv;
        const std::string type = ReceiverType(i, &recv);
        if (type == "process" || recv == "process" || type == "diagnostics") {
          Taint t = ArgTaint(i);
          auto it = taint_.find(recv);
          if (it != taint_.end() && recv != "process") {
            t.mask |= it->second.mask;
            if (t.src.empty()) t.src = it->second.src;
          }
          Report(SinkKind::kCommand, t, i);
          continue;
        }
      }
      if (vb_ && w == "start" && member && called) {
        std::string recv;
        const std::string type = ReceiverType(i, &recv);
        if (type == "process" || recv == "process" || type == "diagnostics") {
          Taint t = ArgTaint(i);
          auto it = taint_.find(recv);
          if (it != taint_.end() && recv != "process") t.mask |= it->second.mask;
          Report(SinkKind::kCommand, t, i);
          continue;
        }
      }
      if (w == "processstartinfo" && NewAt(i) && P(i + 1, "(")) {
        Report(SinkKind::kCommand, ArgTaint(i), i);
        continue;
      }
      if (In(w, {"createprocess", "createprocessa", "createprocessw", "winexec", "shellexecute", "shellexecutea",
                 "shellexecutew", "createprocessasuser", "createprocesswithlogonw"}) &&
          called) {
        // Native process creation by P/Invoke, or Shell.Application's ShellExecute.
        RunsWrittenFile(i);
        Report(SinkKind::kCommand, ArgTaint(i), i);
        continue;
      }
      if (vb_ && member && called && In(w, {"run", "exec"})) {
        const std::string type = ReceiverType(i);
        if (type == "wscript.shell" || (type.empty() && has_shell_object) ||
            (has_shell_object && types_.count(type) == 0 && type.find('.') == std::string::npos &&
             !In(type, {"response", "server", "session", "application", "request", "conn", "rs"}))) {
          RunsWrittenFile(i);
          Report(SinkKind::kCommand, ArgTaint(i), i);
          continue;
        }
      }
      if (!vb_ && member && called && In(w, {"run", "exec"})) {
        const std::string type = ReceiverType(i);
        if (type == "wscript.shell") {
          Report(SinkKind::kCommand, ArgTaint(i), i);
          continue;
        }
      }
      if (d_ == Dialect::kVbNet && !member && w == "shell" && called) {
        Report(SinkKind::kCommand, ArgTaint(i), i);
        continue;
      }
      if (has_psi && In(w, {"arguments", "filename"})) {
        // psi.Arguments = x / new ProcessStartInfo { FileName = x }
        const Range& st = stmts_[stmt_of_[i]];
        size_t eq = i + 1;
        if (P(eq, "=")) {
          size_t end = st.e;
          for (size_t k = eq + 1; k < st.e; ++k)
            if (P(k, ",") && Ident(k + 1) && P(k + 2, "=")) {
              end = k;
              break;
            }
          Report(SinkKind::kCommand, Eval(eq + 1, end), i);
          continue;
        }
      }
      if (member && called && In(w, {"write", "writeline"}) && i >= 2 && W(i - 2, "standardinput")) {
        // Text typed into a started shell's standard input.
        Report(SinkKind::kCommand, ArgTaint(i), i);
        continue;
      }
      if (member && called && In(w, {"send", "write", "writeline"})) {
        // "SITE EXEC" sent to an FTP service's port: the service runs the
        // command (the local admin port of an FTP server, reached over HTTP
        // or a socket).
        const Range r = CallArgs(i);
        bool site_exec = false;
        for (size_t k = r.b; k < r.e && !site_exec; ++k) {
          if (t_[k].kind != Tok::kStr) continue;
          std::string v = t_[k].text;
          std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
          site_exec = v.find("site exec") != std::string::npos;
        }
        if (site_exec) {
          Report(SinkKind::kCommand, ArgTaint(i), i);
          continue;
        }
      }
      if (w == "addcommand" && called) {
        Report(SinkKind::kCommand, ArgTaint(i), i);
        continue;
      }

      // Class and assembly loading, reflection.
      if (In(w, {"defineclass", "defineanonymousclass", "definehiddenclass"}) && called) {
        Report(SinkKind::kClassLoad, ArgTaint(i), i);
        continue;
      }
      if (In(w, {"urlclassloader"}) && NewAt(i) && called) {
        Report(SinkKind::kClassLoad, ArgTaint(i), i);
        continue;
      }
      if (In(w, {"load", "loadfrom", "loadfile", "unsafeloadfrom", "loadfromstream"}) && member && called &&
          d_ != Dialect::kJava) {
        const std::string type = ReceiverType(i);
        if (type == "assembly" || type == "appdomain" || type == "currentdomain" || type == "reflection") {
          Report(SinkKind::kClassLoad, ArgTaint(i), i);
          continue;
        }
        if (has_xslt_script && (type == "xslcompiledtransform" || type == "xsltransform")) {
          Report(SinkKind::kCode, ArgTaint(i), i);
          continue;
        }
      }
      if (has_xslt_script && depth_ == 0 && called && In(w, {"loadxml", "load", "stringreader", "parse"})) {
        // A stylesheet held in the page: its script blocks are page code.
        const Range r = CallArgs(i);
        const auto args = SplitArgs(r.b, r.e);
        std::string sheet;
        if (!args.empty() && FoldRange(t_, args[0].b, args[0].e, &consts_, &sheet) &&
            sheet.find("msxsl:script") != std::string::npos) {
          Finding f = AnalyzePage(ExtractAspNet(sheet, false));
          if (Rank(f) > Rank(best_)) {
            f.line = t_[i].line;
            best_ = std::move(f);
          }
        }
      }
      if (has_xslt_script && w == "transform" && member && called) {
        Report(SinkKind::kCode, ArgTaint(i), i, false);
        continue;
      }
      if (In(w, {"forname", "loadclass", "gettype", "createinstance", "getmethod", "getdeclaredmethod"}) && called &&
          (member || w == "createinstance")) {
        if (w == "gettype" && CallArgs(i).empty()) continue;
        Report(SinkKind::kReflection, FirstArgTaint(i), i);
        continue;
      }
      if ((w == "expression" || w == "statement") && NewAt(i) && called && has_sink_name) {
        Report(SinkKind::kReflection, ArgTaint(i), i);
        continue;
      }
      if ((w == "newinstance" || w == "invoke") && member && called && has_dynamic_class) {
        Report(SinkKind::kClassLoad, ArgTaint(i), i);
        continue;
      }
      if (w == "setdatasourcename" && member && called) {
        Report(SinkKind::kJndi, FirstArgTaint(i), i);
        continue;
      }
      if (w == "invoke" && member && called && has_sink_name) {
        Report(SinkKind::kReflection, ArgTaint(i), i);
        continue;
      }
      if (w == "xmldecoder" && NewAt(i) && called) {
        Report(SinkKind::kCode, ArgTaint(i), i);
        continue;
      }
      if (has_compiler && In(w, {"gettask", "run"}) && member && called && d_ == Dialect::kJava) {
        Report(SinkKind::kCode, ArgTaint(i), i);
        continue;
      }
      if (w == "lookup" && member && called && d_ == Dialect::kJava) {
        Report(SinkKind::kJndi, FirstArgTaint(i), i);
        continue;
      }

      // Socket relays driven by request data (tunnels).
      if (In(w, {"inetsocketaddress", "socket", "tcpclient", "ipendpoint"}) && NewAt(i) && called) {
        const Taint t = FirstArgTaint(i);
        if (t.mask & kParam) Report(SinkKind::kSocket, t, i);
        continue;
      }
      if (w == "connect" && member && called && !vb_) {
        const Taint t = FirstArgTaint(i);
        if (t.mask & kParam) Report(SinkKind::kSocket, t, i);
        continue;
      }

      // Directory listing of a request path: file managers (never black alone).
      if (member && called && In(w, {"listfiles", "getfiles", "getdirectories", "enumeratefiles", "getfolder",
                                     "getfilesysteminfos", "enumeratefilesystementries"})) {
        std::string recv;
        ReceiverType(i, &recv);
        Taint t = ArgTaint(i);
        auto it = taint_.find(recv);
        if (it != taint_.end()) {
          t.mask |= it->second.mask;
          if (t.src.empty()) t.src = it->second.src;
        }
        if (t.mask & kParam) Report(SinkKind::kBrowse, t, i, false);
        continue;
      }

      // MSWC.Tools ProcessForm(output, template): writes a page made from a
      // template file. Both named by the request, any file on the server
      // (an uploaded picture holding script) becomes a page where the
      // visitor wants it.
      if (member && called && w == "processform" && vb_) {
        const Range r = CallArgs(i);
        const auto args = SplitArgs(r.b, r.e);
        if (args.size() < 2) continue;
        const Taint out = PathTaint(args[0].b, args[0].e);
        const Taint tpl = Eval(args[1].b, args[1].e);
        if ((out.mask & kParam) && (tpl.mask & kParam))
          Report(SinkKind::kFileWrite, out, i, DirectExpr(args[0].b, args[0].e) && DirectExpr(args[1].b, args[1].e));
        continue;
      }

      // File writes: destination and content both from the request.
      if (member && called && In(w, {"savetofile", "saveas"})) {
        // ADODB.Stream / uploaded file: the content is the receiver's.
        std::string recv;
        ReceiverType(i, &recv);
        const Range r = CallArgs(i);
        const auto args = SplitArgs(r.b, r.e);
        if (args.empty()) continue;
        if (const Func* f = EnclosingFunc(i)) {
          // A helper saving a stream filled from its parameters: judged per call.
          const int pp = ParamIn(*f, args[0].b, args[0].e);
          int cp = -1;
          for (size_t k = f->body_b; pp >= 0 && cp < 0 && k + 2 < f->body_e; ++k)
            if (Ident(k) && t_[k].low == recv && P(k + 1, ".") && In(t_[k + 2].low, {"write", "writetext"})) {
              const Range w = CallArgs(k + 2);
              cp = ParamIn(*f, w.b, w.e);
            }
          if (pp >= 0 && cp >= 0) {
            write_summaries_.push_back({f, static_cast<size_t>(pp), static_cast<size_t>(cp)});
            continue;
          }
        }
        const Taint p = PathTaint(args[0].b, args[0].e);
        Taint c;
        auto it = taint_.find(recv);
        if (it != taint_.end()) c = it->second;
        if (i >= 2 && P(i - 2, "]") && match_[i - 2] > 1) {
          // Request.Files[0].SaveAs(...)
          c.mask |= Eval(static_cast<size_t>(std::max(0, match_[i - 2] - 3)), i - 1).mask;
        } else if (i >= 2 && P(i - 2, ")") && match_[i - 2] > 1) {
          c.mask |= Eval(static_cast<size_t>(std::max(0, match_[i - 2] - 3)), i - 1).mask;
        }
        // HttpPostedFile.SaveAs: the file as the visitor sent it.
        ReportWrite(p, PathKindOf(args[0].b, args[0].e), c, direct_.count(recv) > 0, i,
                    ScriptDest(args[0].b, args[0].e), w == "saveas");
        continue;
      }
      if (member && called &&
          In(w, {"writealltext", "writeallbytes", "appendalltext", "writealllines", "write", "copy", "writestring"}) &&
          (In(ReceiverType(i), {"file", "files"}))) {
        const Range r = CallArgs(i);
        const auto args = SplitArgs(r.b, r.e);
        if (args.size() < 2) continue;
        Taint c;
        for (size_t k = 1; k < args.size(); ++k) c.mask |= Eval(args[k].b, args[k].e).mask;
        WriteAt(args[0], {args[1].b, args.back().e}, i);
        continue;
      }
      if (member && called && In(w, {"write", "writeline", "writetext", "print", "println", "writebytes", "append",
                                     "writechars", "writeutf"})) {
        std::string recv;
        ReceiverType(i, &recv);
        Range path;
        bool handle = false;
        auto h = handles_.find(recv);
        if (h != handles_.end()) {
          path = h->second;
          handle = true;
        } else if (i >= 2 && P(i - 2, ")") && match_[i - 2] > 0) {
          // new FileOutputStream(path).write(...), (new FileOutputStream(path)).write(...)
          size_t o = static_cast<size_t>(match_[i - 2]);
          if (o >= 1 && Ident(o - 1)) {
            o -= 1;
            while (o >= 2 && P(o - 1, ".") && Ident(o - 2)) o -= 2;
            if (o >= 1 && W(o - 1, "new")) o -= 1;
          }
          handle = OpensFile(o, i - 2, &path);
        }
        if (!handle) continue;
        WriteAt(path, CallArgs(i), i);
        continue;
      }
    }
    // Page helpers that write their path parameter with their content
    // parameter, judged at each call with that call's arguments.
    for (const WriteSummary& w : write_summaries_)
      for (const Call& c : calls_)
        if (c.f == w.f && c.args.size() > std::max(w.path_param, w.content_param)) {
          const Range& p = c.args[w.path_param];
          const Range& v = c.args[w.content_param];
          ReportWrite(PathTaint(p.b, p.e), PathKindOf(p.b, p.e), Eval(v.b, v.e), DirectExpr(v.b, v.e), c.at,
                      ScriptDest(p.b, p.e));
        }
  }

  const Func* EnclosingFunc(size_t at) const {
    const Func* best = nullptr;
    for (const auto& [name, defs] : funcs_)
      for (const Func& f : defs)
        if (at >= f.body_b && at < f.body_e && (best == nullptr || f.body_b > best->body_b)) best = &f;
    return best;
  }

  // Index of the first parameter of f named in [b, e), also through locals
  // of f assigned from it (FileName = Server.MapPath(Filepath)), or -1.
  int ParamIn(const Func& f, size_t b, size_t e, int depth = 0) const {
    for (size_t k = b; k < e; ++k) {
      if (!Ident(k) || Dot(k)) continue;
      for (size_t p = 0; p < f.params.size(); ++p)
        if (!f.params[p].empty() && t_[k].low == f.params[p]) return static_cast<int>(p);
      if (depth >= 2) continue;
      auto found = assigns_by_target_.find(t_[k].low);
      if (found == assigns_by_target_.end()) continue;
      for (size_t index : found->second) {
        const Assign& a = assigns_[index];
        if (a.lhs.b < f.body_b || a.lhs.b >= f.body_e) continue;
        const int p = ParamIn(f, a.rhs.b, a.rhs.e, depth + 1);
        if (p >= 0) return p;
      }
    }
    return -1;
  }

  // A constant script written under a script name: the written page is
  // analysed as what it will be once the server runs it.
  void Dropper(const Range& path, const Range& content, size_t at) {
    if (depth_ > 0 || Decided(best_)) return;
    std::string code;
    if (!FoldRange(t_, content.b, content.e, &consts_, &code) || code.size() < 12) return;
    const std::string suffix = PathSuffix(path.b, path.e, 0);
    const size_t dot = suffix.rfind('.');
    if (dot == std::string::npos) return;
    const auto language = LanguageOf("dropped" + suffix.substr(dot), code);
    if (!language || !WorthParsing(*language, code)) return;
    Finding f = Analyze(*language, code);
    if (f.strength != Strength::kBlack) return;
    best_.strength = Strength::kBlack;
    best_.rule = std::string("flow_") + DialectName(d_) + "_drops_script";
    best_.description = "writes a script that passes request data to a sink: " + f.description;
    best_.source = f.source;
    best_.sink = f.sink;
    best_.line = t_[at].line;
  }

  void WriteAt(const Range& path, const Range& content, size_t at) {
    Dropper(path, content, at);
    if (const Func* f = EnclosingFunc(at)) {
      const int pp = ParamIn(*f, path.b, path.e);
      const int cp = ParamIn(*f, content.b, content.e);
      if (pp >= 0 && cp >= 0) {
        write_summaries_.push_back({f, static_cast<size_t>(pp), static_cast<size_t>(cp)});
        return;
      }
    }
    ReportWrite(PathTaint(path.b, path.e), PathKindOf(path.b, path.e), Eval(content.b, content.e),
                DirectExpr(content.b, content.e), at, ScriptDest(path.b, path.e));
  }

  // Whether [b, e) opens a file for writing; the destination's taint goes to *path.
  bool OpensFile(size_t b, size_t e, Range* path) const {
    for (size_t k = b; k < e; ++k) {
      if (!Ident(k) || !P(k + 1, "(")) continue;
      const std::string& w = t_[k].low;
      const bool ctor = NewAt(k) && In(w, {"fileoutputstream", "filewriter", "randomaccessfile", "printwriter",
                                           "printstream", "filestream", "streamwriter", "binarywriter",
                                           "filehandler"});
      const bool method = Dot(k) && In(w, {"createtextfile", "opentextfile", "createtext", "appendtext",
                                           "openwrite", "newoutputstream", "newbufferedwriter"});
      const bool create = Dot(k) && w == "create" && In(ReceiverType(k), {"file"});
      if (!ctor && !method && !create) continue;
      const size_t close = GroupEnd(k + 1, e);
      const auto args = SplitArgs(k + 2, close);
      if (args.empty()) {
        std::string recv;
        ReceiverType(k, &recv);
        auto info = file_infos_.find(recv);
        if (method && info != file_infos_.end()) {
          *path = info->second;
          return true;
        }
        continue;
      }
      if (w == "opentextfile") {
        // Read mode (1) is the default; only ForWriting (2) and ForAppending (8) write.
        if (args.size() < 2) continue;
        const Tok& mode = t_[args[1].b];
        if (!(mode.kind == Tok::kNum && (mode.num == 2 || mode.num == 8)) &&
            !(mode.kind == Tok::kIdent && (mode.low == "forwriting" || mode.low == "forappending")))
          continue;
      }
      if (w == "randomaccessfile" && args.size() >= 2 && t_[args[1].b].kind == Tok::kStr &&
          t_[args[1].b].text == "r")
        continue;
      *path = args[0];
      return true;
    }
    return false;
  }

  // Taint of a destination path. A path that ends in a fixed literal with a
  // non-script extension (generated .html/.js/.txt pages) counts as clean.
  Taint PathTaint(size_t b, size_t e) const {
    const std::string suffix = PathSuffix(b, e, 0);
    if (!suffix.empty()) {
      const size_t dot = suffix.rfind('.');
      if (dot != std::string::npos && suffix.find_first_of("/\\", dot) == std::string::npos) {
        std::string ext = suffix.substr(dot + 1);
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (!ext.empty() && !In(ext, {"asp", "aspx", "asa", "cer", "cdx", "ashx", "asmx", "ascx", "config", "jsp",
                                      "jspx", "jspf", "php", "php3", "php4", "php5", "phtml", "pht", "shtml", "stm",
                                      "shtm", "war", "jar", "dll", "exe", "bat", "cmd", "ps1", "vbs", "sh", "py",
                                      "pl", "cgi", "class", "htaccess", "inc"}))
          return {};
      }
    }
    return Eval(b, e);
  }

  // Whether a destination is a server script: the running page's own path,
  // or a literal name with a script extension.
  ScriptDestKind ScriptDest(size_t b, size_t e) const {
    for (size_t k = b; k + 3 < e && k + 3 < t_.size(); ++k)
      if (W(k, "servervariables") && (P(k + 1, "(") || P(k + 1, "[")) && t_[k + 2].kind == Tok::kStr) {
        std::string v = t_[k + 2].text;
        std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
        if (In(v, {"script_name", "path_info", "url", "path_translated"})) return ScriptDestKind::kSelf;
      }
    const std::string suffix = PathSuffix(b, e, 0);
    const size_t dot = suffix.rfind('.');
    if (dot == std::string::npos || suffix.find_first_of("/\\", dot) != std::string::npos) return ScriptDestKind::kNone;
    std::string ext = suffix.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return In(ext, {"asp", "aspx", "asa", "cer", "cdx", "ashx", "asmx", "jsp", "jspx", "php", "php3", "php4", "php5",
                    "phtml"})
               ? ScriptDestKind::kNamed
               : ScriptDestKind::kNone;
  }

  // The literal a path expression ends with, through MapPath(...) and variables.
  std::string PathSuffix(size_t b, size_t e, int depth) const {
    if (b >= e || depth > 4) return {};
    const size_t last = e - 1;
    if (t_[last].kind == Tok::kStr) return t_[last].text;
    if (Ident(last)) {
      auto it = suffixes_.find(t_[last].low);
      return it == suffixes_.end() ? std::string() : it->second;
    }
    if (P(last, ")") && match_[last] >= 0 && static_cast<size_t>(match_[last]) >= b) {
      const size_t o = static_cast<size_t>(match_[last]);
      if (o > b && Ident(o - 1) && In(t_[o - 1].low, {"mappath", "combine", "file", "trim", "cstr", "lcase", "getrealpath"})) {
        const auto args = SplitArgs(o + 1, last);
        if (!args.empty()) return PathSuffix(args.back().b, args.back().e, depth + 1);
      }
      if (o == b) return PathSuffix(o + 1, last, depth + 1);
      if (o > b && Ident(o - 1) && funcs_.count(t_[o - 1].low)) {
        // A page function's result: VB returns by assigning to its name.
        auto it = suffixes_.find(t_[o - 1].low);
        if (it != suffixes_.end()) return it->second;
      }
    }
    return {};
  }

  // Black needs the request's own text written: generated pages that build
  // their content around request values are left to weaker verdicts.
  // The destination must be the request's text too (possibly resolved
  // against the site root): upload handlers and editors of legitimate sites
  // write request text under a folder or name the page picks.
  // A posted file saved exactly where the request says (no folder or name
  // of the page's own around it) is the classic uploader; upload handlers of
  // sites choose the folder at least.
  void ReportWrite(const Taint& path, PathKind path_kind, const Taint& content, bool direct, size_t at,
                   ScriptDestKind script_dest, bool posted_file = false) {
    // The request's own text saved over the running page is code the next
    // request executes. Under a fixed script name it is not judged here: a
    // plug-in installer of the legitimate ASP set posts a prepared page back
    // and saves it that way.
    if (script_dest == ScriptDestKind::kSelf && direct && (content.mask & (kParam | kControl)) &&
        !(content.mask & kUpload)) {
      Report(SinkKind::kFileWrite, content, at);
      return;
    }
    // Form fields of the page's own server controls are request data too.
    if (!(path.mask & (kParam | kControl))) return;
    // Content mixed with an upload's bytes is an upload handler at most.
    if ((content.mask & (kParam | kControl)) && !(content.mask & kUpload) && direct && path_kind != PathKind::kBuilt) {
      Report(SinkKind::kFileWrite, path, at);
    } else if (posted_file && (content.mask & kUpload) && path_kind == PathKind::kExact) {
      Report(SinkKind::kFileWrite, path, at);
    } else if (content.mask & kParam) {
      Report(SinkKind::kFileWrite, path, at, false);
    } else if (content.mask & kUpload) {
      Report(SinkKind::kFileWrite, path, at, false);
    }
  }

  // Variables that hold a file opened for writing, with the destination's taint.
  void Handles() {
    for (int round = 0; round < 2; ++round) {
      for (const Assign& a : assigns_) {
        Range path;
        if (OpensFile(a.rhs.b, a.rhs.e, &path)) {
          // One variable reused for several files: the file the request names is the one judged.
          auto held = handles_.find(a.target);
          if (held == handles_.end() ||
              (!(Eval(held->second.b, held->second.e).mask & kParam) && (Eval(path.b, path.e).mask & kParam)))
            handles_[a.target] = path;
          continue;
        }
        if (handles_.count(a.target)) continue;
        for (size_t k = a.rhs.b; k < a.rhs.e; ++k) {
          auto it = Ident(k) ? handles_.find(t_[k].low) : handles_.end();
          if (it != handles_.end()) {
            const Range copy = it->second;
            handles_[a.target] = copy;
            break;
          }
        }
      }
    }
    for (const Assign& a : assigns_) {
      if (a.rhs.e > a.rhs.b && t_[a.rhs.e - 1].kind == Tok::kStr) {
        auto [it, fresh] = suffixes_.emplace(a.target, t_[a.rhs.e - 1].text);
        if (!fresh && it->second != t_[a.rhs.e - 1].text) it->second.clear();
      } else if (a.rhs.e > a.rhs.b) {
        const std::string s = PathSuffix(a.rhs.b, a.rhs.e, 1);
        auto [it, fresh] = suffixes_.emplace(a.target, s);
        if (!fresh && it->second != s) it->second.clear();
      }
    }
  }

  const std::vector<Tok>& t_;
  Dialect d_;
  bool vb_;
  std::vector<int> match_;
  std::vector<Range> stmts_;
  std::vector<size_t> stmt_of_;
  std::unordered_map<std::string, std::vector<Func>> funcs_;
  std::vector<Assign> assigns_;
  ConstantMap consts_;
  std::unordered_map<std::string, std::string> types_;
  std::unordered_set<std::string> req_aliases_;
  std::unordered_set<std::string> weak_controls_;
  std::unordered_map<std::string, Taint> taint_;
  std::string with_type_;
  struct WriteSummary {
    const Func* f;
    size_t path_param, content_param;
  };
  std::unordered_map<std::string, Range> handles_;
  std::unordered_map<std::string, Range> file_infos_;  // FileInfo variables: the path they were made with
  std::vector<Call> calls_;
  std::vector<std::string> web_params_;
  std::vector<std::pair<std::string, std::string>> reads_;
  std::unordered_set<std::string> validated_;
  std::unordered_map<std::string, std::vector<size_t>> assigns_by_target_;
  std::vector<std::pair<Range, Range>> choices_;
  bool choices_ready_ = false;
  std::vector<WriteSummary> write_summaries_;
  std::unordered_set<std::string> direct_;
  std::unordered_set<std::string> direct_path_;  // request paths, joined by separators only
  std::unordered_map<std::string, std::string> suffixes_;
  VbFunctions vb_funcs_;
  bool vb_funcs_ready_ = false;
  std::vector<std::string> written_;
  bool written_ready_ = false;
  // Steps of the VBScript evaluator left for this page (each evaluation is
  // bounded too).
  long vb_budget_ = 8000000;
  const PageCode& page_;
  int depth_;
  Finding best_;
};

// The request object reached through an evaluator: eval("request") with
// the name built from literals is the object itself, so the call is replaced
// by what it names (eval(eval(chr(114)&...)("a")) reads a request field).
bool NamesRequestObject(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  const size_t b = text.find_first_not_of(" \t");
  const size_t e = text.find_last_not_of(" \t");
  if (b == std::string::npos) return false;
  text = text.substr(b, e - b + 1);
  return In(text, {"request", "request.form", "request.querystring", "request.item", "request.cookies"});
}

std::vector<Tok> InlineEvaluatedRequest(const std::vector<Tok>& toks, Dialect dialect) {
  std::vector<Tok> out;
  out.reserve(toks.size());
  const bool vb = dialect == Dialect::kVbScript || dialect == Dialect::kVbNet;
  for (size_t i = 0; i < toks.size(); ++i) {
    // Session("k") and Application("k") with a literal key hold a value from
    // one statement to the next like a variable of that name.
    if (vb && toks[i].kind == Tok::kIdent && (toks[i].low == "session" || toks[i].low == "application") &&
        !(i > 0 && toks[i - 1].kind == Tok::kPunct && toks[i - 1].text == ".") && i + 3 < toks.size() &&
        toks[i + 1].kind == Tok::kPunct && toks[i + 1].text == "(" && toks[i + 2].kind == Tok::kStr &&
        toks[i + 3].kind == Tok::kPunct && toks[i + 3].text == ")") {
      Tok held = toks[i];
      held.text = toks[i].low + "_";
      for (const char c : toks[i + 2].text)
        held.text.push_back(std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_');
      held.low = held.text;
      out.push_back(std::move(held));
      i += 3;
      continue;
    }
    if (toks[i].kind == Tok::kIdent && toks[i].low == "eval" && i + 1 < toks.size() &&
        toks[i + 1].kind == Tok::kPunct && toks[i + 1].text == "(") {
      int depth = 0;
      size_t close = i + 1;
      for (; close < toks.size(); ++close) {
        if (toks[close].kind != Tok::kPunct) continue;
        if (toks[close].text == "(") ++depth;
        if (toks[close].text == ")" && --depth == 0) break;
      }
      std::string text;
      if (close < toks.size() && close > i + 2 && FoldConstant(toks, i + 2, close, &text) && NamesRequestObject(text)) {
        std::vector<Tok> named =
            dialect == Dialect::kVbScript || dialect == Dialect::kVbNet ? LexVb(text) : LexCFamily(text, dialect);
        for (Tok& t : named) {
          t.line = toks[i].line;
          out.push_back(std::move(t));
        }
        i = close;
        continue;
      }
    }
    out.push_back(toks[i]);
  }
  return out;
}

}  // namespace

Finding AnalyzeTokens(const std::vector<Tok>& toks, Dialect dialect, const PageCode& page) {
  if (toks.empty()) return {};
  const std::vector<Tok> inlined = InlineEvaluatedRequest(toks, dialect);
  Analyzer analyzer(inlined, dialect, page, 0);
  return analyzer.Run();
}

Finding AnalyzePage(const PageCode& page) {
  Finding best;
  auto consider = [&](Finding f) {
    if (Rank(f) > Rank(best)) best = std::move(f);
  };
  if (page.c_code.find_first_not_of(" \t\r\n;") != std::string::npos)
    consider(AnalyzeTokens(LexCFamily(page.c_code, page.c_dialect), page.c_dialect, page));
  if (!Decided(best) && page.vb_code.find_first_not_of(" \t\r\n:") != std::string::npos)
    consider(AnalyzeTokens(LexVb(page.vb_code), page.vb_dialect, page));
  return best;
}

}  // namespace qx::flow::page
