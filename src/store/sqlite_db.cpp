/*
 * Keeps scan findings and a scan summary in a SQLite file and exports the findings as CSV. A
 * writer starts with Create, which replaces the file and makes the tables; rows then go in one by
 * one, grouped into transactions between BeginWrite and CommitWrite, with Checkpoint committing
 * along the way. A reader starts with Open and streams rows to a callback, which is also how
 * generate feeds ExportFile. Black and suspicious rows share one code path, with a Table value
 * choosing the SQL.
 */
#include "store/sqlite_db.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>

#include "store/rule_names.h"
#include "util/csv.h"

namespace qx::store {

namespace {

// tbl_b and tbl_s must keep the same columns, because writeRow and RowToResult serve both with one
// set of positions. AUTOINCREMENT hands out ids from 1 upwards and does not reuse them.
constexpr const char* kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS tbl_b ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "stype INTEGER NOT NULL DEFAULT 0, "
    "jtype INTEGER NOT NULL DEFAULT 0, "
    "ctype INTEGER NOT NULL DEFAULT 0, "
    "suggest_op INTEGER NOT NULL DEFAULT 0, "
    "lang INTEGER NOT NULL DEFAULT 0, "
    "size INTEGER NOT NULL DEFAULT 0, "
    "filepath TEXT NOT NULL, "
    "md5hash TEXT, "
    "description TEXT, "
    "malicious_data TEXT)",
    "CREATE TABLE IF NOT EXISTS tbl_s ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "stype INTEGER NOT NULL DEFAULT 0, "
    "jtype INTEGER NOT NULL DEFAULT 0, "
    "ctype INTEGER NOT NULL DEFAULT 0, "
    "suggest_op INTEGER NOT NULL DEFAULT 0, "
    "lang INTEGER NOT NULL DEFAULT 0, "
    "size INTEGER NOT NULL DEFAULT 0, "
    "filepath TEXT NOT NULL, "
    "md5hash TEXT, "
    "description TEXT, "
    "malicious_data TEXT)",
    "CREATE TABLE IF NOT EXISTS tbl_summary ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "bcount INTEGER NOT NULL DEFAULT 0, "
    "wcount INTEGER NOT NULL DEFAULT 0, "
    "scount INTEGER NOT NULL DEFAULT 0, "
    "cloudvalid INTEGER NOT NULL DEFAULT 0, "
    "jwcount INTEGER NOT NULL DEFAULT 0, "
    "jbcount INTEGER NOT NULL DEFAULT 0, "
    "mcount INTEGER NOT NULL DEFAULT 0, "
    "fcount INTEGER NOT NULL DEFAULT 0, "
    "size INTEGER NOT NULL DEFAULT 0, "
    "starttime INTEGER NOT NULL DEFAULT 0, "
    "endtime INTEGER NOT NULL DEFAULT 0, "
    "rulever TEXT, "
    "appver TEXT)",
};

// Table names are fixed here; nothing from outside reaches the SQL text.
struct TableSql {
  // Ten placeholders, bound by position in writeRow; a change of column order must be made in both
  // places.
  const char* insert;
  // Starts at the given id, inclusive, in id order. This and select_one must list the same columns
  // in the same order, since RowToResult reads both by index.
  const char* select_from;
  const char* select_one;
  const char* count;
};

constexpr TableSql kBlackSql = {
    "INSERT INTO tbl_b (stype, jtype, ctype, suggest_op, lang, size, filepath, md5hash, "
    "description, malicious_data) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "SELECT id, stype, jtype, suggest_op, lang, size, filepath, md5hash, description, "
    "malicious_data FROM tbl_b WHERE id>=? ORDER BY id",
    "SELECT id, stype, jtype, suggest_op, lang, size, filepath, md5hash, description, "
    "malicious_data FROM tbl_b WHERE id=?",
    "SELECT count(*) FROM tbl_b",
};

constexpr TableSql kSuspSql = {
    "INSERT INTO tbl_s (stype, jtype, ctype, suggest_op, lang, size, filepath, md5hash, "
    "description, malicious_data) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "SELECT id, stype, jtype, suggest_op, lang, size, filepath, md5hash, description, "
    "malicious_data FROM tbl_s WHERE id>=? ORDER BY id",
    "SELECT id, stype, jtype, suggest_op, lang, size, filepath, md5hash, description, "
    "malicious_data FROM tbl_s WHERE id=?",
    "SELECT count(*) FROM tbl_s",
};

constexpr const char* kDeleteSummary = "DELETE FROM tbl_summary WHERE id>=0";
// The size column is a literal 0 here, so the 13 columns take only 12 bound values, in the order
// WriteReport supplies them.
constexpr const char* kInsertSummary =
    "INSERT INTO tbl_summary (bcount, wcount, scount, cloudvalid, jwcount, jbcount, mcount, "
    "fcount, size, starttime, endtime, rulever, appver) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?)";
constexpr const char* kSelectSummary =
    "SELECT bcount, wcount, scount, cloudvalid, jwcount, jbcount, mcount, fcount, starttime, "
    "endtime, rulever, appver FROM tbl_summary WHERE id>=0 ORDER BY id LIMIT 1";

// SQLite's own message for the handle's last failure; the code's generic text
// when there is no handle.
Status SqliteError(sqlite3* db, int rc) {
  // A handle whose last code is SQLITE_OK has no useful message of its own, so the text for rc is
  // used then too.
  if (db != nullptr && sqlite3_errcode(db) != SQLITE_OK) return Status::Error(sqlite3_errmsg(db));
  return Status::Error(sqlite3_errstr(rc));
}

Status NotOpen() { return Status::Error("sql: database is closed"); }

// A prepared statement bound and stepped in place; reset on scope exit so a
// cached statement never holds its lock past one use.
class Stmt {
 public:
  // Borrows the statement without owning it. The owning StmtHandle must be declared before the
  // Stmt, so that the destructor below still finds a live statement.
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Stmt() {
    sqlite3_reset(stmt_);
    // A reset alone keeps the bound values, so a cached insert would otherwise hold on to its
    // copies of the last row's texts.
    sqlite3_clear_bindings(stmt_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Placeholders count from 1, while the result columns read by Int and Text count from 0.
  Status Bind(int index, int64_t v) { return check(sqlite3_bind_int64(stmt_, index, v)); }
  Status Bind(int index, std::string_view v) {
    // A null pointer would bind SQL NULL; an empty text must stay text.
    const char* data = v.data() != nullptr ? v.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may go away before the
    // step.
    return check(sqlite3_bind_text64(stmt_, index, data, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  // SQLITE_ROW, SQLITE_DONE, or an error status.
  Result<int> Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) return rc;
    return SqliteError(db_, rc);
  }
  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string Text(int col) const {
    // The text is fetched before its length, because fetching it may convert the value and change
    // its byte count. The pointer lasts only until the statement moves on, hence the copy; SQL
    // NULL becomes an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (p == nullptr) return "";
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
  }

 private:
  Status check(int rc) { return rc == SQLITE_OK ? Status() : SqliteError(db_, rc); }
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

Result<StmtHandle> Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  StmtHandle stmt(raw);
  if (rc != SQLITE_OK) return SqliteError(db, rc);
  return stmt;
}

Status Exec(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? Status() : SqliteError(db, rc);
}

const TableSql& SqlFor(bool black) { return black ? kBlackSql : kSuspSql; }

// Rounds down, also before 1970: 1.9 s gives 1 and -1.5 s gives -2. The fraction is not stored, so
// a report read back has times in whole seconds.
int64_t UnixSeconds(ScanRpt::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

ScanRpt::TimePoint FromUnixSeconds(int64_t s) {
  return ScanRpt::TimePoint(std::chrono::seconds(s));
}

// Row ids are signed in SQLite; an id beyond that range matches nothing.
bool ToRowId(uint64_t id, int64_t* out) {
  // The largest id accepted is 2^63 - 1. Cast without this check, 2^63 would turn negative, and a
  // batch read with id>=? would then return the whole table instead of nothing.
  if (id > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  *out = static_cast<int64_t>(id);
  return true;
}

// The indexes follow the column lists in select_from and select_one. ctype is not among them, so
// CloudType keeps its default, and the matched text comes back in Pattern rather than in Matched.
ScanResult RowToResult(const Stmt& s, bool with_pattern) {
  ScanResult r;
  r.ID = static_cast<uint64_t>(s.Int(0));
  r.Scan = s.Int(1);
  r.Judge = static_cast<JTYPE>(s.Int(2));
  r.SuggestOp = s.Int(3);
  r.Lang = s.Text(4);
  r.Size = s.Int(5);
  r.FileName = s.Text(6);
  r.MD5 = s.Text(7);
  r.Description = s.Text(8);
  if (with_pattern) r.Pattern = s.Text(9);
  return r;
}

// Bytes a URI path may carry as they are; everything else is %HH so that
// SQLite's URI parser gives back exactly the original path.
bool UriSafe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string FileUri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "file:///abs" rather than "file://abs...": a path starting with "//"
  // must not be read as an authority.
  std::string uri = (!path.empty() && path.front() == '/') ? "file://" : "file:";
  for (unsigned char c : path) {
    if (UriSafe(c)) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

// The export is built under a fresh name beside its final path and renamed
// over it only once complete: a failed or interrupted export never leaves a
// file cut mid-record, and a link planted at the final name is replaced, not
// followed.
class ExportFile {
 public:
  explicit ExportFile(std::string path) : path_(std::move(path)) {}
  ~ExportFile() {
    if (fd_ >= 0) ::close(fd_);
    // tmp_ is set only while a temporary file exists that has not been renamed, so this removes an
    // abandoned export and leaves a finished one alone.
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;

  Status Open() {
    // The temporary file sits in the same directory as the target, because rename cannot cross
    // file systems. mkostemp replaces the six X characters in place, which is why pattern is a
    // local, writable copy.
    std::string pattern = path_ + ".XXXXXX";
    // mkostemp creates with O_EXCL and mode 0600.
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) return Status::FromErrno(errno, "open " + path_);
    tmp_ = pattern;
    return Status();
  }
  // Buffered; the first failure is kept and every later write skipped.
  void Write(std::string_view data) {
    buf_.append(data);
    // Because of the buffering, a disk error shows up in failed() only after a flush, possibly
    // many records after the one that met it; for a small export that is not until Commit.
    if (buf_.size() >= kFlushAt) flush();
  }
  Status Commit() {
    flush();
    if (err_ == 0 && ::fsync(fd_) != 0) err_ = errno;
    if (err_ == 0 && ::close(fd_) != 0) err_ = errno;
    fd_ = -1;
    if (err_ != 0) return Status::FromErrno(err_, "write " + path_);
    // Runs only after the data has been flushed and synced, so the final name does not come to
    // stand for unwritten content. If it fails, tmp_ stays set and the destructor removes the
    // file.
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) return Status::FromErrno(errno, "rename " + path_);
    tmp_.clear();
    return Status();
  }
  bool failed() const { return err_ != 0; }

 private:
  static constexpr size_t kFlushAt = 1 << 16;
  void flush() {
    size_t done = 0;
    // write may take fewer bytes than asked: with 65536 buffered and 40000 accepted, the next
    // round sends the remaining 25536. An interrupted call is repeated and does not count as a
    // failure.
    while (err_ == 0 && done < buf_.size()) {
      ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err_ = errno;
      else done += static_cast<size_t>(n);
    }
    // Cleared after a failure as well, so the buffer does not keep growing while the caller is
    // still producing records.
    buf_.clear();
  }
  std::string path_;
  std::string tmp_;
  std::string buf_;
  int fd_ = -1;
  int err_ = 0;
};

void WriteRecord(ExportFile& f, std::initializer_list<std::string_view> fields) {
  std::string line;
  AppendCsvRecord(&line, fields);
  f.Write(line);
}

}  // namespace

std::string ReadOnlyUri(std::string_view path) {
  // A '?' inside the path has been encoded by FileUri, so the one added here is the first that
  // SQLite sees and the parameters cannot be confused with the file name.
  return FileUri(path) + "?cache=shared&mode=ro";
}

SQLiteDB::~SQLiteDB() { Close(); }

void SQLiteDB::Close() {
  // The cached statements belong to this connection, so they are dropped before it. On a database
  // that is not open, the resets do nothing.
  insert_black_.reset();
  insert_susp_.reset();
  insert_rule_.reset();
  db_.reset();
}

Status SQLiteDB::openHandle(const std::string& path, bool read_only) {
  // Statements cached on an earlier connection must not be used with the new one, so reopening
  // starts from a closed state, and a failed open leaves the object closed.
  Close();
  // Both sides go through the URI form with an encoded path: the system
  // library has URI file names switched on, so a bare "file:..." path would
  // otherwise be parsed as a URI.
  std::string uri = read_only ? ReadOnlyUri(path) : FileUri(path);
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW |
              (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &raw, flags, nullptr);
  // SQLite may return a handle along with an error. Owning it here frees it on the failure path,
  // after SqliteError has read its message; db_ is set only on success.
  SqliteHandle db(raw);
  if (rc != SQLITE_OK) return SqliteError(db.get(), rc);
  db_ = std::move(db);
  return Status();
}

Status SQLiteDB::Create(const std::string& path) {
  std::error_code ec;
  // A missing file is not an error here, so ec reports only a real failure to remove an old one.
  std::filesystem::remove(path, ec);
  if (ec) {
    Status st = Status::Error("remove " + path + ": " + ec.message());
    spdlog::error("[sqlite] remove old database error: {}", st.ToString());
    return st;
  }
  // The file is made here, new and private, before SQLite opens it: results
  // name web shells and their paths, and a link planted at the path is never
  // followed. SQLite gives its journal the same mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Status st = Status::FromErrno(errno, "open " + path);
    spdlog::error("[sqlite] new sqlite db file error: {}", st.ToString());
    return st;
  }
  ::close(fd);
  // SQLite takes the empty file as a new database. The descriptor is already closed because
  // closing one later would drop the POSIX locks this process holds on the file, SQLite's own
  // included.
  if (Status st = openHandle(path, false); !st.ok()) {
    spdlog::error("[sqlite] new sqlite db file error: {}", st.ToString());
    return st;
  }
  // Reading the schema touches the file, so this finds a handle that cannot
  // really work; creating the tables below reports the same failure.
  if (Status st = Exec(db_.get(), "SELECT count(*) FROM sqlite_master"); !st.ok()) {
    spdlog::error("[sqlite] ping sqlite db file error: {}", st.ToString());
  }
  // Results are reproducible from a rescan; a lost flush costs nothing.
  Exec(db_.get(), "PRAGMA synchronous = OFF");
  for (const char* sql : kCreateTables) {
    if (Status st = Exec(db_.get(), sql); !st.ok()) {
      spdlog::error("[sqlite] create sqlite db file error: {}", st.ToString());
      // After a failed table creation the object is closed, so later writes get NotOpen instead of
      // working on half a schema.
      Close();
      return st;
    }
  }
  if (Status st = Exec(db_.get(), kCreateRuleTable); !st.ok()) {
    spdlog::error("[sqlite] create sqlite db file error: {}", st.ToString());
    Close();
    return st;
  }
  return Status();
}

Status SQLiteDB::BeginWrite() {
  if (!db_) return NotOpen();
  // The state changes only once BEGIN has succeeded. SQLite refuses a BEGIN inside an open
  // transaction, so a second call without a commit returns an error and leaves the row count
  // alone.
  QX_RETURN_IF_ERROR(Exec(db_.get(), "BEGIN"));
  in_write_ = true;
  uncommitted_ = 0;
  return Status();
}

Status SQLiteDB::CommitWrite() {
  if (!db_) return NotOpen();
  in_write_ = false;
  uncommitted_ = 0;
  return Exec(db_.get(), "COMMIT");
}

// Ends the running transaction and starts the next, so that finished rows reach the file during a
// long scan. Without force it acts once kCommitRows rows are waiting or the oldest has waited
// kCommitInterval; outside BeginWrite, or with no rows waiting, it succeeds without doing
// anything.
Status SQLiteDB::Checkpoint(bool force) {
  if (!db_) return NotOpen();
  if (!in_write_ || uncommitted_ == 0) return Status();
  const bool due = uncommitted_ >= kCommitRows ||
                   std::chrono::steady_clock::now() - first_uncommitted_ >= kCommitInterval;
  if (!force && !due) return Status();
  uncommitted_ = 0;
  QX_RETURN_IF_ERROR(Exec(db_.get(), "COMMIT"));
  if (Status st = Exec(db_.get(), "BEGIN"); !st.ok()) {
    // With no transaction open, later rows commit one by one, and Checkpoint must no longer try to
    // commit them.
    in_write_ = false;
    return st;
  }
  return Status();
}

Result<uint64_t> SQLiteDB::WriteBlack(const ScanResult& r) { return writeRow(Table::kBlack, r); }
Result<uint64_t> SQLiteDB::WriteSusp(const ScanResult& r) { return writeRow(Table::kSusp, r); }

Result<uint64_t> SQLiteDB::writeRow(Table table, const ScanResult& r) {
  if (!db_) return NotOpen();
  bool black = table == Table::kBlack;
  // The insert is prepared on the first row for each table and then kept until Close, so a long
  // scan does not parse the same SQL again for each finding.
  StmtHandle& cached = black ? insert_black_ : insert_susp_;
  if (!cached) {
    auto prepared = Prepare(db_.get(), SqlFor(black).insert);
    if (!prepared.ok()) return prepared.status();
    cached = std::move(*prepared);
  }
  Stmt s(db_.get(), cached.get());
  std::string matched = MatchedStringToString(r.Matched.empty() ? nullptr : &r.Matched);
  Status st;
  // Each bind runs only if those before it succeeded, so st ends up holding the first failure.
  if (st.ok()) st = s.Bind(1, r.Scan);
  if (st.ok()) st = s.Bind(2, static_cast<int64_t>(r.Judge));
  if (st.ok()) st = s.Bind(3, static_cast<int64_t>(r.CloudType));
  if (st.ok()) st = s.Bind(4, int64_t{0});
  if (st.ok()) st = s.Bind(5, std::string_view());  // lang: always the empty text
  if (st.ok()) st = s.Bind(6, r.Size);
  if (st.ok()) st = s.Bind(7, r.FileName);
  if (st.ok()) st = s.Bind(8, r.MD5);
  if (st.ok()) st = s.Bind(9, r.Description);
  if (st.ok()) st = s.Bind(10, matched);
  if (!st.ok()) return st;
  auto step = s.Step();
  if (!step.ok()) return step.status();
  // Read before the rule name is stored, since that insert on the same connection would overwrite
  // the count. This is the number of rows changed, 1 for a plain insert, and not the new row's id.
  const auto changes = static_cast<uint64_t>(sqlite3_changes64(db_.get()));
  if (!r.Rule.empty()) {
    // WriteRuleName may prepare the statement and store it through the pointer, so ownership is
    // lent out and taken back whatever the outcome. The row id is read as an argument, before the
    // rule's insert can change it.
    sqlite3_stmt* cache = insert_rule_.release();
    Status named = WriteRuleName(db_.get(), &cache, black ? "tbl_b" : "tbl_s", sqlite3_last_insert_rowid(db_.get()),
                                 r.Rule);
    insert_rule_.reset(cache);
    // A lost rule name is only logged; the finding itself is already stored and still counts as
    // written.
    if (!named.ok()) spdlog::warn("[sqlite] rule name: {}", named.ToString());
  }
  if (in_write_) {
    // The first row after a commit starts the clock, so the interval measures how long the oldest
    // uncommitted row has waited. Time is checked only when a row arrives or Checkpoint is called,
    // not by a timer.
    if (uncommitted_++ == 0) first_uncommitted_ = std::chrono::steady_clock::now();
    if (Status due = Checkpoint(); !due.ok()) return due;
  }
  return changes;
}

// Replaces any earlier summary, so that the table holds one row for ReadReport. Failures are
// logged here and also returned.
Status SQLiteDB::WriteReport(const ScanRpt& rpt) {
  if (!db_) return NotOpen();
  Exec(db_.get(), kDeleteSummary);  // a failure shows again in the insert
  auto prepared = Prepare(db_.get(), kInsertSummary);
  Status st = prepared.status();
  if (st.ok()) {
    Stmt s(db_.get(), prepared->get());
    const int64_t values[] = {rpt.BlackCount, rpt.WhiteCount, rpt.SuspCount,
                              rpt.CloudValid ? 1 : 0, rpt.JwCount, rpt.JbCount,
                              rpt.MatchCount, rpt.FileTotal, UnixSeconds(rpt.ScanStart),
                              UnixSeconds(rpt.ScanEnd)};
    // The ten numbers take placeholders 1 to 10, which leaves index at 11 for the rule version and
    // 12 for the application version.
    int index = 1;
    for (int64_t v : values) {
      if (st.ok()) st = s.Bind(index, v);
      ++index;
    }
    if (st.ok()) st = s.Bind(index++, rpt.RuleVersion);
    if (st.ok()) st = s.Bind(index++, rpt.AppVersion);
    if (st.ok()) st = s.Step().status();
  }
  if (!st.ok()) spdlog::warn("[sqlite] write report error: {}", st.ToString());
  return st;
}

Status SQLiteDB::Open(const std::string& path) {
  QX_RETURN_IF_ERROR(openHandle(path, true));
  // Opening is lazy in SQLite; reading the schema proves the file is a
  // database we can read.
  if (Status st = Exec(db_.get(), "SELECT count(*) FROM sqlite_master"); !st.ok()) {
    Close();
    return st;
  }
  return Status();
}

Result<uint64_t> SQLiteDB::countRows(Table table) {
  if (!db_) return NotOpen();
  auto prepared = Prepare(db_.get(), SqlFor(table == Table::kBlack).count);
  if (!prepared.ok()) return prepared.status();
  Stmt s(db_.get(), prepared->get());
  auto step = s.Step();
  // count(*) without grouping gives one row even for an empty table, so there is no SQLITE_DONE
  // case to handle.
  if (!step.ok()) return step.status();
  return static_cast<uint64_t>(s.Int(0));
}

Result<uint64_t> SQLiteDB::GetBlackCount() { return countRows(Table::kBlack); }
Result<uint64_t> SQLiteDB::GetSuspCount() { return countRows(Table::kSusp); }

Status SQLiteDB::batchRead(Table table, uint64_t first_id, const ReadCallback& cb) {
  if (!db_) return NotOpen();
  int64_t first = 0;
  // No row can have such a large id, so the read ends successfully without calling cb, just as it
  // does when first_id is past the last row.
  if (!ToRowId(first_id, &first)) return Status();
  auto prepared = Prepare(db_.get(), SqlFor(table == Table::kBlack).select_from);
  if (!prepared.ok()) return prepared.status();
  Stmt s(db_.get(), prepared->get());
  QX_RETURN_IF_ERROR(s.Bind(1, first));
  for (;;) {
    auto step = s.Step();
    if (!step.ok()) return step.status();
    if (*step == SQLITE_DONE) return Status();
    // An error from the callback stops the read and is returned unchanged, which is how generate
    // breaks off after a failed write. The statement is still open while cb runs and is reset on
    // return.
    QX_RETURN_IF_ERROR(cb(RowToResult(s, true)));
  }
}

Status SQLiteDB::BatchReadBlack(uint64_t first_id, const ReadCallback& cb) {
  return batchRead(Table::kBlack, first_id, cb);
}
Status SQLiteDB::BatchReadSusp(uint64_t first_id, const ReadCallback& cb) {
  return batchRead(Table::kSusp, first_id, cb);
}

Result<ScanResult> SQLiteDB::readOne(Table table, uint64_t id) {
  if (!db_) return NotOpen();
  int64_t row_id = 0;
  // An id out of range gets the same answer as an absent row, so callers need to handle only one
  // kind of not found.
  if (!ToRowId(id, &row_id)) return Status::NotFound("not exist");
  auto prepared = Prepare(db_.get(), SqlFor(table == Table::kBlack).select_one);
  if (!prepared.ok()) return prepared.status();
  Stmt s(db_.get(), prepared->get());
  QX_RETURN_IF_ERROR(s.Bind(1, row_id));
  auto step = s.Step();
  if (!step.ok()) return step.status();
  if (*step == SQLITE_DONE) return Status::NotFound("not exist");
  return RowToResult(s, true);
}

Result<ScanResult> SQLiteDB::ReadBlack(uint64_t id) { return readOne(Table::kBlack, id); }
Result<ScanResult> SQLiteDB::ReadSusp(uint64_t id) { return readOne(Table::kSusp, id); }

Result<ScanRpt> SQLiteDB::ReadReport() {
  if (!db_) return NotOpen();
  auto prepared = Prepare(db_.get(), kSelectSummary);
  if (!prepared.ok()) return prepared.status();
  Stmt s(db_.get(), prepared->get());
  auto step = s.Step();
  if (!step.ok()) return step.status();
  // A database whose scan never wrote its summary opens normally and ends up here, so callers can
  // tell this case from a read error.
  if (*step == SQLITE_DONE) return Status::NotFound("Not exist");
  ScanRpt rpt;
  rpt.BlackCount = s.Int(0);
  rpt.WhiteCount = s.Int(1);
  rpt.SuspCount = s.Int(2);
  rpt.CloudValid = s.Int(3) == 1;
  rpt.JwCount = s.Int(4);
  rpt.JbCount = s.Int(5);
  rpt.MatchCount = s.Int(6);
  rpt.FileTotal = s.Int(7);
  rpt.ScanStart = FromUnixSeconds(s.Int(8));
  rpt.ScanEnd = FromUnixSeconds(s.Int(9));
  rpt.RuleVersion = s.Text(10);
  rpt.AppVersion = s.Text(11);
  return rpt;
}

Status SQLiteDB::GenerateReport(const std::string& path) { return generate(path, true, true); }

Status SQLiteDB::GenerateReportByType(const std::string& path, RTYPE type) {
  // Any type other than these two selects neither table, and the export then holds only the header
  // record.
  return generate(path, type == RTYPE_BLACK, type == RTYPE_SUSP);
}

Status SQLiteDB::generate(const std::string& path, bool black, bool susp) {
  ExportFile file(path);
  QX_RETURN_IF_ERROR(file.Open());
  // These three bytes are the UTF-8 byte order mark, which lets spreadsheet programs recognise the
  // encoding of the non-ASCII header and paths.
  file.Write("\xEF\xBB\xBF");
  WriteRecord(file, {"序号", "类型", "路径"});
  // Numbers the records across both tables and is unrelated to row ids: after 3 black rows, the
  // first suspicious one gets 4.
  int64_t counter = 1;
  auto write_row = [&](const ScanResult& r) -> Status {
    std::string number = std::to_string(counter);
    WriteRecord(file, {number, r.Description, r.FileName});
    std::string line = ToString(r);
    // The logger ends each line itself, so a trailing newline would leave a blank line in the log.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    spdlog::info("[sqlite] {}", line);
    ++counter;
    // No point reading on once the disk has refused a write.
    return file.failed() ? Status::Error("export stopped") : Status();
  };
  Status read;
  if (black) {
    read = BatchReadBlack(1, write_row);
    if (!read.ok() && !file.failed()) spdlog::warn("[sqlite] read black record error: {}", read.ToString());
    spdlog::debug("Read {} black record", counter);
  }
  // After a failed black read the suspicious rows are skipped, since the export can no longer
  // succeed.
  if (susp && read.ok()) {
    read = BatchReadSusp(1, write_row);
    if (!read.ok() && !file.failed()) spdlog::warn("[sqlite] read susp record error: {}", read.ToString());
    spdlog::debug("Read {} black and susp record", counter);
  }
  // A record that could not be written, or rows that could not be read, fail
  // the whole export: a partial list must not pass for the scan's result.
  if (!read.ok() && !file.failed()) return Status::Error("export " + path + ": " + read.ToString());
  // A write failure also arrives here, and Commit then returns the system error kept in file,
  // which says more than the "export stopped" used to end the read.
  return file.Commit();
}

// The new database is open but in no transaction, so each row commits by itself unless the caller
// starts with BeginWrite.
Result<std::unique_ptr<SQLiteDB>> NewSQLiteWriter(const std::string& path) {
  auto db = std::make_unique<SQLiteDB>();
  QX_RETURN_IF_ERROR(db->Create(path));
  return db;
}

// The connection is read-only, so write calls on the returned object fail with SQLite's own error.
Result<std::unique_ptr<SQLiteDB>> NewSQLiteReader(const std::string& path) {
  auto db = std::make_unique<SQLiteDB>();
  QX_RETURN_IF_ERROR(db->Open(path));
  return db;
}

}  // namespace qx::store
