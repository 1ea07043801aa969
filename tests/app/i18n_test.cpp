/*
 * Tests how the message language is chosen and how texts are translated. sysLocaleLanguage turns
 * QX_LANG, LANG and a country lookup over HTTP into a tag, MatchLanguage maps a tag to English or
 * Chinese, and T looks the English text up in the installed catalogue. Environment, catalogue and
 * language are process-wide, so the tests restore the environment and switch back to English. The
 * last part holds the catalogue file against a list of keys.
 */
#include "app/i18n.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/test_support.h"

namespace qx::app {
namespace {

using namespace std::chrono_literals;
using test::HttpRequest;
using test::HttpResponse;
using test::HttpServer;

// Sets or unsets an environment variable for one test, restoring it after.
class ScopedEnv {
 public:
  // Copies the old value into a string, because the memory behind getenv may change with the next
  // setenv. The name is kept as a bare pointer, so it has to be a literal or outlive this object.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// ADD_FAILURE is used because the ASSERT macros need a function that returns void. After a failure
// the caller goes on with an empty set.
MessageSet CatalogueFromSource() {
  auto set = ParseCatalogue(test::ReadFile(test::SourceDir() / "rules" / "zh-CN.yaml"));
  if (!set.ok()) ADD_FAILURE() << set.status().ToString();
  return set.ok() ? *set : MessageSet{};
}

class I18nTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallCatalogue(CatalogueFromSource()); }
  // The catalogue stays installed after the test, but in English T returns the keys, so later
  // tests see the plain texts.
  void TearDown() override { switchI18n("en-US"); }
};

// --- language choice -------------------------------------------------------

struct ChoiceCase {
  const char* name;
  // nullopt leaves the variable unset, while "" sets it to an empty text; for QX_LANG both mean
  // that the choice falls to LANG.
  std::optional<std::string> qx_lang;
  std::optional<std::string> lang;
  std::optional<std::string> lookup_body;  // nullopt: nothing listens
  bool locale_dir;
  std::string want;
  // Compared with the server's counters, so it has an effect only in cases that give a
  // lookup_body.
  bool want_lookup;
};

// The cases follow the order of decision. A non-empty QX_LANG is returned as it is, then a LANG
// for zh_CN settles the matter, and the lookup is made only if the locale directory exists. An
// answer of tw or HK gives zh-CN; otherwise LANG is cut at the dot, so en_US.UTF-8 becomes en_US.
const ChoiceCase kChoiceCases[] = {
    {"QxLangWinsOverChineseLang", "en-US", "zh_CN.UTF-8", "cn", true, "en-US", false},
    {"QxLangChineseNeedsNoLookup", "zh-CN", "en_US.UTF-8", "cn", true, "zh-CN", false},
    {"QxLangIsReturnedUnchanged", "fr_FR.UTF-8", std::nullopt, "cn", true, "fr_FR.UTF-8", false},
    {"EmptyQxLangIsIgnored", "", "zh_CN.UTF-8", "cn", true, "zh-CN", false},
    {"ChineseLangNeedsNoLookup", std::nullopt, "zh_CN.UTF-8", "us", false, "zh-CN", false},
    {"ChineseLangWithHyphenAnyCase", std::nullopt, "ZH-cn", "us", false, "zh-CN", false},
    {"FailedLookupGivesLangBeforeDot", std::nullopt, "en_US.UTF-8", std::nullopt, true, "en_US", true},
    {"LookupNotChinese", std::nullopt, "en_US.UTF-8", "us", true, "en_US", true},
    {"TaiwanWithLocaleDir", std::nullopt, "en_US.UTF-8", "tw", true, "zh-CN", true},
    {"TaiwanWithoutLocaleDirAsksNobody", std::nullopt, "en_US.UTF-8", "tw", false, "en_US", false},
    {"UpperCaseAnswer", std::nullopt, "en_US.UTF-8", "HK", true, "zh-CN", true},
    {"AnswerWithLineFeedIsNotChinese", std::nullopt, "en_US.UTF-8", "CN\n", true, "en_US", true},
    {"LangWithoutDot", std::nullopt, "C", "us", true, "C", true},
    {"NoLangAtAll", std::nullopt, std::nullopt, std::nullopt, true, "", true},
    {"TraditionalLangWithMacauLookup", std::nullopt, "zh_TW.Big5", "mo", false, "zh_TW", false},
};

class LanguageChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(LanguageChoiceTest, ChoosesTag) {
  const ChoiceCase& c = GetParam();
  ScopedEnv qx_lang("QX_LANG", c.qx_lang);
  ScopedEnv lang("LANG", c.lang);
  test::TempDir dir;
  LocaleProbe probe;
  probe.locale_dir = dir.path() / "zh_CN" / "LC_MESSAGES";
  if (c.locale_dir) std::filesystem::create_directories(probe.locale_dir);

