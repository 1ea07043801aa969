// Cancellation with an optional deadline, shared by the tasks of one piece of
// work. A Context is a cheap handle; copies share the same state. A child made
// with WithCancel/WithTimeout ends when its parent ends, never the reverse.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/status.h"

namespace qx {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A fresh root: no deadline, ends only by Cancel.
  Context();

  static Context WithCancel(const Context& parent);
  // Ends at now + timeout, or earlier with its parent.
  static Context WithTimeout(const Context& parent, Clock::duration timeout);
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);

  // Ends this context and every context derived from it. Idempotent.
  void Cancel() const;
  // Cancelled or past its deadline.
  bool Done() const;
  // Past its deadline (its own or an ancestor's).
  bool Expired() const;
  // The earliest deadline along the chain, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Why it ended: "context deadline exceeded" or "context canceled"; OK while running.
  Status Err() const;
  // Sleeps up to `d`, waking early when the context ends; returns Done().
  bool WaitFor(Clock::duration d) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    std::optional<Clock::time_point> deadline;
    std::vector<std::weak_ptr<State>> children;
  };
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void CancelState(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace qx
