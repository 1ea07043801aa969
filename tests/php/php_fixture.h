// Shared pieces of the interpreter tests: the process's one engine, running a
// fixture script, and this test binary as its own -stdin decoding child.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "php/engine.h"
#include "support/test_support.h"

namespace qx::test {

// One interpreter per process, started on first use (in-process runs carry
// the decoding module but no sandbox; only our own fixture scripts run here).
inline php::Engine& SharedEngine() {
  static std::unique_ptr<php::Engine> engine = [] {
    auto e = php::Engine::New();
    EXPECT_TRUE(e.ok()) << e.status().ToString();
    return e.ok() ? std::move(e).value() : nullptr;
  }();
  return *engine;
}

// Runs `source` (a whole file, tags included) as a script file; its output.
inline std::string RunScript(const std::string& source) {
  TempDir dir;
  auto path = dir.Write("fixture.php", source);
  auto context = SharedEngine().NewContext();
  EXPECT_TRUE(context.ok()) << context.status().ToString();
  std::string out;
  (*context)->Output = [&out](std::string_view bytes) {
    out.append(bytes);
    return true;
  };
  Status st = (*context)->Exec(path.string());
  EXPECT_TRUE(st.ok()) << st.ToString();
  (*context)->Destroy();
  return out;
}

// This binary started as a decoding child, as qx starts itself.
inline std::vector<std::string> ChildArgv() { return {"/proc/self/exe", "-stdin"}; }

}  // namespace qx::test
