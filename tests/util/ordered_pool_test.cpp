#include "util/ordered_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qx {
namespace {

using Pool = OrderedPool<int, int>;

// Items 0..count-1 (count < 0: without end, until told to stop).
Pool::Producer Numbers(int count) {
  return [count](const Pool::Emit& emit) {
    for (int i = 0; count < 0 || i < count; ++i)
      if (!emit(i)) break;
    return Status::OK();
  };
}

// Squares, with an uneven delay so that workers finish out of order.
Pool::WorkFactory Squares(std::function<void(int)> hook = nullptr) {
  return [hook]() -> Result<Pool::Work> {
    return Pool::Work([hook](int& v) {
      if (hook) hook(v);
      if (v % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      return v * v;
    });
  };
}

struct Outcome {
  Status status;
  std::vector<int> got;  // consumer's values, in order
};

Outcome RunPool(size_t workers, const Pool::Producer& produce, const Pool::WorkFactory& work,
                std::function<Status(int, const Context&)> check = nullptr, Context ctx = Context()) {
  Outcome o;
  Pool pool({.workers = workers, .batch = 4, .window_batches = 3});
  o.status = pool.Run(ctx, produce, work, [&](int v) {
    o.got.push_back(v);
    return check ? check(v, ctx) : Status::OK();
  });
  return o;
}

// Values delivered are the squares of 0..n-1 in order.
void ExpectSquaresPrefix(const std::vector<int>& got) {
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<int>(i * i)) << i;
}

class OrderedPoolTest : public testing::TestWithParam<size_t> {};

TEST_P(OrderedPoolTest, ResultsComeBackInEmitOrder) {
  for (int count : {0, 1, 3, 4, 5, 257}) {
    SCOPED_TRACE(count);
    Outcome o = RunPool(GetParam(), Numbers(count), Squares());
    EXPECT_TRUE(o.status.ok()) << o.status.ToString();
    ASSERT_EQ(o.got.size(), static_cast<size_t>(count));
    ExpectSquaresPrefix(o.got);
  }
}

// Each way of failing stops the pool with that error and delivers only an
// in-order prefix; none of them hangs.
TEST_P(OrderedPoolTest, FirstErrorStopsEverything) {
  struct Case {
    const char* name;
    Pool::Producer produce;
    Pool::WorkFactory work;
    std::function<Status(int, const Context&)> check;
    std::string want;
    size_t max_got;
  };
  const Case cases[] = {
      {"worker throws", Numbers(-1), Squares([](int v) {
         if (v == 37) throw std::runtime_error("boom at 37");
       }),
       nullptr, "boom at 37", 37},
      {"worker set-up fails", Numbers(-1), []() -> Result<Pool::Work> { return Status::IOError("no scanner"); },
       nullptr, "no scanner", 0},
      {"consumer fails", Numbers(-1), Squares(),
       [](int v, const Context&) { return v == 100 ? Status::IOError("disk full") : Status::OK(); }, "disk full",
       11},
      {"producer fails",
       [](const Pool::Emit& emit) {
         for (int i = 0; i < 10; ++i) emit(i);
         return Status::NotFound("root gone");
       },
       Squares(), nullptr, "root gone", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunPool(GetParam(), c.produce, c.work, c.check);
    EXPECT_EQ(o.status.ToString(), c.want);
    EXPECT_LE(o.got.size(), c.max_got);
    ExpectSquaresPrefix(o.got);
  }
}

// A context that ends stops the producer (here one without end); what was
// emitted by then is still delivered, in order, and Run says Cancelled.
TEST_P(OrderedPoolTest, CancellationFinishesWhatIsInFlight) {
  Context ctx = Context::WithCancel(Context());
  Outcome o = RunPool(GetParam(), Numbers(-1), Squares(),
                      [](int v, const Context& c) {
                        if (v == 50 * 50) c.Cancel();
                        return Status::OK();
                      },
                      ctx);
  EXPECT_TRUE(o.status.IsCancelled()) << o.status.ToString();
  EXPECT_GE(o.got.size(), 51u);
  // Item 50 sits in batch 12; at most the window (3 batches of 4, counting
  // batch 12) and one full batch waiting for room were in flight.
  EXPECT_LE(o.got.size(), (12u + 3 + 1) * 4);
  ExpectSquaresPrefix(o.got);
}

// A slow consumer: the producer never runs more than the window ahead, and a
// cancel while it waits for room still ends the run.
TEST_P(OrderedPoolTest, FullWindowHoldsTheProducerBack) {
  Context ctx = Context::WithCancel(Context());
  std::atomic<int> produced{0};
  int max_ahead = 0;
  Pool::Producer produce = [&](const Pool::Emit& emit) {
    for (int i = 0;; ++i) {
      if (!emit(i)) break;
      produced = i + 1;
    }
    return Status::OK();
  };
  Outcome o = RunPool(GetParam(), produce, Squares(),
                      [&](int v, const Context& c) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        int delivered = 0;
                        while (delivered * delivered < v) ++delivered;
                        max_ahead = std::max(max_ahead, produced.load() - delivered);
                        if (v == 30 * 30) c.Cancel();
                        return Status::OK();
                      },
                      ctx);
  EXPECT_TRUE(o.status.IsCancelled());
  // Window of 3 batches of 4, plus the batch being filled.
  EXPECT_LE(max_ahead, 4 * 4);
  ExpectSquaresPrefix(o.got);
}

INSTANTIATE_TEST_SUITE_P(Workers, OrderedPoolTest, testing::Values(1, 4),
                         [](const testing::TestParamInfo<size_t>& info) {
                           return "j" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace qx
