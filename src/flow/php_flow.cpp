// Data-flow analysis of PHP: does request data reach a code or command sink?
//
// An abstract interpreter over the tree-sitter parse. Every expression gets a
// `Val`: whether it carries request data (and from where), the constant
// strings it may hold (folded through the string functions shells use to hide
// names), constant-keyed array elements, and whether it came out of a decoder
// over non-constant data. Statements run in source order per scope; the file
// is walked twice so loops and later definitions reach earlier uses; user
// functions defined in the file are entered at their calls with the argument
// values (a few levels deep). Code handed to eval/assert as a constant is
// parsed and walked in place, in the same scope.
#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "flow/analyzers.h"
#include "flow/fold.h"
#include "flow/php_flow_tables.h"
#include "flow/ts_util.h"

extern "C" const TSLanguage* tree_sitter_php(void);

namespace qx::flow {
namespace {

constexpr size_t kMaxFileBytes = 4u << 20;        // larger files are not parsed
constexpr uint64_t kParseTimeoutMicros = 3'000'000;
constexpr long kMaxVisits = 1'500'000;             // nodes evaluated per file
constexpr int kMaxDepth = 400;                     // nesting of expressions
constexpr int kMaxCallDepth = 4;                   // user functions entered
constexpr int kMaxEvalDepth = 32;                  // layers of constant code parsed from eval
constexpr size_t kMaxConstants = 8;                // constant values kept per expression
constexpr size_t kMaxConstBytes = 2u << 20;        // a folded constant larger than this is dropped
constexpr size_t kMaxEvalBytes = 8u << 20;         // constant code parsed in all

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string TrimSpaces(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string Clip(std::string_view s, size_t n = 80) {
  std::string out(s.substr(0, n));
  for (char& c : out)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return out;
}

// A function name as called: lower case, without a namespace.
std::string BareName(std::string_view name) {
  const size_t slash = name.rfind('\\');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  return Lower(name);
}

std::optional<double> Number(const std::string& s) {
  if (s.find('.') == std::string::npos && s.find('e') == std::string::npos && s.find('E') == std::string::npos) {
    const auto n = fold::Integer(s);
    if (n) return static_cast<double>(*n);
    return std::nullopt;
  }
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0') return std::nullopt;
  return d;
}

std::string NumberText(double d) {
  if (d == static_cast<double>(static_cast<int64_t>(d)) && d > -1e15 && d < 1e15)
    return std::to_string(static_cast<int64_t>(d));
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.14g", d);
  return buffer;
}

struct Closure {
  TSNode node;
  std::string_view source;
};

struct Val;
using Elems = std::vector<std::pair<std::string, Val>>;

struct Val {
  bool taint = false;       // carries request data
  bool whole = false;       // request data from its first byte: the request controls all of it
  bool remote = false;      // fetched from a fixed remote address
  bool fetched = false;     // all of what a fixed remote address served, not a piece cut out of it
  bool peer = false;        // a network connection or what was read from it
  bool obf = false;         // produced by a decoder or string surgery from non-constant data
  bool undef = false;       // a variable never assigned in the file
  bool built = false;       // cut and pasted at run time from data this analysis cannot see
  bool via_prop = false;
  bool unpacked = false;    // a constant that a decoder (base64, inflate, ...) produced
  std::string head, tail;   // fixed text known to start / end a value the request fills in
  bool server = false;      // $_SERVER or a copy of it: request data under some keys only    // request data read back from an object property (merged across objects)
  std::string src;          // the first source, as written
  std::vector<std::string> k;               // the constant strings it may be (empty: unknown)
  std::shared_ptr<const Elems> elems;       // constant-keyed elements of an array
  std::shared_ptr<const Val> fn;            // a callable it wraps (ReflectionFunction, Closure)
  std::shared_ptr<const Val> path;          // a file handle: the path it was opened with
  std::shared_ptr<const Closure> closure;   // an anonymous function

  bool Const() const { return k.size() == 1; }
  const std::string& Str() const { return k.front(); }
};

// Length of the well-formed UTF-8 sequence at `i`, 0 when the bytes there are not one.
size_t Utf8Length(std::string_view t, size_t i) {
  const auto b = [&](size_t j) { return j < t.size() ? static_cast<unsigned char>(t[j]) : 0u; };
  const unsigned lead = b(i);
  if (lead < 0x80) return 1;
  size_t n = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF)
    n = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    n = 3, lo = lead == 0xE0 ? 0xA0 : 0x80, hi = lead == 0xED ? 0x9F : 0xBF;
  else if (lead >= 0xF0 && lead <= 0xF4)
    n = 4, lo = lead == 0xF0 ? 0x90 : 0x80, hi = lead == 0xF4 ? 0x8F : 0xBF;
  else
    return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t j = 2; j < n; ++j)
    if (b(i + j) < 0x80 || b(i + j) > 0xBF) return 0;
  return n;
}

// Bytes above ASCII only, and not UTF-8: no form field is named so.
bool ForeignKey(std::string_view key) {
  bool broken = false;
  for (size_t i = 0; i < key.size();) {
    if (static_cast<unsigned char>(key[i]) < 0x80) return false;
    const size_t n = Utf8Length(key, i);
    broken = broken || n == 0;
    i += n == 0 ? 1 : n;
  }
  return broken;
}

// PHP reads every byte from 0x80 up as a letter of a name, in any encoding;
// the parser reads UTF-8 and stops at a byte that is not. Such bytes are given
// to it as a letter, one for one, so offsets (and the names read back from the
// original text) stay as they are.
ts::TreePtr ParsePhp(std::string_view text) {
  std::string fixed;
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8Length(text, i);
    if (n == 0) {
      if (fixed.empty()) fixed.assign(text);
      fixed[i] = 'x';
      ++i;
    } else {
      i += n;
    }
  }
  return ts::Parse(tree_sitter_php(), fixed.empty() ? text : std::string_view(fixed), kParseTimeoutMicros);
}

Val Constant(std::string s) {
  Val v;
  if (s.size() <= kMaxConstBytes) v.k.push_back(std::move(s));
  return v;
}

void JoinTaint(Val& into, const Val& from) {
  if (from.taint && !into.taint) {
    into.taint = true;
    into.src = from.src;
    into.via_prop = from.via_prop;
  }
  into.remote = into.remote || from.remote;
  into.peer = into.peer || from.peer;
  into.obf = into.obf || from.obf;
  into.built = into.built || from.built;
}

// The values either of two could be.
Val Join(const Val& a, const Val& b) {
  Val v = a;
  JoinTaint(v, b);
  v.whole = a.whole || b.whole;
  if (a.k.empty() || b.k.empty()) {
    v.k.clear();
  } else {
    for (const auto& s : b.k)
      if (std::find(v.k.begin(), v.k.end(), s) == v.k.end()) v.k.push_back(s);
    if (v.k.size() > kMaxConstants) v.k.clear();
  }
  if (!v.elems) v.elems = b.elems;
  if (!v.fn) v.fn = b.fn;
  if (!v.path) v.path = b.path;
  if (!v.closure) v.closure = b.closure;
  return v;
}

Val Source(std::string src) {
  Val v;
  v.taint = true;
  v.whole = true;
  v.src = Clip(src);
  return v;
}

// Taint of the values, no constant: what an unknown function makes of its arguments.
Val Derived(const std::vector<Val>& args) {
  Val v;
  for (const auto& a : args) JoinTaint(v, a);
  return v;
}

bool IsRequestServerKey(std::string_view key) {
  const std::string k = Lower(key);
  return k.rfind("http_", 0) == 0 || k == "query_string" || k == "request_uri" || k == "path_info" ||
         k == "orig_path_info" || k == "php_self" || k == "redirect_query_string" ||
         k == "redirect_url" || k == "script_uri" || k == "unencoded_url" || k == "content_type";
}

struct Scope {
  std::unordered_map<std::string, Val> vars;
  std::unordered_set<std::string> globals;  // names bound to the global scope
  std::unordered_map<std::string, std::vector<std::string>> aliases;
  bool spread = false;  // request data spread into variables ($$k = ..., extract)
  std::string spread_src;
  Val returned;
  bool has_return = false;
  bool done = false;  // a return certainly taken: what follows cannot change the result
};

class PhpAnalyzer {
 public:
  Finding Run(std::string_view text) {
    ts::TreePtr tree = ParsePhp(text);
    if (!tree) return {};
    source_ = text;
    file_text_ = text;
    framework_context_ = FrameworkContext(text);
    form_fields_ = FormFields(text);
    const TSNode root = ts_tree_root_node(tree.get());
    Collect(root, text);
    scopes_.push_back(std::make_unique<Scope>());
    for (int pass = 0; pass < 2 && !Exhausted(); ++pass) {
      nested_ = 0;
      Exec(root);
    }
    // Functions and methods nobody in the file calls: their bodies still run,
    // with unknown parameters (request data read inside them still counts).
    std::vector<Def> pending;
    for (const auto& [name, defs] : functions_) pending.insert(pending.end(), defs.begin(), defs.end());
    for (const Def& def : pending) {
      if (Exhausted()) break;
      if (def.source.data() == text.data() && entered_.count(ts_node_start_byte(def.node)) != 0) continue;
      CallUser(def, {}, /*top=*/true);
    }
    for (size_t i = 0; i < closures_.size() && !Exhausted(); ++i) {
      const Def def = closures_[i];
      if (def.source.data() == text.data() && entered_.count(ts_node_start_byte(def.node)) != 0) continue;
      CallUser(def, {}, /*top=*/true);
    }
    return best_;
  }

 private:
  struct Def {
    TSNode node;
    std::string_view source;
  };

  static bool FrameworkContext(std::string_view text) {
    for (std::string_view marker : {"$this->", "namespace ", "defined(", "defined (", "class "}) {
      size_t at = text.find(marker);
      if (at == std::string_view::npos) continue;
      if (marker[0] != 'd') return true;
      // An include guard: defined('X') or exit / die.
      const std::string_view after = text.substr(at, 120);
      if (after.find("exit") != std::string_view::npos || after.find("die") != std::string_view::npos) return true;
    }
    return false;
  }

  // ---- bookkeeping -------------------------------------------------------

  bool Exhausted() const { return visits_ > kMaxVisits || best_.strength == Strength::kBlack; }

  Scope& Cur() { return *scopes_.back(); }
  Scope& Global() { return *scopes_.front(); }

  std::string_view Text(TSNode node) const { return ts::Text(node, source_); }

  int LineOf(TSNode node) const { return eval_line_ > 0 ? eval_line_ : ts::Line(node); }

  void Report(Strength strength, const char* rule, const char* description, const Val& src, std::string sink,
              TSNode at) {
    if (strength <= best_.strength) return;
    best_.strength = strength;
    best_.rule = rule;
    best_.description = description;
    best_.source = src.src.empty() ? (src.remote ? "remote content" : src.peer ? "network connection" : "") : src.src;
    best_.sink = Clip(sink);
    best_.line = LineOf(at);
    best_.offset = eval_line_ > 0 ? eval_offset_ : ts_node_start_byte(at);
  }

  // Function and method definitions and define()d constants, anywhere in the tree.
  void Collect(TSNode node, std::string_view source) {
    // Each node with the function it lies in (0: the file's own scope). A
    // function's locals are not the globals a form fills in: what it writes
    // counts as a global's value only under its `global` declaration.
    std::vector<std::pair<TSNode, size_t>> stack{{node, 0}};
    std::vector<std::unordered_set<std::string>> declared(1), written(1);
    while (!stack.empty() && visits_ < kMaxVisits) {
      auto [n, fn] = stack.back();
      stack.pop_back();
      ++visits_;
      const std::string_view type = ts::Type(n);
      if (type == "function_definition" || type == "method_declaration") {
        const TSNode name = ts::Field(n, "name");
        if (!ts_node_is_null(name)) functions_[BareName(ts::Text(name, source))].push_back({n, source});
        fn = declared.size();
        declared.emplace_back();
        written.emplace_back();
      } else if (type == "variable_name" && ts::NamedCount(n) > 0) {
        std::string var(ts::Text(ts::Named(n, 0), source));
        if (var_uses_.size() < 100000) ++var_uses_[var];
        if (!form_fields_.empty() && Written(n) && assigned_.size() < 100000) {
          if (fn == 0) {
            assigned_.insert(std::move(var));
          } else {
            const TSNode parent = ts_node_parent(n);
            if (!ts_node_is_null(parent) && ts::Type(parent) == "global_declaration") declared[fn].insert(var);
            written[fn].insert(std::move(var));
          }
        }
      } else if (type == "class_declaration") {
        const TSNode name = ts::Field(n, "name");
        if (!ts_node_is_null(name)) classes_.insert(BareName(ts::Text(name, source)));
      }
      const std::vector<TSNode> children = ts::NamedChildren(n);
      for (auto c = children.rbegin(); c != children.rend(); ++c) stack.emplace_back(*c, fn);
    }
    for (size_t f = 1; f < written.size(); ++f)
      for (const auto& var : written[f])
        if (declared[f].count(var) != 0 && assigned_.size() < 100000) assigned_.insert(var);
  }

  // Whether the variable at `n` is given a value there (not appended to): assigned, a loop's
  // key or value, a parameter, declared global or static, or taken by reference.
  static bool Written(TSNode n) {
    const TSNode parent = ts_node_parent(n);
    if (ts_node_is_null(parent)) return false;
    const std::string_view type = ts::Type(parent);
    if (type == "assignment_expression" || type == "reference_assignment_expression") {
      const TSNode left = ts::Field(parent, "left");
      return !ts_node_is_null(left) && ts_node_eq(left, n);
    }
    return type == "foreach_statement" || type == "pair" || type == "simple_parameter" ||
           type == "variadic_parameter" || type == "global_declaration" || type == "static_variable_declaration" ||
           type == "list_literal" || type == "by_ref" || type == "property_promotion_parameter" ||
           type == "anonymous_function_use_clause";
  }

