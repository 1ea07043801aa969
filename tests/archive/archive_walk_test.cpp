/*
 * Checks the walk that unpacks the members of a ZIP archive one at a time into a temporary
 * directory and hands each file to a callback. A member is there only during its callback, so the
 * fixture copies path, content and mode into a list that the tests compare afterwards. The
 * callback's return value steers the walk: false ends it with ErrDone. Tests build their archives
 * on the spot, some with altered sizes or bytes, and nearly all finish by checking that nothing is
 * left on disk.
 */
#include "archive/archive_walk.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/zip_builder.h"
#include "model/interfaces.h"
#include "support/test_support.h"

namespace qx::archive {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;

struct Seen {
  std::string rel;      // path below the extraction directory
  std::string content;
  // The full st_mode with the file type; it stays 0 if lstat fails.
  mode_t mode = 0;
  size_t files_on_disk = 0;  // regular files in the extraction directory at that moment
};

// Each test gets its own temporary directory. The archives lie at its top and the extraction
// happens below a/tmp, so leftovers of either kind can be told apart.
class ArchiveWalkTest : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(parent_); }

  // Runs the walk and records what the callback sees, replacing the record of an earlier run. The
  // callback returns false on member number stop_after, which is still recorded; with the default
  // the walk is never stopped from here.
  Status Walk(const fs::path& archive, size_t stop_after = SIZE_MAX, const ArchiveLimits& limits = {}) {
    seen_.clear();
    return WalkZipMembers(archive.string(), parent_.string(), [&](const std::string& member) {
      const fs::path p(member);
      const fs::path root = Root(p);
      Seen s;
      // The extraction directory has a varying name, so it is cut off to give paths a test can
      // spell out.
      s.rel = fs::relative(p, root).string();
      s.content = test::ReadFile(p);
      struct stat st;
      // lstat does not follow links, so a member created as a symbolic link would show up as one
      // here and not as its target.
      if (::lstat(member.c_str(), &st) == 0) s.mode = st.st_mode;
      for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) ++s.files_on_disk;
      seen_.push_back(s);
      return seen_.size() < stop_after;
    }, limits);
  }

  // The file names (last path element) seen, in order.
  std::vector<std::string> SeenNames() const {
    std::vector<std::string> names;
    for (const auto& s : seen_) names.push_back(fs::path(s.rel).filename().string());
    return names;
  }

  // The szipproc_ directory that holds `p`.
  fs::path Root(const fs::path& p) const {
    // Climbs until the directory directly below parent_ is reached, however deep the member lies.
    fs::path r = p;
    while (r.has_parent_path() && r.parent_path() != parent_) r = r.parent_path();
    EXPECT_TRUE(r.filename().string().starts_with("szipproc_")) << p;
    return r;
  }

  // Looks through the whole temporary directory, not just the extraction parent. Besides the two
  // fixed directories only names ending in .zip are allowed, so a test that puts another file
  // there cannot use this check.
  void ExpectNothingLeft() {
    EXPECT_TRUE(test::ExtractionDirsIn(parent_).empty());
    // Nothing escaped into the directories above either.
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "tmp" || name == "a" || name.ends_with(".zip")) << e.path();
    }
  }

  test::TempDir tmp_;
  // Declared after tmp_ because its initializer reads it. The two levels keep a path that climbs
  // up to three directories out of the extraction directory within tmp_, where ExpectNothingLeft
  // finds it.
  fs::path parent_ = tmp_.path() / "a" / "tmp";
  std::vector<Seen> seen_;
};

