/*
 * Exercises a bounded queue shared between threads: order, closing, blocking when full, deadlines,
 * batches, and the direct hand-off of a queue with capacity 0. A second thread is made to block,
 * and the test then either sleeps briefly, where a late thread cannot cause a failure, or spins on
 * visible state that the next step depends on. Each queue is declared before the threads that use
 * it, so those threads are joined before the queue is destroyed.
 */
#include "util/blocking_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace qx {
namespace {

using namespace std::chrono_literals;

// Waits (without a time limit on correctness) until `pred` holds; used to
// know that another thread has reached a blocking call.
template <typename Pred>
void SpinUntil(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(1ms);
}

TEST(BlockingQueueOrder, FifoWithinCapacity) {
  BlockingQueue<int> q(3);
  EXPECT_TRUE(q.Push(1));
  EXPECT_TRUE(q.Push(2));
  EXPECT_TRUE(q.Push(3));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.TryPop(), 3);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BlockingQueueClose, DrainsThenReportsEnd) {
  BlockingQueue<int> q(4);
  q.Push(7);
  q.Push(8);
  q.Close();
  q.Close();  // idempotent
  EXPECT_FALSE(q.Push(9));
  EXPECT_EQ(q.Pop(), 7);
  EXPECT_EQ(q.Pop(), 8);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(BlockingQueueClose, WakesEveryWaitingReader) {
  BlockingQueue<int> q(1);
  std::atomic<int> ended{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      if (!q.Pop()) ++ended;
    });
  // A reader that is late and calls Pop only after Close still gets nullopt, so the count does not
  // depend on this sleep.
  std::this_thread::sleep_for(20ms);
  q.Close();
  // Destroying the jthreads joins them, which makes `ended` final before it is checked.
  readers.clear();
  EXPECT_EQ(ended, 3);
}

TEST(BlockingQueueClose, WakesWaitingWriterWithFailure) {
  BlockingQueue<int> q(1);
  q.Push(1);
  auto writer = std::async(std::launch::async, [&] { return q.Push(2); });
  // Gives the writer time to block on the full queue; if it arrives after Close, its Push fails
  // just the same.
  std::this_thread::sleep_for(20ms);
  q.Close();
  EXPECT_FALSE(writer.get());
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(BlockingQueueFull, WriterWaitsUntilReaderMakesRoom) {
  BlockingQueue<int> q(2);
  q.Push(1);
  q.Push(2);
  std::atomic<bool> pushed{false};
  std::jthread writer([&] {
    q.Push(3);
    pushed = true;
  });
  // A slow writer only makes the next check pass trivially; it cannot make it fail.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pushed);
  EXPECT_EQ(q.Pop(), 1);
  SpinUntil([&] { return pushed.load(); });
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 3);
}

TEST(BlockingQueueFull, PushUntilGivesUpAtDeadline) {
  BlockingQueue<int> q(1);
  q.Push(1);
  EXPECT_EQ(q.PushUntil(2, BlockingQueue<int>::Clock::now() + 10ms), QueueStatus::kTimeout);
  // The timed-out push left nothing behind: the queue still holds just the 1.
  EXPECT_EQ(q.size(), 1u);
  int out = 0;
  EXPECT_EQ(q.PopUntil(BlockingQueue<int>::Clock::now() + 10ms, &out), QueueStatus::kOk);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(q.PopUntil(BlockingQueue<int>::Clock::now() + 10ms, &out), QueueStatus::kTimeout);
  q.Close();
  // Closed and empty is reported as kClosed, where the same call on the open queue gave kTimeout.
  EXPECT_EQ(q.PopUntil(BlockingQueue<int>::Clock::now() + 10ms, &out), QueueStatus::kClosed);
}

