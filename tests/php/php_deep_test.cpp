// The deep decoder end to end between processes: this test binary starts
// copies of itself with -stdin (as qx does) and talks the protocol to them,
// through PhpDeepClient and byte by byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "decode/php_deep_client.h"
#include "decode/php_deep_protocol.h"
#include "php/php_deep_server.h"
#include "php/php_fixture.h"
#include "util/child_process.h"

namespace {

// Started with -stdin this binary is a decoding child and nothing else.
[[maybe_unused]] const bool kChildMode = [] {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string argv0, argv1;
  std::getline(cmdline, argv0, '\0');
  std::getline(cmdline, argv1, '\0');
  if (argv1 != "-stdin") return false;
  qx::php::RunPhpDeepServer();
  std::_Exit(0);
}();

}  // namespace

namespace qx::decode {
namespace {

using namespace std::chrono_literals;

class PhpDeepTest : public testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    return dir_.Write(name, content).string();
  }
  test::TempDir dir_;
};

TEST_F(PhpDeepTest, FileRequestReturnsTextAndEvalLineInOrder) {
  PhpDeepClient client;
  client.Start(1, test::ChildArgv());
  auto path = Write("b64.php", "<?php echo \"text\\n\"; eval(base64_decode('ZWNobyAiaW5uZXIiOw=='));");
  Context ctx;
  std::string out;
  ASSERT_TRUE(client.DecodeFromFile(ctx, path, &out).ok());
  EXPECT_EQ(out, "text\neval(echo \"inner\";);\ninner");
  EXPECT_EQ(client.Name(), "phpdeep-client");
}

TEST_F(PhpDeepTest, RunWithoutRequestDataIsReplayedWithADecisionTurned) {
  // The first run meets the logout branch (== on request data is true) and
  // shows no request data; a replay takes that branch the other way.
  PhpDeepClient client;
  client.Start(1, test::ChildArgv());
  Context ctx;
  std::string out;
  ASSERT_TRUE(
      client.DecodeFromFile(ctx, Write("gate.php", "<?php if ($_GET['do'] == 'logout') die('bye'); eval($_POST['c']);"), &out)
          .ok());
  EXPECT_EQ(out.rfind("bye", 0), 0u) << out;
  EXPECT_NE(out.find("eval($_POST[\"c\"]);"), std::string::npos) << out;
}

TEST_F(PhpDeepTest, GuardsThatEndTheFirstRunAreTurnedByReplays) {
  struct Guard {
    const char* name;
    const char* script;
  };
  const Guard kGuards[] = {
      // Turning the first test meets a second the first run never reached.
      {"either.php", "<?php if (isset($_REQUEST['x']) || isset($_FILES['x'])) exit('no'); eval($_POST['c']);"},
      // Three tests in a row, only the first met by the first run.
      {"three.php", "<?php if (isset($_GET['a']) || isset($_GET['b']) || isset($_COOKIE['c'])) exit('no'); eval($_POST['c']);"},
  };
  PhpDeepClient client;
  client.Start(1, test::ChildArgv());
  for (const Guard& guard : kGuards) {
    Context ctx;
    std::string out;
    ASSERT_TRUE(client.DecodeFromFile(ctx, Write(guard.name, guard.script), &out).ok()) << guard.name;
    EXPECT_EQ(out.rfind("no", 0), 0u) << guard.name << ": " << out;
    EXPECT_NE(out.find("eval($_POST[\"c\"]);"), std::string::npos) << guard.name << ": " << out;
  }
}

TEST_F(PhpDeepTest, ReplayWalksRequestDataTheFirstRunFoundEmpty) {
  PhpDeepClient client;
  client.Start(1, test::ChildArgv());
  Context ctx;
  std::string out;
  ASSERT_TRUE(client.DecodeFromFile(ctx, Write("walk.php", "<?php foreach ($_COOKIE as $k => $v) eval($v);"), &out).ok());
  EXPECT_EQ(out.rfind("eval($_COOKIE[0]);\n", 0), 0u) << out;
}

