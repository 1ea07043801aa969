/*
 * Exercises loading, saving and defaulting of the configuration with real files in temporary
 * directories, and compares the decoded Config, the returned Status, the bytes on disk and the log
 * text. A load creates a default file, fills the Config from an existing one, or reports an error
 * while keeping what could be decoded. The default logger and the message language are
 * process-wide, so tests that change them put them back. The save tests load again what was
 * written.
 */
#include "app/config.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/i18n.h"
#include "support/test_support.h"

namespace qx::app {
namespace {

using Exts = std::vector<std::string>;

// Must stay above kFileCases, which copies it: dynamic initialization runs in order of definition
// within a file. The order of the entries matters too, since the lists are compared element by
// element.
const Exts kDefaultExclude = {".css", ".js",   ".woff", ".woff2", ".ttf", ".eot", ".doc", ".docx",
                              ".ppt", ".pptx", ".csv",  ".xls",   ".xlsx", ".rpm", ".xml", ".map"};

constexpr char kDefaultFile[] =
    "exclude:\n"
    "  - .css\n"
    "  - .js\n"
    "  - .woff\n"
    "  - .woff2\n"
    "  - .ttf\n"
    "  - .eot\n"
    "  - .doc\n"
    "  - .docx\n"
    "  - .ppt\n"
    "  - .pptx\n"
    "  - .csv\n"
    "  - .xls\n"
    "  - .xlsx\n"
    "  - .rpm\n"
    "  - .xml\n"
    "  - .map\n"
    "include: []\n";

// Routes the diagnostic log into a string for one test; lines are
// "<level>|<message>".
class LogCapture {
 public:
  // Saves the current default logger before replacing it. The pattern leaves out the time so that
  // tests can look for whole lines, and the debug level lets lower levels through as well.
  LogCapture() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l|%v");
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  // The body runs before the members are destroyed, so the old logger is back in place while out_
  // still exists.
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() const { return out_.str(); }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::ostringstream out_;
};

class ConfigTest : public ::testing::Test {
 protected:
  std::string PathOf(const char* name) const { return (dir_.path() / name).string(); }
  test::TempDir dir_;
  LogCapture log_;
};

TEST_F(ConfigTest, FirstRunWritesTheDefaultFileAndTheNextReadsItBack) {
  std::string path = PathOf("qx.yml");
  // The mode check below expects 0644, which depends on the umask. The old mask is put back
  // straight after the load, before an ASSERT can leave the test early.
  mode_t old_mask = ::umask(022);
  Config first;
  Status st = loadConf(first, path);
  ::umask(old_mask);
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_EQ(first.ExcludeExt, kDefaultExclude);
  EXPECT_TRUE(first.IncludeExt.empty());
  EXPECT_EQ(test::ReadFile(path), kDefaultFile);
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  EXPECT_NE(log_.text().find("info|config not exist, make default :{"), std::string::npos) << log_.text();
  EXPECT_NE(log_.text().find(".woff2 .ttf"), std::string::npos) << log_.text();

  Config second;
  st = loadConf(second, path);
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_EQ(second.ExcludeExt, kDefaultExclude);
  EXPECT_TRUE(second.IncludeExt.empty());
  EXPECT_EQ(test::ReadFile(path), kDefaultFile);
}

// The parent directory is missing, so the default file cannot be created. The caller gets an error
// naming the path, yet the Config holds the defaults and can be used; the failure is not logged as
// a format error.
TEST_F(ConfigTest, MissingConfDirectoryKeepsDefaultsInMemoryAndReturnsTheWriteError) {
  std::string path = (dir_.path() / "conf" / "qx.yml").string();
  Config cfg;
  Status st = loadConf(cfg, path);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.ToString().find(path), std::string::npos) << st.ToString();
  EXPECT_EQ(cfg.ExcludeExt, kDefaultExclude);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(log_.text().find("config format error"), std::string::npos);
}

struct FileCase {
  const char* name;
  const char* content;
  bool ok;
  Exts exclude;
  Exts include;
};

// A value of the wrong kind costs its own key or list item: for [.css, [.x], .js] the nested list
// is dropped, the other two stay, and the status is an error. An empty file is not a first run and
// leaves both lists empty. In the malformed case the include line before the break is lost too.
const FileCase kFileCases[] = {
    {"OnlyInclude", "include: [.php]\n", true, {}, {".php"}},
    {"OnlyIncludeBlock", "include:\n- .php\n", true, {}, {".php"}},
    {"EmptyFile", "", true, {}, {}},
    {"CommentsOnly", "# nothing here\n", true, {}, {}},
    {"NullValues", "exclude:\ninclude: ~\n", true, {}, {}},
    {"UpperCaseKeptAsWritten", "exclude: [.PHP, .Js]\n", true, {".PHP", ".Js"}, {}},
    {"ExcludeAsTextIsAnErrorOtherKeysStillCount", "exclude: .css\ninclude: [.php]\n", false, {}, {".php"}},
    {"ExcludeAsMapping", "exclude: {a: b}\ninclude: [.asp]\n", false, {}, {".asp"}},
    {"BadListItemIsDropped", "exclude: [.css, [.x], .js]\n", false, {".css", ".js"}, {}},
    // A file that cannot be read as YAML at all gives the default filters.
    {"MalformedYamlGivesTheDefaults", "include: [.php]\nexclude: [.css\n", false, kDefaultExclude, {}},
    {"DocumentNotAMappingGivesTheDefaults", "- .css\n- .js\n", false, kDefaultExclude, {}},
    {"KeysMatchExactly", "Exclude: [.css]\nINCLUDE: [.php]\n", true, {}, {}},
};

// gtest finds this overload by argument-dependent lookup and prints the case name instead of a raw
// byte dump.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class ConfigFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(ConfigFileTest, Decodes) {
  const FileCase& c = GetParam();
  test::TempDir dir;
  LogCapture log;
  auto path = dir.Write("qx.yml", c.content);
  Config cfg;
  Status st = loadConf(cfg, path.string());
  EXPECT_EQ(st.ok(), c.ok) << st.ToString();
  EXPECT_EQ(cfg.ExcludeExt, c.exclude);
  EXPECT_EQ(cfg.IncludeExt, c.include);
  // The line feed is part of the searched text, so nothing may follow the message on its line.
  bool logged = log.text().find("error|config format error\n") != std::string::npos;
  EXPECT_EQ(logged, !c.ok) << log.text();
  EXPECT_EQ(test::ReadFile(path), c.content) << "an existing file is never rewritten";
}

