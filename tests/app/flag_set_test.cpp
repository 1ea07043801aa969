/*
 * Checks command-line parsing: flags are bound to variables, Parse fills them up to the first
 * plain word, and Args returns the rest. A known flag after a directory is refused instead of
 * being taken for another directory. The wording of errors and of the help text is compared
 * exactly.
 */
#include "app/flag_set.h"

#include <gtest/gtest.h>

namespace qx::app {
namespace {

// fs keeps the addresses of the members beside it, so an object has to stay where it was built;
// the fs of a copy would still write to the first one. The tests make a new object per case, so no
// value carries over.
struct Flags {
  std::string cache, output;
  bool deep = false;
  FlagSet fs{"scan"};
  Flags() {
    fs.String(&cache, "cache", "", "set cache DB");
    fs.Bool(&deep, "deep", false, "set enable/disable deep");
    fs.String(&output, "output", "", "set output dir, default current dir");
  }
};

TEST(FlagSetTest, AcceptsGoStyleForms) {
  // A boolean flag takes its value through =, so in "-deep /srv" the next word is a directory. A
  // single "-" counts as a plain word, while "--" ends the flags and is dropped.
  struct Case {
    std::vector<std::string> args;
    std::string cache;
    bool deep;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-cache", "c.db", "/var/www"}, "c.db", false, {"/var/www"}},
      {{"-cache=c.db", "a", "b"}, "c.db", false, {"a", "b"}},
      {{"--cache", "x"}, "x", false, {}},
      {{"-deep", "/srv"}, "", true, {"/srv"}},
      {{"-deep=false"}, "", false, {}},
      {{"-deep=1", "--", "-cache"}, "", true, {"-cache"}},
      // Flags end at the first word; a known flag after it needs "--" first.
      {{"--", "/srv", "-deep"}, "", false, {"/srv", "-deep"}},
      {{"/srv", "-not-a-flag", "x"}, "", false, {"/srv", "-not-a-flag", "x"}},
      {{"-", "x"}, "", false, {"-", "x"}},
  };
  for (const auto& c : cases) {
    Flags f;
    ASSERT_TRUE(f.fs.Parse(c.args).ok()) << c.args[0];
    EXPECT_EQ(f.cache, c.cache);
    EXPECT_EQ(f.deep, c.deep);
    EXPECT_EQ(f.fs.Args(), c.rest);
  }
}

TEST(FlagSetTest, RejectsBadFlags) {
  // The last error names /var/www, the first plain word, and not "a", which stands right before
  // the flag.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"-cache"}, "flag needs an argument: -cache"},
      {{"-deep=maybe"}, "invalid boolean value \"maybe\" for -deep"},
      {{"---deep"}, "bad flag syntax: ---deep"},
      {{"-h"}, "flag: help requested"},
      {{"/srv", "-deep"}, "flag -deep given after \"/srv\": flags go before directories"},
      {{"-deep", "/var/www", "a", "--cache=/tmp"},
       "flag -cache given after \"/var/www\": flags go before directories"},
  };
  for (const auto& c : cases) {
    Flags f;
    const Status st = f.fs.Parse(c.args);
    EXPECT_EQ(st.ToString(), c.error);
    // Help is a stop, everything else the caller's mistake.
    EXPECT_TRUE(c.args[0] == "-h" ? st.IsStopped() : st.IsInvalidArgument()) << c.error;
  }
}

TEST(FlagSetTest, DefaultsListsFlagsSortedWithHelp) {
  Flags f;
  EXPECT_EQ(f.fs.Defaults(),
            "  -cache string\n    \tset cache DB\n"
            "  -deep\n    \tset enable/disable deep\n"
            "  -output string\n    \tset output dir, default current dir\n");
}

}  // namespace
}  // namespace qx::app

namespace qx::app {
namespace {

TEST(FlagSetTest, RepeatedFlagCollectsEveryValueInOrder) {
  std::vector<std::string> excludes;
  std::string output;
  FlagSet fs("scan");
  fs.Strings(&excludes, "exclude", "leave out paths");
  fs.String(&output, "output", "", "set output dir");
  // Both spellings of the flag add to the same list, and -output between them does not disturb the
  // order.
  ASSERT_TRUE(fs.Parse({"-exclude", "*/cache/*", "-output", "o", "--exclude=*/tmp/*", "www"}).ok());
  EXPECT_EQ(excludes, (std::vector<std::string>{"*/cache/*", "*/tmp/*"}));
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"www"}));
  // After a directory a known flag is a mistake, not another root.
  EXPECT_FALSE(fs.Parse({"www", "-exclude", "x"}).ok());
  EXPECT_FALSE(fs.Parse({"-exclude"}).ok());
}

}  // namespace
}  // namespace qx::app
