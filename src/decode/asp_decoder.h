// The script-encoded ASP decoder as the scan engine's ASP Decoder.
#pragma once

#include <string>

#include "model/interfaces.h"

namespace qx::decode {

class ASPDecode final : public Decoder {
 public:
  static constexpr int64_t kCodePage = 936;

  explicit ASPDecode(std::string name = "ASP") : DecoderName(std::move(name)) {}

  // AspDecode with code page 936 and every other option off. Decoding
  // problems are not errors (the text decoded so far is kept); only an
  // unopenable file is. The context is not consulted: decoding is one bounded
  // pass.
  Status DecodeFromFile(Context& ctx, const std::string& path, std::string* out) override;
  Status DecodeFromStream(Context& ctx, std::istream& in, std::string* out) override;
  void Destroy() override {}
  std::string Name() const override { return DecoderName; }

  std::string DecoderName;
};

}  // namespace qx::decode
