/*
 * Runs whole directory scans through NScanner and checks what comes out: results in walk order,
 * progress, counts and the roots that were kept. A scan goes through NewScan, PreScan, Run and
 * Close, while its Output and Percent queues are drained on other threads; Summary is read after
 * the threads have joined. The fixture supplies a temporary tree and a scanner over two small
 * rules. Further tests compare one worker with several, carry earlier results over through a file
 * gate, and check that consecutive scans and overlapping roots do not affect each other.
 */
#include "engine/scan_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <map>
#include <thread>

#include "support/test_support.h"
#include "support/yara_rules.h"

namespace qx::engine {
namespace {

namespace fs = std::filesystem;

// The tests expect a hit on the rule with handle 1 to be reported as RTYPE_BLACK and one with
// handle 0 as RTYPE_SUSP.
const char kRules[] = R"(
rule php_eval_post {
  meta: handle = 1 lang = "php" description = "PHP一句话木马"
  strings: $a = "eval($_POST"
  condition: $a
}
rule php_base64 {
  meta: handle = 0 lang = "php" description = "疑似编码木马"
  strings: $a = "base64_decode("
  condition: $a
}
)";

// Results are filled by the calling thread and percents by a helper thread, so percents may be
// read only after that thread has joined.
struct Collected {
  std::vector<ScanResult> results;
  std::vector<int64_t> percents;
  ScanRpt rpt;
};

class ScanRunTest : public testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so the tests can use scanner_
  // without checking it.
  void SetUp() override {
    auto s = NewScanner(test::CompileRules(kRules), std::nullopt);
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    scanner_ = std::move(s).value();
  }

  // Runs PreScan + Run like the scan command: consumers on their own threads.
  Collected RunScan(const std::vector<std::string>& roots, ScanOption opt = {}) {
    // Overrides whatever the caller set and keeps the cache path inside the fixture's own
    // directory.
    opt.CacheName = (tmp_.path() / "no-cache.db").string();
    auto scan = scanner_->NewScan(opt);
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_TRUE(scan.ok());
    Collected c;
    (*scan)->PreScan(roots);
    // Run gets its own thread so that results can be taken while it produces them. Close follows
    // it because both reading loops end only when Pop comes back empty.
    std::jthread runner([&] {
      (*scan)->Run();
      (*scan)->Close();
    });
    // Progress is drained separately from the results, so neither queue fills up while the other
    // is being read.
    std::jthread percent([&] {
      while (auto p = (*scan)->Percent().Pop()) c.percents.push_back(*p);
    });
    while (auto r = (*scan)->Output().Pop()) c.results.push_back(**r);
    // Both joins come before the summary and the return: the runner must be done with the scan,
    // and the other thread with c.percents.
    runner.join();
    percent.join();
    c.rpt = (*scan)->Summary();
    return c;
  }

  test::TempDir tmp_;
  // Members are destroyed in reverse order, so scanner_ goes first, then yara_, then the
  // directory.
  YaraLibrary yara_;
  std::unique_ptr<NScanner> scanner_;
};

// The link and the pipe are neither counted nor reported. Three files give progress in steps of
// 100 / (3 + 1), which leaves 100 for the end of the run.
TEST_F(ScanRunTest, CountsRegularFilesAndReportsProgress) {
  tmp_.Write("www/a.php", "<?php eval($_POST['x']); ?>");
  tmp_.Write("www/b.php", "<?php echo base64_decode('aGk='); ?>");
  tmp_.Write("www/c.txt", "hello");
  fs::create_symlink(tmp_.path() / "www/a.php", tmp_.path() / "www/link.php");
  // Opening a pipe for reading blocks while nobody writes to it, so a walk that treated it as a
  // file could hang here.
  ASSERT_EQ(mkfifo((tmp_.path() / "www/pipe").c_str(), 0644), 0);
  std::string root = (tmp_.path() / "www").string();
  Collected c = RunScan({root});
  EXPECT_EQ(c.rpt.FileTotal, 3);
  EXPECT_EQ(c.percents, (std::vector<int64_t>{25, 50, 75, 100}));
  ASSERT_EQ(c.results.size(), 3u);  // the pass-through stage forwards everything
  EXPECT_EQ(c.results[0].FileName, root + "/a.php");
  EXPECT_EQ(c.results[0].Type, RTYPE_BLACK);
  EXPECT_EQ(c.results[0].Rule, "php_eval_post");
  EXPECT_EQ(c.results[1].Type, RTYPE_SUSP);
  EXPECT_EQ(c.results[2].Type, RTYPE_WHITE);
  EXPECT_EQ(c.rpt.BlackCount, 1);
  EXPECT_EQ(c.rpt.SuspCount, 1);
  EXPECT_EQ(c.rpt.WhiteCount, 1);
  EXPECT_FALSE(c.rpt.CloudValid);
  EXPECT_EQ(c.rpt.RuleVersion, "7");
}

