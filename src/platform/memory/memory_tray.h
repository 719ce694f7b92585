// An in-process notification area: a UI thread of its own and icons that the tests click,
// whose menus they choose from, and whose area they restart.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tray_icon.h"

namespace quorvanta::platform::memory {

class MemoryTrayIcons final : public TrayIconSystem {
 public:
  MemoryTrayIcons() = default;
  ~MemoryTrayIcons() override;
  MemoryTrayIcons(const MemoryTrayIcons&) = delete;
  MemoryTrayIcons& operator=(const MemoryTrayIcons&) = delete;

  base::Status StartUI() override;
  bool PostUI(std::function<void()> work) override;
  base::Result<std::unique_ptr<TrayIcon>> CreateIcon(TrayIconOptions options) override;

  // StartUI fails with this error (none: it starts).
  void FailStartUI(std::optional<base::Error> error);
  // Every Add fails with this error (none: Add succeeds).
  void FailAdd(std::optional<base::Error> error);
  // Ends the UI thread after the work already posted; later posts are refused.
  void StopUI();
  // The work posted and not yet begun.
  size_t Pending();

  // What the user and the area do. Each runs on the UI thread and returns once it has run.
  void Click(TrayIconEvent event);
  // Picks an item of the menu the icon shows; false when no menu is shown.
  bool Choose(int id);
  // A new notification area came up.
  void RestartArea();
  // A host to show the icon comes (true) or goes (false); there is one until told otherwise.
  void SetHost(bool present);
  // Picks an item of the menu a host shows itself (the icon's Menu option).
  void ChooseFromHostMenu(int id);

  // The icon as the area shows it.
  struct Shown {
    bool exists = false;  // an icon was made and not destroyed
    bool added = false;
    int adds = 0;  // calls of Add that succeeded
    std::string title;
    std::string tooltip;
    int imageWidth = 0;  // the picture for the size the icon was made with
    int imageHeight = 0;
    std::vector<TrayMenuItem> menu;  // the menu shown, empty when none
    int defaultID = 0;
    std::vector<TrayMenuItem> hostMenu;  // the menu a host shows itself
  };
  Shown State();

 private:
  class Icon;
  // Runs the work on the UI thread and waits for it; false when the thread does not run.
  bool call(const std::function<void()>& work);
  void run();

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  bool stopped_ = false;
  std::thread thread_;
  std::optional<base::Error> startError_;
  std::optional<base::Error> addError_;

  // Used on the UI thread only.
  Icon* icon_ = nullptr;
  Shown shown_;
  std::function<void(int)> chosen_;
  bool host_ = true;
};

}  // namespace quorvanta::platform::memory
