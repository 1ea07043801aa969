// Rows of a scan are committed in batches while it runs, so that a scan that
// is interrupted (or killed) keeps what it found.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "store/sqlite_db.h"
#include "support/sqlite_rows.h"
#include "support/test_support.h"

namespace qx::store {
namespace {

ScanResult Black(int i) {
  ScanResult r;
  r.FileName = "www/s" + std::to_string(i) + ".php";
  r.Type = RTYPE_BLACK;
  r.MD5 = std::string(32, 'a');
  return r;
}

// What another connection sees while the writer is still between BeginWrite
// and CommitWrite.
TEST(SqliteCommitTest, RowsAreCommittedByCountAndByTime) {
  test::TempDir dir;
  const auto path = dir.path() / "data.db";
  auto writer = NewSQLiteWriter(path.string());
  ASSERT_TRUE(writer.ok()) << writer.status().ToString();
  SQLiteDB& db = **writer;
  ASSERT_TRUE(db.BeginWrite().ok());
  auto visible = [&] { return test::QueryRows(path, "SELECT count(*) FROM tbl_b"); };

  // By count: a full batch is committed as its last row is written.
  for (int i = 0; i < SQLiteDB::kCommitRows - 1; ++i) ASSERT_TRUE(db.WriteBlack(Black(i)).ok());
  EXPECT_EQ(visible(), std::vector<std::string>{"0"});
  ASSERT_TRUE(db.WriteBlack(Black(SQLiteDB::kCommitRows)).ok());
  EXPECT_EQ(visible(), std::vector<std::string>{std::to_string(SQLiteDB::kCommitRows)});

  // By time: a row written once the interval has passed since the first
  // uncommitted one commits both; an idle writer commits on Checkpoint.
  ASSERT_TRUE(db.WriteBlack(Black(1000)).ok());
  std::this_thread::sleep_for(SQLiteDB::kCommitInterval + std::chrono::milliseconds(50));
  ASSERT_TRUE(db.WriteBlack(Black(1001)).ok());
  EXPECT_EQ(visible(), std::vector<std::string>{std::to_string(SQLiteDB::kCommitRows + 2)});
  ASSERT_TRUE(db.WriteBlack(Black(1002)).ok());
  EXPECT_TRUE(db.Checkpoint().ok());  // not due yet
  EXPECT_EQ(visible(), std::vector<std::string>{std::to_string(SQLiteDB::kCommitRows + 2)});
  EXPECT_TRUE(db.Checkpoint(true).ok());
  EXPECT_EQ(visible(), std::vector<std::string>{std::to_string(SQLiteDB::kCommitRows + 3)});

  ASSERT_TRUE(db.WriteBlack(Black(1003)).ok());
  ASSERT_TRUE(db.CommitWrite().ok());
  EXPECT_EQ(visible(), std::vector<std::string>{std::to_string(SQLiteDB::kCommitRows + 4)});
  db.Close();
  EXPECT_EQ(test::QueryRows(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace qx::store