TEST_F(PhpDeepTest, PayloadDecryptedFromRequestDataWithTheScriptsKeyReachesEval) {
  // The first run finds no request data to walk and makes no decision; the
  // replay with request data decrypts it to garbage, which then stands for
  // the sender's structure, and its field checks are turned one by one.
  PhpDeepClient client;
  client.Start(1, test::ChildArgv());
  Context ctx;
  std::string out;
  const std::string script =
      "<?php $in = array_merge($_COOKIE, $_POST); $key = 'k3y';\n"
      "foreach ($in as $v) { $raw = base64_decode($v); $out = '';\n"
      "  for ($i = 0; $i < strlen($raw); $i++) $out .= $raw[$i] ^ $key[$i % strlen($key)];\n"
      "  $data = @unserialize($out);\n"
      "  if (isset($data['ak']) && $data['ak'] == 'secret') {\n"
      "    if ($data['a'] == 'i') echo serialize(array('v' => 1)); elseif ($data['a'] == 'e') eval($data['d']); }\n"
      "  exit(); }";
  ASSERT_TRUE(client.DecodeFromFile(ctx, Write("packed.php", script), &out).ok());
  EXPECT_EQ(out.rfind("eval($_POST[\"d\"]);\n", 0), 0u) << out;
}

TEST_F(PhpDeepTest, RunShowingRequestDataIsNotReplayed) {
  PhpDeepClient client;
  client.Start(1, test::ChildArgv());
  Context ctx;
  std::string out;
  ASSERT_TRUE(client
                  .DecodeFromFile(ctx, Write("shown.php", "<?php if ($_GET['a'] == 'x') echo $_GET['y']; else echo 'other';"),
                                  &out)
                  .ok());
  EXPECT_EQ(out, "$_GET[\"y\"]");
}

TEST_F(PhpDeepTest, ReplayThatRunsOnIsCutAndTheFirstRunStands) {
  // Turned the other way the comparison leads into an endless loop: the
  // replay's own time limit ends it, well inside the request's deadline.
#if defined(__SANITIZE_THREAD__)
  // That limit is PHP's timer signal, which the race checker holds back while
  // the script loops inside the (uninstrumented) interpreter.
  GTEST_SKIP() << "timer signals are deferred under ThreadSanitizer";
#endif
  PhpDeepClient client;
  client.Start(1, test::ChildArgv());
  Context ctx;
  std::string out;
  ASSERT_TRUE(client
                  .DecodeFromFile(ctx, Write("loop.php", "<?php if ($_GET['a'] == 'x') { echo 'done'; } else { while (true) {} }"),
                                  &out)
                  .ok());
  EXPECT_EQ(out, "done");
  std::string next;
  ASSERT_TRUE(client.DecodeFromFile(ctx, Write("after.php", "<?php echo 'next';"), &next).ok());
  EXPECT_EQ(next, "next");
}

TEST_F(PhpDeepTest, SilentScriptGivesEmptyReply) {
  PhpDeepClient client;
  client.Start(1, test::ChildArgv());
  Context ctx;
  std::string out;
  ASSERT_TRUE(client.DecodeFromFile(ctx, Write("quiet.php", "<?php $a = 1;"), &out).ok());
  EXPECT_EQ(out, "");
}

TEST_F(PhpDeepTest, CodeRequestFromStream) {
  PhpDeepClient client;
  client.Start(1, test::ChildArgv());
  Context ctx;
  std::istringstream code("echo $_COOKIE['k'];");
  std::string out;
  ASSERT_TRUE(client.DecodeFromStream(ctx, code, &out).ok());
  EXPECT_EQ(out, "$_COOKIE[\"k\"]");
}

// An endless script ends at the first run's time limit, inside the
// caller's deadline, with what it printed; the next request gets its own
// reply, never the late one.
TEST_F(PhpDeepTest, SlowScriptEndsAtItsTimeLimitAndNextRequestIsServedFresh) {
  PhpDeepClient client;
  client.Start(1, test::ChildArgv());
  Context ctx;
  std::string out;
  auto started = std::chrono::steady_clock::now();
  Status st = client.DecodeFromFile(ctx, Write("slow.php", "<?php echo 'late'; while (true) { usleep(10000); }"), &out);
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_NE(out.find("late"), std::string::npos) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  std::string next;
  ASSERT_TRUE(client.DecodeFromFile(ctx, Write("next.php", "<?php echo 'mine';"), &next).ok());
  EXPECT_EQ(next, "mine");
}

