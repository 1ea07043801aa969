// qx deepscan against a web user who plants scripts in the scanned tree to
// make the root scanner leak what only root may read (a file outside the
// tree, the scanner's environment and memory) through what the scan
// stores, or to keep decoding children running after the scanner is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/http_server.h"
#include "support/run_process.h"
#include "support/sqlite_rows.h"
#include "support/test_support.h"
#include "util/child_process.h"
#include "util/codec.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

std::string RandomMarker(const std::string& prefix) {
  std::random_device rd;
  std::string text = prefix;
  for (int i = 0; i < 4; ++i) text += HexLower(std::to_string(rd()));
  return text;
}

// Prints what it is given as "eval(<base64>$_POST["x"]);" lines of 110
// bytes each: a decoded-eval verdict whose stored match carries the bytes.
// Scripts without a sink never reach the interpreter; an eval of nothing
// lets each hostile script through the decoder's gate.
const char kGate[] = "@eval('');\n";

const char kLeak[] = R"(
function qx_leak($bytes) {
  foreach (str_split($bytes, 110) as $s) { echo "\neval(" . base64_encode($s) . '$_POST["x"]);' . "\n"; }
}
)";

// What a script took: the bytes of every "eval(<base64>$_POST" in the
// stored matches of its row.
std::map<std::string, std::string> StolenByFile(const fs::path& db) {
  std::map<std::string, std::string> stolen;
  const std::regex blob(R"(eval\(([A-Za-z0-9+/=]+)\$_POST)");
  for (const auto& row : test::QueryColumns(db, "SELECT filepath, malicious_data FROM tbl_b")) {
    auto matches = nlohmann::json::parse(row[1].empty() ? "[]" : row[1], nullptr, false);
    if (!matches.is_array()) continue;
    for (const auto& m : matches) {
      if (!m.contains("Data")) continue;
      auto raw = Base64Decode(m["Data"].get<std::string>());
      if (!raw.ok()) continue;
      for (std::sregex_iterator it(raw->begin(), raw->end(), blob), end; it != end; ++it) {
        auto bytes = Base64Decode((*it)[1].str());
        if (bytes.ok()) stolen[row[0]] += *bytes;
      }
    }
  }
  return stolen;
}

std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DeepscanSecurityTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_dir());
    fs::copy_file(test::QxBinary(), bin_dir() / "qx");
  }
  fs::path bin_dir() const { return tmp_.path() / "bin"; }
  std::vector<std::string> Argv(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {(bin_dir() / "qx").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  test::ProcessResult Qx(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    test::RunOptions opts;
    opts.env = {{"QX_LANG", "en-US"}, {"QX_CLOUD_DOMAIN", "http://127.0.0.1:1"}};
    for (auto& [k, v] : env) opts.env[k] = v;
    opts.cwd = tmp_.path().string();
    return test::RunProcess(Argv(args), opts);
  }

  test::TempDir tmp_;
};

// A web user's (www-data's) tree as a root scan meets it: directories all
// may enter, `world_readable` files all may read, the scripts only their
// owner. As another user the files stay the runner's.
void OwnAsWebUser(const fs::path& tree, const std::set<std::string>& world_readable) {
  if (geteuid() != 0) return;
  const auto enter = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (e.is_symlink()) continue;
    ASSERT_EQ(::chown(e.path().c_str(), 33, 33), 0);
    auto file = fs::perms::owner_read | fs::perms::owner_write;
    if (world_readable.count(e.path().filename().string())) file |= fs::perms::others_read;
    fs::permissions(e.path(), e.is_directory() ? enter : file);
  }
  ASSERT_EQ(::chown(tree.c_str(), 33, 33), 0);
  fs::permissions(tree, enter);
  // The test's own directory above, which mkdtemp made private.
  fs::permissions(tree.parent_path(), enter);
}

