// The parent side of the deep decoder: a pool of workers, each keeping one
// -stdin child of this program alive and passing it one request at a time.
// Serves as the scan engine's PHP decoder; safe to call from many threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/interfaces.h"
#include "util/blocking_queue.h"

namespace qx::decode {

class PhpDeepClient final : public Decoder {
 public:
  static constexpr std::chrono::milliseconds kTimeout{3000};
  // A reply longer than this fails the request; children cap their output
  // far below it.
  static constexpr uint32_t kMaxReply = uint32_t{64} << 20;
  // Upper bound of the pool, whatever QX_PHPDEEP_BATCH says.
  static constexpr int64_t kMaxWorkers = 128;

  explicit PhpDeepClient(std::chrono::milliseconds timeout = kTimeout);
  ~PhpDeepClient() override;
  PhpDeepClient(const PhpDeepClient&) = delete;
  PhpDeepClient& operator=(const PhpDeepClient&) = delete;

  // Starts `count` workers (below 1: one) in the background, each with its
  // own child started from `argv` (argv[0] a path). A second call does
  // nothing. While children run a root process is not dumpable, so no
  // child can read its memory through /proc.
  void Start(int64_t count, const std::vector<std::string>& argv);

  // The trees a script may read from (the scanned roots). A child can read
  // only beneath the roots it was started with; a file outside them gets a
  // fresh child that may read only the file's own directory. Children
  // started before the change are replaced when they next serve a file.
  void SetReadRoots(const std::vector<std::string>& roots);
  // The roots a child serving `path` is started with: the read roots when
  // one of them holds it, else the file's directory. Absolute, normalised.
  std::vector<std::string> RootsFor(const std::string& path) const;
  // Start, then returns when every worker has ended (after Stop).
  void Run(int64_t count, const std::vector<std::string>& argv);

  // A file request for `path` (the child reads the file itself, or is
  // handed its bytes when its ids may not open it); the reply's
  // payload is appended to *out as it arrives. The whole exchange is bounded
  // by the timeout, and by `ctx`.
  Status DecodeFromFile(Context& ctx, const std::string& path, std::string* out) override;
  // A code request with everything `in` holds.
  Status DecodeFromStream(Context& ctx, std::istream& in, std::string* out) override;
  void Destroy() override { Stop(); }
  // Closes the queue: every worker kills its child and ends; returns then.
  void Stop();
  std::string Name() const override { return "phpdeep-client"; }

  // One queued request (defined where the workers are).
  struct DecodeRequest;

 private:

  Status submit(Context& ctx, bool is_file, std::string data, std::string* w);
  void run(std::vector<std::string> argv);

  BlockingQueue<std::shared_ptr<DecodeRequest>> inCh{0};
  const std::chrono::milliseconds to;
  mutable std::mutex mu_;
  std::vector<std::string> readRoots_;
  bool started_ = false;
  std::vector<std::jthread> workers_;
};

// The worker count from QX_PHPDEEP_BATCH: blanks skipped, then a decimal
// integer from the start (0 when there is none), at most kMaxWorkers; below 1
// means one worker. Unset or empty: `fallback`.
int64_t PhpDeepBatch(const char* value, int64_t fallback);

// Absolute and lexically normal ("/a/b" from "a/./b" under "/"); `path`
// itself when the working directory is unknown.
std::string AbsolutePath(const std::string& path);
// `path` is `root` or lies beneath it; both absolute and normal.
bool PathWithin(const std::string& path, const std::string& root);

// The child's environment: only the read roots (and sanitizer settings of
// test builds), never this process's variables.
std::vector<std::string> DecoderEnvironment(const std::vector<std::string>& roots);
// The read roots from the value DecoderEnvironment put in the environment.
std::vector<std::string> ParseReadRoots(const char* value);
inline constexpr char kReadRootsEnv[] = "QX_DECODE_READ_ROOTS";

}  // namespace qx::decode
