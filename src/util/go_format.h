// Fills printf-style verbs (%v, %s, %d, %q, %x) of a message template in
// order. Message templates come from the translation catalogue, so they are
// data: a verb with no argument left stays as written, and extra arguments
// are dropped, instead of anything undefined.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace qx {

std::string FormatVerbs(std::string_view tmpl, const std::vector<std::string>& args);

template <typename... Args>
std::string Format(std::string_view tmpl, const Args&... args) {
  return FormatVerbs(tmpl, {fmt::format("{}", args)...});
}

}  // namespace qx