TEST_F(ArchiveWalkTest, ExtractsMembersOneAtATimeWithTheirBits) {
  const fs::path zip = tmp_.path() / "app.zip";
  test::MakeZip(zip, {
                         {.name = "WEB-INF/", .dir = true, .unix_mode = S_IFDIR | 0755},
                         {.name = "WEB-INF/web.xml", .data = "<web/>", .unix_mode = S_IFREG | 0640},
                         {.name = "index.jsp", .data = "<% out.print(1); %>", .unix_mode = S_IFREG | 0604},
                         {.name = "deep/er/x.jsp", .data = "x"},
                     });
  ASSERT_TRUE(Walk(zip).ok());
  // Four entries but three calls: the directory entry is not handed to the callback.
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[0].rel, "WEB-INF/web.xml");
  EXPECT_EQ(seen_[0].content, "<web/>");
  EXPECT_EQ(seen_[0].mode & 07777, 0640u);
  EXPECT_TRUE(S_ISREG(seen_[0].mode));
  EXPECT_EQ(seen_[1].rel, "index.jsp");
  EXPECT_EQ(seen_[1].mode & 07777, 0604u);
  EXPECT_EQ(seen_[2].rel, "deep/er/x.jsp");
  // One file on disk at each call shows that a member is deleted before the next one is written,
  // so disk use stays at one member.
  for (const auto& s : seen_) EXPECT_EQ(s.files_on_disk, 1u) << s.rel;
  ExpectNothingLeft();
}

// A leading slash is dropped and inner dots are resolved, so "./ok/../w.php" becomes w.php. Paths
// that would still climb out get a name starting with clean_ inside the directory. All four keep
// their content and reach the callback, because dropping them would leave files unscanned.
TEST_F(ArchiveWalkTest, PathsThatLeaveTheDirectoryStayInside) {
  const fs::path zip = tmp_.path() / "evil.zip";
  test::MakeZip(zip, {
                         {.name = "../../x.php", .data = "up"},
                         {.name = "a/../../../y.php", .data = "up2"},
                         {.name = "/abs/z.php", .data = "abs"},
                         {.name = "./ok/../w.php", .data = "w"},
                     });
  ASSERT_TRUE(Walk(zip).ok());
  ASSERT_EQ(seen_.size(), 4u);
  EXPECT_TRUE(seen_[0].rel.starts_with("clean_")) << seen_[0].rel;
  EXPECT_EQ(seen_[0].content, "up");
  EXPECT_TRUE(seen_[1].rel.starts_with("clean_")) << seen_[1].rel;
  EXPECT_EQ(seen_[2].rel, "abs/z.php");
  EXPECT_EQ(seen_[3].rel, "w.php");
  EXPECT_FALSE(fs::exists(tmp_.path() / "x.php"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "a" / "x.php"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "y.php"));
  EXPECT_FALSE(fs::exists("/abs/z.php"));
  ExpectNothingLeft();
}

// A link entry stores its target as content, and this text becomes a plain file. The later
// "ln/x.jsp" then needs a directory where the file ln stood, and it must be written inside the
// extraction directory and not through a link.
TEST_F(ArchiveWalkTest, SymbolicLinkEntriesBecomePlainFiles) {
  // This path is never created by the test, so its existence at the end would mean that a write
  // went through the link.
  const fs::path outside = tmp_.path() / "outside";
  const fs::path zip = tmp_.path() / "links.zip";
  test::MakeZip(zip, {
                         {.name = "ln", .data = outside.string(), .unix_mode = S_IFLNK | 0777},
                         {.name = "ln/x.jsp", .data = "through the link?"},
                         {.name = "up", .data = "../../..", .unix_mode = S_IFLNK | 0777},
                         {.name = "up/escape.jsp", .data = "escape?"},
                     });
  ASSERT_TRUE(Walk(zip).ok());
  ASSERT_EQ(seen_.size(), 4u);
  EXPECT_TRUE(S_ISREG(seen_[0].mode));
  EXPECT_EQ(seen_[0].content, outside.string());
  EXPECT_EQ(seen_[1].rel, "ln/x.jsp");
  EXPECT_EQ(seen_[3].rel, "up/escape.jsp");
  EXPECT_FALSE(fs::exists(outside));
  ExpectNothingLeft();
}

TEST_F(ArchiveWalkTest, StopsWhenAskedAndNeverExtractsTheRest) {
  const fs::path zip = tmp_.path() / "five.zip";
  std::vector<ZipEntry> entries;
  for (int i = 1; i <= 5; ++i) entries.push_back({.name = "m" + std::to_string(i), .data = std::to_string(i)});
  test::MakeZip(zip, entries);
  // The fourth callback returns false. The caller can tell this stop from a complete walk, which
  // returns an ok status, by ErrDone.
  EXPECT_EQ(Walk(zip, 4), ErrDone());
  ASSERT_EQ(seen_.size(), 4u);
  EXPECT_EQ(seen_.back().rel, "m4");
  ExpectNothingLeft();
}

