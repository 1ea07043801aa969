#include "decode/php_decoder.h"

#include <cctype>
#include <initializer_list>
#include <iterator>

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
