// A PHP Decoder that runs an external decoding program and takes what it
// prints as the decoded text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "model/interfaces.h"

namespace qx::decode {

class PHPDecode final : public Decoder {
 public:
  PHPDecode(std::string bin, std::string name = "PHP") : Bin(std::move(bin)), DecoderName(std::move(name)) {}

  // Runs `Bin path` (no shell, no standard input, standard error discarded)
  // and appends its standard output to *out. The program is killed when `ctx`
  // ends or after `Deadline`, whichever comes first, so a decoder that never
  // ends cannot stall a scanning worker. Errors: a failed start, a non-zero
  // exit, a kill, or "command %s timed out" when it finished after the
  // deadline.
  Status DecodeFromFile(Context& ctx, const std::string& path, std::string* out) override;
  // Runs `Bin` with `in` as its standard input.
  Status DecodeFromStream(Context& ctx, std::istream& in, std::string* out) override;
  void Destroy() override {}
  std::string Name() const override { return DecoderName; }

  std::string Bin;
  std::string User;  // kept for the record layout; nothing sets or reads it
  std::string DecoderName;
  std::chrono::steady_clock::duration Deadline = std::chrono::seconds(10);
};

}  // namespace qx::decode

namespace qx::decode {

// Whether running a PHP file in the decoder can show more than its text: it
// has a sink that runs code (eval, assert, create_function), an obfuscation
// marker (codecs, escapes, long encoded runs, variable variables), or request
// data together with a command, file write or dynamic call. Most legitimate
// files have none of these and need no run.
bool PhpWorthRunning(std::string_view source);

// Whether bytes outside a .php file hold PHP code: an opening tag followed
// by code ("<?php" or "<?=").
bool HoldsPhpCode(std::string_view bytes);

}  // namespace qx::decode
