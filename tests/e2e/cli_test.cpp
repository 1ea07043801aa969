// Runs the built qx executable and checks its output, files and exit status.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_process.h"
#include "support/test_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

// Starts the built program as a child process and checks help texts, usage errors, the -stdin mode
// and where the data directory is created. Most tests go through Qx, which runs the binary where
// it was built and sets English messages unless the caller's options already name a language. The
// layout test calls RunProcess itself, because it needs a copy of the binary under a directory of
// its own choosing. Expected texts are spelled out here, so a change to a command, flag or message
// must be repeated in them.
test::ProcessResult Qx(const std::vector<std::string>& args, test::RunOptions opts = {}) {
  std::vector<std::string> argv = {test::QxBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  opts.env.emplace("QX_LANG", "en-US");
  return test::RunProcess(argv, opts);
}

TEST(CliTest, HelpListsSubcommandsSortedByName) {
  auto r = Qx({"help"});
  EXPECT_EQ(r.status, 0);
  const std::string expected =
      "Usage: qx <flags> <subcommand> <subcommand args>\n\n"
      "Subcommands:\n"
      "\tdeepscan         deep scan webshell on you specific dir\n"
      "\thelp             describe subcommands and their syntax\n"
      "\tscan             scan webshell on you specific dir\n"
      "\tupdate           update this app\n"
      "\tversion          show app and rule version\n";
  // Compares the start of the output, so text may follow the list of subcommands.
  EXPECT_EQ(r.out.substr(0, expected.size()), expected);
}

TEST(CliTest, UsageErrorsExitWithStatusTwo) {
  // Covers a missing command, an unknown one, help for an unknown one, and an unknown flag both
  // after and before the subcommand. The message is looked for on standard error.
  struct Case {
    std::vector<std::string> args;
    std::string err_contains;
  } cases[] = {
      {{}, "Usage: qx <flags> <subcommand> <subcommand args>"},
      {{"nosuch"}, "Subcommands:"},
      {{"help", "nosuch"}, "Subcommand nosuch not understood"},
      {{"scan", "-nosuch", "/tmp"}, "flag provided but not defined: -nosuch"},
      {{"-nosuch", "help"}, "flag provided but not defined: -nosuch"},
  };
  for (const auto& c : cases) {
    auto r = Qx(c.args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
  }
}

TEST(CliTest, HelpOfOneCommandShowsUsageAndFlags) {
  auto r = Qx({"help", "scan"});
  EXPECT_EQ(r.status, 0);
  // The whole text is compared, so a new flag of scan must be added here at its alphabetical
  // place.
  EXPECT_EQ(r.out,
            "scan [-option] <target dir>:  scan WEBSHELL under <target dir>.\n"
            "  -cache string\n    \tset cache DB\n"
            "  -deep\n    \tset enable/disable deep\n"
            "  -exclude string\n    \tleave out paths below a root matching this shell pattern (repeatable)\n"
            "  -exit-code\n    \texit with 3 when anything black was found, 4 when only suspicious\n"
            "  -incremental\n    \tscan only files changed since the last complete scan\n"
            "  -j string\n    \tnumber of scanning threads, default one per core\n"
            "  -json string\n    \twrite findings and the summary as JSON lines to FILE (- for standard output)\n"
            "  -max-size string\n    \tleave out files larger than SIZE (K, M, G suffixes)\n"
            "  -nice\n    \tlower CPU and I/O priority to spare a production host\n"
            "  -output string\n    \tset output dir, default current dir\n"
            "  -quiet\n    \tprint only the findings and errors (for cron)\n"
            "  -suspicious\n    \talso list suspicious findings after the summary\n"
            "  -syslog\n    \tsend each finding and the summary to the system log\n"
            "  -wait\n    \twait for another scan of this installation to end instead of refusing\n");
}

TEST(CliTest, StdinModeDoesNotDispatchTheSubcommand) {
  test::TempDir tmp;
  tmp.Write("www/a.php", "<?php eval($_POST['x']); ?>");
  // The global flag stands before the subcommand. The target holds a file worth finding, yet the
  // run must end with 0 and without the opening message of a scan.
  auto r = Qx({"-stdin", "scan", (tmp.path() / "www").string()}, {.cwd = tmp.path().string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("start scanning"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(test::QxBinary()).parent_path() / "result.csv.never"));
}

TEST(CliTest, QxguardLayoutCreatesDataDirBesideBin) {
  test::TempDir tmp;
  fs::path bin = tmp.path() / "opt" / "qxguard" / "bin";
  fs::create_directories(bin);
  fs::copy_file(test::QxBinary(), bin / "qx");
  // The copy is started by its own path because the data directory follows from where the binary
  // lies: .../qxguard/bin/qx leads to .../qxguard/data.
  auto r = test::RunProcess({(bin / "qx").string(), "-level", "DEBUG", "help"},
                            {.env = {{"QX_LANG", "en-US"}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "opt" / "qxguard" / "data"));
  // Running help creates the data directory but must not create a configuration directory beside
  // it.
  EXPECT_FALSE(fs::exists(tmp.path() / "opt" / "qxguard" / "conf"));
  // Confirms on standard error that the database path points into the new directory, not beside
  // the binary.
  EXPECT_NE(r.err.find("dbPath=" + (tmp.path() / "opt/qxguard/data/data.db").string()),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace qx
