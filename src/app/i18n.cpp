#include "app/i18n.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "resources/resources.h"
#include "util/http_client.h"

namespace qx::app {
namespace {

struct Localizer {
  std::shared_ptr<const MessageSet> messages;  // null: English
};

// Written during start-up, read by any task afterwards.
std::atomic<std::shared_ptr<const MessageSet>> g_chinese;
std::atomic<std::shared_ptr<const Localizer>> g_current;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t p = s.find(sep);
    parts.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return parts;
    s.remove_prefix(p + 1);
  }
}

bool AllOf(std::string_view s, int (*pred)(int)) {
  return std::all_of(s.begin(), s.end(), [pred](unsigned char c) { return pred(c) != 0; });
}

// The parts of a language tag that matter when choosing between en and zh-CN.
struct Tag {
  std::string lang;    // lower case; "" for "*"
  std::string script;  // lower case, may be empty
  std::string region;  // lower case, may be empty
  double q = 1;
};

// One BCP 47 tag, well-formedness only; "_" counts as "-".
std::optional<Tag> ParseTag(std::string_view text) {
  std::string s = Lower(text);
  std::replace(s.begin(), s.end(), '_', '-');
  if (s == "*") return Tag{};
  auto subtags = Split(s, '-');
  for (auto sub : subtags)
    if (sub.empty() || sub.size() > 8 || !AllOf(sub, isalnum)) return std::nullopt;
  std::string_view lang = subtags[0];
  if (!AllOf(lang, isalpha) || lang.size() < 2 || lang.size() == 4) return std::nullopt;
  Tag tag;
  tag.lang = std::string(lang);
  // ISO 639-2 and macro-language codes of the two languages we carry.
  if (tag.lang == "eng") tag.lang = "en";
  if (tag.lang == "zho" || tag.lang == "chi" || tag.lang == "cmn") tag.lang = "zh";
  size_t i = 1;
  while (i < subtags.size() && subtags[i].size() == 3 && AllOf(subtags[i], isalpha)) i++;  // extlang
  if (i < subtags.size() && subtags[i].size() == 4 && AllOf(subtags[i], isalpha))
    tag.script = std::string(subtags[i++]);
  if (i < subtags.size() && ((subtags[i].size() == 2 && AllOf(subtags[i], isalpha)) ||
                             (subtags[i].size() == 3 && AllOf(subtags[i], isdigit))))
    tag.region = std::string(subtags[i++]);
  return tag;
}

// An Accept-Language list ("fr-CH, fr;q=0.9, *;q=0.5") in order of preference;
// nullopt when any part is malformed. Entries with q=0 are dropped.
std::optional<std::vector<Tag>> ParseAcceptLanguage(std::string_view text) {
  std::vector<Tag> tags;
  for (auto entry : Split(text, ',')) {
    entry = Trim(entry);
    if (entry.empty()) continue;
    auto params = Split(entry, ';');
    auto tag = ParseTag(Trim(params[0]));
    if (!tag) return std::nullopt;
    if (params.size() > 2) return std::nullopt;
    if (params.size() == 2) {
      std::string_view q = Trim(params[1]);
      if (!q.starts_with("q=")) return std::nullopt;
      q.remove_prefix(2);
      if (q.empty() || q.size() > 5 || !AllOf(q, [](int c) { return (isdigit(c) || c == '.') ? 1 : 0; }))
        return std::nullopt;
      tag->q = std::strtod(std::string(q).c_str(), nullptr);
      if (tag->q > 1) return std::nullopt;
    }
    if (tag->q > 0) tags.push_back(*tag);
  }
  std::stable_sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.q > b.q; });
  return tags;
}

enum Confidence { kNo, kLow, kHigh, kExact };

// How well `t` is served by en (en-Latn-US) or zh-CN (zh-Hans-CN).
// Traditional Chinese is understood, with low confidence, from Simplified.
Confidence Closeness(const Tag& t) {
  if (t.lang == "en") {
    if (!t.script.empty() && t.script != "latn") return kNo;
    return (t.region.empty() || t.region == "us") ? kExact : kHigh;
  }
  if (t.lang == "zh") {
    bool traditional_region = t.region == "tw" || t.region == "hk" || t.region == "mo";
    std::string script = !t.script.empty() ? t.script : traditional_region ? "hant" : "hans";
    if (script == "hant") return kLow;
    if (script != "hans") return kNo;
    return (t.region.empty() || t.region == "cn") ? kExact : kHigh;
  }
  return kNo;
}

