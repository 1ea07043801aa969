#include "store/incremental_state.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace qx::store {

namespace {

constexpr const char* kFormat = "1";

struct Db {
  sqlite3* db = nullptr;
  ~Db() {
    if (db) sqlite3_close_v2(db);
  }
};
struct Stmt {
  sqlite3_stmt* st = nullptr;
  ~Stmt() {
    if (st) sqlite3_finalize(st);
  }
};

Status SqlError(sqlite3* db, const std::string& what) {
  return Status::Error(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

Status Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : "unknown error";
    sqlite3_free(err);
    return Status::Error(text);
  }
  return Status::OK();
}

std::string ColumnBytes(sqlite3_stmt* st, int col) {
  const void* p = sqlite3_column_blob(st, col);
  int n = sqlite3_column_bytes(st, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

ScanResult PlainResult(const std::string& path, int64_t type, const std::string& md5, int64_t size) {
  ScanResult r;
  r.FileName = path;
  r.Type = static_cast<RTYPE>(type);
  r.MD5 = md5;
  r.Size = size;
  return r;
}

}  // namespace

std::unique_ptr<IncrementalState> IncrementalState::Load(const std::string& path,
                                                         const std::string& fingerprint) {
  auto state = std::unique_ptr<IncrementalState>(new IncrementalState());
  state->path_ = path;
  state->fingerprint_ = fingerprint;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    state->reason_ = "no previous state";
    return state;
  }
  Db db;
  if (sqlite3_open_v2(path.c_str(), &db.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    state->reason_ = SqlError(db.db, "open state").ToString();
    return state;
  }
  auto meta = [&](const char* key) -> std::string {
    Stmt s;
    if (sqlite3_prepare_v2(db.db, "SELECT value FROM meta WHERE key=?", -1, &s.st, nullptr) != SQLITE_OK)
      return {};
    sqlite3_bind_text(s.st, 1, key, -1, SQLITE_STATIC);
    if (sqlite3_step(s.st) != SQLITE_ROW) return {};
    return ColumnBytes(s.st, 0);
  };
  if (meta("format") != kFormat) {
    state->reason_ = "state file of another format";
    return state;
  }
  if (meta("fingerprint") != fingerprint) {
    state->reason_ = "rule set, program or options changed";
    return state;
  }
  {
    Stmt count;
    if (sqlite3_prepare_v2(db.db, "SELECT count(*) FROM files", -1, &count.st, nullptr) == SQLITE_OK &&
        sqlite3_step(count.st) == SQLITE_ROW)
      state->previous_.reserve(static_cast<size_t>(sqlite3_column_int64(count.st, 0)));
  }
  Stmt s;
  if (sqlite3_prepare_v2(db.db, "SELECT path, dev, ino, size, mtime, ctime, type, md5, result FROM files", -1,
                         &s.st, nullptr) != SQLITE_OK) {
    state->reason_ = SqlError(db.db, "read state").ToString();
    return state;
  }
  int rc;
  while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
    Entry e;
    e.stamp.Dev = static_cast<uint64_t>(sqlite3_column_int64(s.st, 1));
    e.stamp.Ino = static_cast<uint64_t>(sqlite3_column_int64(s.st, 2));
    e.stamp.Size = sqlite3_column_int64(s.st, 3);
    e.stamp.MtimeNs = sqlite3_column_int64(s.st, 4);
    e.stamp.CtimeNs = sqlite3_column_int64(s.st, 5);
    e.type = sqlite3_column_int64(s.st, 6);
    e.md5 = ColumnBytes(s.st, 7);
    e.blob = ColumnBytes(s.st, 8);
    state->previous_.emplace(ColumnBytes(s.st, 0), std::move(e));
  }
  if (rc != SQLITE_DONE) {
    // A state read only in part could carry a stale verdict over.
    state->previous_.clear();
    state->reason_ = SqlError(db.db, "read state").ToString();
  }
  return state;
}

std::shared_ptr<ScanResult> IncrementalState::TakeOver(const std::string& path, const FileStamp& stamp) {
  auto it = previous_.find(path);
  if (it == previous_.end() || !(it->second.stamp == stamp)) return nullptr;
  const Entry& e = it->second;
  std::shared_ptr<ScanResult> r;
  if (e.blob.empty()) {
    r = std::make_shared<ScanResult>(PlainResult(path, e.type, e.md5, stamp.Size));
  } else {
    try {
      auto j = nlohmann::ordered_json::from_cbor(e.blob);
      r = std::make_shared<ScanResult>();
      from_json(j, *r);
    } catch (const std::exception& ex) {
      spdlog::debug("[state] {}: {}", path, ex.what());
      return nullptr;  // scanned afresh
    }
  }
  std::lock_guard lock(mu_);
  kept_.push_back(&*it);
  return r;
}

IncrementalState::Entry IncrementalState::MakeEntry(const std::string& path, const FileStamp& stamp,
                                                    const ScanResult& r) {
  Entry e;
  e.stamp = stamp;
  e.type = r.Type;
  e.md5 = r.MD5;
  // Most files are plain white results; only the others need the whole record.
  if (!(r == PlainResult(path, r.Type, r.MD5, stamp.Size))) {
    nlohmann::ordered_json j;
    to_json(j, r);
    auto bytes = nlohmann::ordered_json::to_cbor(j);
    e.blob.assign(bytes.begin(), bytes.end());
  }
  return e;
}

void IncrementalState::Record(const std::string& path, const FileStamp& stamp, const ScanResult& result) {
  Entry e = MakeEntry(path, stamp, result);
  std::lock_guard lock(mu_);
  fresh_.emplace_back(path, std::move(e));
}

Status IncrementalState::Save() const {
  {
    std::lock_guard lock(mu_);
    // Each previous path is taken over at most once per walk of it, so equal
    // counts and nothing fresh mean the same set of entries.
    if (reason_.empty() && fresh_.empty() && kept_.size() == previous_.size()) return Status::OK();
  }
  const std::string tmp = path_ + ".new";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    return Status::Error("remove " + tmp + ": " + std::strerror(errno));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Error("create " + tmp + ": " + std::strerror(errno));
  ::close(fd);
  Status result = [&]() -> Status {
    Db db;
    if (sqlite3_open_v2(tmp.c_str(), &db.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      return SqlError(db.db, "open " + tmp);
    if (Status st = Exec(db.db,
                         "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                         "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);"
                         "CREATE TABLE files(path BLOB PRIMARY KEY, dev INTEGER, ino INTEGER, size INTEGER,"
                         " mtime INTEGER, ctime INTEGER, type INTEGER, md5 TEXT, result BLOB) WITHOUT ROWID;"
                         "BEGIN;");
        !st.ok())
      return st;
    {
      Stmt m;
      if (sqlite3_prepare_v2(db.db, "INSERT INTO meta VALUES(?,?)", -1, &m.st, nullptr) != SQLITE_OK)
        return SqlError(db.db, "write state");
      for (auto [k, v] : {std::pair<const char*, const std::string*>{"format", nullptr},
                          {"fingerprint", &fingerprint_}}) {
        sqlite3_bind_text(m.st, 1, k, -1, SQLITE_STATIC);
        if (v)
          sqlite3_bind_text(m.st, 2, v->data(), static_cast<int>(v->size()), SQLITE_STATIC);
        else
          sqlite3_bind_text(m.st, 2, kFormat, -1, SQLITE_STATIC);
        if (sqlite3_step(m.st) != SQLITE_DONE) return SqlError(db.db, "write state");
        sqlite3_reset(m.st);
      }
    }
    Stmt ins;
    if (sqlite3_prepare_v2(db.db, "INSERT OR REPLACE INTO files VALUES(?,?,?,?,?,?,?,?,?)", -1, &ins.st,
                           nullptr) != SQLITE_OK)
      return SqlError(db.db, "write state");
    std::lock_guard lock(mu_);
    auto insert = [&](const std::string& p, const Entry& e) -> Status {
      sqlite3_bind_blob(ins.st, 1, p.data(), static_cast<int>(p.size()), SQLITE_STATIC);
      sqlite3_bind_int64(ins.st, 2, static_cast<int64_t>(e.stamp.Dev));
      sqlite3_bind_int64(ins.st, 3, static_cast<int64_t>(e.stamp.Ino));
      sqlite3_bind_int64(ins.st, 4, e.stamp.Size);
      sqlite3_bind_int64(ins.st, 5, e.stamp.MtimeNs);
      sqlite3_bind_int64(ins.st, 6, e.stamp.CtimeNs);
      sqlite3_bind_int64(ins.st, 7, e.type);
      sqlite3_bind_text(ins.st, 8, e.md5.data(), static_cast<int>(e.md5.size()), SQLITE_STATIC);
      if (e.blob.empty())
        sqlite3_bind_null(ins.st, 9);
      else
        sqlite3_bind_blob(ins.st, 9, e.blob.data(), static_cast<int>(e.blob.size()), SQLITE_STATIC);
      if (sqlite3_step(ins.st) != SQLITE_DONE) return SqlError(db.db, "write state");
      sqlite3_reset(ins.st);
      return Status::OK();
    };
    for (const auto* kept : kept_)
      if (Status st = insert(kept->first, kept->second); !st.ok()) return st;
    for (const auto& [p, e] : fresh_)
      if (Status st = insert(p, e); !st.ok()) return st;
    sqlite3_finalize(ins.st);
    ins.st = nullptr;
    if (Status st = Exec(db.db, "COMMIT;"); !st.ok()) return st;
    if (sqlite3_close(db.db) != SQLITE_OK) return SqlError(db.db, "close state");
    db.db = nullptr;
    return Status::OK();
  }();
  if (!result.ok()) {
    ::unlink(tmp.c_str());
    return result;
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    Status st = Status::Error("rename " + tmp + ": " + std::strerror(errno));
    ::unlink(tmp.c_str());
    return st;
  }
  return Status::OK();
}

std::string StateFingerprint(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += p;
    out += '\n';
  }
  struct stat st;
  if (::stat("/proc/self/exe", &st) == 0) {
    out += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  } else {
    // Without the identity of the program a state is never reused.
    out += "unknown executable ";
    out += std::to_string(::getpid());
  }
  return out;
}

}  // namespace qx::store
