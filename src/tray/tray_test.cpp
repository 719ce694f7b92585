// The tray's own rules on the in-process notification area, where every click and every
// restart of the area is a step the test takes and waits for.
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory/memory_tray.h"

namespace quorvanta::tray {
namespace {

using platform::TrayIconEvent;
using platform::memory::MemoryTrayIcons;

class CollectingLogger : public base::PrintLogger {
 public:
  void Print(std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

bool WaitFor(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class TrayLogicTest : public ::testing::Test {
 protected:
  std::unique_ptr<Tray> MakeTray(std::function<void()> onOpen = nullptr) {
    if (!onOpen) {
      onOpen = [this] { ++opened_; };
    }
    return std::make_unique<Tray>(
        area_, std::move(onOpen), [this] { ++settings_; }, "Quorvanta v0.4.3.14", logger_);
  }

  MemoryTrayIcons area_;
  std::atomic<int> opened_{0};
  std::atomic<int> settings_{0};
  std::shared_ptr<CollectingLogger> logger_ = std::make_shared<CollectingLogger>();
};

TEST_F(TrayLogicTest, ShowsTheIconWithItsMenuAndRunsTheActions) {
  auto tray = MakeTray();
  ASSERT_TRUE(tray->Start().ok());
  const MemoryTrayIcons::Shown shown = area_.State();
  EXPECT_TRUE(shown.added);
  EXPECT_EQ(shown.title, "Quorvanta Tray");
  EXPECT_EQ(shown.tooltip, "Quorvanta v0.4.3.14");
  EXPECT_EQ(shown.imageWidth, 24);  // the image of the size the icon is made with
  EXPECT_EQ(shown.imageHeight, 24);

  area_.Click(TrayIconEvent::kContextMenu);
  const MemoryTrayIcons::Shown menu = area_.State();
  ASSERT_EQ(menu.menu.size(), 3u);
  EXPECT_EQ(menu.menu[0].Label, "Open");
  EXPECT_EQ(menu.menu[1].Label, "Settings");
  EXPECT_EQ(menu.menu[2].Label, "Quit");
  EXPECT_EQ(menu.defaultID, kOpenCommand);
  EXPECT_TRUE(area_.Choose(kSettingsCommand));
  area_.Click(TrayIconEvent::kContextMenu);
  EXPECT_TRUE(area_.Choose(kOpenCommand));
  area_.Click(TrayIconEvent::kDoubleClick);
  ASSERT_TRUE(WaitFor([&] { return opened_ == 2 && settings_ == 1; }));

  // After Quit the icon stays, but nothing acts any more.
  area_.Click(TrayIconEvent::kContextMenu);
  EXPECT_TRUE(area_.Choose(kQuitCommand));
  EXPECT_TRUE(tray->Quit().Closed());
  area_.Click(TrayIconEvent::kDoubleClick);
  area_.Click(TrayIconEvent::kContextMenu);
  EXPECT_FALSE(area_.Choose(kOpenCommand));  // no menu was shown
  area_.RestartArea();
  EXPECT_FALSE(area_.State().added);  // and a new area gets no icon
  EXPECT_TRUE(area_.State().exists);

  tray->Close();
  EXPECT_FALSE(area_.State().exists);
  EXPECT_EQ(opened_, 2);
  EXPECT_EQ(settings_, 1);
  tray->Close();
}

TEST_F(TrayLogicTest, ANewAreaGetsTheIconAgainAndAFailureIsOnlyLogged) {
  auto tray = MakeTray();
  ASSERT_TRUE(tray->Start().ok());
  area_.RestartArea();
  EXPECT_TRUE(area_.State().added);
  EXPECT_EQ(area_.State().adds, 2);

  area_.FailAdd(base::Error("no notification area"));
  area_.RestartArea();
  EXPECT_FALSE(area_.State().added);
  EXPECT_EQ(logger_->Lines(), std::vector<std::string>{"restore tray icon after tray host "
                                                       "restart: no notification area"});
  // The tray goes on without an icon, and the next area gets one.
  area_.FailAdd(std::nullopt);
  area_.RestartArea();
  EXPECT_TRUE(area_.State().added);
  area_.Click(TrayIconEvent::kDoubleClick);
  ASSERT_TRUE(WaitFor([&] { return opened_ == 1; }));
  tray->Close();
}

TEST_F(TrayLogicTest, AHostsOwnMenuAndActivationActAndHostChangesAreReported) {
  auto tray = MakeTray();
  std::vector<bool> reports;  // on the UI thread, read after the area's steps returned
  tray->OnHostChanged([&](bool present) { reports.push_back(present); });
  ASSERT_TRUE(area_.StartUI().ok());
  area_.SetHost(false);
  ASSERT_TRUE(tray->Start().ok());
  EXPECT_FALSE(tray->HostPresent());
  EXPECT_EQ(reports, std::vector<bool>{false});  // the first answer is reported during Start

  // The same menu, in order, for a host that shows it itself.
  const MemoryTrayIcons::Shown shown = area_.State();
  ASSERT_EQ(shown.hostMenu.size(), 3u);
  EXPECT_EQ(shown.hostMenu[0].ID, kOpenCommand);
  EXPECT_EQ(shown.hostMenu[0].Label, "Open");
  EXPECT_EQ(shown.hostMenu[1].Label, "Settings");
  EXPECT_EQ(shown.hostMenu[2].Label, "Quit");

  area_.SetHost(true);
  area_.SetHost(true);  // no change, no report
  EXPECT_TRUE(tray->HostPresent());
  area_.ChooseFromHostMenu(kSettingsCommand);
  area_.Click(TrayIconEvent::kActivate);
  ASSERT_TRUE(WaitFor([&] { return opened_ == 1 && settings_ == 1; }));
  area_.SetHost(false);
  area_.SetHost(true);
  EXPECT_EQ(reports, (std::vector<bool>{false, true, false, true}));

  area_.ChooseFromHostMenu(kQuitCommand);
  EXPECT_TRUE(tray->Quit().Closed());
  area_.Click(TrayIconEvent::kActivate);  // nothing acts after Quit
  area_.ChooseFromHostMenu(kOpenCommand);
  tray->Close();
  EXPECT_FALSE(tray->HostPresent());
  EXPECT_EQ(opened_, 1);
  EXPECT_EQ(settings_, 1);
}

TEST_F(TrayLogicTest, AFailedStartClosesTheTray) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"no UI thread", [&] { area_.FailStartUI(base::Error("open display: no display")); },
       "open display: no display"},
      {"no icon", [&] { area_.FailAdd(base::Error("no room")); }, "no room"},
  };
  for (const auto& c : cases) {
    area_.FailStartUI(std::nullopt);
    area_.FailAdd(std::nullopt);
    c.arrange();
    auto tray = MakeTray();
    const base::Status st = tray->Start();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_FALSE(area_.State().exists) << c.name;
    EXPECT_EQ(tray->Start().error().Message(), "tray has already been closed") << c.name;
    tray->Close();
    tray->Close();
  }
}

TEST_F(TrayLogicTest, CloseWaitsForTheRunningActions) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> running{false};
  std::atomic<bool> finished{false};
  auto tray = MakeTray([&] {
    running = true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    finished = true;
  });
  ASSERT_TRUE(tray->Start().ok());
  area_.Click(TrayIconEvent::kDoubleClick);
  ASSERT_TRUE(WaitFor([&] { return running.load(); }));

