// The tray on a real X11 desktop: Xvfb with openbox, trayer as the XEmbed tray host or the
// watcher and tray bar of a StatusNotifierItem desktop on a session bus of the test's own, and
// xdotool as the user's mouse. Each test runs in a process of its own (the GTK thread starts
// once).
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/writers.h"
#include "platform/linux/gtk_thread.h"
#include "platform/linux/tray_icon.h"
#include "platform/process.h"

// Last: Xlib defines macros (None, Status) that other headers use as names.
#include "platform/linux/testing/screen.h"
#include "platform/linux/testing/status_notifier_host.h"
#include "platform/linux/testing/xserver.h"
#undef Status

namespace quorvanta::tray {
namespace {

using platform::linux_x11::GtkThread;
using platform::linux_x11::testing::Child;
using platform::linux_x11::testing::FindProgram;
using platform::linux_x11::testing::Geometry;
using platform::linux_x11::testing::Screen;
using platform::linux_x11::testing::StatusNotifierHost;
using platform::linux_x11::testing::WaitFor;
using platform::linux_x11::testing::XServer;

// What a tray reports of its host, in order.
class HostReports {
 public:
  explicit HostReports(Tray& tray) {
    tray.OnHostChanged([this](bool present) {
      std::lock_guard lock(mu_);
      reports_.push_back(present);
    });
  }
  std::vector<bool> operator()() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::vector<bool> reports_;
};

// Counts the calls of a callback.
struct Counter {
  std::atomic<int> calls{0};
  std::function<void()> Callback() {
    return [this] { ++calls; };
  }
};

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

// Runs xdotool to its end.
void Xdotool(const std::vector<std::string>& args) {
  base::testing::CollectingWriter out;
  platform::ProcessOptions options;
  options.Program = FindProgram("xdotool");
  options.Args = args;
  options.Output = &out;
  auto child = platform::ChildProcess::Start(options);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  ASSERT_TRUE((*child)->Wait().ok()) << out.Text();
}

void ClickAt(int x, int y, const std::string& button, int repeat = 1) {
  // The server handles the test's events in order: the click lands where the pointer went.
  Xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "--repeat",
           std::to_string(repeat), "--delay", "80", button});
}

// Xvfb with openbox, the tray's display; the tray host is started by each test.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.Display().empty()) << "Xvfb did not start";
    setenv("DISPLAY", server_.Display().c_str(), 1);
    ASSERT_TRUE(server_.WaitForWindowManager());
    screen_ = std::make_unique<Screen>(server_.Display());
    ASSERT_TRUE(screen_->Open());
  }
  // GDK ends the process when its display goes away under it, so GTK stops first.
  void TearDown() override { GtkThread::Stop(); }

  // Starts trayer at the top left of the screen and waits until it owns the selection.
  void StartHost() {
    host_.reset();
    host_ = std::make_unique<Child>(
        std::vector<std::string>{"trayer", "--edge", "top", "--align", "left", "--widthtype",
                                 "request", "--height", "32", "--SetPartialStrut", "false"},
        server_.Env());
    ASSERT_TRUE(WaitFor([&] { return screen_->TrayHostRunning(); }));
  }
  void StopHost() {
    host_.reset();
    ASSERT_TRUE(WaitFor([&] { return !screen_->TrayHostRunning(); }));
  }

  std::unique_ptr<Tray> MakeTray() {
    return std::make_unique<Tray>(platform::linux_x11::GtkTrayIcons(), opened_.Callback(),
                                  settings_.Callback(), "Quorvanta v0.4.3.14", logger_);
  }

  // Right-clicks the icon and picks the menu item at this place (0 Open, 1 Settings, 2 Quit):
  // the icon the tray host embedded, or the one a StatusNotifierItem host drew.
  void ChooseFromMenu(int item, StatusNotifierHost* host = nullptr) {
    std::optional<Geometry> icon;
    ASSERT_TRUE(WaitFor([&] {
      icon = host != nullptr ? host->SettledIcon(*screen_) : screen_->SettledTrayIcon(kWindowTitle);
      return icon.has_value();
    }));
    ClickAt(icon->x + icon->width / 2, icon->y + icon->height / 2, "3");
    std::optional<Geometry> menu;
    ASSERT_TRUE(WaitFor([&] { return (menu = screen_->PopupMenu()).has_value(); }));
    // Three items of one height fill the menu.
    ClickAt(menu->x + menu->width / 2, menu->y + menu->height * (2 * item + 1) / 6, "1");
    ASSERT_TRUE(WaitFor([&] { return !screen_->PopupMenu().has_value(); }));
  }

  XServer server_;
  std::unique_ptr<Screen> screen_;
  std::unique_ptr<Child> host_;
  Counter opened_;
  Counter settings_;
  std::shared_ptr<CollectingLogger> logger_ = std::make_shared<CollectingLogger>();
};

