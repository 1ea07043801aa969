/*
 * Checks what the scan command prints and exports after a scan, how it settles the number of
 * workers, and how it spots a scan in raw arguments. The dump tests run no scan: they write
 * findings to a database, hand the command a matching summary and compare the console text with
 * the CSV file. The table is drawn from the summary and the CSV rows from the database, so a test
 * has to keep the two in step itself. The remaining tests are tables of inputs and results for
 * free functions.
 */
#include "app/scan_cmd.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/process_values.h"
#include "store/sqlite_db.h"
#include "support/test_support.h"

namespace qx::app {
namespace {

namespace fs = std::filesystem;

// Findings differ only in type and path. The MD5 has the 32 characters of a hex digest and is the
// same in all of them, so equal digests must not merge rows in the export.
ScanResult Found(RTYPE type, const std::string& path) {
  ScanResult r;
  r.Type = type;
  r.FileName = path;
  r.MD5 = std::string(32, 'a');
  r.Description = "PHP一句话木马";
  return r;
}

class DumpTest : public testing::Test {
 protected:
  // Has to run before Store and Dump, because the database path comes from these process-wide
  // values. An executable directly in the temporary directory gives the plain layout, which puts
  // data.db there too, next to result.csv.
  void SetUp() override {
    ProcessValues v = ComputeProcessValues((tmp_.path() / "qx").string(), nullptr);
    SetProcessValues(v);
  }
  // Stores `black` and `susp` results the way the scan command does.
  void Store(int black, int susp) {
    // The results go in as one transaction between BeginWrite and CommitWrite. A failing ASSERT
    // here leaves only Store; the calling test still runs on.
    auto w = store::NewSQLiteWriter(Values().dbPath);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->BeginWrite().ok());
    for (int i = 0; i < black; ++i) ASSERT_TRUE((*w)->WriteBlack(Found(RTYPE_BLACK, "b" + std::to_string(i))).ok());
    for (int i = 0; i < susp; ++i) ASSERT_TRUE((*w)->WriteSusp(Found(RTYPE_SUSP, "s" + std::to_string(i))).ok());
    ASSERT_TRUE((*w)->CommitWrite().ok());
    (*w)->Close();
  }
  std::string Dump(const ScanRpt& rpt, bool cloudValid, Status* st = nullptr) {
    std::ostringstream out;
    Console console(out, false);
    ScanCmd cmd(false, console);
    // Takes the place of a scan: the counts and the cloud state are set directly before Dump reads
    // them.
    cmd.SetSummaryForTest(rpt, cloudValid);
    Status s = cmd.Dump(csv_path());
    if (st) *st = s;
    return out.str();
  }
  std::string csv_path() const { return (tmp_.path() / "result.csv").string(); }
  // Counts line ends, so it holds only while no field contains a newline and the last record ends
  // with one. A file with just the header gives 0.
  int CsvRecords() const {
    std::string csv = test::ReadFile(csv_path());
    return static_cast<int>(std::count(csv.begin(), csv.end(), '\n')) - 1;  // minus the header
  }
  test::TempDir tmp_;
};

TEST_F(DumpTest, CloudValidExportsEverything) {
  Store(2, 3);
  ScanRpt rpt;
  // JbCount shows up in the middle column of the BLACK row and is not added to the total, which is
  // 2 + 3 = 5.
  rpt.BlackCount = 2;
  rpt.JbCount = 1;
  rpt.SuspCount = 3;
  std::string out = Dump(rpt, true);
  EXPECT_NE(out.find("| BLACK    |        1 |      2 |"), std::string::npos) << out;
  EXPECT_NE(out.find("| SUSPIOUS |        0 |      3 |"), std::string::npos);
  EXPECT_NE(out.find("|  TOTAL   |   5    |"), std::string::npos);
  EXPECT_NE(out.find("[*] detail result save to result.csv in current directory\n"), std::string::npos);
  EXPECT_EQ(out.find("cloud service is not valid"), std::string::npos);
  EXPECT_EQ(CsvRecords(), 5);
}

TEST_F(DumpTest, WithoutCloudOnlyBlackIsExportedAfterTheRedNotice) {
  Store(2, 3);
  ScanRpt rpt;
  rpt.BlackCount = 2;
  rpt.SuspCount = 3;
  std::string out = Dump(rpt, false);
  size_t saved = out.find("[*] detail result save to result.csv");
  size_t notice = out.find("[*] cloud service is not valid, check you network, result will show confirmed webshell only!");
  ASSERT_NE(notice, std::string::npos);
  // Also fails if the saved line is missing, since npos is the largest size_t and cannot be less
  // than the notice's position.
  EXPECT_LT(saved, notice);
  EXPECT_EQ(CsvRecords(), 2);

  // With suspicious results only, nothing may be exported without the cloud, yet the file is still
  // rewritten: a UTF-8 byte order mark and the header line remain.
  Store(0, 3);
  rpt.BlackCount = 0;
  Dump(rpt, false);
  EXPECT_EQ(test::ReadFile(csv_path()), "\xEF\xBB\xBF序号,类型,路径\n");
}

// With all counts at zero no export is written at all, unlike the header-only file of a scan that
// found just suspicious files.
TEST_F(DumpTest, NothingFoundLeavesAnOldExportInPlace) {
  Store(0, 0);
  tmp_.Write("result.csv", "old");
  std::string out = Dump(ScanRpt{}, true);
  EXPECT_NE(out.find("[*] none webshell was found, congratulations! keep going!"), std::string::npos);
  EXPECT_EQ(test::ReadFile(csv_path()), "old");
}

// Store is not called, so there is no database to read. The table needs only the summary and is
// printed before the export fails, and the failure leaves no CSV file behind.
TEST_F(DumpTest, UnreadableDatabaseIsReturnedAfterTheTable) {
  ScanRpt rpt;
  rpt.BlackCount = 1;
  Status st;
  std::string out = Dump(rpt, true, &st);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(out.find("TOTAL"), std::string::npos);
  EXPECT_FALSE(fs::exists(csv_path()));
}

// The flag first, then the environment; a value that is not a positive whole
// number is an error naming where it came from, never a silent default.
TEST(ScanWorkersTest, FlagThenEnvironment) {
  // A given flag decides alone: "abc" in the environment does no harm beside the flag 4, while a
  // bad flag is an error even when the environment holds a good 3. With neither set the result is
  // 0. The twenty-digit value is past the int64_t range and is refused, not clamped.
  const struct {
    const char* env;  // null: unset
    std::string flag;
    int64_t want;     // -1: an error
    const char* names;
  } cases[] = {
      {"3", "2", 2, ""},
      {"3", "", 3, ""},
      {nullptr, "", 0, ""},
      {"", "", 0, ""},
      {"3", "x", -1, "-j"},
      {"3", "0", -1, "-j"},
      {"3", "-1", -1, "-j"},
      {"3", "2x", -1, "-j"},
      {"3", "99999999999999999999", -1, "-j"},
      {"-1", "", -1, "QX_SCAN_WORKERS"},
      {"abc", "", -1, "QX_SCAN_WORKERS"},
      {"abc", "4", 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " / " + c.flag);
    if (c.env) setenv("QX_SCAN_WORKERS", c.env, 1); else unsetenv("QX_SCAN_WORKERS");
    auto got = ScanWorkers(c.flag);
    if (c.want < 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.status().IsInvalidArgument());
      EXPECT_NE(got.status().ToString().find(c.names), std::string::npos) << got.status().ToString();
    } else {
      ASSERT_TRUE(got.ok()) << got.status().ToString();
      EXPECT_EQ(*got, c.want);
    }
  }
  // The environment belongs to the whole process, so the variable is removed for the tests that
  // follow.
  unsetenv("QX_SCAN_WORKERS");
  // The results agree with a ceiling of four times the second argument, with 0 counted as 1:
  // 100000 with 2 gives 8, 3 stays below 8, and 5 with 0 gives 4.
  EXPECT_EQ(CapWorkers(100000, 2), 8);
  EXPECT_EQ(CapWorkers(3, 2), 3);
  EXPECT_EQ(CapWorkers(5, 0), 4);
}

