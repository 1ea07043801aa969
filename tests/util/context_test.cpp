/*
 * Checks how cancellation and deadlines spread through a tree of contexts. Both pass from a parent
 * to its descendants and not back up, and copies of a context act as one. Deadline tests use real
 * time, with limits far enough apart that scheduling delays do not matter.
 */
#include "util/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace qx {
namespace {

using namespace std::chrono_literals;

TEST(Context, RootRunsUntilCancelled) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.Err().ok());
  Context copy = ctx;  // copies share state
  copy.Cancel();
  // Cancelling again is harmless and leaves the error as it was.
  copy.Cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(ctx.Expired());
  EXPECT_EQ(ctx.Err().ToString(), "context canceled");
}

TEST(Context, ParentCancelEndsChildrenNotTheReverse) {
  Context root;
  Context child = Context::WithCancel(root);
  Context grandchild = Context::WithTimeout(child, 1h);
  Context sibling = Context::WithCancel(root);
  grandchild.Cancel();
  EXPECT_FALSE(child.Done());
  // Reaches `child` and `sibling` directly from the root; the earlier cancel of `grandchild` had
  // left `child` running.
  root.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(sibling.Done());
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  Context root;
  root.Cancel();
  // The hour cannot have passed, so Done comes from the parent.
  EXPECT_TRUE(Context::WithTimeout(root, 1h).Done());
}

TEST(Context, DeadlinePassesAndIsInherited) {
  Context root;
  Context short_ctx = Context::WithTimeout(root, 1ms);
  Context longer = Context::WithTimeout(short_ctx, 1h);
  ASSERT_TRUE(longer.Deadline().has_value());
  EXPECT_EQ(*longer.Deadline(), *short_ctx.Deadline());  // never later than the parent
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(short_ctx.Expired());
  EXPECT_TRUE(longer.Done());
  EXPECT_EQ(longer.Err().ToString(), "context deadline exceeded");
  EXPECT_FALSE(root.Done());
}

TEST(Context, WaitForWakesOnCancelFromAnotherThread) {
  Context root;
  Context child = Context::WithCancel(root);
  std::jthread canceller([&] {
    std::this_thread::sleep_for(10ms);
    root.Cancel();
  });
  // The cancel reaches `child` through its parent. With an hour's limit, a lost wake-up would show
  // as a hang.
  EXPECT_TRUE(child.WaitFor(1h));
}

TEST(Context, WaitForReturnsFalseWhileRunning) {
  Context ctx;
  EXPECT_FALSE(ctx.WaitFor(1ms));
}

}  // namespace
}  // namespace qx