  std::atomic<bool> finishedWhenClosed{false};
  std::thread closer([&] {
    tray->Close();
    finishedWhenClosed = finished.load();
  });
  // The icon goes at once; only the action is waited for.
  ASSERT_TRUE(WaitFor([&] { return !area_.State().exists; }));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  closer.join();
  EXPECT_TRUE(finishedWhenClosed);
}

// Open (from the menu, a double click or a host's activation) and Settings each run one at a
// time: chosen while it runs, it runs once more afterwards, however often it was chosen.
TEST_F(TrayLogicTest, AnActionChosenWhileItRunsRunsOnceMoreAfterIt) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  auto tray = MakeTray([&] {
    if (++started == 1) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
  });
  ASSERT_TRUE(tray->Start().ok());
  area_.ChooseFromHostMenu(kOpenCommand);
  ASSERT_TRUE(WaitFor([&] { return started == 1; }));
  for (int i = 0; i < 20; ++i) {
    area_.ChooseFromHostMenu(kOpenCommand);
    area_.Click(TrayIconEvent::kActivate);
    area_.Click(TrayIconEvent::kDoubleClick);
  }
  // Settings is an action of its own.
  area_.ChooseFromHostMenu(kSettingsCommand);
  ASSERT_TRUE(WaitFor([&] { return settings_ == 1; }));
  EXPECT_EQ(started, 1);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitFor([&] { return started == 2; }));
  tray->Close();
  EXPECT_EQ(started, 2);
}

TEST_F(TrayLogicTest, CloseDuringStartEndsTheStart) {
  // The UI thread is held while Start waits for it, until Close has come as well.
  ASSERT_TRUE(area_.StartUI().ok());
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ASSERT_TRUE(area_.PostUI([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  }));
  ASSERT_TRUE(WaitFor([&] { return area_.Pending() == 0; }));  // the hold has begun
  auto tray = MakeTray();
  std::optional<base::Status> started;
  std::thread starter([&] { started = tray->Start(); });
  ASSERT_TRUE(WaitFor([&] { return area_.Pending() == 1; }));  // Start waits for the UI thread
  std::thread closer([&] { tray->Close(); });
  ASSERT_TRUE(WaitFor([&] { return area_.Pending() == 2; }));  // and so does Close
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  starter.join();
  closer.join();
  ASSERT_TRUE(started.has_value());
  ASSERT_FALSE(started->ok());
  EXPECT_EQ(started->error().Message(), "tray has already been closed");
  EXPECT_EQ(area_.State().adds, 0);  // the icon was never shown
  EXPECT_EQ(tray->Start().error().Message(), "tray has already been closed");
}

TEST_F(TrayLogicTest, CloseBeforeOrWithoutTheUIThread) {
  // Never started: Close returns at once, and the tray cannot start any more.
  auto unused = MakeTray();
  unused->Close();
  EXPECT_EQ(unused->Start().error().Message(), "tray has already been closed");

  // A UI thread that ended before Close leaves nothing to wait for.
  auto tray = MakeTray();
  ASSERT_TRUE(tray->Start().ok());
  area_.StopUI();
  tray->Close();
  tray->Close();
}

TEST(TooltipTest, KeepsWhatTheNotificationAreaHolds) {
  struct Case {
    std::string tooltip;
    std::string want;
  };
  const std::string a126(126, 'a');
  const Case cases[] = {
      {"Quorvanta v0.4.3.14", "Quorvanta v0.4.3.14"},
      {std::string(127, 'x'), std::string(127, 'x')},
      {std::string(200, 'x'), std::string(127, 'x')},
      // "é" is one UTF-16 unit; "😀" two, and it does not fit after 126 units.
      {a126 + "é" + "b", a126 + "é"},
      {a126 + "\xF0\x9F\x98\x80", a126},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tooltipText(c.tooltip), c.want) << c.tooltip.size();
  }
}

}  // namespace
}  // namespace quorvanta::tray
