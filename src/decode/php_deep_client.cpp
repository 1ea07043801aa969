#include "decode/php_deep_client.h"

#include <fcntl.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>
#include <thread>

#include "decode/php_deep_protocol.h"
#include "util/child_process.h"
#include "util/codec.h"

extern char** environ;

namespace qx::decode {

struct PhpDeepClient::DecodeRequest {
  DecodeRequest(Context c, bool file, std::string d, std::string* sink)
      : ctx(std::move(c)), isFile(file), data(std::move(d)), w(sink) {}

  void Finish(Status st) {
    std::lock_guard lock(mu);
    result = std::move(st);
    cv.notify_all();
  }
  Status Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return result.has_value(); });
    return *result;
  }

  Context ctx;
  bool isFile;
  std::string data;
  std::string* w;
  // fCh: exactly one result per request.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> result;
};

namespace {

constexpr std::chrono::milliseconds kSlice{50};
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kMaxBackoff{5000};
// A child that has just started first loads its interpreter and confines
// itself; that time, up to this much, is not the script's.
constexpr std::chrono::milliseconds kStartAllowance{2000};
// The largest script handed over as bytes.
constexpr size_t kMaxHandover = size_t{16} << 20;

// Waits until `fd` is ready for `events` or `ctx` ends; a context has no
// descriptor, so the wait goes in short slices.
Status WaitFd(int fd, short events, const Context& ctx) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto slice = kSlice;
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
      slice = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), kSlice);
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Status::Error(std::string("poll: ") + std::strerror(errno));
    if (r > 0) return Status::OK();
  }
}

Status WriteAll(int fd, std::string_view data, const Context& ctx) {
  size_t done = 0;
  while (done < data.size()) {
    QX_RETURN_IF_ERROR(WaitFd(fd, POLLOUT, ctx));
    auto w = WriteToPipe(fd, data.substr(done));
    if (!w.ok()) return w.status();
    done += *w;
  }
  return Status::OK();
}

// Up to `n` bytes once some are there; 0 at the end of the input.
Result<size_t> ReadSome(int fd, char* buf, size_t n, const Context& ctx) {
  for (;;) {
    QX_RETURN_IF_ERROR(WaitFd(fd, POLLIN, ctx));
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR && errno != EAGAIN) return Status::Error(std::string("read: ") + std::strerror(errno));
  }
}