// Which command lines start loading the rules before the flags are parsed,
// and whether that helper thread must lower its priority.
TEST(ScanCommandInTest, FindsTheCommandPastGlobalFlags) {
  using Args = std::vector<std::string>;
  // No value means that the line runs no scan; otherwise the value tells whether nice is on. Flags
  // that take a value must swallow the next word, or "-level scan version" would look like a scan
  // and "-output -nice" like a nice one. The first word that is neither a flag nor a flag's value
  // is the command, which is why "help scan" does not count.
  const struct {
    Args args;
    std::optional<bool> want;
  } cases[] = {
      {{"scan", "/var/www"}, false},
      {{"deepscan", "/var/www"}, false},
      {{"-level", "debug", "scan", "/var/www"}, false},
      {{"--level=debug", "scan", "/var/www"}, false},
      {{"scan", "-nice", "/var/www"}, true},
      {{"scan", "-j", "2", "--nice", "/var/www"}, true},
      {{"scan", "-nice=false", "/var/www"}, false},
      {{"scan", "-nice=true", "/var/www"}, true},
      {{"scan", "/var/www", "-nice"}, false},  // after the directory: not a flag
      {{"scan", "-output", "-nice", "/var/www"}, false},  // the output directory's name
      {{"version"}, std::nullopt},
      {{"-level", "scan", "version"}, std::nullopt},  // "scan" is the level's value
      {{"-stdin"}, std::nullopt},
      {{}, std::nullopt},
      {{"help", "scan"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(ScanCommandIn(c.args), c.want);
  }
}

}  // namespace
}  // namespace qx::app
