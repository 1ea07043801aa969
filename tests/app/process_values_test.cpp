/*
 * Checks how the executable's path and an optional cloud address become version texts, the version
 * URL and the places of database and configuration. The tests select the layout by the path they
 * pass: data and configuration stay beside the executable unless it sits in qxguard/bin or in a
 * directory ending in usr/bin. Computing the values can touch the disk, since the qxguard layout
 * creates its data directory, so the tests for that layout and the plain one work below a
 * temporary directory.
 */
#include "app/process_values.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace qx::app {
namespace {

namespace fs = std::filesystem;

TEST(ProcessValuesTest, VersionTextsAndCloudAddress) {
  ProcessValues v = ComputeProcessValues("/opt/x/qx", nullptr);
  EXPECT_EQ(v.version, "1.8.3");
  EXPECT_EQ(v.buildTag, "qx#linux-amd64.c884f6c");
  EXPECT_EQ(v.fullVersion, "1.8.3 qx#linux-amd64.c884f6c");
  std::string builtin = v.cloudDomain;
  EXPECT_EQ(v.versionURL, builtin + "/v2/version");

  EXPECT_EQ(ComputeProcessValues("/opt/x/qx", "").cloudDomain, builtin);
  ProcessValues o = ComputeProcessValues("/opt/x/qx", "http://127.0.0.1:9");
  EXPECT_EQ(o.cloudDomain, "http://127.0.0.1:9");
  EXPECT_EQ(o.versionURL, "http://127.0.0.1:9/v2/version");
}

// The directory name is compared with its case, so QXGUARD/bin stays plain, and so does qxguard
// without a bin below it. The database is data.db in each row, while the configuration takes the
// executable's name: opt/scanner gives opt/scanner.yml.
TEST(ProcessValuesTest, PlainLayoutKeepsEverythingBesideTheExecutable) {
  test::TempDir tmp;
  struct Case {
    std::string exe;
    std::string db;
    std::string conf;
  } cases[] = {
      {"QXGUARD/bin/qx", "QXGUARD/bin/data.db", "QXGUARD/bin/qx.yml"},
      {"qxguard/qx", "qxguard/data.db", "qxguard/qx.yml"},
      {"opt/scanner", "opt/data.db", "opt/scanner.yml"},
  };
  for (const auto& c : cases) {
    fs::path exe = tmp.path() / c.exe;
    fs::create_directories(exe.parent_path());
    ProcessValues v = ComputeProcessValues(exe.string(), nullptr);
    EXPECT_EQ(v.exeDir, exe.parent_path().string());
    EXPECT_EQ(v.dataDir, v.exeDir);
    EXPECT_EQ(v.confDir, v.exeDir);
    EXPECT_EQ(v.dbPath, (tmp.path() / c.db).string());
    EXPECT_EQ(v.configPath, (tmp.path() / c.conf).string());
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "QXGUARD" / "data"));
}

TEST(ProcessValuesTest, QxguardLayoutUsesDataAndConfBesideBin) {
  test::TempDir tmp;
  fs::path root = tmp.path() / "opt" / "qxguard";
  fs::create_directories(root / "bin");
  ProcessValues v = ComputeProcessValues((root / "bin" / "qx").string(), nullptr);
  EXPECT_EQ(v.exeDir, (root / "bin").string());
  EXPECT_EQ(v.dataDir, (root / "data").string());
  EXPECT_EQ(v.confDir, (root / "conf").string());
  EXPECT_EQ(v.dbPath, (root / "data" / "data.db").string());
  EXPECT_EQ(v.configPath, (root / "conf" / "qx.yml").string());
  EXPECT_TRUE(fs::is_directory(root / "data"));
  // The call creates the data directory but only names the configuration directory.
  EXPECT_FALSE(fs::exists(root / "conf"));
  // A second start finds the directory in place and carries on.
  ProcessValues again = ComputeProcessValues((root / "bin" / "qx").string(), nullptr);
  EXPECT_EQ(again.dbPath, v.dbPath);
}

// Whatever stands before usr/bin is kept as a prefix, so /tmp/unpacked/usr/bin/qx leads to
// /tmp/unpacked/var/lib/qx. usr/local/bin and usr/sbin do not count and fall back to the plain
// layout.
TEST(ProcessValuesTest, SystemLayoutUnderUsrBinUsesVarLibAndEtc) {
  struct Case {
    std::string exe;
    std::string data;
    std::string conf;
    bool system;
  } cases[] = {
      {"/usr/bin/qx", "/var/lib/qx", "/etc/qx", true},
      {"/tmp/unpacked/usr/bin/qx", "/tmp/unpacked/var/lib/qx", "/tmp/unpacked/etc/qx", true},
      {"/usr/local/bin/qx", "/usr/local/bin", "/usr/local/bin", false},
      {"/opt/usr/sbin/qx", "/opt/usr/sbin", "/opt/usr/sbin", false},
  };
  for (const auto& c : cases) {
    ProcessValues v = ComputeProcessValues(c.exe, nullptr);
    EXPECT_EQ(v.systemLayout, c.system) << c.exe;
    EXPECT_EQ(v.dataDir, c.data) << c.exe;
    EXPECT_EQ(v.confDir, c.conf) << c.exe;
    EXPECT_EQ(v.dbPath, c.data + "/data.db") << c.exe;
    EXPECT_EQ(v.configPath, c.conf + "/qx.yml") << c.exe;
  }
}

}  // namespace
}  // namespace qx::app
