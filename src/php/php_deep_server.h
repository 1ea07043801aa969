// The child side of the deep decoder: a -stdin process that runs the PHP
// files (or code) its parent sends and replies with everything they printed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "decode/php_deep_protocol.h"
#include "php/engine.h"
#include "util/status.h"

namespace qx::php {

class PhpDeepServer {
 public:
  // Decoded output beyond this ends the run (as an aborted connection): the
  // rules need the start of it, and the child's memory stays bounded.
  static constexpr size_t kMaxOutput = size_t{16} << 20;
  // Replays of a file whose run showed no request data: how many decisions
  // are turned one by one, and no new replay once this much time has passed
  // since the first run began (each replay runs at most one second), so the
  // whole stays well inside the client's three seconds.
  static constexpr int kReplays = 3;
  static constexpr std::chrono::milliseconds kReplayBudget{800};
  // Wall-clock bounds besides the interpreter's CPU-time limits (two seconds
  // for the first run, one for a replay), which a busy host stretches: the
  // first run, each replay, and the end of the last replay after the first
  // run began. The reply then comes inside the client's three seconds.
  static constexpr std::chrono::milliseconds kFirstRunWall{2000};
  static constexpr std::chrono::milliseconds kReplayWall{1000};
  static constexpr std::chrono::milliseconds kAnswerBy{2600};

  // The decoded output shows request data: an eval/assert/preg_replace
  // line or a request-data placeholder.
  static bool ShowsRequestData(std::string_view output);

  // NewPhpDeepServer: starts the interpreter.
  static Result<std::unique_ptr<PhpDeepServer>> New();

  // Serves one request at a time from `in_fd`, replying on `out_fd`, until
  // the input ends or a request breaks the protocol; returns that error.
  Status Run(int in_fd, int out_fd);

 private:
  explicit PhpDeepServer(std::unique_ptr<Engine> engine) : engine(std::move(engine)) {}

  // One request of the interpreter; what it prints is appended to `output`.
  Status RunOnce(const decode::Hdr& request, const std::string& payload, std::string* output,
                 std::chrono::milliseconds wall_limit);
  // Returns how many replays ran.
  int Replay(const decode::Hdr& request, const std::string& payload, std::chrono::steady_clock::time_point started,
             std::string* output);

  std::unique_ptr<Engine> engine;
};

// The -stdin mode: parent verification, interpreter start, sandbox, then
// serving standard input and output until the parent goes away.
void RunPhpDeepServer();

}  // namespace qx::php
