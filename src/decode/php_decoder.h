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
// calls something that runs code or commands (eval, assert, create_function,
// system, exec...) or calls through a variable given such a name, holds a
// packed or escaped payload, copies from a URL, or
// has request data next to a codec, a variable variable, a file write, a
// callback or a dynamic call. Most legitimate files have none of these and
// need no run.
bool PhpWorthRunning(std::string_view source);

// Put by the decoding child after the output of a replay it adds, followed
// by the replay's number and a line break.
inline constexpr std::string_view kReplayLine = "//qx replay ";

// The debug line of one decoded file from its output: ran, parse error or
// fatal (with its message), timeout; the markers found; the replay that
// added output, if any.
std::string DescribeDecodedRun(std::string_view output);

// Whether bytes outside a .php file hold PHP code: an opening tag followed
// by code ("<?php" or "<?=").
bool HoldsPhpCode(std::string_view bytes);

}  // namespace qx::decode
