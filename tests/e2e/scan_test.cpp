// Runs `qx scan` end to end on fixture trees with a copy of the built binary
// in a temporary directory, so that data.db and result.csv land there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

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

  test::ProcessResult Qx(const std::vector<std::string>& args, test::RunOptions opts = {}) {
    std::vector<std::string> argv = {(bin_dir() / "qx").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    opts.env.insert({{"QX_LANG", "en-US"}, {"QX_CLOUD_DOMAIN", "http://127.0.0.1:1"}});
    opts.cwd = tmp_.path().string();
    // Nothing here may take long; a hang fails the test instead of the suite.
    if (opts.timeout_ms == 0) opts.timeout_ms = 60000;
    return test::RunProcess(argv, opts);
  }
  // The same through `sh -c`, for limits and pipes: `$QX` is the binary.
  test::ProcessResult Shell(const std::string& script, test::RunOptions opts = {}) {
    opts.env.insert({{"QX_LANG", "en-US"}, {"QX_CLOUD_DOMAIN", "http://127.0.0.1:1"},
                     {"QX", (bin_dir() / "qx").string()}});
    opts.cwd = tmp_.path().string();
    if (opts.timeout_ms == 0) opts.timeout_ms = 60000;
    return test::RunProcess({"/bin/sh", "-c", script}, opts);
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

// Set-ups that cannot work end at once with a status and a message: never a
// hang, never "nothing found" with status 0.
TEST_F(ScanE2ETest, UnusableSetUpsEndAtOnceWithStatusAndMessage) {
  tmp_.Write("www/s.php", "<?php @eval($_POST['cmd']); ?>");
  fs::create_symlink(tmp_.path() / "loop", tmp_.path() / "loop");
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    const char* says;  // in the standard output or the log
  } cases[] = {
      {"data.db cannot be made", [&] { tmp_.Write("bin/data.db/keep", "x"); }, {"scan", "www"}, {}, 2, "data.db"},
      {"lock file cannot be made", [&] { fs::create_directories(bin_dir() / "data.db.lock"); }, {"scan", "www"},
       {}, 2, "data.db.lock"},
      {"missing root", nullptr, {"scan", "nope"}, {}, 1, "nothing to scan: nope: No such file or directory"},
      {"link loop root", nullptr, {"scan", "loop"}, {}, 1, "loop: Too many levels of symbolic links"},
      {"flag after the directory", nullptr, {"scan", "www", "-output", "/tmp"}, {}, 2,
       "flags go before directories"},
      {"-j 0", nullptr, {"scan", "-j", "0", "www"}, {}, 2, "invalid value \"0\" for -j"},
      {"-j abc", nullptr, {"scan", "-j", "abc", "www"}, {}, 2, "invalid value \"abc\" for -j"},
      {"bad QX_SCAN_WORKERS", nullptr, {"scan", "www"}, {{"QX_SCAN_WORKERS", "-1"}}, 2,
       "invalid value \"-1\" for QX_SCAN_WORKERS"},
      {"-j far above the cores is capped", nullptr, {"scan", "-j", "100000", "www"}, {}, 0, "per core; using"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare) c.prepare();
    test::RunOptions opts;
    opts.env = c.env;
    opts.timeout_ms = 20000;
    auto r = Qx(c.args, opts);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    fs::remove_all(bin_dir() / "data.db");
    fs::remove_all(bin_dir() / "data.db.lock");
  }
}

// A second scan of the same installation refuses while the first holds the
// database, or waits for it with -wait.
TEST_F(ScanE2ETest, SecondConcurrentScanRefusesOrWaits) {
  tmp_.Write("www/s.php", "<?php @eval($_POST['cmd']); ?>");
  for (bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "-wait" : "no wait");
    int fd = ::open((bin_dir() / "data.db.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    std::jthread release([fd] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      ::close(fd);
    });
    auto r = Qx(wait ? std::vector<std::string>{"scan", "-wait", "www"} : std::vector<std::string>{"scan", "www"});
    release.join();
    if (wait) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(Query("SELECT count(*) FROM tbl_b"), std::vector<std::string>{"1"});
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.out.find("another scan is using"), std::string::npos) << r.out;
      EXPECT_FALSE(fs::exists(bin_dir() / "data.db"));
    }
  }
}

// SIGINT or SIGTERM in the middle of a scan: the walk stops, the files in
// flight are finished, the rows found so far stay committed in a sound
// database and the status says the scan was interrupted.
TEST_F(ScanE2ETest, InterruptedScanKeepsCommittedRows) {
  const int kFiles = 400;
  for (int i = 0; i < kFiles; ++i)
    tmp_.Write("www/d" + std::to_string(i / 50) + "/s" + std::to_string(i) + ".php", "<?php @eval($_POST['c']); ?>");
  // An external PHP decoder that takes its time: the scan lasts ~8 s.
  auto slow = tmp_.Write("slow.sh", "#!/bin/sh\nsleep 0.02\n");
  ::chmod(slow.c_str(), 0755);
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    test::RunOptions opts;
    opts.env = {{"QXB_DECODER_PHP", slow.string()}};
    opts.signals = {{3000, signo}};
    auto r = Qx({"scan", "-j", "1", "www"}, opts);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 128 + signo) << r.out << r.err;
    EXPECT_NE(r.out.find("scan interrupted after"), std::string::npos) << r.out;
    auto rows = Query("SELECT count(*) FROM tbl_b");
    ASSERT_EQ(rows.size(), 1u);
    const int black = std::stoi(rows[0]);
    EXPECT_GT(black, 0);
    EXPECT_LT(black, kFiles);
    EXPECT_EQ(Query("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    // The summary row is there and counts what was scanned.
    EXPECT_EQ(Query("SELECT bcount FROM tbl_summary"), std::vector<std::string>{rows[0]});
  }
}

