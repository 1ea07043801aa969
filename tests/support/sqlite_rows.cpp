/*
 * Runs one query on a read-only connection and copies its results into strings, with the joined
 * form built on the per-column one.
 */
#include "support/sqlite_rows.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace qx::test {

std::vector<std::vector<std::string>> QueryColumns(const std::filesystem::path& db_path, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << db_path;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // A failed prepare leaves st null, so the result is empty beside the recorded test failure.
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      // Copied at once, as SQLite's text pointer is only valid until the next step.
      row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    rows.push_back(std::move(row));
  }
  // Must precede the close, which refuses while a statement is open.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

std::vector<std::string> QueryRows(const std::filesystem::path& db, const std::string& sql) {
  std::vector<std::string> rows;
  for (const auto& columns : QueryColumns(db, sql)) {
    std::string row;
    for (size_t i = 0; i < columns.size(); ++i) {
      // Columns "1", NULL, "a" become "1||a".
      if (i) row += "|";
      row += columns[i];
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace qx::test
