#include "store/kv_cache.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <lmdb.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "store/kv_cache_writer.h"
#include "support/run_process.h"
#include "support/test_support.h"

namespace qx::store {
namespace {

const std::string kMd5B = "0cc175b9c0f1b6a831c399e269772661";
const std::string kMd5W = "92eb5ffee6ae2fec3ad71c777531578f";
const std::string kMd5Other = "4a8a08f09d37b73795649038408b5f33";

std::string CacheWriterBinary() { return (test::BinaryDir() / "tools" / "qx_cache_writer").string(); }

std::string ValueOf(SimpleKVCacheR& cache, const std::string& key) {
  Result<std::string> v = cache.Get(key);
  return v.ok() ? "=" + *v : "!" + v.status().ToString();
}

TEST(SimpleKVCacheR, AnswersFromAFileTheWriterMade) {
  test::TempDir dir;
  const std::string path = (dir.path() / "cache.db").string();
  ASSERT_TRUE(WriteCacheEntries(path, {{kMd5B, "b"},
                                       {kMd5W, "w"},
                                       {"bw-key", "bw"},
                                       {"x-key", "x"},
                                       {"empty-key", ""}})
                  .ok());
  SimpleKVCacheR cache(path);
  ASSERT_EQ(cache.Ping().ToString(), "");
  struct Case {
    std::string key, want;
  } cases[] = {
      {kMd5B, "=b"},           {kMd5W, "=w"},         {"bw-key", "=bw"},
      {"x-key", "=x"},         {"empty-key", "="},    {kMd5Other, "!Key not found"},
      {"", "!MDB_BAD_VALSIZE: Unsupported size of key/DB name/data, or wrong DUPFIXED size"},
  };
  for (const Case& c : cases) EXPECT_EQ(ValueOf(cache, c.key), c.want) << c.key;
}

TEST(SimpleKVCacheR, WriterCreatesPrivateFileAndLaterValuesWin) {
  test::TempDir dir;
  const std::string path = (dir.path() / "cache.db").string();
  ASSERT_TRUE(WriteCacheEntries(path, {{kMd5B, "w"}}).ok());
  ASSERT_TRUE(WriteCacheEntries(path, {{kMd5B, "b"}, {kMd5W, "w"}}).ok());
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  SimpleKVCacheR cache(path);
  ASSERT_TRUE(cache.Ping().ok());
  EXPECT_EQ(ValueOf(cache, kMd5B), "=b");
  EXPECT_EQ(ValueOf(cache, kMd5W), "=w");
}

TEST(SimpleKVCacheR, WriterGrowsTheMapForLargeCaches) {
  test::TempDir dir;
  const std::string path = (dir.path() / "cache.db").string();
  // Well past the writer's initial 16 MiB map.
  std::vector<CacheEntry> entries;
  for (int i = 0; i < 300000; ++i) {
    char key[33];
    snprintf(key, sizeof key, "%032x", i);
    entries.push_back({key, i % 2 ? "b" : "w"});
  }
  ASSERT_EQ(WriteCacheEntries(path, entries).ToString(), "");
  SimpleKVCacheR cache(path);
  ASSERT_TRUE(cache.Ping().ok());
  EXPECT_EQ(ValueOf(cache, entries.back().key), "=b");
  EXPECT_EQ(ValueOf(cache, entries.front().key), "=w");
}

TEST(SimpleKVCacheR, PingFailsOnFilesThatAreNoCache) {
  test::TempDir dir;
  // A valid LMDB file whose only bucket is not "main".
  const std::string other_bucket = (dir.path() / "other.db").string();
  {
    MDB_env* env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), 0);
    MdbEnvPtr owner(env);
    mdb_env_set_maxdbs(env, 1);
    ASSERT_EQ(mdb_env_open(env, other_bucket.c_str(), MDB_NOSUBDIR, 0600), 0);
    MDB_txn* txn = nullptr;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    MDB_dbi dbi;
    ASSERT_EQ(mdb_dbi_open(txn, "other", MDB_CREATE, &dbi), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
  }
  const std::string garbage = dir.Write("garbage.db", std::string(8192, 'x')).string();
  const std::string missing = (dir.path() / "missing.db").string();
  const std::string no_dir = (dir.path() / "nodir" / "cache.db").string();

