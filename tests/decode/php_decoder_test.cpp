/*
 * Runs the external-program decoder against small shell scripts and checks the helpers that
 * surround it with literal text. The script tests cover both ways in, a path passed as an argument
 * and a stream fed to standard input, and how exit codes, timeouts and cancellation turn into a
 * Status. The remaining tests need no process: they decide whether a PHP source is worth running,
 * summarise what a run printed, and tell whether bytes hold PHP code at all.
 */
#include "decode/php_decoder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>

#include "support/test_support.h"

namespace qx::decode {
namespace {

class PHPDecodeTest : public testing::Test {
 protected:
  // An executable shell script in the test's directory.
  std::string Script(const std::string& name, const std::string& body) {
    // The script is started directly through its #! line, so it needs the execute bit set below.
    // The plain.txt case in FailuresAreErrors skips this helper to get a file that cannot be
    // started.
    auto path = tmp_.Write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  // The fixture is built anew for each test, so scripts of the same name cannot collide between
  // tests.
  test::TempDir tmp_;
};

TEST_F(PHPDecodeTest, PrintsWhatTheProgramWritesForThePath) {
  PHPDecode decoder(Script("dec.sh", "printf 'decoded:%s' \"$1\"\necho noise >&2\n"));
  EXPECT_EQ(decoder.Name(), "PHP");
  Context ctx;
  // The string starts non-empty to prove that the decoder appends to the caller's buffer and does
  // not replace it.
  std::string out = "kept|";
  ASSERT_TRUE(decoder.DecodeFromFile(ctx, "/x/y.php", &out).ok());
  EXPECT_EQ(out, "kept|decoded:/x/y.php");  // appended; standard error dropped
}

TEST_F(PHPDecodeTest, HasNoStandardInput) {
  // cat would copy any inherited input into the result or wait for it. Exactly "done" means it met
  // end of file at once.
  PHPDecode decoder(Script("cat.sh", "cat\nprintf done\n"));
  Context ctx;
  std::string out;
  ASSERT_TRUE(decoder.DecodeFromFile(ctx, "f.php", &out).ok());
  EXPECT_EQ(out, "done");
}

TEST_F(PHPDecodeTest, FailuresAreErrors) {
  Context ctx;
  std::string out;
  PHPDecode failing(Script("fail.sh", "printf partial\nexit 3\n"));
  Status st = failing.DecodeFromFile(ctx, "f.php", &out);
  // The exit code decides the outcome: the program wrote "partial" first, yet status 3 still makes
  // the call fail.
  EXPECT_EQ(st.ToString(), "exit status 3");
  PHPDecode missing((tmp_.path() / "no-such-program").string());
  EXPECT_FALSE(missing.DecodeFromFile(ctx, "f.php", &out).ok());
  // A path that is not an executable program.
  PHPDecode not_exec(tmp_.Write("plain.txt", "x").string());
  EXPECT_FALSE(not_exec.DecodeFromFile(ctx, "f.php", &out).ok());
}

TEST_F(PHPDecodeTest, AnEndedContextKillsTheProgram) {
  // The script and the sleep it starts share a process group; both go.
  PHPDecode slow(Script("slow.sh", "printf started\nsleep 600\nprintf never\n"));
  Context ctx = Context::WithTimeout(Context(), std::chrono::milliseconds(200));
  std::string out;
  Status st = slow.DecodeFromFile(ctx, "f.php", &out);
  EXPECT_EQ(st.ToString(), "signal: killed");
  Context cancelled;
  // This context has ended before the program is started. Only failure is required here, not a
  // particular message.
  cancelled.Cancel();
  EXPECT_FALSE(slow.DecodeFromFile(cancelled, "f.php", &out).ok());
}

TEST_F(PHPDecodeTest, ItsOwnDeadlineBoundsADecoderThatNeverEnds) {
  // No deadline from the caller: the decoder's own one still ends the program.
  PHPDecode slow(Script("hang.sh", "printf started\nsleep 600\n"));
  // Deadline is a per-object setting and bounds the file call and the stream call below alike,
  // each with a context that has no limit of its own.
  slow.Deadline = std::chrono::milliseconds(200);
  Context ctx;
  std::string out;
  EXPECT_EQ(slow.DecodeFromFile(ctx, "f.php", &out).ToString(), "signal: killed");
  std::istringstream in("x");
  EXPECT_EQ(slow.DecodeFromStream(ctx, in, &out).ToString(), "signal: killed");
  EXPECT_FALSE(ctx.Done());  // the caller's context is untouched
  // Pins the default of ten seconds; the program "x" is never run.
  EXPECT_EQ(PHPDecode("x").Deadline, std::chrono::seconds(10));
}

TEST_F(PHPDecodeTest, StreamGoesToStandardInput) {
  PHPDecode decoder(Script("echo.sh", "cat\n"));
  // One MiB is more than a pipe holds by default, and cat writes while it reads. A decoder that
  // pushed all the input through pipes before draining the output would block forever, with cat
  // stuck on its own full output.
  std::string big(1 << 20, 'z');
  // Puts a changing letter at the start of each 4096-byte block, 'a' at 0, 'b' at 4096, 'c' at
  // 8192, so that a dropped or swapped block shows up in the comparison.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  std::istringstream in(big);
  Context ctx;
  std::string out;
  ASSERT_TRUE(decoder.DecodeFromStream(ctx, in, &out).ok());
  EXPECT_EQ(out, big);
}

TEST_F(PHPDecodeTest, ProgramThatIgnoresItsInputIsNoProblem) {
  // Writing to a pipe nobody reads must not raise SIGPIPE in the scanner.
  PHPDecode decoder(Script("quick.sh", "printf ok\n"));
  // Four MiB cannot fit in a default pipe, so input is still left over when the script exits. That
  // broken write must not turn the successful run into an error.
  std::istringstream in(std::string(4 << 20, 'q'));
  Context ctx;
  std::string out;
  ASSERT_TRUE(decoder.DecodeFromStream(ctx, in, &out).ok());
  EXPECT_EQ(out, "ok");
}

// The gate before the interpreter: files that running could show more of,
// and ordinary library code that needs no run.
TEST(PhpWorthRunningTest, SinksCodecsAndRequestDrivenCalls) {
  // Many rows come in near pairs that mark the boundary. Decoding a literal is false, but decoding
  // $_COOKIE['s'] is true; a variable holding 'passthru' counts once it is called, while 'system'
  // merely echoed and 'systemd' called do not. When changing a rule, check both halves of its
  // pair.
  struct Case {
    const char* source;
    bool run;
  } cases[] = {
      {"<?php @eval($x);", true},
      {"<?php ASSERT ($code);", true},
      {"<?php $f = create_function('', $b);", true},
      {"<?php passthru($c);", true},
      {"<?php $s = base64_decode('aGk=');", false},
      {"<?php $s = base64_decode($_COOKIE['s']);", true},
      {"<?php $x = gzinflate($d);", true},
      {"<?php $nul = \"\\x00\";", false},
      {"<?php ${'a'} = 1;", false},
      {"<?php $$name = $_GET['v'];", true},
      {"<?php copy('http://h/s.txt', 's.php');", true},
      {"<?php $w = new COM('WScript.Shell');", true},
      {"<?php $f = $_GET['f']; $f();", true},
      {"<?php file_put_contents($p, $_POST['d']);", true},
      {"<?php include $_REQUEST['page'];", true},
      {"<?php include $page; echo $_GET['x'];", false},
      {"<?php array_map($_COOKIE['f'], $a);", true},
      {"<?php $s = str_repeat('A', 10); $s .= 'QUJD';", false},
      {"<?php class Db { function execute($q) { return $this->pdo->exec($q); } }", false},
      {"<?php $items = array_map('trim', $list); echo count($items);", false},
      {"<?php require_once __DIR__ . '/config.php'; echo htmlspecialchars($_GET['q'] ?? '');", false},
      {"<?php $sql = 'SELECT `id` FROM `t` WHERE a = ' . (int)$_GET['a'];", false},
      {"<?php // see http://example.com/\n copy($from, $to);", false},
      {"<?php function retrieval() { return $this->evaluation; } // curl_exec and ->exec() are no commands", false},
      {"<?php echo $_SERVER['REQUEST_URI']; include 'header.php';", false},
      // A runner's name held in a variable that is then called.
      {"<?php $fe = \"passthru\"; $fe($cmd);", true},
      {"<?php $m='shell_exec';\n echo $m ($c);", true},
      {"<?php $fe = 'system'; echo $fe;", false},
      {"<?php if ($type == 'system') $handler($type);", false},
      {"<?php $cb = 'systemd'; $cb();", false},
      // A script for register_globals: a variable it never sets, tested and
      // then naming a file it writes or deletes, or called.
      {"<?php if ($del != \"\") { unlink(\"$dir/$del\"); }", true},
      {"<?php\nif ($new > \"\") {\n$h = fopen(\"$dir/$new\", 'w'); fwrite($h, $text); }", true},
      {"<?php if (isset($run)) { $run(); }", true},
      {"<?php $del = basename($p); if ($del) unlink($del);", false},
      {"<?php foreach (glob('*.tmp') as $f) { if ($f) unlink($f); }", false},
      {"<?php function purge($f) { if ($f) unlink($f); }", false},
      {"<?php if ($page) include \"$page.php\";", false},
      {"<?php /* if ($old) unlink($old); */ echo 1;", false},
      {"<?php # if ($old) unlink($old);\n echo 1;", false},
      {"<?php extract($opts); if ($cache) unlink($cache);", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PhpWorthRunning(c.source), c.run) << c.source;
  // A long encoded run or many escapes are a payload whatever surrounds them.
  EXPECT_TRUE(PhpWorthRunning("<?php $p = '" + std::string(400, 'Q') + "';"));
  std::string escaped = "<?php $f = \"";
  // Builds thirty escapes, \x60 to \x69 three times over, 120 characters in all. The single \x00
  // in the table above stays below the limit.
  for (int i = 0; i < 30; ++i) escaped += "\\x6" + std::to_string(i % 10);
  EXPECT_TRUE(PhpWorthRunning(escaped + "\";"));
}

// The debug line of a decoded file, read from what the child sent back.
TEST(DescribeDecodedRunTest, OutcomeMarkersAndReplay) {
  struct Case {
    std::string output;
    const char* line;
  } cases[] = {
      {"hello", "ran, markers: none, replays: none added, output 5 bytes"},
      {"eval($_POST[\"c\"]);\n", "ran, markers: eval( $_POST[, replays: none added, output 19 bytes"},
      {"x\nParse error: syntax error, unexpected end of file in /w/a.php on line 3\n",
       "parse error (syntax error, unexpected end of file), markers: none, replays: none added, output 74 bytes"},
      {"\nFatal error: Uncaught Error: Call to a member function f() on null in /w/a.php:2\n",
       "fatal (Uncaught Error: Call to a member function f() on null), markers: none, replays: none added, output 82 "
       "bytes"},
      {"\nFatal error: Maximum execution time of 2 seconds exceeded in /w/a.php on line 1\n",
       "timeout, markers: none, replays: none added, output 81 bytes"},
      {"bye$_GET[\"a\"]\n//qx replay 2\n", "ran, markers: $_GET[, replays: #2 added output, output 28 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(DescribeDecodedRun(c.output), c.line) << c.output;
}

TEST(HoldsPhpCodeTest, OpeningTagFollowedByCode) {
  // The first row passes an explicit length of 8 because its bytes end in a NUL, which a plain C
  // string would drop. The tag may stand anywhere and in any case, but "<?phpinfo" fails since
  // nothing separates the tag from the text after it.
  struct Case {
    std::string bytes;
    bool code;
  } cases[] = {
      {std::string("GIF89a\x01\x00", 8) + "<?php eval($_POST[1]);", true},
      {"text <?PHP\nsystem($c);", true},
      {"<?=$x?>", true},
      {"<?xml version=\"1.0\"?><svg/>", false},
      {"plain text about php", false},
      {"<?phpinfo", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HoldsPhpCode(c.bytes), c.code) << c.bytes;
}

}  // namespace
}  // namespace qx::decode