// A file that cannot be parsed is reported with its path and line.
TEST(ConfigErrorTest, NamesFileAndLine) {
  const struct {
    const char* content;
    const char* where;
  } cases[] = {
      {"include: [.php]\nexclude: [.css\n", ": line 3: yaml: "},
      {"exclude: .css\n", ": yaml: unmarshal errors: line 1: "},
      {"\n\n- .css\n", ": line 3: yaml: the document is not a mapping"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    LogCapture log;
    auto path = dir.Write("qx.yml", c.content).string();
    Config cfg;
    Status st = loadConf(cfg, path);
    EXPECT_EQ(st.ToString().rfind(path + c.where, 0), 0u) << st.ToString();
  }
}

// gtest takes letters, digits and underscores in these names and wants them unique, so a new case
// needs such a name.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigFileTest, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, CompatibilityKeysAndUnknownKeysAreAccepted) {
  auto path = dir_.Write("qx.yml",
                         "rule: extra.yar\n"
                         "output_dir: /srv/out\n"
                         "cache: /srv/cache.db\n"
                         "custome_rule:\n"
                         "  description: mine\n"
                         "  lr: [a, b]\n"
                         "future_key: {x: 1}\n"
                         "exclude: [.css]\n");
  Config cfg;
  Status st = loadConf(cfg, path.string());
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_EQ(cfg.ExtRule, "extra.yar");
  EXPECT_EQ(cfg.OutDir, "/srv/out");
  EXPECT_EQ(cfg.CacheDB, "/srv/cache.db");
  EXPECT_EQ(cfg.Rule.Description, "mine");
  EXPECT_EQ(cfg.Rule.LR, (Exts{"a", "b"}));
  EXPECT_EQ(cfg.ExcludeExt, Exts{".css"});
  EXPECT_TRUE(cfg.IncludeExt.empty());
}

TEST_F(ConfigTest, UnreadableFileIsAFormatError) {
  std::filesystem::create_directory(dir_.path() / "qx.yml");  // a directory cannot be read as a file
  Config cfg;
  EXPECT_FALSE(loadConf(cfg, PathOf("qx.yml")).ok());
  EXPECT_NE(log_.text().find("error|config format error"), std::string::npos);
  EXPECT_TRUE(cfg.ExcludeExt.empty()) << "no default is applied";
}

