/*
 * Compiles YARA source text and returns the compiled rules in libyara's own serialized form, held
 * in a string. The externals callback runs between creating the compiler and adding the source,
 * since libyara resolves identifiers while it parses. Failures are reported as gtest expectations,
 * not returned.
 */
#include "support/yara_rules.h"

#include <gtest/gtest.h>
#include <yara.h>

namespace qx::test {

namespace {

// Returns the item count, not the byte count, as fwrite does, so that libyara sees a complete
// write.
size_t AppendToString(const void* ptr, size_t size, size_t count, void* user_data) {
  static_cast<std::string*>(user_data)->append(static_cast<const char*>(ptr), size * count);
  return count;
}

void CollectCompilerError(int, const char* file, int line, const YR_RULE*, const char* message,
                          void* user_data) {
  *static_cast<std::string*>(user_data) +=
      std::string(file ? file : "") + ":" + std::to_string(line) + ": " + message + "\n";
}

}  // namespace

void DefineIntegerVersion(YR_COMPILER* compiler) {
  yr_compiler_define_integer_variable(compiler, "rule_version", 7);
}

std::string CompileRules(const std::string& source, const DefineExternals& define) {
  YR_COMPILER* compiler = nullptr;
  EXPECT_EQ(yr_compiler_create(&compiler), ERROR_SUCCESS);
  std::string errors;
  yr_compiler_set_callback(compiler, CollectCompilerError, &errors);
  define(compiler);
  // The result is the number of errors; the callback has by now put their text in `errors`.
  EXPECT_EQ(yr_compiler_add_string(compiler, source.c_str(), nullptr), 0) << errors;
  YR_RULES* rules = nullptr;
  EXPECT_EQ(yr_compiler_get_rules(compiler, &rules), ERROR_SUCCESS);
  yr_compiler_destroy(compiler);
  std::string compiled;
  YR_STREAM stream{};
  stream.user_data = &compiled;
  stream.write = AppendToString;
  EXPECT_EQ(yr_rules_save_stream(rules, &stream), ERROR_SUCCESS);
  yr_rules_destroy(rules);
  return compiled;
}

}  // namespace qx::test