TEST_F(ArchiveWalkTest, DeclaredSizeCap) {
  // Sixteen members declaring 2^32-2 bytes each, plus a first member of 32
  // real bytes, add up to exactly the cap: allowed. One byte more: refused.
  for (uint32_t first_size : {32u, 33u}) {
    SCOPED_TRACE(first_size);
    const fs::path zip = tmp_.path() / ("cap" + std::to_string(first_size) + ".zip");
    std::vector<ZipEntry> entries{{.name = "first.jsp", .data = std::string(first_size, 'f'), .store = true}};
    for (int i = 0; i < 16; ++i) entries.push_back({.name = "big" + std::to_string(i), .data = "b", .store = true});
    test::MakeZip(zip, entries);
    // The entries from index 1 on get the false size; the first keeps its real one. 16 * (2^32 -
    // 2) + 32 is exactly 2^36. The value is one below 0xFFFFFFFF, which ZIP reserves to point to a
    // 64-bit size field.
    test::DeclareSizes(zip, 1, 0xFFFFFFFEu);
    // Stopping after the first member avoids reading the ones with false sizes. With 33 bytes not
    // even the first is seen, so the declared sizes are added up before anything is extracted.
    Status st = Walk(zip, 1);
    if (first_size == 32) {
      EXPECT_EQ(st, ErrDone());
      EXPECT_EQ(seen_.size(), 1u);
    } else {
      EXPECT_EQ(st.ToString(), "ZIP UNCOMPRESS OVERLIMIT");
      EXPECT_TRUE(seen_.empty());
    }
    ExpectNothingLeft();
  }
}

// A damaged member must not hide the members after it; what could be read of
// it is still scanned (a wrong checksum would otherwise hide a whole shell).
TEST_F(ArchiveWalkTest, DamagedMemberDoesNotEndTheWalk) {
  const fs::path zip = tmp_.path() / "damaged.zip";
  // The member is stored without compression, so this text stands as it is in the archive, where
  // Corrupt can find it.
  const std::string damaged = "DAMAGED-MEMBER-CONTENT-0123456789";
  test::MakeZip(zip, {
                         {.name = "good.jsp", .data = "fine"},
                         {.name = "bad.jsp", .data = damaged, .store = true},
                         {.name = "after.jsp", .data = "still walked"},
                     });
  test::Corrupt(zip, damaged);
  EXPECT_TRUE(Walk(zip).ok());
  EXPECT_EQ(SeenNames(), (std::vector<std::string>{"good.jsp", "bad.jsp", "after.jsp"}));
  EXPECT_EQ(seen_.back().content, "still walked");
  ExpectNothingLeft();
}

// Sizes are counted as the bytes come out, not taken from the archive: a
// member that declares 1,000 bytes but inflates to megabytes is cut off at the
// member limit, and an archive stops at its own limit.
TEST_F(ArchiveWalkTest, BytesWrittenAreCappedWhateverTheArchiveDeclares) {
  // One member may give 1 MiB and the whole archive 2.5 MiB.
  const ArchiveLimits limits{.member_bytes = 1 << 20, .archive_bytes = (5 << 20) / 2, .depth = 3};
  {
    SCOPED_TRACE("lying member");
    const fs::path zip = tmp_.path() / "liar.zip";
    test::MakeZip(zip, {{.name = "first.jsp", .data = "ok"}, {.name = "bomb.jsp", .data = std::string(8 << 20, '\0')}});
    test::DeclareSizes(zip, 1, 1000);
    // The status is left open here; what counts is that both members were seen and that the
    // second, 8 MiB of zeros, came out no larger than 1 MiB.
    Walk(zip, SIZE_MAX, limits);
    ASSERT_EQ(SeenNames(), (std::vector<std::string>{"first.jsp", "bomb.jsp"}));
    EXPECT_LE(seen_[1].content.size(), size_t{1} << 20);
    ExpectNothingLeft();
  }
  {
    SCOPED_TRACE("archive total");
    const fs::path zip = tmp_.path() / "many.zip";
    std::vector<ZipEntry> entries;
    // Each member is exactly at the member limit, so only the archive limit can end the walk. Two
    // fit in full and the third would pass 2.5 MiB.
    for (int i = 0; i < 6; ++i) entries.push_back({.name = "m" + std::to_string(i), .data = std::string(1 << 20, 'a')});
    test::MakeZip(zip, entries);
    EXPECT_EQ(Walk(zip, SIZE_MAX, limits).ToString(), "ZIP UNCOMPRESS OVERLIMIT");
    size_t total = 0;
    for (const auto& s : seen_) total += s.content.size();
    EXPECT_LE(total, size_t{5 << 20} / 2);
    EXPECT_LT(seen_.size(), 6u);
    ExpectNothingLeft();
  }
}