TEST_F(PhpDeepTest, CallerCancelEndsTheWait) {
  PhpDeepClient client;
  client.Start(1, test::ChildArgv());
  Context ctx = Context::WithCancel(Context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  std::string out;
  Status st = client.DecodeFromFile(ctx, Write("spin.php", "<?php while (true) {}"), &out);
  canceller.join();
  EXPECT_EQ(st.ToString(), "context canceled");
  Context fresh;
  std::string next;
  ASSERT_TRUE(client.DecodeFromFile(fresh, Write("ok.php", "<?php echo 1;"), &next).ok());
  EXPECT_EQ(next, "1");
}

TEST_F(PhpDeepTest, ManyCallersShareThePool) {
  PhpDeepClient client;
  client.Start(3, test::ChildArgv());
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) paths.push_back(Write("f" + std::to_string(i) + ".php", "<?php echo " + std::to_string(i) + ";"));
  std::atomic<int> good{0};
  std::vector<std::jthread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = t; i < 12; i += 4) {
        Context ctx;
        std::string out;
        if (client.DecodeFromFile(ctx, paths[i], &out).ok() && out == std::to_string(i)) ++good;
      }
    });
  }
  callers.clear();
  EXPECT_EQ(good.load(), 12);
}

TEST_F(PhpDeepTest, ChildThatCannotStartFailsRequestsWithoutSpinning) {
  PhpDeepClient client;
  client.Start(1, {"/nonexistent/qx", "-stdin"});
  Context ctx;
  std::string out;
  Status first = client.DecodeFromFile(ctx, Write("x.php", "<?php echo 1;"), &out);
  EXPECT_FALSE(first.ok());
  EXPECT_NE(first.ToString().find("phpdeep: start child"), std::string::npos) << first.ToString();
  EXPECT_FALSE(client.DecodeFromFile(ctx, Write("y.php", "<?php echo 1;"), &out).ok());
}

TEST_F(PhpDeepTest, StopEndsWorkersAndLaterRequestsFail) {
  PhpDeepClient client;
  client.Start(2, test::ChildArgv());
  client.Stop();
  Context ctx;
  std::string out;
  EXPECT_EQ(client.DecodeFromFile(ctx, Write("x.php", "<?php echo 1;"), &out).ToString(), "phpdeep-client: stopped");
}

// Children of this process, whichever of its threads started them.
int CountChildren() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (std::string pid; in >> pid;) ++n;
  }
  return n;
}

