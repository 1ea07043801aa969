// Runs `qx version` end to end against the development cloud service.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "engine/rule_set.h"
#include "qx_devcloud_service.h"
#include "qx_settings.h"
#include "rules/rule_container.h"
#include "support/http_server.h"
#include "support/run_process.h"
#include "support/test_support.h"
#include "support/yara_rules.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

// Starts the built binary as a separate process and checks its printed text. The YARA library
// object is held for the whole suite, since the rule file test also compiles rules inside the test
// process itself.
class VersionE2ETest : public testing::Test {
 protected:
  static void SetUpTestSuite() { yara_ = new engine::YaraLibrary; }
  static void TearDownTestSuite() {
    delete yara_;
    yara_ = nullptr;
  }

  // The service address travels in the environment and the flags follow the subcommand. The
  // working directory is the test's own, so files in the directory the tests were started from
  // play no part.
  test::ProcessResult Version(const std::string& cloud, std::vector<std::string> flags = {}) {
    std::vector<std::string> argv = {test::QxBinary(), "version"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    test::RunOptions opts;
    opts.env = {{"QX_LANG", "en-US"}, {"QX_CLOUD_DOMAIN", cloud}};
    opts.cwd = tmp_.path().string();
    return test::RunProcess(argv, opts);
  }

  // A development cloud service whose newest release is `newest`.
  std::unique_ptr<devcloud::DevCloud> Cloud(const std::string& newest) {
    devcloud::Options o;
    o.app_version = newest;
    auto cloud = std::make_unique<devcloud::DevCloud>(o);
    // EXPECT is used because ASSERT needs a function that returns void. After a failed start the
    // test goes on with the returned object and reports further failures.
    EXPECT_TRUE(cloud->Start().ok());
    return cloud;
  }

  static engine::YaraLibrary* yara_;
  test::TempDir tmp_;
};

engine::YaraLibrary* VersionE2ETest::yara_ = nullptr;

// The running version is written out here, so this text has to change together with the version of
// the program.
const std::string kHead = "[*] qx - qx webshell scanner\n[*] current application version 1.8.3 qx#linux-amd64.";

TEST_F(VersionE2ETest, ShowsVersionsDeviceAndNewerRelease) {
  auto cloud = Cloud("1.9.0");
  auto r = Version(cloud->BaseUrl());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with(kHead)) << r.out;
  // The number is taken from the settings, so shipping newer built-in rules does not break this
  // test.
  EXPECT_NE(r.out.find("\n[*] current database version " + std::to_string(settings::kRuleVersion) + "\n"),
            std::string::npos)
      << r.out;
  // The device line is 32 lowercase hex digits followed by a space. The value depends on the
  // machine, so only its form is checked.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n\\[\\*\\] mid [0-9a-f]{32} \n"))) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n[*] lastest application version 1.9.0\n\n")) << r.out;
  // Escape is the character that starts a colour sequence. The output is captured by RunProcess
  // and does not go to a terminal.
  EXPECT_EQ(r.out.find("\x1b["), std::string::npos) << "no colours when not a terminal";
}

TEST_F(VersionE2ETest, EqualOlderOrUnreadableReleaseIsNotShown) {
  for (const char* newest : {"1.8.3", "1.8.2", "v1.9.0"}) {
    auto cloud = Cloud(newest);
    auto r = Version(cloud->BaseUrl());
    EXPECT_EQ(r.status, 0) << newest << r.err;
    EXPECT_EQ(r.out.find("lastest"), std::string::npos) << newest << "\n" << r.out;
    // The device line ends in a space, so this ending shows that only an empty line follows it. An
    // extra line about a release would break the match.
    EXPECT_TRUE(r.out.ends_with(" \n\n")) << r.out;
  }
}

TEST_F(VersionE2ETest, FailsWithTwoLinesWhenTheServiceFails) {
  test::HttpServer no_member([](const test::HttpRequest&) { return test::HttpResponse{200, {}, "{\"app\":\"1.9\"}"}; });
  // One address refuses the connection, the other answers 200 without a version member. Both must
  // lead to the same two lines and the same exit status.
  for (const std::string& cloud : {std::string("http://127.0.0.1:1"), no_member.BaseUrl()}) {
    auto r = Version(cloud);
    EXPECT_EQ(r.status, 1) << cloud;
    EXPECT_TRUE(r.out.starts_with(kHead)) << r.out;
    EXPECT_TRUE(r.out.ends_with(std::string("[!] fetch lastest application version failed, check your network\n"
                                            "\t more details see ") +
                                settings::kWebsite + "\n"))
        << r.out;
  }
}

TEST_F(VersionE2ETest, ReadsAnExternalRuleFile) {
  auto cloud = Cloud("1.8.3");
  const std::string compiled = test::CompileRules("rule r { condition: false }");
  auto key = rules::UnwrapRuleKey();
  ASSERT_TRUE(key.ok());
  auto packed = rules::PackRuleContainer(compiled, *key, 7, 0);
  // Packed with the same key as the valid file, so the container itself opens and the failure
  // comes later, when its content is loaded as rules.
  auto not_rules = rules::PackRuleContainer("these are no compiled rules", *key, 7, 0);
  ASSERT_TRUE(packed.ok() && not_rules.ok());
  const auto dir = tmp_.path();
  tmp_.Write("plain.yarc", compiled);
  tmp_.Write("packed.rule", *packed);
  tmp_.Write("garbage.rule", "neither container nor rules");
  tmp_.Write("wrapped-garbage.rule", *not_rules);

  // The failing files stop at different stages: the missing one at opening, the garbage at the
  // container's magic, and the wrapped garbage at the rules inside.
  struct Case {
    std::string file;
    int status;
    std::string line;
  } cases[] = {
      {"plain.yarc", 0, "[*] current database version 7\n"},
      {"packed.rule", 0, "[*] current database version 7\n"},
      {"missing.rule", 1, "[!] open external rule<" + (dir / "missing.rule").string() + "> error\n"},
      {"garbage.rule", 1, "[!] LoadRule, err=invalid magic\n"},
      {"wrapped-garbage.rule", 1, "[!] not offical rule, err="},
  };
  for (const Case& c : cases) {
    auto r = Version(cloud->BaseUrl(), {"-rule", (dir / c.file).string()});
    EXPECT_EQ(r.status, c.status) << c.file << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.file << "\n" << r.out;
    if (c.status != 0) {
      // A bad rule file has to end the command before the device line is printed.
      EXPECT_EQ(r.out.find("[*] mid"), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace qx