// Filtered files stay in the total and in the progress but yield no result: four files are
// counted, and a.php and c.PHP come out.
TEST_F(ScanRunTest, SkippedExtensionsCountAsProcessedWithoutResult) {
  tmp_.Write("www/a.php", "x");
  tmp_.Write("www/b.js", "x");
  tmp_.Write("www/c.PHP", "x");
  tmp_.Write("www/noext", "x");
  ScanOption opt;
  opt.IncludeExts = {".php"};
  auto scan = scanner_->NewScan(opt);
  Collected c = RunScan({(tmp_.path() / "www").string()}, opt);
  ASSERT_EQ(c.results.size(), 2u);
  EXPECT_EQ(fs::path(c.results[1].FileName).filename(), "c.PHP");
  EXPECT_EQ(c.percents.back(), 100);
  EXPECT_EQ(c.rpt.FileTotal, 4);
}

// Kept roots stay in the given order. /proc survives because the system check wants a slash after
// the name, and the shared-memory path is exempt from it. prog/data is dropped for lying inside
// the program directory, while the parent that contains that directory stays.
TEST_F(ScanRunTest, PreScanDropsSystemMissingAndOwnRoots) {
  auto scan = scanner_->NewScan({});
  auto* run = static_cast<NScan*>(scan->get());
  fs::create_directories(tmp_.path() / "prog/data");
  // Has to be set before PreScan, which filters the roots against it.
  run->SetProgramDir((tmp_.path() / "prog").string());
  std::string shm = "/dev/shm/qx-scan-run-test";
  fs::create_directories(shm);
  run->PreScan({"/proc/1", shm, "/proc", (tmp_.path() / "missing").string(), (tmp_.path() / "prog/data").string(),
                tmp_.path().string()});
  // Removed before the assertion, so the directory outside the fixture's tree goes away even when
  // the check fails.
  fs::remove_all(shm);
  EXPECT_EQ(run->dirs(), (std::vector<std::string>{shm, "/proc", tmp_.path().string()}));
}

TEST_F(ScanRunTest, RelativeRootsGiveRelativeNames) {
  tmp_.Write("site/x.php", "<?php eval($_POST[1]);");
  fs::path old = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the assertions,
  // one of which can leave the test early.
  fs::current_path(tmp_.path());
  Collected c = RunScan({"site"});
  fs::current_path(old);
  ASSERT_EQ(c.results.size(), 1u);
  EXPECT_EQ(c.results[0].FileName, "site/x.php");
}

TEST_F(ScanRunTest, ParallelRunGivesTheSameResultsInWalkOrder) {
  // Enough files of varied size that workers finish out of order.
  for (int i = 0; i < 300; ++i) {
    // The order of the tests matters for multiples of both 7 and 5: file 35 gets the eval body.
    std::string body = (i % 7 == 0) ? "<?php eval($_POST['a']);" : (i % 5 == 0) ? "base64_decode(" : "ok";
    // Spreads the sizes without randomness: files 1, 2 and 3 get 7919, 15838 and 3757 filler
    // bytes.
    body += std::string(static_cast<size_t>((i * 7919) % 20000), 'x');
    tmp_.Write("tree/d" + std::to_string(i % 9) + "/f" + std::to_string(i) + ".php", body);
  }
  std::string root = (tmp_.path() / "tree").string();
  ScanOption one;
  one.Workers = 1;
  ScanOption four;
  four.Workers = 4;
  Collected a = RunScan({root}, one);
  Collected b = RunScan({root}, four);
  ASSERT_EQ(a.results.size(), 300u);
  ASSERT_EQ(b.results.size(), a.results.size());
  for (size_t i = 0; i < a.results.size(); ++i) {
    EXPECT_EQ(a.results[i].FileName, b.results[i].FileName);
    EXPECT_EQ(a.results[i].Type, b.results[i].Type);
    EXPECT_EQ(a.results[i].MD5, b.results[i].MD5);
    EXPECT_EQ(a.results[i].Ssdeep, b.results[i].Ssdeep);
  }
  // Progress must match value for value, so it may not depend on which worker finishes first.
  EXPECT_EQ(a.percents, b.percents);
  EXPECT_EQ(a.rpt.BlackCount, b.rpt.BlackCount);
  EXPECT_EQ(a.rpt.Matched, b.rpt.Matched);
}