  struct Case {
    std::string path, want;
  } cases[] = {
      {missing, "open " + missing + ": No such file or directory"},
      {no_dir, "open " + no_dir + ": No such file or directory"},
      {garbage, "open " + garbage + ": MDB_INVALID: File is not an LMDB file"},
      {other_bucket, "Could not create bucket: MDB_NOTFOUND: No matching key/data pair found"},
  };
  for (const Case& c : cases) {
    SimpleKVCacheR cache(c.path);
    EXPECT_EQ(cache.Ping().ToString(), c.want);
    EXPECT_EQ(ValueOf(cache, kMd5B), "!Does not exist");
  }
  // The reader never creates the file it is pointed at.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(SimpleKVCacheR, IsReadOnlyAndDeadAfterClose) {
  test::TempDir dir;
  const std::string path = (dir.path() / "cache.db").string();
  ASSERT_TRUE(WriteCacheEntries(path, {{kMd5B, "b"}}).ok());
  SimpleKVCacheR cache(path);
  EXPECT_EQ(cache.Set(kMd5W, "w").ToString(), "Does not exist");
  ASSERT_TRUE(cache.Ping().ok());
  EXPECT_EQ(cache.Set(kMd5W, "w").ToString(), "Permission denied");
  EXPECT_EQ(cache.Begin(true).ToString(), "Permission denied");
  EXPECT_EQ(ValueOf(cache, kMd5B), "!Does not exist");  // the failed Begin ended the old one
  ASSERT_TRUE(cache.Begin(false).ok());
  EXPECT_EQ(ValueOf(cache, kMd5B), "=b");
  EXPECT_TRUE(cache.Commit().ok());
  EXPECT_EQ(ValueOf(cache, kMd5B), "!Does not exist");
  EXPECT_EQ(cache.Commit().ToString(), "Does not exist");
  cache.Close();
  cache.Close();
  EXPECT_EQ(ValueOf(cache, kMd5B), "!Does not exist");
  EXPECT_EQ(cache.Begin(false).ToString(), "Does not exist");
}

// Another process holding the lock file's setup byte: the reader gives up
// after its one-second wait instead of blocking.
TEST(SimpleKVCacheR, PingGivesUpOnAHeldLockFile) {
  test::TempDir dir;
  const std::string path = (dir.path() / "cache.db").string();
  ASSERT_TRUE(WriteCacheEntries(path, {{kMd5B, "b"}}).ok());
  const std::string lock_path = path + "-lock";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = open(lock_path.c_str(), O_RDWR);
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_len = 1;
    const char ok = (fd >= 0 && fcntl(fd, F_SETLK, &lk) == 0) ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);

  SimpleKVCacheR cache(path);
  const Status st = cache.Ping();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(ok, '1');
  EXPECT_EQ(st.ToString(), "open " + path + ": timeout");

  ASSERT_TRUE(cache.Ping().ok());  // lock gone with the process
  EXPECT_EQ(ValueOf(cache, kMd5B), "=b");
}