TEST_F(PhpDeepTest, OneChildPerWorker) {
  int before = CountChildren();
  PhpDeepClient client;
  client.Start(4, test::ChildArgv());
  auto children = [before] { return CountChildren() - before; };
  for (int i = 0; i < 50 && children() < 4; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(children(), 4);
}

// A child reads beneath the read roots only; a file outside them is served
// by a child that reads its own directory only.
TEST_F(PhpDeepTest, ScriptsReadTheirTreeOnly) {
  namespace fs = std::filesystem;
  const auto world = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
  test::TempDir scanned, other;
  for (const test::TempDir* d : {&scanned, &other}) fs::permissions(d->path(), world);
  scanned.Write("sub/data.txt", "in-scanned");
  other.Write("data.txt", "in-other");
  for (const auto& f : {scanned.path() / "sub", scanned.path() / "sub/data.txt", other.path() / "data.txt"})
    fs::permissions(f, world);
  const std::string read_both = "<?php echo @file_get_contents('" + (scanned.path() / "sub/data.txt").string() +
                                "') ?: 'denied', ' ', @file_get_contents('" + (other.path() / "data.txt").string() +
                                "') ?: 'denied';";
  const std::string in_scanned = scanned.Write("a/in.php", read_both).string();
  const std::string in_other = other.Write("out.php", read_both).string();
  fs::permissions(scanned.path() / "a", world);

  PhpDeepClient client;
  client.Start(1, test::ChildArgv());
  client.SetReadRoots({scanned.path().string()});
  struct Case {
    std::string script, want;
  } cases[] = {
      {in_scanned, "in-scanned denied"},
      {in_other, "denied in-other"},
      {in_scanned, "in-scanned denied"},  // back under the roots: a fresh child again
  };
  for (const Case& c : cases) {
    Context ctx;
    std::string out;
    ASSERT_TRUE(client.DecodeFromFile(ctx, c.script, &out).ok());
    EXPECT_EQ(out, c.want) << c.script;
  }
}

TEST_F(PhpDeepTest, DatesWorkInsideTheSandbox) {
  // The confined child may not open the system's zone files; scripts that
  // print a date before their payload must still reach it.
  PhpDeepClient client;
  client.Start(1, test::ChildArgv());
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {"<?php echo date('Y-m-d H:i', 86400), '|'; eval($_POST['c']);", "1970-01-02 00:00|eval($_POST[\"c\"]);"},
      {"<?php date_default_timezone_set('Asia/Shanghai'); echo date('H', 0), mktime(0, 0, 0, 1, 1, 2000) - 946656000;",
       "080"},
      {"<?php $d = new DateTime('@0'); $d->setTimezone(new DateTimeZone('America/New_York')); echo $d->format('d H');",
       "31 19"},
      {"<?php echo date_default_timezone_get(), ' ', strtotime('2001-02-03 04:05:06 UTC');", "UTC 981173106"},
  };
  int n = 0;
  for (const Case& c : cases) {
    Context ctx;
    std::string out;
    ASSERT_TRUE(client.DecodeFromFile(ctx, Write("date" + std::to_string(n++) + ".php", c.script), &out).ok()) << c.script;
    EXPECT_EQ(out.substr(0, std::strlen(c.want)), c.want) << c.script;
  }
}

// Raw protocol against one child.
class RawChildTest : public testing::Test {
 protected:
  void SetUp() override {
    // What the client gives a child: the tree its scripts may read, which
    // a child that dropped root may enter as anyone may.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
                                                  std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
    const std::vector<std::string> env = DecoderEnvironment({dir_.path().string()});
    auto started = ChildProcess::Start(test::ChildArgv(),
                                       ChildOptions{.pipe_stdin = true, .pipe_stdout = true, .env = &env});
    ASSERT_TRUE(started.ok()) << started.status().ToString();
    child_.emplace(std::move(started).value());
  }

  Hdr Request(uint32_t type, uint32_t len) {
    Hdr h;
    h.Type = type;
    h.Len = len;
    h.Ppid = getpid();
    h.Pid = child_->pid();
    return h;
  }

  void Send(const Hdr& h, const std::string& payload) {
    auto wire = h.Encode();
    std::string bytes(reinterpret_cast<const char*>(wire.data()), wire.size());
    bytes += payload;
    ASSERT_TRUE(WriteToPipe(child_->stdin_pipe().get(), bytes).ok());
  }

