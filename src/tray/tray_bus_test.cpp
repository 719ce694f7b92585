// The icon's item and menu on the session bus as any other client of the bus reaches them: calls
// from gdbus, another process, on a bus of the test's own with the watcher and tray bar of a
// StatusNotifierItem desktop, on Xvfb with openbox. Each test runs in a process of its own (the
// GTK thread starts once).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/gtk_thread.h"
#include "platform/linux/tray_icon.h"
#include "tray/tray.h"

// Last: Xlib defines macros (None, Status) that other headers use as names.
#include "platform/linux/testing/screen.h"
#include "platform/linux/testing/status_notifier_host.h"
#include "platform/linux/testing/xserver.h"
#undef Status

namespace quorvanta::tray {
namespace {

using platform::linux_x11::GtkThread;
using platform::linux_x11::testing::Child;
using platform::linux_x11::testing::Geometry;
using platform::linux_x11::testing::Screen;
using platform::linux_x11::testing::StatusNotifierHost;
using platform::linux_x11::testing::WaitFor;
using platform::linux_x11::testing::XServer;

constexpr const char* kMenu = "com.canonical.dbusmenu";
constexpr const char* kNoSuchItem = "GDBus.Error:com.canonical.dbusmenu.Error: no such menu item";
constexpr const char* kTooManyIds =
    "GDBus.Error:com.canonical.dbusmenu.Error: more menu item ids than the menu holds";
// The menu as a host reads it: the menu itself (0) and its three items.
constexpr const char* kOpenEntry =
    "(1, {'label': <'Open'>, 'enabled': <true>, 'visible': <true>}, @av [])";
constexpr const char* kSettingsEntry =
    "(2, {'label': <'Settings'>, 'enabled': <true>, 'visible': <true>}, @av [])";
constexpr const char* kQuitEntry =
    "(3, {'label': <'Quit'>, 'enabled': <true>, 'visible': <true>}, @av [])";

// An EventGroup argument: the items clicked in turn, `count` clicks in all.
std::string Clicks(const std::vector<int>& ids, int count) {
  std::string events = "[";
  for (int i = 0; i < count; ++i) {
    events += (i > 0 ? ", (" : "(") + std::to_string(ids[i % ids.size()]) +
              ", \"clicked\", <0>, uint32 0)";
  }
  return events + "]";
}

// Xvfb with openbox, and the watcher and tray bar on a bus of the test's own.
class TrayBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.Display().empty()) << "Xvfb did not start";
    setenv("DISPLAY", server_.Display().c_str(), 1);
    ASSERT_TRUE(server_.WaitForWindowManager());
    screen_ = std::make_unique<Screen>(server_.Display());
    ASSERT_TRUE(screen_->Open());
    sni_ = std::make_unique<StatusNotifierHost>(server_.Env());
    ASSERT_FALSE(sni_->Address().empty()) << "dbus-daemon did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", sni_->Address().c_str(), 1);
    ASSERT_TRUE(sni_->Start());
  }
  // GDK ends the process when its display goes away under it, so GTK stops first.
  void TearDown() override { GtkThread::Stop(); }

  std::unique_ptr<Tray> MakeTray(std::function<void()> onOpen) {
    return std::make_unique<Tray>(
        platform::linux_x11::GtkTrayIcons(), std::move(onOpen), [this] { ++settings_; },
        "Quorvanta v0.4.3.14", nullptr);
  }

  // The bus name of the one item registered with the watcher, once it is.
  std::string ItemName() {
    std::string name;
    WaitFor([&] {
      const std::string items = sni_->Items();
      const size_t begin = items.find('\'');
      const size_t end = items.find('\'', begin + 1);
      if (begin != std::string::npos && end != std::string::npos) {
        name = items.substr(begin + 1, end - begin - 1);
      }
      return !name.empty();
    });
    return name;
  }
  // A method of the item's menu called by gdbus; what it prints.
  std::string CallMenu(const std::string& item, const std::string& method,
                       const std::vector<std::string>& args) {
    // "--": what follows are the method's arguments, a "-1" among them.
    std::vector<std::string> call = {"--dest",   item,       "--object-path",
                                     "/MenuBar", "--method", std::string(kMenu) + "." + method,
                                     "--"};
    call.insert(call.end(), args.begin(), args.end());
    return sni_->Call(call);
  }
  // Runs xdotool to its end.
  void Xdotool(const std::string& args) {
    Child tool({"sh", "-c", "xdotool " + args + "; echo END"}, server_.Env());
    ASSERT_TRUE(WaitFor([&] { return tool.Printed("END"); }));
  }
  // A property of the item, as a host reads it, with an answer due within two seconds.
  std::string ItemTitle(const std::string& item) {
    return sni_->Call({"--timeout", "2", "--dest", item, "--object-path", "/StatusNotifierItem",
                       "--method", "org.freedesktop.DBus.Properties.Get",
                       "org.kde.StatusNotifierItem", "Title"});
  }

  XServer server_;
  std::unique_ptr<Screen> screen_;
  std::unique_ptr<StatusNotifierHost> sni_;
  std::atomic<int> opened_{0};
  std::atomic<int> settings_{0};
};