  std::optional<HttpServer> server;
  if (c.lookup_body) {
    std::string body = *c.lookup_body;
    // The body is captured by value, since the handler outlives this block.
    server.emplace([body](const HttpRequest&) { return HttpResponse{200, {}, body}; });
    probe.lookup_base = server->BaseUrl();
  } else {
    HttpServer gone([](const HttpRequest&) { return HttpResponse{}; });
    probe.lookup_base = gone.BaseUrl();  // refused once it is gone
  }

  EXPECT_EQ(sysLocaleLanguage(probe), c.want);
  if (server) {
    // Counting connections as well as requests shows that a case without a lookup did not even
    // connect.
    EXPECT_EQ(server->ConnectionCount(), c.want_lookup ? 1u : 0u);
    if (c.want_lookup) {
      ASSERT_EQ(server->RequestCount(), 1u);
      EXPECT_EQ(server->Requests()[0].method, "GET");
      EXPECT_EQ(server->Requests()[0].target, "/iso");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LanguageChoiceTest, ::testing::ValuesIn(kChoiceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LanguageLookupTest, StatusCodeIsNotExamined) {
  ScopedEnv qx_lang("QX_LANG", std::nullopt);
  ScopedEnv lang("LANG", "en_US.UTF-8");
  test::TempDir dir;
  HttpServer server([](const HttpRequest&) { return HttpResponse{503, {}, "cn"}; });
  // The temporary directory itself serves as the locale directory; it exists, so the lookup goes
  // ahead.
  LocaleProbe probe{server.BaseUrl(), dir.path()};
  EXPECT_EQ(sysLocaleLanguage(probe), "zh-CN");
}

TEST(LanguageLookupTest, BodyCutShortStillCounts) {
  ScopedEnv qx_lang("QX_LANG", std::nullopt);
  ScopedEnv lang("LANG", "en_US.UTF-8");
  test::TempDir dir;
  // Five bytes are announced but two are sent, so the body ends early, and the tw that did arrive
  // is used.
  HttpServer server([](const HttpRequest&) { return HttpResponse{200, {{"Content-Length", "5"}}, "tw"}; });
  LocaleProbe probe{server.BaseUrl(), dir.path()};
  EXPECT_EQ(sysLocaleLanguage(probe), "zh-CN");
}

// If the limit did not hold, the cn answer could count and give zh-CN. The test takes about as
// long as the limit.
TEST(LanguageLookupTest, SlowLookupIsAbandoned) {
  ScopedEnv qx_lang("QX_LANG", std::nullopt);
  ScopedEnv lang("LANG", "en_US.UTF-8");
  test::TempDir dir;
  HttpServer server([](const HttpRequest&) {
    HttpResponse r{200, {}, "cn"};
    r.delay = 60s;  // far beyond the 3 s limit; stopping the server cuts it short
    return r;
  });
  LocaleProbe probe;  // default time limit
  probe.lookup_base = server.BaseUrl();
  probe.locale_dir = dir.path();
  EXPECT_EQ(sysLocaleLanguage(probe), "en_US");
}

// --- matching --------------------------------------------------------------

struct MatchCase {
  const char* tag;
  Language want;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << '"' << c.tag << '"'; }
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class MatchLanguageTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchLanguageTest, BestMatch) {
  EXPECT_EQ(MatchLanguage(GetParam().tag), GetParam().want) << "tag \"" << GetParam().tag << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Tags, MatchLanguageTest,
    ::testing::Values(MatchCase{"zh-CN", Language::kChinese}, MatchCase{"zh_CN", Language::kChinese},
                      MatchCase{"ZH-cn", Language::kChinese}, MatchCase{"zh", Language::kChinese},
                      MatchCase{"zh-Hans-SG", Language::kChinese}, MatchCase{"zh-TW", Language::kChinese},
                      MatchCase{"en_US", Language::kEnglish}, MatchCase{"en-US", Language::kEnglish},
                      MatchCase{"C", Language::kEnglish}, MatchCase{"POSIX", Language::kEnglish},
                      MatchCase{"fr_FR", Language::kEnglish}, MatchCase{"", Language::kEnglish},
                      MatchCase{"zh_CN.UTF-8", Language::kEnglish},  // not a tag
                      MatchCase{"zh-Latn", Language::kEnglish},
                      MatchCase{"fr-CH, fr;q=0.9, zh-CN;q=0.8, en;q=0.7", Language::kChinese},
                      MatchCase{"en-US,zh-CN;q=0.9", Language::kEnglish},
                      MatchCase{"zh-CN;q=0.5, en;q=0.8", Language::kEnglish},
                      MatchCase{"zh-CN;q=0, fr", Language::kEnglish},
                      MatchCase{"de, zh-TW", Language::kChinese},
                      MatchCase{"zh-CN;q=x", Language::kEnglish},  // malformed list
                      MatchCase{"zh-CN;charset=utf8", Language::kEnglish}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// --- translation -----------------------------------------------------------

TEST_F(I18nTest, ChineseTranslatesKnownKeysAndPassesOthersThrough) {
  switchI18n("zh_CN");
  EXPECT_EQ(T("scan webshell on you specific dir"), "扫描指定目录下的 webshell");
  EXPECT_EQ(T("no such message %v"), "no such message %v");
  EXPECT_EQ(T("show app and rule version"), "show app and rule version");
  EXPECT_EQ(T("update :\n  update this app\n"), "update :\n  更新本程序\n");
}

TEST_F(I18nTest, EnglishReturnsTheKey) {
  for (const char* tag : {"", "en-US", "fr_FR", "C"}) {
    switchI18n(tag);
    EXPECT_EQ(T("scan webshell on you specific dir"), "scan webshell on you specific dir") << tag;
  }
}

TEST(LoadCatalogueTest, EmbeddedCatalogueFollowsQxLang) {
  // With QX_LANG set the language is settled without a lookup, so this test needs no server.
  ScopedEnv qx_lang("QX_LANG", "zh-CN");
  ASSERT_TRUE(LoadCatalogue().ok());
  EXPECT_EQ(T("config format error"), "配置文件格式错误");
  switchI18n("en-US");
  EXPECT_EQ(T("config format error"), "config format error");
}

// --- the catalogue file ----------------------------------------------------

struct Key {
  const char* text;
  bool zh;  // the catalogue gives a Chinese text
};

// The English text is the lookup key, so each entry has to match the catalogue letter for letter,
// odd spellings included. A new entry in the catalogue needs a line here with true, and a key
// marked false must stay out of the catalogue; the test below enforces both.
const Key kKeys[] = {
    {"AMOUNT", true},
    {"BLACK", true},
    {"DEEPSCAN", true},
    {"SUSPIOUS", true},
    {"TYPE", true},
    {"Total", true},
    {"[!] LoadRule, err=%v", true},
    {"[!] fetch lastest application version failed, check your network", true},
    {"[!] found new version, you can update to %v", true},
    {"[!] not offical rule, err=%v", true},
    {"[!] open external rule<%v> error", true},
    {"[!] open internal rule error, this should not happen", true},
    {"[!] scandir check new version failed", true},
    {"[*] %v - qx webshell scanner", false},
    {"[*] cloud service is not valid, check you network, result will show confirmed webshell only!", true},
    {"[*] current application version %v %v", true},
    {"[*] current database version %v", true},
    {"[*] deep scan mode is activated, the scanning speed is slow, please be patient", true},
    {"[*] detail result save to result.csv in current directory", true},
    {"[*] lastest application version %v", true},
    {"[*] mid %v ", false},
    {"[*] new version %v update successfully", true},
    {"[*] none webshell was found, congratulations! keep going!", true},
    {"[*] read db err: %v", true},
    {"[*] start prescanning at %v", true},
    {"[*] start scanning at %v", true},
    {"[*] update failed ERROR: %v", true},
    {"[*] your version is newest", true},
    {"\t more details see %v", false},
    {"\t update this program by 'update' commond, more details see usage 'qx help'", false},
    {"config format error", true},
    {"deep scan webshell on you specific dir", true},
    {"deepscan [-option] <target dir>:  scan WEBSHELL under <target dir>.\n", false},
    {"scan [-option] <target dir>:  scan WEBSHELL under <target dir>.\n", true},
    {"scan webshell on you specific dir", true},
    {"set cache DB", true},
    {"set enable/disable deep", true},
    {"set output dir, default current dir", true},
    {"show app and rule version", false},
    {"update :\n  update this app\n", true},
    {"update this app", true},
    {"version [-option] :\n        show app and rule version\n", true},
};

// Returns the format placeholders in the order they appear: "[*] current application version %v
// %v" gives two times %v. A blank counts as a format flag here, so a text such as "50% done" would
// yield "% d".
std::vector<std::string> Placeholders(const std::string& s) {
  static const std::regex re("%[-+# 0-9.]*[a-zA-Z%]");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back(it->str());
  return out;
}

TEST(CatalogueFileTest, TranslatesExactlyTheChineseKeysKeepingPlaceholders) {
  MessageSet set = CatalogueFromSource();
  size_t zh_keys = 0;
  for (const Key& key : kKeys) {
    auto it = set.find(key.text);
    if (!key.zh) {
      EXPECT_EQ(it, set.end()) << "English-only key in catalogue: " << key.text;
      continue;
    }
    zh_keys++;
    // This has to be an ASSERT, as the lines below dereference the iterator.
    ASSERT_NE(it, set.end()) << "missing: " << key.text;
    EXPECT_NE(it->second, it->first) << "untranslated: " << key.text;
    // The lists are compared element by element, so a translation may not drop, add or reorder
    // different placeholders.
    EXPECT_EQ(Placeholders(it->second), Placeholders(it->first)) << key.text;
    EXPECT_EQ(it->second.find("{{"), std::string::npos) << key.text;
    bool key_ends_lf = it->first.back() == '\n';
    EXPECT_EQ(it->second.back() == '\n', key_ends_lf) << key.text;
  }
  // Each Chinese key was found above, so equal counts mean that the catalogue holds nothing else.
  // This relies on kKeys having no duplicates.
  EXPECT_EQ(set.size(), zh_keys) << "catalogue holds keys nobody uses";
}

TEST(ParseCatalogueTest, RejectsWhatIsNotAMappingOfTexts) {
  // In turn: a list as a value, a list as the document, a template marker inside a text, an
  // unclosed list, a second mapping on one line, and a bare word.
  for (const char* text : {"\"a\": [b, c]\n", "- a\n- b\n", "\"a\": \"{{.X}}\"\n", "a: [b\n", "a: b: c\n", "plain"}) {
    EXPECT_FALSE(ParseCatalogue(text).ok()) << text;
  }
}

TEST(ParseCatalogueTest, EmptyFileIsAnEmptySet) {
  auto set = ParseCatalogue("# nothing\n");
  ASSERT_TRUE(set.ok());
  EXPECT_TRUE(set->empty());
}

}  // namespace
}  // namespace qx::app
