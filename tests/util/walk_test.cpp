/*
 * Checks the path helpers and the directory walks on real trees built in temporary directories.
 * The local Walk helper collects the paths DoWalkDir reports, and most tests compare that list,
 * order included, with the expected one. WalkFilesStat is held to the same list and to what lstat
 * says.
 */
#include "util/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

// The cleaning works on the text alone: in "a/./b/../c/" the dot goes, ".." cancels "b" and the
// last slash is dropped, leaving "a/c". A leading ".." stays in a relative path but vanishes at
// the root.
TEST(WalkTest, CleansPathsLexically) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},        {"a/./b/../c/", "a/c"}, {"//a//b", "/a/b"}, {"/..", "/"},
      {"../x", "../x"}, {"./www", "www"},       {"a/..", "."},      {"/var/www/", "/var/www"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  EXPECT_EQ(JoinPath("www/", "a.php"), "www/a.php");
  EXPECT_EQ(JoinPath("/", "etc"), "/etc");
}

std::vector<std::string> Walk(const std::string& root) {
  std::vector<std::string> seen;
  // EXPECT is used because ASSERT cannot return from a function that has a result.
  EXPECT_TRUE(DoWalkDir(root, [&](const std::string& p) { seen.push_back(p); }).ok());
  return seen;
}

TEST(WalkTest, VisitsRegularFilesInLexicalOrderOnly) {
  test::TempDir tmp;
  fs::path r = tmp.path() / "www";
  tmp.Write("www/b.php", "b");
  tmp.Write("www/a/z.txt", "z");
  tmp.Write("www/a/B.asp", "B");
  tmp.Write("www/A.jsp", "A");
  tmp.Write("outside/secret.php", "s");
  fs::create_symlink(tmp.path() / "outside", r / "link-dir");
  fs::create_symlink(tmp.path() / "outside/secret.php", r / "link-file.php");
  // The pipe and the file link are named like scripts, so only their file type can keep them out.
  ASSERT_EQ(mkfifo((r / "pipe.php").c_str(), 0644), 0);
  fs::create_directories(r / "empty");
  std::string R = r.string();
  // Upper case sorts before lower case, so A.jsp comes first and B.asp comes before z.txt.
  EXPECT_EQ(Walk(R), (std::vector<std::string>{R + "/A.jsp", R + "/a/B.asp", R + "/a/z.txt",
                                                R + "/b.php"}));
}

// The status handed over with each file is the file's own (as lstat gives
// it), in the same walk as without it.
TEST(WalkTest, WalkWithStatusHandsEachFilesOwnStatus) {
  test::TempDir tmp;
  fs::path r = tmp.path() / "www";
  tmp.Write("www/b.php", "bb");
  tmp.Write("www/a/z.txt", "zzz");
  tmp.Write("www/A.jsp", "A");
  fs::create_symlink(r / "b.php", r / "link.php");
  ASSERT_EQ(mkfifo((r / "pipe.php").c_str(), 0644), 0);
  const std::string R = r.string();
  std::vector<std::string> seen;
  ASSERT_TRUE(WalkFilesStat(R, [&](const std::string& p, const struct stat* st) {
                seen.push_back(p);
                struct stat want;
                EXPECT_EQ(::lstat(p.c_str(), &want), 0) << p;
                if (st == nullptr) {
                  ADD_FAILURE() << "no status for " << p;
                  // Returning true lets the walk go on, and leaving here avoids reading through
                  // the null pointer below.
                  return true;
                }
                EXPECT_EQ(st->st_ino, want.st_ino) << p;
                EXPECT_EQ(st->st_size, want.st_size) << p;
                EXPECT_EQ(st->st_mtim.tv_nsec, want.st_mtim.tv_nsec) << p;
                EXPECT_TRUE(S_ISREG(st->st_mode)) << p;
                return true;
              }).ok());
  EXPECT_EQ(seen, Walk(R));
  EXPECT_EQ(seen.size(), 3u);
  // A root that is a file is handed over with its status too.
  const std::string file = R + "/b.php";
  // Three outcomes can be told apart: -1 if the callback never ran, -2 if it got no status, 2 for
  // the bytes of "bb".
  int64_t size = -1;
  ASSERT_TRUE(WalkFilesStat(file, [&](const std::string&, const struct stat* st) {
                size = st ? st->st_size : -2;
                return true;
              }).ok());
  EXPECT_EQ(size, 2);
}

TEST(WalkTest, RelativeRootsGiveRelativeCleanPaths) {
  test::TempDir tmp;
  tmp.Write("site/x/1.php", "1");
  fs::path old = fs::current_path();
  fs::current_path(tmp.path());
  auto seen = Walk("./site/");
  // The working directory belongs to the whole process, so it is restored before the check and
  // before the temporary directory goes away.
  fs::current_path(old);
  EXPECT_EQ(seen, std::vector<std::string>{"site/x/1.php"});
}

TEST(WalkTest, RootLinkIsEnteredAndFileRootYieldsItself) {
  test::TempDir tmp;
  tmp.Write("real/index.php", "i");
  fs::create_symlink(tmp.path() / "real", tmp.path() / "www");
  std::string link = (tmp.path() / "www").string();
  // A link given as the root is followed, unlike links found below it, and the paths keep the
  // link's name.
  EXPECT_EQ(Walk(link), std::vector<std::string>{link + "/index.php"});
  std::string file = (tmp.path() / "real/index.php").string();
  EXPECT_EQ(Walk(file), std::vector<std::string>{file});
  EXPECT_FALSE(DoWalkDir((tmp.path() / "missing").string(), [](const std::string&) {}).ok());
}

TEST(WalkTest, UnreadableDirectoryIsSkipped) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  test::TempDir tmp;
  tmp.Write("www/locked/x.php", "x");
  tmp.Write("www/ok.php", "o");
  fs::permissions(tmp.path() / "www/locked", fs::perms::none);
  std::string R = (tmp.path() / "www").string();
  // The walk still reports success, which the helper checks, and goes on to the readable files.
  EXPECT_EQ(Walk(R), std::vector<std::string>{R + "/ok.php"});
}

}  // namespace
}  // namespace qx
