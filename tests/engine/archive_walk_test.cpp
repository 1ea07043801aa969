/*
 * Builds small zip files, walks them with WalkZipMembers and checks both what the callback saw and
 * what was left on disk. Walk clears seen_ and then records one entry per callback, taken while
 * the extracted member still exists; the tests compare that record afterwards. ExpectNothingLeft
 * closes most tests by searching the whole temporary directory, which also catches files written
 * outside the extraction directory.
 */
#include "engine/archive_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/zip_builder.h"
#include "model/interfaces.h"
#include "support/test_support.h"

namespace qx::engine {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;

struct Seen {
  std::string rel;      // path below the extraction directory
  std::string content;
  mode_t mode = 0;
  // A count of one shows that the members before this one were removed before it was extracted.
  size_t files_on_disk = 0;  // regular files in the extraction directory at that moment
};

class ArchiveWalkTest : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(parent_); }

  // The callback returns false once stop_after members are recorded. With 4, the fourth call
  // compares 4 < 4 and ends the walk; the default is never reached.
  Status Walk(const fs::path& archive, size_t stop_after = SIZE_MAX) {
    seen_.clear();
    return WalkZipMembers(archive.string(), parent_.string(), [&](const std::string& member) {
      const fs::path p(member);
      const fs::path root = Root(p);
      Seen s;
      s.rel = fs::relative(p, root).string();
      s.content = test::ReadFile(p);
      struct stat st;
      // lstat does not follow links, so a member extracted as a symbolic link would show up as one
      // here.
      if (::lstat(member.c_str(), &st) == 0) s.mode = st.st_mode;
      for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) ++s.files_on_disk;
      seen_.push_back(s);
      return seen_.size() < stop_after;
    });
  }

  // The szipproc_ directory that holds `p`.
  fs::path Root(const fs::path& p) const {
    // Climbs until the parent is the extraction parent: from szipproc_x/deep/er/x.jsp it goes up
    // three levels and stops at szipproc_x.
    fs::path r = p;
    while (r.has_parent_path() && r.parent_path() != parent_) r = r.parent_path();
    EXPECT_TRUE(r.filename().string().starts_with("szipproc_")) << p;
    return r;
  }

  void ExpectNothingLeft() {
    EXPECT_TRUE(test::ExtractionDirsIn(parent_).empty());
    // Nothing escaped into the directories above either.
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
      const std::string name = e.path().filename().string();
      // These are the only names a test may leave behind, so a new test has to give its archive a
      // name ending in .zip.
      EXPECT_TRUE(name == "tmp" || name == "a" || name.ends_with(".zip")) << e.path();
    }
  }

  test::TempDir tmp_;
  // It lies two levels down so that a member climbing out with ".." still lands inside tmp_, where
  // ExpectNothingLeft can find it.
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
  // The archive has four entries, but the directory entry leads to no callback.
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[0].rel, "WEB-INF/web.xml");
  EXPECT_EQ(seen_[0].content, "<web/>");
  // The mask removes the file type and keeps only the permission and special bits.
  EXPECT_EQ(seen_[0].mode & 07777, 0640u);
  EXPECT_TRUE(S_ISREG(seen_[0].mode));
  EXPECT_EQ(seen_[1].rel, "index.jsp");
  EXPECT_EQ(seen_[1].mode & 07777, 0604u);
  EXPECT_EQ(seen_[2].rel, "deep/er/x.jsp");
  for (const auto& s : seen_) EXPECT_EQ(s.files_on_disk, 1u) << s.rel;
  ExpectNothingLeft();
}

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
  // A name that climbs above the extraction directory is replaced by one beginning with clean_.
  // The absolute name below only loses its leading slash, and "./ok/../w.php", which never leaves,
  // is reduced to w.php.
  EXPECT_TRUE(seen_[0].rel.starts_with("clean_")) << seen_[0].rel;
  EXPECT_EQ(seen_[0].content, "up");
  EXPECT_TRUE(seen_[1].rel.starts_with("clean_")) << seen_[1].rel;
  EXPECT_EQ(seen_[2].rel, "abs/z.php");
  EXPECT_EQ(seen_[3].rel, "w.php");
  EXPECT_FALSE(fs::exists(tmp_.path() / "x.php"));
  // From the directory below a/tmp the first ".." leads to a/tmp and the second to a, so this is
  // where "../../x.php" would land if it were followed.
  EXPECT_FALSE(fs::exists(tmp_.path() / "a" / "x.php"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "y.php"));
  EXPECT_FALSE(fs::exists("/abs/z.php"));
  ExpectNothingLeft();
}

