// A small VBScript evaluator for the string decoders pages define for
// themselves: Execute Decode("...") runs what Decode returns, so the analysis
// runs Decode on its constant argument (loops, Mid/Chr/Asc/Split ...) and
// reads the result as code. Bounded in steps and size; anything it does not
// know makes the whole evaluation fail.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "flow/page_flow.h"
#include "flow/page_fold.h"

namespace qx::flow::page {

// A Function of the page: parameter names (lower case) and its body tokens.
// A page-level value (`value`: `t = Array(...)` outside any function) is
// the expression [body_b, body_e), evaluated once when a function reads it.
struct VbFunction {
  std::vector<std::string> params;
  size_t body_b = 0, body_e = 0;
  bool value = false;
  std::vector<bool> byval;  // per parameter: passed ByVal
};
using VbFunctions = std::unordered_map<std::string, VbFunction>;

// Evaluates the expression [b, e) of `toks` to a string, calling the page's
// own functions; names not in `globals` (constants of the page) fail it.
// Steps taken are charged to `budget`, shared by the evaluations of a page.
bool VbEvaluate(const std::vector<Tok>& toks, size_t b, size_t e, const ConstantMap& globals, const VbFunctions& funcs,
                long* budget, std::string* out);

}  // namespace qx::flow::page
