/*
 * Writes verdict entries into an LMDB file in one transaction, so a failed attempt leaves the
 * stored entries as they were. WriteCacheEntries sets up and opens the environment, then repeats
 * putAll, doubling the memory map until the batch fits.
 */
#include "store/kv_cache_writer.h"

#include <lmdb.h>

#include <cstddef>

#include "store/kv_cache.h"

namespace qx::store {
namespace {

constexpr size_t kInitialMapSize = size_t{16} << 20;

// One attempt at writing every entry; MDB_MAP_FULL tells the caller to grow
// the map and try again.
int putAll(MDB_env* env, const std::vector<CacheEntry>& entries) {
  MDB_txn* raw = nullptr;
  int rc = mdb_txn_begin(env, nullptr, 0, &raw);
  if (rc != MDB_SUCCESS) return rc;
  MdbTxnPtr txn(raw);
  MDB_dbi dbi = 0;
  rc = mdb_dbi_open(txn.get(), "main", MDB_CREATE, &dbi);
  if (rc != MDB_SUCCESS) return rc;
  for (const CacheEntry& e : entries) {
    MDB_val k{e.key.size(), const_cast<char*>(e.key.data())};
    MDB_val v{e.value.size(), const_cast<char*>(e.value.data())};
    rc = mdb_put(txn.get(), dbi, &k, &v, 0);
    if (rc != MDB_SUCCESS) return rc;
  }
  // LMDB frees the transaction whether or not the commit succeeds, so ownership is given up first;
  // on the early returns above, MdbTxnPtr aborts it instead.
  return mdb_txn_commit(txn.release());
}

}  // namespace

Status WriteCacheEntries(const std::string& path, const std::vector<CacheEntry>& entries) {
  MDB_env* raw = nullptr;
  QX_RETURN_IF_ERROR(MdbStatus(mdb_env_create(&raw)));
  MdbEnvPtr env(raw);
  QX_RETURN_IF_ERROR(MdbStatus(mdb_env_set_maxdbs(env.get(), 1)));
  QX_RETURN_IF_ERROR(MdbStatus(mdb_env_set_mapsize(env.get(), kInitialMapSize)));
  int rc = mdb_env_open(env.get(), path.c_str(), MDB_NOSUBDIR, 0600);
  if (rc != MDB_SUCCESS) return Status::Wrap(MdbStatus(rc), "open " + path);

  for (;;) {
    rc = putAll(env.get(), entries);
    if (rc != MDB_MAP_FULL) break;
    MDB_envinfo info{};
    mdb_env_info(env.get(), &info);
    // The map may only be resized while this process has no active transaction, and putAll has
    // ended its own by now. 16 MiB becomes 32, then 64.
    QX_RETURN_IF_ERROR(MdbStatus(mdb_env_set_mapsize(env.get(), info.me_mapsize * 2)));
  }
  if (rc != MDB_SUCCESS) return Status::Wrap(MdbStatus(rc), "write " + path);
  return Status::OK();
}

}  // namespace qx::store
