// The child side of the deep decoder: a -stdin process that runs the PHP
// files (or code) its parent sends and replies with everything they printed.
#pragma once

#include <memory>

#include "php/engine.h"
#include "util/status.h"

namespace qx::php {

class PhpDeepServer {
 public:
  // Decoded output beyond this ends the run (as an aborted connection): the
  // rules need the start of it, and the child's memory stays bounded.
  static constexpr size_t kMaxOutput = size_t{16} << 20;

  // NewPhpDeepServer: starts the interpreter.
  static Result<std::unique_ptr<PhpDeepServer>> New();

  // Serves one request at a time from `in_fd`, replying on `out_fd`, until
  // the input ends or a request breaks the protocol; returns that error.
  Status Run(int in_fd, int out_fd);

 private:
  explicit PhpDeepServer(std::unique_ptr<Engine> engine) : engine(std::move(engine)) {}

  std::unique_ptr<Engine> engine;
};

// The -stdin mode: parent verification, interpreter start, sandbox, then
// serving standard input and output until the parent goes away.
void RunPhpDeepServer();

}  // namespace qx::php