  // Everything the child writes until it closes its output (bounded wait).
  std::string ReadToEnd() {
    std::string all;
    char buf[4096];
    for (;;) {
      pollfd p{child_->stdout_pipe().get(), POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      ssize_t n = read(child_->stdout_pipe().get(), buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    return all;
  }

  // The child ended on its own (with an exit, not our kill).
  bool EndsByItself() {
    for (int i = 0; i < 500; ++i) {
      if (auto st = child_->TryWait()) return WIFEXITED(*st);
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static std::pair<Hdr, std::string> Parse(const std::string& reply) {
    if (reply.size() < Hdr::kWireSize) return {Hdr{}, ""};
    return {Hdr::Decode(reinterpret_cast<const uint8_t*>(reply.data())), reply.substr(Hdr::kWireSize)};
  }

  std::optional<ChildProcess> child_;
  test::TempDir dir_;
};

// A script its ids may not open comes as "path\0bytes": the bytes run under
// the path's name, and the path itself is never opened.
TEST_F(RawChildTest, HandedOverScriptRunsUnderItsName) {
  const std::string path = (dir_.path() / "absent" / "given.php").string();
  const std::string payload = path + std::string(1, '\0') + "<?php echo basename(__FILE__), ':', basename(__DIR__);";
  Send(Request(DECODE_REQ_FILE, static_cast<uint32_t>(payload.size())), payload);
  child_->stdin_pipe().Reset();
  auto [reply, out] = Parse(ReadToEnd());
  EXPECT_EQ(reply.Type, static_cast<uint32_t>(DECODE_RESP_DATA));
  EXPECT_EQ(out, "given.php:absent");
}

TEST_F(RawChildTest, DataReplyCarriesHeaderFieldsAndLength) {
  auto path = dir_.Write("a.php", "<?php echo 'abc';").string();
  Hdr req = Request(DECODE_REQ_FILE, static_cast<uint32_t>(path.size()));
  req.Crc32 = 7;
  Send(req, path);
  child_->stdin_pipe().Reset();  // the child ends after the reply
  auto [reply, payload] = Parse(ReadToEnd());
  EXPECT_EQ(reply.Magic, Hdr::kMagic);
  EXPECT_EQ(reply.Type, static_cast<uint32_t>(DECODE_RESP_DATA));
  EXPECT_EQ(reply.Len, 3u);
  EXPECT_EQ(reply.Crc32, 7u);
  EXPECT_EQ(reply.Ppid, getpid());
  EXPECT_EQ(reply.Pid, child_->pid());
  EXPECT_EQ(payload, "abc");
  EXPECT_TRUE(EndsByItself());
}

TEST_F(RawChildTest, UnknownTypeGetsErrorReplyAndChildEnds) {
  struct Case {
    uint32_t type;
    const char* message;
  } cases[] = {{7, "unexpect type TYPE(7)"}, {0, "unexpect type DECODE_RESP_DATA"}};
  for (const auto& c : cases) {
    SetUp();
    Send(Request(c.type, 0), "");
    auto [reply, payload] = Parse(ReadToEnd());
    EXPECT_EQ(reply.Type, static_cast<uint32_t>(DECODE_RESP_ERROR));
    EXPECT_EQ(payload, c.message);
    EXPECT_EQ(reply.Len, std::string(c.message).size());
    EXPECT_TRUE(EndsByItself());
  }
}

TEST_F(RawChildTest, WrongMagicPidOrPpidEndsChildSilently) {
  for (int which = 0; which < 3; ++which) {
    SetUp();
    Hdr req = Request(DECODE_REQ_DATA, 7);
    if (which == 0) req.Magic[2] = 'x';
    if (which == 1) req.Pid += 1;
    if (which == 2) req.Ppid += 1;
    Send(req, "echo 1;");
    EXPECT_EQ(ReadToEnd(), "") << which;
    EXPECT_TRUE(EndsByItself()) << which;
  }
}

TEST_F(RawChildTest, ShortPayloadGetsReadErrorReply) {
  Send(Request(DECODE_REQ_DATA, 100), "echo 1;");
  child_->stdin_pipe().Reset();
  auto [reply, payload] = Parse(ReadToEnd());
  EXPECT_EQ(reply.Type, static_cast<uint32_t>(DECODE_RESP_ERROR));
  EXPECT_EQ(payload, "unexpected EOF");
  EXPECT_TRUE(EndsByItself());
}

TEST_F(RawChildTest, ServesRequestsOneAfterAnother) {
  for (int i = 0; i < 3; ++i) {
    std::string code = "echo " + std::to_string(i) + ";";
    Send(Request(DECODE_REQ_DATA, static_cast<uint32_t>(code.size())), code);
    char head[Hdr::kWireSize];
    size_t got = 0;
    while (got < sizeof head) {
      ssize_t n = read(child_->stdout_pipe().get(), head + got, sizeof head - got);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
    }
    Hdr reply = Hdr::Decode(reinterpret_cast<const uint8_t*>(head));
    ASSERT_EQ(reply.Len, 1u);
    char c;
    ASSERT_EQ(read(child_->stdout_pipe().get(), &c, 1), 1);
    EXPECT_EQ(c, '0' + i);
  }
}

}  // namespace
}  // namespace qx::decode
