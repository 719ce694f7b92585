/*
 * These tests drive a loop that has no window: functions are bound and calls queued on the test
 * thread, then a second thread runs the loop until a queued item terminates it. Both result
 * vectors go without a lock because the join puts the loop thread's writes before the test's
 * reads. The other tests check how replies are encoded as JSON and which rectangle is picked for a
 * point.
 */
#include "platform/view_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorvanta::platform {
namespace {

TEST(ViewLoopTest, RunsWorkAndCallsInOrderOnTheLoopThreadUntilTerminated) {
  ViewLoop loop;
  std::vector<std::string> seen;
  ASSERT_TRUE(loop.Bind("Echo",
                        [&](const base::Json& args) -> Reply {
                          seen.push_back("call " + base::Write(args));
                          return args[0];
                        })
                  .ok());
  // An empty function is refused even under a valid name, and the first binding stays in force, as
  // the call below shows.
  EXPECT_FALSE(loop.Bind("Echo", nullptr).ok());
  EXPECT_FALSE(
      loop.Bind("two words", [](const base::Json&) -> Reply { return base::Json(nullptr); }).ok());
  EXPECT_EQ(loop.Names(), std::vector<std::string>{"Echo"});

  std::vector<std::string> replies;
  // Queued before the loop runs: kept until it starts.
  loop.Dispatch([&] { seen.emplace_back("work 1"); });
  loop.Call("Echo", base::Json::array({"a"}),
            [&](const Reply& r) { replies.push_back(EncodeReply(r)); });
  loop.Call("Missing", base::Json::array(),
            [&](const Reply& r) { replies.push_back(EncodeReply(r)); });
  loop.Dispatch([&] {
    seen.emplace_back("work 2");
    // Terminate belongs to the loop's own thread, so it is called from queued work; the item
    // queued behind this one is then dropped.
    loop.Terminate();
  });
  loop.Dispatch([&] { seen.emplace_back("after the end"); });
  std::thread runner([&] { loop.Run(); });
  runner.join();
  // Queued after the loop ended: never runs.
  loop.Dispatch([&] { seen.emplace_back("too late"); });
  EXPECT_EQ(seen, (std::vector<std::string>{"work 1", R"(call ["a"])", "work 2"}));
  EXPECT_EQ(replies, (std::vector<std::string>{
                         R"({"ok":true,"value":"a"})",
                         R"({"ok":false,"error":"Missing is not a bound function"})"}));
}

TEST(ViewLoopTest, RepliesReplaceInvalidUTF8) {
  EXPECT_EQ(EncodeReply(base::Json("ok\xC0\xAF")), R"({"ok":true,"value":"ok\ufffd\ufffd"})");
  EXPECT_EQ(EncodeReply(base::Error("bad \xFF byte")), R"({"ok":false,"error":"bad \ufffd byte"})");
  EXPECT_EQ(EncodeReply(base::Json(nullptr)), R"({"ok":true,"value":null})");
}

TEST(ViewLoopTest, NearestRectPrefersTheOneHoldingThePoint) {
  const std::vector<Rect> rects = {{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}};
  EXPECT_EQ(NearestRect(rects, {100, 100}), 0U);
  // The x of 1920 is the first rectangle's right edge and the second's left; right edges are
  // exclusive, so the second holds the point.
  EXPECT_EQ(NearestRect(rects, {1920, 5}), 1U);
  EXPECT_EQ(NearestRect(rects, {4000, 500}), 1U);
  EXPECT_EQ(NearestRect(rects, {-50, -50}), 0U);
  EXPECT_EQ(NearestRect({}, {0, 0}), std::nullopt);
}

}  // namespace
}  // namespace quorvanta::platform
