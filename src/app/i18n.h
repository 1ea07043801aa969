// Console language: the English text of a message is its own key; the
// Chinese catalogue (embedded "zh-CN.yaml") maps it to a translation. The
// language is chosen once at start-up; T is safe from any thread afterwards.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "qx_settings.h"
#include "util/status.h"

namespace qx::app {

// English text -> translation.
using MessageSet = std::map<std::string, std::string, std::less<>>;

enum class Language { kEnglish, kChinese };

// Parses a catalogue file: a YAML mapping of texts to texts. Fails on invalid
// YAML, other shapes, and on "{{" in a translation (templates are not used).
Result<MessageSet> ParseCatalogue(std::string_view yaml_text);

// Makes `messages` the zh-CN set of the catalogue. Start-up only (and tests).
void InstallCatalogue(MessageSet messages);

// Start-up: installs the embedded "zh-CN.yaml", makes en-US current, then
// switches to sysLocaleLanguage(). Returns an error when the embedded file
// cannot be read (the caller logs it and exits with status 1); throws
// std::runtime_error when its content is malformed, which only a broken build
// can produce.
Status LoadCatalogue();

// `text` in the current language: the catalogue's translation when the current
// language is Chinese and the catalogue has the key, otherwise `text`.
std::string T(std::string_view text);

// Makes the best match of `tag` (BCP 47 tag or Accept-Language list, "_" or
// "-", any case; "en-US" when empty) current. Only languages whose messages
// are installed can match; everything else is English.
void switchI18n(std::string_view tag);

// The language that `tag` best matches among English and zh-CN. Unparseable
// input and tags of other languages give English.
Language MatchLanguage(std::string_view tag);

// Where sysLocaleLanguage looks; tests point these at their own server and
// directory.
struct LocaleProbe {
  std::string lookup_base = settings::kCountryLookupUrl;  // GET <base>/iso
  std::filesystem::path locale_dir = "/usr/share/locale/zh_CN/LC_MESSAGES";
  std::chrono::milliseconds lookup_timeout = std::chrono::seconds(3);
};

// The language tag for this process: QX_LANG when set and not empty; "zh-CN"
// for a LANG beginning with zh-cn/zh_cn (any case); "zh-CN" when the country
// lookup names cn, hk, mo or tw and the Chinese locale directory exists;
// otherwise LANG up to its first ".".
std::string sysLocaleLanguage(const LocaleProbe& probe = {});

}  // namespace qx::app
