// The start-up window on the in-process window system: its readiness, and the user's close
// against the program's in both orders.
#include "window/startup_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "platform/memory/memory_windows.h"
#include "webassets/webassets.h"
#include "window/testing/harness.h"

namespace quorvanta::window {
namespace {

using app::testing::Eventually;
using platform::memory::MemoryWebView;
using platform::memory::MemoryWindowSystem;
using testing::Args;
using testing::Await;
using testing::Shown;

// Plays the page's part against a real StartupWindow. The member order matters: started_ is
// destroyed first, and a future from std::async blocks there until Start has returned, so window_
// is still alive for it; window_ in turn goes before the window system, log and counter it refers
// to.
class StartupWindowTest : public ::testing::Test {
 protected:
  // Starts the window and waits until its page is loaded.
  std::shared_ptr<MemoryWebView> Begin() {
    // Start returns only after a report, which the test itself must trigger through the page, so
    // it needs another thread.
    started_ = std::async(std::launch::async, [&] { return window_.Start(); });
    return windows_.WaitForPage("Quorvanta");
  }
  // Takes the result out of the future, so it works once for each started window.
  base::Status Started() {
    if (started_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return base::Error("Start did not return");
    }
    return started_.get();
  }

  MemoryWindowSystem windows_;
  app::testing::Log log_;
  std::atomic<int> userCloses_{0};
  StartupWindow window_{windows_, [this] { ++userCloses_; }, log_};
  std::future<base::Status> started_;
};

TEST_F(StartupWindowTest, ShowsItselfWhenThePageIsReady) {
  auto view = Begin();
  ASSERT_NE(view, nullptr);
  const platform::WindowHandle hwnd = view->Handle();
  // A copy of the state at this moment; later checks must call Record again to see a change.
  auto r = windows_.Record(hwnd);
  EXPECT_FALSE(r.Visible) << "hidden until the page is ready";
  EXPECT_EQ(r.HTML, webassets::StartupPage());
  EXPECT_EQ(r.Width, 420);
  EXPECT_EQ(r.Height, 190);
  EXPECT_FALSE(r.Frame.Resizable);
  EXPECT_EQ(view->Names(), (std::vector<std::string>{"StartupReady", "WindowClose", "WindowDrag"}));
  // The binding replies with JSON null, which Shown writes as the text "null"; a failed or missing
  // reply would begin with "error: ".
  EXPECT_EQ(Shown(Await(view->Call("StartupReady", Args({})))), "null");
  EXPECT_TRUE(Started().ok());
  EXPECT_TRUE(windows_.Record(hwnd).Visible);
  EXPECT_EQ(windows_.Foreground(), hwnd);
  // Again: shown again, nothing more reported.
  windows_.ShowWindow(hwnd, platform::ShowCommand::kHide);
  EXPECT_EQ(Shown(Await(view->Call("StartupReady", Args({})))), "null");
  EXPECT_TRUE(windows_.Record(hwnd).Visible);
  EXPECT_EQ(Shown(Await(view->Call("WindowDrag", Args({})))), "null");
  EXPECT_EQ(windows_.Record(hwnd).Moves, 1);
  window_.Close();
  // No polling needed: Close waits for the done signal, which run closes only after destroying the
  // view.
  EXPECT_FALSE(windows_.Record(hwnd).Alive);
  EXPECT_FALSE(window_.WasClosedByUser());
  EXPECT_EQ(userCloses_, 0);
}

TEST_F(StartupWindowTest, AUserCloseFirstCountsAndTheProgramsCloseReturnsOnceItIsGone) {
  auto view = Begin();
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(Shown(Await(view->Call("StartupReady", Args({})))), "null");
  ASSERT_TRUE(Started().ok());
  // Alt+F4 or the window manager's close: the frame's close handler.
  windows_.PostClose(view->Handle());
  // Polled, unlike after a direct Close, because the user's close is carried out on a separate
  // task.
  ASSERT_TRUE(Eventually([&] { return !windows_.Record(view->Handle()).Alive; }));
  EXPECT_EQ(userCloses_, 1);
  EXPECT_TRUE(window_.WasClosedByUser());
  // finished is already true and userClosed is not touched, so the user's close still counts and
  // the callback does not run again.
  window_.Close();
  EXPECT_TRUE(window_.WasClosedByUser());
  EXPECT_EQ(userCloses_, 1);
}

TEST_F(StartupWindowTest, TheProgramsCloseFirstLeavesALateClickUnreported) {
  auto view = Begin();
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(Shown(Await(view->Call("StartupReady", Args({})))), "null");
  ASSERT_TRUE(Started().ok());
  // The click is queued behind the close: the window is finished when it runs.
  view->Dispatch([] {});
  window_.Close();
  // The window is already destroyed here. Even if the close handler ran, finishByUser would return
  // false and leave the counter at 0.
  windows_.PostClose(view->Handle());
  EXPECT_FALSE(window_.WasClosedByUser());
  EXPECT_EQ(userCloses_, 0);
  EXPECT_FALSE(windows_.Record(view->Handle()).Alive);
}

TEST_F(StartupWindowTest, AUserCloseBeforeThePageIsReadyEndsStart) {
  auto view = Begin();
  ASSERT_NE(view, nullptr);
  // The handler marks the user close and runs the callback before it replies, so the flag and the
  // counter are settled once the reply is in. Start still waits: its error comes when the loop has
  // ended and run calls end.
  EXPECT_EQ(Shown(Await(view->Call("WindowClose", Args({})))), "null");
  base::Status st = Started();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "startup window closed before it was ready");
  EXPECT_TRUE(window_.WasClosedByUser());
  EXPECT_EQ(userCloses_, 1);
  window_.Close();
}

TEST_F(StartupWindowTest, TheProgramsCloseDuringStartEndsIt) {
  // Holds run inside CreateWebView, where closeUI_ is not set yet. Close may overtake the release
  // or fall behind it, and the outcome is the same: either run sees the finished flag and closes
  // the window itself, or Close finds closeUI_.
  windows_.BlockCreate();
  started_ = std::async(std::launch::async, [&] { return window_.Start(); });
  ASSERT_TRUE(windows_.WaitCreateBlocked());
  auto closed = std::async(std::launch::async, [&] { window_.Close(); });
  windows_.ReleaseCreate();
  base::Status st = Started();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "startup window closed before it was ready");
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(window_.WasClosedByUser());
}

