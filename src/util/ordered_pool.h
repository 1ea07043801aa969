// Ordered parallel execution: a producer thread emits items, they travel in
// bounded batches to N worker threads, and their results come back to the
// calling thread in the order the items were emitted.
//
//   producer (walk) -> batches of `batch` -> N workers -> results in order
//
// The producer may run at most `window_batches` batches ahead of the oldest
// batch not yet delivered, so memory stays bounded whatever one slow item
// does. Every thread belongs to the pool and is joined before Run returns.
//
// Stops:
//  - the first error (the producer's, a worker set-up's, an exception from a
//    work call, or the consumer's) stops everything: nothing more is
//    delivered and Run returns that error;
//  - a context that ends stops the producer; what was emitted by then is
//    still worked on and delivered in order, then Run returns Cancelled.
// With one worker this is the sequential run: the same code, the same stops.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "util/blocking_queue.h"
#include "util/context.h"
#include "util/status.h"

namespace qx {

template <typename In, typename Out>
class OrderedPool {
 public:
  struct Options {
    size_t workers = 1;
    size_t batch = 16;
    size_t window_batches = 64;
  };
  // Emits items in order; `emit` returns false once the pool wants no more,
  // and the producer should then return.
  using Emit = std::function<bool(In)>;
  using Producer = std::function<Status(const Emit& emit)>;
  // The work of one worker thread, made on that thread (so it may own
  // per-thread state); a set-up error stops the pool.
  using Work = std::function<Out(In&)>;
  using WorkFactory = std::function<Result<Work>()>;
  using Consumer = std::function<Status(Out)>;

  explicit OrderedPool(Options options) : options_(Fix(options)), jobs_(options_.workers * 2) {}
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  // Runs once.
  Status Run(const Context& ctx, const Producer& produce, const WorkFactory& make_work, const Consumer& consume) {
    {
      std::vector<std::jthread> threads;
      threads.reserve(options_.workers + 1);
      for (size_t i = 0; i < options_.workers; ++i) threads.emplace_back([&] { WorkerLoop(make_work); });
      threads.emplace_back([&] { ProducerLoop(ctx, produce); });
      Deliver(consume);
      // Whatever ended the delivery, nobody may wait any longer.
      Fail(Status::OK());
    }  // joins every thread
    if (!error_.ok()) return error_;
    if (cancelled_ || ctx.Done()) return Status::Cancelled("interrupted");
    return Status::OK();
  }

  // Items emitted so far (the producer's count).
  uint64_t emitted() const {
    std::lock_guard lock(mu_);
    return emitted_;
  }

 private:
  struct Job {
    uint64_t index;
    std::vector<In> items;
  };

  static Options Fix(Options o) {
    if (o.workers == 0) o.workers = 1;
    if (o.batch == 0) o.batch = 1;
    if (o.window_batches == 0) o.window_batches = 1;
    return o;
  }

  // Records the first error (an OK status only stops) and wakes everyone.
  void Fail(const Status& st) {
    {
      std::lock_guard lock(mu_);
      if (!st.ok() && error_.ok() && !stopped_) error_ = st;
      stopped_ = true;
      cv_.notify_all();
    }
    jobs_.Close();
  }

  void ProducerLoop(const Context& ctx, const Producer& produce) {
    std::vector<In> batch;
    uint64_t next = 0;
    bool cancelled = false;
    auto send = [&]() -> bool {
      if (batch.empty()) return true;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || next - delivered_ < options_.window_batches; });
        if (stopped_) return false;
        emitted_ += batch.size();
      }
      Job job{next, std::move(batch)};
      batch = {};
      if (!jobs_.Push(std::move(job))) return false;
      ++next;
      return true;
    };
    const Emit emit = [&](In item) -> bool {
      if (ctx.Done()) {
        cancelled = true;
        return false;
      }
      batch.push_back(std::move(item));
      if (batch.size() >= options_.batch) return send();
      return true;
    };
    Status st;
    try {
      st = produce(emit);
    } catch (const std::exception& e) {
      st = Status::Error(e.what());
    } catch (...) {
      st = Status::Error("unknown exception");
    }
    if (st.ok()) send();  // the last, partial batch: in flight, so finished
    jobs_.Close();
    if (!st.ok()) return Fail(st);
    std::lock_guard lock(mu_);
    produced_ = true;
    batches_ = next;
    cancelled_ = cancelled || ctx.Done();
    cv_.notify_all();
  }

  void WorkerLoop(const WorkFactory& make_work) {
    Result<Work> work = Status::Error("no work");
    try {
      work = make_work();
    } catch (const std::exception& e) {
      work = Status::Error(e.what());
    }
    if (!work.ok()) return Fail(work.status());
    while (auto job = jobs_.Pop()) {
      std::vector<Out> outs;
      outs.reserve(job->items.size());
      try {
        for (auto& item : job->items) outs.push_back((*work)(item));
      } catch (const std::exception& e) {
        return Fail(Status::Error(e.what()));
      } catch (...) {
        return Fail(Status::Error("unknown exception"));
      }
      std::lock_guard lock(mu_);
      done_.emplace(job->index, std::move(outs));
      cv_.notify_all();
    }
  }

  void Deliver(const Consumer& consume) {
    for (uint64_t index = 0;; ++index) {
      std::vector<Out> outs;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || done_.count(index) || (produced_ && index >= batches_); });
        if (stopped_) return;
        auto it = done_.find(index);
        if (it == done_.end()) return;  // everything delivered
        outs = std::move(it->second);
        done_.erase(it);
      }
      for (auto& out : outs) {
        Status st;
        try {
          st = consume(std::move(out));
        } catch (const std::exception& e) {
          st = Status::Error(e.what());
        } catch (...) {
          st = Status::Error("unknown exception");
        }
        if (!st.ok()) return Fail(st);
      }
      std::lock_guard lock(mu_);
      delivered_ = index + 1;
      cv_.notify_all();
    }
  }

  const Options options_;
  BlockingQueue<Job> jobs_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::vector<Out>> done_;
  uint64_t delivered_ = 0;  // batches handed to the consumer
  uint64_t emitted_ = 0;
  uint64_t batches_ = 0;    // valid once produced_
  bool produced_ = false;
  bool stopped_ = false;
  bool cancelled_ = false;
  Status error_;
};

}  // namespace qx
