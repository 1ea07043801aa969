/*
 * Tests SQLiteDB end to end on real files: the schema, writing and reading of results and the
 * summary, transactions, the read-only URI and the CSV export. Most cases fill a database with
 * WriteScan, which runs a writer from opening to Close, then look at the file through a reader or
 * through Query, a separate SQLite connection. Result ids start at 1 in each table of a fresh
 * database, and many expected values rest on that. The last cases check file modes, symbolic links
 * and an export that runs out of room.
 */
#include "store/sqlite_db.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace qx::store {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

// Every row of `sql` as texts, read through a plain connection of our own so
// the file is checked independently of SQLiteDB.
Rows Query(const fs::path& db_path, const std::string& sql) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // The handle is wrapped before rc is looked at because sqlite3_open_v2 normally hands back a
  // connection even when it fails, and that one needs closing too.
  SqliteHandle db(raw);
  EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(raw);
  sqlite3_stmt* stmt_raw = nullptr;
  rc = sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt_raw, nullptr);
  StmtHandle stmt(stmt_raw);
  EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(db.get());
  Rows rows;
  // A failed prepare leaves stmt null, so the loop is skipped and the caller gets no rows on top
  // of the failed expectation.
  while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), i));
      // SQL NULL comes back as a null pointer. The marker keeps it apart from an empty string,
      // which a std::string could not do.
      row.push_back(text ? text : "<null>");
    }
    rows.push_back(row);
  }
  return rows;
}

ScanResult Found(std::string file, std::string description) {
  ScanResult r;
  r.FileName = std::move(file);
  r.Description = std::move(description);
  return r;
}

// Builds a time from seconds since the clock's epoch; the millisecond part lets a test show that
// fractions are dropped on storage.
ScanRpt::TimePoint At(int64_t seconds, int64_t millis = 0) {
  return ScanRpt::TimePoint(std::chrono::seconds(seconds) + std::chrono::milliseconds(millis));
}

// Returns null after recording a failure. EXPECT does not stop the test, so callers assert on the
// pointer before using it.
std::unique_ptr<SQLiteDB> MustWriter(const fs::path& path) {
  auto w = NewSQLiteWriter(path.string());
  EXPECT_TRUE(w.ok()) << w.status().ToString();
  return w.ok() ? std::move(*w) : nullptr;
}

std::unique_ptr<SQLiteDB> MustReader(const fs::path& path) {
  auto r = NewSQLiteReader(path.string());
  EXPECT_TRUE(r.ok()) << r.status().ToString();
  return r.ok() ? std::move(*r) : nullptr;
}

// A write reports how many rows it inserted, not the new id, so 1 is right for the second and
// later rows as well. The ASSERT leaves only this helper; the calling test goes on.
void ExpectOneRow(const qx::Result<uint64_t>& inserted) {
  ASSERT_TRUE(inserted.ok()) << inserted.status().ToString();
  EXPECT_EQ(*inserted, 1u);
}

// Writes the given black and suspicious results the way the scan command does.
void WriteScan(const fs::path& path, const std::vector<ScanResult>& black,
               const std::vector<ScanResult>& susp) {
  // An ASSERT that fails here returns from WriteScan alone, and the test then carries on with an
  // incomplete database. The report is written after CommitWrite, outside the transaction of the
  // rows.
  auto w = MustWriter(path);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->BeginWrite().ok());
  for (const auto& r : black) ExpectOneRow(w->WriteBlack(r));
  for (const auto& r : susp) ExpectOneRow(w->WriteSusp(r));
  ASSERT_TRUE(w->CommitWrite().ok());
  ASSERT_TRUE(w->WriteReport(ScanRpt{}).ok());
  w->Close();
}

