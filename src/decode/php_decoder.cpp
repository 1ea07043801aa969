#include "decode/php_decoder.h"

#include <cctype>
#include <initializer_list>
#include <iterator>
#include <set>
#include <string>

#include "util/child_process.h"

namespace qx::decode {

Status PHPDecode::DecodeFromFile(Context& ctx, const std::string& path, std::string* out) {
  Context bounded = Context::WithTimeout(ctx, Deadline);
  Status status = RunCommand(bounded, {Bin, path}, nullptr, out);
  bounded.Cancel();
  return status;
}

Status PHPDecode::DecodeFromStream(Context& ctx, std::istream& in, std::string* out) {
  std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Context bounded = Context::WithTimeout(ctx, Deadline);
  Status status = RunCommand(bounded, {Bin}, &input, out);
  bounded.Cancel();
  return status;
}

}  // namespace qx::decode

namespace qx::decode {
namespace {

bool Has(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool HasAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles)
    if (Has(text, n)) return true;
  return false;
}

bool IsBase64Char(unsigned char c) { return std::isalnum(c) || c == '+' || c == '/' || c == '='; }

// Encoded payloads: a run this long of base64 characters, or many \x / octal
// escapes, or many chr() calls.
bool HasEncodedRun(std::string_view text) {
  size_t run = 0;
  for (unsigned char c : text) {
    run = IsBase64Char(c) ? run + 1 : 0;
    if (run >= 320) return true;
  }
  size_t escapes = 0, chrs = 0;
  for (size_t i = 0; i + 3 < text.size(); ++i) {
    if (text[i] == '\\' && ((text[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(text[i + 2]))) ||
                            (text[i + 1] >= '0' && text[i + 1] <= '3' && text[i + 2] >= '0' && text[i + 2] <= '7' &&
                             text[i + 3] >= '0' && text[i + 3] <= '7')))
      ++escapes;
    if (text.compare(i, 4, "chr(") == 0) ++chrs;
  }
  return escapes >= 24 || chrs >= 16;
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A call of the function `name` (not a method, not a longer name): "name(",
// blanks allowed before the parenthesis.
bool HasCall(std::string_view text, std::string_view name) {
  for (size_t i = 0; (i = text.find(name, i)) != std::string_view::npos; i += name.size()) {
    if (i > 0 && (IsWordChar(text[i - 1]) || text[i - 1] == '>' || text[i - 1] == ':' || text[i - 1] == '$')) continue;
    size_t j = i + name.size();
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j < text.size() && text[j] == '(') return true;
  }
  return false;
}

// A call through a variable: "$name(" or "$name (".
bool HasVariableCall(std::string_view text) {
  for (size_t i = 0; (i = text.find('$', i)) != std::string_view::npos; ++i) {
    size_t j = i + 1;
    while (j < text.size() && IsWordChar(text[j])) ++j;
    if (j == i + 1) continue;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j < text.size() && text[j] == '(') return true;
  }
  return false;
}

// The name of a runner of commands or code assigned as a string
// (`$f = "passthru";`), to be called through the variable later.
bool AssignsRunnerName(std::string_view text) {
  for (size_t i = 0; (i = text.find('=', i)) != std::string_view::npos; ++i) {
    if (i > 0 && (text[i - 1] == '=' || text[i - 1] == '!' || text[i - 1] == '<' || text[i - 1] == '>')) continue;
    size_t j = i + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j >= text.size() || (text[j] != '"' && text[j] != '\'')) continue;
    const char quote = text[j];
    for (std::string_view name : {"passthru", "system", "exec", "shell_exec", "popen", "proc_open", "assert"}) {
      if (text.compare(j + 1, name.size(), name) != 0) continue;
      const size_t end = j + 1 + name.size();
      if (end < text.size() && text[end] == quote) return true;
    }
  }
  return false;
}

// The text between the parenthesis at `open` and its match (the rest of the
// text when unmatched).
std::string_view InParens(std::string_view text, size_t open) {
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')' && --depth == 0) return text.substr(open + 1, i - open - 1);
  }
  return text.substr(open + 1);
}

// The variable names ("$name", lower case) in a piece of code.
void AddVariables(std::string_view code, std::set<std::string>* names) {
  for (size_t i = 0; (i = code.find('$', i)) != std::string_view::npos; ++i) {
    size_t j = i + 1;
    while (j < code.size() && IsWordChar(code[j])) ++j;
    if (j > i + 1) names->insert(std::string(code.substr(i, j - i)));
  }
}

