// The result database of one scan (data.db): black rows in tbl_b, suspicious
// rows in tbl_s, the run's summary in tbl_summary, and the CSV export read
// back from it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "model/interfaces.h"
#include "model/scan_result.h"
#include "util/status.h"

namespace qx::store {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// One handle on a result database, used either as the scan's writer or as the
// export's reader. Not shared between threads.
class SQLiteDB final : public DBWriter, public DBReader {
 public:
  SQLiteDB() = default;
  ~SQLiteDB() override;
  SQLiteDB(const SQLiteDB&) = delete;
  SQLiteDB& operator=(const SQLiteDB&) = delete;

  // Writing side. Create deletes any file at `path` and builds empty tables
  // in a new file of mode 0600 (never through a link).
  Status Create(const std::string& path) override;
  // Rows written between BeginWrite and CommitWrite share transactions, so a
  // scan does not pay a journal round per result; every kCommitRows rows or
  // kCommitInterval, whichever comes first, the rows so far are committed,
  // so that an interrupted scan keeps what it found.
  static constexpr int kCommitRows = 256;
  static constexpr std::chrono::milliseconds kCommitInterval{1000};
  Status BeginWrite() override;
  Status CommitWrite() override;
  // Commits the rows written so far when they are due (or now, with `force`)
  // and goes on in a new transaction; for a writer that has been idle.
  Status Checkpoint(bool force = false);
  Result<uint64_t> WriteBlack(const ScanResult& r) override;
  Result<uint64_t> WriteSusp(const ScanResult& r) override;
  // Replaces the single summary row.
  Status WriteReport(const ScanRpt& rpt) override;

  // Reading side. Open is read-only and never creates the file.
  Status Open(const std::string& path) override;
  Result<uint64_t> GetBlackCount() override;
  Result<uint64_t> GetSuspCount() override;
  // Rows with id >= first_id in id order; a callback error ends the walk and
  // is returned.
  Status BatchReadBlack(uint64_t first_id, const ReadCallback& cb) override;
  Status BatchReadSusp(uint64_t first_id, const ReadCallback& cb) override;
  // "not exist" when there is no such row.
  Result<ScanResult> ReadBlack(uint64_t id) override;
  Result<ScanResult> ReadSusp(uint64_t id) override;
  // "Not exist" when the summary table is empty.
  Result<ScanRpt> ReadReport() override;
  // CSV export: byte order mark, header, black rows then suspicious rows
  // numbered from 1. Written under a temporary name (mode 0600) and renamed
  // over `path` when complete; any write or read failure fails the export,
  // names the file and leaves whatever was at `path` before.
  Status GenerateReport(const std::string& path) override;
  // The same for one table (RTYPE_BLACK or RTYPE_SUSP; any other type gives
  // the header only).
  Status GenerateReportByType(const std::string& path, RTYPE type) override;

  void Close() override;

 private:
  enum class Table { kBlack, kSusp };
  Status openHandle(const std::string& path, bool read_only);
  Result<uint64_t> writeRow(Table table, const ScanResult& r);
  Result<uint64_t> countRows(Table table);
  Status batchRead(Table table, uint64_t first_id, const ReadCallback& cb);
  Result<ScanResult> readOne(Table table, uint64_t id);
  Status generate(const std::string& path, bool black, bool susp);

  SqliteHandle db_;
  // Per-row inserts are prepared once per handle.
  StmtHandle insert_black_;
  StmtHandle insert_susp_;
  StmtHandle insert_rule_;  // finding_rule (store/rule_names.h)
  // Between BeginWrite and CommitWrite: rows not yet committed and since when.
  bool in_write_ = false;
  int uncommitted_ = 0;
  std::chrono::steady_clock::time_point first_uncommitted_{};
};

// A writer on a fresh database at `path` (any previous file is deleted).
Result<std::unique_ptr<SQLiteDB>> NewSQLiteWriter(const std::string& path);
// A read-only reader on the existing database at `path`.
Result<std::unique_ptr<SQLiteDB>> NewSQLiteReader(const std::string& path);

// "file:%s?cache=shared&mode=ro" with the path percent-encoded, so that '?',
// '#' or '%' in a directory name stay part of the path.
std::string ReadOnlyUri(std::string_view path);

}  // namespace qx::store