TEST_F(TrayBusTest, TheMenuAnswersEachCallWithinWhatItHolds) {
  auto tray = MakeTray([this] { ++opened_; });
  ASSERT_TRUE(tray->Start().ok());
  const std::string item = ItemName();
  ASSERT_FALSE(item.empty());
  const std::string items =
      std::string("[<") + kOpenEntry + ">, <" + kSettingsEntry + ">, <" + kQuitEntry + ">]";
  struct Row {
    std::string method;
    std::vector<std::string> args;
    std::string answer;
  };
  const Row rows[] = {
      // The layout goes as deep as the menu does, whatever depth is asked for.
      {"GetLayout",
       {"0", "-1", "[]"},
       "(uint32 1, (0, {'children-display': <'submenu'>}, " + items + "))"},
      {"GetLayout",
       {"0", "1000", "[]"},
       "(uint32 1, (0, {'children-display': <'submenu'>}, " + items + "))"},
      {"GetLayout", {"0", "0", "[]"}, "(uint32 1, (0, {'children-display': <'submenu'>}, @av []))"},
      {"GetLayout", {"2", "-1", "[]"}, std::string("(uint32 1, ") + kSettingsEntry + ")"},
      {"GetLayout", {"7", "-1", "[]"}, std::string("Error: ") + kNoSuchItem},
      // Each entry once, unknown ones left out; never more ids than the menu's four entries.
      {"GetGroupProperties",
       {"[1, 1, 9, 1]", "[]"},
       "([(1, {'label': <'Open'>, 'enabled': <true>, 'visible': <true>})],)"},
      {"GetGroupProperties",
       {"[3, 0, 3, 0]", "[]"},
       "([(3, {'label': <'Quit'>, 'enabled': <true>, 'visible': <true>}), (0, "
       "{'children-display': <'submenu'>})],)"},
      {"GetGroupProperties", {"[1, 1, 1, 1, 1]", "[]"}, std::string("Error: ") + kTooManyIds},
      // None asked for: every entry.
      {"GetGroupProperties",
       {"@ai []", "[]"},
       "([(0, {'children-display': <'submenu'>}), (1, {'label': <'Open'>, 'enabled': <true>, "
       "'visible': <true>}), (2, {'label': <'Settings'>, 'enabled': <true>, 'visible': <true>}), "
       "(3, {'label': <'Quit'>, 'enabled': <true>, 'visible': <true>})],)"},
      {"GetProperty", {"2", "label"}, "(<'Settings'>,)"},
      {"GetProperty", {"9", "label"}, std::string("Error: ") + kNoSuchItem},
      // Events of ids the menu does not hold do nothing.
      {"Event", {"9", "clicked", "<0>", "0"}, std::string("Error: ") + kNoSuchItem},
      {"Event", {"0", "clicked", "<0>", "0"}, "()"},
      {"EventGroup",
       {"[(9, \"clicked\", <0>, uint32 0), (8, \"clicked\", <0>, uint32 0)]"},
       "([8, 9],)"},
  };
  for (const Row& row : rows) {
    std::string answer = CallMenu(item, row.method, row.args);
    // gdbus adds the hint that follows some errors.
    answer = answer.substr(0, answer.find(" (According to introspection data"));
    EXPECT_EQ(answer, row.answer) << row.method << " " << row.args.front();
  }
  EXPECT_EQ(opened_, 0);
  EXPECT_EQ(settings_, 0);

  // A click of the menu's own items acts, once for each item of a group.
  EXPECT_EQ(CallMenu(item, "Event", {"2", "clicked", "<0>", "0"}), "()");
  ASSERT_TRUE(WaitFor([&] { return settings_ == 1; }));
  EXPECT_EQ(CallMenu(item, "EventGroup", {Clicks({1, 1, 9}, 6)}), "([9],)");
  ASSERT_TRUE(WaitFor([&] { return opened_ == 1; }));

  // A request for as many ids as a message can carry is refused, and the item stays on the bus
  // and with the watcher.
  std::string many = "[1";
  for (int i = 1; i < 30000; ++i) {
    many += ",1";
  }
  EXPECT_EQ(CallMenu(item, "GetGroupProperties", {many + "]", "[]"}),
            std::string("Error: ") + kTooManyIds);
  EXPECT_EQ(ItemTitle(item), "(<'Quorvanta Tray'>,)");
  EXPECT_EQ(sni_->Items(), "(<['" + item + "']>,)");
  tray->Close();
  EXPECT_EQ(opened_, 1);
  EXPECT_EQ(settings_, 1);
}