  // The names of the page's form fields: <input name="cmd">. Under the old
  // register_globals each arrives as a variable of that name.
  static std::unordered_set<std::string> FormFields(std::string_view text) {
    std::unordered_set<std::string> fields;
    const std::string lower = Lower(text.substr(0, std::min<size_t>(text.size(), 1u << 20)));
    for (std::string_view tag : {"<input", "<textarea", "<select"}) {
      for (size_t at = lower.find(tag); at != std::string::npos && fields.size() < 256; at = lower.find(tag, at + 1)) {
        const size_t end = lower.find('>', at);
        if (end == std::string::npos) break;
        const size_t name = lower.find("name", at);
        if (name == std::string::npos || name > end) continue;
        size_t i = name + 4;
        while (i < end && lower[i] == ' ') ++i;
        if (i >= end || lower[i] != '=') continue;
        ++i;
        while (i < end && lower[i] == ' ') ++i;
        if (i < end && (lower[i] == '"' || lower[i] == '\'' || lower[i] == '\\')) ++i;
        if (i < end && (lower[i] == '"' || lower[i] == '\'')) ++i;
        size_t j = i;
        while (j < end && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
        if (j > i && !std::isdigit(static_cast<unsigned char>(text[i])))
          fields.insert(std::string(text.substr(i, j - i)));
      }
    }
    return fields;
  }

  // ---- variables -----------------------------------------------------------

  static bool Superglobal(std::string_view name, Val* out) {
    static const char* const kWhole[] = {"_GET",          "_POST",          "_REQUEST",          "_COOKIE",
                                         "_FILES",        "HTTP_GET_VARS",  "HTTP_POST_VARS",    "HTTP_COOKIE_VARS",
                                         "HTTP_POST_FILES", "HTTP_RAW_POST_DATA"};
    for (const char* w : kWhole)
      if (name == w) {
        *out = Source("$" + std::string(name));
        return true;
      }
    return false;
  }

  // $_SERVER and its old name: request data only under some keys.
  static bool IsServerArray(std::string_view name) { return name == "_SERVER" || name == "HTTP_SERVER_VARS"; }

  Scope& ScopeOf(const std::string& name) {
    if (scopes_.size() > 1 && Cur().globals.count(name) != 0) return Global();
    return Cur();
  }

  Val ReadVar(const std::string& name) {
    Val v;
    if (Superglobal(name, &v)) return v;
    if (IsServerArray(name)) {
      v.src = "$" + name;  // tainted only through a request key
      v.server = true;
      return v;
    }
    Scope& scope = ScopeOf(name);
    auto it = scope.vars.find(name);
    if (it != scope.vars.end()) return it->second;
    if (scope.spread && name != "this") return Source(scope.spread_src);
    // A global never given a value in the file that is named like one of
    // the page's form fields: the field itself, under register_globals.
    if (&scope == &Global() && form_fields_.count(name) != 0 && assigned_.count(name) == 0) return Source("$" + name);
    Val undefined;
    auto uses = var_uses_.find(name);
    undefined.undef = uses == var_uses_.end() || uses->second <= 1;
    return undefined;
  }

  void WriteVar(const std::string& name, Val v, bool join) {
    if (name == "this" || name.empty()) return;
    Scope& scope = ScopeOf(name);
    auto it = scope.vars.find(name);
    if (it != scope.vars.end() && join) v = Join(it->second, v);
    scope.vars[name] = v;
    auto alias = scope.aliases.find(name);
    if (alias != scope.aliases.end())
      for (const auto& other : alias->second)
        if (other != name) scope.vars[other] = v;
  }

  // ---- statements ----------------------------------------------------------

  void Exec(TSNode node) {
    if (Exhausted() || depth_ > kMaxDepth) return;
    ++visits_;
    const std::string_view type = ts::Type(node);
    if (type == "function_definition" || type == "method_declaration" || type == "class_declaration" ||
        type == "interface_declaration" || type == "trait_declaration" || type == "enum_declaration") {
      if (type == "class_declaration" || type == "trait_declaration" || type == "enum_declaration") {
        // Property defaults may hold constants used later ($this->f = 'assert').
        ExecPropertyDefaults(node);
      }
      return;
    }
    if (type == "comment" || type == "text" || type == "php_tag" || type == "namespace_use_declaration") return;
    ++depth_;
    if (type == "expression_statement" || type == "echo_statement" || type == "unset_statement" ||
        type == "exit_statement") {
      for (const TSNode child : ts::NamedChildren(node)) {
        const Val v = Eval(child);
        if (type == "echo_statement") Output(v, node);
      }
    } else if (type == "return_statement") {
      Val v;
      if (ts::NamedCount(node) > 0) v = Eval(ts::Named(node, 0));
      Scope& s = Cur();
      if (dead_ == 0) {
        s.returned = s.has_return ? Join(s.returned, v) : v;
        s.has_return = true;
        if (nested_ == 0 && call_depth_ > 0) s.done = true;
      }
    } else if (type == "if_statement" && call_depth_ > 0 && dead_ == 0 && ExecSettledIf(node)) {
      // Walked by ExecSettledIf.
    } else if (type == "global_declaration") {
      for (const TSNode v : ts::NamedChildren(node)) {
        if (ts::Type(v) == "variable_name") Cur().globals.insert(VarName(v));
      }
    } else if (type == "function_static_declaration") {
      for (const TSNode d : ts::NamedChildren(node)) {
        const TSNode name = ts::Field(d, "name"), value = ts::Field(d, "value");
        if (!ts_node_is_null(name) && !ts_node_is_null(value)) WriteVar(VarName(name), Eval(value), true);
      }
    } else if (type == "foreach_statement") {
      ExecForeach(node);
    } else if (type == "const_declaration") {
      for (const TSNode e : ts::NamedChildren(node)) {
        if (ts::Type(e) == "const_element" && ts::NamedCount(e) >= 2)
          constants_[std::string(Text(ts::Named(e, 0)))] = Eval(ts::Named(e, 1));
      }
    } else if (type == "if_statement" || type == "while_statement" || type == "do_statement" ||
               type == "for_statement" || type == "switch_statement" || type == "try_statement" ||
               type == "else_clause" || type == "else_if_clause" || type == "case_statement" ||
               type == "default_statement" || type == "catch_clause" || type == "finally_clause") {
      ++nested_;
      const bool loop = type == "while_statement" || type == "do_statement" || type == "for_statement";
      loops_ += loop;
      for (const TSNode c : ts::NamedChildren(node)) {
        const std::string_view ct = ts::Type(c);
        if (ct == "parenthesized_expression" || ct.find("expression") != std::string_view::npos)
          Eval(c);
        else
          Exec(c);
      }
      loops_ -= loop;
      --nested_;
    } else if (type == "program" || type == "compound_statement" || type == "colon_block" ||
               type == "declaration_list" || type == "switch_block" || type == "namespace_definition" ||
               type == "text_interpolation" || type == "declare_statement" || type == "named_label_statement" ||
               type == "ERROR") {
      int after_return = 0;
      for (const TSNode c : ts::NamedChildren(node)) {
        if (after_return == 0 && call_depth_ > 0 && Cur().done) after_return = 1, ++dead_;
        if (ts::Type(node) == "ERROR" && ts::Type(c).find("expression") != std::string_view::npos)
          Eval(c);
        else
          Exec(c);
      }
      dead_ -= after_return;
    } else {
      // Anything else that holds expressions.
      Eval(node);
    }
    --depth_;
  }

  // An `if` in a function whose test the call's constant arguments settle
  // ($k == '' with $k = ''): the branch taken runs as certain, the other as
  // dead code whose sinks still count but whose returns do not, so a decoder
  // with a mode argument returns what that mode returns. False when unsettled.
  bool ExecSettledIf(TSNode node) {
    const TSNode cond = ts::Field(node, "condition"), body = ts::Field(node, "body");
    if (ts_node_is_null(cond) || ts_node_is_null(body)) return false;
    const std::optional<bool> truth = Truth(cond);
    if (!truth) return false;
    std::vector<TSNode> alternatives;
    for (const TSNode c : ts::NamedChildren(node))
      if (!ts_node_eq(c, cond) && !ts_node_eq(c, body)) alternatives.push_back(c);
    const auto dead = [&](TSNode n) {
      ++dead_, ++nested_;
      Exec(n);
      --dead_, --nested_;
    };
    if (*truth) {
      Exec(body);
      for (const TSNode a : alternatives) dead(a);
      return true;
    }
    dead(body);
    const TSNode else_body = alternatives.size() == 1 && ts::Type(alternatives[0]) == "else_clause"
                                 ? ts::Field(alternatives[0], "body")
                                 : TSNode{};
    if (!ts_node_is_null(else_body)) {
      Exec(else_body);
    } else {
      ++nested_;
      for (const TSNode a : alternatives) Exec(a);
      --nested_;
    }
    return true;
  }

  // The value of a test on constants: ==, !=, ===, !== and ! over strings
  // whose comparison no numeric reading can change. nullopt otherwise (the
  // operands are evaluated either way).
  std::optional<bool> Truth(TSNode node) {
    const std::string_view type = ts::Type(node);
    if (type == "parenthesized_expression" && ts::NamedCount(node) == 1) return Truth(ts::Named(node, 0));
    if (type == "unary_op_expression") {
      const TSNode op = ts::Field(node, "operator");
      if (ts_node_is_null(op) || Text(op) != "!") return std::nullopt;
      const auto t = Truth(ts::Field(node, "argument"));
      if (t) return !*t;
      return std::nullopt;
    }
    if (type != "binary_expression") return std::nullopt;
    const TSNode opnode = ts::Field(node, "operator");
    const std::string op = ts_node_is_null(opnode) ? "" : std::string(Text(opnode));
    if (op != "==" && op != "!=" && op != "===" && op != "!==" && op != "<>") return std::nullopt;
    const Val a = Eval(ts::Field(node, "left"));
    const Val b = Eval(ts::Field(node, "right"));
    if (!a.Const() || !b.Const() || a.taint || b.taint) return std::nullopt;
    const auto digit = [](const std::string& t) {
      return std::any_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    bool equal = a.Str() == b.Str();
    if (!equal && (digit(a.Str()) || digit(b.Str()))) return std::nullopt;
    return (op == "==" || op == "===") ? equal : !equal;
  }

  void ExecPropertyDefaults(TSNode node) {
    const TSNode body = ts::Field(node, "body");
    if (ts_node_is_null(body)) return;
    for (const TSNode d : ts::NamedChildren(body)) {
      if (ts::Type(d) != "property_declaration") continue;
      for (const TSNode e : ts::NamedChildren(d)) {
        if (ts::Type(e) != "property_element") continue;
        const TSNode name = ts::Field(e, "name"), value = ts::Field(e, "default_value");
        if (!ts_node_is_null(name) && !ts_node_is_null(value)) props_[VarName(name)] = Eval(value);
      }
    }
  }

  void ExecForeach(TSNode node) {
    ++nested_;
    ++loops_;
    // foreach (subject as [key =>] value) body
    const uint32_t count = ts::NamedCount(node);
    Val subject;
    uint32_t i = 0;
    if (count > 0) subject = Eval(ts::Named(node, i++));
    Val element = subject;
    element.k.clear();
    element.elems = nullptr;
    if (subject.elems) {
      // A literal list keeps its constants: foreach (array('_POST') as $n) names $$n.
      bool first = !subject.taint && !subject.elems->empty();
      for (const auto& [key, value] : *subject.elems) {
        element = first ? value : Join(element, value);
        first = false;
      }
    }
    if (i < count) {
      const TSNode target = ts::Named(node, i);
      if (ts::Type(target) == "pair" && ts::NamedCount(target) >= 2) {
        Val key;
        JoinTaint(key, subject);
        // The keys of a request array are sent as they are: $k($v) calls what the request names.
        key.whole = subject.taint && subject.whole && !subject.server;
        Assign(ts::Named(target, 0), key, true);
        Assign(ts::Named(target, 1), element, true);
        ++i;
      } else if (ts::Type(target) != "compound_statement" && ts::Type(target) != "colon_block") {
        Assign(target, element, true);
        ++i;
      }
    }
    for (; i < count; ++i) Exec(ts::Named(node, i));
    --loops_;
    --nested_;
  }

  void Output(const Val& v, TSNode at) {
    if (v.taint && !output_filter_.k.empty()) {
      for (const auto& name : output_filter_.k) {
        const SinkKind kind = SinkOf(name);
        if (kind == SinkKind::kCode || kind == SinkKind::kCommand)
          Report(Strength::kBlack, "flow_php_request_to_output_callback",
                 "request data printed through an output callback that runs it", v, "ob_start(" + name + ")", at);
      }
    }
  }

  // ---- assignment ----------------------------------------------------------

  std::string VarName(TSNode variable_name) const {
    // variable_name: '$' name
    if (ts::NamedCount(variable_name) > 0) return std::string(Text(ts::Named(variable_name, 0)));
    std::string_view t = Text(variable_name);
    if (!t.empty() && t[0] == '$') t.remove_prefix(1);
    return std::string(t);
  }

  // $GLOBALS, also spelt ${"GLOBALS"} with the name in escapes.
  bool IsGlobalsArray(TSNode base) {
    const std::string_view type = ts::Type(base);
    if (type == "variable_name") return VarName(base) == "GLOBALS";
    if (type != "dynamic_variable_name" || ts::NamedCount(base) == 0) return false;
    const TSNode inner = ts::Named(base, 0);
    const std::string_view inner_type = ts::Type(inner);
    if (inner_type != "string" && inner_type != "encapsed_string") return false;
    const Val name = Eval(inner);
    return name.Const() && name.Str() == "GLOBALS";
  }

  void Assign(TSNode left, const Val& value, bool join_always = false) {
    const bool join = join_always || nested_ > 0;
    const std::string_view type = ts::Type(left);
    if (type == "variable_name") {
      WriteVar(VarName(left), value, join);
    } else if (type == "dynamic_variable_name") {
      // $$name = value
      const Val name = ts::NamedCount(left) > 0 ? Eval(ts::Named(left, 0)) : Val{};
      if (name.Const()) {
        WriteVar(name.Str(), value, join);
      } else if (value.taint || name.taint) {
        Scope& s = Cur();
        if (!s.spread) {
          s.spread = true;
          s.spread_src = value.taint ? value.src : name.src;
        }
      }
    } else if (type == "subscript_expression") {
      // $a['k'] = v: the array carries v; a constant key keeps the element.
      if (ts::NamedCount(left) == 0) return;
      const TSNode base = ts::Named(left, 0);
      Val key;
      if (ts::NamedCount(left) > 1) key = Eval(ts::Named(left, 1));
      if (IsGlobalsArray(base) && key.Const()) {
        Global().vars[key.Str()] = value;
        return;
      }
      Val request;
      if (ts::Type(base) == "variable_name" && key.Const() &&
          (Superglobal(VarName(base), &request) || IsServerArray(VarName(base)))) {
        // The script's own value stored into a request array (encoders keep
        // their function tables there): read back by that key, it is that value.
        // Set under a condition (a default for a missing field), the request's
        // own value still arrives on the other path.
        if (overrides_.size() < 4096) {
          const std::string slot = VarName(base) + '\0' + key.Str();
          if (!join) {
            overrides_[slot] = value;
          } else {
            auto it = overrides_.find(slot);
            overrides_[slot] = Join(it != overrides_.end() ? it->second : request, value);
          }
        }
        return;
      }
      if (ts::Type(base) == "variable_name") {
        // The common case, $a[k] = v on a plain variable: updated in place,
        // so building a table element by element stays linear.
        const std::string var = VarName(base);
        Scope& scope = ScopeOf(var);
        auto it = scope.vars.find(var);
        if (it != scope.vars.end() && it->second.elems && it->second.elems.use_count() == 1 && key.Const() &&
            scope.aliases.count(var) == 0) {
          Val& array = it->second;
          auto& elems = const_cast<Elems&>(*array.elems);
          bool found = false;
          for (auto& [k, v] : elems)
            if (k == key.Str()) v = join ? Join(v, value) : value, found = true;
          if (!found && elems.size() < 4096) elems.emplace_back(key.Str(), value);
          JoinTaint(array, value);
          array.k.clear();
          return;
        }
      }
      // A table of the request arrays themselves under computed keys
      // ($t[$k] = &$_GET, as script encoders' runtimes and input registries
      // build) holds no request data of its own until read by a known key.
      if (!key.Const() && value.taint && value.src.rfind("$_", 0) == 0 &&
          value.src.find('[') == std::string::npos && ts::NamedCount(left) > 1)
        return;
      Val array = Eval(base);
      auto elems = std::make_shared<Elems>(array.elems ? *array.elems : Elems{});
      if (key.Const() && elems->size() < 4096) {
        bool found = false;
        for (auto& [k, v] : *elems)
          if (k == key.Str()) v = value, found = true;
        if (!found) elems->emplace_back(key.Str(), value);
      } else if (ts::NamedCount(left) == 1 && elems->size() < 4096) {
        elems->emplace_back(std::to_string(elems->size()), value);  // $a[] = v
      }
      array.elems = elems;
      JoinTaint(array, value);
      array.k.clear();
      Assign(base, array, true);
    } else if (type == "member_access_expression" || type == "nullsafe_member_access_expression" ||
               type == "scoped_property_access_expression") {
      const std::string prop = PropertyName(left);
      if (!prop.empty()) {
        auto it = props_.find(prop);
        props_[prop] = (it != props_.end() && join) ? Join(it->second, value) : value;
      }
    } else if (type == "list_literal" || type == "array_creation_expression") {
      Val element = value;
      element.k.clear();
      element.elems = nullptr;
      uint32_t index = 0;
      for (TSNode target : ts::NamedChildren(left)) {
        if (ts::Type(target) == "array_element_initializer") {
          if (ts::NamedCount(target) == 0) continue;
          target = ts::Named(target, ts::NamedCount(target) - 1);
        }
        Val part = element;
        if (value.elems) {
          const std::string key = std::to_string(index);
          for (const auto& [k, v] : *value.elems)
            if (k == key) part = v;
        }
        ++index;
        Assign(target, part, join_always);
      }
    } else if (type == "parenthesized_expression" || type == "by_ref" || type == "reference_modifier") {
      if (ts::NamedCount(left) > 0) Assign(ts::Named(left, 0), value, join_always);
    }
  }

  std::string PropertyName(TSNode access) {
    const TSNode name = ts::Field(access, "name");
    if (ts_node_is_null(name)) return {};
    if (ts::Type(name) == "name") return std::string(Text(name));
    if (ts::Type(name) == "variable_name") {
      if (ts::Type(access) == "scoped_property_access_expression") return VarName(name);
      const Val v = Eval(name);
      return v.Const() ? v.Str() : std::string();
    }
    const Val v = Eval(name);
    return v.Const() ? v.Str() : std::string();
  }

  // ---- expressions ---------------------------------------------------------

  Val Eval(TSNode node) {
    if (ts_node_is_null(node) || Exhausted() || depth_ > kMaxDepth) return {};
    ++visits_;
    ++depth_;
    Val v = EvalNode(node);
    --depth_;
    return v;
  }

  Val EvalChildren(TSNode node) {
    Val v;
    for (const TSNode child : ts::NamedChildren(node)) JoinTaint(v, Eval(child));
    return v;
  }

  Val EvalNode(TSNode node) {
    const std::string_view type = ts::Type(node);
    if (type == "variable_name") return ReadVar(VarName(node));
    if (type == "shell_command_expression") {
      const Val command = EvalString(node);
      CommandSink(command, std::string(Text(node)), node);
      return command.taint ? Derived({command}) : Val{};
    }
    if (type == "string" || type == "encapsed_string" || type == "heredoc" || type == "nowdoc" ||
        type == "heredoc_body" || type == "nowdoc_body")
      return EvalString(node);
    if (type == "integer" || type == "float") {
      const auto n = fold::Integer(Text(node));
      return Constant(n ? std::to_string(*n) : std::string(Text(node)));
    }
    if (type == "boolean") return Constant(Lower(Text(node)) == "true" ? "1" : "");
    if (type == "null") return Constant("");
    if (type == "parenthesized_expression" || type == "error_suppression_expression" ||
        type == "clone_expression" || type == "yield_expression" || type == "throw_expression" ||
        type == "argument" || type == "variadic_unpacking" || type == "reference_modifier" || type == "by_ref") {
      Val v;
      const std::vector<TSNode> children = ts::NamedChildren(node);
      for (const TSNode c : children) {
        // A named argument's label (name: value); a lone name is a constant.
        if (type == "argument" && ts::Type(c) == "name" && children.size() > 1) continue;
        v = Eval(c);
      }
      if (type == "shell_command_expression") return v;
      return v;
    }
    if (type == "name" || type == "qualified_name") return EvalConstantName(node);
    if (type == "dynamic_variable_name") return EvalDynamicVariable(node);
    if (type == "subscript_expression") return EvalSubscript(node);
    if (type == "binary_expression") return EvalBinary(node);
    if (type == "assignment_expression" || type == "reference_assignment_expression") {
      const TSNode left = ts::Field(node, "left"), right = ts::Field(node, "right");
      const Val v = Eval(right);
      Assign(left, v);
      if (type == "reference_assignment_expression" && ts::Type(left) == "variable_name" &&
          ts::Type(right) == "variable_name") {
        const std::string a = VarName(left), b = VarName(right);
        auto& aliases = Cur().aliases;
        if (aliases[b].size() < 16) aliases[b].push_back(a);
        if (aliases[a].size() < 16) aliases[a].push_back(b);
      }
      return v;
    }
    if (type == "augmented_assignment_expression") {
      const TSNode left = ts::Field(node, "left"), right = ts::Field(node, "right");
      const Val old = Eval(left), add = Eval(right);
      const TSNode op = ts::Field(node, "operator");
      Val v;
      if (!ts_node_is_null(op) && Text(op) == ".=") {
        v = Concat(old, add);
        // Appended to on every turn of a loop: the few turns walked here
        // do not give the text it ends with.
        if (loops_ > 0 && !v.taint) v.built = true;
      } else if (!ts_node_is_null(op) && Text(op) == "^=" && old.Const() && add.Const())
        v = Constant(fold::Xor(old.Str(), add.Str()));
      else if (!ts_node_is_null(op) && Text(op) == "?\?=")
        v = Join(old, add);
      else {
        v = old;
        JoinTaint(v, add);
        v.k.clear();
      }
      // The new value already holds the old one: straight-line code replaces
      // it (a name built piece by piece stays one constant); branches and
      // loops join as for any assignment.
      Assign(left, v);
      return v;
    }
    if (type == "conditional_expression") {
      const TSNode cond = ts::Field(node, "condition"), body = ts::Field(node, "body"),
                   alt = ts::Field(node, "alternative");
      const Val c = Eval(cond);
      const Val b = ts_node_is_null(body) ? c : Eval(body);
      return Join(b, Eval(alt));
    }
    if (type == "match_expression") {
      Val v;
      bool first = true;
      const TSNode body = ts::Field(node, "body");
      Eval(ts::Field(node, "condition"));
      if (!ts_node_is_null(body))
        for (const TSNode arm_node : ts::NamedChildren(body)) {
          const Val arm = Eval(ts::Field(arm_node, "return_expression"));
          v = first ? arm : Join(v, arm);
          first = false;
        }
      return v;
    }
    if (type == "cast_expression") {
      const TSNode t = ts::Field(node, "type");
      const Val v = Eval(ts::Field(node, "value"));
      const std::string cast = ts_node_is_null(t) ? "" : Lower(Text(t));
      if (cast == "int" || cast == "integer" || cast == "float" || cast == "double" || cast == "bool" ||
          cast == "boolean" || cast == "real" || cast == "unset")
        return {};
      return v;
    }
    if (type == "unary_op_expression") {
      const Val v = Eval(ts::Field(node, "argument"));
      const TSNode op = ts::Field(node, "operator");
      if (!ts_node_is_null(op) && Text(op) == "-" && v.Const()) {
        const auto n = fold::Integer(v.Str());
        if (n) return Constant(std::to_string(-*n));
      }
      if (!ts_node_is_null(op) && Text(op) == "~" && v.Const()) {
        std::string s = v.Str();
        for (char& c : s) c = static_cast<char>(~c);
        return Constant(s);
      }
      return {};
    }
    if (type == "update_expression") {
      Eval(ts::Field(node, "argument"));
      return {};
    }
    if (type == "array_creation_expression") return EvalArray(node);
    if (type == "function_call_expression") return EvalCall(node);
    if (type == "member_call_expression" || type == "nullsafe_member_call_expression")
      return EvalMemberCall(node);
    if (type == "scoped_call_expression") return EvalScopedCall(node);
    if (type == "object_creation_expression") return EvalNew(node);
    if (type == "member_access_expression" || type == "nullsafe_member_access_expression" ||
        type == "scoped_property_access_expression") {
      const TSNode object = ts::Field(node, "object");
      if (!ts_node_is_null(object)) Eval(object);
      const std::string prop = PropertyName(node);
      if (props_from_request_ && type == "member_access_expression") return Source(props_source_);
      auto it = props_.find(prop);
      if (it == props_.end()) return {};
      Val v = it->second;
      v.via_prop = v.taint;
      return v;
    }
    if (type == "class_constant_access_expression") return {};
    if (type == "include_expression" || type == "include_once_expression" || type == "require_expression" ||
        type == "require_once_expression") {
      if (ts::NamedCount(node) == 0) return {};
      const TSNode arg = ts::Named(node, 0);
      const Val path = Eval(arg);
      Include(path, std::string(Text(arg)), node);
      return {};
    }
    if (type == "anonymous_function" || type == "arrow_function") {
      Val v;
      v.closure = std::make_shared<Closure>(Closure{node, source_});
      if (!entered_.count(ts_node_start_byte(node))) closures_.push_back({node, source_});
      return v;
    }
    if (type == "print_intrinsic") {
      const Val v = EvalChildren(node);
      Output(v, node);
      return {};
    }
    if (type == "sequence_expression") {
      Val v;
      for (const TSNode child : ts::NamedChildren(node)) v = Eval(child);
      return v;
    }
    if (type == "list_literal") return EvalChildren(node);
    return EvalChildren(node);
  }

  Val EvalConstantName(TSNode node) {
    const std::string name(Text(node));
    auto it = constants_.find(name);
    if (it != constants_.end()) return it->second;
    const std::string lower = Lower(name);
    if (lower == "true") return Constant("1");
    if (lower == "false" || lower == "null") return Constant("");
    if (lower == "php_eol") return Constant("\n");
    if (lower == "directory_separator") return Constant("/");
    // PHP < 8 reads an undefined constant as its own name: shells rely on it.
    Val v = Constant(name);
    v.k.clear();
    v.k.push_back(name);
    bare_names_.insert(name);
    return v;
  }

  Val EvalString(TSNode node) {
    const std::string_view type = ts::Type(node);
    if (ts::NamedCount(node) == 0) {
      // A string without parts: '' or "" (or an unparsed body).
      std::string_view t = Text(node);
      if (type == "string" || type == "encapsed_string") {
        if (t.size() >= 2 && (t.front() == '\'' || t.front() == '"')) t = t.substr(1, t.size() - 2);
        else if (t.size() >= 3 && (t[0] == 'b' || t[0] == 'B')) t = t.substr(2, t.size() - 3);
      }
      return Constant(std::string(t));
    }
    Val v = Constant("");
    bool constant = true;
    std::string text;
    bool parts_whole = true;  // every interpolated part is request data, with no text around
    for (const TSNode part : ts::NamedChildren(node)) {
      const std::string_view pt = ts::Type(part);
      if (pt == "string_content" || pt == "string_value" || pt == "nowdoc_string") {
        text += Text(part);
      } else if (pt == "escape_sequence") {
        text += fold::PhpEscape(Text(part));
      } else if (pt == "heredoc_start" || pt == "heredoc_end") {
        continue;
      } else if (pt == "heredoc_body" || pt == "nowdoc_body") {
        const Val body = EvalString(part);
        JoinTaint(v, body);
        if (body.Const()) text += body.Str();
        else constant = false;
      } else {
        const Val e = Eval(part);
        parts_whole = parts_whole && e.taint && e.whole;
        JoinTaint(v, e);
        if (e.Const()) text += e.Str();
        else constant = false;
      }
      if (text.size() > kMaxConstBytes) constant = false;
    }
    v.whole = v.taint && parts_whole && text.empty();
    if (constant) {
      v.k.assign(1, text);
    } else {
      v.k.clear();
    }
    return v;
  }

  Val EvalDynamicVariable(TSNode node) {
    if (ts::NamedCount(node) == 0) return {};
    const TSNode inner = ts::Named(node, 0);
    const Val name = Eval(inner);
    if (name.Const()) {
      Val v = ReadVar(name.Str());
      return v;
    }
    if (name.taint) {
      Val v = Source(name.src);
      v.whole = false;
      return v;
    }
    if (Cur().spread) return Source(Cur().spread_src);
    return {};
  }

  Val EvalSubscript(TSNode node) {
    if (ts::NamedCount(node) == 0) return {};
    const TSNode base = ts::Named(node, 0);
    const Val key = ts::NamedCount(node) > 1 ? Eval(ts::Named(node, 1)) : Val{};
    const std::string_view base_type = ts::Type(base);
    const bool globals = base_type == "dynamic_variable_name" && IsGlobalsArray(base);
    if (base_type == "variable_name" || globals) {
      const std::string name = globals ? "GLOBALS" : VarName(base);
      if (name == "GLOBALS") {
        if (key.Const()) {
          Val v;
          if (Superglobal(key.Str(), &v)) return v;
          if (IsServerArray(key.Str())) return Val{};
          auto it = Global().vars.find(key.Str());
          if (it != Global().vars.end()) return it->second;
          return {};
        }
        return {};
      }
      if (key.Const() && !overrides_.empty()) {
        auto it = overrides_.find(name + '\0' + key.Str());
        if (it != overrides_.end()) return it->second;
      }
      Val scratch;
      if (key.Const() && ForeignKey(key.Str()) && Superglobal(name, &scratch)) {
        // A key no browser sends (bytes above ASCII that are not even UTF-8):
        // encoders keep their function tables in request arrays under such keys.
        return {};
      }
      if (IsServerArray(name)) {
        if (key.Const() && IsRequestServerKey(key.Str())) return Source(std::string(Text(node)));
        if (key.taint) return Source(std::string(Text(node)));
        return {};
      }
      if (name == "_FILES" || name == "HTTP_POST_FILES") {
        Val v = Source(std::string(Text(node)));
        return v;
      }
    }
    // $_FILES[..]['tmp_name'] is a server-chosen path, not request data.
    if (base_type == "subscript_expression" && ts::NamedCount(base) > 0 &&
        ts::Type(ts::Named(base, 0)) == "variable_name" &&
        (VarName(ts::Named(base, 0)) == "_FILES" || VarName(ts::Named(base, 0)) == "HTTP_POST_FILES") &&
        key.Const() && (key.Str() == "tmp_name" || key.Str() == "size" || key.Str() == "error")) {
      Eval(base);
      Val v;
      v.src = "uploaded file";
      uploaded_tmp_ = true;
      return v;
    }
    Val array = Eval(base);
    if (array.server) {
      if ((key.Const() && IsRequestServerKey(key.Str())) || key.taint) return Source(std::string(Text(node)));
      return {};
    }
    if (array.elems && key.Const()) {
      for (const auto& [k, v] : *array.elems)
        if (k == key.Str()) {
          Val out = v;
          if (array.taint && !out.taint) JoinTaint(out, array);
          return out;
        }
    }
    // Character tables: "abc..."[3] or $t{3}.
    if (array.Const() && key.Const()) {
      const auto index = fold::Integer(key.Str());
      const std::string& s = array.Str();
      if (index) {
        const int64_t i = *index < 0 ? static_cast<int64_t>(s.size()) + *index : *index;
        if (i >= 0 && i < static_cast<int64_t>(s.size())) return Constant(std::string(1, s[static_cast<size_t>(i)]));
        if (!array.elems) return Constant("");  // past the end: PHP warns and reads ""
      }
    }
    Val out;
    JoinTaint(out, array);
    // An element the table does not hold: its siblings' spelling says nothing of it.
    if (array.elems) out.built = false;
    // Picked by a key the script computed (not a literal, not the request's):
    // request data, but not a name the request gives on purpose.
    out.whole = array.taint && array.whole && (key.Const() || key.taint || ts::NamedCount(node) < 2);
    if (array.taint && array.src.size() < 40 && array.src.find('[') == std::string::npos && !array.src.empty() &&
        array.src[0] == '$')
      out.src = Clip(Text(node));
    return out;
  }

  Val Concat(const Val& a, const Val& b) {
    Val v;
    JoinTaint(v, a);
    JoinTaint(v, b);
    // Whole only when the request supplies both ends: a fixed prefix or suffix
    // (a directory, an extension) limits what it can name.
    const bool a_empty = a.Const() && a.Str().empty(), b_empty = b.Const() && b.Str().empty();
    v.whole = ((a.taint && a.whole) || a_empty) && ((b.taint && b.whole) || b_empty) && v.taint;
    // The fixed ends around request text: "ass" . $_GET['x'] starts with "ass".
    if (v.taint) {
      v.head = a.taint ? a.head : a.Const() ? a.Str() + (b.taint ? b.head : std::string()) : std::string();
      v.tail = b.taint ? b.tail : b.Const() ? (a.taint ? a.tail : std::string()) + b.Str() : std::string();
      if (v.head.size() > 64) v.head.resize(64);
      if (v.tail.size() > 64) v.tail.erase(0, v.tail.size() - 64);
    } else if (b.Const() && !a.Const()) {
      // $dir . '/x.php': the fixed ending of a path built on a server value.
      v.tail = a.tail + b.Str();
      if (v.tail.size() > 64) v.tail.erase(0, v.tail.size() - 64);
    }
    if (a.Const() && b.Const() && a.Str().size() + b.Str().size() <= kMaxConstBytes)
      v.k.assign(1, a.Str() + b.Str());
    else if (!a.k.empty() && !b.k.empty() && a.k.size() * b.k.size() <= kMaxConstants) {
      for (const auto& x : a.k)
        for (const auto& y : b.k) v.k.push_back(x + y);
    }
    // Fixed text joined to text this analysis cannot see: a name being spelt.
    if (!v.taint && v.k.empty() && (!a.k.empty() || !b.k.empty())) v.built = true;
    return v;
  }

  Val EvalBinary(TSNode node) {
    const TSNode opnode = ts::Field(node, "operator");
    const std::string op = ts_node_is_null(opnode) ? "" : std::string(Text(opnode));
    if (op == ".") {
      // Long chains of '.' nest to the left: walk them without recursion.
      std::vector<TSNode> parts;
      TSNode n = node;
      while (ts::Type(n) == "binary_expression" && parts.size() < 100000) {
        const TSNode o = ts::Field(n, "operator");
        if (ts_node_is_null(o) || Text(o) != ".") break;
        parts.push_back(ts::Field(n, "right"));
        n = ts::Field(n, "left");
      }
      parts.push_back(n);
      Val v = Eval(parts.back());
      for (size_t i = parts.size() - 1; i-- > 0 && !Exhausted();) v = Concat(v, Eval(parts[i]));
      return v;
    }
    const Val a = Eval(ts::Field(node, "left"));
    const Val b = Eval(ts::Field(node, "right"));
    if (op == "^" && a.Const() && b.Const()) return Constant(fold::Xor(a.Str(), b.Str()));
    if (op == "|" && a.Const() && b.Const() && !fold::Integer(a.Str())) {
      std::string s(std::max(a.Str().size(), b.Str().size()), '\0');
      for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<char>((i < a.Str().size() ? a.Str()[i] : 0) | (i < b.Str().size() ? b.Str()[i] : 0));
      return Constant(s);
    }
    if (op == "&" && a.Const() && b.Const() && !fold::Integer(a.Str())) {
      // Two strings ANDed byte by byte, as long as the shorter.
      std::string s(std::min(a.Str().size(), b.Str().size()), '\0');
      for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(a.Str()[i] & b.Str()[i]);
      return Constant(s);
    }
    if ((op == "+" || op == "-" || op == "*" || op == "/") && a.Const() && b.Const() &&
        (a.Str().find('.') != std::string::npos || b.Str().find('.') != std::string::npos || op == "/")) {
      const auto x = Number(a.Str()), y = Number(b.Str());
      if (x && y) {
        if (op == "+") return Constant(NumberText(*x + *y));
        if (op == "-") return Constant(NumberText(*x - *y));
        if (op == "*") return Constant(NumberText(*x * *y));
        if (op == "/" && *y != 0) return Constant(NumberText(*x / *y));
      }
    }
    if ((op == "+" || op == "-" || op == "*" || op == "%") && a.Const() && b.Const()) {
      const auto x = fold::Integer(a.Str()), y = fold::Integer(b.Str());
      if (x && y) {
        if (op == "+") return Constant(std::to_string(*x + *y));
        if (op == "-") return Constant(std::to_string(*x - *y));
        if (op == "*") return Constant(std::to_string(*x * *y));
        if (op == "%" && *y != 0) return Constant(std::to_string(*x % *y));
      }
    }
    if (op == "??" || op == "?:" || op == "||" || op == "or") return Join(a, b);
    if (op == "+") {  // array union
      Val v = Join(a, b);
      v.k.clear();
      return v;
    }
    if (op == "^" || op == "|" || op == "&") {
      Val v;  // bytewise string operations: built at run time
      JoinTaint(v, a);
      JoinTaint(v, b);
      v.whole = v.taint;
      if (!a.taint && !b.taint) v.obf = true;
      return v;
    }
    return {};  // comparisons and arithmetic
  }

  Val EvalArray(TSNode node) {
    // A literal table is the same value at every evaluation: built once (a
    // function returning table[$i] may be called thousands of times).
    const auto cache_key = std::make_pair(source_.data(), ts_node_start_byte(node));
    auto cached = literal_arrays_.find(cache_key);
    if (cached != literal_arrays_.end()) return cached->second;
    Val v = BuildArray(node);
    if (!v.taint && v.elems && v.elems->size() >= 8 &&
        std::all_of(v.elems->begin(), v.elems->end(), [](const auto& e) { return e.second.Const(); }))
      literal_arrays_.emplace(cache_key, v);
    return v;
  }

  Val BuildArray(TSNode node) {
    Val v;
    auto elems = std::make_shared<Elems>();
    size_t index = 0;
    bool constant_keys = true;
    for (const TSNode e : ts::NamedChildren(node)) {
      if (ts::Type(e) != "array_element_initializer") continue;
      const uint32_t n = ts::NamedCount(e);
      if (n == 0) continue;
      if (ts::Type(ts::Named(e, 0)) == "variadic_unpacking") {
        const Val spread = Eval(ts::Named(e, 0));
        JoinTaint(v, spread);
        constant_keys = false;
        continue;
      }
      Val value = Eval(ts::Named(e, n - 1));
      JoinTaint(v, value);
      std::string key = std::to_string(index);
      if (n >= 2) {
        const Val k = Eval(ts::Named(e, 0));
        JoinTaint(v, k);
        if (k.Const()) key = k.Str();
        else constant_keys = false;
      }
      if (const auto num = fold::Integer(key)) index = static_cast<size_t>(std::max<int64_t>(*num, 0)) + 1;
      else if (n < 2) ++index;
      if (elems->size() < 4096) elems->emplace_back(std::move(key), std::move(value));
    }
    if (constant_keys || !elems->empty()) v.elems = elems;
    return v;
  }

  std::vector<Val> EvalArgs(TSNode arguments, std::vector<TSNode>* nodes = nullptr) {
    std::vector<Val> args;
    if (ts_node_is_null(arguments)) return args;
    for (const TSNode a : ts::NamedChildren(arguments)) {
      if (ts::Type(a) == "comment") continue;
      args.push_back(Eval(a));
      if (nodes) nodes->push_back(a);
      // f(...$array): its elements fill the following parameters.
      if (ts::NamedCount(a) == 1 && ts::Type(ts::Named(a, 0)) == "variadic_unpacking") {
        const Val spread = args.back();
        args.pop_back();
        if (nodes) nodes->pop_back();
        if (spread.elems && !spread.elems->empty()) {
          for (const auto& [k, e] : *spread.elems) {
            Val element = e;
            JoinTaint(element, spread);
            args.push_back(element);
            if (nodes) nodes->push_back(a);
          }
        } else {
          Val element;
          JoinTaint(element, spread);
          element.whole = spread.taint;
          for (int i = 0; i < 3; ++i) {
            args.push_back(element);
            if (nodes) nodes->push_back(a);
          }
        }
      }
    }
    return args;
  }

  // ---- calls ---------------------------------------------------------------

  Val EvalCall(TSNode node) {
    const TSNode function = ts::Field(node, "function");
    std::vector<TSNode> arg_nodes;
    const std::string_view ft = ts_node_is_null(function) ? "" : ts::Type(function);
    if (ft == "name" || ft == "qualified_name" || ft == "relative_name") {
      const std::string name = BareName(Text(function));
      if (name == "compact") return EvalCompact(ts::Field(node, "arguments"));
      std::vector<Val> args = EvalArgs(ts::Field(node, "arguments"), &arg_nodes);
      return CallNamed(name, std::string(Text(function)), args, arg_nodes, node);
    }
    // A computed callee: $f(...), $_GET['f'](...), ('sys'.'tem')(...).
    const Val callee = Eval(function);
    std::vector<Val> args = EvalArgs(ts::Field(node, "arguments"), &arg_nodes);
    return CallValue(callee, std::string(Text(function)), args, arg_nodes, node, /*variable_call=*/true);
  }

  Val EvalCompact(TSNode arguments) {
    Val v;
    auto elems = std::make_shared<Elems>();
    for (const Val& a : EvalArgs(arguments)) {
      for (const auto& name : a.k) {
        const Val value = ReadVar(name);
        JoinTaint(v, value);
        elems->emplace_back(name, value);
      }
    }
    v.elems = elems;
    return v;
  }

  // Calls a callable value with `args` as the arguments it receives.
  Val CallValue(const Val& callee, const std::string& text, const std::vector<Val>& args,
                const std::vector<TSNode>& arg_nodes, TSNode at, bool variable_call) {
    const Val data = Derived(args);
    if (callee.elems && callee.elems->size() == 2) {
      // [object, 'method'] / ['Class', 'method']
      const Val& object = callee.elems->at(0).second;
      const Val& method = callee.elems->at(1).second;
      // A method picked by the request on an object the code chose is how
      // frameworks dispatch: only a request-chosen class or object counts.
      if (object.taint && object.whole) return CallValue(object, text, args, arg_nodes, at, variable_call);
      if (method.Const()) {
        auto it = functions_.find(BareName(method.Str()));
        if (it != functions_.end()) return CallDefs(it->second, args);
      }
      return Derived(args);
    }
    // A name looked up through request arrays indexed by request arrays
    // ($_GET[$_SERVER[...]]) is an encoder's runtime table, not a name sent.
    // ${$_}[_] is a variable named by a variable, not a superglobal index.
    bool indirect = false;
    for (size_t at = callee.src.find("$_", 1); at != std::string::npos && !indirect; at = callee.src.find("$_", at + 1))
      indirect = at + 2 < callee.src.size() && std::isupper(static_cast<unsigned char>(callee.src[at + 2]));
    if (callee.taint && callee.whole && !indirect) {
      // The request picks the function; handing it any argument makes it a
      // shell's dispatcher (system, assert, ...).
      if (!args.empty())
        Report(Strength::kBlack, "flow_php_request_callable",
               "a function named by the request is called with arguments", callee, text, at);
      else
        Report(Strength::kSuspicious, "flow_php_request_callable",
               "a function named by the request is called", callee, text, at);
      return data;
    }
    if (callee.closure) return CallClosure(*callee.closure, args);
    if (callee.fn) return CallValue(*callee.fn, text, args, arg_nodes, at, variable_call);
    if (!callee.k.empty()) {
      Val result;
      bool first = true;
      for (const auto& name : callee.k) {
        std::string n = name;
        const size_t colons = n.find("::");
        if (colons != std::string::npos) n = n.substr(colons + 2);
        const Val r = CallNamed(BareName(n), text, args, arg_nodes, at);
        result = first ? r : Join(result, r);
        first = false;
      }
      if (callee.built && data.taint && variable_call)
        Report(Strength::kSuspicious, "flow_php_obfuscated_call",
               "request data passed to a function whose name is built at run time", data, text, at);
      return result;
    }
    if (callee.taint && CompletesSinkName(callee)) {
      // The request supplies the rest of a name whose fixed part only a
      // code or command function has ("ass" . $x, $x . "ert").
      Report(data.taint ? Strength::kBlack : Strength::kSuspicious, "flow_php_request_completes_callable",
             "the request completes the name of a function that runs code or commands", callee, text, at);
      return data;
    }
    if (callee.taint) return data;  // computed from request data, not named by it
    if ((callee.obf || callee.built || callee.undef) && data.taint && variable_call)
      Report(Strength::kSuspicious, "flow_php_obfuscated_call",
             "request data passed to a function whose name is built at run time", data, text, at);
    return data;
  }

  static bool CompletesSinkName(const Val& callee) {
    static const char* const kRunners[] = {"assert",      "system",         "exec",           "shell_exec",
                                           "passthru",    "popen",          "proc_open",      "pcntl_exec",
                                           "create_function", "call_user_func", "call_user_func_array"};
    const std::string head = Lower(callee.head), tail = Lower(callee.tail);
    for (const char* runner : kRunners) {
      const std::string_view name(runner);
      if (head.size() >= 2 && head.size() < name.size() && name.substr(0, head.size()) == head) return true;
      if (tail.size() >= 3 && tail.size() < name.size() && name.substr(name.size() - tail.size()) == tail)
        return true;
    }
    return false;
  }

  Val CallDefs(const std::vector<Def>& defs, const std::vector<Val>& args) {
    Val result;
    bool first = true;
    for (const auto& def : defs) {
      if (Exhausted()) break;
      const Val r = CallUser(def, args, false);
      result = first ? r : Join(result, r);
      first = false;
    }
    return result;
  }

  Val CallClosure(const Closure& closure, const std::vector<Val>& args) {
    return CallUser(Def{closure.node, closure.source}, args, false);
  }

  // Enters a user function with the argument values; its return value.
  Val CallUser(const Def& def, const std::vector<Val>& args, bool top) {
    last_by_ref_.clear();
    if (call_depth_ >= kMaxCallDepth) return Derived(args);
    std::string memo_key = std::to_string(reinterpret_cast<uintptr_t>(def.source.data())) + ":" +
                           std::to_string(ts_node_start_byte(def.node)) + ":";
    for (const auto& a : args) {
      memo_key += a.taint ? 'T' : '-';
      if (a.Const() && a.Str().size() < 64) memo_key += a.Str();
      memo_key += a.closure ? 'C' : ',';
    }
    auto memo = memo_.find(memo_key);
    if (memo != memo_.end()) return memo->second;
    memo_[memo_key] = Derived(args);  // recursion sees this
    if (def.source.data() == source_.data()) entered_.insert(ts_node_start_byte(def.node));
    const std::string_view saved_source = source_;
    source_ = def.source;
    auto scope = std::make_unique<Scope>();
    // Parameters.
    TSNode params = ts::Field(def.node, "parameters");
    if (ts_node_is_null(params)) {
      for (const TSNode c : ts::NamedChildren(def.node))
        if (ts::Type(c) == "formal_parameters") params = c;
    }
    std::vector<std::pair<std::string, TSNode>> defaults;
    std::vector<std::pair<size_t, std::string>> by_ref;  // parameters written back to the caller
    if (!ts_node_is_null(params)) {
      size_t index = 0;
      for (const TSNode p : ts::NamedChildren(params)) {
        const std::string_view pt = ts::Type(p);
        if (pt != "simple_parameter" && pt != "variadic_parameter" && pt != "property_promotion_parameter")
          continue;
        TSNode name = ts::Field(p, "name");
        const bool reference = !ts_node_is_null(ts::Field(p, "reference_modifier")) ||
                               (!ts_node_is_null(name) && ts::Type(name) == "by_ref");
        if (reference && ts::NamedCount(name) > 0) name = ts::Named(name, 0);
        if (ts_node_is_null(name)) continue;
        const std::string var = VarName(name);
        if (reference && pt == "simple_parameter") by_ref.emplace_back(index, var);
        if (pt == "variadic_parameter") {
          std::vector<Val> rest(args.begin() + std::min(index, args.size()), args.end());
          scope->vars[var] = Derived(rest);
        } else if (index < args.size()) {
          scope->vars[var] = args[index];
          if (pt == "property_promotion_parameter") props_[var] = args[index];
        } else {
          const TSNode d = ts::Field(p, "default_value");
          if (!ts_node_is_null(d)) defaults.emplace_back(var, d);
        }
        ++index;
      }
    }
    // Closures see the variables they `use` from the caller's scope.
    Scope* caller = scopes_.back().get();
    for (const TSNode c : ts::NamedChildren(def.node)) {
      if (ts::Type(c) != "anonymous_function_use_clause") continue;
      for (TSNode v : ts::NamedChildren(c)) {
        if (ts::Type(v) == "by_ref" && ts::NamedCount(v) > 0) v = ts::Named(v, 0);
        if (ts::Type(v) != "variable_name") continue;
        const std::string var = VarName(v);
        auto it = caller->vars.find(var);
        if (it != caller->vars.end()) scope->vars[var] = it->second;
        else if (caller->spread) scope->vars[var] = Source(caller->spread_src);
      }
    }
    if (ts::Type(def.node) == "arrow_function") *scope = *caller, scope->has_return = false;
    scopes_.push_back(std::move(scope));
    ++call_depth_;
    const int saved_nested = nested_, saved_dead = dead_;
    nested_ = 0;
    dead_ = 0;
    for (const auto& [var, d] : defaults) Cur().vars[var] = Eval(d);
    const TSNode body = ts::Field(def.node, "body");
    if (!ts_node_is_null(body)) {
      if (ts::Type(def.node) == "arrow_function") {
        Cur().returned = Eval(body);
        Cur().has_return = true;
      } else {
        Exec(body);
      }
    }
    (void)top;
    nested_ = saved_nested;
    dead_ = saved_dead;
    --call_depth_;
    Val result = Cur().returned;
    // What a function makes of request data it is given stays request data,
    // also where its body (loops, tables) loses track of it.
    if (!result.taint && Cur().has_return) {
      for (const auto& a : args)
        if (a.taint) {
          JoinTaint(result, a);
          result.k.clear();
          break;
        }
    }
    last_by_ref_.clear();
    for (const auto& [index, var] : by_ref) {
      auto it = Cur().vars.find(var);
      if (it != Cur().vars.end()) last_by_ref_.emplace_back(index, it->second);
    }
    scopes_.pop_back();
    source_ = saved_source;
    memo_[memo_key] = result;
    return result;
  }

  Val EvalMemberCall(TSNode node) {
    const TSNode object = ts::Field(node, "object");
    const TSNode name = ts::Field(node, "name");
    const Val obj = Eval(object);
    std::vector<TSNode> arg_nodes;
    std::vector<Val> args = EvalArgs(ts::Field(node, "arguments"), &arg_nodes);
    if (ts_node_is_null(name)) return Derived(args);
    std::string method;
    if (ts::Type(name) == "name") {
      method = Lower(Text(name));
    } else {
      // $this->$action(): frameworks dispatch this way; only a constant name is followed.
      const Val n = Eval(name);
      if (!n.Const()) return Derived(args);
      method = Lower(n.Str());
    }
    if (obj.fn && (method == "invoke" || method == "invokeargs" || method == "call" || method == "__invoke")) {
      std::vector<Val> passed = args;
      if (method == "invokeargs" && !args.empty()) passed = {args.back()};
      if (method == "call" && !passed.empty()) passed.erase(passed.begin());
      return CallValue(*obj.fn, std::string(Text(node)), passed, arg_nodes, node, false);
    }
    if (method == "newinstance" || method == "newinstanceargs") method = "__construct";
    auto it = functions_.find(method);
    if (it != functions_.end()) return CallDefs(it->second, args);
    // SQLite user functions (SQLite3::createFunction, PDO::sqliteCreateFunction,
    // aggregates, collations): the callable runs on whatever the queries pass,
    // so it is called with arguments the analysis does not see.
    if (args.size() >= 2 && (method == "createfunction" || method == "sqlitecreatefunction" ||
                             method == "createaggregate" || method == "sqlitecreateaggregate" ||
                             method == "createcollation" || method == "sqlitecreatecollation")) {
      const bool aggregate = method.find("aggregate") != std::string::npos;
      for (size_t i = 1; i < args.size() && i <= (aggregate ? 2u : 1u); ++i)
        CallValue(args[i], std::string(Text(node)), {Val{}}, {}, node, false);
      return {};
    }
    // Text read out of the script's own declarations (doc comments,
    // constants) is data the code hides where no one looks for it.
    if (method == "getdoccomment" || method == "getconstants" || method == "getconstant" ||
        method == "getdefaultproperties") {
      Val v;
      v.obf = true;
      return v;
    }
    // ArrayObject/ArrayIterator sorts hand the callable each element.
    if ((method == "uasort" || method == "uksort") && !args.empty()) {
      Val element;
      JoinTaint(element, obj);
      CallValue(args[0], std::string(Text(node)), {element, element}, {}, node, false);
      return {};
    }
    // XSLTProcessor::registerPHPFunctions lets the stylesheet call PHP
    // functions by name: one that runs code or commands runs the document's text.
    if (method == "registerphpfunctions" && StylesheetCallsSink()) {
      Report(Strength::kBlack, "flow_php_xslt_code", "a stylesheet calls a PHP function that runs code", obj,
             "registerPHPFunctions", node);
      return {};
    }
    Val v = Derived(args);
    if (obj.taint && !v.taint) JoinTaint(v, obj);
    return v;
  }

  // Whether the file holds a stylesheet call php:function('assert', ...) of a
  // function that runs code or commands.
  bool StylesheetCallsSink() const {
    const std::string_view text = file_text_.substr(0, std::min<size_t>(file_text_.size(), 1u << 20));
    for (size_t at = text.find(":function("); at != std::string_view::npos; at = text.find(":function(", at + 1)) {
      size_t i = at + 10;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\\')) ++i;
      if (i >= text.size() || (text[i] != '\'' && text[i] != '"')) continue;
      const size_t end = text.find(text[i], i + 1);
      if (end == std::string_view::npos || end - i > 40) continue;
      size_t name_end = end;
      while (name_end > i + 1 && text[name_end - 1] == '\\') --name_end;
      if (SinkOf(text.substr(i + 1, name_end - i - 1)) != SinkKind::kNone) return true;
    }
    return false;
  }

  Val EvalScopedCall(TSNode node) {
    const TSNode scope = ts::Field(node, "scope");
    const TSNode name = ts::Field(node, "name");
    std::vector<TSNode> arg_nodes;
    std::vector<Val> args = EvalArgs(ts::Field(node, "arguments"), &arg_nodes);
    if (ts_node_is_null(name) || ts::Type(name) != "name") return Derived(args);
    const std::string method = Lower(Text(name));
    const std::string cls = ts_node_is_null(scope) ? "" : BareName(Text(scope));
    if (cls == "closure" && method == "fromcallable" && !args.empty()) {
      Val v;
      v.fn = std::make_shared<Val>(args[0]);
      return v;
    }
    auto it = functions_.find(method);
    if (it != functions_.end()) return CallDefs(it->second, args);
    return Derived(args);
  }

  Val EvalNew(TSNode node) {
    std::string cls;
    TSNode arguments{};
    bool have_args = false;
    for (const TSNode c : ts::NamedChildren(node)) {
      const std::string_view ct = ts::Type(c);
      if (ct == "name" || ct == "qualified_name") cls = BareName(Text(c));
      else if (ct == "arguments") arguments = c, have_args = true;
      else if (ct == "anonymous_class") return {};
    }
    std::vector<TSNode> arg_nodes;
    std::vector<Val> args = have_args ? EvalArgs(arguments, &arg_nodes) : std::vector<Val>{};
    if ((cls == "reflectionfunction" || cls == "reflectionmethod") && !args.empty()) {
      Val v;
      v.fn = std::make_shared<Val>(cls == "reflectionmethod" && args.size() > 1 ? args[1] : args[0]);
      return v;
    }
    if ((cls == "callbackfilteriterator" || cls == "recursivecallbackfilteriterator") && args.size() >= 2) {
      // The callback sees every element of the inner iterator.
      CallValue(args[1], std::string(Text(node)), {ElementOf(args[0], cls)}, {}, node, false);
    }
    if (classes_.count(cls) != 0) {
      auto it = functions_.find("__construct");
      if (it != functions_.end()) CallDefs(it->second, args);
      if (!args.empty()) {
        // Destructors and __toString run later on what the constructor stored.
        auto d = functions_.find("__destruct");
        if (d != functions_.end()) CallDefs(d->second, {});
      }
    }
    Val v;
    for (const auto& a : args) JoinTaint(v, a);
    v.whole = false;
    v.k.clear();
    // An object of a class of this file with __invoke is itself a callable:
    // call_user_func(new C(), $x) runs C::__invoke($x).
    if (classes_.count(cls) != 0 && functions_.count("__invoke") != 0)
      v.fn = std::make_shared<Val>(Constant("__invoke"));
    return v;
  }

  // ---- sinks and built-in functions -----------------------------------------

  void CodeSink(const Val& code, const std::string& sink, TSNode at, bool parse_constant) {
    if (code.taint && code.via_prop && !code.whole) {
      // Properties are merged across every object of the file: request data
      // mixed into code through one is weaker evidence.
      Report(Strength::kSuspicious, "flow_php_request_to_eval", "request data may reach code evaluation", code,
             sink, at);
      return;
    }
    if (code.taint) {
      Report(Strength::kBlack, "flow_php_request_to_eval", "request data reaches code evaluation", code, sink, at);
      return;
    }
    if (code.peer && !code.taint) {
      Report(Strength::kBlack, "flow_php_socket_command", "code read from a network connection is evaluated", code,
             sink, at);
      return;
    }
    if (code.fetched && sink.find("/e") == std::string::npos) {
      // A loader: whoever holds the address runs whatever it serves here.
      Report(Strength::kBlack, "flow_php_remote_code", "code fetched from a remote address is evaluated", code, sink,
             at);
      return;
    }
    if (code.remote && sink.find("/e") != std::string::npos) {
      Report(Strength::kSuspicious, "flow_php_remote_code", "code fetched from a remote address is evaluated", code,
             sink, at);
      return;
    }
    if (parse_constant && !code.k.empty()) {
      for (const auto& text : code.k) EvalConstantCode(text, at);
      // Code unpacked at run time that shows no flow of its own is still
      // hidden code run: what it does is not proven, so only a suspect.
      if ((code.obf || code.unpacked) && best_.strength == Strength::kNone)
        Report(Strength::kSuspicious, "flow_php_obfuscated_eval", "code decoded at run time is evaluated", code, sink,
               at);
      return;
    }
    if (code.obf)
      Report(Strength::kSuspicious, "flow_php_obfuscated_eval", "code decoded at run time is evaluated", code, sink,
             at);
  }

  // create_function('$a', 'body') as the closure function ($a) { body }.
  std::shared_ptr<Closure> CreatedFunction(const std::string& params, const std::string& body) {
    if (eval_bytes_ + body.size() > kMaxEvalBytes) return nullptr;
    eval_bytes_ += body.size();
    auto text = std::make_unique<std::string>("<?php return function (" + params + ") {\n" + body + "\n};");
    ts::TreePtr tree = ParsePhp(*text);
    if (!tree) return nullptr;
    // program > return_statement > anonymous_function
    TSNode n = ts_tree_root_node(tree.get());
    for (int depth = 0; depth < 4 && !ts_node_is_null(n) && ts::Type(n) != "anonymous_function"; ++depth) {
      TSNode next{};
      bool found = false;
      for (uint32_t i = 0; i < ts::NamedCount(n) && !found; ++i) {
        const TSNode c = ts::Named(n, i);
        if (ts::Type(c) == "return_statement" || ts::Type(c) == "anonymous_function") {
          next = c;
          found = true;
        }
      }
      if (!found) return nullptr;
      n = next;
    }
    if (ts_node_is_null(n) || ts::Type(n) != "anonymous_function") return nullptr;
    auto closure = std::make_shared<Closure>(Closure{n, *text});
    texts_.push_back(std::move(text));
    trees_.push_back(std::move(tree));
    return closure;
  }

  // Code in a constant given to eval: parsed and run here, in this scope.
  void EvalConstantCode(const std::string& code, TSNode at) {
    if (eval_depth_ >= kMaxEvalDepth || eval_bytes_ + code.size() > kMaxEvalBytes || code.size() < 4) return;
    eval_bytes_ += code.size();
    auto text = std::make_unique<std::string>("<?php " + code);
    ts::TreePtr tree = ParsePhp(*text);
    if (!tree) return;
    const std::string_view saved = source_;
    const int saved_line = eval_line_;
    source_ = *text;
    if (eval_line_ == 0) eval_line_ = ts::Line(at), eval_offset_ = ts_node_start_byte(at);
    ++eval_depth_;
    const TSNode root = ts_tree_root_node(tree.get());
    Collect(root, *text);
    Exec(root);
    --eval_depth_;
    eval_line_ = saved_line;
    source_ = saved;
    // Functions defined in the code keep pointing into it.
    texts_.push_back(std::move(text));
    trees_.push_back(std::move(tree));
  }

  void CommandSink(const Val& command, const std::string& sink, TSNode at) {
    if (command.taint)
      Report(Strength::kBlack, "flow_php_request_to_command", "request data reaches command execution", command,
             sink, at);
    else if (command.peer)
      Report(Strength::kBlack, "flow_php_socket_command", "commands read from a network connection are run", command,
             sink, at);
  }

  void Include(const Val& path, const std::string& text, TSNode at) {
    if (path.taint && path.whole) {
      Report(Strength::kBlack, "flow_php_request_include", "a path taken from the request is included", path,
             "include " + text, at);
      return;
    }
    if (written_texts_.count(text) != 0 || std::any_of(path.k.begin(), path.k.end(), [&](const std::string& k) {
          return written_paths_.count(k) != 0;
        })) {
      Report(Strength::kBlack, "flow_php_write_then_include", "request data is written to a file that is then included",
             written_src_, "include " + text, at);
    }
  }

  void FileWrite(const Val& path, const std::string& path_text, const Val& content, const std::string& sink,
                 TSNode at) {
    if (framework_context_) return;  // an application's own editor or uploader, see Run
    if (!content.taint && content.remote && ScriptPath(path)) {
      Report(Strength::kBlack, "flow_php_remote_dropper",
             "code fetched from a fixed remote address is written to a script file", content, sink, at);
      return;
    }
    if (!content.taint) {
      // A script written out whole from a constant: a dropper when that script is a shell.
      thread_local int dropper_depth = 0;
      for (const auto& code : content.k) {
        if (dropper_depth >= 2 || code.find("<?") == std::string::npos) continue;
        ++dropper_depth;
        PhpAnalyzer inner;
        const Finding written = inner.Run(code);
        --dropper_depth;
        if (written.strength == Strength::kBlack) {
          Val what = Source(written.source);
          Report(Strength::kBlack, "flow_php_writes_shell", "writes out a script in which request data reaches a sink",
                 what, sink + " (" + written.sink + ")", at);
        }
      }
      return;
    }
    if (path.taint && path.whole) {
      Report(Strength::kBlack, "flow_php_request_file_write",
             "request data is written to a file the request names", content, sink, at);
      return;
    }
    // dirname(__FILE__) . '/' . $_POST['f']: the request still picks the
    // name and its extension. A fixed ending ('.txt') keeps it out.
    if (path.taint && path.tail.empty() && !path.server && !path.via_prop && (path.head.empty() ||
        path.head.back() == '/')) {
      Report(Strength::kBlack, "flow_php_request_file_write",
             "request data is written to a file the request names under a fixed directory", content, sink, at);
      return;
    }
    // Remembered for a later include of the same file.
    if (written_texts_.size() < 64) written_texts_.insert(path_text);
    for (const auto& k : path.k)
      if (written_paths_.size() < 64) written_paths_.insert(k);
    if (!written_src_.taint) written_src_ = content;
  }

  // Whether a path ends in a server-script extension the web server runs.
  // Whether the file looks at an upload's type anywhere: its extension,
  // image header or MIME type, or an allow-list.
  bool ChecksFileType() {
    if (checks_type_ >= 0) return checks_type_ == 1;
    static constexpr std::string_view kChecks[] = {"pathinfo", "strrchr",           "getimagesize", "exif_imagetype",
                                                   "finfo_",   "mime_content_type", "in_array",     "preg_match",
                                                   "['type']", "[\"type\"]",        "jpg",          "extension"};
    const std::string text = Lower(file_text_.substr(0, std::min<size_t>(file_text_.size(), 1u << 20)));
    checks_type_ = std::any_of(std::begin(kChecks), std::end(kChecks),
                               [&](std::string_view check) { return text.find(check) != std::string::npos; });
    return checks_type_ == 1;
  }

  static bool ScriptPath(const Val& path) {
    auto script = [](const std::string& p) {
      const std::string l = Lower(p);
      const size_t dot = l.rfind('.');
      if (dot == std::string::npos) return false;
      const std::string ext = l.substr(dot + 1);
      return ext == "php" || ext == "phtml" || ext == "php5" || ext == "php7" || ext == "phar" || ext == "asp" ||
             ext == "aspx" || ext == "jsp";
    };
    return (!path.tail.empty() && script(path.tail)) || std::any_of(path.k.begin(), path.k.end(), script);
  }

  static bool HasEvalModifier(const std::string& pattern) {
    if (pattern.empty()) return false;
    // Delimiter is the first non-space byte; the modifiers follow its closing twin.
    size_t start = 0;
    while (start < pattern.size() && std::isspace(static_cast<unsigned char>(pattern[start]))) ++start;
    if (start >= pattern.size()) return false;
    char close = pattern[start];
    if (close == '(') close = ')';
    else if (close == '{') close = '}';
    else if (close == '[') close = ']';
    else if (close == '<') close = '>';
    const size_t end = pattern.rfind(close);
    if (end == std::string::npos || end <= start) return false;
    return pattern.find('e', end + 1) != std::string::npos;
  }

  static bool AnyConst(const Val& v, bool (*test)(const std::string&)) {
    return std::any_of(v.k.begin(), v.k.end(), [&](const std::string& s) { return test(s); });
  }

  static bool IsInput(const std::string& s) {
    const std::string l = Lower(s);
    return l.rfind("php://input", 0) == 0 || l.rfind("php://stdin", 0) == 0;
  }
  static bool IsRemote(const std::string& s) {
    const std::string l = Lower(s);
    return l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0 || l.rfind("ftp://", 0) == 0;
  }

  // A built-in or user function called by its name.
  Val CallNamed(const std::string& name, const std::string& text, const std::vector<Val>& args,
                const std::vector<TSNode>& arg_nodes, TSNode at) {
    auto arg = [&](size_t i) -> const Val& {
      static const Val kNone;
      return i < args.size() ? args[i] : kNone;
    };
    auto user = functions_.find(name);
    if (user != functions_.end() && !IsBuiltinSink(name)) {
      Val r = CallDefs(user->second, args);
      // function f(&$v) { $v .= 't'; }: the caller's variable holds what the body left there.
      const auto written = std::move(last_by_ref_);
      for (const auto& [index, value] : written)
        if (index < arg_nodes.size() && ts::NamedCount(arg_nodes[index]) > 0)
          Assign(ts::Named(arg_nodes[index], 0), value);
      return r;
    }

    // An object rebuilt from request data: every property is the sender's, and
    // the class's magic methods run on them without being called.
    if (name == "unserialize" && arg(0).taint && arg(0).whole && !props_from_request_) {
      props_from_request_ = true;
      props_source_ = Clip(text);
      for (const char* magic : {"__wakeup", "__unserialize", "__destruct", "__tostring"}) {
        auto it = functions_.find(magic);
        if (it != functions_.end()) CallDefs(it->second, {});
      }
      props_from_request_ = false;
    }

    // Request sources.
    if (name == "getenv") {
      if (args.empty()) return Source("getenv()");
      if (arg(0).Const() && IsRequestServerKey(arg(0).Str())) return Source(text + "('" + arg(0).Str() + "')");
      if (arg(0).taint) return Source(text + "(...)");
      return {};
    }
    if (name == "getallheaders" || name == "apache_request_headers" || name == "http_get_request_body" ||
        name == "http_get_request_headers")
      return Source(name + "()");
    // A file manager's operations on a path the request names whole, with no
    // basename() or realpath() check between: applications confine the path.
    if ((name == "unlink" || name == "rmdir" || name == "chmod" || name == "rename" || name == "readfile") &&
        !args.empty() && arg(0).taint && arg(0).whole && !arg(0).server && !framework_context_ && !part_)
      Report(Strength::kSuspicious, "flow_php_request_file_op",
             "a file the request names is deleted, renamed, re-moded or sent back", arg(0), name, at);
    // Port scanners, floods and relays connect to whatever host the request names.
    if ((name == "fsockopen" || name == "pfsockopen" || name == "stream_socket_client" || name == "socket_connect") &&
        !framework_context_ && !part_) {
      const Val& host = arg(name == "socket_connect" ? 1 : 0);
      if (host.taint && host.whole && !host.server)
        Report(Strength::kSuspicious, "flow_php_request_peer", "a connection is opened to a host the request names",
               host, name, at);
    }
    if (name == "file_get_contents" || name == "fopen" || name == "file" || name == "readfile" ||
        name == "fsockopen" || name == "gzopen" || name == "stream_get_contents" || name == "curl_init" ||
        name == "curl_exec") {
      if (AnyConst(arg(0), IsInput)) return Source(name + "('php://input')");
      // A file's content is not request data because the request picked the
      // file, unless the request names all of it (a URL of its own).
      Val v = arg(0).taint && !arg(0).whole ? Val{} : Derived(args);
      if (AnyConst(arg(0), IsRemote) && name != "fsockopen") v.remote = true;
      if (v.remote && (name == "file_get_contents" || name == "curl_exec")) v.fetched = true;
      if (name == "fopen") v.path = std::make_shared<Val>(arg(0));
      if (name == "fsockopen") v.peer = true;
      return v;
    }
    // A back-connect shell reads its commands from a connection it opens.
    if (name == "stream_socket_client" || name == "socket_create" || name == "pfsockopen") {
      Val v = Derived(args);
      v.peer = true;
      return v;
    }
    if (name == "filter_input" || name == "filter_input_array") return Source(name + "()");

    // Code sinks.
    if (name == "eval" || name == "assert") {
      if (name == "assert" && arg(0).k.empty() && !arg(0).taint && !arg(0).obf && !arg(0).remote) return {};
      CodeSink(arg(0), name, at, true);
      return {};
    }
    if (name == "create_function") {
      CodeSink(arg(1), name, at, true);  // the body is code, constant or not
      CodeSink(arg(0), name, at, false);
      Val v;
      if (arg(1).taint) JoinTaint(v, arg(1));
      // Constant parameters and body: the function itself, so callbacks
      // that hand it request data are followed into its body.
      if (arg(0).Const() && arg(1).Const()) v.closure = CreatedFunction(arg(0).Str(), arg(1).Str());
      return v;
    }
    if (name == "preg_replace" || name == "preg_filter" || name == "mb_ereg_replace" ||
        name == "mb_eregi_replace" || name == "mb_regex_set_options") {
      bool e = false;
      if (name == "preg_replace" || name == "preg_filter") {
        e = AnyConst(arg(0), HasEvalModifier);
        if (arg(0).elems)
          for (const auto& [k, p] : *arg(0).elems) e = e || AnyConst(p, HasEvalModifier);
        if (arg(0).taint && arg(0).whole && arg(1).taint) {
          Report(Strength::kBlack, "flow_php_request_to_eval",
                 "the request supplies both pattern and replacement of preg_replace", arg(0), name, at);
          return {};
        }
      } else {
        e = AnyConst(arg(3), [](const std::string& s) { return s.find('e') != std::string::npos; });
      }
      if (e) {
        // The replacement is code; a back-reference in it brings the subject in.
        const bool backreference = std::any_of(arg(1).k.begin(), arg(1).k.end(), [](const std::string& r) {
          for (size_t i = 0; i + 1 < r.size(); ++i)
            if ((r[i] == '\\' || r[i] == '$') && std::isdigit(static_cast<unsigned char>(r[i + 1]))) return true;
          return false;
        });
        if (backreference) {
          if (arg(1).Const() && TrimSpaces(arg(1).Str()).size() <= 4 && !arg(2).taint)
            CodeSink(arg(2), name + " /e", at, true);  // '\\1': the matched subject itself runs
          else if (arg(2).taint && arg(1).Const() && TrimSpaces(arg(1).Str()).size() <= 4)
            CodeSink(arg(2), name + " /e", at, false);
        }
        // A fixed replacement is code run in this scope: '@ev'.'al($v)' reads $v here.
        if (!arg(1).Const()) CodeSink(arg(1), name + " /e", at, false);
        else if (!backreference) CodeSink(arg(1), name + " /e", at, true);
      }
      return Derived(args);
    }

    // Command sinks.
    if (IsCommandSink(name)) {
      CommandSink(arg(0), name, at);
      if (name == "proc_open" || name == "popen") {
        Val v = Derived(args);
        return v;
      }
      return arg(0).taint ? Derived({arg(0)}) : Val{};
    }

    // Callbacks.
    int cb = -1;
    std::vector<size_t> data_index;
    bool rest = false;
    CallbackSpec(name, args.size(), &cb, &data_index, &rest);
    if (name == "ob_start") {
      output_filter_ = arg(0);
      if (arg(0).taint) CallValue(arg(0), text, {}, {}, at, true);
      return {};
    }
    if (name == "filter_var" || name == "filter_var_array") {
      if (arg(2).elems)
        for (const auto& [k, opt] : *arg(2).elems)
          if (Lower(k) == "options") CallValue(opt, text, {arg(0)}, {}, at, false);
      return Derived({arg(0)});
    }
    if (cb >= 0) {
      std::vector<Val> data;
      if (rest) {
        for (size_t i = static_cast<size_t>(cb) + 1; i < args.size(); ++i) data.push_back(args[i]);
      }
      for (size_t i : data_index)
        if (i < args.size()) data.push_back(ElementOf(args[i], name));
      if (name == "call_user_func_array" || name == "forward_static_call_array") {
        // The arguments arrive as an array: its elements are the parameters.
        data.clear();
        if (arg(1).elems) {
          for (const auto& [k, v] : *arg(1).elems) data.push_back(v);
        } else {
          data.push_back(ElementOf(arg(1), name));
        }
      }
      const Val& callee = static_cast<size_t>(cb) < args.size() ? args[static_cast<size_t>(cb)] : arg(99);
      const bool names_callable = !arg_nodes.empty() || true;
      (void)names_callable;
      Val r = CallValue(callee, name + "(" + Clip(static_cast<size_t>(cb) < arg_nodes.size()
                                                      ? Text(arg_nodes[static_cast<size_t>(cb)])
                                                      : std::string_view(), 40) + ")",
                        data, {}, at, false);
      if (name == "array_map" || name == "array_filter" || name == "preg_replace_callback") return r;
      return r;
    }

    // Registering request variables as globals.
    if (name == "extract" || name == "import_request_variables" ||
        ((name == "parse_str" || name == "mb_parse_str") && args.size() == 1)) {
      if (name == "import_request_variables" || arg(0).taint) {
        Scope& s = Cur();
        if (!s.spread) {
          s.spread = true;
          s.spread_src = arg(0).taint ? arg(0).src : name + "()";
        }
      }
      return {};
    }
    if ((name == "parse_str" || name == "mb_parse_str") && args.size() >= 2 && arg_nodes.size() >= 2) {
      Assign(ts::Named(arg_nodes[1], 0), Derived({arg(0)}), true);
      return {};
    }
    if (name == "define" && arg(0).Const()) {
      constants_[arg(0).Str()] = arg(1);
      return {};
    }

    // File writes.
    if (name == "file_put_contents") {
      FileWrite(arg(0), arg_nodes.empty() ? "" : std::string(Text(arg_nodes[0])), arg(1), name, at);
      return {};
    }
    if (name == "fwrite" || name == "fputs" || name == "gzwrite") {
      if (arg(0).path) FileWrite(*arg(0).path, "", arg(1), name, at);
      return {};
    }
    // yaml_parse's callbacks run on tagged values of the document: a
    // callable there that runs code, with the document or the tags from the
    // request, runs what the request sends.
    if ((name == "yaml_parse" || name == "yaml_parse_file" || name == "yaml_parse_url") && args.size() >= 4 &&
        arg(3).elems && (arg(0).taint || arg(3).taint)) {
      for (const auto& [tag, callback] : *arg(3).elems) {
        if (std::any_of(callback.k.begin(), callback.k.end(), [](const std::string& c) {
              return SinkOf(c) != SinkKind::kNone || Lower(c) == "preg_replace";
            })) {
          Report(Strength::kBlack, "flow_php_request_to_eval", "a YAML tag callback that runs code gets request data",
                 arg(0).taint ? arg(0) : arg(3), name, at);
          return {};
        }
      }
    }
    // Mail to whoever the request names, with the text it sends: a relay
    // for spam. Contact forms write to a fixed address.
    if (name == "mail" && args.size() >= 3 && arg(0).taint && (arg(1).taint || arg(2).taint) && !framework_context_ &&
        !part_) {
      Report(Strength::kSuspicious, "flow_php_request_mailer",
             "mail goes to addresses the request names, with text it sends", arg(0), name, at);
      return {};
    }
    if (name == "move_uploaded_file" || name == "copy") {
      const bool uploaded = name == "move_uploaded_file" || arg(0).src == "uploaded file";
      if (uploaded) {
        // The request sends the file and names the whole destination.
        if (arg(1).taint && arg(1).whole && !framework_context_)
          Report(Strength::kBlack, "flow_php_request_upload",
                 "an uploaded file is stored under a path the request names", arg(1), name, at);
        // Whatever is sent becomes a script the web server runs.
        if (!arg(1).taint && ScriptPath(arg(1)) && !framework_context_)
          Report(Strength::kBlack, "flow_php_upload_to_script", "an uploaded file is stored as a server script", arg(0),
                 name, at);
        // The client's own file name, extension and all, with no check of
        // the type anywhere: whoever uploads a .php file runs it.
        if (arg(1).taint && arg(1).tail.empty() && !framework_context_ && !part_ &&
            file_text_.size() <= kPhpWholeParseBytes && !ChecksFileType())
          Report(Strength::kSuspicious, "flow_php_upload_client_name",
                 "an uploaded file is stored under the name the client sent, its type unchecked", arg(1), name, at);
        return {};
      }
      // copy() of a fixed remote address into a script file: a dropper.
      if (!arg(0).taint && AnyConst(arg(0), IsRemote) && !arg(1).taint && ScriptPath(arg(1))) {
        Val remote = arg(0);
        remote.remote = true;
        Report(Strength::kBlack, "flow_php_remote_dropper",
               "code fetched from a fixed remote address is written to a script file", remote, name, at);
        return {};
      }
      // copy() from a source the request names whole (a URL) to a path it names.
      if (arg(0).whole) FileWrite(arg(1), arg_nodes.size() > 1 ? std::string(Text(arg_nodes[1])) : "", arg(0), name, at);
      return {};
    }

    // Folding and taint through the library.
    return Builtin(name, args);
  }

  // An array argument handed to a callback one element at a time.
  static Val ElementOf(const Val& array, const std::string&) {
    Val v = array;
    if (array.elems) {
      for (const auto& [k, e] : *array.elems) v = Join(v, e);
    }
    v.elems = nullptr;
    if (!array.elems) return v;
    v.k.clear();
    for (const auto& [k, e] : *array.elems)
      if (e.Const() && v.k.size() < kMaxConstants) v.k.push_back(e.Str());
    if (v.k.size() != array.elems->size()) v.k.clear();
    return v;
  }

  Val Builtin(const std::string& name, const std::vector<Val>& args) {
    auto arg = [&](size_t i) -> const Val& {
      static const Val kNone;
      return i < args.size() ? args[i] : kNone;
    };
    if ((name == "round" || name == "floor" || name == "ceil" || name == "intval" || name == "abs" ||
         name == "floatval") && arg(0).Const()) {
      const auto x = Number(arg(0).Str());
      if (x) {
        double r = *x;
        if (name == "round") r = std::round(r);
        else if (name == "floor") r = std::floor(r);
        else if (name == "ceil") r = std::ceil(r);
        else if (name == "intval") r = std::trunc(r);
        else if (name == "abs") r = std::fabs(r);
        return Constant(NumberText(r));
      }
    }
    if (IsCleaning(name)) return {};
    const bool all_const = std::all_of(args.begin(), args.end(), [](const Val& a) { return a.Const() || a.elems; });
    Val v = Derived(args);
    if (!args.empty() && all_const && arg(0).Const()) {
      const std::string& s = arg(0).Str();
      std::optional<std::string> out;
      if (name == "base64_decode") out = fold::Base64(s);
      else if (name == "str_rot13") out = fold::Rot13(s);
      else if (name == "strrev") out = fold::Reverse(s);
      else if (name == "hex2bin") out = fold::Hex(s);
      else if (name == "gzinflate") out = fold::Inflate(s, true, kMaxConstBytes);
      else if (name == "gzuncompress" || name == "gzdecode") out = fold::Inflate(s, false, kMaxConstBytes);
      else if (name == "urldecode") out = fold::UrlDecode(s, true);
      else if (name == "rawurldecode") out = fold::UrlDecode(s, false);
      else if (name == "strtolower") out = Lower(s);
      else if (name == "strtoupper") {
        std::string u = s;
        for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out = u;
      } else if (name == "ucfirst" || name == "ucwords" || name == "lcfirst" || name == "stripslashes" ||
                 name == "strval" || name == "trim" || name == "ltrim" || name == "rtrim" || name == "chop" ||
                 name == "htmlspecialchars_decode" || name == "html_entity_decode") {
        std::string t = s;
        if (name == "trim" || name == "ltrim" || name == "rtrim" || name == "chop") {
          const std::string set = args.size() > 1 && arg(1).Const() ? arg(1).Str() : std::string(" \t\n\r\v", 6);
          if (name != "rtrim" && name != "chop") t.erase(0, t.find_first_not_of(set) == std::string::npos ? t.size() : t.find_first_not_of(set));
          if (name != "ltrim") {
            const size_t last = t.find_last_not_of(set);
            t.erase(last == std::string::npos ? 0 : last + 1);
          }
        } else if (name == "stripslashes") {
          std::string o;
          for (size_t i = 0; i < t.size(); ++i) {
            if (t[i] == '\\' && i + 1 < t.size()) ++i;
            o += t[i];
          }
          t = o;
        } else if (name == "ucfirst" && !t.empty()) {
          t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
        } else if (name == "lcfirst" && !t.empty()) {
          t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
        }
        out = t;
      } else if (name == "chr") {
        const auto n = fold::Integer(s);
        if (n) out = std::string(1, static_cast<char>(((*n % 256) + 256) % 256));
      } else if (name == "ord") {
        out = std::to_string(s.empty() ? 0 : static_cast<unsigned char>(s[0]));
      } else if (name == "str_repeat" && arg(1).Const()) {
        const auto n = fold::Integer(arg(1).Str());
        if (n && *n >= 0 && s.size() * static_cast<size_t>(*n) <= 4096) {
          std::string r;
          for (int64_t i = 0; i < *n; ++i) r += s;
          out = r;
        }
      } else if (name == "substr" && arg(1).Const()) {
        const auto start = fold::Integer(arg(1).Str());
        std::optional<int64_t> length;
        if (args.size() > 2 && arg(2).Const()) length = fold::Integer(arg(2).Str());
        if (start) {
          const int64_t size = static_cast<int64_t>(s.size());
          int64_t from = *start < 0 ? std::max<int64_t>(0, size + *start) : std::min(*start, size);
          int64_t count = size - from;
          if (length) count = *length < 0 ? std::max<int64_t>(0, size + *length - from) : std::min(*length, count);
          out = s.substr(static_cast<size_t>(from), static_cast<size_t>(std::max<int64_t>(count, 0)));
        }
      } else if (name == "str_split" || name == "explode") {
        // explode(sep, text) / str_split(text)
      } else if (name == "pack" && args.size() >= 2 && arg(1).Const()) {
        const std::string format = Lower(s);
        if (format.rfind("h*", 0) == 0 || format == "h") {
          out = fold::Hex(arg(1).Str().size() % 2 ? arg(1).Str() + "0" : arg(1).Str());
        } else if (format.rfind("a", 0) == 0) {
          out = arg(1).Str();
        } else if (format.rfind("c", 0) == 0) {
          std::string r;
          for (size_t i = 1; i < args.size(); ++i) {
            if (!arg(i).Const()) return v;
            const auto n = fold::Integer(arg(i).Str());
            if (!n) return v;
            r += static_cast<char>(*n & 0xFF);
          }
          out = r;
        }
      } else if (name == "sprintf" || name == "vsprintf") {
        std::string r;
        size_t next = 1;
        for (size_t i = 0; i < s.size(); ++i) {
          if (s[i] != '%' || i + 1 >= s.size()) {
            r += s[i];
            continue;
          }
          const char f = s[++i];
          if (f == '%') r += '%';
          else if (f == 's' || f == 'd') {
            if (next >= args.size() || !arg(next).Const()) return v;
            r += arg(next++).Str();
          } else if (f == 'c') {
            if (next >= args.size() || !arg(next).Const()) return v;
            const auto n = fold::Integer(arg(next++).Str());
            if (!n) return v;
            r += static_cast<char>(*n & 0xFF);
          } else {
            return v;
          }
        }
        out = r;
      } else if ((name == "str_replace" || name == "str_ireplace") && args.size() >= 3 && arg(2).Const()) {
        std::vector<std::pair<std::string, std::string>> pairs;
        auto list = [](const Val& x) {
          std::vector<std::string> l;
          if (x.Const()) l.push_back(x.Str());
          else if (x.elems)
            for (const auto& [k, e] : *x.elems) l.push_back(e.Const() ? e.Str() : std::string());
          return l;
        };
        const auto search = list(arg(0)), replace = list(arg(1));
        std::string t = arg(2).Str();
        for (size_t i = 0; i < search.size(); ++i) {
          const std::string& from = search[i];
          const std::string to = arg(1).Const() ? arg(1).Str() : (i < replace.size() ? replace[i] : "");
          if (from.empty()) continue;
          std::string o;
          for (size_t p = 0; p < t.size();) {
            if (t.compare(p, from.size(), from) == 0) o += to, p += from.size();
            else o += t[p++];
          }
          t = o;
        }
        out = t;
      } else if (name == "strtr" && args.size() == 3 && arg(1).Const() && arg(2).Const()) {
        std::string t = s;
        const std::string &from = arg(1).Str(), &to = arg(2).Str();
        for (char& c : t) {
          const size_t p = from.find(c);
          if (p != std::string::npos && p < to.size()) c = to[p];
        }
        out = t;
      } else if (name == "substr_replace" && args.size() >= 3 && arg(1).Const() && arg(2).Const()) {
        const auto start = fold::Integer(arg(2).Str());
        std::optional<int64_t> length;
        if (args.size() > 3 && arg(3).Const()) length = fold::Integer(arg(3).Str());
        if (start) {
          const int64_t size = static_cast<int64_t>(s.size());
          const int64_t from = *start < 0 ? std::max<int64_t>(0, size + *start) : std::min(*start, size);
          int64_t count = size - from;
          if (length) count = *length < 0 ? std::max<int64_t>(0, size + *length - from) : std::min(*length, count);
          out = s.substr(0, static_cast<size_t>(from)) + arg(1).Str() +
                s.substr(static_cast<size_t>(from + std::max<int64_t>(count, 0)));
        }
      } else if (name == "convert_uudecode") {
        out = UuDecode(s);
      }
      if (out) {
        Val c = Constant(*out);
        c.unpacked = IsDecoder(name) || std::any_of(args.begin(), args.end(), [](const Val& a) { return a.unpacked; });
        return c;
      }
    }
    if ((name == "implode" || name == "join") && !args.empty()) {
      const Val* glue = &arg(0);
      const Val* pieces = &arg(1);
      if (arg(0).elems) std::swap(glue, pieces);
      if (args.size() == 1) glue = nullptr, pieces = &arg(0);
      std::string g = glue && glue->Const() ? glue->Str() : "";
      if ((glue == nullptr || glue->Const()) && pieces->elems) {
        std::string r;
        bool ok = true;
        for (size_t i = 0; i < pieces->elems->size(); ++i) {
          const Val& e = pieces->elems->at(i).second;
          if (!e.Const()) {
            ok = false;
            break;
          }
          if (i) r += g;
          r += e.Str();
        }
        if (ok) return Constant(r);
      }
      return v;
    }
    if ((name == "explode" || name == "str_split") && args.size() >= 1) {
      const Val& text = name == "explode" ? arg(1) : arg(0);
      if (text.Const() && (name == "str_split" || arg(0).Const())) {
        auto elems = std::make_shared<Elems>();
        const std::string& t = text.Str();
        if (name == "explode" && !arg(0).Str().empty()) {
          const std::string& sep = arg(0).Str();
          size_t from = 0;
          while (elems->size() < 4096) {
            const size_t at = t.find(sep, from);
            elems->emplace_back(std::to_string(elems->size()), Constant(t.substr(from, at - from)));
            if (at == std::string::npos) break;
            from = at + sep.size();
          }
        } else if (name == "str_split") {
          size_t n = 1;
          if (args.size() > 1 && arg(1).Const())
            if (const auto x = fold::Integer(arg(1).Str()); x && *x > 0) n = static_cast<size_t>(*x);
          for (size_t i = 0; i < t.size() && elems->size() < 4096; i += n)
            elems->emplace_back(std::to_string(elems->size()), Constant(t.substr(i, n)));
        }
        Val r;
        r.elems = elems;
        return r;
      }
    }
    if ((name == "array_diff" || name == "array_intersect") && args.size() >= 2 && arg(0).elems) {
      std::vector<std::string> others;
      bool ok = true;
      for (size_t i = 1; i < args.size() && ok; ++i) {
        if (!arg(i).elems) ok = false;
        else
          for (const auto& [k, e] : *arg(i).elems) {
            if (!e.Const()) ok = false;
            else others.push_back(e.Str());
          }
      }
      if (ok) {
        auto elems = std::make_shared<Elems>();
        for (const auto& [k, e] : *arg(0).elems) {
          const bool in = e.Const() && std::find(others.begin(), others.end(), e.Str()) != others.end();
          if (in == (name == "array_intersect")) elems->emplace_back(k, e);
        }
        Val r = Derived(args);
        r.elems = elems;
        return r;
      }
    }
    if (name == "array_merge" || name == "array_replace" || name == "array_merge_recursive" ||
        name == "array_values" || name == "array_reverse" || name == "array_slice" || name == "array_keys" ||
        name == "array_flip" || name == "array_pop" || name == "array_shift" || name == "end" ||
        name == "reset" || name == "current" || name == "next" || name == "array_combine" ||
        name == "array_unique" || name == "array_filter" || name == "each") {
      Val r = Derived(args);
      if (name == "array_merge" || name == "array_replace") {
        auto elems = std::make_shared<Elems>();
        bool keep = true;
        for (const auto& a : args) {
          if (!a.elems) {
            keep = false;
            break;
          }
          for (const auto& e : *a.elems) elems->push_back(e);
        }
        if (keep) r.elems = elems;
      } else if ((name == "array_pop" || name == "end") && arg(0).elems && !arg(0).elems->empty()) {
        Val e = arg(0).elems->back().second;
        JoinTaint(e, arg(0));
        return e;
      } else if ((name == "array_shift" || name == "reset" || name == "current") && arg(0).elems &&
                 !arg(0).elems->empty()) {
        Val e = arg(0).elems->front().second;
        JoinTaint(e, arg(0));
        return e;
      } else if (name == "array_reverse" && arg(0).elems) {
        auto elems = std::make_shared<Elems>(arg(0).elems->rbegin(), arg(0).elems->rend());
        for (size_t i = 0; i < elems->size(); ++i) elems->at(i).first = std::to_string(i);
        r.elems = elems;
      } else if (name == "array_values" && arg(0).elems) {
        auto elems = std::make_shared<Elems>(*arg(0).elems);
        for (size_t i = 0; i < elems->size(); ++i) elems->at(i).first = std::to_string(i);
        r.elems = elems;
      } else if (name == "array_keys" && arg(0).elems) {
        auto elems = std::make_shared<Elems>();
        for (const auto& [k, e] : *arg(0).elems) elems->emplace_back(std::to_string(elems->size()), Constant(k));
        r.elems = elems;
      }
      // An element keeps its own wholeness; the merged array is a container.
      return r;
    }
    if (IsDecoder(name)) v.obf = !v.taint;
    // String surgery on data this analysis cannot see: a name being built.
    if (name == "str_replace" || name == "substr_replace" || name == "strtr" || name == "str_ireplace")
      v.built = !v.taint;
    // Functions that hand back their input (or a decoding of it) keep it whole.
    if (!args.empty() && arg(0).whole && IsTransparent(name)) v.whole = true;
    if (!args.empty() && arg(0).fetched && IsTransparent(name)) v.fetched = true;
    return v;
  }

  static std::optional<std::string> UuDecode(const std::string& s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
      const int n = (s[i] - 32) & 63;
      if (n == 0) break;
      ++i;
      for (int done = 0; done < n && i + 3 < s.size() + 1; i += 4) {
        int c[4];
        for (int j = 0; j < 4; ++j) c[j] = i + j < s.size() ? ((s[i + j] - 32) & 63) : 0;
        const char b[3] = {static_cast<char>(c[0] << 2 | c[1] >> 4), static_cast<char>(c[1] << 4 | c[2] >> 2),
                           static_cast<char>(c[2] << 6 | c[3])};
        for (int j = 0; j < 3 && done < n; ++j, ++done) out += b[j];
      }
      while (i < s.size() && s[i] != '\n') ++i;
      ++i;
    }
    return out;
  }

  std::string_view source_;
  std::string_view file_text_;  // the file as given, not code parsed out of an eval
  int checks_type_ = -1;        // ChecksFileType, once known

 public:
  bool part_ = false;  // a part of a large file: what the rest checks is unseen

 private:
  std::vector<std::unique_ptr<Scope>> scopes_;
  std::unordered_map<std::string, std::vector<Def>> functions_;
  std::unordered_set<std::string> classes_;
  std::unordered_map<std::string, Val> constants_;
  std::unordered_map<std::string, Val> props_;
  bool props_from_request_ = false;  // running the magic methods of an unserialized request object
  std::string props_source_;
  std::unordered_map<std::string, Val> overrides_;  // request-array elements the script itself set
  std::unordered_map<std::string, Val> memo_;
  std::map<std::pair<const char*, uint32_t>, Val> literal_arrays_;
  std::unordered_set<uint32_t> entered_;
  std::unordered_set<std::string> bare_names_;
  std::unordered_map<std::string, int> var_uses_;  // how often each variable name is written in the file
  std::unordered_set<std::string> form_fields_;
  std::unordered_set<std::string> assigned_;  // variables given a value somewhere in the file
  std::vector<Def> closures_;
  std::unordered_set<std::string> written_texts_;
  std::unordered_set<std::string> written_paths_;
  Val written_src_;
  Val output_filter_;
  std::deque<std::unique_ptr<std::string>> texts_;
  std::deque<ts::TreePtr> trees_;
  bool uploaded_tmp_ = false;
  // The file runs inside an application (a class, $this, a namespace, or an
  // include guard). Editors and uploaders of applications write request data
  // to request-named files exactly as shells do, behind checks this analysis
  // does not model; there, file writes prove nothing.
  bool framework_context_ = false;
  Finding best_;
  long visits_ = 0;
  int depth_ = 0;
  int nested_ = 0;
  int dead_ = 0;                                     // statements a settled test or a certain return leaves unreached
  int loops_ = 0;                                    // loops (for, while, do) around the statement walked
  std::vector<std::pair<size_t, Val>> last_by_ref_;  // by-reference parameters as the last call left them
  int call_depth_ = 0;
  int eval_depth_ = 0;
  int eval_line_ = 0;  // inside constant code: the line and offset of its eval in the file
  uint32_t eval_offset_ = 0;
  size_t eval_bytes_ = 0;
};

}  // namespace

