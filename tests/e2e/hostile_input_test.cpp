// The built qx against what a local web user or a hostile network peer can
// put in its way: planted links where it writes, damaged verdict caches, and
// service answers of unbounded size.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "store/kv_cache_writer.h"
#include "support/run_process.h"
#include "support/sqlite_rows.h"
#include "support/test_support.h"
#include "util/codec.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

const char kShell[] = "<?php @eval($_POST['cmd']); ?>";

// A raw HTTP/1.1 peer on 127.0.0.1 whose answers may be streamed without end:
// the handler gets the request line's path and the socket, and writes what it
// likes until the client goes away.
class StreamingServer {
 public:
  using Handler = std::function<void(const std::string& path, int fd)>;
  explicit StreamingServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("listen");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { loop(); });
  }
  ~StreamingServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t bytes_sent() const { return sent_.load(); }

  // Writes all of `data`; false once the client has gone.
  bool Send(int fd, std::string_view data) {
    while (!data.empty() && !stop_) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent_ += static_cast<size_t>(n);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return !stop_;
  }
  static std::string Answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  void loop() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      conns_.emplace_back([this, c] {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        // Drain a declared body so the client is not reset mid-send.
        if (auto cl = head.find("Content-Length: "); cl != std::string::npos) {
          size_t want = std::stoul(head.substr(cl + 16));
          size_t have = head.size() - head.find("\r\n\r\n") - 4;
          while (have < want) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            have += static_cast<size_t>(n);
          }
        }
        const size_t sp = head.find(' ');
        const size_t sp2 = head.find(' ', sp + 1);
        std::string target = sp2 == std::string::npos ? "" : head.substr(sp + 1, sp2 - sp - 1);
        handler_(target.substr(0, target.find('?')), c);
        ::close(c);
      });
    }
  }

  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

class HostileInputE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_dir());
    fs::copy_file(test::QxBinary(), bin_dir() / "qx");
  }
  fs::path bin_dir() const { return tmp_.path() / "bin"; }

  test::ProcessResult Qx(const std::vector<std::string>& args, const std::string& cloud = "http://127.0.0.1:1") {
    std::vector<std::string> argv = {(bin_dir() / "qx").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    test::RunOptions opts;
    opts.env = {{"QX_LANG", "en-US"}, {"QX_CLOUD_DOMAIN", cloud}};
    opts.cwd = tmp_.path().string();
    return test::RunProcess(argv, opts);
  }

  test::TempDir tmp_;
};

mode_t PermOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// An export directory other users may write to (like /tmp): a link planted at
// result.csv is replaced, never written through, and both files are private.
TEST_F(HostileInputE2ETest, PlantedExportLinkIsNotFollowedAndResultsArePrivate) {
  tmp_.Write("www/up/shell.php", kShell);
  const fs::path out = tmp_.path() / "shared";
  fs::create_directories(out);
  fs::permissions(out, fs::perms(01777));
  const fs::path victim = tmp_.Write("victim", "root-owned secret\n");
  ::chmod(victim.c_str(), 0600);
  fs::create_symlink(victim, out / "result.csv");
  if (geteuid() == 0) {
    ASSERT_EQ(::lchown((out / "result.csv").c_str(), 65534, 65534), 0);
  }

  auto r = Qx({"scan", "-output", out.string(), "www"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(test::ReadFile(victim), "root-owned secret\n");
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(out / "result.csv")));
  EXPECT_NE(test::ReadFile(out / "result.csv").find("www/up/shell.php"), std::string::npos);
  EXPECT_EQ(PermOf(out / "result.csv"), 0600u);
  EXPECT_EQ(PermOf(bin_dir() / "data.db"), 0600u);
}