TEST_F(ConfigTest, FormatErrorIsLoggedInTheChosenLanguage) {
  auto catalogue = ParseCatalogue(test::ReadFile(test::SourceDir() / "rules" / "zh-CN.yaml"));
  ASSERT_TRUE(catalogue.ok());
  InstallCatalogue(*catalogue);
  // The language is process state. Switching back before the log is checked does no harm, as the
  // message was translated when it was logged.
  switchI18n("zh-CN");
  auto path = dir_.Write("qx.yml", "exclude: .css\n");
  Config cfg;
  EXPECT_FALSE(loadConf(cfg, path.string()).ok());
  switchI18n("en-US");
  EXPECT_NE(log_.text().find("error|配置文件格式错误"), std::string::npos) << log_.text();
}

TEST(MakeDefaultCfgTest, SetsOnlyTheSkipList) {
  Config cfg;
  cfg.CacheDB = "c.db";
  cfg.IncludeExt = {".php"};
  cfg.ExcludeExt = {".old"};
  MakeDefaultCfg(cfg);
  EXPECT_EQ(cfg.ExcludeExt, kDefaultExclude);
  EXPECT_EQ(cfg.IncludeExt, Exts{".php"});
  EXPECT_EQ(cfg.CacheDB, "c.db");
}

TEST(SaveConfTest, WritesOnlyNonEmptyOptionalKeysAndRoundTrips) {
  test::TempDir dir;
  std::string path = (dir.path() / "qx.yml").string();
  // Longer than the new text, so a save that did not cut the file down would leave a tail of this
  // line.
  dir.Write("qx.yml", "some much longer previous content that must disappear entirely\n");
  Config cfg;
  cfg.CacheDB = "cache.db";
  cfg.IncludeExt = {".php", ".asp"};
  cfg.Rule.LR = {"x"};
  ASSERT_TRUE(saveConf(cfg, path).ok());
  // An empty exclude is still written as [], while empty optional keys such as output_dir are left
  // out. custome_rule appears because lr has an entry, and its empty description is then written
  // too.
  EXPECT_EQ(test::ReadFile(path),
            "cache: cache.db\n"
            "exclude: []\n"
            "include:\n"
            "  - .php\n"
            "  - .asp\n"
            "custome_rule:\n"
            "  description: \"\"\n"
            "  lr:\n"
            "    - x\n");
  Config back;
  ASSERT_TRUE(loadConf(back, path).ok());
  EXPECT_EQ(back.CacheDB, "cache.db");
  EXPECT_EQ(back.IncludeExt, cfg.IncludeExt);
  EXPECT_TRUE(back.ExcludeExt.empty());
  EXPECT_EQ(back.Rule.LR, cfg.Rule.LR);
}

TEST(ConfigScanLimitsTest, ExcludePathsAndMaxSizeDecodeAndRoundTrip) {
  struct Case {
    const char* content;
    bool ok;
    Exts paths;
    std::string max_size;
  } cases[] = {
      {"exclude_paths: [\"*/cache/*\", \"*/node_modules/*\"]\nmax_size: 20M\n", true,
       {"*/cache/*", "*/node_modules/*"}, "20M"},
      {"max_size: 1024\n", true, {}, "1024"},
      {"exclude_paths: \"*/cache/*\"\nmax_size: 1G\n", false, {}, "1G"},  // a text, not a list
      {"exclude_paths: [a]\nmax_size: [1, 2]\n", false, {"a"}, ""},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    LogCapture log;
    auto path = dir.Write("qx.yml", c.content);
    Config cfg;
    EXPECT_EQ(loadConf(cfg, path.string()).ok(), c.ok) << c.content;
    EXPECT_EQ(cfg.ExcludePaths, c.paths) << c.content;
    EXPECT_EQ(cfg.MaxSize, c.max_size) << c.content;
  }
  test::TempDir dir;
  const std::string path = (dir.path() / "qx.yml").string();
  Config cfg;
  cfg.ExcludePaths = {"*/cache/*"};
  cfg.MaxSize = "5M";
  ASSERT_TRUE(saveConf(cfg, path).ok());
  // The pattern is quoted on output because a bare * starts an alias in YAML, and the file has to
  // load again below.
  EXPECT_EQ(test::ReadFile(path),
            "exclude: []\n"
            "include: []\n"
            "exclude_paths:\n"
            "  - \"*/cache/*\"\n"
            "max_size: 5M\n");
  Config back;
  ASSERT_TRUE(loadConf(back, path).ok());
  EXPECT_EQ(back.ExcludePaths, cfg.ExcludePaths);
  EXPECT_EQ(back.MaxSize, "5M");
}

}  // namespace
}  // namespace qx::app
