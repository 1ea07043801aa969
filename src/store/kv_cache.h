// The local verdict cache: a read-only LMDB file of verdicts by file MD5.
//
// On-disk layout (written by WriteCacheEntries / qx_cache_writer):
//   - one LMDB environment in a single file (MDB_NOSUBDIR), the usual
//     "<file>-lock" beside it;
//   - one named database "main" (the bucket); nothing else is read;
//   - key: the MD5 of a file's content as 32 lowercase hexadecimal ASCII
//     bytes, no terminator;
//   - value: one byte, "b" (web shell) or "w" (clean). Other values may be
//     stored but carry no verdict.
#pragma once

#include <lmdb.h>

#include <memory>
#include <string>

#include "util/status.h"

namespace qx::store {

// A key/value verdict store.
class Cache {
 public:
  virtual ~Cache() = default;
  virtual void Close() = 0;
  virtual Result<std::string> Get(const std::string& key) = 0;
  virtual Status Ping() = 0;
  virtual Status Set(const std::string& key, const std::string& value) = 0;
};

struct MdbEnvDeleter {
  void operator()(MDB_env* env) const { mdb_env_close(env); }
};
struct MdbTxnDeleter {
  void operator()(MDB_txn* txn) const { mdb_txn_abort(txn); }
};
using MdbEnvPtr = std::unique_ptr<MDB_env, MdbEnvDeleter>;
using MdbTxnPtr = std::unique_ptr<MDB_txn, MdbTxnDeleter>;

// An LMDB error code as a Status carrying LMDB's own text.
Status MdbStatus(int rc);

// Reads the cache file at `name`. Ping opens it read-only and keeps one read
// transaction (a snapshot) for all lookups until Close. One thread at a time;
// the transaction may move between threads (MDB_NOTLS).
class SimpleKVCacheR final : public Cache {
 public:
  explicit SimpleKVCacheR(std::string name);
  ~SimpleKVCacheR() override;
  SimpleKVCacheR(const SimpleKVCacheR&) = delete;
  SimpleKVCacheR& operator=(const SimpleKVCacheR&) = delete;

  // Opens the file; fails when it is missing, not an LMDB file, has no
  // bucket "main" ("Could not create bucket: ..."), or another process keeps
  // its lock file exclusively locked for more than a second ("timeout").
  Status Ping() override;
  // "Key not found" for a missing key; "Does not exist" when not open.
  Result<std::string> Get(const std::string& key) override;
  // Needs a writable transaction, which the read-only file never grants:
  // "Does not exist" without a transaction, LMDB's error otherwise.
  Status Set(const std::string& key, const std::string& value) override;
  // Replaces the current transaction with a new one.
  Status Begin(bool writable);
  // Commits the current transaction and clears it.
  Status Commit();
  // Ends the current transaction and closes the file. Idempotent.
  void Close() override;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  MdbEnvPtr db_;
  MDB_dbi bucket_ = 0;
  bool has_bucket_ = false;
  MdbTxnPtr txn_;
};

}  // namespace qx::store