// Members whose natural place is taken or cannot exist still get scanned, and
// so does everything after them.
TEST_F(ArchiveWalkTest, NameClashesAndLongNamesDoNotSkipLaterMembers) {
  // 304 characters, more than the 255 bytes that common Linux file systems allow for one name.
  const std::string long_name = std::string(300, 'L') + ".jsp";
  // Each directory name of 250 characters is allowed by itself, but 20 * 251 + 8 makes 5028
  // characters, beyond the 4096 of PATH_MAX on Linux.
  const std::string long_path = [] {
    std::string p;
    for (int i = 0; i < 20; ++i) p += std::string(250, static_cast<char>('a' + i)) + "/";
    return p + "deep.jsp";
  }();
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::vector<std::string> want;  // contents seen, in order
  } cases[] = {
      {"file then directory of the same name",
       {{.name = "x", .data = "file x"}, {.name = "x/", .dir = true}, {.name = "x/in.jsp", .data = "in"},
        {.name = "after.jsp", .data = "after"}},
       {"file x", "in", "after"}},
      {"directory then file of the same name",
       {{.name = "x/", .dir = true}, {.name = "x/a.jsp", .data = "a"}, {.name = "x", .data = "file x"},
        {.name = "after.jsp", .data = "after"}},
       {"a", "file x", "after"}},
      {"name longer than a file name may be",
       {{.name = long_name, .data = "long"}, {.name = "after.jsp", .data = "after"}},
       {"long", "after"}},
      {"path longer than a path may be",
       {{.name = long_path, .data = "deep"}, {.name = "after.jsp", .data = "after"}},
       {"deep", "after"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path zip = tmp_.path() / "clash.zip";
    test::MakeZip(zip, c.entries);
    EXPECT_TRUE(Walk(zip).ok());
    std::vector<std::string> contents;
    for (const auto& s : seen_) contents.push_back(s.content);
    // Contents are compared and not names, since a member whose place is taken or impossible may
    // be written under another name.
    EXPECT_EQ(contents, c.want);
    ExpectNothingLeft();
  }
}

// Archives inside archives are walked too, to a bounded depth, and a stop
// inside one ends the whole walk.
TEST_F(ArchiveWalkTest, NestedArchivesAreWalkedToTheDepthLimit) {
  // level0.zip holds level1.jar holds ... level4.jar, each with a marker.
  fs::path inner;
  // Built from the inside out, because an archive needs the finished bytes of the one it contains.
  // After the loop inner is level0.zip.
  for (int level = 4; level >= 0; --level) {
    const fs::path zip = tmp_.path() / ("level" + std::to_string(level) + ".zip");
    std::vector<ZipEntry> entries{{.name = "marker" + std::to_string(level) + ".jsp", .data = std::to_string(level)}};
    if (!inner.empty()) entries.push_back({.name = "lib/level" + std::to_string(level + 1) + ".jar", .data = test::ReadFile(inner)});
    test::MakeZip(zip, entries);
    inner = zip;
  }
  EXPECT_TRUE(Walk(inner).ok());
  std::vector<std::string> markers;
  for (const auto& s : seen_)
    if (fs::path(s.rel).filename().string().starts_with("marker")) markers.push_back(s.content);
  // Nested archives are handed to the callback as files as well, so only the markers are compared.
  // The archive at level 4 lies beyond the depth limit and is not opened, so its marker is
  // missing.
  EXPECT_EQ(markers, (std::vector<std::string>{"0", "1", "2", "3"})) << "depth 3 below the archive itself";
  ExpectNothingLeft();

  // Stopping at the first marker inside the nested archive stops everything.
  seen_.clear();
  size_t calls = 0;
  // A nested archive is passed to the callback first and opened afterwards. Returning false inside
  // it has to end the outer walk as well, not just the inner one.
  Status st = WalkZipMembers(inner.string(), parent_.string(), [&](const std::string& m) {
    ++calls;
    return test::ReadFile(m) != "1";
  });
  EXPECT_EQ(st, ErrDone());
  EXPECT_EQ(calls, 3u) << "marker0, level1.jar, marker1";
  ExpectNothingLeft();
}

// Ended by a signal part-way, the walk leaves no extraction directory behind.
TEST_F(ArchiveWalkTest, SignalDuringTheWalkRemovesTheDirectory) {
  const fs::path zip = tmp_.path() / "slow.zip";
  test::MakeZip(zip, {{.name = "a/b/first.jsp", .data = "first"}, {.name = "second.jsp", .data = "second"}});
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // The pipe tells the parent that the child is inside its callback, with a member on disk,
    // before the signal is sent. Without it the signal could arrive before any directory exists,
    // and the test would prove nothing.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      WalkZipMembers(zip.string(), parent_.string(), [&](const std::string&) {
        (void)!write(ready[1], "r", 1);
        // Holds the walk in the middle of a member until the signal comes.
        for (;;) pause();
        return true;
      });
      // _exit skips the cleanup of the copied test process, which would otherwise run in the child
      // too.
      _exit(0);
    }
    // With the parent's write end closed, read returns 0 if the child dies early, where it would
    // otherwise wait forever.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_FALSE(test::ExtractionDirsIn(parent_).empty()) << "extracting";
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child has to die from the signal itself and not exit normally, so that whoever started
    // it sees the usual cause of death.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    ExpectNothingLeft();
  }
}

