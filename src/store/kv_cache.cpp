#include "store/kv_cache.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

namespace qx::store {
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
  const int fd = open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Status::Error("lock file: is a symbolic link");
    return Status::OK();  // no lock file we can see: nobody holds it
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Status::Error("lock file: not a regular file");
  }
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

// Only a file that root or this user owns and nobody else may change is
// trusted: a verdict cache turns findings white. Checked on the descriptor,
// opened without following links or blocking on a FIFO.
Status checkOwnership(const std::string& name, struct stat* out) {
  const int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Status::Error("open " + name + ": is a symbolic link");
    return Status::Error("open " + name + ": " + std::strerror(errno));
  }
  struct stat st {};
  const int rc = fstat(fd, &st);
  close(fd);
  if (rc != 0) return Status::Error("stat " + name + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Status::Error("open " + name + ": not a regular file");
  if (st.st_uid != 0 && st.st_uid != geteuid())
    return Status::Error("open " + name + ": owned by uid " + std::to_string(st.st_uid) + ", not trusted");
  const bool group_foreign = st.st_gid != 0 && st.st_gid != getegid();
  if ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && group_foreign))
    return Status::Error("open " + name + ": writable by other users, not trusted");
  *out = st;
  return Status::OK();
}

// How long the checking child may read: a damaged page can send LMDB's
// search round for as long as it is let, so the bound follows the file's size
// (a full walk reads it at well over 8 MiB/s even from a cold disk) instead
// of making every scan with a small damaged cache wait the largest bound.
std::chrono::seconds checkLimit(off_t size) {
  const off_t per_second = off_t{8} << 20;
  return std::chrono::seconds(std::min<off_t>(20, 2 + size / per_second));
}

// In the checking child: opens the file as the reader will and reads every
// entry of the bucket, so every page a lookup can reach is touched once. The
// first byte written names the stage that failed ('o' open, 'b' bucket,
// 'w' walk), followed by LMDB's text; nothing is written on success.
[[noreturn]] void checkInChild(const std::string& name, off_t size, int out) {
  auto fail = [&](char stage, int rc) {
    std::string text(1, stage);
    text += mdb_strerror(rc);
    (void)!write(out, text.data(), text.size());
    _exit(1);
  };
  MDB_env* env = nullptr;
  if (int rc = mdb_env_create(&env); rc != 0) fail('o', rc);
  mdb_env_set_maxdbs(env, 1);
  // No lock file: the check must not leave reader slots or wait on writers.
  if (int rc = mdb_env_open(env, name.c_str(), MDB_NOSUBDIR | MDB_RDONLY | MDB_NOLOCK, 0600); rc != 0)
    fail('o', rc);
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn); rc != 0) fail('o', rc);
  MDB_dbi dbi = 0;
  if (int rc = mdb_dbi_open(txn, kBucket, 0, &dbi); rc != 0) fail('b', rc);
  MDB_cursor* cur = nullptr;
  if (int rc = mdb_cursor_open(txn, dbi, &cur); rc != 0) fail('w', rc);
  // Every entry takes at least a node header and its slot on a page, so a
  // walk that yields more entries than the file can hold is going round a
  // cycle of pages: damaged, and known to be so without waiting for the alarm.
  // `size` is the one the parent checked (the reader refuses any other).
  const uint64_t max_steps = static_cast<uint64_t>(size) / 10 + 16;
  uint64_t steps = 0;
  MDB_val k, v;
  int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
  unsigned char sum = 0;
  while (rc == 0) {
    if (++steps > max_steps) fail('w', MDB_CORRUPTED);
    // Touch the value bytes too: large ones live on overflow pages.
    if (v.mv_size > 0) sum = static_cast<unsigned char>(sum ^ static_cast<const unsigned char*>(v.mv_data)[v.mv_size - 1]);
    if (k.mv_size > 0) sum = static_cast<unsigned char>(sum ^ static_cast<const unsigned char*>(k.mv_data)[0]);
    rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
  }
  // Kept observable so the reads are not optimised away.
  asm volatile("" : : "r"(sum));
  if (rc != MDB_NOTFOUND) fail('w', rc);
  _exit(0);
}

// A damaged file can make LMDB read out of its map or divide by zero. It is
// first read through once in a short-lived child; only a file that child got
// through is opened here. Failures of open and bucket come back as the texts
// the reader itself would give.
Status checkInChildProcess(const std::string& name, off_t size) {
  const auto limit = checkLimit(size);
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return Status::Error(std::string("pipe: ") + std::strerror(errno));
  const pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    close(pipefd[0]);
    close(pipefd[1]);
    return Status::Error(std::string("fork: ") + std::strerror(err));
  }
  if (pid == 0) {
    close(pipefd[0]);
    // A fault here is the answer, not a crash of the program to report: the
    // parent's handlers for fatal signals must not run in this child.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS, SIGALRM, SIGTERM, SIGINT})
      signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Bounded even if the walk goes round in circles.
    alarm(static_cast<unsigned>(limit.count()));
    checkInChild(name, size, pipefd[1]);
  }
  close(pipefd[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit + std::chrono::seconds(2);
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timed_out = n == 0;
      break;
    }
    char buf[256];
    const ssize_t got = read(pipefd[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (text.size() < 4096) text.append(buf, static_cast<size_t>(got));
  }
  close(pipefd[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* what = sig == SIGALRM || timed_out ? "took too long" : strsignal(sig);
    return Status::Error("open " + name + ": damaged verdict cache ignored (reading it: " + (what ? what : "?") + ")");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Status::OK();
  if (text.empty()) return Status::Error("open " + name + ": damaged verdict cache ignored");
  const std::string mdb_text = text.substr(1);
  switch (text[0]) {
    case 'o': return Status::Error("open " + name + ": " + mdb_text);
    case 'b': return Status::Error("Could not create bucket: " + mdb_text);
    default: return Status::Error("open " + name + ": damaged verdict cache ignored (" + mdb_text + ")");
  }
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
  struct stat checked {};
  QX_RETURN_IF_ERROR(checkOwnership(name_, &checked));
  QX_RETURN_IF_ERROR(Status::Wrap(waitForLockFile(name_ + "-lock"), "open " + name_));
  QX_RETURN_IF_ERROR(checkInChildProcess(name_, checked.st_size));

  MDB_env* raw = nullptr;
  QX_RETURN_IF_ERROR(MdbStatus(mdb_env_create(&raw)));
  MdbEnvPtr env(raw);
  QX_RETURN_IF_ERROR(MdbStatus(mdb_env_set_maxdbs(env.get(), 1)));
  // NOTLS: the read transaction is begun by the caller's thread and used by
  // the verdict stage's task.
  const int rc = mdb_env_open(env.get(), name_.c_str(), MDB_NOSUBDIR | MDB_RDONLY | MDB_NOTLS, 0600);
  if (rc != MDB_SUCCESS) return Status::Wrap(MdbStatus(rc), "open " + name_);
  // The file mapped must be the one checked, not one renamed into its place.
  int mapped_fd = -1;
  struct stat mapped {};
  if (mdb_env_get_fd(env.get(), &mapped_fd) != 0 || fstat(mapped_fd, &mapped) != 0 ||
      mapped.st_dev != checked.st_dev || mapped.st_ino != checked.st_ino || mapped.st_size != checked.st_size)
    return Status::Error("open " + name_ + ": changed while it was checked");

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

}  // namespace qx::store