// Hands back the earlier result of every file it knows (as a changed-only
// rescan does) and notes which files were scanned afresh.
class CarryingGate final : public FileGate {
 public:
  using FileGate::Before;
  Pass Before(const std::string& path, const Seen& seen) override {
    Pass pass;
    if (seen.st == nullptr) ++unstated;
    auto it = earlier.find(path);
    // An unknown path gets the default Pass, which leaves the file to be scanned.
    if (it == earlier.end()) return pass;
    pass.action = Action::kCarried;
    const ScanResult& r = it->second;
    const bool plain = r.Rule.empty() && r.Type == RTYPE_WHITE;
    // When the scan wants just counts, a white file without a rule is handed over as a bare type.
    // Anything with a verdict to show needs the full result, copied so the map entry stays
    // untouched.
    if (seen.counts_only && plain)
      pass.carried_type = r.Type;
    else
      pass.carried = std::make_shared<ScanResult>(r);
    return pass;
  }
  void After(const std::string& path, const Pass&, const ScanResult&) override {
    // Workers may report at the same time, hence the lock. The order of fresh then depends on
    // timing, so the test sorts it before comparing.
    std::lock_guard lock(mu);
    fresh.push_back(path);
  }
  bool WantsStat() const override { return true; }
  int64_t ExpectedFiles() const override { return expected; }

  // Filled before the scan starts and only read during it, so it needs no lock.
  std::map<std::string, ScanResult> earlier;
  // The test replaces this with a count that is too low, to see progress recover from a wrong
  // estimate.
  int64_t expected = -1;
  std::atomic<int> unstated{0};
  std::mutex mu;
  std::vector<std::string> fresh;
};

