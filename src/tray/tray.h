// The program's icon in the notification area, with the menu Open, Settings and Quit. Open
// and Settings run callbacks, one run of each at a time; Quit fires a signal that the main loop
// waits for; a double click on the icon (a host's activation of it) opens the main window. The icon
// lives on the program's UI thread.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/print_logger.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/wait_group.h"
#include "imaging/image.h"
#include "platform/tray_icon.h"

namespace quorvanta::tray {

// Menu command ids.
inline constexpr int kOpenCommand = 1;
inline constexpr int kSettingsCommand = 2;
inline constexpr int kQuitCommand = 3;

// The title of the icon's window.
inline constexpr std::string_view kWindowTitle = "Quorvanta Tray";

// The tooltip as the notification area keeps it: at most 127 UTF-16 code units, cut before a
// character that would not fit whole.
std::string tooltipText(std::string_view tooltip);

// The picture of the built-in icon for an icon of this size.
base::Result<imaging::RGBAImage> createTrayIcon(int width, int height);

class Tray {
 public:
  // Not started. The logger may be null; then nothing is logged.
  Tray(platform::TrayIconSystem& system, std::function<void()> onOpen,
       std::function<void()> onSettings, std::string tooltip,
       std::shared_ptr<base::PrintLogger> logger);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Shows the icon; returns once the icon is in the notification area or why it is not. A
  // second call while started does nothing; a call after Close (or after a failed start)
  // fails with "tray has already been closed".
  base::Status Start();

  // Fired once, when Quit is chosen.
  [[nodiscard]] const base::Signal& Quit() const { return quit_; }

  // Runs on the UI thread whenever a host to show the icon comes or goes, first during Start.
  // Set before Start.
  void OnHostChanged(std::function<void(bool present)> callback);
  // Whether a host shows the icon (known once Start has returned); false after Close.
  [[nodiscard]] bool HostPresent();

  // Removes the icon and waits for the menu actions still running. May be called at any time
  // and more than once.
  void Close();

 private:
  void open(const std::shared_ptr<std::promise<base::Status>>& reported);
  void close();
  void onEvent(platform::TrayIconEvent event);
  void recoverIcon();
  void onCommand(int command);
  void hostChanged(bool present);
  bool acceptsActions();
  void launchAction(int command);
  void requestQuit();
  void log(std::string_view message) const;

  platform::TrayIconSystem& system_;
  const std::function<void()> onOpen_;
  const std::function<void()> onSettings_;
  const std::string tooltip_;
  const std::shared_ptr<base::PrintLogger> logger_;
  base::Signal quit_;
  std::function<void(bool)> onHostChanged_;

  std::mutex mu_;
  bool launched_ = false;
  bool started_ = false;
  bool quitting_ = false;
  bool closing_ = false;
  std::optional<bool> hostPresent_;  // none until the icon's first answer
  // Open's and Settings' runs: one under way, and whether one more is pending after it.
  struct Action {
    bool running = false;
    bool again = false;
  };
  std::map<int, Action> actions_;
  // Fired when the icon's part on the UI thread has ended.
  base::Signal done_;
  // Open and Settings callbacks still running.
  base::DetachedWorkers handlers_;

  // Used on the UI thread only.
  std::unique_ptr<platform::TrayIcon> icon_;
  bool iconAdded_ = false;
};

}  // namespace quorvanta::tray
