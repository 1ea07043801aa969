#include "decode/php_decoder.h"

#include <iterator>

#include "util/child_process.h"

namespace qx::decode {

Status PHPDecode::DecodeFromFile(Context& ctx, const std::string& path, std::string* out) {
  return RunCommand(ctx, {Bin, path}, nullptr, out);
}

Status PHPDecode::DecodeFromStream(Context& ctx, std::istream& in, std::string* out) {
  std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return RunCommand(ctx, {Bin}, &input, out);
}

}  // namespace qx::decode
