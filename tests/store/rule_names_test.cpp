/*
 * Checks that rule names stored beside scan findings can be read back, through real database files
 * in a temporary directory. A writer stores findings, then ReadRuleNames opens the same path and
 * returns a map from table name and row id to rule name. The other cases cover a database made
 * with raw SQL that has just the three tbl_ tables, which must still read and export, and a path
 * with no database.
 */
#include "store/rule_names.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "store/sqlite_db.h"
#include "support/test_support.h"

namespace qx::store {
namespace {

ScanResult Row(const std::string& path, const std::string& rule) {
  ScanResult r;
  r.FileName = path;
  r.Rule = rule;
  r.Description = "d";
  return r;
}

TEST(RuleNames, EachFindingRowKeepsItsRuleName) {
  test::TempDir dir;
  const std::string path = (dir.path() / "data.db").string();
  {
    auto w = NewSQLiteWriter(path);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->BeginWrite().ok());
    ASSERT_TRUE((*w)->WriteBlack(Row("a.php", "php_eval")).ok());
    ASSERT_TRUE((*w)->WriteSusp(Row("b.php", "php_susp_base64")).ok());
    ASSERT_TRUE((*w)->WriteBlack(Row("c.php", "")).ok());  // nothing to name
    ASSERT_TRUE((*w)->WriteBlack(Row("d.php", "rule_ssdeep_7")).ok());
    ASSERT_TRUE((*w)->CommitWrite().ok());
    (*w)->Close();
  }
  auto names = ReadRuleNames(path);
  ASSERT_TRUE(names.ok()) << names.status().ToString();
  // Ids count per table and the unnamed row still takes one: c.php is tbl_b row 2 and has no
  // entry, so d.php is keyed 3, while b.php is row 1 of tbl_s.
  std::map<std::pair<std::string, int64_t>, std::string> expected = {
      {{"tbl_b", 1}, "php_eval"}, {{"tbl_s", 1}, "php_susp_base64"}, {{"tbl_b", 3}, "rule_ssdeep_7"}};
  EXPECT_EQ(*names, expected);
  // The fixed tables and the export are unchanged by the extra table.
  auto reader = NewSQLiteReader(path);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(*(*reader)->GetBlackCount(), 3u);
}

TEST(RuleNames, DatabaseOfTheOldSchemaStillOpensAndExports) {
  test::TempDir dir;
  const std::string path = (dir.path() / "data.db").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const char* old_schema =
      "CREATE TABLE tbl_b (id INTEGER PRIMARY KEY AUTOINCREMENT, stype INTEGER NOT NULL DEFAULT 0, "
      "jtype INTEGER NOT NULL DEFAULT 0, ctype INTEGER NOT NULL DEFAULT 0, suggest_op INTEGER NOT NULL DEFAULT 0, "
      "lang INTEGER NOT NULL DEFAULT 0, size INTEGER NOT NULL DEFAULT 0, filepath TEXT NOT NULL, md5hash TEXT, "
      "description TEXT, malicious_data TEXT);"
      "CREATE TABLE tbl_s (id INTEGER PRIMARY KEY AUTOINCREMENT, stype INTEGER NOT NULL DEFAULT 0, "
      "jtype INTEGER NOT NULL DEFAULT 0, ctype INTEGER NOT NULL DEFAULT 0, suggest_op INTEGER NOT NULL DEFAULT 0, "
      "lang INTEGER NOT NULL DEFAULT 0, size INTEGER NOT NULL DEFAULT 0, filepath TEXT NOT NULL, md5hash TEXT, "
      "description TEXT, malicious_data TEXT);"
      "CREATE TABLE tbl_summary (id INTEGER PRIMARY KEY AUTOINCREMENT, bcount INTEGER NOT NULL DEFAULT 0, "
      "wcount INTEGER NOT NULL DEFAULT 0, scount INTEGER NOT NULL DEFAULT 0, cloudvalid INTEGER NOT NULL DEFAULT 0, "
      "jwcount INTEGER NOT NULL DEFAULT 0, jbcount INTEGER NOT NULL DEFAULT 0, mcount INTEGER NOT NULL DEFAULT 0, "
      "fcount INTEGER NOT NULL DEFAULT 0, size INTEGER NOT NULL DEFAULT 0, starttime INTEGER NOT NULL DEFAULT 0, "
      "endtime INTEGER NOT NULL DEFAULT 0, rulever TEXT, appver TEXT);"
      "INSERT INTO tbl_b (filepath, md5hash, description, malicious_data) VALUES ('old.php', 'x', 'old', 'null');"
      "INSERT INTO tbl_summary (bcount) VALUES (1);";
  ASSERT_EQ(sqlite3_exec(db, old_schema, nullptr, nullptr, nullptr), SQLITE_OK);
  // The raw connection is closed first, so the calls below meet a finished file, as they would
  // with a database left by an earlier run.
  sqlite3_close(db);

  auto names = ReadRuleNames(path);
  ASSERT_TRUE(names.ok()) << names.status().ToString();
  // No rule names is a normal result here: an OK status with an empty map, not an error.
  EXPECT_TRUE(names->empty());
  auto reader = NewSQLiteReader(path);
  ASSERT_TRUE(reader.ok());
  // The single inserted row has id 1, since AUTOINCREMENT starts there in a new table.
  auto row = (*reader)->ReadBlack(1);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->FileName, "old.php");
  const auto csv = dir.path() / "result.csv";
  ASSERT_TRUE((*reader)->GenerateReport(csv.string()).ok());
  EXPECT_NE(test::ReadFile(csv).find("old.php"), std::string::npos);
}

TEST(RuleNames, MissingDatabaseIsAnError) {
  test::TempDir dir;
  // An absent file must fail, which keeps it distinct from the database above that merely has no
  // names.
  EXPECT_FALSE(ReadRuleNames((dir.path() / "none.db").string()).ok());
}

}  // namespace
}  // namespace qx::store
