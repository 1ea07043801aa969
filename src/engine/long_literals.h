// Long encoded string literals: droppers and packed shells carry their real
// body as one long base64, hex or chr() literal that the rules cannot read.
// The literals that decode to a script, an executable or an archive are
// handed back so the rules can look at what they hold.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::engine {

enum class LiteralEncoding { kBase64, kHex, kEscapedHex, kChrSequence };
enum class PayloadKind { kScript, kExecutable, kArchive };

struct LiteralPayload {
  size_t offset = 0;  // where the outermost literal starts in the scanned bytes
  int depth = 1;      // 1: a literal of the buffer; 2: a literal inside a payload
  LiteralEncoding encoding = LiteralEncoding::kBase64;
  PayloadKind kind = PayloadKind::kScript;
  std::string bytes;  // decoded, and inflated when the literal was compressed
};

struct LongLiteralLimits {
  size_t min_length = 256;           // characters of literal text
  size_t max_payload = 4u << 20;     // bytes of one decoded payload
  size_t max_total = 16u << 20;      // bytes of all payloads of one buffer
  size_t max_payloads = 32;
  int max_depth = 2;
};

// Every long literal of `data` (and, up to max_depth, of the payloads) that
// decodes to a script, an executable or an archive, in buffer order with a
// payload's own literals right after it.
std::vector<LiteralPayload> DecodeLongLiterals(std::string_view data, const LongLiteralLimits& limits = {});

// Hands the payloads to `match` in that order until it returns true; returns
// whether it did. Decodes lazily: a payload's own literals are decoded only
// when the payload did not match.
bool ScanLongLiterals(std::string_view data, const std::function<bool(std::string_view payload)>& match,
                      const LongLiteralLimits& limits = {});

}  // namespace qx::engine
