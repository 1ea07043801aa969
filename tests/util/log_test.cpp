/*
 * Checks that ParseLevel turns level names into spdlog levels, whatever their letter case.
 */
#include "util/log.h"

#include <gtest/gtest.h>

namespace qx::log {
namespace {

// Texts without a mapping of their own, such as "trace", "fatal" or the empty string, give warn
// instead of an error.
TEST(LogLevelTest, MapsLevelTextsCaseInsensitively) {
  struct Case {
    const char* text;
    spdlog::level::level_enum level;
  } cases[] = {
      {"debug", spdlog::level::debug}, {"DEBUG", spdlog::level::debug},
      {"Info", spdlog::level::info},   {"error", spdlog::level::err},
      {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn},
      {"trace", spdlog::level::warn},  {"fatal", spdlog::level::warn},
      {"panic", spdlog::level::warn},  {"", spdlog::level::warn},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.level) << c.text;
}

}  // namespace
}  // namespace qx::log