// An interrupted -incremental scan does not become the base of the next one:
// files it never reached would be carried over as clean.
TEST_F(ScanE2ETest, InterruptedIncrementalScanLeavesNoState) {
  for (int i = 0; i < 200; ++i) tmp_.Write("www/s" + std::to_string(i) + ".php", "<?php echo 1; ?>");
  auto slow = tmp_.Write("slow.sh", "#!/bin/sh\nsleep 0.05\n");
  ::chmod(slow.c_str(), 0755);
  test::RunOptions opts;
  opts.env = {{"QXB_DECODER_PHP", slow.string()}};
  opts.signals = {{2000, SIGINT}};
  auto stopped = Qx({"scan", "-j", "1", "-incremental", "www"}, opts);
  ASSERT_EQ(stopped.status, 128 + SIGINT) << stopped.out << stopped.err;
  auto next = Qx({"scan", "-j", "1", "-incremental", "www"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find("[*] incremental: full scan (no previous state)"), std::string::npos) << next.out;
}

// A full disk (here a file size limit: writes fail with EFBIG) stops the scan
// with one clear error and status 1; what was committed before stays intact.
TEST_F(ScanE2ETest, ResultsThatCannotBeStoredStopTheScanWithOneError) {
  const int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i)
    tmp_.Write("www/d" + std::to_string(i / 100) + "/shell-with-a-long-name-" + std::to_string(i) + ".php",
               "<?php @eval($_POST['c']); ?>");
  // 512-byte blocks in dash: data.db may grow to 256 KiB, far less than the
  // rows of 3,000 findings need.
  auto r = Shell("ulimit -f 512 && exec \"$QX\" scan -j 1 www");
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  size_t said = 0;
  for (size_t at = r.out.find("[!] cannot store results in"); at != std::string::npos;
       at = r.out.find("[!] cannot store results in", at + 1))
    ++said;
  EXPECT_EQ(said, 1u) << r.out;
  auto rows = Query("SELECT count(*) FROM tbl_b");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_LT(std::stoi(rows[0]), kFiles);
  EXPECT_EQ(Query("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// Output into a pipe whose reader is gone does not kill the scan.
TEST_F(ScanE2ETest, ClosedOutputPipeDoesNotEndTheScan) {
  tmp_.Write("www/s.php", "<?php @eval($_POST['cmd']); ?>");
  auto r = Shell("\"$QX\" scan www | head -c 1 >/dev/null; sleep 1");
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(Query("SELECT count(*) FROM tbl_b"), std::vector<std::string>{"1"});
  EXPECT_EQ(Query("SELECT count(*) FROM tbl_summary"), std::vector<std::string>{"1"});
}

// A shell 1,100 directories down is found with only 64 file handles: the walk
// holds one directory open at a time.
TEST_F(ScanE2ETest, DeepTreeIsWalkedUnderALowHandleLimit) {
  // Made level by level through handles: the whole path is too long for
  // the library's own directory creation.
  std::string rel = "www";
  fs::create_directories(tmp_.path() / rel);
  int fd = ::open((tmp_.path() / rel).c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 1100; ++i) {
    rel += "/d";
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int next = ::openat(fd, "d", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const std::string shell = "<?php @eval($_POST['cmd']); ?>";
  int f = ::openat(fd, "s.php", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ::close(fd);
  ASSERT_GE(f, 0);
  ASSERT_EQ(::write(f, shell.data(), shell.size()), static_cast<ssize_t>(shell.size()));
  ::close(f);
  auto r = Shell("ulimit -n 64 && exec \"$QX\" scan -j 2 www");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Query("SELECT filepath FROM tbl_b"), std::vector<std::string>{rel + "/s.php"});
}

// A file whose full path is too long to open is counted as not scanned with
// its reason, the same way at -j 1 and -j 4; the rest of the scan goes on.
TEST_F(ScanE2ETest, FilesThatCannotBeOpenedAreCountedNotScanned) {
  tmp_.Write("www/s.php", "<?php @eval($_POST['cmd']); ?>");
  std::string dir = "www";
  for (int i = 0; i < 20; ++i) dir += "/" + std::string(200, 'a' + i);
  fs::create_directories(tmp_.path() / dir);
  int dfd = ::open((tmp_.path() / dir).c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  ASSERT_GE(dfd, 0);
  int f = ::openat(dfd, std::string(250, 'z').c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(::write(f, "x", 1), 1);
  ::close(f);
  ::close(dfd);
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    auto r = Qx({"scan", "-j", jobs, "-json", "out.json", "www"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1 files not scanned (path too long 1)"), std::string::npos) << r.out;
    EXPECT_EQ(Query("SELECT bcount, wcount, fcount FROM tbl_summary"), std::vector<std::string>{"1|0|2"});
    // The JSON summary says the same.
    const std::string json = test::ReadFile(tmp_.path() / "out.json");
    EXPECT_NE(json.find("\"not_scanned\":{\"path too long\":1},\"interrupted\":false"), std::string::npos) << json;
  }
}

}  // namespace
}  // namespace qx
