// What administrators script against, end to end with the built binary:
// findings on the console, -quiet, -json, -exit-code, exclusions, the size
// limit, -incremental rescans, -syslog and --version.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/run_process.h"
#include "support/sqlite_rows.h"
#include "support/test_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

// Runs a copy of the built program in a temporary directory and checks its exit status, output
// streams, report files, log datagrams and database rows against each other. Each test writes a
// small tree, starts scans through the fixture's Qx and then reads what the run left behind. A
// scan's rows stand in data.db beside the copied binary and give way to those of the next scan, so
// results to be compared later must be queried before scanning again. The incremental tests lean
// on this: they take the rows of a rescan, run a plain scan over the same tree and expect equal
// rows.
const char kShell[] = "<?php @eval($_POST['cmd']); ?>";
// Expected to end up in tbl_s with the verdict "suspicious"; kShell goes to tbl_b as "black", and
// kClean leaves no finding row but counts as white in the summary.
const char kSuspicious[] = "<?php chmod($_GET['f'], 0777); ?>";
const char kClean[] = "<?php echo 'hello'; ?>";

// A trailing newline adds no empty element: "a\nb\n" gives two lines and empty text gives none.
// Blank lines in between are kept, so stray output shows up in the size and equality checks.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class AdminE2ETest : public testing::Test {
 protected:
  // The program keeps data.db, qx.yml and incremental.db beside its own binary. Running a private
  // copy gives each test a fresh set, where running the built binary in place would carry state
  // from one test to the next.
  void SetUp() override {
    fs::create_directories(bin_dir());
    fs::copy_file(test::QxBinary(), bin_dir() / "qx");
  }
  fs::path bin_dir() const { return tmp_.path() / "bin"; }
  fs::path db() const { return bin_dir() / "data.db"; }

  test::ProcessResult Qx(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = {(bin_dir() / "qx").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    test::RunOptions opts;
    // Port 1 on the loopback address stands for a cloud service that cannot be reached, so these
    // tests depend on no network. The language is fixed because the tests compare message text.
    opts.env = {{"QX_LANG", "en-US"}, {"QX_CLOUD_DOMAIN", "http://127.0.0.1:1"}};
    // Inserting does not replace keys already present: env can add variables such as
    // QX_SYSLOG_SOCKET, but cannot override the two set above.
    opts.env.insert(env.begin(), env.end());
    // Targets are given relative to this directory, which is why stored and printed paths read
    // "www/..." and can be compared literally.
    opts.cwd = tmp_.path().string();
    return test::RunProcess(argv, opts);
  }
  std::vector<std::string> Query(const std::string& sql) { return test::QueryRows(db(), sql); }
  // Every row of the two finding tables with the rule names, as stored.
  std::vector<std::string> FindingRows() {
    // The left join keeps a finding that has no rule row, so a lost rule name shows as a
    // difference instead of hiding the finding. The id is part of the row and of the ordering, so
    // two scans compare equal only if they also stored their findings in the same order.
    auto rows = Query(
        "SELECT 'b', b.id, stype, jtype, ctype, suggest_op, lang, size, filepath, md5hash, description, "
        "malicious_data, r.rule FROM tbl_b b LEFT JOIN finding_rule r ON r.tbl='tbl_b' AND r.row_id=b.id ORDER BY b.id");
    auto s = Query(
        "SELECT 's', s.id, stype, jtype, ctype, suggest_op, lang, size, filepath, md5hash, description, "
        "malicious_data, r.rule FROM tbl_s s LEFT JOIN finding_rule r ON r.tbl='tbl_s' AND r.row_id=s.id ORDER BY s.id");
    rows.insert(rows.end(), s.begin(), s.end());
    return rows;
  }
  std::vector<nlohmann::json> JsonLines(const fs::path& p) {
    std::vector<nlohmann::json> out;
    // A line that is not valid JSON makes parse throw, which fails the test.
    for (const auto& line : Lines(test::ReadFile(p))) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  test::TempDir tmp_;
};

TEST_F(AdminE2ETest, FindingsAreNamedAfterTheSummaryAndQuietPrintsOnlyThem) {
  tmp_.Write("www/index.php", kClean);
  tmp_.Write("www/up/shell.php", kShell);
  tmp_.Write("www/inc.php", kSuspicious);
  auto r = Qx({"scan", "www"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Rule name and description are read back from the database instead of being written out here,
  // so the test survives changes to the rule texts. Row 1 is the sole black finding of this tree.
  auto rule = Query("SELECT rule FROM finding_rule WHERE tbl='tbl_b' AND row_id=1");
  ASSERT_EQ(rule.size(), 1u);
  ASSERT_FALSE(rule[0].empty());
  auto desc = Query("SELECT description FROM tbl_b WHERE id=1");
  // The verdict is padded to a common width: "black" plus six spaces and "suspicious" plus one
  // both take 11 characters, so the paths line up.
  const std::string black_line = "black      www/up/shell.php  " + rule[0] + "  " + desc[0];
  const size_t table = r.out.find("TOTAL");
  const size_t line = r.out.find(black_line);
  ASSERT_NE(line, std::string::npos) << r.out;
  // If "TOTAL" is missing, table is npos and no position can be greater, so a lost summary fails
  // here as well.
  EXPECT_GT(line, table) << "listed after the summary";
  EXPECT_EQ(r.out.find("suspicious www/inc.php"), std::string::npos) << "suspicious ones only with -suspicious";
  ASSERT_EQ(Query("SELECT filepath FROM tbl_s"), std::vector<std::string>{"www/inc.php"});
  auto srule = Query("SELECT rule FROM finding_rule WHERE tbl='tbl_s' AND row_id=1");
  ASSERT_EQ(srule.size(), 1u);

  auto quiet = Qx({"scan", "-quiet", "-suspicious", "www"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  // Black comes before suspicious here, although the walk reaches inc.php first. The rule names
  // were read after the first scan, so the second one must arrive at the same ones.
  std::vector<std::string> expected = {
      black_line, "suspicious www/inc.php  " + srule[0] + "  " + Query("SELECT description FROM tbl_s")[0]};
  EXPECT_EQ(Lines(quiet.out), expected);
  // The cloud address is unreachable in this run too, and that must not cause a message.
  EXPECT_EQ(quiet.err, "") << "an offline scan under cron mails nothing but findings";
}

TEST_F(AdminE2ETest, ExitStatusReportsFindingsOnlyWhenAsked) {
  tmp_.Write("black/a.php", kClean);
  tmp_.Write("black/s.php", kShell);
  tmp_.Write("black/i.php", kSuspicious);
  tmp_.Write("susp/i.php", kSuspicious);
  tmp_.Write("clean/a.php", kClean);
  // The directory "black" holds a file of each kind, so status 3 also shows that black outranks
  // suspicious. Without -exit-code, findings leave the status at 0. Failures keep their own codes
  // even with the flag: 2 for a bad size or unknown flag, 1 for a report whose directory does not
  // exist.
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"scan", "-exit-code", "black"}, 3},
      {{"scan", "-exit-code", "susp"}, 4},
      {{"scan", "-exit-code", "clean"}, 0},
      {{"scan", "-exit-code"}, 0},
      {{"scan", "black"}, 0},
      {{"scan", "susp"}, 0},
      {{"scan", "-exit-code", "-quiet", "black", "clean"}, 3},
      {{"scan", "-exit-code", "-max-size", "10X", "black"}, 2},
      {{"scan", "-exit-code", "-no-such-flag", "black"}, 2},
      {{"scan", "-exit-code", "-json", (tmp_.path() / "missing" / "x.json").string(), "black"}, 1},
  };
  // The cases share one installation, so data.db still holds the findings of the case before. The
  // clean directory must give 0 even right after scans that found something.
  for (const auto& c : cases) {
    auto r = Qx(c.args);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << "\n" << r.out << r.err;
  }
}

TEST_F(AdminE2ETest, JsonReportHoldsEveryFindingAndTheSummary) {
  tmp_.Write("www/index.php", kClean);
  tmp_.Write("www/up/shell.php", kShell);
  tmp_.Write("www/inc.php", kSuspicious);
  tmp_.Write("www/style.css", "body{}");
  tmp_.Write("www/cache/c.php", kShell);
  const fs::path out = tmp_.path() / "report.jsonl";
  auto r = Qx({"scan", "-json", out.string(), "-exclude", "*/cache/*", "www"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = JsonLines(out);
  // Two findings and the closing summary; the excluded c.php and the stylesheet get no line of
  // their own.
  ASSERT_EQ(lines.size(), 3u) << test::ReadFile(out);

  // Findings in walk order (inc.php before up/shell.php), field by field
  // against what data.db holds.
  auto black = test::QueryColumns(db(), "SELECT filepath, size, md5hash, description FROM tbl_b");
  auto susp = test::QueryColumns(db(), "SELECT filepath, size, md5hash, description FROM tbl_s");
  ASSERT_EQ(black.size(), 1u);
  ASSERT_EQ(susp.size(), 1u);
  // Pairs each expected report line with its database row, in the order of the report. The row
  // columns are those of the queries above: path, size, md5, description.
  struct Want {
    std::vector<std::string> row;
    std::string verdict, table;
  } wants[] = {{susp[0], "suspicious", "tbl_s"}, {black[0], "black", "tbl_b"}};
  for (size_t i = 0; i < 2; ++i) {
    const auto& j = lines[i];
    const auto& w = wants[i];
    EXPECT_EQ(j["type"], "finding");
    EXPECT_EQ(j["path"], w.row[0]);
    EXPECT_EQ(j["member"], "");
    EXPECT_EQ(j["verdict"], w.verdict);
    EXPECT_EQ(j["rule"], Query("SELECT rule FROM finding_rule WHERE tbl='" + w.table + "'")[0]);
    EXPECT_EQ(j["description"], w.row[3]);
    EXPECT_EQ(j["language"], "php");
    // The row holds the size as text while the report holds a number, so the number is converted
    // for the comparison.
    EXPECT_EQ(std::to_string(j["size"].get<int64_t>()), w.row[1]);
    EXPECT_EQ(j["md5"], w.row[2]);
    EXPECT_EQ(j["source"], "rule");
    // Without this check an empty list would let the loop below pass with nothing compared.
    ASSERT_FALSE(j["matches"].empty());
    const std::string body = test::ReadFile(tmp_.path() / w.row[0]);
    for (const auto& m : j["matches"]) {
      const std::string text = m["text"];
      // Offsets count bytes from the start of the file as it lies on disk, and the reported text
      // must be found exactly there.
      EXPECT_EQ(body.substr(m["offset"].get<size_t>(), text.size()), text) << m.dump();
    }
  }
  EXPECT_EQ(lines[1]["size"], std::string(kShell).size());
  const auto& s = lines[2];
  EXPECT_EQ(s["type"], "summary");
  EXPECT_EQ(s["black"], 1);
  EXPECT_EQ(s["suspicious"], 1);
  EXPECT_EQ(s["white"], 1);
  // Counts skipped files as well: three scanned, one excluded and one left out by its extension.
  EXPECT_EQ(s["files"], 5);
  EXPECT_EQ(s["skipped"]["excluded"], 1);
  EXPECT_EQ(s["skipped"]["too_large"], 0);
  EXPECT_EQ(s["skipped"]["extension"], 1);  // style.css by the default qx.yml
  // Sums the three scanned files; the skipped c.php and style.css add nothing.
  EXPECT_EQ(s["bytes"], std::string(kClean).size() + std::string(kShell).size() + std::string(kSuspicious).size());
  // With nothing to report the field is an empty object, not null or absent.
  EXPECT_EQ(s["not_scanned"], nlohmann::json::object());
  EXPECT_EQ(s["interrupted"], false);
  EXPECT_EQ(s["incremental"], false);
  EXPECT_EQ(s["carried_over"], 0);
  EXPECT_EQ(s["cloud"], false);
  EXPECT_EQ(s["app_version"], Query("SELECT appver FROM tbl_summary")[0]);
  EXPECT_EQ(s["rule_version"], Query("SELECT rulever FROM tbl_summary")[0]);
  EXPECT_GE(s["duration_seconds"].get<double>(), 0.0);

  // Hands the report and its published schema to a separate script, so a change to the JSON fields
  // has to be made in the schema file too.
  auto check = test::RunProcess({"/usr/bin/python3", (test::SourceDir() / "tests/e2e/check_json_lines.py").string(),
                                 (test::SourceDir() / "doc/json-report.schema.json").string(), out.string()});
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  // "-": standard output carries the JSON lines and nothing else.
  auto to_stdout = Qx({"scan", "-json", "-", "-exclude", "*/cache/*", "www"});
  ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
  auto stdout_lines = Lines(to_stdout.out);
  ASSERT_EQ(stdout_lines.size(), 3u) << to_stdout.out;
  // The summary line is left out of the comparison because it carries the duration, which differs
  // from run to run.
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(nlohmann::json::parse(stdout_lines[i]), lines[i]);
}

TEST_F(AdminE2ETest, ExclusionsAndSizeLimitFromFlagsAndSettings) {
  tmp_.Write("www/ok.php", kShell);
  tmp_.Write("www/a/cache/x.php", kShell);
  tmp_.Write("www/node_modules/m/y.php", kShell);
  // 30 bytes of script and 3000 spaces make 3030 bytes: above the 2K limit, below the 1M used at
  // the end.
  tmp_.Write("www/big.php", std::string(kShell) + std::string(3000, ' '));
  auto r = Qx({"scan", "-exclude", "*/cache/*", "-exclude", "*/node_modules/*", "-max-size", "2K", "www"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Query("SELECT filepath FROM tbl_b"), std::vector<std::string>{"www/ok.php"});
  // The two excluded are cache/x.php and node_modules/m/y.php; big.php is the one over the limit.
  EXPECT_NE(r.out.find("[*] skipped 2 excluded and 1 larger than the size limit"), std::string::npos) << r.out;

  // The same from qx.yml (written by the first run; keys added by hand).
  std::string yml = test::ReadFile(bin_dir() / "qx.yml");
  EXPECT_EQ(yml.find("exclude_paths"), std::string::npos) << "the default file stays as it was";
  std::ofstream(bin_dir() / "qx.yml", std::ios::app) << "exclude_paths:\n  - \"*/cache/*\"\n  - \"node_modules/*\"\n"
                                                    << "max_size: 2k\n";
  auto c = Qx({"scan", "www"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(Query("SELECT filepath FROM tbl_b"), std::vector<std::string>{"www/ok.php"});
  // A flag wins over the setting.
  auto f = Qx({"scan", "-max-size", "1M", "www"});
  ASSERT_EQ(f.status, 0) << f.err;
  // Only big.php comes back. The flag replaces the size limit, while the exclusions from qx.yml
  // stay in force.
  EXPECT_EQ(Query("SELECT filepath FROM tbl_b ORDER BY filepath"),
            (std::vector<std::string>{"www/big.php", "www/ok.php"}));
}

TEST_F(AdminE2ETest, IncrementalRescanGivesTheRowsOfAFullScan) {
  for (int i = 0; i < 60; ++i) {
    // The test for 7 comes first, so i = 0, divisible by both, is black. Appending the index gives
    // the files distinct contents and hashes.
    const std::string body = i % 7 == 0 ? kShell : i % 11 == 0 ? kSuspicious : kClean;
    tmp_.Write("www/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".php", body + std::to_string(i));
  }
  // Files younger than a second are never remembered; let the tree settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const fs::path json = tmp_.path() / "r.jsonl";
  // Reads the report of the latest incremental run. The plain scans in full() write no report, so
  // they do not disturb it.
  auto summary = [&] { return JsonLines(json).back(); };
  auto incremental = [&](const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"scan", "-incremental", "-json", json.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("www");
    auto r = Qx(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  };
  auto full = [&] {
    auto r = Qx({"scan", "www"});
    EXPECT_EQ(r.status, 0) << r.err;
    return FindingRows();
  };

  auto first = incremental();
  EXPECT_NE(first.out.find("[*] incremental: full scan (no previous state)"), std::string::npos) << first.out;
  EXPECT_EQ(summary()["carried_over"], 0);
  ASSERT_TRUE(fs::exists(bin_dir() / "incremental.db"));
  // The state file must be readable and writable by its owner and by nobody else.
  EXPECT_EQ(fs::status(bin_dir() / "incremental.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto rows = FindingRows();
  // Multiples of 7 below 60 are 0, 7, ... 56, nine in number; of the multiples of 11, the five
  // from 11 to 55 remain.
  ASSERT_EQ(rows.size(), 9u + 5u);  // i % 7 == 0 black, the other i % 11 == 0 suspicious

  auto second = incremental();
  EXPECT_NE(second.out.find("[*] incremental: 60 files known from the last complete scan"), std::string::npos)
      << second.out;
  EXPECT_EQ(summary()["carried_over"], 60);
  EXPECT_EQ(FindingRows(), rows);
  // A plain scan reads the files anew, so equality shows that carrying results over loses and
  // alters nothing.
  EXPECT_EQ(full(), rows);

  // Add, modify, delete, rename, chmod.
  tmp_.Write("www/new.php", kShell);
  tmp_.Write("www/d1/f1.php", kShell);                 // clean -> black
  fs::remove(tmp_.path() / "www/d0/f0.php");           // a black one goes
  fs::rename(tmp_.path() / "www/d3/f7.php", tmp_.path() / "www/d3/moved.php");
  // Neither content nor name changes here, only the permissions, and that is enough for the file
  // to be read again.
  fs::permissions(tmp_.path() / "www/d2/f14.php", fs::perms::owner_read | fs::perms::owner_write);
  incremental();
  const auto changed = FindingRows();
  EXPECT_EQ(summary()["carried_over"], 60 - 4);  // f1 (modified), f7 (renamed), f14 (chmod); f0 gone
  EXPECT_EQ(full(), changed);
  EXPECT_NE(changed, rows);
  // Files changed just now were scanned but not remembered: the next rescan
  // reads them again, and the results still match.
  incremental();
  // The tree again has 60 files, as new.php makes up for f0.php. Four of them (new.php, f1.php,
  // moved.php, f14.php) were too young to be remembered by the run before, which leaves 56.
  EXPECT_EQ(summary()["carried_over"], 56);
  EXPECT_EQ(FindingRows(), changed);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Two runs are needed: the first reads the four files, now old enough, and remembers them; the
  // second can then carry over the full 60.
  incremental();
  incremental();
  EXPECT_EQ(summary()["carried_over"], 60);
  EXPECT_EQ(FindingRows(), changed);

  // Another program (or rule set): the state is dropped, everything is read.
  fs::last_write_time(bin_dir() / "qx", fs::file_time_type::clock::now());
  // The binary's bytes are unchanged and only its modification time moved, yet that counts as
  // another program.
  auto rebuilt = incremental();
  EXPECT_NE(rebuilt.out.find("[*] incremental: full scan (rule set, program or options changed)"),
            std::string::npos)
      << rebuilt.out;
  EXPECT_EQ(summary()["carried_over"], 0);
  EXPECT_EQ(FindingRows(), changed);
  // So do other options that change a file's result.
  incremental();
  // Shows that the state is whole again, so the drop to 0 in the next run is due to -deep.
  EXPECT_EQ(summary()["carried_over"], 60);
  incremental({"-deep"});
  EXPECT_EQ(summary()["carried_over"], 0);
}

// A rescan takes its progress count from the state instead of walking the
// tree twice; the stored summary still counts the tree as it is now, and a
// damaged state only means a full scan with the same rows.
TEST_F(AdminE2ETest, IncrementalRescanCountsTheTreeAsItIsAndSurvivesADamagedState) {
  for (int i = 0; i < 12; ++i)
    tmp_.Write("www/f" + std::to_string(i) + ".php", (i % 4 == 0 ? std::string(kShell) : kClean) + std::to_string(i));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string counts = "SELECT bcount, scount, wcount, fcount FROM tbl_summary";
  // Returns the finding rows together with the summary counts, so one comparison covers both.
  auto scan = [&](bool incremental) {
    auto r = Qx(incremental ? std::vector<std::string>{"scan", "-incremental", "www"}
                            : std::vector<std::string>{"scan", "www"});
    EXPECT_EQ(r.status, 0) << r.err;
    return std::make_pair(FindingRows(), Query(counts));
  };
  scan(true);
  // Three more files, one fewer: the state's count is stale now.
  for (int i = 12; i < 15; ++i) tmp_.Write("www/g" + std::to_string(i) + ".php", kShell);
  fs::remove(tmp_.path() / "www/f3.php");
  // Lets the three new files grow old enough to be remembered.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const auto rescan = scan(true);
  const auto full = scan(false);
  EXPECT_EQ(rescan, full);
  ASSERT_EQ(full.second.size(), 1u);
  // Black: f0, f4, f8 and the three new files, 6. Suspicious: none. White: nine minus the removed
  // f3, 8. That makes 14 files.
  EXPECT_EQ(full.second[0], "6|0|8|14");

  // Damaged: cut short.
  const fs::path state = bin_dir() / "incremental.db";
  scan(true);
  const auto size = fs::file_size(state);
  // Makes sure that cutting 7 bytes below leaves a shortened file rather than an empty one.
  ASSERT_GT(size, 16u);
  fs::resize_file(state, size - 7);
  auto r = Qx({"scan", "-incremental", "www"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[*] incremental: full scan (damaged state file)"), std::string::npos) << r.out;
  EXPECT_EQ(std::make_pair(FindingRows(), Query(counts)), full);
  // That scan wrote a sound state again.
  auto next = Qx({"scan", "-incremental", "www"});
  EXPECT_NE(next.out.find("[*] incremental: 14 files known from the last complete scan"), std::string::npos)
      << next.out;
  EXPECT_EQ(std::make_pair(FindingRows(), Query(counts)), full);
}

// A datagram socket of the test's own, standing in for /dev/log or journald.
class LogSocket {
 public:
  explicit LogSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // 200000 microseconds: a receive that finds nothing gives up after 0.2 seconds, which is how
    // ReceiveAll comes to an end.
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~LogSocket() { ::close(fd_); }
  // Call it after the scan has ended: the entries wait in the socket's queue until then. A
  // datagram socket keeps message boundaries, so each receive yields one whole entry, and the loop
  // stops at the timeout.
  std::vector<std::string> ReceiveAll() {
    std::vector<std::string> out;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.emplace_back(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_;
};

TEST_F(AdminE2ETest, SyslogGetsOneEntryPerFindingAndTheSummary) {
  tmp_.Write("www/up/shell.php", kShell);
  tmp_.Write("www/inc.php", kSuspicious);
  tmp_.Write("www/index.php", kClean);
  {
    const std::string path = (tmp_.path() / "devlog").string();
    // The socket must be bound before the scan starts, since the program sends to this path.
    LogSocket sock(path);
    auto r = Qx({"scan", "-syslog", "-quiet", "www"}, {{"QX_SYSLOG_SOCKET", path}});
    ASSERT_EQ(r.status, 0) << r.err;
    auto got = sock.ReceiveAll();
    ASSERT_EQ(got.size(), 3u);
    // The number is facility times 8 plus severity. Daemon is 3, so warning (4) gives 28, error
    // (3) gives 27 and info (6) gives 30. Searching backwards from position 0 tests for a prefix.
    EXPECT_EQ(got[0].rfind("<28>1 ", 0), 0u) << got[0];  // daemon.warning
    EXPECT_NE(got[0].find(" qx "), std::string::npos);
    EXPECT_NE(got[0].find(" finding [qx_finding@32473 verdict=\"suspicious\" path=\"www/inc.php\" member=\"\" rule=\""),
              std::string::npos)
        << got[0];
    EXPECT_EQ(got[1].rfind("<27>1 ", 0), 0u) << got[1];  // daemon.err
    EXPECT_NE(got[1].find("verdict=\"black\" path=\"www/up/shell.php\""), std::string::npos) << got[1];
    EXPECT_NE(got[1].find("md5=\"" + Query("SELECT md5hash FROM tbl_b")[0] + "\""), std::string::npos);
    EXPECT_EQ(got[2].rfind("<30>1 ", 0), 0u) << got[2];  // daemon.info
    EXPECT_NE(got[2].find(" summary [qx_summary@32473 black=\"1\" suspicious=\"1\" files=\"3\" skipped=\"0\""),
              std::string::npos)
        << got[2];
  }
  {
    const std::string path = (tmp_.path() / "journal").string();
    LogSocket sock(path);
    auto r = Qx({"scan", "-syslog", "www"}, {{"QX_JOURNAL_SOCKET", path}});
    ASSERT_EQ(r.status, 0) << r.err;
    auto got = sock.ReceiveAll();
    ASSERT_EQ(got.size(), 3u);
    // The journal form is one NAME=value field per line, and the expected text also fixes the
    // order of these fields.
    EXPECT_NE(got[1].find("QX_VERDICT=black\nQX_PATH=www/up/shell.php\n"), std::string::npos) << got[1];
    EXPECT_NE(got[2].find("QX_EVENT=summary\nQX_BLACK=1\nQX_SUSPICIOUS=1\n"), std::string::npos) << got[2];
  }
  // Nobody listening: the scan still succeeds and says so once.
  auto r = Qx({"scan", "-syslog", "www"}, {{"QX_SYSLOG_SOCKET", (tmp_.path() / "nobody").string()}});
  // A missing log socket must not turn a successful scan into a failure.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("[syslog] send to"), std::string::npos) << r.err;
}

TEST_F(AdminE2ETest, VersionFlagAnswersAtOnce) {
  auto r = Qx({"--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Checks the fixed start of the line; what follows the last dot depends on the build.
  EXPECT_EQ(r.out.rfind("qx 1.8.3 qx#linux-amd64.", 0), 0u) << r.out;
  EXPECT_EQ(Lines(r.out).size(), 1u);
}

}  // namespace
}  // namespace qx