TEST_F(TrayTest, TheEmbeddedIconsMenuAndDoubleClickAct) {
  StartHost();
  auto tray = MakeTray();
  ASSERT_TRUE(tray->Start().ok());
  ASSERT_TRUE(tray->Start().ok());  // a second start does nothing
  std::optional<Geometry> icon;
  ASSERT_TRUE(WaitFor([&] { return (icon = screen_->TrayIcon(kWindowTitle)).has_value(); }));
  EXPECT_GE(icon->width, 16);

  ChooseFromMenu(1);
  ASSERT_TRUE(WaitFor([&] { return settings_.calls == 1; }));
  ChooseFromMenu(0);
  ASSERT_TRUE(WaitFor([&] { return opened_.calls == 1; }));
  ClickAt(icon->x + icon->width / 2, icon->y + icon->height / 2, "1", 2);
  ASSERT_TRUE(WaitFor([&] { return opened_.calls == 2; }));
  EXPECT_FALSE(tray->Quit().Closed());
  ChooseFromMenu(2);
  EXPECT_TRUE(tray->Quit().WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  // Quit leaves the icon until Close, which takes it away.
  EXPECT_TRUE(screen_->TrayIcon(kWindowTitle).has_value());
  tray->Close();
  EXPECT_TRUE(WaitFor([&] { return !screen_->Exists(kWindowTitle); }));
  tray->Close();
  EXPECT_EQ(opened_.calls, 2);
  EXPECT_EQ(settings_.calls, 1);
  EXPECT_TRUE(logger_->Lines().empty());
}

TEST_F(TrayTest, TheIconWaitsForATrayHostAndComesBackWithANewOne) {
  // No tray host yet: the tray starts and its icon waits.
  ASSERT_FALSE(screen_->TrayHostRunning());
  auto tray = MakeTray();
  ASSERT_TRUE(tray->Start().ok());
  EXPECT_FALSE(screen_->TrayIcon(kWindowTitle).has_value());
  StartHost();
  ASSERT_TRUE(WaitFor([&] { return screen_->TrayIcon(kWindowTitle).has_value(); }));

  // The host goes away, and a new one takes over.
  StopHost();
  EXPECT_FALSE(screen_->TrayIcon(kWindowTitle).has_value());
  StartHost();
  ASSERT_TRUE(WaitFor([&] { return screen_->TrayIcon(kWindowTitle).has_value(); }));
  ChooseFromMenu(0);
  ASSERT_TRUE(WaitFor([&] { return opened_.calls == 1; }));
  tray->Close();
  EXPECT_TRUE(WaitFor([&] { return !screen_->Exists(kWindowTitle); }));
}

// A desktop of StatusNotifierItem hosts: the icon goes to the watcher's host while there is one,
// to the XEmbed tray while there is none, and says when no host at all shows it.
TEST_F(TrayTest, TheIconGoesToAStatusNotifierHostAndBackToTheTray) {
  StatusNotifierHost sni(server_.Env());
  ASSERT_FALSE(sni.Address().empty()) << "dbus-daemon did not start";
  setenv("DBUS_SESSION_BUS_ADDRESS", sni.Address().c_str(), 1);
  auto tray = MakeTray();
  HostReports reported(*tray);

  // No host of either kind: the icon waits, and says so.
  ASSERT_TRUE(tray->Start().ok());
  EXPECT_FALSE(tray->HostPresent());
  EXPECT_EQ(reported(), std::vector<bool>{false});

  // A watcher and its host come: the host draws the icon, shows its menu and activates it.
  ASSERT_TRUE(sni.Start());
  ASSERT_TRUE(WaitFor([&] { return tray->HostPresent(); }));
  EXPECT_EQ(sni.ItemProperty("ToolTip"), "(<('', @a(iiay) [], 'Quorvanta v0.4.3.14', '')>,)");
  EXPECT_EQ(sni.ItemProperty("ItemIsMenu"), "(<false>,)");
  ChooseFromMenu(1, &sni);
  ASSERT_TRUE(WaitFor([&] { return settings_.calls == 1; }));
  std::optional<Geometry> icon;
  ASSERT_TRUE(WaitFor([&] { return (icon = sni.SettledIcon(*screen_)).has_value(); }));
  EXPECT_GE(icon->width, 16);
  ClickAt(icon->x + icon->width / 2, icon->y + icon->height / 2, "1");
  ASSERT_TRUE(WaitFor([&] { return opened_.calls == 1; }));
  ChooseFromMenu(0, &sni);
  ASSERT_TRUE(WaitFor([&] { return opened_.calls == 2; }));
  EXPECT_FALSE(screen_->Exists(kWindowTitle));  // no window of its own meanwhile

  // The XEmbed tray comes as well, and the watcher goes: the icon moves into the tray, which
  // is a host all along.
  StartHost();
  ASSERT_TRUE(sni.Stop());
  ASSERT_TRUE(WaitFor([&] { return screen_->TrayIcon(kWindowTitle).has_value(); }));
  ChooseFromMenu(0);
  ASSERT_TRUE(WaitFor([&] { return opened_.calls == 3; }));

  // A watcher comes back: the icon leaves the tray for it.
  ASSERT_TRUE(sni.Start());
  ASSERT_TRUE(WaitFor([&] { return !screen_->Exists(kWindowTitle); }));
  ChooseFromMenu(0, &sni);
  ASSERT_TRUE(WaitFor([&] { return opened_.calls == 4; }));

  // Both go: no host shows the icon.
  StopHost();
  ASSERT_TRUE(sni.Stop());
  ASSERT_TRUE(WaitFor([&] { return !tray->HostPresent(); }));
  EXPECT_EQ(reported(), (std::vector<bool>{false, true, false}));

  // And the first host to come takes it: Quit from its menu.
  ASSERT_TRUE(sni.Start());
  ChooseFromMenu(2, &sni);
  EXPECT_TRUE(tray->Quit().WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  tray->Close();
  EXPECT_TRUE(WaitFor([&] { return sni.Items() == "(<@as []>,)"; }));
  EXPECT_EQ(reported(), (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(opened_.calls, 4);
  EXPECT_EQ(settings_.calls, 1);
  EXPECT_TRUE(logger_->Lines().empty());
}

// A watcher alone (one that runs outside its desktop, or whose bar has ended) draws nothing: the
// icon is registered with it but counts as shown only while the watcher reports a host, and stays
// in the XEmbed tray, or says that no host shows it, meanwhile.
TEST_F(TrayTest, AStatusNotifierWatcherWithoutAHostIsNoHost) {
  StatusNotifierHost sni(server_.Env());
  ASSERT_FALSE(sni.Address().empty()) << "dbus-daemon did not start";
  setenv("DBUS_SESSION_BUS_ADDRESS", sni.Address().c_str(), 1);
  auto tray = MakeTray();
  HostReports reported(*tray);
  const std::string noItems = "(<@as []>,)";

  // The watcher alone: the item is registered with it, no host shows it, and the icon waits for
  // an XEmbed tray as well.
  ASSERT_TRUE(sni.StartWatcher());
  ASSERT_TRUE(tray->Start().ok());
  EXPECT_NE(sni.Items(), noItems);
  EXPECT_FALSE(tray->HostPresent());
  EXPECT_TRUE(WaitFor([&] { return screen_->Exists(kWindowTitle); }));
  EXPECT_EQ(reported(), std::vector<bool>{false});

  // An XEmbed tray comes: the icon is in it.
  StartHost();
  ASSERT_TRUE(WaitFor([&] { return screen_->TrayIcon(kWindowTitle).has_value(); }));
  EXPECT_TRUE(tray->HostPresent());
  ChooseFromMenu(0);
  ASSERT_TRUE(WaitFor([&] { return opened_.calls == 1; }));

  // The watcher's host comes: it draws the icon, which leaves the tray.
  ASSERT_TRUE(sni.StartBar());
  ASSERT_TRUE(WaitFor([&] { return !screen_->Exists(kWindowTitle); }));
  ChooseFromMenu(0, &sni);
  ASSERT_TRUE(WaitFor([&] { return opened_.calls == 2; }));

  // The host ends without a word from the watcher, which runs on: the icon is back in the tray.
  ASSERT_TRUE(sni.StopBar());
  ASSERT_TRUE(WaitFor([&] { return screen_->TrayIcon(kWindowTitle).has_value(); }));
  ChooseFromMenu(0);
  ASSERT_TRUE(WaitFor([&] { return opened_.calls == 3; }));

  // The tray goes too: the watcher alone is no host.
  StopHost();
  ASSERT_TRUE(WaitFor([&] { return !tray->HostPresent(); }));
  EXPECT_EQ(reported(), (std::vector<bool>{false, true, false}));

  // A host comes and goes with only the watcher there.
  ASSERT_TRUE(sni.StartBar());
  ASSERT_TRUE(WaitFor([&] { return tray->HostPresent(); }));
  ChooseFromMenu(1, &sni);
  ASSERT_TRUE(WaitFor([&] { return settings_.calls == 1; }));
  ASSERT_TRUE(sni.StopBar());
  ASSERT_TRUE(WaitFor([&] { return !tray->HostPresent(); }));
  EXPECT_EQ(reported(), (std::vector<bool>{false, true, false, true, false}));
  // The item stays registered all along, and goes with the tray.
  EXPECT_NE(sni.Items(), noItems);
  tray->Close();
  EXPECT_TRUE(WaitFor([&] { return sni.Items() == noItems; }));
  EXPECT_TRUE(WaitFor([&] { return !screen_->Exists(kWindowTitle); }));

  // A tray that starts where the watcher and an XEmbed tray run is in the XEmbed tray at once.
  StartHost();
  auto second = MakeTray();
  ASSERT_TRUE(second->Start().ok());
  EXPECT_TRUE(second->HostPresent());
  ASSERT_TRUE(WaitFor([&] { return screen_->TrayIcon(kWindowTitle).has_value(); }));
  ChooseFromMenu(0);
  ASSERT_TRUE(WaitFor([&] { return opened_.calls == 4; }));
  second->Close();
  EXPECT_EQ(opened_.calls, 4);
  EXPECT_EQ(settings_.calls, 1);
  EXPECT_TRUE(logger_->Lines().empty());
}

TEST_F(TrayTest, CloseDuringStartEndsTheStartAndTheTrayForGood) {
  StartHost();
  // A tray that was never started closes at once, and cannot start afterwards.
  auto unused = MakeTray();
  unused->Close();
  EXPECT_EQ(unused->Start().error().Message(), "tray has already been closed");

  // The GTK thread is held while Start waits for it, and Close comes meanwhile.
  ASSERT_TRUE(GtkThread::Start().ok());
  std::mutex held;
  held.lock();
  ASSERT_TRUE(GtkThread::Post([&] { std::lock_guard wait(held); }));
  auto tray = MakeTray();
  std::optional<base::Status> started;
  std::thread starter([&] { started = tray->Start(); });
  // Not a condition of the test, only what makes Close meet a waiting Start most of the time.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread closer([&] { tray->Close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  held.unlock();
  starter.join();
  closer.join();
  ASSERT_TRUE(started.has_value());
  // Had Close come before Start was under way, Start would have shown the icon first.
  if (!started->ok()) {
    EXPECT_EQ(started->error().Message(), "tray has already been closed");
  }
  EXPECT_TRUE(WaitFor([&] { return !screen_->Exists(kWindowTitle); }));

  tray->Close();
  EXPECT_EQ(tray->Start().error().Message(), "tray has already been closed");
  GtkThread::Stop();
}

TEST_F(TrayTest, StartFailsWithoutADisplay) {
  setenv("DISPLAY", ":9999", 1);
  auto tray = MakeTray();
  const base::Status st = tray->Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "open display: cannot open display :9999");
  EXPECT_EQ(tray->Start().error().Message(), "tray has already been closed");
  tray->Close();
}

}  // namespace
}  // namespace quorvanta::tray