// Collects the ids a batch read delivers, in delivery order, so callers check both the range and
// the sorting. The callback returns an OK Status each time, because an error would end the read.
std::vector<uint64_t> Ids(SQLiteDB& db, bool black, uint64_t first) {
  std::vector<uint64_t> ids;
  auto collect = [&](const ScanResult& r) {
    ids.push_back(r.ID);
    return Status();
  };
  Status st = black ? db.BatchReadBlack(first, collect) : db.BatchReadSusp(first, collect);
  EXPECT_TRUE(st.ok()) << st.ToString();
  return ids;
}

constexpr const char* kBom = "\xEF\xBB\xBF";
constexpr const char* kHeader = "序号,类型,路径\n";

TEST(SQLiteDBTest, CreatesTheFixedSchema) {
  test::TempDir dir;
  auto db_path = dir.path() / "data.db";
  // Opening a writer is enough to create the tables; the temporary is destroyed at the end of this
  // statement, before the schema is queried.
  ASSERT_TRUE(MustWriter(db_path));

  // SQLite keeps the text of a CREATE TABLE statement in sqlite_master, so this comparison is
  // sensitive to column order, defaults and even spacing. The LIKE filter leaves out tables
  // without the tbl prefix, such as the sqlite_sequence table that AUTOINCREMENT brings.
  const std::string result_columns =
      "(id INTEGER PRIMARY KEY AUTOINCREMENT, stype INTEGER NOT NULL DEFAULT 0, "
      "jtype INTEGER NOT NULL DEFAULT 0, ctype INTEGER NOT NULL DEFAULT 0, "
      "suggest_op INTEGER NOT NULL DEFAULT 0, lang INTEGER NOT NULL DEFAULT 0, "
      "size INTEGER NOT NULL DEFAULT 0, filepath TEXT NOT NULL, md5hash TEXT, "
      "description TEXT, malicious_data TEXT)";
  Rows expected = {
      {"tbl_b", "CREATE TABLE tbl_b " + result_columns},
      {"tbl_s", "CREATE TABLE tbl_s " + result_columns},
      {"tbl_summary",
       "CREATE TABLE tbl_summary (id INTEGER PRIMARY KEY AUTOINCREMENT, "
       "bcount INTEGER NOT NULL DEFAULT 0, wcount INTEGER NOT NULL DEFAULT 0, "
       "scount INTEGER NOT NULL DEFAULT 0, cloudvalid INTEGER NOT NULL DEFAULT 0, "
       "jwcount INTEGER NOT NULL DEFAULT 0, jbcount INTEGER NOT NULL DEFAULT 0, "
       "mcount INTEGER NOT NULL DEFAULT 0, fcount INTEGER NOT NULL DEFAULT 0, "
       "size INTEGER NOT NULL DEFAULT 0, starttime INTEGER NOT NULL DEFAULT 0, "
       "endtime INTEGER NOT NULL DEFAULT 0, rulever TEXT, appver TEXT)"},
  };
  EXPECT_EQ(Query(db_path, "SELECT name, sql FROM sqlite_master WHERE name LIKE 'tbl%' "
                           "ORDER BY name"),
            expected);
}

TEST(SQLiteDBTest, StoresEveryColumnOfAResult) {
  test::TempDir dir;
  auto db_path = dir.path() / "data.db";
  // The numeric fields get distinct values where possible, so that two swapped columns would show
  // up in the expected row.
  ScanResult black = Found("/www/a.php", "疑似一句话木马");
  black.Scan = 7;
  black.Judge = JTYPE_CLOUDMD5;
  black.CloudType = RTYPE_BLACK;
  black.Lang = "php";  // not stored: the column always receives ''
  black.SuggestOp = 9;  // not stored
  black.Size = 1234;
  black.MD5 = "0cc175b9c0f1b6a831c399e269772661";
  black.Matched = {{"$a", 5, "abc", 0}};
  ScanResult susp = Found("/www/b.asp", "x");
  WriteScan(db_path, {black}, {susp});

  // lang is an INTEGER column, but SQLite keeps text that does not look like a number as text,
  // hence typeof gives "text" for the empty string. The matched bytes are stored as base64 inside
  // JSON: "abc" becomes "YWJj".
  EXPECT_EQ(Query(db_path, "SELECT id, stype, jtype, ctype, suggest_op, typeof(lang), lang, "
                           "size, filepath, md5hash, description, malicious_data FROM tbl_b"),
            (Rows{{"1", "7", "11", "1", "0", "text", "", "1234", "/www/a.php",
                   "0cc175b9c0f1b6a831c399e269772661", "疑似一句话木马",
                   R"([{"Name":"$a","Offset":5,"Data":"YWJj","line_no":0}])"}}));
  // A result without matches stores the JSON word null as text. A real SQL NULL would have come
  // out of Query as "<null>".
  EXPECT_EQ(Query(db_path, "SELECT id, md5hash, malicious_data FROM tbl_s"),
            (Rows{{"1", "", "null"}}));
}

