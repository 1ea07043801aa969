// qx_rule_packer OUT SOURCE.yar [SOURCE.yar ...]
//
// Compiles the YARA sources (with the external integer "rule_version" set to
// the build's rule-set number), and packs the compiled rules into the
// encrypted container under the Blowfish key that this build unwraps.
// Any compiler warning fails the build, like an error.
#include <yara.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "qx_settings.h"
#include "rules/rule_container.h"

namespace {

struct CompilerDelete {
  void operator()(YR_COMPILER* c) const { yr_compiler_destroy(c); }
};
struct RulesDelete {
  void operator()(YR_RULES* r) const { yr_rules_destroy(r); }
};

// Filled by OnCompileMessage through the user_data pointer, so it must outlive the compilation
// that Pack runs.
struct CompileReport {
  int errors = 0;
  int warnings = 0;
};

// Any level other than error counts as a warning, and so makes Pack fail as well. The file name
// can be null, hence the "?".
void OnCompileMessage(int level, const char* file, int line, const YR_RULE*, const char* message,
                      void* user_data) {
  auto* report = static_cast<CompileReport*>(user_data);
  const bool error = level == YARA_ERROR_LEVEL_ERROR;
  if (error) {
    ++report->errors;
  } else {
    ++report->warnings;
  }
  std::fprintf(stderr, "%s:%d: %s: %s\n", file ? file : "?", line, error ? "error" : "warning", message);
}

// Follows the fwrite convention: it returns the number of items, not bytes. For size 4 and count
// 10 it appends 40 bytes and returns 10.
size_t WriteToString(const void* ptr, size_t size, size_t count, void* user_data) {
  static_cast<std::string*>(user_data)->append(static_cast<const char*>(ptr), size * count);
  return count;
}

int Fail(const std::string& what) {
  std::cerr << "qx_rule_packer: " << what << "\n";
  return 1;
}

// Kept apart from main so that the compiler and rules are destroyed on return, before main calls
// yr_finalize. Needs at least one source after the output path, which main checks.
int Pack(int argc, char** argv) {
  const std::string out_path = argv[1];

  YR_COMPILER* raw_compiler = nullptr;
  if (yr_compiler_create(&raw_compiler) != ERROR_SUCCESS) return Fail("cannot create the YARA compiler");
  std::unique_ptr<YR_COMPILER, CompilerDelete> compiler(raw_compiler);
  CompileReport report;
  yr_compiler_set_callback(compiler.get(), &OnCompileMessage, &report);
  // The variable must exist before the first source is added, or a rule that refers to
  // rule_version would not compile.
  if (yr_compiler_define_integer_variable(compiler.get(), "rule_version", qx::settings::kRuleVersion) !=
      ERROR_SUCCESS) {
    return Fail("cannot define rule_version");
  }
  for (int i = 2; i < argc; ++i) {
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(argv[i], "rb"), &std::fclose);
    if (!f) return Fail(std::string("cannot open ") + argv[i]);
    // Errors are read from the report, which the callback fills during this call. The null
    // namespace puts all sources into the default one, so a rule name used in two files is a
    // compile error.
    yr_compiler_add_file(compiler.get(), f.get(), nullptr, argv[i]);
    // The compiler refuses further sources after an error.
    if (report.errors > 0) break;
  }
  if (report.errors > 0) return Fail(std::to_string(report.errors) + " compile error(s)");
  // A warning is mostly "string may slow down scanning": every file pays for it.
  if (report.warnings > 0) return Fail(std::to_string(report.warnings) + " compile warning(s)");

  YR_RULES* raw_rules = nullptr;
  if (yr_compiler_get_rules(compiler.get(), &raw_rules) != ERROR_SUCCESS) return Fail("cannot build the rules");
  std::unique_ptr<YR_RULES, RulesDelete> rules(raw_rules);
  std::string compiled;
  YR_STREAM stream{};
  stream.user_data = &compiled;
  // Saving only writes, so the stream's read callback stays null. The compiled rules are collected
  // in memory, and the unencrypted form is not written to disk here.
  stream.write = &WriteToString;
  if (yr_rules_save_stream(rules.get(), &stream) != ERROR_SUCCESS) return Fail("cannot save the rules");

  qx::Result<std::string> key = qx::rules::UnwrapRuleKey();
  if (!key.ok()) return Fail("cannot unwrap the rule key: " + key.status().ToString());
  qx::Result<std::string> container = qx::rules::PackRuleContainer(
      compiled, *key, qx::settings::kRuleVersion, static_cast<int64_t>(std::time(nullptr)));
  if (!container.ok()) return Fail(container.status().ToString());

  // The temporary file sits beside the output, so the rename stays on one filesystem and replaces
  // the old container in one step. A failed write leaves the previous container as it was.
  const std::string tmp = out_path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << *container;
    // Flushing brings out a write error, such as a full disk, while the temporary file can still
    // be dropped. The enclosing block closes the stream before the rename.
    if (!out.flush()) {
      std::remove(tmp.c_str());
      return Fail("cannot write " + tmp);
    }
  }
  if (std::rename(tmp.c_str(), out_path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return Fail("cannot write " + out_path);
  }
  return 0;
}

}  // namespace

// Exits with 2 for wrong usage, 1 for a failure and 0 once the container is in place.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: qx_rule_packer OUT SOURCE.yar [SOURCE.yar ...]\n";
    return 2;
  }
  if (yr_initialize() != ERROR_SUCCESS) return Fail("cannot initialise libyara");
  // The result is held so that yr_finalize runs whether packing succeeded or not.
  const int rc = Pack(argc, argv);
  yr_finalize();
  return rc;
}
