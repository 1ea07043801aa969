/*
 * Pins down how scan options choose what to leave out, by extension and by path, and how text is
 * lower-cased for that. mustBuild turns the include and exclude lists into the sets SkipByExit
 * consults, so it has to run after a change to the lists and before the filter is asked. The path
 * checks and ToLowerText are plain functions tested through tables.
 */
#include "engine/scan_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx::engine {
namespace {

// Lists are given as a user might write them, in either case; skipped is the answer expected after
// mustBuild.
struct FilterCase {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::string ext;
  bool skipped;
};

// The queried extension is lower-cased as well, so .CSS meets an exclusion of .css. A file without
// extension is skipped under an include list, being absent from it, but passes an exclude list.
TEST(ScanOptionsTest, ExtensionFilterTable) {
  const FilterCase cases[] = {
      {{".PHP"}, {}, ".php", false},
      {{".PHP"}, {}, ".PHP", false},
      {{".PHP"}, {}, ".js", true},
      {{".PHP"}, {}, "", true},
      {{".php"}, {".php"}, ".php", false},  // the include list wins
      {{}, {}, ".php", false},
      {{}, {}, "", false},
      {{}, {".css"}, ".css", true},
      {{}, {".css"}, ".CSS", true},
      {{}, {".css"}, "", false},
      {{}, {".css"}, ".php", false},
      {{".ÄSP"}, {}, ".äsp", false},  // non-ASCII letters are lower-cased too
  };
  for (const auto& c : cases) {
    ScanOption opt;
    opt.IncludeExts = c.include;
    opt.ExcludeExts = c.exclude;
    mustBuild(opt);
    EXPECT_EQ(SkipByExit(opt, c.ext), c.skipped)
        << "ext '" << c.ext << "' include " << testing::PrintToString(c.include) << " exclude "
        << testing::PrintToString(c.exclude);
  }
}

TEST(ScanOptionsTest, MustBuildLowerCasesListsInPlace) {
  ScanOption opt;
  opt.IncludeExts = {".PHP", ".Jsp"};
  opt.ExcludeExts = {".CSS"};
  mustBuild(opt);
  EXPECT_EQ(opt.IncludeExts, (std::vector<std::string>{".php", ".jsp"}));
  EXPECT_EQ(opt.ExcludeExts, (std::vector<std::string>{".css"}));
  EXPECT_EQ(opt.includeMap, (std::set<std::string>{".php", ".jsp"}));
  EXPECT_EQ(opt.excludeMap, (std::set<std::string>{".css"}));
}

TEST(ScanOptionsTest, RebuildFollowsChangedLists) {
  ScanOption opt;
  opt.ExcludeExts = {".css"};
  mustBuild(opt);
  EXPECT_TRUE(SkipByExit(opt, ".css"));
  opt.ExcludeExts.clear();
  opt.IncludeExts = {".php"};
  mustBuild(opt);
  EXPECT_FALSE(SkipByExit(opt, ".php"));
  // .css is now skipped because the include list lacks it, not through the old exclusion; the
  // empty excludeMap checked next tells the two apart.
  EXPECT_TRUE(SkipByExit(opt, ".css"));
  EXPECT_TRUE(opt.excludeMap.empty());
}

// The inner scope destroys the original before the copy is used, so a copy that pointed into the
// original's sets would be caught.
TEST(ScanOptionsTest, CopiedOptionsKeepTheirFilter) {
  ScanOption copy;
  {
    ScanOption opt;
    opt.IncludeExts = {".php"};
    mustBuild(opt);
    copy = opt;
  }
  EXPECT_FALSE(SkipByExit(copy, ".php"));
  EXPECT_TRUE(SkipByExit(copy, ".js"));
}

// Matching is by prefix from the root, including the slash after the directory name: /proc/ is
// skipped but /proc is not, and neither are /lib64/x or the relative proc/1. The shared-memory
// exception has no such slash, so /dev/shmem passes too.
TEST(ScanOptionsTest, SkipDirByNameTable) {
  const std::pair<const char*, bool> cases[] = {
      {"/proc/1", true},        {"/sys/kernel", true},  {"/dev/sda", true},
      {"/lost+found/x", true},  {"/cgroup/a", true},    {"/misc/a", true},
      {"/net/a", true},         {"/sbin/init", true},   {"/lib/x", true},
      {"/media/cd", true},      {"/selinux/x", true},   {"/proc/", true},
      {"/dev/shm/x", false},    {"/dev/shmem", false},  {"/proc", false},
      {"/devices/x", false},    {"/home/dev/x", false}, {"proc/1", false},
      {"/lost_found/x", false}, {"/lib64/x", false},    {"", false},
      {"/", false},             {"/usr/lib/x", false},  {"/var/www", false},
  };
  for (const auto& [path, skipped] : cases) {
    EXPECT_EQ(SkipDirByName(path), skipped) << path;
  }
}

TEST(ScanOptionsTest, SkipByNameHasNoSharedMemoryException) {
  EXPECT_TRUE(SkipByName("/dev/shm/x"));
  EXPECT_TRUE(SkipByName("/proc/1/maps"));
  EXPECT_FALSE(SkipByName("/var/www/a.php"));
  EXPECT_FALSE(SkipByName("/proc"));
}

// Lower-casing can shorten the text: the Kelvin sign takes three bytes and its result k takes one.
// Callers cannot assume equal lengths.
TEST(ScanOptionsTest, ToLowerTextTable) {
  const std::pair<std::string, std::string> cases[] = {
      {".PHP", ".php"},
      {"", ""},
      {".Ä", ".ä"},
      {"ΣΑΣ", "σασ"},        // simple mapping: no final-sigma rule
      {"\xE2\x84\xAA", "k"},  // KELVIN SIGN
      {"\xC4\xB0", "i"},      // LATIN CAPITAL LETTER I WITH DOT ABOVE
      {"中文.PHP", "中文.php"},
      {"\xFF.PHP", "\xFF.php"},  // invalid bytes stay
      {"\xC0\xAF", "\xC0\xAF"},  // overlong form stays
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(ToLowerText(in), want) << in;
  }
}

}  // namespace
}  // namespace qx::engine
