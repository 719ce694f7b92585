#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvanta::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenAndCallbacks) {
  Context root = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(root);
  std::atomic<int> calls{0};
  child.OnCancel([&] { calls++; });
  EXPECT_FALSE(child.Done());
  root.Cancel();
  root.Cancel();
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(kCancelled));
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  EXPECT_EQ(calls.load(), 1);
  // A child made from an ended parent starts ended.
  EXPECT_TRUE(Context::WithCancel(root).Done());
  // Registering after the end runs the callback at once.
  child.OnCancel([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(ContextTest, DeadlineEndsWithItsOwnError) {
  Context ctx = Context::WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(ctx.WaitFor(1ms));
  EXPECT_TRUE(ctx.Wait());
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
  // A later cancel does not change why it ended.
  ctx.Cancel();
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
  // Children inherit the earlier deadline.
  Context parent = Context::WithTimeout(Context::Background(), 1h);
  Context child = Context::WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  Context ctx = Context::WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
  t.join();
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_FALSE(Context::Background().Wait());
}

}  // namespace
}  // namespace quorvanta::base
