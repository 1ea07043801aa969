// Runs `qx scan` end to end on fixture trees with a copy of the built binary
// in a temporary directory, so that data.db and result.csv land there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "support/run_process.h"
#include "support/sqlite_rows.h"
#include "support/test_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

const char kBom[] = "\xEF\xBB\xBF";

class ScanE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_dir());
    fs::copy_file(test::QxBinary(), bin_dir() / "qx");
  }
  fs::path bin_dir() const { return tmp_.path() / "bin"; }

  test::ProcessResult Qx(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {(bin_dir() / "qx").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    test::RunOptions opts;
    opts.env = {{"QX_LANG", "en-US"}, {"QX_CLOUD_DOMAIN", "http://127.0.0.1:1"}};
    opts.cwd = tmp_.path().string();
    return test::RunProcess(argv, opts);
  }

  // Rows of `sql` on data.db as "|"-joined texts.
  std::vector<std::string> Query(const std::string& sql) { return test::QueryRows(bin_dir() / "data.db", sql); }

  test::TempDir tmp_;
};

TEST_F(ScanE2ETest, ScansFixtureTreeAndStoresEveryFinding) {
  tmp_.Write("www/index.php", "<?php echo 'hello'; ?>");
  tmp_.Write("www/up/shell.php", "<?php @eval($_POST['cmd']); ?>");
  tmp_.Write("www/old/x.asp", "<%execute request(\"a\")%>");
  tmp_.Write("www/css/site.css", "body{}");
  tmp_.Write("www/deep/a/b/c/readme.txt", "plain");
  fs::create_symlink(tmp_.path() / "www/up/shell.php", tmp_.path() / "www/link.php");
  ASSERT_EQ(mkfifo((tmp_.path() / "www/fifo").c_str(), 0644), 0);
  tmp_.Write("www/locked.php", "<?php @eval($_POST['z']); ?>");
  fs::permissions(tmp_.path() / "www/locked.php", fs::perms::none);

  auto r = Qx({"scan", "www"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[*] start prescanning at "), std::string::npos);
  EXPECT_NE(r.out.find("[*] start scanning at "), std::string::npos);
  EXPECT_NE(r.out.find("| BLACK    |"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\x1b["), std::string::npos) << "no colours when not a terminal";
  EXPECT_NE(r.err.find("cloud invalid error: cloud invalid"), std::string::npos);

  // As root the "locked" file is still readable and counts as black.
  bool root = geteuid() == 0;
  auto black = Query("SELECT filepath FROM tbl_b ORDER BY id");
  std::vector<std::string> expected_black = {"www/old/x.asp", "www/up/shell.php"};
  if (root) expected_black.insert(expected_black.begin(), "www/locked.php");
  EXPECT_EQ(black, expected_black);
  // 6 regular files; the .css one is skipped by the default configuration.
  auto report = Query("SELECT bcount, scount, wcount, fcount FROM tbl_summary");
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0], std::to_string(expected_black.size()) + "|0|" +
                           std::to_string(5 - expected_black.size()) + "|6");

  std::string csv = test::ReadFile(bin_dir() / "result.csv");
  EXPECT_EQ(csv.substr(0, 3), kBom);
  EXPECT_NE(csv.find("www/up/shell.php"), std::string::npos);
  EXPECT_TRUE(fs::exists(bin_dir() / "qx.yml"));
}

TEST_F(ScanE2ETest, NoRootPrintsZeroTableAndNothingFound) {
  auto r = Qx({"scan"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("|          |  TOTAL   |   0    |"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[*] none webshell was found, congratulations! keep going!"), std::string::npos);
  EXPECT_FALSE(fs::exists(bin_dir() / "result.csv"));
  EXPECT_EQ(Query("SELECT fcount FROM tbl_summary"), std::vector<std::string>{"0"});
}

TEST_F(ScanE2ETest, ResultDatabaseThatCannotBeMadeEndsTheScanWithStatus2) {
  for (int i = 0; i < 50; ++i) tmp_.Write("www/f" + std::to_string(i) + ".php", "<?php echo 1; ?>");
  // A directory with content where data.db belongs: the writer cannot be made.
  tmp_.Write("bin/data.db/keep", "x");
  const auto started = std::chrono::steady_clock::now();
  auto r = Qx({"scan", "www"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("NewSQLiteWrite"), std::string::npos) << r.err;
  // It used to redraw the progress line for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(ScanE2ETest, MissingOutputDirectoryFailsTheExportButKeepsTheResults) {
  tmp_.Write("www/s.php", "<?php @eval($_POST['cmd']); ?>");
  auto r = Qx({"scan", "-output", (tmp_.path() / "nope").string(), "www"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find((tmp_.path() / "nope" / "result.csv").string()), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(tmp_.path() / "nope"));
  EXPECT_EQ(Query("SELECT count(*) FROM tbl_b"), std::vector<std::string>{"1"});
}

TEST_F(ScanE2ETest, WorkerCountsGiveIdenticalDatabasesAndExports) {
  for (int i = 0; i < 120; ++i) {
    std::string body = i % 4 == 0 ? "<?php @eval($_POST['c']); ?>" : "<?php echo 1; ?>";
    tmp_.Write("www/d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".php",
               body + std::string(static_cast<size_t>(i * 97 % 9000), ' '));
  }
  auto one = Qx({"scan", "-j", "1", "www"});
  ASSERT_EQ(one.status, 0);
  auto rows_one = Query("SELECT id, filepath, md5hash, description, malicious_data FROM tbl_b ORDER BY id");
  const char kCounts[] = "SELECT bcount, wcount, scount, jwcount, jbcount, mcount, fcount FROM tbl_summary";
  auto counts_one = Query(kCounts);
  std::string csv_one = test::ReadFile(bin_dir() / "result.csv");
  auto four = Qx({"scan", "-j", "4", "www"});
  ASSERT_EQ(four.status, 0);
  EXPECT_EQ(Query("SELECT id, filepath, md5hash, description, malicious_data FROM tbl_b ORDER BY id"), rows_one);
  EXPECT_EQ(test::ReadFile(bin_dir() / "result.csv"), csv_one);
  EXPECT_EQ(Query(kCounts), counts_one);
  EXPECT_EQ(rows_one.size(), 30u);
}

TEST_F(ScanE2ETest, DeepscanWithDeepOffBehavesAsScan) {
  tmp_.Write("www/s.php", "<?php @eval($_POST['cmd']); ?>");
  auto r = Qx({"deepscan", "-deep=false", "www"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("deep scan mode is activated"), std::string::npos);
  EXPECT_EQ(Query("SELECT count(*) FROM tbl_b"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace qx
