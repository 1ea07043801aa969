// A bounded queue between tasks. The one writer side closes it; readers then
// drain what is left and see the end as an empty optional.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qx {

enum class QueueStatus { kOk, kClosed, kTimeout };

template <typename T>
class BlockingQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Capacity 0 makes the queue unbuffered: Push returns only once a reader
  // has taken the value (a rendezvous).
  explicit BlockingQueue(size_t capacity) : capacity_(capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Waits while the queue is full. False when the queue is (or becomes)
  // closed before the value was accepted; the value is then dropped.
  bool Push(T value) { return PushImpl(std::move(value), nullptr) == QueueStatus::kOk; }

  // As Push, giving up at `deadline`; an unbuffered value not taken by then
  // is withdrawn.
  QueueStatus PushUntil(T value, Clock::time_point deadline) {
    return PushImpl(std::move(value), &deadline);
  }

  // Pushes every value in order, waking readers once per call instead of once
  // per value; waits for room as often as needed. Returns how many values
  // were accepted (fewer only when the queue is closed); `values` is cleared.
  size_t PushAll(std::vector<T>& values) {
    size_t accepted = 0;
    if (capacity_ == 0) {  // each value is its own rendezvous
      for (auto& v : values) {
        if (!Push(std::move(v))) break;
        ++accepted;
      }
      values.clear();
      return accepted;
    }
    {
      std::unique_lock lock(mu_);
      for (auto& v : values) {
        if (items_.size() >= capacity_ && !closed_) {
          not_empty_.notify_all();  // let readers make the room we wait for
          not_full_.wait(lock, [&] { return items_.size() < capacity_ || closed_; });
        }
        if (closed_) break;
        items_.push_back(std::move(v));
        ++pushed_;
        ++accepted;
      }
    }
    values.clear();
    if (accepted > 0) not_empty_.notify_all();
    return accepted;
  }

  // Waits for a value, then moves every waiting value (up to `max`) into
  // *out in one go. False once the queue is closed and drained.
  bool PopAll(std::vector<T>* out, size_t max = SIZE_MAX) {
    out->clear();
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return false;
    while (!items_.empty() && out->size() < max) {
      out->push_back(std::move(items_.front()));
      items_.pop_front();
      ++popped_;
    }
    not_full_.notify_all();
    if (capacity_ == 0) taken_.notify_all();
    return true;
  }

  // Waits for a value; nullopt once the queue is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    return TakeLocked();
  }

  // Waits until `deadline` at most; kClosed once closed and drained.
  QueueStatus PopUntil(Clock::time_point deadline, T* out) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; }))
      return QueueStatus::kTimeout;
    if (items_.empty()) return QueueStatus::kClosed;
    *out = TakeLocked();
    return QueueStatus::kOk;
  }

  // A value if one is waiting, without blocking.
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return TakeLocked();
  }

  // Idempotent; wakes every waiting reader and writer.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  QueueStatus PushImpl(T value, const Clock::time_point* deadline) {
    std::unique_lock lock(mu_);
    // An unbuffered queue still holds one value while its writer waits.
    const size_t slots = capacity_ == 0 ? 1 : capacity_;
    auto has_room = [&] { return items_.size() < slots || closed_; };
    if (deadline) {
      if (!not_full_.wait_until(lock, *deadline, has_room)) return QueueStatus::kTimeout;
    } else {
      not_full_.wait(lock, has_room);
    }
    if (closed_) return QueueStatus::kClosed;
    items_.push_back(std::move(value));
    const uint64_t ticket = ++pushed_;
    not_empty_.notify_one();
    if (capacity_ != 0) return QueueStatus::kOk;

    auto taken = [&] { return popped_ >= ticket || closed_; };
    bool in_time = true;
    if (deadline) {
      in_time = taken_.wait_until(lock, *deadline, taken);
    } else {
      taken_.wait(lock, taken);
    }
    if (popped_ >= ticket) return QueueStatus::kOk;
    // Not taken: ours is the only value in the queue, so withdraw it.
    items_.pop_front();
    --pushed_;
    not_full_.notify_one();
    return in_time ? QueueStatus::kClosed : QueueStatus::kTimeout;
  }

  T TakeLocked() {
    T value = std::move(items_.front());
    items_.pop_front();
    ++popped_;
    not_full_.notify_one();
    if (capacity_ == 0) taken_.notify_all();
    return value;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable taken_;  // unbuffered hand-offs completed
  std::deque<T> items_;
  bool closed_ = false;
  uint64_t pushed_ = 0;
  uint64_t popped_ = 0;
};

}  // namespace qx