TEST(SQLiteDBTest, ReadsResultsBack) {
  test::TempDir dir;
  auto db_path = dir.path() / "data.db";
  ScanResult black = Found("/www/a.php", "疑似大马");
  black.Scan = 7;
  black.Judge = JTYPE_LOCALSSDEEP;
  black.CloudType = RTYPE_BLACK;
  black.Size = 99;
  black.MD5 = "900150983cd24fb0d6963f7d28e17f72";
  black.Matched = {{"rule_ssdeep_3", 0, "48:abc:def", 0}};
  // first.php is written ahead of the result under test, which therefore gets id 2; a read that
  // ignored the id would return the wrong row.
  WriteScan(db_path, {Found("/www/first.php", "d1"), black}, {Found("/www/s.php", "s1")});

  auto reader = MustReader(db_path);
  ASSERT_TRUE(reader);
  // Built separately from the stored result because reading is not symmetric: the matches return
  // as the raw JSON in Pattern, not as Matched entries.
  ScanResult want;
  want.ID = 2;
  want.Scan = 7;
  want.Judge = JTYPE_LOCALSSDEEP;
  want.Size = 99;
  want.FileName = "/www/a.php";
  want.MD5 = "900150983cd24fb0d6963f7d28e17f72";
  want.Description = "疑似大马";
  want.Pattern = R"([{"Name":"rule_ssdeep_3","Offset":0,"Data":"NDg6YWJjOmRlZg==","line_no":0}])";
  // ctype is not read back: Type and CloudType stay RTYPE_UKNOWN.
  auto got = reader->ReadBlack(2);
  ASSERT_TRUE(got.ok()) << got.status().ToString();
  EXPECT_EQ(*got, want);

  std::vector<ScanResult> batch;
  // Starting at id 2 skips first.php and must give exactly what the single read gave.
  ASSERT_TRUE(reader->BatchReadBlack(2, [&](const ScanResult& r) {
    batch.push_back(r);
    return Status();
  }).ok());
  EXPECT_EQ(batch, std::vector<ScanResult>{want});

  auto susp = reader->ReadSusp(1);
  ASSERT_TRUE(susp.ok());
  EXPECT_EQ(susp->ID, 1u);
  EXPECT_EQ(susp->FileName, "/www/s.php");
  EXPECT_EQ(susp->Pattern, "null");
}

TEST(SQLiteDBTest, MissingRowsAndEmptySummaryAreReported) {
  test::TempDir dir;
  auto db_path = dir.path() / "data.db";
  ASSERT_TRUE(MustWriter(db_path));
  auto reader = MustReader(db_path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->ReadBlack(1).status(), Status::NotFound("not exist"));
  EXPECT_EQ(reader->ReadSusp(1).status(), Status::NotFound("not exist"));
  // This id does not fit SQLite's signed 64-bit integers; it has to end as an ordinary missing
  // row.
  EXPECT_EQ(reader->ReadBlack(UINT64_MAX).status(), Status::NotFound("not exist"));
  // The summary's message starts with a capital letter, unlike the one for rows, and the
  // comparison includes it.
  EXPECT_EQ(reader->ReadReport().status(), Status::NotFound("Not exist"));
}