Status ReadFull(int fd, char* buf, size_t n, const Context& ctx) {
  size_t done = 0;
  while (done < n) {
    auto got = ReadSome(fd, buf + done, n - done, ctx);
    if (!got.ok()) return got.status();
    if (*got == 0) return Status::Error(done == 0 ? "EOF" : "unexpected EOF");
    done += *got;
  }
  return Status::OK();
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A root scanner's children run as nobody: a script only the world may not
// read (or in a directory it may not enter) is read here and handed over.
bool ChildMayOpen(const std::string& abs_path) {
  if (::geteuid() != 0) return true;  // the child keeps this process's ids
  struct stat st;
  if (::stat(abs_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IROTH) == 0) return false;
  for (std::string dir = abs_path; dir.size() > 1;) {
    dir.resize(std::max<size_t>(dir.rfind('/'), 1));
    if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

// The bytes of a regular file, read without following a final link or
// blocking on a device, up to kMaxHandover; nothing when it is none.
std::optional<std::string> ReadForHandover(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  char buf[65536];
  while (bytes.size() < kMaxHandover) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, kMaxHandover - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

bool HasPendingInput(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

}  // namespace

std::string AbsolutePath(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path abs = fs::path(path).is_absolute() ? fs::path(path) : fs::current_path(ec) / path;
  if (ec) return path;
  std::string text = abs.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool PathWithin(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

std::vector<std::string> DecoderEnvironment(const std::vector<std::string>& roots) {
  std::string value;
  for (const auto& root : roots) {
    if (!value.empty()) value += ',';
    value += HexLower(root);
  }
  std::vector<std::string> env = {std::string(kReadRootsEnv) + "=" + value};
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos && entry.substr(0, eq).ends_with("SAN_OPTIONS")) env.emplace_back(entry);
  }
  return env;
}

std::vector<std::string> ParseReadRoots(const char* value) {
  std::vector<std::string> roots;
  if (value == nullptr) return roots;
  std::string_view rest(value);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto root = HexDecode(rest.substr(0, comma));
    if (root.ok() && !root->empty()) roots.push_back(*root);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return roots;
}

PhpDeepClient::PhpDeepClient(std::chrono::milliseconds timeout) : to(timeout) {}

PhpDeepClient::~PhpDeepClient() { Stop(); }

void PhpDeepClient::SetReadRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> normal;
  for (const auto& root : roots) normal.push_back(AbsolutePath(root));
  std::lock_guard lock(mu_);
  readRoots_ = std::move(normal);
}

std::vector<std::string> PhpDeepClient::RootsFor(const std::string& path) const {
  const std::string abs = AbsolutePath(path);
  {
    std::lock_guard lock(mu_);
    for (const auto& root : readRoots_)
      if (PathWithin(abs, root)) return readRoots_;
  }
  return {std::filesystem::path(abs).parent_path().string()};
}

void PhpDeepClient::Start(int64_t count, const std::vector<std::string>& argv) {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  // A root child could otherwise read this process's memory and
  // environment through /proc before it drops its privileges; an
  // unprivileged one would fail its parent check against a non-dumpable
  // parent, and cannot read a process of another domain anyway.
  if (::geteuid() == 0) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  count = std::clamp<int64_t>(count, 1, kMaxWorkers);
  for (int64_t i = 0; i < count; ++i) workers_.emplace_back([this, argv] { run(argv); });
}

void PhpDeepClient::Run(int64_t count, const std::vector<std::string>& argv) {
  Start(count, argv);
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  workers.clear();  // joins
}

void PhpDeepClient::Stop() {
  inCh.Close();
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  workers.clear();  // stopChn: every worker has ended
}

Status PhpDeepClient::DecodeFromFile(Context& ctx, const std::string& path, std::string* out) {
  return submit(ctx, true, path, out);
}

Status PhpDeepClient::DecodeFromStream(Context& ctx, std::istream& in, std::string* out) {
  // A read error only ends the text; what was read is used.
  std::string code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return submit(ctx, false, std::move(code), out);
}

Status PhpDeepClient::submit(Context& ctx, bool is_file, std::string data, std::string* w) {
  auto req = std::make_shared<DecodeRequest>(ctx, is_file, std::move(data), w);
  // The hand-over waits for a free worker; the caller may give up meanwhile.
  for (;;) {
    QueueStatus st = inCh.PushUntil(req, Context::Clock::now() + kSlice);
    if (st == QueueStatus::kOk) break;
    if (st == QueueStatus::kClosed) return Status::Error("phpdeep-client: stopped");
    if (ctx.Done()) return ctx.Err();
  }
  // The worker bounds the exchange by the caller's context too, so this
  // returns soon after a cancel; only then is the sink the caller's again.
  return req->Wait();
}

namespace {

class Worker {
 public:
  Worker(const PhpDeepClient& client, std::vector<std::string> argv, std::chrono::milliseconds to)
      : client_(client), argv_(std::move(argv)), to_(to) {}

  // A live child, started when there is none. A child that cannot start
  // fails requests at once until its next attempt, which waits a back-off
  // (doubling up to 5 s) so a broken executable never makes the worker spin.
  // A file request needs a child that may read the file's tree; another
  // child is replaced.
  Status EnsureChild(const std::string* file = nullptr) {
    if (child_ && file != nullptr) {
      const std::string abs = AbsolutePath(*file);
      bool covered = false;
      for (const auto& root : roots_) covered = covered || PathWithin(abs, root);
      if (!covered || roots_ != client_.RootsFor(*file)) KillChild();
    }
    if (child_ && !child_->TryWait()) return Status::OK();
    child_.reset();
    auto now = std::chrono::steady_clock::now();
    if (now < next_start_) return start_error_;
    std::vector<std::string> roots = file != nullptr ? client_.RootsFor(*file) : roots_;
    const std::vector<std::string> env = DecoderEnvironment(roots);
    auto started =
        ChildProcess::Start(argv_, ChildOptions{.pipe_stdin = true, .pipe_stdout = true, .env = &env});
    if (!started.ok()) {
      start_error_ = Status::Wrap(started.status(), "phpdeep: start child");
      backoff_ = std::clamp(backoff_ * 2, kFirstBackoff, kMaxBackoff);
      next_start_ = now + backoff_;
      spdlog::warn("[phpdeep] {}", start_error_.ToString());
      return start_error_;
    }
    backoff_ = std::chrono::milliseconds(0);
    started_at_ = now;
    roots_ = std::move(roots);
    child_.emplace(std::move(started).value());
    SetNonBlocking(child_->stdin_pipe().get());
    SetNonBlocking(child_->stdout_pipe().get());
    return Status::OK();
  }

  void KillChild() {
    if (!child_) return;
    child_->Kill();
    child_->Wait();
    child_.reset();
  }

  // Writes the request and reads the whole reply into the request's sink.
  // After any failure nothing of this child may reach a later request, so
  // the caller kills it.
  Status Exchange(PhpDeepClient::DecodeRequest& req, bool* replace) {
    auto starting = std::chrono::duration_cast<std::chrono::milliseconds>(started_at_ + kStartAllowance -
                                                                           std::chrono::steady_clock::now());
    Context deadline = Context::WithTimeout(req.ctx, to_ + std::max(starting, std::chrono::milliseconds(0)));
    std::string handover;
    if (req.isFile && !ChildMayOpen(AbsolutePath(req.data))) {
      if (auto bytes = ReadForHandover(req.data)) {
        handover.reserve(req.data.size() + 1 + bytes->size());
        handover.append(req.data).push_back('\0');
        handover.append(*bytes);
      }
    }
    const std::string& payload = handover.empty() ? req.data : handover;
    if (payload.size() > std::numeric_limits<uint32_t>::max()) return Status::Error("phpdeep: request too large");
    Hdr hdr;
    hdr.Type = req.isFile ? DECODE_REQ_FILE : DECODE_REQ_DATA;
    hdr.Len = static_cast<uint32_t>(payload.size());
    hdr.Ppid = ::getpid();
    hdr.Pid = child_->pid();
    auto wire = hdr.Encode();
    std::string message(reinterpret_cast<const char*>(wire.data()), wire.size());
    message += payload;
    const int out_fd = child_->stdin_pipe().get();
    const int in_fd = child_->stdout_pipe().get();
    QX_RETURN_IF_ERROR(WriteAll(out_fd, message, deadline));

    uint8_t head[Hdr::kWireSize];
    QX_RETURN_IF_ERROR(ReadFull(in_fd, reinterpret_cast<char*>(head), sizeof head, deadline));
    Hdr reply = Hdr::Decode(head);
    QX_RETURN_IF_ERROR(reply.VerifyResponse(::getpid()));
    if (reply.Len > PhpDeepClient::kMaxReply) return Status::Error("phpdeep: reply too large");
    char buf[65536];
    uint32_t left = reply.Len;
    while (left > 0) {
      auto got = ReadSome(in_fd, buf, std::min<size_t>(left, sizeof buf), deadline);
      if (!got.ok()) return got.status();
      if (*got == 0) return Status::Error("unexpected EOF");
      req.w->append(buf, *got);
      left -= static_cast<uint32_t>(*got);
    }
    // Bytes beyond the reply would become the next request's reply.
    *replace = HasPendingInput(in_fd);
    return Status::OK();
  }

  Status Serve(PhpDeepClient::DecodeRequest& req) {
    if (req.ctx.Done()) return req.ctx.Err();
    QX_RETURN_IF_ERROR(EnsureChild(req.isFile ? &req.data : nullptr));
    bool replace = false;
    Status st = Exchange(req, &replace);
    if (!st.ok() && child_) {
      // A child that ended by itself says how: a crash reads differently
      // from a time-out in the caller's log.
      std::optional<int> ended = child_->TryWait();
      for (int i = 0; !ended && i < 20 && st.ToString().find("EOF") != std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ended = child_->TryWait();
      }
      if (ended) {
        Status how = WaitStatusError(*ended);
        if (!how.ok()) st = Status::Error(st.ToString() + " (child " + how.ToString() + ")");
      }
    }
    if (!st.ok() || replace) KillChild();
    return st;
  }

 private:
  const PhpDeepClient& client_;
  const std::vector<std::string> argv_;
  const std::chrono::milliseconds to_;
  std::optional<ChildProcess> child_;
  // What the current child may read.
  std::vector<std::string> roots_;
  std::chrono::steady_clock::time_point started_at_{};
  Status start_error_;
  std::chrono::steady_clock::time_point next_start_{};
  std::chrono::milliseconds backoff_{0};
};

}  // namespace

void PhpDeepClient::run(std::vector<std::string> argv) {
  Worker worker(*this, std::move(argv), to);
  // Started ahead of the first request; until the roots are known it may
  // read nothing, and the first file replaces it.
  std::vector<std::string> roots;
  {
    std::lock_guard lock(mu_);
    roots = readRoots_;
  }
  worker.EnsureChild(roots.empty() ? nullptr : &roots.front());
  while (auto req = inCh.Pop()) {
    Status st = worker.Serve(**req);
    (*req)->Finish(st);
    // A replaced child is started before the next request arrives.
    worker.EnsureChild();
  }
  worker.KillChild();
}

int64_t PhpDeepBatch(const char* value, int64_t fallback) {
  if (value == nullptr || *value == '\0') return std::clamp<int64_t>(fallback, 1, PhpDeepClient::kMaxWorkers);
  const char* p = value;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t n = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    n = n * 10 + (*p - '0');
    if (n > PhpDeepClient::kMaxWorkers) n = PhpDeepClient::kMaxWorkers;
  }
  if (negative) n = -n;
  return std::clamp<int64_t>(n, 1, PhpDeepClient::kMaxWorkers);
}

}  // namespace qx::decode
