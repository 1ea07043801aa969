/*
 * Checks that a scan can reuse the results of the scan before it, and that it starts from nothing
 * when the saved state does not fit. The usual path is to Load a file under a fingerprint, Record
 * new results or take old ones over, Save, and Load again to see what reached the disk. TakeOver
 * fetches an old result by path and stamp in one step; Find gives its row number instead, which
 * Type, Plain, Result and Keep then work on. Stamp, Plain and Finding build equal values from
 * equal arguments, so the tests rebuild an expected value instead of storing it.
 */
#include "store/incremental_state.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace qx::store {
namespace {

namespace fs = std::filesystem;

// Device and inode are fixed and ctime follows mtime, so Stamp(10, 100) equals FileStamp{2049, 77,
// 10, 100, 101}. A different mtime therefore changes ctime too; to vary ctime or the inode alone,
// spell out the FileStamp.
FileStamp Stamp(int64_t size, int64_t mtime) {
  return FileStamp{.Dev = 2049, .Ino = 77, .Size = size, .MtimeNs = mtime, .CtimeNs = mtime + 1};
}

// The smallest result a file can have here: white, with path and size and no MD5. The state's own
// Plain(row) is a different thing, a query that is true for an entry recorded from such a result.
ScanResult Plain(const std::string& path, int64_t size) {
  ScanResult r;
  r.FileName = path;
  r.Type = RTYPE_WHITE;
  r.Size = size;
  return r;
}

// A finding with every field the result database and the reports read, and
// bytes that are not UTF-8 in the path and the matched data.
ScanResult Finding(const std::string& path) {
  ScanResult r;
  r.FileName = path;
  r.SubName = "WEB-INF/x.jsp";
  r.Type = RTYPE_BLACK;
  r.Judge = JTYPE_LOCALSSDEEP;
  r.Size = 42;
  r.MD5 = "0cc175b9c0f1b6a831c399e269772661";
  r.Rule = "php_eval_request";
  r.Description = "一句话, \"quoted\"";
  r.Tag = "webshell";
  r.Lang = "php";
  r.Handle = 1;
  r.Decoder = "ASP";
  r.Ssdeep = "3:abc:def";
  // The explicit length 5 counts e, v, 0xff, the zero byte and l. Without it the string would end
  // at the zero byte, and the test would no longer show that such data survives saving.
  r.Matched = {YrMatch{.Name = "$a", .Offset = 6, .Data = std::string("ev\xff\x00l", 5), .LineNo = 1}};
  return r;
}

TEST(IncrementalState, SavedStateCarriesEqualResultsOverOnlyForTheSameStamp) {
  test::TempDir dir;
  const std::string path = (dir.path() / "incremental.db").string();
  // 0xc3 opens a two-byte sequence, but 0x28 is no continuation byte. Paths must come back byte
  // for byte, so nothing on the way may repair or reject them.
  const std::string odd = "www/\xc3\x28odd.php";  // invalid UTF-8 in a file name
  {
    auto state = IncrementalState::Load(path, "fp1");
    EXPECT_EQ(state->Reason(), "no previous state");
    state->Record("www/a.php", Stamp(10, 100), Plain("www/a.php", 10));
    state->Record(odd, Stamp(42, 200), Finding(odd));
    // A third kind of entry: white like a plain one, but with an MD5 that has to survive the
    // reload.
    ScanResult white_md5 = Plain("www/b.txt", 5);
    white_md5.MD5 = "92eb5ffee6ae2fec3ad71c777531578f";
    state->Record("www/b.txt", Stamp(5, 300), white_md5);
    Status saved = state->Save();
    ASSERT_TRUE(saved.ok()) << saved.ToString();
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The state file must be readable and writable by its owner alone, and no file with the .new
  // suffix may stay beside it after a successful Save.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path + ".new"));

  auto state = IncrementalState::Load(path, "fp1");
  EXPECT_EQ(state->Reason(), "");
  EXPECT_EQ(state->PreviousCount(), 3u);
  // The rejected rows for www/a.php each leave part of the stamp as it was, so a match on path, or
  // on size and mtime alone, is not enough.
  struct Case {
    std::string path;
    FileStamp stamp;
    bool carried;
  } cases[] = {
      {"www/a.php", Stamp(10, 100), true},
      {odd, Stamp(42, 200), true},
      {"www/b.txt", Stamp(5, 300), true},
      {"www/a.php", Stamp(11, 100), false},                     // size
      {"www/a.php", Stamp(10, 101), false},                     // mtime and ctime
      {"www/a.php", FileStamp{2049, 78, 10, 100, 101}, false},  // inode (replaced file)
      {"www/a.php", FileStamp{2049, 77, 10, 100, 999}, false},  // ctime only (chmod)
      {"www/new.php", Stamp(10, 100), false},                   // unknown path
  };
  // www/a.php is taken over in the first row and then asked for again with other stamps, so an
  // earlier success must not let a later mismatch through.
  for (const auto& c : cases) {
    auto r = state->TakeOver(c.path, c.stamp);
    EXPECT_EQ(r != nullptr, c.carried) << c.path << " " << c.stamp.Size;
  }
  // The loop looked only at whether a result came back. This second load compares the contents,
  // and since nothing was saved in between it reads the same file.
  auto again = IncrementalState::Load(path, "fp1");
  auto finding = again->TakeOver(odd, Stamp(42, 200));
  ASSERT_TRUE(finding);
  EXPECT_EQ(*finding, Finding(odd));
  auto b = again->TakeOver("www/b.txt", Stamp(5, 300));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->MD5, "92eb5ffee6ae2fec3ad71c777531578f");
  EXPECT_EQ(*again->TakeOver("www/a.php", Stamp(10, 100)), Plain("www/a.php", 10));
}

TEST(IncrementalState, NewStateHoldsOnlyWhatThisScanSawAndTookOver) {
  test::TempDir dir;
  const std::string path = (dir.path() / "incremental.db").string();
  {
    auto s = IncrementalState::Load(path, "fp");
    s->Record("gone.php", Stamp(1, 1), Plain("gone.php", 1));
    s->Record("kept.php", Stamp(2, 2), Finding("kept.php"));
    ASSERT_TRUE(s->Save().ok());
  }
  {
    auto s = IncrementalState::Load(path, "fp");
    // Taking an entry over also enters it into the next state. gone.php is neither taken over nor
    // recorded in this round, which is why Save drops it.
    ASSERT_TRUE(s->TakeOver("kept.php", Stamp(2, 2)));
    s->Record("new.php", Stamp(3, 3), Plain("new.php", 3));
    ASSERT_TRUE(s->Save().ok());
  }
  auto s = IncrementalState::Load(path, "fp");
  EXPECT_EQ(s->PreviousCount(), 2u);
  EXPECT_FALSE(s->TakeOver("gone.php", Stamp(1, 1)));
  ASSERT_TRUE(s->TakeOver("kept.php", Stamp(2, 2)));
  // Asking twice for the same entry gives the result both times; TakeOver does not use it up.
  EXPECT_EQ(*s->TakeOver("kept.php", Stamp(2, 2)), Finding("kept.php"));
}

TEST(IncrementalState, RescanThatChangedNothingLeavesTheFileAsItIs) {
  test::TempDir dir;
  const std::string path = (dir.path() / "incremental.db").string();
  {
    auto s = IncrementalState::Load(path, "fp");
    s->Record("a.php", Stamp(1, 1), Plain("a.php", 1));
    s->Record("b.php", Stamp(2, 2), Finding("b.php"));
    ASSERT_TRUE(s->Save().ok());
  }
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    auto s = IncrementalState::Load(path, "fp");
    ASSERT_TRUE(s->TakeOver("a.php", Stamp(1, 1)));
    ASSERT_TRUE(s->TakeOver("b.php", Stamp(2, 2)));
    ASSERT_TRUE(s->Save().ok());
  }
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // A new file made while the old one still exists needs another inode number, so an equal number
  // shows that Save did not replace the file.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // One file fewer: the state is written anew without it.
  {
    auto s = IncrementalState::Load(path, "fp");
    ASSERT_TRUE(s->TakeOver("a.php", Stamp(1, 1)));
    ASSERT_TRUE(s->Save().ok());
  }
  auto s = IncrementalState::Load(path, "fp");
  EXPECT_EQ(s->PreviousCount(), 1u);
  EXPECT_FALSE(s->TakeOver("b.php", Stamp(2, 2)));
}

