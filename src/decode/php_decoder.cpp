#include "decode/php_decoder.h"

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