TEST(SQLiteDBTest, SummaryRoundTripsWithWholeSeconds) {
  test::TempDir dir;
  auto db_path = dir.path() / "data.db";
  ScanRpt rpt;
  rpt.BlackCount = 2;
  rpt.WhiteCount = 40;
  rpt.SuspCount = 3;
  rpt.CloudValid = true;
  rpt.JwCount = 4;
  rpt.JbCount = 1;
  rpt.MatchCount = 6;
  rpt.FileTotal = 45;
  // The 750 ms show that times are cut to whole seconds, not rounded: 1700000000.750 is stored as
  // 1700000000.
  rpt.ScanStart = At(1700000000, 750);
  rpt.ScanEnd = At(1700000065, 10);
  rpt.Seconds = 65;
  rpt.RuleVersion = "20240101";
  rpt.AppVersion = "1.8.3";
  rpt.Matched = {{"r1", 2}};
  rpt.BWMatched = {{"r1", 1}};
  {
    auto w = MustWriter(db_path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->WriteReport(rpt).ok());
    // A second summary replaces the first; the id keeps counting.
    ASSERT_TRUE(w->WriteReport(rpt).ok());
  }
  // One row remains after two writes, and its id is 2 because AUTOINCREMENT does not hand out an
  // id again after its row is deleted.
  EXPECT_EQ(Query(db_path, "SELECT * FROM tbl_summary"),
            (Rows{{"2", "2", "40", "3", "1", "4", "1", "6", "45", "0", "1700000000", "1700000065",
                   "20240101", "1.8.3"}}));

  auto reader = MustReader(db_path);
  ASSERT_TRUE(reader);
  auto got = reader->ReadReport();
  ASSERT_TRUE(got.ok()) << got.status().ToString();
  // Seconds, Matched and BWMatched have no column in tbl_summary, so they come back as defaults.
  // Seconds stays 0 and is not worked out from the two times, which lie 65 seconds apart.
  ScanRpt want = rpt;
  want.ScanStart = At(1700000000);
  want.ScanEnd = At(1700000065);
  want.Seconds = 0;
  want.Matched.clear();
  want.BWMatched.clear();
  EXPECT_EQ(*got, want);
}