TEST(IncrementalState, UnusableStatesStartEmpty) {
  test::TempDir dir;
  const std::string path = (dir.path() / "incremental.db").string();
  {
    auto s = IncrementalState::Load(path, "rules 1");
    s->Record("a.php", Stamp(1, 1), Plain("a.php", 1));
    ASSERT_TRUE(s->Save().ok());
  }
  // The stamp of a.php still matches, yet a different fingerprint discards the whole state,
  // because old verdicts need not hold under other rules.
  auto other = IncrementalState::Load(path, "rules 2");
  EXPECT_EQ(other->PreviousCount(), 0u);
  EXPECT_EQ(other->Reason(), "rule set, program or options changed");
  EXPECT_FALSE(other->TakeOver("a.php", Stamp(1, 1)));

  const std::string garbage = dir.Write("garbage.db", std::string(4096, 'x')).string();
  auto damaged = IncrementalState::Load(garbage, "rules 1");
  EXPECT_EQ(damaged->PreviousCount(), 0u);
  EXPECT_NE(damaged->Reason(), "");

  // A foreign SQLite file (e.g. data.db given by mistake).
  const std::string foreign = (dir.path() / "foreign.db").string();
  // The database is closed before Load, so the state code meets a finished, valid SQLite file that
  // merely has the wrong content.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "CREATE TABLE tbl_b(id INTEGER)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  auto wrong = IncrementalState::Load(foreign, "rules 1");
  EXPECT_EQ(wrong->PreviousCount(), 0u);
  EXPECT_NE(wrong->Reason(), "");
}