// For each call of one of `calls` (or a statement starting with it, for
// include and require), the variables its arguments hold.
void VariablesInCalls(std::string_view text, std::initializer_list<std::string_view> calls,
                      std::set<std::string>* names) {
  for (std::string_view name : calls) {
    for (size_t i = 0; (i = text.find(name, i)) != std::string_view::npos; i += name.size()) {
      if (i > 0 && (IsWordChar(text[i - 1]) || text[i - 1] == '$' || text[i - 1] == '>' || text[i - 1] == ':'))
        continue;
      size_t j = i + name.size();
      if (j < text.size() && IsWordChar(text[j])) continue;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || (name == "function" && IsWordChar(text[j])))) ++j;
      if (j < text.size() && text[j] == '(') {
        AddVariables(InParens(text, j), names);
      } else {
        const size_t end = text.find(';', j);
        AddVariables(text.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j), names);
      }
    }
  }
}

// A script written for register_globals: a variable the file never sets is
// tested in a condition and then names a file it writes or deletes, or is
// called ("if ($del) unlink($del);"). The request fills such variables; the
// decoder gives them request placeholders. Includes of such a variable stay
// out: module pages a router includes do that.
bool UsesRequestGlobals(std::string_view source) {
  // Comments out ("$Id$" in a file header is no variable); strings stay,
  // a path "$dir/$name" is one.
  std::string code;
  code.reserve(source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    if (source.compare(i, 2, "/*") == 0) {
      const size_t end = source.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 1;
    } else if ((source.compare(i, 2, "//") == 0 && (i == 0 || source[i - 1] != ':')) || source[i] == '#') {
      while (i < source.size() && source[i] != '\n') ++i;
      code += '\n';
    } else {
      code += source[i];
    }
  }
  const std::string_view text = code;
  // A flat script: library code (functions, classes) takes its variables
  // from its callers. Variables that arrive some other way.
  if (HasCall(text, "function") || Has(text, "function ") || Has(text, "class ")) return false;
  if (HasAny(text, {"extract(", "parse_str(", "$$", "${", "&$", "list(", "compact("})) return false;
  std::set<std::string> tested;
  VariablesInCalls(text, {"if", "elseif"}, &tested);
  if (tested.empty()) return false;
  std::set<std::string> used;
  VariablesInCalls(text,
                   {"unlink", "rmdir", "mkdir", "fopen", "fwrite", "fputs", "file_put_contents", "copy", "rename",
                    "move_uploaded_file", "chmod", "touch"},
                   &used);
  std::set<std::string> set;
  // Assigned, compound-assigned, assigned by element, a foreach value,
  // a parameter, a global or static, a caught exception, a matches array.
  for (size_t i = 0; (i = text.find('$', i)) != std::string_view::npos; ++i) {
    size_t j = i + 1;
    while (j < text.size() && IsWordChar(text[j])) ++j;
    if (j == i + 1) continue;
    std::string name(text.substr(i, j - i));
    if (j < text.size() && text[j] == '(') used.insert(name);
    size_t k = j;
    while (k < text.size() && text[k] == '[') {
      const size_t close = text.find(']', k);
      if (close == std::string_view::npos) break;
      k = close + 1;
    }
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
    const bool assigned =
        k + 1 < text.size() && ((text[k] == '=' && text[k + 1] != '=' && text[k + 1] != '>') ||
                                (std::string_view(".+-*/|&^%?").find(text[k]) != std::string_view::npos &&
                                 (text[k + 1] == '=' || (text[k] == '?' && text.compare(k, 3, "?\?=") == 0))));
    size_t b = i;
    while (b > 0 && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
    const bool after_as =
        (b >= 2 && text.compare(b - 2, 2, "as") == 0) || (b >= 2 && text.compare(b - 2, 2, "=>") == 0);
    if (assigned || after_as) set.insert(name);
  }
  VariablesInCalls(text,
                   {"function", "fn", "global", "static", "catch", "use", "preg_match", "preg_match_all", "exec",
                    "fsockopen", "proc_open", "similar_text", "getmxrr", "openssl_sign", "openssl_open"},
                   &set);
  for (const std::string& name : tested) {
    if (name == "$this" || name == "$globals" || name.starts_with("$_") || name.starts_with("$http_") ||
        set.count(name))
      continue;
    if (used.count(name)) return true;
  }
  return false;
}

}  // namespace