TEST(SQLiteDBTest, BatchReadStartsAtTheFirstIdInIdOrder) {
  test::TempDir dir;
  auto db_path = dir.path() / "data.db";
  std::vector<ScanResult> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(Found("/f" + std::to_string(i), "d"));
  WriteScan(db_path, rows, {rows[0], rows[1]});

  auto reader = MustReader(db_path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(Ids(*reader, true, 0), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Ids(*reader, true, 3), (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_EQ(Ids(*reader, true, 6), std::vector<uint64_t>{});
  // Converted to a signed value, UINT64_MAX would become -1, and a test for ids from there on
  // would match all five rows. The expected result is none.
  EXPECT_EQ(Ids(*reader, true, UINT64_MAX), std::vector<uint64_t>{});
  // tbl_s has ids of its own: its second row is 2 although five rows went into tbl_b before it.
  EXPECT_EQ(Ids(*reader, false, 2), std::vector<uint64_t>{2});
  EXPECT_EQ(*reader->GetBlackCount(), 5u);
  EXPECT_EQ(*reader->GetSuspCount(), 2u);
}

TEST(SQLiteDBTest, BatchReadEndsOnCallbackError) {
  test::TempDir dir;
  auto db_path = dir.path() / "data.db";
  WriteScan(db_path, {Found("/a", ""), Found("/b", ""), Found("/c", "")}, {});
  auto reader = MustReader(db_path);
  ASSERT_TRUE(reader);
  int calls = 0;
  Status st = reader->BatchReadBlack(1, [&](const ScanResult& r) {
    ++calls;
    // The error on id 2 must stop the read and come back unchanged. Two calls for three rows show
    // that /c was not delivered.
    return r.ID == 2 ? Status::Error("stop") : Status();
  });
  EXPECT_EQ(st, Status::Error("stop"));
  EXPECT_EQ(calls, 2);
}

TEST(SQLiteDBTest, RowsOfAWriteTransactionAppearAtCommit) {
  test::TempDir dir;
  auto db_path = dir.path() / "data.db";
  auto w = MustWriter(db_path);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->BeginWrite().ok());
  ExpectOneRow(w->WriteBlack(Found("/a", "")));
  ExpectOneRow(w->WriteBlack(Found("/b", "")));
  // Query uses its own connection, so it sees committed rows only. The count of 0 also depends on
  // two quick writes staying below kCommitRows and kCommitInterval, either of which would commit
  // early.
  EXPECT_EQ(Query(db_path, "SELECT count(*) FROM tbl_b"), (Rows{{"0"}}));
  ASSERT_TRUE(w->CommitWrite().ok());
  EXPECT_EQ(Query(db_path, "SELECT id, filepath FROM tbl_b"), (Rows{{"1", "/a"}, {"2", "/b"}}));
}

TEST(SQLiteDBTest, RowsWrittenOutsideATransactionAreKept) {
  test::TempDir dir;
  auto db_path = dir.path() / "data.db";
  auto w = MustWriter(db_path);
  ASSERT_TRUE(w);
  ExpectOneRow(w->WriteSusp(Found("/a", "")));
  // Checked while the writer is still open: without BeginWrite the row is committed by the write
  // itself, not by closing.
  EXPECT_EQ(Query(db_path, "SELECT count(*) FROM tbl_s"), (Rows{{"1"}}));
}

TEST(SQLiteDBTest, CommitWithoutBeginFails) {
  test::TempDir dir;
  auto w = MustWriter(dir.path() / "data.db");
  ASSERT_TRUE(w);
  // With no transaction open there is nothing to commit, and this is reported as an error, not
  // ignored.
  EXPECT_FALSE(w->CommitWrite().ok());
}

TEST(SQLiteDBTest, WriterReplacesAnOldDatabase) {
  test::TempDir dir;
  auto db_path = dir.path() / "data.db";
  WriteScan(db_path, {Found("/old1", ""), Found("/old2", "")}, {Found("/old3", "")});
  WriteScan(db_path, {Found("/new", "")}, {});
  // The id 1 shows that the old database is gone as a whole. Had only its rows been deleted,
  // AUTOINCREMENT would have gone on with 3.
  EXPECT_EQ(Query(db_path, "SELECT id, filepath FROM tbl_b"), (Rows{{"1", "/new"}}));
  EXPECT_EQ(Query(db_path, "SELECT count(*) FROM tbl_s"), (Rows{{"0"}}));

  // Whatever was at the path before, it is not read as a database.
  dir.Write("junk.db", "not a database at all, just text");
  EXPECT_TRUE(MustWriter(dir.path() / "junk.db"));
}

TEST(SQLiteDBTest, WriterFailsWhereNoFileCanBeCreated) {
  test::TempDir dir;
  // The writer does not create missing parent directories.
  EXPECT_FALSE(NewSQLiteWriter((dir.path() / "missing" / "data.db").string()).ok());
  // A non-empty directory at the path cannot be removed.
  dir.Write("busy.db/inner", "x");
  EXPECT_FALSE(NewSQLiteWriter((dir.path() / "busy.db").string()).ok());
}

TEST(SQLiteDBTest, ReaderNeedsAnExistingDatabaseAndNeverWrites) {
  test::TempDir dir;
  auto missing = dir.path() / "missing.db";
  EXPECT_FALSE(NewSQLiteReader(missing.string()).ok());
  // SQLite's default open mode would create an empty database here, so the failed open must also
  // leave no file behind.
  EXPECT_FALSE(fs::exists(missing));

  dir.Write("text.db", "plain text, not a database");
  // The failure has to come from opening. SQLite itself reads the file lazily and could otherwise
  // report the bad content only at the first query.
  EXPECT_FALSE(NewSQLiteReader((dir.path() / "text.db").string()).ok());

  auto db_path = dir.path() / "data.db";
  WriteScan(db_path, {}, {});
  auto reader = MustReader(db_path);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->WriteBlack(Found("/a", "")).ok());
  EXPECT_EQ(*reader->GetBlackCount(), 0u);
}

TEST(SQLiteDBTest, ClosedHandleFailsInsteadOfCrashing) {
  // A default-constructed SQLiteDB has no database open; writing, counting and reading the summary
  // must each return an error.
  SQLiteDB db;
  EXPECT_FALSE(db.WriteBlack(Found("/a", "")).ok());
  EXPECT_FALSE(db.GetSuspCount().ok());
  EXPECT_FALSE(db.ReadReport().ok());
}

TEST(SQLiteDBTest, ReadOnlyUriEncodesThePath) {
  struct Case {
    std::string path;
    std::string uri;
  };
  // In a URI, '?' starts the parameters, '#' a fragment and '%' an escape, so in a path they
  // become %3F, %23 and %25. An absolute path gets "//" in front, giving three slashes; "//srv"
  // then has four, which keeps srv from being taken for a host name. Text beyond ASCII is escaped
  // byte by byte, and a relative path gets no slashes.
  const Case cases[] = {
      {"/opt/qx/data.db", "file:///opt/qx/data.db?cache=shared&mode=ro"},
      {"data.db", "file:data.db?cache=shared&mode=ro"},
      {"/a?mode=rwc#x%41 b/data.db", "file:///a%3Fmode%3Drwc%23x%2541%20b/data.db?cache=shared&mode=ro"},
      {"//srv/data.db", "file:////srv/data.db?cache=shared&mode=ro"},
      {"/数据/data.db", "file:///%E6%95%B0%E6%8D%AE/data.db?cache=shared&mode=ro"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadOnlyUri(c.path), c.uri) << c.path;
}

TEST(SQLiteDBTest, PathWithUriCharactersStaysAPath) {
  test::TempDir dir;
  auto sub = dir.path() / "a?mode=rwc#frag%41 数据";
  fs::create_directories(sub);
  auto db_path = sub / "data.db";
  WriteScan(db_path, {Found("/x.php", "d")}, {});
  EXPECT_TRUE(fs::exists(db_path));
  // A path cut at '?' or '#' would have created a second entry, such as a file named "a", beside
  // the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  auto reader = MustReader(db_path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(*reader->GetBlackCount(), 1u);
  // The "mode=rwc" in the directory name must not override the mode=ro that the reader asks for.
  EXPECT_FALSE(reader->WriteBlack(Found("/y", "")).ok());  // still read-only
}

TEST(SQLiteDBTest, ExportQuotesOnlyWhatNeedsIt) {
  test::TempDir dir;
  auto db_path = dir.path() / "data.db";
  struct Case {
    std::string description;
    std::string path;
    std::string record;  // without the number
  };
  // A comma, a double quote, a carriage return or a line feed puts a field in quotes, and inner
  // quotes are doubled: say "hi" becomes "say ""hi""". Each field is judged alone, and line breaks
  // are kept as they are.
  const std::vector<Case> black = {
      {"疑似一句话木马", "/www/a.php", "疑似一句话木马,/www/a.php"},
      {"a,b", "/www/c,d.php", R"("a,b","/www/c,d.php")"},
      {R"(say "hi")", "/www/q\".php", R"("say ""hi""","/www/q"".php")"},
      {"line1\nline2", "/www/cr\r.php", "\"line1\nline2\",\"/www/cr\r.php\""},
  };
  // A space or tab forces quotes at the start of a field, but not inside it or at its end. An
  // empty description simply leaves nothing before the comma.
  const std::vector<Case> susp = {
      {" lead space", "\tlead tab.php", "\" lead space\",\"\tlead tab.php\""},
      {"trail space ", "/www/in\tside.php", "trail space ,/www/in\tside.php"},
      {"", "/www/empty.php", ",/www/empty.php"},
      // Only an ASCII space or tab in front asks for quotes.
      {"\u3000全角空格", "\v/www/vt.php", "\u3000全角空格,\v/www/vt.php"},
  };
  std::vector<ScanResult> black_rows, susp_rows;
  for (const auto& c : black) black_rows.push_back(Found(c.path, c.description));
  for (const auto& c : susp) susp_rows.push_back(Found(c.path, c.description));
  WriteScan(db_path, black_rows, susp_rows);

  std::string want = std::string(kBom) + kHeader;
  // Numbering runs on from the black rows into the suspicious ones: four black records take 1 to
  // 4, so the first suspicious one is 5. The database ids, which restart per table, are not what
  // is printed.
  int n = 1;
  for (const auto* cases : {&black, &susp})
    for (const auto& c : *cases) want += std::to_string(n++) + "," + c.record + "\n";

  auto reader = MustReader(db_path);
  ASSERT_TRUE(reader);
  auto csv = dir.path() / "result.csv";
  // If the export overwrote the file in place without cutting it, leftover bytes of longer content
  // would follow the new records; the full comparison below would show them.
  dir.Write("result.csv", "an older, longer export that must not survive in any part");
  ASSERT_TRUE(reader->GenerateReport(csv.string()).ok());
  EXPECT_EQ(test::ReadFile(csv), want);
}

TEST(SQLiteDBTest, ExportByTypeWritesOneTable) {
  test::TempDir dir;
  auto db_path = dir.path() / "data.db";
  WriteScan(db_path, {Found("/b1", "黑1"), Found("/b2", "黑2")}, {Found("/s1", "疑1")});
  auto reader = MustReader(db_path);
  ASSERT_TRUE(reader);
  const std::string head = std::string(kBom) + kHeader;
  struct Case {
    RTYPE type;
    std::string body;
  };
  // Numbers start at 1 for the chosen table, so /s1 is 1 here, where the full export would give it
  // 3. Types without a result table still succeed and produce just the byte order mark and header.
  const Case cases[] = {
      {RTYPE_BLACK, "1,黑1,/b1\n2,黑2,/b2\n"},
      {RTYPE_SUSP, "1,疑1,/s1\n"},
      {RTYPE_WHITE, ""},
      {RTYPE_UKNOWN, ""},
  };
  for (const auto& c : cases) {
    auto csv = dir.path() / ("by_type_" + ToString(c.type) + ".csv");
    ASSERT_TRUE(reader->GenerateReportByType(csv.string(), c.type).ok());
    EXPECT_EQ(test::ReadFile(csv), head + c.body) << ToString(c.type);
  }
}

TEST(SQLiteDBTest, ExportFailsOnlyWhenTheFileCannotBeCreated) {
  test::TempDir dir;
  auto db_path = dir.path() / "data.db";
  WriteScan(db_path, {Found("/b", "d")}, {});
  auto reader = MustReader(db_path);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->GenerateReport((dir.path() / "missing" / "result.csv").string()).ok());
  // An existing directory cannot be replaced by the export file.
  EXPECT_FALSE(reader->GenerateReport(dir.path().string()).ok());  // a directory
  EXPECT_FALSE(
      reader->GenerateReportByType((dir.path() / "missing" / "r.csv").string(), RTYPE_BLACK).ok());
}


mode_t ModeOf(const fs::path& p) {
  // lstat looks at the name itself. With stat, a link still in place would report the mode of its
  // target and pass as a regular file.
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

// Results name web shells and where they sit; other local users must not read
// them, and a link planted at either name must never be written through.
TEST(SQLiteDBTest, DatabaseAndExportArePrivateAndNeverFollowLinks) {
  test::TempDir dir;
  // The victim is given mode 0644, different from the 0600 expected of the outputs, so a
  // permission change made through a link would be noticed as well as a change of content.
  auto victim = dir.Write("victim", "precious");
  ::chmod(victim.c_str(), 0644);
  auto db_path = dir.path() / "data.db";
  auto csv = dir.path() / "result.csv";
  // Both links exist before anything is written; the writer and the export each have to replace
  // the link, not open it.
  fs::create_symlink(victim, db_path);
  fs::create_symlink(victim, csv);

  WriteScan(db_path, {Found("/b", "d")}, {Found("/s", "e")});
  auto reader = MustReader(db_path);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->GenerateReport(csv.string()).ok());

  EXPECT_EQ(test::ReadFile(victim), "precious");
  EXPECT_EQ(ModeOf(victim) & 07777, 0644u);
  for (const auto& p : {db_path, csv}) {
    const mode_t m = ModeOf(p);
    EXPECT_TRUE(S_ISREG(m)) << p;
    EXPECT_EQ(m & 07777, 0600u) << p;
  }
  EXPECT_EQ(test::ReadFile(csv), std::string(kBom) + kHeader + "1,d,/b\n2,e,/s\n");
  // Only the two files: no temporary export left beside them.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // The third entry is the victim. The count also rules out SQLite side files left next to the
  // database.
  EXPECT_EQ(entries, 3u);
}

// A disk that refuses the export part-way (here the file size limit) must
// fail it with the file named, never leave a file cut mid-record under the
// final name, and leave the earlier export as it was.
TEST(SQLiteDBTest, ExportThatCannotBeWrittenFailsAndLeavesNoPartialFile) {
  test::TempDir dir;
  auto db_path = dir.path() / "data.db";
  std::vector<ScanResult> black;
  // The shortest record, "1,大马,/www/0.php" with its newline, takes 20 bytes in UTF-8, so 2000
  // records need at least 40,000 bytes, far more than the 8192 allowed below.
  for (int i = 0; i < 2000; ++i) black.push_back(Found("/www/" + std::to_string(i) + ".php", "大马"));
  WriteScan(db_path, black, {});
  auto csv = dir.path() / "result.csv";
  dir.Write("result.csv", "earlier export\n");

  // The limit is applied in a child so this test process keeps its own.
  int pipefd[2];
  // The pipe brings the child's status text back, since an exit code alone could not show which
  // file the error names.
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the child.
    // The limit covers files being written, so reading the larger database and writing to the pipe
    // still work.
    struct rlimit lim = {8192, 8192};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto reader = NewSQLiteReader(db_path.string());
    Status st = reader.ok() ? (*reader)->GenerateReport(csv.string()) : reader.status();
    // The text is sent before _exit, which ends the child at once: no destructors of this test run
    // in it, and it does not go on to the remaining tests.
    std::string text = st.ToString();
    (void)!::write(pipefd[1], text.data(), text.size());
    ::_exit(st.ok() ? 0 : 1);
  }
  ::close(pipefd[1]);
  std::string text;
  char buf[512];
  // read returns 0 only when no write end is open, which is why the parent closes its own first;
  // otherwise this loop would never end. Reading before waitpid also keeps the child from blocking
  // on a full pipe.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this is checked before WEXITSTATUS is used.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << text;
  // Exit code 1 could also mean that the database failed to open. Finding the CSV path in the
  // message ties the failure to the export.
  EXPECT_NE(text.find(csv.string()), std::string::npos) << text;
  EXPECT_EQ(test::ReadFile(csv), "earlier export\n");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // The two are data.db and the earlier result.csv.
  EXPECT_EQ(entries, 2u) << "the temporary export is removed";
}

}  // namespace
}  // namespace qx::store
