/*
 * Sets up the process-wide spdlog logger on standard error and controls how much it prints. Text
 * from the user passes through the level parser, and its result goes to the setter.
 */
#include "util/log.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace qx::log {

void Init() {
  static bool done = false;
  if (done) return;
  done = true;
  auto logger = spdlog::stderr_logger_mt("qx");
  // Local date and time first, as the engine's plain log lines carry them.
  logger->set_pattern("%Y/%m/%d %H:%M:%S [%l] %v");
  logger->set_level(spdlog::level::warn);
  spdlog::set_default_logger(logger);
}

spdlog::level::level_enum ParseLevel(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "error") return spdlog::level::err;
  return spdlog::level::warn;
}

void SetLevel(spdlog::level::level_enum level) {
  // Installing first matters: a later first Init would put the level back to warn.
  Init();
  spdlog::set_level(level);
}

}  // namespace qx::log
