/*
 * Stores and reads back rule names keyed by table name and row id. WriteRuleName runs on a
 * connection and a cached statement that its caller owns, while ReadRuleNames opens its own
 * read-only connection and loads the whole table into a map.
 */
#include "store/rule_names.h"

#include "store/sqlite_db.h"

namespace qx::store {

Status WriteRuleName(sqlite3* db, sqlite3_stmt** cache, const char* table, int64_t row_id, const std::string& rule) {
  if (*cache == nullptr &&
      sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO finding_rule (tbl, row_id, rule) VALUES (?, ?, ?)", -1, cache,
                         nullptr) != SQLITE_OK)
    return Status::Error(sqlite3_errmsg(db));
  sqlite3_stmt* st = *cache;
  sqlite3_reset(st);
  // The table name is bound without a copy, so it must outlive the statement's use of it, as a
  // string literal does; the rule text below is copied.
  sqlite3_bind_text(st, 1, table, -1, SQLITE_STATIC);
  sqlite3_bind_int64(st, 2, row_id);
  sqlite3_bind_text(st, 3, rule.data(), static_cast<int>(rule.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  // Resetting ends the statement's use of the database at once; the error text of a failed step is
  // still there for the check below.
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) return Status::Error(sqlite3_errmsg(db));
  return Status::OK();
}

Result<std::map<std::pair<std::string, int64_t>, std::string>> ReadRuleNames(const std::string& path) {
  std::map<std::pair<std::string, int64_t>, std::string> out;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(ReadOnlyUri(path).c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  // SQLite can hand back a handle even when opening fails, so it is owned before rc is checked.
  SqliteHandle db(raw);
  if (rc != SQLITE_OK) return Status::Error(raw ? sqlite3_errmsg(raw) : "out of memory");
  sqlite3_stmt* q = nullptr;
  rc = sqlite3_prepare_v2(db.get(), "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='finding_rule'",
                          -1,
                          &q, nullptr);
  StmtHandle exists(q);
  if (rc != SQLITE_OK || sqlite3_step(q) != SQLITE_ROW) return Status::Error(sqlite3_errmsg(db.get()));
  if (sqlite3_column_int64(q, 0) == 0) return out;
  q = nullptr;
  rc = sqlite3_prepare_v2(db.get(), "SELECT tbl, row_id, rule FROM finding_rule", -1, &q, nullptr);
  StmtHandle rows(q);
  if (rc != SQLITE_OK) return Status::Error(sqlite3_errmsg(db.get()));
  while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
    auto text = [&](int col) {
      const unsigned char* p = sqlite3_column_text(q, col);
      return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(q, col)))
               : std::string();
    };
    out[{text(0), sqlite3_column_int64(q, 1)}] = text(2);
  }
  if (rc != SQLITE_DONE) return Status::Error(sqlite3_errmsg(db.get()));
  return out;
}

}  // namespace qx::store