// Damage of any kind, or a state file of the former (SQLite) layout, means a
// full scan, never a partly read state.
TEST(IncrementalState, DamagedOrFormerStatesStartEmpty) {
  test::TempDir dir;
  const std::string good = (dir.path() / "good.db").string();
  {
    auto s = IncrementalState::Load(good, "fp");
    s->Record("a.php", Stamp(1, 1), Plain("a.php", 1));
    s->Record("b.php", Stamp(2, 2), Finding("b.php"));
    s->Record("c.php", Stamp(3, 3), Plain("c.php", 3));
    ASSERT_TRUE(s->Save(3).ok());
  }
  const std::string bytes = test::ReadFile(good);
  // Keeps the offsets used below in range: with more than 100 bytes, 13 and size - 30 both lie
  // inside the file.
  ASSERT_GT(bytes.size(), 100u);
  // XOR with 0x10 toggles one bit, so the byte is sure to change whatever it held before.
  auto flipped = [&](size_t at) {
    std::string b = bytes;
    b[at] = static_cast<char>(b[at] ^ 0x10);
    return b;
  };
  // The reasons show the order of the checks. The first 8 bytes alone pass as the right format and
  // fail as damaged, while an empty file or a change at byte 4 already fails as another format.
  struct Case {
    const char* name;
    std::string content;
    const char* reason;
  } cases[] = {
      {"empty", "", "state file of another format"},
      {"header only", bytes.substr(0, 8), "damaged state file"},
      {"cut in an entry", bytes.substr(0, bytes.size() / 2), "damaged state file"},
      {"checksum cut", bytes.substr(0, bytes.size() - 1), "damaged state file"},
      {"byte changed in an entry", flipped(bytes.size() - 30), "damaged state file"},
      {"byte changed in the fingerprint", flipped(13), "damaged state file"},
      {"other format number", flipped(4), "state file of another format"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Write(std::string("case.db"), c.content).string();
    auto s = IncrementalState::Load(path, "fp");
    EXPECT_EQ(s->Reason(), c.reason) << c.name;
    EXPECT_EQ(s->PreviousCount(), 0u) << c.name;
    // -1 stands for no usable count from an earlier scan, which keeps it apart from a real count
    // of 0.
    EXPECT_EQ(s->WalkedBefore(), -1) << c.name;
    EXPECT_FALSE(s->TakeOver("a.php", Stamp(1, 1))) << c.name;
  }
  // The former layout: a SQLite file with the same name and tables.
  const std::string former = (dir.path() / "former.db").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(former.c_str(), &db), SQLITE_OK);
  // The fingerprint is fp and the row holds size 1, mtime 1 and ctime 2, exactly Stamp(1, 1). If
  // this layout were still read, the TakeOver below would succeed, so the refusal must come from
  // the format.
  sqlite3_exec(db,
               "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);"
               "INSERT INTO meta VALUES('format','1'),('fingerprint','fp');"
               "CREATE TABLE files(path BLOB PRIMARY KEY, dev INTEGER, ino INTEGER, size INTEGER, mtime INTEGER,"
               " ctime INTEGER, type INTEGER, md5 TEXT, result BLOB) WITHOUT ROWID;"
               "INSERT INTO files VALUES('a.php',2049,77,1,1,2,2,'',NULL);",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  auto s = IncrementalState::Load(former, "fp");
  EXPECT_EQ(s->Reason(), "state file of another format");
  EXPECT_FALSE(s->TakeOver("a.php", Stamp(1, 1)));
  // And the good one still loads.
  auto ok = IncrementalState::Load(good, "fp");
  EXPECT_EQ(ok->Reason(), "");
  EXPECT_EQ(ok->WalkedBefore(), 3);
  EXPECT_EQ(ok->PreviousCount(), 3u);
}

// Entries are written in walk order whichever thread recorded them when, so
// the next scan meets them in its own order; one met out of order (a file
// added or gone) is still found by name.
TEST(IncrementalState, StateFollowsTheWalkOrder) {
  test::TempDir dir;
  const std::string path = (dir.path() / "incremental.db").string();
  {
    auto s = IncrementalState::Load(path, "fp");
    // Numbers are drawn in walk order, a before b before c, and then used out of order below, as
    // worker threads finishing at different times would do.
    const uint64_t a = s->NextSeq(), b = s->NextSeq(), c = s->NextSeq();
    s->Record(c, "c.php", Stamp(3, 3), Plain("c.php", 3));
    s->Record(a, "a.php", Stamp(1, 1), Plain("a.php", 1));
    s->Record(b, "b.php", Stamp(2, 2), Finding("b.php"));
    // The argument is the walked count that WalkedBefore returns after the next Load. It is 5 for
    // three entries here, so the two numbers cannot be confused.
    ASSERT_TRUE(s->Save(5).ok());
  }
  {
    auto s = IncrementalState::Load(path, "fp");
    EXPECT_EQ(s->WalkedBefore(), 5);
    // Find returns the row in the previous state, counted from 0. Rows 0, 1 and 2 for a, b and c
    // prove the order by sequence number, since the order of recording was c, a, b.
    EXPECT_EQ(s->Find("a.php", Stamp(1, 1)), 0);
    EXPECT_EQ(s->Find("b.php", Stamp(2, 2)), 1);
    EXPECT_EQ(s->Find("c.php", Stamp(3, 3)), 2);
    EXPECT_FALSE(s->Plain(1));
    EXPECT_EQ(s->Type(1), RTYPE_BLACK);
    EXPECT_TRUE(s->Plain(2));
    EXPECT_EQ(s->Type(2), RTYPE_WHITE);
  }
  {
    // b goes, a0 comes first and b2 between a and c.
    auto s = IncrementalState::Load(path, "fp");
    s->Record(s->NextSeq(), "a0.php", Stamp(9, 9), Plain("a0.php", 9));
    const uint64_t a = s->NextSeq();
    const int64_t ra = s->Find("a.php", Stamp(1, 1));
    ASSERT_EQ(ra, 0);
    const uint64_t b2 = s->NextSeq(), c = s->NextSeq();
    // Row 1, b.php, is never asked for in this round, so the lookup has to get past it to reach
    // row 2.
    const int64_t rc = s->Find("c.php", Stamp(3, 3));
    ASSERT_EQ(rc, 2);
    // Keep carries an old row into the new state under a new sequence number. Find alone does not
    // do so.
    s->Keep(c, rc);
    s->Record(b2, "b2.php", Stamp(4, 4), Finding("b2.php"));
    s->Keep(a, ra);
    s->Keep(a, ra);  // kept once
    ASSERT_TRUE(s->Save(4).ok());
  }
  auto s = IncrementalState::Load(path, "fp");
  // a0, a, b2 and c make four; a second copy from the repeated Keep would make five.
  EXPECT_EQ(s->PreviousCount(), 4u);
  EXPECT_EQ(s->WalkedBefore(), 4);
  EXPECT_EQ(s->Find("a0.php", Stamp(9, 9)), 0);
  EXPECT_EQ(s->Find("a.php", Stamp(1, 1)), 1);
  EXPECT_EQ(s->Find("b2.php", Stamp(4, 4)), 2);
  EXPECT_EQ(s->Find("c.php", Stamp(3, 3)), 3);
  EXPECT_EQ(s->Find("b.php", Stamp(2, 2)), -1);
  EXPECT_EQ(*s->Result(2), Finding("b2.php"));
  EXPECT_EQ(*s->Result(3), Plain("c.php", 3));
}

TEST(IncrementalState, RecordsFromManyThreadsAllReachTheFile) {
  test::TempDir dir;
  const std::string path = (dir.path() / "incremental.db").string();
  auto s = IncrementalState::Load(path, "fp");
  std::vector<std::thread> threads;
  // Four threads record 500 distinct paths each, 2000 in all, into one state without a lock in the
  // test, so Record itself must cope with concurrent calls. Every fiftieth entry is a finding, 10
  // per thread, which mixes large and small entries.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string p = "t" + std::to_string(t) + "/" + std::to_string(i);
        s->Record(p, Stamp(i, i), i % 50 == 0 ? Finding(p) : Plain(p, i));
      }
    });
  // Save runs after all threads have ended, so the test asks nothing about Record and Save
  // overlapping.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(s->Save().ok());
  EXPECT_EQ(IncrementalState::Load(path, "fp")->PreviousCount(), 2000u);
}

TEST(IncrementalState, SaveIntoMissingDirectoryFailsAndLeavesNothing) {
  test::TempDir dir;
  // Load accepts a path whose directory does not exist and still returns a state that takes
  // records; the failure shows at Save, which must not create the directory.
  auto s = IncrementalState::Load((dir.path() / "no" / "incremental.db").string(), "fp");
  s->Record("a", Stamp(1, 1), Plain("a", 1));
  EXPECT_FALSE(s->Save().ok());
  EXPECT_FALSE(fs::exists(dir.path() / "no"));
}

// Equal parts must give equal fingerprints from separate calls, or a state would never be reused.
// The two unequal pairs change one part each, first the rules and then the option.
TEST(StateFingerprint, DependsOnEveryPart) {
  EXPECT_EQ(StateFingerprint({"rules 1", "deep false"}), StateFingerprint({"rules 1", "deep false"}));
  EXPECT_NE(StateFingerprint({"rules 1", "deep false"}), StateFingerprint({"rules 2", "deep false"}));
  EXPECT_NE(StateFingerprint({"rules 1", "deep false"}), StateFingerprint({"rules 1", "deep true"}));
}

}  // namespace
}  // namespace qx::store
