#include "php/php_deep_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decode/parent_check.h"
#include "decode/php_deep_client.h"
#include "decode/php_decoder.h"
#include "decode/php_deep_protocol.h"
#include "php/darare_replay.h"
#include "php/php_native.h"
#include "php/sandbox.h"
#include "util/child_process.h"

namespace qx::php {
namespace {

using decode::Hdr;

// Exactly `n` bytes: "EOF" when the input ended before the first,
// "unexpected EOF" when it ended before the last.
Status ReadFull(int fd, char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, buf + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Status::Error(std::string("read: ") + std::strerror(errno));
    if (r == 0) return Status::Error(done == 0 ? "EOF" : "unexpected EOF");
    done += static_cast<size_t>(r);
  }
  return Status::OK();
}

Status ReadPayload(int fd, uint32_t length, std::string* out) {
  // In slices, so a bogus length costs nothing until bytes arrive.
  constexpr size_t kSlice = 65536;
  while (out->size() < length) {
    size_t want = std::min<size_t>(kSlice, length - out->size());
    size_t at = out->size();
    out->resize(at + want);
    Status st = ReadFull(fd, out->data() + at, want);
    if (!st.ok()) return Status::Error(st.text() == "EOF" ? "unexpected EOF" : st.text());
  }
  return Status::OK();
}

Status WriteAll(int fd, std::string_view data) {
  auto w = WriteToPipe(fd, data);
  if (!w.ok()) return w.status();
  return Status::OK();
}

Status WriteHeader(int fd, const Hdr& hdr) {
  auto wire = hdr.Encode();
  return WriteAll(fd, std::string_view(reinterpret_cast<const char*>(wire.data()), wire.size()));
}

// CPU time one request may take before the kernel ends the child, should
// the parent not be there to do it after its own few seconds.
constexpr time_t kRequestCpuSeconds = 10;

void ArmRequestTimer(time_t seconds) {
  // The interpreter's own time limit uses the profiling timer; this one is
  // the virtual timer, whose signal ends the process by default.
  itimerval timer{};
  timer.it_value.tv_sec = seconds;
  ::setitimer(ITIMER_VIRTUAL, &timer, nullptr);
}

void SendError(int fd, const Hdr& request, const std::string& message) {
  if (WriteHeader(fd, request.Reply(decode::DECODE_RESP_ERROR, static_cast<uint32_t>(message.size()))).ok())
    WriteAll(fd, message);
}

}  // namespace

Result<std::unique_ptr<PhpDeepServer>> PhpDeepServer::New() {
  auto engine = Engine::New();
  if (!engine.ok()) return engine.status();
  return std::unique_ptr<PhpDeepServer>(new PhpDeepServer(std::move(engine).value()));
}

Status PhpDeepServer::Run(int in_fd, int out_fd) {
  const pid_t self = ::getpid();
  for (;;) {
    char wire[Hdr::kWireSize];
    QX_RETURN_IF_ERROR(ReadFull(in_fd, wire, sizeof wire));
    Hdr request = Hdr::Decode(reinterpret_cast<const uint8_t*>(wire));
    QX_RETURN_IF_ERROR(request.VerifyRequest(self, ::getppid()));
    if (request.Type != decode::DECODE_REQ_FILE && request.Type != decode::DECODE_REQ_DATA) {
      std::string message = "unexpect type " + decode::TypeName(request.Type);
      SendError(out_fd, request, message);
      return Status::Error(message);
    }
    std::string payload;
    if (Status st = ReadPayload(in_fd, request.Len, &payload); !st.ok()) {
      SendError(out_fd, request, st.ToString());
      return st;
    }

    std::string output;
    const auto started = std::chrono::steady_clock::now();
    ArmRequestTimer(kRequestCpuSeconds);
    Status ran = RunOnce(request, payload, &output, kFirstRunWall);
    QX_RETURN_IF_ERROR(ran);
    if (request.Type == decode::DECODE_REQ_FILE && !ShowsRequestData(output)) Replay(request, payload, started, &output);
    ArmRequestTimer(0);

    QX_RETURN_IF_ERROR(WriteHeader(out_fd, request.Reply(decode::DECODE_RESP_DATA, static_cast<uint32_t>(output.size()))));
    WriteAll(out_fd, output);
  }
}

Status PhpDeepServer::RunOnce(const Hdr& request, const std::string& payload, std::string* output,
                              std::chrono::milliseconds wall_limit) {
  auto context = engine->NewContext();
  if (!context.ok()) return context.status();
  (*context)->Output = [output](std::string_view bytes) {
    if (output->size() + bytes.size() > kMaxOutput) return false;
    output->append(bytes);
    return true;
  };
  Status ran;
  engine_set_wall_limit(static_cast<long>(wall_limit.count()));
  if (request.Type == decode::DECODE_REQ_FILE) {
    // "path" alone, or "path\0bytes" for a file this process may not open.
    const auto nul = payload.find('\0');
    if (nul == std::string::npos)
      ran = (*context)->Exec(payload);
    else
      ran = (*context)->ExecSource(payload.substr(0, nul), std::string_view(payload).substr(nul + 1));
  } else {
    auto value = (*context)->Eval(payload);
    ran = value.status();
  }
  engine_set_wall_limit(0);
  (*context)->Destroy();
  return ran;
}