// An item whose id is 0, the default of an item, as the menu itself is: the layout still ends,
// with the item laid out once among the others.
TEST_F(TrayBusTest, AnItemWithTheMenusOwnIdIsLaidOutOnce) {
  std::unique_ptr<platform::TrayIcon> icon;
  ASSERT_TRUE(GtkThread::Start().ok());
  ASSERT_TRUE(GtkThread::Call([&] {
                auto made = platform::linux_x11::GtkTrayIcons().CreateIcon({
                    .Title = "Zero",
                    .Tooltip = "zero",
                    .Image = createTrayIcon,
                    .OnEvent = [](platform::TrayIconEvent) {},
                    .OnAreaRestarted = [] {},
                    .Menu = {{0, "Zero"}, {5, "Five"}},
                    .OnMenuItem = [](int) {},
                    .OnHostChanged = [](bool) {},
                });
                ASSERT_TRUE(made.ok());
                icon = std::move(made).value();
                ASSERT_TRUE(icon->Add().ok());
              }).ok());
  const std::string item = ItemName();
  ASSERT_FALSE(item.empty());
  const std::string layout =
      "(uint32 1, (0, {'children-display': <'submenu'>}, [<(0, {'label': <'Zero'>, 'enabled': "
      "<true>, 'visible': <true>}, @av [])>, <(5, {'label': <'Five'>, 'enabled': <true>, "
      "'visible': <true>}, @av [])>]))";
  EXPECT_EQ(CallMenu(item, "GetLayout", {"0", "-1", "[]"}), layout);
  EXPECT_EQ(CallMenu(item, "GetLayout", {"0", "2147483647", "[]"}), layout);
  ASSERT_TRUE(GtkThread::Call([&] { icon.reset(); }).ok());
}

// A host that asks the item to show its own menu (ContextMenu) names the place: the menu pops up
// there, not at the pointer, and its items act.
TEST_F(TrayBusTest, AHostsContextMenuRequestShowsTheMenuWhereItAsks) {
  auto tray = MakeTray([this] { ++opened_; });
  ASSERT_TRUE(tray->Start().ok());
  const std::string item = ItemName();
  ASSERT_FALSE(item.empty());
  Xdotool("mousemove 600 450");
  EXPECT_EQ(sni_->Call({"--dest", item, "--object-path", "/StatusNotifierItem", "--method",
                        "org.kde.StatusNotifierItem.ContextMenu", "300", "200"}),
            "()");
  std::optional<Geometry> menu;
  ASSERT_TRUE(WaitFor([&] { return (menu = screen_->PopupMenu()).has_value(); }))
      << "the menu did not pop up";
  EXPECT_NEAR(menu->x, 300, 4);
  EXPECT_NEAR(menu->y, 200, 4);
  // Three items of one height fill the menu: Settings is the middle one.
  Xdotool("mousemove " + std::to_string(menu->x + menu->width / 2) + " " +
          std::to_string(menu->y + menu->height / 2) + " click 1");
  ASSERT_TRUE(WaitFor([&] { return settings_ == 1; }));
  ASSERT_TRUE(WaitFor([&] { return !screen_->PopupMenu().has_value(); }));
  tray->Close();
  EXPECT_EQ(opened_, 0);
}

// Clicks that any client of the bus sends in bursts: while Open runs, all further Opens are one
// run after it; each call acts once for each item, however many clicks it carries; and the item
// answers a host all along.
TEST_F(TrayBusTest, ABurstOfClicksIsOneActivationWhileItIsPending) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto tray = MakeTray([&] {
    ++opened_;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  ASSERT_TRUE(tray->Start().ok());
  const std::string item = ItemName();
  ASSERT_FALSE(item.empty());
  const std::string clicks = Clicks({1, 2}, 300);
  constexpr int kCalls = 10;
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(CallMenu(item, "EventGroup", {clicks}), "(@ai [],)");
    EXPECT_EQ(ItemTitle(item), "(<'Quorvanta Tray'>,)");
  }
  ASSERT_TRUE(WaitFor([&] { return settings_ >= 1; }));
  EXPECT_EQ(opened_, 1);
  EXPECT_LE(settings_, kCalls);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitFor([&] { return opened_ == 2; }));
  tray->Close();
  EXPECT_EQ(opened_, 2);
}

}  // namespace
}  // namespace quorvanta::tray