// A verdict cache turns findings white, so only a plain file that root or
// this user owns and nobody else may change is read; a FIFO in its place must
// not block the scan.
TEST(SimpleKVCacheR, RefusesFilesOthersControl) {
  test::TempDir dir;
  const std::string good = (dir.path() / "good.db").string();
  ASSERT_TRUE(WriteCacheEntries(good, {{kMd5B, "b"}}).ok());
  const std::string world = (dir.path() / "world.db").string();
  ASSERT_TRUE(WriteCacheEntries(world, {{kMd5B, "b"}}).ok());
  ASSERT_EQ(chmod(world.c_str(), 0646), 0);
  const std::string link = (dir.path() / "link.db").string();
  std::filesystem::create_symlink(good, link);
  const std::string fifo = (dir.path() / "fifo.db").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string subdir = (dir.path() / "dir.db").string();
  std::filesystem::create_directory(subdir);
  struct Case {
    std::string path, want;
  } cases[] = {
      {world, "open " + world + ": writable by other users, not trusted"},
      {link, "open " + link + ": is a symbolic link"},
      {fifo, "open " + fifo + ": not a regular file"},
      {subdir, "open " + subdir + ": not a regular file"},
  };
  for (const Case& c : cases) {
    SimpleKVCacheR cache(c.path);
    EXPECT_EQ(cache.Ping().ToString(), c.want);
    EXPECT_EQ(ValueOf(cache, kMd5B), "!Does not exist");
  }
  // Nor may a FIFO in the place of its lock file.
  const std::string fifo_lock = (dir.path() / "fifolock.db").string();
  ASSERT_TRUE(WriteCacheEntries(fifo_lock, {{kMd5B, "b"}}).ok());
  std::filesystem::remove(fifo_lock + "-lock");
  ASSERT_EQ(mkfifo((fifo_lock + "-lock").c_str(), 0600), 0);
  {
    SimpleKVCacheR cache(fifo_lock);
    EXPECT_EQ(cache.Ping().ToString(), "open " + fifo_lock + ": lock file: not a regular file");
  }
  if (geteuid() == 0) {
    // Owned by another (unprivileged) user: not trusted by root.
    ASSERT_EQ(chown(good.c_str(), 65534, 65534), 0);
    SimpleKVCacheR cache(good);
    EXPECT_EQ(cache.Ping().ToString(), "open " + good + ": owned by uid 65534, not trusted");
  }
}

// Random damage to a real cache file: every mutation is either refused with a
// message or read; none may bring this process down (it runs the reader in
// process, so a fault here fails the whole test binary).
TEST(SimpleKVCacheR, DamagedFilesNeverFaultTheReader) {
  test::TempDir dir;
  const std::string pristine = (dir.path() / "pristine.db").string();
  std::vector<CacheEntry> entries;
  for (int i = 0; i < 3000; ++i) {
    char key[33];
    snprintf(key, sizeof key, "%032x", i * 7919);
    entries.push_back({key, i % 3 ? "b" : std::string(i % 7 == 0 ? 5000 : 1, 'w')});
  }
  ASSERT_TRUE(WriteCacheEntries(pristine, entries).ok());
  const std::string original = test::ReadFile(pristine);
  const std::string path = (dir.path() / "cache.db").string();
  uint64_t seed = 0x9e3779b97f4a7c15ULL;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  int refused = 0, read = 0;
  for (int round = 0; round < 300; ++round) {
    std::string bytes = original;
    switch (round % 4) {
      case 0:  // scattered byte changes
        for (int k = 0; k < 1 + round % 9; ++k) bytes[next() % bytes.size()] = static_cast<char>(next());
        break;
      case 1:  // an overwritten run in the first pages (meta and root)
        for (size_t k = 0, at = next() % 16384; k < 64 && at + k < bytes.size(); ++k)
          bytes[at + k] = static_cast<char>(next());
        break;
      case 2:  // cut short
        bytes.resize(next() % bytes.size());
        break;
      default:  // a page number pointing far away
        for (int k = 0; k < 4; ++k) {
          size_t at = (next() % (bytes.size() / 4096)) * 4096 + 16 + (next() % 64);
          if (at + 8 <= bytes.size()) bytes.replace(at, 8, "\xff\xff\xff\x7f\x00\x00\x00\x00", 8);
        }
        break;
    }
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-lock");
    dir.Write("cache.db", bytes);
    ::chmod(path.c_str(), 0600);
    SimpleKVCacheR cache(path);
    if (!cache.Ping().ok()) {
      ++refused;
      continue;
    }
    ++read;
    for (int k = 0; k < 50; ++k) (void)cache.Get(entries[next() % entries.size()].key);
    (void)cache.Get(kMd5Other);
  }
  EXPECT_EQ(refused + read, 300);
  EXPECT_GT(refused, 0);
}

