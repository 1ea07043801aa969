#include "engine/kv_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

namespace qx::engine {
namespace {

constexpr char kBucket[] = "main";
constexpr auto kLockWait = std::chrono::seconds(1);

// LMDB readers never wait for writers. The one wait in opening is on byte 0
// of the lock file, which a process holds exclusively while it sets the
// environment up; mdb_env_open would wait for it without limit. We give such
// a process one second, then fail rather than stall the scan. Only a probe
// (F_GETLK): closing the probe descriptor would drop this process's own
// fcntl locks on the file, and we hold none before mdb_env_open.
Status waitForLockFile(const std::string& lock_path) {
  const int fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::OK();  // no lock file: nobody holds it
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  Status result;
  for (;;) {
    struct flock probe = {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 1;
    if (fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result = Status::Error("timeout");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close(fd);
  return result;
}

}  // namespace

Status MdbStatus(int rc) {
  if (rc == MDB_SUCCESS) return Status::OK();
  return Status::Error(mdb_strerror(rc));
}

SimpleKVCacheR::SimpleKVCacheR(std::string name) : name_(std::move(name)) {}

SimpleKVCacheR::~SimpleKVCacheR() { Close(); }

Status SimpleKVCacheR::Ping() {
  Close();
  QX_RETURN_IF_ERROR(Status::Wrap(waitForLockFile(name_ + "-lock"), "open " + name_));

  MDB_env* raw = nullptr;
  QX_RETURN_IF_ERROR(MdbStatus(mdb_env_create(&raw)));
  MdbEnvPtr env(raw);
  QX_RETURN_IF_ERROR(MdbStatus(mdb_env_set_maxdbs(env.get(), 1)));
  // NOTLS: the read transaction is begun by the caller's thread and used by
  // the verdict stage's task.
  const int rc = mdb_env_open(env.get(), name_.c_str(), MDB_NOSUBDIR | MDB_RDONLY | MDB_NOTLS, 0600);
  if (rc != MDB_SUCCESS) return Status::Wrap(MdbStatus(rc), "open " + name_);

  // The file is never written, so the bucket cannot be created here: a file
  // without it is not a verdict cache. The handle outlives this transaction
  // once it is committed.
  MDB_txn* txn = nullptr;
  QX_RETURN_IF_ERROR(MdbStatus(mdb_txn_begin(env.get(), nullptr, MDB_RDONLY, &txn)));
  MdbTxnPtr setup(txn);
  MDB_dbi dbi = 0;
  Status st = MdbStatus(mdb_dbi_open(setup.get(), kBucket, 0, &dbi));
  if (!st.ok()) return Status::Wrap(st, "Could not create bucket");
  st = MdbStatus(mdb_txn_commit(setup.release()));
  if (!st.ok()) return Status::Wrap(st, "Could not create bucket");

  db_ = std::move(env);
  bucket_ = dbi;
  has_bucket_ = true;
  return Begin(false);
}

Result<std::string> SimpleKVCacheR::Get(const std::string& key) {
  if (!has_bucket_ || !txn_) return Status::Error("Does not exist");
  MDB_val k{key.size(), const_cast<char*>(key.data())};
  MDB_val v{};
  const int rc = mdb_get(txn_.get(), bucket_, &k, &v);
  if (rc == MDB_NOTFOUND) return Status::Error("Key not found");
  if (rc != MDB_SUCCESS) return MdbStatus(rc);
  return std::string(static_cast<const char*>(v.mv_data), v.mv_size);
}

Status SimpleKVCacheR::Set(const std::string& key, const std::string& value) {
  if (!txn_) return Status::Error("Does not exist");
  if (!has_bucket_) return Status::Error("Bucket not found");
  MDB_val k{key.size(), const_cast<char*>(key.data())};
  MDB_val v{value.size(), const_cast<char*>(value.data())};
  return MdbStatus(mdb_put(txn_.get(), bucket_, &k, &v, 0));
}

Status SimpleKVCacheR::Begin(bool writable) {
  if (!db_) return Status::Error("Does not exist");
  txn_.reset();  // one transaction per thread in LMDB
  MDB_txn* txn = nullptr;
  QX_RETURN_IF_ERROR(MdbStatus(mdb_txn_begin(db_.get(), nullptr, writable ? 0 : MDB_RDONLY, &txn)));
  txn_.reset(txn);
  return Status::OK();
}

Status SimpleKVCacheR::Commit() {
  if (!txn_) return Status::Error("Does not exist");
  return MdbStatus(mdb_txn_commit(txn_.release()));
}

void SimpleKVCacheR::Close() {
  txn_.reset();
  has_bucket_ = false;
  bucket_ = 0;
  db_.reset();
}

}  // namespace qx::engine
