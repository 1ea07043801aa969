// The PHP library functions the flow analysis knows by name: sinks,
// callback takers, functions whose result carries none of their input, and
// decoders. Names are lower case, as PHP compares them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qx::flow {

enum class SinkKind { kNone, kCode, kCommand };

inline bool IsCommandSink(std::string_view name) {
  static constexpr std::string_view kNames[] = {"system",        "exec",       "shell_exec", "passthru",
                                                "popen",         "proc_open",  "pcntl_exec", "expect_popen",
                                                "proc_nice_exec", "w32api_invoke_function"};
  for (auto n : kNames)
    if (name == n) return true;
  return false;
}

// What a function does with its first argument when it is handed over as a
// callable name.
inline SinkKind SinkOf(std::string_view name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  while (!lower.empty() && lower.front() == '\\') lower.erase(lower.begin());
  if (IsCommandSink(lower)) return SinkKind::kCommand;
  if (lower == "assert" || lower == "eval" || lower == "create_function" || lower == "include" ||
      lower == "require")
    return SinkKind::kCode;
  return SinkKind::kNone;
}

// Sinks a file may not shadow with a function of its own name.
inline bool IsBuiltinSink(std::string_view name) {
  return name == "eval" || name == "assert" || IsCommandSink(name);
}

// Where a callback-taking function finds its callable (`cb`) and the data it
// passes on: the listed argument positions (array arguments passed one
// element at a time) or, with `rest`, every argument after the callable.
inline void CallbackSpec(std::string_view name, size_t argc, int* cb, std::vector<size_t>* data, bool* rest) {
  *cb = -1;
  *rest = false;
  data->clear();
  if (name == "call_user_func" || name == "forward_static_call" || name == "register_shutdown_function" ||
      name == "register_tick_function" || name == "header_register_callback") {
    *cb = 0, *rest = true;
  } else if (name == "call_user_func_array" || name == "forward_static_call_array") {
    *cb = 0, *data = {1};
  } else if (name == "array_map") {
    *cb = 0, *rest = true;
  } else if (name == "array_filter" || name == "array_walk" || name == "array_walk_recursive" ||
             name == "array_reduce" || name == "usort" || name == "uasort" || name == "uksort" ||
             name == "iterator_apply") {
    *cb = 1, *data = {0};
    if (name == "array_walk" || name == "array_walk_recursive") data->push_back(2);
  } else if (name == "preg_replace_callback" || name == "mb_ereg_replace_callback") {
    *cb = 1, *data = {2};
  } else if (name == "set_error_handler" || name == "set_exception_handler" || name == "spl_autoload_register") {
    *cb = 0;
  } else if (name == "array_diff_ukey" || name == "array_diff_uassoc" || name == "array_intersect_ukey" ||
             name == "array_intersect_uassoc" || name == "array_udiff" || name == "array_uintersect" ||
             name == "array_udiff_assoc" || name == "array_uintersect_assoc") {
    if (argc >= 2) {
      *cb = static_cast<int>(argc) - 1;
      for (size_t i = 0; i + 1 < argc; ++i) data->push_back(i);
    }
  }
}

// Results that carry no request data whatever the input.
inline bool IsCleaning(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "intval",      "floatval",   "boolval",     "isset",          "empty",        "count",
      "sizeof",      "strlen",     "md5",         "sha1",           "crc32",        "hash",
      "hash_hmac",   "password_hash", "password_verify", "in_array", "array_key_exists", "preg_match",
      "preg_match_all", "strpos",  "stripos",     "strrpos",        "strcmp",       "strcasecmp",
      "strncmp",     "strncasecmp", "escapeshellarg", "abs",        "round",        "floor",
      "ceil",        "time",       "date",        "gettype",        "file_exists",  "is_file",
      "is_dir",      "function_exists", "method_exists", "class_exists", "is_numeric", "is_string",
      "is_array",    "is_int",     "is_callable", "ctype_digit",    "ctype_alnum",  "ctype_alpha",
      "filesize",    "filemtime",  "is_writable", "is_readable",    "mt_rand",      "rand",
      "uniqid",      "microtime",  "md5_file",    "sha1_file",      "version_compare", "headers_sent",
      "spl_object_hash", "ip2long", "checkdate",  "mktime",         "strtotime",    "is_uploaded_file",
      "random_int",  "random_bytes", "array_search", "ord",         "substr_count", "str_word_count"};
  for (auto n : kNames)
    if (name == n) return true;
  return false;
}

// Decoders: their output from non-constant input is code nobody can read here.
inline bool IsDecoder(std::string_view name) {
  return name == "base64_decode" || name == "gzinflate" || name == "gzuncompress" || name == "gzdecode" ||
         name == "str_rot13" || name == "strrev" || name == "hex2bin" || name == "convert_uudecode" ||
         name == "pack" || name == "chr" || name == "bzdecompress" || name == "openssl_decrypt" ||
         name == "mcrypt_decrypt" || name == "hexdec" || name == "base_convert";
}

// Functions whose result is their first argument, reshaped or decoded: the
// request still controls all of it.
inline bool IsTransparent(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "trim",          "ltrim",       "rtrim",        "chop",          "stripslashes", "stripcslashes",
      "strtolower",    "strtoupper",  "ucfirst",      "lcfirst",       "urldecode",    "rawurldecode",
      "base64_decode", "str_rot13",   "strrev",       "hex2bin",       "gzinflate",    "gzuncompress",
      "gzdecode",      "convert_uudecode", "strval",  "htmlspecialchars_decode", "html_entity_decode",
      "str_replace",   "str_ireplace", "preg_replace", "substr",       "strtr",        "sprintf",
      "implode",       "join",        "reset",        "current",       "end",          "array_pop",
      "array_shift",   "array_values", "array_reverse", "array_slice", "array_merge",  "unserialize",
      "json_decode",   "bzdecompress", "iconv",       "mb_convert_encoding", "addslashes", "pack",
      "each",          "next",        "key",          "array_keys",    "array_filter", "array_unique"};
  for (auto n : kNames)
    if (name == n) return true;
  return false;
}

}  // namespace qx::flow