// Files carried over settle on the walking thread, yet the output keeps the
// walk order, the counts and the progress of a run that scanned them all;
// the count taken from an earlier scan gives way to the true one.
TEST_F(ScanRunTest, CarriedFilesGiveTheResultsOfAFullRunInWalkOrder) {
  for (int i = 0; i < 120; ++i) {
    std::string body = (i % 7 == 0) ? "<?php eval($_POST['a']);" : (i % 5 == 0) ? "base64_decode(" : "ok";
    body += std::string(static_cast<size_t>((i * 7919) % 9000), 'x');
    tmp_.Write("tree/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".php", body);
  }
  tmp_.Write("tree/d0/skip.js", "x");
  const std::string root = (tmp_.path() / "tree").string();
  ScanOption opt;
  opt.IncludeExts = {".php"};
  const Collected full = RunScan({root}, opt);
  ASSERT_EQ(full.results.size(), 120u);
  for (int workers : {1, 3}) {
    auto gate = std::make_shared<CarryingGate>();
    std::vector<std::string> rescanned;
    // Indexes 4, 13, 22 and so on up to 112 are rescanned, 13 files in all; the other 107 are
    // carried. The contents do not change, so the full run's results remain the yardstick.
    for (size_t i = 0; i < full.results.size(); ++i) {
      // Every ninth file changed: scanned afresh, between carried ones.
      if (i % 9 == 4)
        rescanned.push_back(full.results[i].FileName);
      else
        gate->earlier[full.results[i].FileName] = full.results[i];
    }
    // The tree really holds 121 files, the skipped .js included. Progress must still rise without
    // stepping back and end at 100.
    gate->expected = 100;  // an earlier tree: fewer files
    ScanOption o = opt;
    o.Workers = workers;
    o.Gate = gate;
    const Collected c = RunScan({root}, o);
    // The pass-through stage sees only what it must forward or judge.
    std::vector<std::string> want, got;
    // White files that were carried show up in the counts alone. Carried hits and rescanned files,
    // white ones included, must still reach the output in walk order.
    for (const auto& r : full.results)
      if (r.Type != RTYPE_WHITE || !gate->earlier.count(r.FileName)) want.push_back(r.FileName);
    for (const auto& r : c.results) got.push_back(r.FileName);
    EXPECT_EQ(got, want) << workers;
    for (const auto& r : c.results) {
      if (r.Type == RTYPE_BLACK) {
        EXPECT_EQ(r.Rule, "php_eval_post");
      }
    }
    EXPECT_EQ(c.rpt.BlackCount, full.rpt.BlackCount);
    EXPECT_EQ(c.rpt.SuspCount, full.rpt.SuspCount);
    EXPECT_EQ(c.rpt.WhiteCount, full.rpt.WhiteCount);
    EXPECT_EQ(c.rpt.Matched, full.rpt.Matched);
    EXPECT_EQ(c.rpt.FileTotal, full.rpt.FileTotal);
    EXPECT_EQ(c.rpt.FileTotal, 121);
    // Asserted first, because back() on an empty vector is undefined.
    ASSERT_FALSE(c.percents.empty());
    EXPECT_EQ(c.percents.back(), 100);
    EXPECT_TRUE(std::is_sorted(c.percents.begin(), c.percents.end()));
    std::sort(gate->fresh.begin(), gate->fresh.end());
    std::sort(rescanned.begin(), rescanned.end());
    EXPECT_EQ(gate->fresh, rescanned);
    EXPECT_EQ(gate->unstated.load(), 0) << "the walk hands every file's status over";
  }
}

TEST_F(ScanRunTest, ReportWithoutCloudIsCloudInvalid) {
  auto scan = scanner_->NewScan({});
  EXPECT_EQ((*scan)->Report("scan_result", "{}", "v").ToString(), "cloud invalid");
}

// With no roots there is nothing to step through, yet consumers still get the closing 100.
TEST_F(ScanRunTest, EmptyRunStillEndsWithHundred) {
  Collected c = RunScan({});
  EXPECT_TRUE(c.results.empty());
  EXPECT_EQ(c.percents, std::vector<int64_t>{100});
  EXPECT_EQ(c.rpt.FileTotal, 0);
}

}  // namespace
}  // namespace qx::engine