// PHP 5's string offsets in braces, $s{3}, are no longer in the grammar: they
// become $s[3], byte for byte in place so lines and offsets stay.
std::string BracketOffsets(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i + 2 < out.size(); ++i) {
    if (out[i] != '$') continue;
    size_t j = i + 1;
    while (j < out.size() && (std::isalnum(static_cast<unsigned char>(out[j])) || out[j] == '_' ||
                              static_cast<unsigned char>(out[j]) >= 0x80))
      ++j;
    if (j == i + 1 || j >= out.size() || out[j] != '{') continue;
    int depth = 0;
    size_t k = j;
    for (; k < out.size() && k < j + 256; ++k) {
      if (out[k] == '{') ++depth;
      else if (out[k] == '}' && --depth == 0) break;
      else if (out[k] == ';' || out[k] == '\n') break;
    }
    if (k < out.size() && out[k] == '}' && depth == 0) {
      out[j] = '[';
      out[k] = ']';
    }
    i = j;
  }
  return out;
}

bool HasBraceOffset(std::string_view text) {
  for (size_t i = text.find('$'); i != std::string_view::npos && i + 2 < text.size(); i = text.find('$', i + 1)) {
    size_t j = i + 1;
    while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
    if (j > i + 1 && j < text.size() && text[j] == '{') return true;
  }
  return false;
}