bool CountryIsChinese(const LocaleProbe& probe) {
  // Only the body counts, whatever the status; a body cut short still counts.
  auto resp = http::GetPartial(probe.lookup_base + "/iso", probe.lookup_timeout);
  if (!resp.ok()) return false;
  std::string code = Lower(resp->body);
  return code == "cn" || code == "hk" || code == "mo" || code == "tw";
}

}  // namespace

Result<MessageSet> ParseCatalogue(std::string_view yaml_text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml_text));
  } catch (const YAML::Exception& e) {
    return Status::Error(fmt::format("catalogue: {}", e.what()));
  }
  MessageSet set;
  if (root.IsNull()) return set;
  if (!root.IsMap()) return Status::Error("catalogue: not a mapping of texts");
  for (const auto& entry : root) {
    if (!entry.first.IsScalar() || !entry.second.IsScalar())
      return Status::Error(fmt::format("catalogue: line {}: not a text to text entry",
                                       entry.first.Mark().line + 1));
    std::string key = entry.first.as<std::string>();
    std::string value = entry.second.as<std::string>();
    if (value.find("{{") != std::string::npos)
      return Status::Error(fmt::format("catalogue: translation of \"{}\" contains \"{{{{\"", key));
    set.insert_or_assign(std::move(key), std::move(value));
  }
  return set;
}

void InstallCatalogue(MessageSet messages) {
  g_chinese.store(std::make_shared<const MessageSet>(std::move(messages)));
}

Status LoadCatalogue() {
  auto text = resources::ReadAll("zh-CN.yaml");
  if (!text.ok()) return text.status();
  auto set = ParseCatalogue(*text);
  if (!set.ok()) throw std::runtime_error("zh-CN.yaml: " + set.status().ToString());
  InstallCatalogue(std::move(*set));
  switchI18n("en-US");
  switchI18n(sysLocaleLanguage());
  return Status::OK();
}

std::string T(std::string_view text) {
  auto current = g_current.load();
  if (!current || !current->messages) return std::string(text);
  auto it = current->messages->find(text);
  return it == current->messages->end() ? std::string(text) : it->second;
}

Language MatchLanguage(std::string_view tag) {
  auto tags = ParseAcceptLanguage(tag);
  if (!tags) return Language::kEnglish;
  // The first preferred tag of a carried language decides, unless a later tag
  // of the same language is a closer match than any seen so far.
  Confidence best = kNo;
  std::string best_lang;
  bool pinned = false;
  for (size_t i = 0; i < tags->size(); i++) {
    const Tag& t = (*tags)[i];
    Confidence c = Closeness(t);
    if (c == kNo || c <= best) continue;
    if (pinned && t.lang != best_lang) continue;
    best = c;
    best_lang = t.lang;
    pinned = std::none_of(tags->begin() + static_cast<std::ptrdiff_t>(i) + 1, tags->end(),
                          [&](const Tag& later) { return later.lang == t.lang; });
    if (best == kExact) break;
  }
  return best_lang == "zh" ? Language::kChinese : Language::kEnglish;
}

void switchI18n(std::string_view tag) {
  auto loc = std::make_shared<Localizer>();
  if (MatchLanguage(tag.empty() ? "en-US" : tag) == Language::kChinese) loc->messages = g_chinese.load();
  g_current.store(std::move(loc));
}

std::string sysLocaleLanguage(const LocaleProbe& probe) {
  if (const char* v = std::getenv("QX_LANG"); v && *v) return v;
  const char* env_lang = std::getenv("LANG");
  std::string lang = env_lang ? env_lang : "";
  std::string lower = Lower(lang);
  if (lower.starts_with("zh-cn") || lower.starts_with("zh_cn")) return "zh-CN";
  // Both tests must pass; the local one goes first so that hosts without the
  // Chinese locale never wait for the network.
  std::error_code ec;
  bool has_locale = std::filesystem::is_directory(probe.locale_dir, ec);
  if (has_locale && CountryIsChinese(probe)) return "zh-CN";
  return lang.substr(0, lang.find('.'));
}

}  // namespace qx::app