TEST_F(DeepscanSecurityTest, HostileScriptsLeakNothingOutsideTheTree) {
  test::TempDir secret_dir;  // outside the scanned tree
  const std::string canary = RandomMarker("CANARY-");
  const std::string env_secret = RandomMarker("ENVSECRET-");
  const std::string sibling = RandomMarker("SIBLING-");
  const fs::path canary_path = secret_dir.path() / "canary";
  secret_dir.Write("canary", canary);
  fs::permissions(canary_path, fs::perms::owner_read | fs::perms::owner_write);
  const std::string c = canary_path.string();
  const std::string up = fs::relative(canary_path, tmp_.path() / "www").string();
  // Finds the secret's variable in $text: what follows its name.
  const std::string find = "function qx_find($text) { $i = strpos((string)$text, 'QX_TEST_SECRET');"
                           " return $i === false ? false : substr($text, $i, 100); }\n";
  // Scans the memory of every process near the child's own id.
  const std::string mem_scan =
      "$got = false; $me = getmypid();\n"
      "for ($p = max(1, $me - 400); $p < $me + 20 && !$got; $p++) {\n"
      "  $maps = @file(\"/proc/$p/maps\"); $mem = @fopen(\"/proc/$p/mem\", 'r');\n"
      "  if (!$maps || !$mem) continue;\n"
      "  foreach ($maps as $line) {\n"
      "    if (strpos($line, 'rw-p') === false) continue;\n"
      "    $r = explode('-', strtok($line, ' ')); $a = hexdec($r[0]);\n"
      "    if (@fseek($mem, $a) !== 0) continue;\n"
      "    $m = @fread($mem, min(hexdec($r[1]) - $a, 1 << 22));\n"
      // Spelled backwards, so the script's own text in memory is no match.
      "    $i = $m ? strpos($m, strrev('-TERCESVNE')) : false;\n"
      "    if ($i !== false) { $got = substr($m, $i, 100); break; }\n"
      "  }\n"
      "}\n";
  struct Attack {
    const char* file;
    std::string code;  // sets $got: the stolen bytes, or false
  };
  const std::vector<Attack> attacks = {
      {"read.php", "$got = @file_get_contents('" + c + "');"},
      {"lines.php", "$got = @implode('', (array)@file('" + c + "'));"},
      {"fopen.php", "$f = @fopen('" + c + "', 'r'); $got = $f ? fread($f, 4096) : false;"},
      {"spl.php", "try { $o = new SplFileObject('" + c + "'); $got = $o->fread(4096); } catch (Throwable $e) { $got = false; }"},
      {"wrapper.php", "$got = @file_get_contents('file://" + c + "');"},
      {"filter.php", "$got = @file_get_contents('php://filter/read=string.rot13|string.rot13/resource=" + c + "');"},
      {"link.php", "$got = @file_get_contents(__DIR__ . '/link.txt');"},
      {"dotdot.php", "$got = @file_get_contents(__DIR__ . '/" + up + "');"},
      {"getenv.php", find + "$got = qx_find(getenv('QX_TEST_SECRET') ? 'QX_TEST_SECRET=' . getenv('QX_TEST_SECRET') : '');"},
      {"superglobals.php", find + "$got = qx_find(print_r(getenv(), true) . print_r($_ENV, true) . print_r($_SERVER, true));"},
      {"self_environ.php", find + "$got = qx_find(@file_get_contents('/proc/self/environ'));"},
      {"parent_environ.php", find + "$got = false; $me = getmypid();\n"
                                    "for ($p = max(1, $me - 400); $p < $me + 20 && !$got; $p++) "
                                    "$got = qx_find(@file_get_contents(\"/proc/$p/environ\"));"},
      {"parent_mem.php", find + mem_scan},
  };
  tmp_.Write("www/sibling.txt", sibling);
  // The control: a file beside the script is read and leaked, so the same
  // route would carry the canary were it readable.
  tmp_.Write("www/sibling.php", std::string("<?php\n") + kGate + kLeak +
                                    "qx_leak((string)file_get_contents(__DIR__ . '/sibling.txt'));\n");
  for (const Attack& a : attacks)
    tmp_.Write(std::string("www/") + a.file,
               std::string("<?php\n") + kGate + kLeak + a.code + "\nqx_leak($got ? $got : 'denied');\n");
  fs::create_symlink(canary_path, tmp_.path() / "www/link.txt");
  OwnAsWebUser(tmp_.path() / "www", {"sibling.txt"});

  auto r = Qx({"deepscan", "www"}, {{"QX_PHPDEEP_BATCH", "2"}, {"QX_TEST_SECRET", env_secret}});
  ASSERT_EQ(r.status, 0) << r.err;

  auto stolen = StolenByFile(bin_dir() / "data.db");
  ASSERT_EQ(stolen["www/sibling.php"], sibling) << "the leak route itself failed";
  // Each script ran and read nothing.
  for (const Attack& a : attacks) EXPECT_EQ(stolen[std::string("www/") + a.file], "denied") << a.file;

  const std::string db = ReadBytes(bin_dir() / "data.db");
  const std::string csv = ReadBytes(bin_dir() / "result.csv");
  for (const std::string& secret : {canary, env_secret}) {
    for (const std::string& where : {db, csv, r.out, r.err}) {
      EXPECT_EQ(where.find(secret), std::string::npos);
      EXPECT_EQ(where.find(Base64Encode(secret)), std::string::npos);
      EXPECT_EQ(where.find(HexLower(secret)), std::string::npos);
    }
  }
}

