// Constant folding of the string functions scripts use to hide names and
// payloads: each computes what the script's own runtime would, leniently, on
// literal input. Shared by the analyzers of every language.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qx::flow::fold {

// Lenient base64 as PHP's non-strict base64_decode: other bytes are skipped,
// both alphabets (+/ and -_) are read, decoding stops at '='.
std::string Base64(std::string_view text);
// Hex pairs; nullopt on an odd length or a non-hex byte.
std::optional<std::string> Hex(std::string_view text);
std::string Rot13(std::string_view text);
std::string Reverse(std::string_view text);
// %XX and, when `plus` is set, '+' as space.
std::string UrlDecode(std::string_view text, bool plus);
// Raw deflate, zlib or gzip stream, at most `limit` bytes out; nullopt when the
// stream is damaged before any output.
std::optional<std::string> Inflate(std::string_view data, bool raw, size_t limit);
// Bytewise XOR of two strings, as long as the shorter.
std::string Xor(std::string_view a, std::string_view b);
// The integer a PHP literal or numeric string denotes (0x.., 0b.., 0.. octal, decimal).
std::optional<int64_t> Integer(std::string_view text);
// Backslash escapes of a double-quoted string or heredoc (\n, \x41, \101, \u{41}, ...).
std::string PhpEscape(std::string_view escape);

}  // namespace qx::flow::fold