// Batches larger than the capacity go through in order while a reader takes
// them in batches of its own; every value arrives exactly once.
TEST(BlockingQueueBatch, PushAllPastCapacityKeepsOrder) {
  // Pushing 7 values at a time overfills capacities 0, 1 and 3, while 64 takes whole batches. The
  // reader's limit of 5 never lines up with 7, so batches get split and merged over the 140
  // values.
  for (size_t capacity : {0, 1, 3, 64}) {
    SCOPED_TRACE(capacity);
    BlockingQueue<int> q(capacity);
    std::vector<int> got;
    std::jthread reader([&] {
      std::vector<int> batch;
      while (q.PopAll(&batch, 5)) {
        EXPECT_LE(batch.size(), 5u);
        got.insert(got.end(), batch.begin(), batch.end());
      }
    });
    std::vector<int> want;
    for (int round = 0; round < 20; ++round) {
      std::vector<int> values;
      for (int k = 0; k < 7; ++k) values.push_back(round * 7 + k);
      want.insert(want.end(), values.begin(), values.end());
      EXPECT_EQ(q.PushAll(values), 7u);
      EXPECT_TRUE(values.empty());
    }
    // Close ends the reader's loop once the queue is drained. The join must come before `got` is
    // read, as no lock guards it.
    q.Close();
    reader.join();
    EXPECT_EQ(got, want);
  }
}

TEST(BlockingQueueBatch, ClosedQueueAcceptsOnlyWhatFitBefore) {
  BlockingQueue<int> q(2);
  std::vector<int> values{1, 2, 3, 4};
  std::future<size_t> pushed = std::async(std::launch::async, [&] { return q.PushAll(values); });
  // At size 2 the values 1 and 2 are in and 3 has no room, so closing now must make PushAll report
  // 2.
  SpinUntil([&] { return q.size() == 2; });
  q.Close();
  EXPECT_EQ(pushed.get(), 2u);
  std::vector<int> rest;
  EXPECT_TRUE(q.PopAll(&rest));
  EXPECT_EQ(rest, (std::vector<int>{1, 2}));
  // Besides returning false, this call empties `rest`, which still held 1 and 2.
  EXPECT_FALSE(q.PopAll(&rest));
  EXPECT_TRUE(rest.empty());
}

TEST(BlockingQueueUnbuffered, PushReturnsOnlyAfterTheValueIsTaken) {
  BlockingQueue<int> q(0);
  std::atomic<bool> pushed{false};
  std::jthread writer([&] {
    EXPECT_TRUE(q.Push(42));
    pushed = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pushed);  // nobody has taken it yet
  EXPECT_EQ(q.Pop(), 42);
  SpinUntil([&] { return pushed.load(); });
}

TEST(BlockingQueueUnbuffered, CloseWithdrawsAnUntakenValue) {
  BlockingQueue<int> q(0);
  auto writer = std::async(std::launch::async, [&] { return q.Push(1); });
  // With capacity 0, size() counts a value that is offered but not yet taken, so 1 means the
  // writer has made its offer.
  SpinUntil([&] { return q.size() == 1; });
  q.Close();
  EXPECT_FALSE(writer.get());
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(BlockingQueueUnbuffered, TimedPushWithdrawsOnTimeout) {
  BlockingQueue<int> q(0);
  EXPECT_EQ(q.PushUntil(1, BlockingQueue<int>::Clock::now() + 10ms), QueueStatus::kTimeout);
  // Had the timed-out value stayed on offer, this would return 1.
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BlockingQueueUnbuffered, ManyWritersEachHandOffOnce) {
  BlockingQueue<int> q(0);
  constexpr int kWriters = 4, kEach = 200;
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      // Writer w pushes w * 200 to w * 200 + 199, so the four ranges are disjoint and cover 0 to
      // 799, the indexes of `seen`.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(q.Push(w * kEach + i));
    });
  std::vector<int> seen(kWriters * kEach, 0);
  // Pops exactly as many values as are pushed, so each Pop has a value coming and no Close is
  // needed.
  for (int i = 0; i < kWriters * kEach; ++i) ++seen[*q.Pop()];
  writers.clear();
  for (int n : seen) EXPECT_EQ(n, 1);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

}  // namespace
}  // namespace qx