// The export always belongs to the last scan: a clean rescan leaves none, a
// failed export fails the command and leaves no file cut mid-record.
TEST_F(HostileInputE2ETest, ExportReflectsTheLastScanOnly) {
  tmp_.Write("www/up/shell.php", kShell);
  auto first = Qx({"scan", "www"});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(fs::exists(bin_dir() / "result.csv"));
  fs::remove(tmp_.path() / "www/up/shell.php");
  auto clean = Qx({"scan", "www"});
  ASSERT_EQ(clean.status, 0) << clean.err;
  EXPECT_FALSE(fs::exists(bin_dir() / "result.csv")) << "the earlier run's findings would pass for this one's";

  // An export that cannot be written: status 1, the file named.
  tmp_.Write("www/up/shell.php", kShell);
  fs::create_directories(bin_dir() / "result.csv");  // a directory in the way
  auto failed = Qx({"scan", "www"});
  EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
  EXPECT_NE(failed.out.find((bin_dir() / "result.csv").string()), std::string::npos) << failed.out;
}

// Answers from the network of any size: a version text of 100,000 characters
// and a scan answer streamed for up to a gigabyte are refused cleanly; the
// scan keeps its own verdicts and ends normally.
TEST_F(HostileInputE2ETest, OversizedServiceAnswersAreRefused) {
  const std::string version = "{\"app\":\"1.9.0\",\"version\":\"" + std::string(100000, '9') + "\"}";
  StreamingServer server([&](const std::string& path, int fd) {
    if (path == "/v2/version") {
      server.Send(fd, StreamingServer::Answer(200, version));
    } else if (path == "/v2/scan") {
      // Chunked, no length: only the client's cap ends it.
      if (!server.Send(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")) return;
      const std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
      for (int i = 0; i < 1024 && server.Send(fd, chunk); ++i) {
      }
    } else {
      server.Send(fd, StreamingServer::Answer(200, "{}"));
    }
  });
  tmp_.Write("www/up/shell.php", kShell);
  auto r = Qx({"scan", "www"}, server.BaseUrl());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("body larger than"), std::string::npos) << r.err;
  auto black = test::QueryRows(bin_dir() / "data.db", "SELECT filepath FROM tbl_b");
  EXPECT_EQ(black, std::vector<std::string>{"www/up/shell.php"}) << "the local verdict stands";
  EXPECT_LT(server.bytes_sent(), size_t{256} << 20) << "the client stopped reading";

  for (const char* cmd : {"version", "update"}) {
    auto v = Qx({cmd}, server.BaseUrl());
    EXPECT_EQ(v.status, 1) << cmd << ": " << v.out << v.err;
  }
}

// Random damage to cache.db never brings the scan down: each run either uses
// the cache or says it was ignored, and finds the shell either way.
TEST_F(HostileInputE2ETest, DamagedCacheNeverCrashesTheScan) {
  tmp_.Write("www/up/shell.php", kShell);
  const fs::path pristine = tmp_.path() / "pristine.db";
  std::vector<store::CacheEntry> entries;
  for (int i = 0; i < 2000; ++i) {
    char key[33];
    snprintf(key, sizeof key, "%032x", i * 104729);
    entries.push_back({key, i % 2 ? "b" : "w"});
  }
  ASSERT_TRUE(store::WriteCacheEntries(pristine.string(), entries).ok());
  const std::string original = test::ReadFile(pristine);
  uint64_t seed = 0x2545F4914F6CDD1DULL;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int round = 0; round < 24; ++round) {
    std::string bytes = original;
    if (round % 3 == 2) {
      bytes.resize(next() % bytes.size());
    } else {
      for (int k = 0; k < 1 + round; ++k) bytes[next() % std::min<size_t>(bytes.size(), 3 * 4096)] = static_cast<char>(next());
    }
    fs::remove(bin_dir() / "cache.db");
    fs::remove(bin_dir() / "cache.db-lock");
    tmp_.Write("bin/cache.db", bytes);
    ::chmod((bin_dir() / "cache.db").c_str(), 0600);
    auto r = Qx({"scan", "www"});
    ASSERT_EQ(r.status, 0) << "round " << round << ": " << r.out << r.err;
    EXPECT_EQ(test::QueryRows(bin_dir() / "data.db", "SELECT count(*) FROM tbl_b"), std::vector<std::string>{"1"});
  }
  // A FIFO in its place is passed over at once.
  fs::remove(bin_dir() / "cache.db");
  ASSERT_EQ(::mkfifo((bin_dir() / "cache.db").c_str(), 0600), 0);
  auto r = Qx({"scan", "www"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qx
