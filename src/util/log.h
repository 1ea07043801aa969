// The diagnostic log: leveled lines on standard error. Components name
// themselves in brackets inside the message, e.g. "[yscan] open file ".
#pragma once

#include <spdlog/spdlog.h>

#include <string_view>

namespace qx::log {

// Installs the standard-error logger (idempotent). Default level warn.
void Init();
// "debug", "info", "error" (any case) select those levels; everything else warn.
spdlog::level::level_enum ParseLevel(std::string_view text);
void SetLevel(spdlog::level::level_enum level);

}  // namespace qx::log
