// A StatusNotifierItem host as a desktop runs one, for tests: a session bus of the test's own
// (dbus-daemon), the org.kde.StatusNotifierWatcher of status-notifier-item-utils and the tray bar
// of gtk-sni-tray, which draws the items at the top left of the screen and shows their menus.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/testing/screen.h"
#include "platform/linux/testing/xserver.h"

namespace quorvanta::platform::linux_x11::testing {

class StatusNotifierHost {
 public:
  // The bus runs from here on; the display's environment is what the bar runs with.
  explicit StatusNotifierHost(const std::vector<std::string>& displayEnv) {
    char pattern[] = "/tmp/qv-bus-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      return;
    }
    dir_ = pattern;
    const std::string address = "unix:path=" + dir_ + "/bus";
    bus_ = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + address,
                                 "--print-address=1"},
        std::vector<std::string>{});
    if (!WaitFor([&] { return !bus_->Lines().empty(); })) {
      return;
    }
    address_ = address;
    // First: the first entry of a name is the one a program sees.
    env_ = {"DBUS_SESSION_BUS_ADDRESS=" + address_};
    env_.insert(env_.end(), displayEnv.begin(), displayEnv.end());
  }
  ~StatusNotifierHost() {
    Stop();
    bus_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  StatusNotifierHost(const StatusNotifierHost&) = delete;
  StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

  // The bus's address, empty when dbus-daemon did not start.
  [[nodiscard]] const std::string& Address() const { return address_; }
  [[nodiscard]] const std::vector<std::string>& Env() const { return env_; }

  // Starts the watcher, then the bar once the watcher serves; true once the bar is registered
  // with the watcher as a host.
  bool Start() { return StartWatcher() && StartBar(); }
  // The watcher alone, as it runs outside its desktop: true once it serves, with no host.
  bool StartWatcher() {
    watcher_ = std::make_unique<Child>(std::vector<std::string>{"status-notifier-watcher"}, env_);
    return WaitFor([&] { return HostRegistered() == "(<false>,)"; });
  }
  // The bar, the watcher's host; true once the watcher reports it.
  bool StartBar() {
    bar_ = std::make_unique<Child>(
        std::vector<std::string>{"gtk-sni-tray-standalone", "--top", "--beginning"}, env_);
    return WaitFor([&] { return HostRegistered() == "(<true>,)"; });
  }
  // Ends the bar; true once the watcher, which runs on, reports no host.
  bool StopBar() {
    bar_.reset();
    return WaitFor([&] { return HostRegistered() == "(<false>,)"; });
  }
  // The watcher's IsStatusNotifierHostRegistered, as gdbus prints it ("(<true>,)").
  std::string HostRegistered() { return WatcherProperty("IsStatusNotifierHostRegistered"); }
  // Ends the bar and the watcher; true once the watcher's name has gone from the bus.
  bool Stop() {
    bar_.reset();
    watcher_.reset();
    return WaitFor([&] {
      return Call({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                   "--method", "org.freedesktop.DBus.NameHasOwner",
                   "org.kde.StatusNotifierWatcher"}) == "(false,)";
    });
  }

  // The items registered with the watcher, as gdbus prints them ("(<['name', ...]>,)").
  std::string Items() { return WatcherProperty("RegisteredStatusNotifierItems"); }
  // A property of the one registered item, as gdbus prints it.
  std::string ItemProperty(const std::string& name) {
    const std::string items = Items();
    const size_t begin = items.find('\'');
    const size_t end = items.find('\'', begin + 1);
    if (begin == std::string::npos || end == std::string::npos) {
      return "";
    }
    return Call({"--dest", items.substr(begin + 1, end - begin - 1), "--object-path",
                 "/StatusNotifierItem", "--method", "org.freedesktop.DBus.Properties.Get",
                 "org.kde.StatusNotifierItem", name});
  }

  // The bar across the top of the screen.
  std::optional<Window> Bar(Screen& screen) {
    for (Window w : screen.AllShown("gtk-sni-tray-standalone")) {
      const Geometry at = screen.GeometryOf(w);
      if (at.y == 0 && at.width > at.height * 4) {
        return w;
      }
    }
    return std::nullopt;
  }
  // The one icon on the bar once the bar has laid it out and it has drawn itself.
  std::optional<Geometry> SettledIcon(Screen& screen) {
    const std::optional<Window> bar = Bar(screen);
    return bar ? screen.SettledDrawing(*bar) : std::nullopt;
  }

  // One gdbus call on the bus; what it prints (its answer or its error), in one line. The bus is
  // named on the command line: a shell takes the last of two entries of a name in its
  // environment, and the test's own may come after ours.
  std::string Call(const std::vector<std::string>& args) {
    std::string command = "gdbus call --address '" + address_ + "'";
    for (const std::string& a : args) {
      command += " '" + a + "'";
    }
    Child call({"sh", "-c", command + " 2>&1; echo END"}, env_);
    WaitFor([&] { return call.Printed("END"); });
    std::string out;
    for (const std::string& line : call.Lines()) {
      if (line != "END") {
        out += line;
      }
    }
    return out;
  }

 private:
  std::string WatcherProperty(const std::string& name) {
    return Call({"--dest", "org.kde.StatusNotifierWatcher", "--object-path",
                 "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Properties.Get",
                 "org.kde.StatusNotifierWatcher", name});
  }

  std::string dir_;
  std::string address_;
  std::vector<std::string> env_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> watcher_;
  std::unique_ptr<Child> bar_;
};

}  // namespace quorvanta::platform::linux_x11::testing
