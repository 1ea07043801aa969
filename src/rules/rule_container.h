// The encrypted rule container "shell.rule": a 40-byte header (magic "QXSR",
// CRC-32, payload location) followed by a gzip stream of Blowfish-CBC
// ciphertext holding the compiled YARA rules. The Blowfish key itself ships
// only AES-wrapped (settings::kRuleWrappedKey) and is unwrapped at run time.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "util/status.h"

namespace qx::rules {

inline constexpr std::size_t kShellCryptHeaderSize = 40;

// The container header; integers are little-endian on disk.
struct ShellCryptHeader {
  uint8_t Magic1 = 'Q';
  uint8_t Magic2 = 'X';
  uint8_t Magic3 = 'S';
  uint8_t Magic4 = 'R';
  uint32_t Crc32 = 0;
  int32_t HdrLen = static_cast<int32_t>(kShellCryptHeaderSize);
  int32_t DatLen = 0;
  int32_t RdLen = 0;
  int32_t DatOffset = static_cast<int32_t>(kShellCryptHeaderSize);
  int64_t Time = 0;
  uint32_t Options = 0;
  int32_t RuleVer = 0;
};

// Returns the compiled rules inside a container, or the input unchanged when it
// already is a compiled rule file ("YARA"). The stream is read to its end.
Result<std::string> ruleDecrypt(std::istream& in);
Result<std::string> ruleDecrypt(std::string_view input);
// The same with the key wrapping given instead of the build's settings.
Result<std::string> ruleDecrypt(std::string_view input, std::string_view wrapped_key, std::string_view unwrap_key);

// Gunzips `payload` and Blowfish-CBC-decrypts it; the result keeps the filler.
Result<std::string> decrypt(std::string_view payload, std::string_view key);

// AES-CBC decryption with the IV equal to the key's first 16 bytes, then the
// trailing padding named by the last byte is dropped. Keys of 16, 24 or 32 bytes.
Result<std::string> AesDecrypt(std::string_view ciphertext, std::string_view key);
// AesDecrypt of unpadded standard base64 text.
Result<std::string> DecryptToBase64(std::string_view base64_text, std::string_view key);

// Blowfish-CBC over IV + blocks; returns the blocks decrypted (8 bytes shorter),
// no padding removed. Keys of 1 to 56 bytes.
Result<std::string> BlowfishCbcDecrypt(std::string_view ciphertext, std::string_view key);

// The Blowfish key of every container this build reads.
Result<std::string> UnwrapRuleKey();

// Builds a container: pads `compiled_rules` to 8 bytes, encrypts it under a
// random IV, gzips it and writes header + payload with the CRC filled in.
Result<std::string> PackRuleContainer(std::string_view compiled_rules,
                                      std::string_view blowfish_key, int32_t rule_ver,
                                      int64_t time);

}  // namespace qx::rules