TEST_F(ArchiveWalkTest, SymbolicLinkEntriesBecomePlainFiles) {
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
  // The link target arrives as the content of an ordinary file. The next member can then use "ln"
  // as a directory, because the file of that name is gone by the time it is extracted.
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
  // A walk ended by the callback returns ErrDone, while one that reaches the last member returns
  // an ok status. Callers can tell the two apart.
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
    // 0xFFFFFFFE is 4294967294, and sixteen of those make 2^36 - 32. With the first member's 32
    // bytes the sum is 2^36 exactly; with 33 bytes it is one over.
    test::DeclareSizes(zip, 1, 0xFFFFFFFEu);
    // Stopping after the first member keeps the walk away from the entries whose declared size is
    // not their real one.
    Status st = Walk(zip, 1);
    if (first_size == 32) {
      EXPECT_EQ(st, ErrDone());
      EXPECT_EQ(seen_.size(), 1u);
    } else {
      EXPECT_EQ(st.ToString(), "ZIP UNCOMPRESS OVERLIMIT");
      // No callback may have run, so the declared sizes must be added up before anything is
      // extracted.
      EXPECT_TRUE(seen_.empty());
    }
    ExpectNothingLeft();
  }
}

TEST_F(ArchiveWalkTest, DamagedMemberEndsTheWalk) {
  const fs::path zip = tmp_.path() / "damaged.zip";
  // The text is unusual and the member is stored uncompressed, so Corrupt can find exactly these
  // bytes in the archive file.
  const std::string damaged = "DAMAGED-MEMBER-CONTENT-0123456789";
  test::MakeZip(zip, {
                         {.name = "good.jsp", .data = "fine"},
                         {.name = "bad.jsp", .data = damaged, .store = true},
                         {.name = "after.jsp", .data = "never"},
                     });
  test::Corrupt(zip, damaged);
  Status st = Walk(zip);
  EXPECT_FALSE(st.ok());
  // The damaged member is never handed to the callback, and the intact one behind it is not
  // reached.
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].rel, "good.jsp");
  ExpectNothingLeft();
}

TEST_F(ArchiveWalkTest, NotAnArchive) {
  // The first two letters match those of a zip file; nothing after them does.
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
  // Called directly because Walk always passes parent_, which exists.
  Status st = WalkZipMembers(zip.string(), (tmp_.path() / "no" / "such").string(),
                             [&](const std::string&) { return true; });
  EXPECT_FALSE(st.ok());
}

TEST_F(ArchiveWalkTest, ReadOnlyMemberDirectoryIsStillRemoved) {
  const fs::path zip = tmp_.path() / "ro.zip";
  test::MakeZip(zip, {
                         {.name = "ro/", .dir = true, .unix_mode = S_IFDIR | 0500},
                         {.name = "ro/x.jsp", .data = "x", .unix_mode = S_IFREG | 0},
                     });
  // Applied literally, mode 0500 would keep a user other than root from deleting files in the
  // directory, and mode 0 would keep the member from being read.
  ASSERT_TRUE(Walk(zip).ok());
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].content, "x");  // readable for the scan
  ExpectNothingLeft();
}

}  // namespace
}  // namespace qx::engine