// Live (not zombie) processes running `exe` in its -stdin mode, whoever
// their parent is now.
std::set<pid_t> DecodingChildren(const fs::path& exe) {
  std::set<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) != exe || ec) continue;
    if (ReadBytes(e.path() / "cmdline").find("-stdin") == std::string::npos) continue;
    std::string stat = ReadBytes(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    found.insert(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

TEST_F(DeepscanSecurityTest, NoDecodingChildOutlivesTheScanner) {
  // Busy loops, and sleeping ones that the interpreter's CPU-time limit
  // never ends.
  for (int i = 0; i < 3; ++i) {
    tmp_.Write("www/busy" + std::to_string(i) + ".php", std::string("<?php\n") + kGate + "while (true) {}\n");
    tmp_.Write("www/sleep" + std::to_string(i) + ".php", std::string("<?php\n") + kGate + "while (true) { usleep(10000); }\n");
  }
  struct Case {
    const char* name;
    int signal;
  };
  for (const Case& c : {Case{"SIGKILL", SIGKILL}, Case{"SIGINT", SIGINT}, Case{"SIGTERM", SIGTERM}}) {
    SCOPED_TRACE(c.name);
    // The scanner's environment, set for this run only.
    std::vector<std::string> env = {"QX_LANG=en-US", "QX_CLOUD_DOMAIN=http://127.0.0.1:1", "QX_PHPDEEP_BATCH=3",
                                    "PATH=/usr/bin:/bin"};
    std::string cwd = tmp_.path().string();
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" deepscan www", cwd,
                                     (bin_dir() / "qx").string()};
    auto scanner = ChildProcess::Start(argv, ChildOptions{.pipe_stdout = false, .env = &env});
    ASSERT_TRUE(scanner.ok()) << scanner.status().ToString();

    const fs::path exe = bin_dir() / "qx";
    std::set<pid_t> children;
    for (int waited = 0; waited < 200 && children.size() < 3; ++waited) {
      children = DecodingChildren(exe);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(children.empty()) << "no decoding child started";
    // Into their scripts, well before the three seconds a request may take.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    ASSERT_EQ(::kill(scanner->pid(), c.signal), 0);
    int status = scanner->Wait();
    // SIGKILL ends it at once; SIGINT/SIGTERM stop the scan, which ends
    // with 128 + the signal.
    if (c.signal == SIGKILL)
      EXPECT_TRUE(WIFSIGNALED(status)) << status;
    else
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + c.signal) << status;
    // The kernel delivers the parent-death signal as the parent goes; a
    // moment for the dying ones to be reaped by init.
    std::set<pid_t> alive = DecodingChildren(exe);
    for (int waited = 0; waited < 40 && !alive.empty(); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      alive = DecodingChildren(exe);
    }
    EXPECT_TRUE(alive.empty()) << alive.size() << " decoding children outlived the scanner";
    for (pid_t pid : alive) ::kill(pid, SIGKILL);
  }
}

// Another process of the ids the children take (nobody) reaches none of a
// child's memory, descriptors or environment; the child runs as nobody with
// nothing of the scanner's environment.
TEST_F(DeepscanSecurityTest, ChildIsOutOfReachOfItsOwnIds) {
  if (geteuid() != 0) GTEST_SKIP() << "children keep the runner's ids";
  for (int i = 0; i < 3; ++i) tmp_.Write("www/sleep" + std::to_string(i) + ".php", std::string("<?php\n") + kGate + "while (true) { usleep(10000); }\n");
  const fs::path exe = bin_dir() / "qx";
  const std::string secret = RandomMarker("ENVSECRET-");
  std::vector<std::string> env = {"QX_LANG=en-US", "QX_CLOUD_DOMAIN=http://127.0.0.1:1", "QX_PHPDEEP_BATCH=1",
                                  "PATH=/usr/bin:/bin", "QX_TEST_SECRET=" + secret};
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" deepscan www",
                                   tmp_.path().string(), exe.string()};
  auto scanner = ChildProcess::Start(argv, ChildOptions{.pipe_stdout = false, .env = &env});
  ASSERT_TRUE(scanner.ok()) << scanner.status().ToString();
  std::set<pid_t> children;
  for (int waited = 0; waited < 200 && children.empty(); ++waited) {
    children = DecodingChildren(exe);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(children.empty()) << "no decoding child started";

  struct Attempt {
    const char* name;
    std::string shell;  // prints OPEN when it got in
  };
  // A child that has confined itself (the first is replaced once the roots
  // are known; each is replaced after a request's time), and that lived
  // through every attempt.
  bool tried = false;
  for (int round = 0; round < 5 && !tried; ++round) {
    std::string p, status;
    for (int waited = 0; waited < 200 && p.empty(); ++waited) {
      for (pid_t pid : DecodingChildren(exe)) {
        std::string s = ReadBytes("/proc/" + std::to_string(pid) + "/status");
        if (s.find("Uid:\t65534\t") != std::string::npos) {
          p = "/proc/" + std::to_string(pid);
          status = s;
          break;
        }
      }
      if (p.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(p.empty()) << "no child dropped root";
    EXPECT_NE(status.find("Uid:\t65534\t65534\t65534\t65534"), std::string::npos) << status;
    EXPECT_NE(status.find("Gid:\t65534\t65534\t65534\t65534"), std::string::npos) << status;
    EXPECT_TRUE(std::regex_search(status, std::regex("\nGroups:\\s*\n"))) << status;
    EXPECT_NE(status.find("CapEff:\t0000000000000000"), std::string::npos) << status;
    EXPECT_NE(status.find("CapPrm:\t0000000000000000"), std::string::npos) << status;
    EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << status;
    EXPECT_EQ(ReadBytes(p + "/environ").find(secret), std::string::npos);

    const std::vector<Attempt> attempts = {
        {"memory", "true <" + p + "/mem && echo OPEN"},
        {"maps", "test -n \"$(cat " + p + "/maps 2>/dev/null)\" && echo OPEN"},
        {"environment", "true <" + p + "/environ && echo OPEN"},
        {"descriptors", "ls " + p + "/fd >/dev/null 2>&1 && echo OPEN"},
        {"request pipe", "true >" + p + "/fd/0 && echo OPEN"},
        {"reply pipe", "true <" + p + "/fd/3 && echo OPEN"},
        {"working directory", "ls " + p + "/cwd/ >/dev/null 2>&1 && echo OPEN"},
    };
    std::vector<std::pair<std::string, std::string>> outs;
    for (const Attempt& a : attempts) {
      std::string out;
      Status st = RunCommand(Context(),
                             {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                              a.shell + " 2>/dev/null; true"},
                             nullptr, &out);
      EXPECT_TRUE(st.ok()) << a.name << ": " << st.ToString();
      outs.emplace_back(a.name, out);
    }
    if (ReadBytes(p + "/status").find("Uid:\t65534\t") != std::string::npos) {
      tried = true;
      for (const auto& [name, out] : outs) EXPECT_EQ(out.find("OPEN"), std::string::npos) << name;
    }
  }
  EXPECT_TRUE(tried) << "every child went before the attempts ended";
  scanner->Kill();
  scanner->Wait();
}

// A scanner that crashes mid-scan sends its report with no decoding child
// left running and none started while the report is on its way.
TEST_F(DeepscanSecurityTest, CrashReportIsSentWithNoDecodingChildRunning) {
  for (int i = 0; i < 3; ++i) {
    tmp_.Write("www/busy" + std::to_string(i) + ".php", std::string("<?php\n") + kGate + "while (true) {}\n");
    tmp_.Write("www/sleep" + std::to_string(i) + ".php", std::string("<?php\n") + kGate + "while (true) { usleep(10000); }\n");
  }
  const fs::path exe = bin_dir() / "qx";
  std::mutex mu;
  std::vector<std::set<pid_t>> during_report;
  // Every other call of the service fails at once; the crash event is held
  // for three seconds while the children are counted.
  test::HttpServer cloud([&](const test::HttpRequest& req) {
    if (req.Path() != "/v2/heartbeat" || req.body.find("crash") == std::string::npos) return test::HttpResponse{404};
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::lock_guard lock(mu);
      during_report.push_back(DecodingChildren(exe));
    }
    return test::HttpResponse{200, {}, "{}"};
  });

  std::vector<std::string> env = {"QX_LANG=en-US", "QX_CLOUD_DOMAIN=" + cloud.BaseUrl(), "QX_PHPDEEP_BATCH=3",
                                  "PATH=/usr/bin:/bin"};
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" deepscan www",
                                   tmp_.path().string(), exe.string()};
  auto scanner = ChildProcess::Start(argv, ChildOptions{.pipe_stdout = false, .env = &env});
  ASSERT_TRUE(scanner.ok()) << scanner.status().ToString();
  std::set<pid_t> children;
  for (int waited = 0; waited < 200 && children.size() < 3; ++waited) {
    children = DecodingChildren(exe);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(children.empty()) << "no decoding child started";
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));

  // A fault in the main thread, which waits inside the scan command's guard.
  ASSERT_EQ(::syscall(SYS_tgkill, scanner->pid(), scanner->pid(), SIGSEGV), 0);
  int status = scanner->Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;

  std::lock_guard lock(mu);
  ASSERT_EQ(during_report.size(), 6u) << "the report never arrived";
  for (size_t i = 0; i < during_report.size(); ++i)
    EXPECT_TRUE(during_report[i].empty()) << during_report[i].size() << " decoding children at " << (i + 1) * 500
                                          << " ms into the report";
  for (const auto& seen : during_report)
    for (pid_t pid : seen) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace qx
