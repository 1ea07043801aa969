/*
 * Checks the gate that decides for a file whether it is scanned, skipped or carried over from an
 * earlier run. Before gives the decision along with a stamp of the file, and After takes the same
 * pass together with the scan result to remember it. Remembered results reach a later gate only
 * through the state file, so they have to be saved by one gate and loaded into the next. The size
 * parser and the path patterns that feed the gate are tested on their own first.
 */
#include "app/scan_gate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <chrono>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace qx::app {
namespace {

namespace fs = std::filesystem;

// A suffix is one letter of either case and counts in powers of 1024, so 512K is 524288. Zero is
// refused like a negative number. In the last row the number itself fits int64_t, but multiplying
// it by 2^30 would overflow, so it must be refused and not wrap.
TEST(ParseSize, AcceptsBytesAndBinarySuffixes) {
  struct Case {
    const char* text;
    int64_t bytes;  // -1: rejected
  } cases[] = {
      {"100", 100},         {"1k", 1024},         {"512K", 512 * 1024}, {"10M", 10 << 20},
      {"2G", int64_t{2} << 30}, {"3g", int64_t{3} << 30}, {"", -1},            {"M", -1},
      {"0", -1},            {"-5M", -1},          {"1.5M", -1},         {"10MB", -1},
      {" 10M", -1},         {"9223372036854775807G", -1},
  };
  for (const auto& c : cases) {
    auto r = ParseSize(c.text);
    if (c.bytes < 0)
      EXPECT_FALSE(r.ok()) << c.text;
    else
      EXPECT_EQ(r.ok() ? *r : -1, c.bytes) << c.text;
  }
}

TEST(Excluded, MatchesShellPatternsOnThePathBelowTheRoot) {
  struct Case {
    std::vector<std::string> roots;
    std::string path;
    std::string pattern;
    bool excluded;
  } cases[] = {
      {{"www"}, "www/a/cache/x.php", "*/cache/*", true},
      {{"www"}, "www/cache/x.php", "*/cache/*", true},  // directly below the root
      {{"www"}, "www/cachex/x.php", "*/cache/*", false},
      {{"www"}, "www/a/node_modules/b/c.js", "*/node_modules/*", true},
      {{"www"}, "www/up/shell.php", "*.log", false},
      {{"www"}, "www/logs/a.log", "*.log", true},
      {{"www/"}, "www/tmp/a.php", "tmp/*", true},
      {{"./www/./"}, "www/tmp/a.php", "tmp/*", true},
      {{"/srv/www"}, "/srv/www/tmp/a.php", "/srv/*", false},  // patterns see the path below the root
      {{"www", "www/sub"}, "www/sub/cache/a.php", "cache/*", true},  // longest root wins
      {{"/"}, "/var/a.php", "var/*", true},
      {{"www"}, "www/a/[x].php", "*/\\[x\\].php", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Excluded({c.pattern}, PathBelowRoot(c.roots, c.path)), c.excluded) << c.path << " ~ " << c.pattern;
  }
  // A root matches whole path elements only. wwwx is not below www, so the path comes back
  // unchanged.
  EXPECT_EQ(PathBelowRoot({"www"}, "wwwx/a.php"), "wwwx/a.php");
}

// The limit is 1024 bytes, so the file of 2048 is skipped. Each skipped file is counted once under
// its own reason, and the vanished file adds to neither count.
TEST(ScanGate, LeavesOutExcludedAndLargeFilesAndCountsThem) {
  test::TempDir dir;
  const std::string root = (dir.path() / "www").string();
  dir.Write("www/small.php", "<?php ?>");
  dir.Write("www/big.php", std::string(2048, 'a'));
  dir.Write("www/cache/c.php", "<?php ?>");
  ScanGate gate({root}, {"*/cache/*"}, 1024);
  EXPECT_EQ(gate.Before(root + "/small.php").action, FileGate::Action::kScan);
  EXPECT_EQ(gate.Before(root + "/big.php").action, FileGate::Action::kSkip);
  EXPECT_EQ(gate.Before(root + "/cache/c.php").action, FileGate::Action::kSkip);
  // A file that vanished is still scanned (and reported as unreadable).
  EXPECT_EQ(gate.Before(root + "/gone.php").action, FileGate::Action::kScan);
  EXPECT_EQ(gate.Skipped().Excluded, 1);
  EXPECT_EQ(gate.Skipped().TooLarge, 1);
}

TEST(ScanGate, CarriesUnchangedFilesOverAndRescansChangedOnes) {
  test::TempDir dir;
  const std::string root = (dir.path() / "www").string();
  const std::string state_path = (dir.path() / "incremental.db").string();
  const std::string a = dir.Write("www/a.php", "<?php echo 1; ?>").string();
  const std::string b = dir.Write("www/b.php", "<?php echo 2; ?>").string();
  // Files changed within the last second are never remembered (see below).
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  {
    // A limit of 0 means no limit, as these files are not empty and still get scanned.
    ScanGate gate({root}, {}, 0);
    gate.SetState(store::IncrementalState::Load(state_path, "fp"));
    for (const auto& p : {a, b}) {
      // The pass goes back to After unchanged, so the stamp that is remembered dates from before
      // the scan. A file that changes while being scanned then no longer matches it.
      auto pass = gate.Before(p);
      ASSERT_EQ(pass.action, FileGate::Action::kScan);
      ASSERT_TRUE(pass.stamped);
      ScanResult r;
      r.FileName = p;
      r.Type = RTYPE_WHITE;
      r.Size = pass.stamp.Size;
      gate.After(p, pass, r);
    }
    ASSERT_TRUE(gate.state()->Save().ok());
  }
  dir.Write("www/b.php", "<?php echo 22; ?>");
  ScanGate gate({root}, {}, 0);
  gate.SetState(store::IncrementalState::Load(state_path, "fp"));
  auto pb = gate.Before(b);
  EXPECT_EQ(pb.action, FileGate::Action::kScan);
  EXPECT_FALSE(pb.stamped) << "just written: its stamp may not change with the next write";
  auto pa = gate.Before(a);
  EXPECT_EQ(pa.action, FileGate::Action::kCarried);
  ASSERT_TRUE(pa.carried);
  EXPECT_EQ(pa.carried->FileName, a);
  EXPECT_EQ(gate.Carried(), 1);
  // Content, size and modification time stay as they were, so only the ctime can give the change
  // away. A new gate loads the saved state again, and its stamp for the file no longer fits.
  fs::permissions(a, fs::perms::owner_all);  // chmod changes the ctime
  ScanGate after_chmod({root}, {}, 0);
  after_chmod.SetState(store::IncrementalState::Load(state_path, "fp"));
  EXPECT_EQ(after_chmod.Before(a).action, FileGate::Action::kScan);
}

}  // namespace
}  // namespace qx::app