namespace {

Finding AnalyzeWhole(std::string_view text, bool part = false) {
  PhpAnalyzer analyzer;
  analyzer.part_ = part;
  if (HasBraceOffset(text)) {
    const std::string fixed = BracketOffsets(text);
    if (fixed.find("<?") == std::string::npos) return analyzer.Run("<?php " + fixed);
    return analyzer.Run(fixed);
  }
  // A fragment without an opening tag (an include file, a one-liner) is read as code.
  if (text.find("<?") == std::string_view::npos) {
    const std::string code = "<?php " + std::string(text);
    return analyzer.Run(code);
  }
  return analyzer.Run(text);
}

// Whether `at` lies in PHP code rather than in the page around it.
bool InsideCode(std::string_view text, size_t at) {
  const std::string_view before = text.substr(0, at);
  const size_t open = before.rfind("<?");
  if (open == std::string_view::npos) return before.find("?>") == std::string_view::npos;
  const size_t close = before.rfind("?>");
  return close == std::string_view::npos || close < open;
}

}  // namespace

Finding AnalyzePhp(std::string_view text) {
  if (text.size() > kMaxFileBytes) text = text.substr(0, kMaxFileBytes);
  if (text.size() <= kPhpWholeParseBytes) return AnalyzeWhole(text);
  // A large file is parsed only around its candidate spans: a shell's flow
  // lies close together, and parsing all of a framework file costs more than
  // the rest of its scan.
  Finding best;
  for (const PhpSpan& span : PhpCandidateSpans(text)) {
    if (span.begin == 0 && span.end == text.size()) return AnalyzeWhole(text);
    const bool code = span.begin > 0 && InsideCode(text, span.begin);
    const std::string_view part = text.substr(span.begin, span.end - span.begin);
    if (!code && part.find("<?") == std::string_view::npos) continue;
    const std::string prefix = code ? "<?php " : "";
    Finding finding = AnalyzeWhole(prefix + std::string(part), /*part=*/true);
    if (finding.strength <= best.strength) continue;
    finding.line += static_cast<int>(std::count(text.begin(), text.begin() + span.begin, '\n'));
    finding.offset = finding.offset >= prefix.size() ? finding.offset - prefix.size() + span.begin : span.begin;
    best = std::move(finding);
    if (best.strength == Strength::kBlack) break;
  }
  return best;
}

}  // namespace qx::flow