bool PhpWorthRunning(std::string_view source) {
  std::string text(source);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Code that runs text or commands, and the usual wrappers of hidden text.
  for (std::string_view call : {"eval", "assert", "create_function", "system", "passthru", "shell_exec", "exec",
                                "popen", "proc_open", "pcntl_exec"})
    if (HasCall(text, call)) return true;
  if (HasAny(text, {"gzinflate", "gzuncompress", "gzdecode", "str_rot13", "convert_uudecode", "wscript.shell",
                    "shell.application"}))
    return true;
  if (HasEncodedRun(text)) return true;
  // A variable variable named by a variable, and decoded text written out.
  if (Has(text, "${$")) return true;
  if (HasAny(text, {"file_put_contents", "fwrite", "fputs"}) &&
      HasAny(text, {"base64_decode", "str_rot13", "hex2bin", "strrev"}))
    return true;
  if (HasCall(text, "copy") && HasAny(text, {"'http", "\"http", "'ftp", "\"ftp"})) return true;
  if (AssignsRunnerName(text) && HasVariableCall(text)) return true;
  if (UsesRequestGlobals(text)) return true;
  // Frequent in ordinary code (codecs, variable variables), they count only
  // next to request data; includes only when they name request data.
  const bool request = HasAny(text, {"$_get", "$_post", "$_request", "$_cookie", "$_files", "$http_", "php://input",
                                     "getenv", "getallheaders", "$globals", "$_session"});
  if (!request) return false;
  return HasAny(text, {"base64_decode", "strrev", "hex2bin", "${", "$$", "file_put_contents", "fwrite", "fputs",
                       "move_uploaded_file", "copy(", "preg_replace", "call_user_func", "array_map", "array_filter",
                       "array_walk", "usort", "uasort", "uksort", "register_shutdown", "register_tick", "ob_start",
                       "reflectionfunction", "include($_", "include $_", "include_once($_", "require($_",
                       "require $_", "require_once($_"}) ||
         HasVariableCall(text);
}

std::string DescribeDecodedRun(std::string_view output) {
  auto line_after = [&](std::string_view label) {
    size_t at = output.find(label) + label.size();
    size_t end = output.find('\n', at);
    std::string_view text = output.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (auto in = text.rfind(" in /"); in != std::string_view::npos) text = text.substr(0, in);
    return std::string(text.substr(0, 160));
  };
  std::string outcome = "ran";
  if (Has(output, "Maximum execution time"))
    outcome = "timeout";
  else if (Has(output, "Fatal error: "))
    outcome = "fatal (" + line_after("Fatal error: ") + ")";
  else if (Has(output, "Parse error: "))
    outcome = "parse error (" + line_after("Parse error: ") + ")";
  std::string markers;
  for (std::string_view marker : {"eval(", "assert(", "preg_replace(\"pattern,", "$_POST[", "$_GET[", "$_COOKIE[",
                                  "$_SERVER[", "$_REQUEST[", "$_FILES[", "$_REMOTE["}) {
    if (!Has(output, marker)) continue;
    if (!markers.empty()) markers += ' ';
    markers += marker;
  }
  std::string replay = "none added";
  if (size_t at = output.find(kReplayLine); at != std::string_view::npos) {
    size_t end = output.find('\n', at);
    replay = "#" + std::string(output.substr(at + kReplayLine.size(), end - at - kReplayLine.size())) + " added output";
  }
  return outcome + ", markers: " + (markers.empty() ? "none" : markers) + ", replays: " + replay + ", output " +
         std::to_string(output.size()) + " bytes";
}

bool HoldsPhpCode(std::string_view bytes) {
  for (size_t at = 0; (at = bytes.find("<?", at)) != std::string_view::npos; at += 2) {
    std::string_view rest = bytes.substr(at + 2, 4);
    if (rest.size() >= 1 && rest[0] == '=') return true;
    if (rest.size() == 4 && (rest[0] == 'p' || rest[0] == 'P') && (rest[1] == 'h' || rest[1] == 'H') &&
        (rest[2] == 'p' || rest[2] == 'P') && std::isspace(static_cast<unsigned char>(rest[3])))
      return true;
  }
  return false;
}

}  // namespace qx::decode