TEST_F(ArchiveWalkTest, NotAnArchive) {
  // The text begins with the letters of a ZIP signature but has no archive structure. Both this
  // and a missing file must fail before the callback is called.
  const fs::path file = tmp_.Write("fake.zip", "PK but not really a zip archive");
  EXPECT_FALSE(Walk(file).ok());
  EXPECT_FALSE(Walk(tmp_.path() / "missing.zip").ok());
  EXPECT_TRUE(seen_.empty());
  ExpectNothingLeft();
}

TEST_F(ArchiveWalkTest, UnusableParentDirectory) {
  const fs::path zip = tmp_.path() / "one.zip";
  test::MakeZip(zip, {{.name = "a.jsp", .data = "a"}});
  seen_.clear();
  // Calls the function directly, since Walk is tied to parent_. The walk does not create a missing
  // parent but returns an error.
  Status st = WalkZipMembers(zip.string(), (tmp_.path() / "no" / "such").string(),
                             [&](const std::string&) { return true; });
  EXPECT_FALSE(st.ok());
}

TEST_F(ArchiveWalkTest, ReadOnlyMemberDirectoryIsStillRemoved) {
  const fs::path zip = tmp_.path() / "ro.zip";
  // For a user other than root, a directory with mode 0500 forbids deleting its files and mode 0
  // forbids reading one. The walk therefore cannot apply these bits as they stand: the file has to
  // be readable in the callback and removable after it.
  test::MakeZip(zip, {
                         {.name = "ro/", .dir = true, .unix_mode = S_IFDIR | 0500},
                         {.name = "ro/x.jsp", .data = "x", .unix_mode = S_IFREG | 0},
                     });
  ASSERT_TRUE(Walk(zip).ok());
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].content, "x");  // readable for the scan
  ExpectNothingLeft();
}

}  // namespace
}  // namespace qx::archive