bool PhpDeepServer::ShowsRequestData(std::string_view output) {
  for (std::string_view marker : {"eval(", "assert(", "preg_replace(\"pattern,", "$_POST[", "$_GET[", "$_COOKIE[",
                                  "$_SERVER[", "$_REQUEST[", "$_FILES[", "$_REMOTE["})
    if (output.find(marker) != std::string_view::npos) return true;
  return false;
}

// A script whose run showed no request data is run again with its first,
// second, ... decision at request data taken the other way, then the first
// few of them together, then all, then with request data in the arrays it
// may walk, while the whole stays well inside the client's deadline; the
// first replay that shows request data adds its output.
int PhpDeepServer::Replay(const Hdr& request, const std::string& payload,
                         std::chrono::steady_clock::time_point started, std::string* output) {
  const int decisions = darare_decisions();
  const bool uncalled = darare_uncalled() > 0;
  // A script that never looked at request data and defined nothing it did
  // not call runs the same way again.
  if (decisions == 0 && darare_request_touches() == 0 && !uncalled) return 0;
  struct Run {
    int flip;
    bool seeded;
    bool call_uncalled;
  };
  // One decision at a time turned, then the first few together, then all;
  // then with request data to walk, alone and with one decision turned; then
  // the functions nobody called, called.
  std::vector<Run> replays;
  for (int flip = 1; flip <= std::min(decisions, kReplays); ++flip) replays.push_back({flip, false, false});
  for (int first = 2; first <= std::min(decisions - 1, kReplays); ++first) replays.push_back({-first, false, false});
  // All turned also after a single one: a replay may meet decisions the
  // first run never reached (isset($a) || isset($b) ends both ways).
  if (decisions > 0) replays.push_back({INT_MIN, false, false});
  if (decisions > 0 || darare_request_touches() > 0) {
    replays.push_back({0, true, false});
    for (int flip = 1; flip <= std::min(decisions, kReplays); ++flip) replays.push_back({flip, true, false});
  }
  if (uncalled) replays.push_back({0, false, true});
  int done = 0;
  for (size_t at = 0; at < replays.size(); ++at) {
    const Run run = replays[at];
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (elapsed > kReplayBudget) break;
    const auto wall = std::min(kReplayWall, std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerBy - elapsed));
    std::string again;
    darare_set_flip(run.flip);
    darare_set_seeded(run.seeded ? 1 : 0);
    darare_set_call_uncalled(run.call_uncalled ? 1 : 0);
    Status ran = RunOnce(request, payload, &again, wall);
    darare_set_call_uncalled(0);
    darare_set_seeded(0);
    darare_set_flip(0);
    ++done;
    if (!ran.ok()) break;
    // Request data to walk may lead to decisions the first run never met
    // (a loop over what the request sent): those are turned too.
    if (run.seeded && run.flip == 0 && decisions == 0) {
      std::vector<Run> more;
      for (int flip = 1; flip <= std::min(darare_decisions(), kReplays); ++flip) more.push_back({flip, true, false});
      replays.insert(replays.begin() + static_cast<std::ptrdiff_t>(at) + 1, more.begin(), more.end());
    }
    if (ShowsRequestData(again) && output->size() + again.size() + 32 <= kMaxOutput) {
      // The line after it tells the parent's log that a replay found this.
      output->append(again);
      output->append("\n").append(decode::kReplayLine).append(std::to_string(done)).append("\n");
      break;
    }
  }
  return done;
}


void RunPhpDeepServer() {
  // Ends with its parent, whatever way the parent ends. Checked against the
  // parent seen first, which may have gone before the setting took.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != parent) return;
  int step = decode::VerifyParent(std::chrono::system_clock::now());
  if (step != 0) {
    spdlog::error("[main] stdin verify error {}", step);
    return;
  }
  // Nothing of the parent's environment reaches a script.
  const std::vector<std::string> roots = decode::ParseReadRoots(std::getenv(decode::kReadRootsEnv));
  ::clearenv();
  // A crash inside the interpreter ends the child, nothing more.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) ::signal(sig, SIG_DFL);

  // The protocol moves off descriptors 0 and 1, which scripts can reach as
  // php://stdin and php://stdout; those now read and write /dev/null.
  UniqueFd in(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
  UniqueFd out(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!in.valid() || !out.valid() || !null.valid() || ::dup2(null.get(), STDIN_FILENO) < 0 ||
      ::dup2(null.get(), STDOUT_FILENO) < 0) {
    spdlog::error("[main] stdin descriptors: {}", std::strerror(errno));
    return;
  }
  null.Reset();

  auto server = PhpDeepServer::New();
  if (!server.ok()) {
    spdlog::error("{}", server.status().ToString());
    return;
  }
  SandboxLimits limits;
  limits.read_roots = roots;
  auto confined = EnterSandbox(out.get(), limits);
  if (!confined.ok()) {
    spdlog::error("[main] {}", confined.status().ToString());
    return;
  }
  if (::getppid() != parent) return;
  spdlog::debug("[phpdeep] confined: landlock abi {}, dropped root {}, {} read roots", confined->landlock_abi,
                confined->dropped_root, roots.size());
  Status st = (*server)->Run(in.get(), out.get());
  if (!st.ok()) {
    std::string text = st.ToString();
    (void)!::write(STDERR_FILENO, text.data(), text.size());
  }
  // The process ends here; shutting the interpreter down first would only
  // cost time.
  (void)std::move(server).value().release();
}

}  // namespace qx::php