// Each case breaks one step of run and expects that step's own message, not the general "closed
// before it was ready" that end reports afterwards.
TEST(StartupWindowFailureTest, StartReportsEachFailureAndCloseReturnsAtOnce) {
  struct Case {
    std::function<void(MemoryWindowSystem&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {[](MemoryWindowSystem& w) { w.FailCreate(true); },
       "failed to create startup WebView2 window"},
      {[](MemoryWindowSystem& w) { w.FailBind("StartupReady", "refused"); },
       "create startup ready binding: refused"},
      {[](MemoryWindowSystem& w) { w.FailBind("WindowClose", "refused"); },
       "create startup close binding: refused"},
      {[](MemoryWindowSystem& w) { w.FailBind("WindowDrag", "refused"); },
       "create startup drag binding: refused"},
      {[](MemoryWindowSystem& w) { w.FailNextFrame("no frame"); },
       "failed to apply custom frame: no frame"},
  };
  for (const Case& c : cases) {
    MemoryWindowSystem windows;
    c.arrange(windows);
    app::testing::Log log;
    // An empty callback is allowed; notifyUserClose tests it before the call.
    StartupWindow window(windows, nullptr, log);
    base::Status st = window.Start();
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error().Message(), c.error);
    // Start may return while run is still cleaning up, since the report comes before the done
    // signal. The first Close waits for that signal, the second finds its work done.
    window.Close();
    window.Close();
    EXPECT_FALSE(window.WasClosedByUser());
  }
  // A failing icon is only a warning.
  MemoryWindowSystem windows;
  windows.FailIcon("no icon file");
  app::testing::Log log;
  StartupWindow window(windows, nullptr, log);
  auto started = std::async(std::launch::async, [&] { return window.Start(); });
  auto view = windows.WaitForPage("Quorvanta");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(Shown(Await(view->Call("StartupReady", Args({})))), "null");
  EXPECT_TRUE(started.get().ok());
  // The icon is set before the page is loaded, so the warning is already logged by the time the
  // page can answer.
  EXPECT_TRUE(log.Has("startup window taskbar icon was not set: no icon file"));
  window.Close();
}

}  // namespace
}  // namespace quorvanta::window