// A small damaged file whose root page sends LMDB's search round for as long
// as it is let (found by the cache_reader fuzz target): the checking child is
// stopped by a bound that follows the file's size, and the cache refused.
TEST(SimpleKVCacheR, RefusesAFileWhoseSearchRunsOn) {
  test::TempDir dir;
  const std::string path = (dir.path() / "cache.db").string();
  dir.Write("cache.db", test::ReadFile(test::SourceDir() / "tests/fuzz/cache_reader_corpus/search_runs_on.db"));
  ::chmod(path.c_str(), 0600);
  SimpleKVCacheR cache(path);
  const auto started = std::chrono::steady_clock::now();
  const Status st = cache.Ping();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.ToString().find("damaged verdict cache ignored (reading it: took too long)"), std::string::npos)
      << st.ToString();
  // Far below the bound of a large cache: a 16 KiB file is given seconds, not
  // the twenty a full walk of a big one may need.
  EXPECT_LT(took, std::chrono::seconds(10));
}

// The tool as a real child process: it writes the layout the reader expects,
// and a reader that is already open keeps its snapshot while the tool writes.
TEST(QxCacheWriter, RoundTripThroughTheTool) {
  test::TempDir dir;
  const std::string path = (dir.path() / "cache.db").string();
  ASSERT_TRUE(std::filesystem::exists(CacheWriterBinary())) << "build target qx_cache_writer";

  test::ProcessResult r = test::RunProcess({CacheWriterBinary(), path, kMd5B, "b"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1 entries written to " + path + "\n");

  SimpleKVCacheR snapshot(path);
  ASSERT_TRUE(snapshot.Ping().ok());

  test::RunOptions from_stdin;
  from_stdin.input = "# verdicts\n\n" + kMd5W + "\tw\n" + kMd5Other + "  b\n";
  r = test::RunProcess({CacheWriterBinary(), path}, from_stdin);
  ASSERT_EQ(r.status, 0) << r.err;

  EXPECT_EQ(ValueOf(snapshot, kMd5B), "=b");
  EXPECT_EQ(ValueOf(snapshot, kMd5W), "!Key not found");
  snapshot.Close();

  SimpleKVCacheR fresh(path);
  ASSERT_TRUE(fresh.Ping().ok());
  EXPECT_EQ(ValueOf(fresh, kMd5B), "=b");
  EXPECT_EQ(ValueOf(fresh, kMd5W), "=w");
  EXPECT_EQ(ValueOf(fresh, kMd5Other), "=b");
}

TEST(QxCacheWriter, RefusesBadInputWithoutWriting) {
  test::TempDir dir;
  const std::string path = (dir.path() / "cache.db").string();
  struct Case {
    std::vector<std::string> args;
    std::string input, err;
  } cases[] = {
      {{}, "", "usage: qx_cache_writer"},
      {{path, kMd5B}, "", "usage: qx_cache_writer"},
      {{path, "0CC175B9C0F1B6A831C399E269772661", "b"}, "", "not an MD5"},
      {{path, kMd5B, "x"}, "", "verdict must be b or w: x"},
      {{path}, kMd5B + " b\n" + kMd5W + " bw\n", "line 2: verdict must be b or w: bw"},
      {{path}, kMd5B + " b extra\n", "line 1: expected MD5 and verdict"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {CacheWriterBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::RunOptions opts;
    opts.input = c.input;
    test::ProcessResult r = test::RunProcess(argv, opts);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(path)) << c.err;
  }
}

}  // namespace
}  // namespace qx::store
