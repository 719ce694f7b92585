// The quick-translation popup on the in-process window system.
#include "window/popup.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory/memory_windows.h"
#include "window/bridge.h"
#include "window/host.h"
#include "window/testing/harness.h"

namespace quorvanta::window {
namespace {

using platform::Point;
using platform::Rect;
using platform::memory::MemoryWindowSystem;

TEST(PopupPositionTest, KeepsThePopupInsideTheWorkAreaNearTheCursor) {
  struct Case {
    Point cursor;
    Rect area;
    int width;
    int height;
    Point want;
  };
  const Rect screen{0, 0, 1920, 1040};
  // Two rows worked through. For (1385, 661), 1385 + 520 + 16 is 1921, past 1920, so x is 1920 -
  // 520 = 1400; 661 + 360 + 20 is 1041, past 1040, so y is 661 - 360 - 16 = 285. For (-100, -50)
  // the right and bottom edges are 0, and both are passed, so x is 0 - 520 = -520 and y is -50 -
  // 360 - 16 = -426.
  const Case cases[] = {
      {{500, 400}, screen, 520, 360, {516, 420}},     // right of and below the cursor
      {{1800, 400}, screen, 520, 360, {1400, 420}},   // flush with the right edge
      {{500, 900}, screen, 520, 360, {516, 524}},     // above the cursor
      {{1384, 660}, screen, 520, 360, {1400, 680}},   // exactly fits: stays right, below
      {{1385, 661}, screen, 520, 360, {1400, 285}},   // one pixel more: moves
      {{100, 100}, screen, 2000, 360, {0, 120}},      // wider than the work area
      {{100, 300}, screen, 520, 1100, {116, 0}},      // taller than the space above
      {{0, 0}, screen, 520, 360, {16, 20}},           // top-left corner
      {{1919, 1039}, screen, 520, 360, {1400, 663}},  // bottom-right corner
      {{-1500, -300}, {-1920, -1080, 0, 0}, 520, 360, {-1484, -676}},  // monitor left and above
      {{-100, -50}, {-1920, -1080, 0, 0}, 520, 360, {-520, -426}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PopupPosition(c.cursor, c.area, c.width, c.height), c.want)
        << "cursor " << c.cursor.X << "," << c.cursor.Y << " size " << c.width << "x" << c.height;
  }
}

class PopupTest : public ::testing::Test {
 protected:
  // The positions expected below are worked out from 520x360. The second work area begins at x =
  // 1920, so a position tells which monitor was used.
  void SetUp() override {
    c_.cfg.UI.PopupWidth = 520;
    c_.cfg.UI.PopupHeight = 360;
    windows_.AddWorkArea({0, 0, 1920, 1040});
    windows_.AddWorkArea({1920, 0, 3840, 1080});
  }
  testing::Components c_;
  MemoryWindowSystem windows_;
};

TEST_F(PopupTest, StartsHiddenWithItsPageFramedAndBound) {
  Popup popup(windows_, c_.cfg, "<p>page</p>", c_.service, c_.clip, c_.log);
  EXPECT_EQ(popup.String(), "popup(520x360)");
  ASSERT_TRUE(popup.Start().ok());
  auto view = windows_.WaitForPage("Quick Translation");
  ASSERT_NE(view, nullptr);
  platform::memory::WindowRecord r = windows_.Record(view->Handle());
  EXPECT_FALSE(r.Visible);
  EXPECT_EQ(r.HTML, "<p>page</p>");
  EXPECT_EQ(r.Width, 520);
  EXPECT_EQ(r.Height, 360);
  EXPECT_TRUE(r.Options.Center);
  EXPECT_TRUE(r.Options.AutoFocus);
  EXPECT_FALSE(r.Options.Debug);
  EXPECT_TRUE(r.IconSet);
  EXPECT_EQ(r.IconSizes, (std::vector<std::pair<int, int>>{{32, 32}, {16, 16}}));
  ASSERT_TRUE(r.Framed);
  // The smallest size comes from constants in the popup's code, not from the configured size.
  EXPECT_EQ(r.Frame.MinWidth, 320);
  EXPECT_EQ(r.Frame.MinHeight, 240);
  EXPECT_TRUE(r.Frame.Resizable);
  popup.Close();
  // No polling is needed: Close has waited for the task, which destroys the window before it
  // signals its end.
  EXPECT_FALSE(windows_.Record(view->Handle()).Alive);
}

TEST_F(PopupTest, ShowPlacesAndRaisesWhileUpdateOnlyPushes) {
  // Has to be set before the popup is built, since the popup keeps its own copy of the config.
  c_.cfg.UI.AlwaysOnTopPopup = false;
  Popup popup(windows_, c_.cfg, "<p>page</p>", c_.service, c_.clip, c_.log);
  // Before the popup runs a state is only stored; the page reads it when it loads.
  app::PopupState early{"ru", "en", "", "", true, ""};
  popup.Update(early);
  ASSERT_TRUE(popup.Start().ok());
  auto view = windows_.WaitForPage("Quick Translation");
  ASSERT_NE(view, nullptr);
  // Asks as the page would. The answer must be the state stored before there was any window.
  EXPECT_EQ(testing::Shown(testing::Await(view->Call("GetPopupState", testing::Args({})))),
            base::Write(app::ToJson(early)));

  windows_.SetCursor(Point{2000, 900});  // on the second monitor, near its bottom
  app::PopupState shown{"ru", "en", "ru", "", true, ""};
  popup.Show(shown, {555, true});
  auto r = windows_.Record(view->Handle());
  EXPECT_TRUE(r.Visible);
  // x is 2000 + 16. 900 + 360 + 20 is 1280, past this monitor's bottom of 1080, so y is 900 - 360
  // - 16 = 524.
  EXPECT_EQ(r.Position, (Point{2016, 524}));
  EXPECT_FALSE(r.Topmost);
  EXPECT_EQ(windows_.Foreground(), view->Handle());
  EXPECT_EQ(r.RaiseTimes, std::vector<uint32_t>{555}) << "raised with the press's time";
  // A single script is expected: the early state was stored while there was no view, so nothing
  // was dispatched for it.
  EXPECT_EQ(windows_.WaitForScripts(view->Handle(), 1),
            std::vector<std::string>{PopupEventScript(app::ToJson(shown))});

  popup.Hide();
  // The cursor moves away first, so an Update that placed the popup would be noticed: it would go
  // to (26, 30).
  windows_.SetCursor(Point{10, 10});
  app::PopupState updated{"ru", "en", "ru", "hello", false, ""};
  popup.Update(updated);
  r = windows_.Record(view->Handle());
  EXPECT_FALSE(r.Visible);
  EXPECT_EQ(r.Position, (Point{2016, 524})) << "Update neither moves nor shows";
  EXPECT_EQ(windows_.WaitForScripts(view->Handle(), 2).back(),
            PopupEventScript(app::ToJson(updated)));
  EXPECT_EQ(popup.State(), updated);
  popup.Close();
}

TEST_F(PopupTest, AShowWithoutActivationLeavesTheFocusWhereItIs) {
  Popup popup(windows_, c_.cfg, "<p>page</p>", c_.service, c_.clip, c_.log);
  ASSERT_TRUE(popup.Start().ok());
  auto view = windows_.WaitForPage("Quick Translation");
  ASSERT_NE(view, nullptr);
  // Another window, made last, has the focus.
  auto other = windows_.CreateWebView(WindowOptions("Editor", 300, 200));
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(windows_.Foreground(), (*other)->Handle());
  windows_.SetCursor(Point{500, 400});
  app::PopupState busy{"", "", "", "", false, "hotkey replacement is already in progress"};
  popup.Show(busy, {900, false});
  auto r = windows_.Record(view->Handle());
  EXPECT_TRUE(r.Visible);
  EXPECT_EQ(r.Position, (Point{516, 420}));
  // AlwaysOnTopPopup is left as the fixture's config has it; a popup shown without activation is
  // placed with that setting too.
  EXPECT_TRUE(r.Topmost);
  // Visible and topmost does not mean raised: no raise may be requested, and the editor window
  // stays in the foreground.
  EXPECT_EQ(r.Raised, 0);
  EXPECT_EQ(windows_.Foreground(), (*other)->Handle());
  EXPECT_EQ(windows_.WaitForScripts(view->Handle(), 1).back(), PopupEventScript(app::ToJson(busy)));
  popup.Close();
}

TEST_F(PopupTest, ThePageReceivesStatesInStoringOrder) {
  Popup popup(windows_, c_.cfg, "<p>page</p>", c_.service, c_.clip, c_.log);
  ASSERT_TRUE(popup.Start().ok());
  auto view = windows_.WaitForPage("Quick Translation");
  ASSERT_NE(view, nullptr);
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  threads.reserve(2);
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The number carries its writer: thread 0 stores 0 to 199 and thread 1 stores 1000 to
        // 1199, so 1007 is step 7 of thread 1.
        popup.Update({"ru", "en", "", std::to_string(t * 1000 + i), true, ""});
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // Update returns before its script has run on the popup's thread, so the test waits for all 400.
  auto scripts = windows_.WaitForScripts(view->Handle(), 2 * kPerThread);
  ASSERT_EQ(scripts.size(), 2U * kPerThread);
  // Each thread's states arrive in its order, and the last one shown is the one stored last.
  int last[2] = {-1, -1};
  for (const std::string& script : scripts) {
    // 18 is the length of the searched text with its quotes and colon, so the number starts right
    // there, and stoi stops at the closing quote.
    size_t at = script.find("\"translatedText\":\"") + 18;
    int n = std::stoi(script.substr(at));
    // Each thread has 200 steps, so strictly rising steps over 400 scripts also rule out a lost or
    // repeated state.
    EXPECT_GT(n % 1000, last[n / 1000]);
    last[n / 1000] = n % 1000;
  }
  // How the two threads interleave is not known beforehand, but the last script must match the
  // stored state. Dispatching after the lock was released could break this.
  EXPECT_EQ(scripts.back(), PopupEventScript(app::ToJson(popup.State())));
  popup.Close();
}

TEST_F(PopupTest, StartFailuresAndCloses) {
  {
    // Closing a popup that never started returns at once, as does a second close.
    Popup popup(windows_, c_.cfg, "", c_.service, c_.clip, c_.log);
    // No signal exists before Start, so there is nothing to wait for.
    popup.Close();
    popup.Close();
  }
  struct Case {
    const char* what;
    std::function<void(MemoryWindowSystem&)> arrange;
    std::string error;
  };
  // The cases follow the order of run(): creating the view, binding its functions, applying the
  // frame. Each error must come back from Start.
  const Case cases[] = {
      {"no web view", [](MemoryWindowSystem& w) { w.FailCreate(true); },
       "failed to create popup WebView2"},
      {"binding", [](MemoryWindowSystem& w) { w.FailBind("GetConfig", "refused"); },
       "create binding GetConfig: refused"},
      {"frame", [](MemoryWindowSystem& w) { w.FailNextFrame("no frame"); },
       "failed to apply custom frame: no frame"},
  };
  for (const Case& c : cases) {
    // A new window system for each case keeps one arranged failure out of the next.
    MemoryWindowSystem windows;
    c.arrange(windows);
    Popup popup(windows, c_.cfg, "<p>page</p>", c_.service, c_.clip, c_.log);
    base::Status st = popup.Start();
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().Message(), c.error);
    popup.Close();       // the task has ended: returns at once
    popup.Show({}, {});  // only stores the state
    // When creation fails there may be no view to look at. In the other cases it was made and must
    // be destroyed again, with no page in it, since the page is loaded only after binding and
    // framing succeed.
    if (auto view = windows.View("Quick Translation")) {
      EXPECT_FALSE(windows.Record(view->Handle()).Alive) << c.what;
      EXPECT_TRUE(windows.Record(view->Handle()).HTML.empty()) << c.what;
    }
  }
}

TEST_F(PopupTest, CloseDuringStartEndsThePopup) {
  Popup popup(windows_, c_.cfg, "<p>page</p>", c_.service, c_.clip, c_.log);
  // Holds the creation back, so that Close arrives while there is no view it could terminate.
  windows_.BlockCreate();
  auto started = std::async(std::launch::async, [&] { return popup.Start(); });
  ASSERT_TRUE(windows_.WaitCreateBlocked());
  auto closed = std::async(std::launch::async, [&] { popup.Close(); });
  // Close has marked the popup closing before the window exists.
  EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  windows_.ReleaseCreate();
  // Start still succeeds, because run() only queues the termination and reports ready before its
  // loop begins.
  EXPECT_TRUE(started.get().ok());
  // If run() did not look at the closing flag, nothing would end the loop and this wait would run
  // out; the ten seconds are only a bound for that.
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto view = windows_.View("Quick Translation");
  ASSERT_NE(view, nullptr);
  EXPECT_FALSE(windows_.Record(view->Handle()).Alive);
  // The signal is closed by now, so this further call does not block.
  popup.Close();
}

}  // namespace
}  // namespace quorvanta::window