namespace qx::engine {
namespace {

// Two scans in a row over one rule set: the first with a PHP decoder, a low
// fuzzy-hash threshold and four workers, the second with none of that. The
// rule set is the same object for both (shared, never copied or changed) and
// the second scan's policy and results owe nothing to the first.
TEST_F(ScanRunTest, SecondScanDoesNotInheritTheFirstsPolicy) {
  tmp_.Write("www/a.php", "<?php echo 'hello'; ?>");
  for (int i = 0; i < 20; ++i) tmp_.Write("www/n" + std::to_string(i) + ".txt", "plain");
  auto decoder = tmp_.Write("dec.sh", "#!/bin/sh\nprintf 'eval($_POST[1]);'\n");
  ::chmod(decoder.c_str(), 0755);
  const std::shared_ptr<const RuleSet> rules = scanner_->rules();
  // Counts the local pointer above as well. That pointer lives to the end of the test, so the
  // closing comparison is like for like.
  const long owners_before = rules.use_count();

  // Holds the options of one scan and what its policy and its verdict on a.php should be. Running
  // the first setup again after the second shows that nothing leaks in either direction.
  struct Case {
    const char* name;
    ScanOption opt;
    bool decoder;
    int64_t threshold;
    RTYPE php_type;
  };
  ScanOption first;
  first.PHPBin = decoder.string();
  first.MinSsdeepThresHold = 40;
  first.Workers = 4;
  // Leaves the decoder and the threshold at their defaults, which the table expects to be no
  // decoder and 90.
  ScanOption second;
  second.Workers = 1;
  const Case cases[] = {
      {"first", first, true, 40, RTYPE_BLACK},
      {"second", second, false, 90, RTYPE_WHITE},
      {"first again", first, true, 40, RTYPE_BLACK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanOption opt = c.opt;
    opt.CacheName = (tmp_.path() / "no-cache.db").string();
    auto scan = scanner_->NewScan(opt);
    ASSERT_TRUE(scan.ok());
    const ScanPolicy& policy = static_cast<NScan&>(**scan).policy();
    EXPECT_EQ(policy.php_decoder != nullptr, c.decoder);
    EXPECT_EQ(policy.ssdeep_threshold, c.threshold);
    EXPECT_EQ(scanner_->rules(), rules);
    (*scan)->PreScan({(tmp_.path() / "www").string()});
    std::map<std::string, RTYPE> types;
    std::jthread runner([&] {
      (*scan)->Run();
      (*scan)->Close();
    });
    // Progress is thrown away here but still has to be drained. This thread is declared after
    // scan, so its destructor joins it before the scan is destroyed.
    std::jthread percent([&] {
      while ((*scan)->Percent().Pop()) {
      }
    });
    while (auto r = (*scan)->Output().Pop()) types[fs::path((*r)->FileName).filename().string()] = (*r)->Type;
    runner.join();
    EXPECT_EQ(types["a.php"], c.php_type);
    // One PHP file and 20 text files. Keying by bare file name works because the names are unique
    // in this tree.
    EXPECT_EQ(types.size(), 21u);
  }
  // Every worker's scanner has let go of the set again.
  EXPECT_EQ(rules.use_count(), owners_before);
}

}  // namespace
}  // namespace qx::engine

namespace qx::engine {
namespace {

// Roots that overlap (the same directory written another way, a directory
// inside another, a link to one, a file inside one) are walked once, as part
// of the outermost root, whatever their order.
TEST_F(ScanRunTest, OverlappingRootsAreScannedOnce) {
  tmp_.Write("u/2024/a.php", "<?php eval($_POST['a']);");
  tmp_.Write("u/b.php", "<?php echo 1;");
  tmp_.Write("v/c.php", "<?php echo 2;");
  fs::create_symlink(tmp_.path() / "u", tmp_.path() / "link");
  const std::string u = (tmp_.path() / "u").string();
  const std::string v = (tmp_.path() / "v").string();
  // Among spellings of the same directory the first one given is kept: u wins over u with a slash,
  // and the link wins over its target. A directory listed after something inside it still replaces
  // that entry, and the remaining roots keep their order.
  const struct {
    std::vector<std::string> roots;
    std::vector<std::string> dirs;
  } cases[] = {
      {{u, u + "/2024", u + "/"}, {u}},
      {{u + "/2024", u}, {u}},
      {{(tmp_.path() / "link").string(), u, v}, {(tmp_.path() / "link").string(), v}},
      {{u + "/b.php", v, u}, {v, u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roots[0]);
    auto scan = scanner_->NewScan({});
    ASSERT_TRUE(scan.ok());
    auto* run = static_cast<NScan*>(scan->get());
    EXPECT_TRUE(run->PreScan(c.roots).ok());
    EXPECT_EQ(run->dirs(), c.dirs);
  }
  Collected c = RunScan({u, u + "/2024", v, u + "/"});
  // a.php, b.php and c.php once each, although a.php can be reached through three of the four
  // roots.
  EXPECT_EQ(c.rpt.FileTotal, 3);
  EXPECT_EQ(c.results.size(), 3u);
}

// Unusable roots are dropped with their reason; when none is left the scan
// says so instead of reporting an empty success.
TEST_F(ScanRunTest, NoUsableRootIsAnError) {
  // An empty list is accepted, and one usable root is enough for success. Failure takes a list in
  // which each root was dropped.
  const struct {
    std::vector<std::string> roots;
    bool ok;
  } cases[] = {
      {{}, true},
      {{(tmp_.path() / "missing").string()}, false},
      {{(tmp_.path() / "missing").string(), "/proc/1"}, false},
      {{(tmp_.path() / "missing").string(), tmp_.path().string()}, true},
  };
  for (const auto& c : cases) {
    auto scan = scanner_->NewScan({});
    ASSERT_TRUE(scan.ok());
    Status st = (*scan)->PreScan(c.roots);
    EXPECT_EQ(st.ok(), c.ok) << st.ToString();
    if (!c.ok) {
      EXPECT_TRUE(st.IsInvalidArgument());
      // The message must carry the path and the system's reason, also when another root was
      // dropped for a different cause.
      EXPECT_NE(st.ToString().find("missing: No such file or directory"), std::string::npos) << st.ToString();
    }
  }
}

}  // namespace
}  // namespace qx::engine
