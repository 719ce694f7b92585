// The notification-area icon as the tray package sees it: an icon with a tooltip and a popup
// menu that lives on the program's UI thread, and the events of the user and of the
// notification area. The Linux backend is platform/linux/tray_icon.h (a StatusNotifierItem where
// the desktop has a watcher, else an XEmbed tray icon).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "imaging/image.h"

namespace quorvanta::platform {

// What the user did with the icon.
enum class TrayIconEvent {
  kContextMenu,  // asked for the icon's menu (a right click)
  kDoubleClick,  // double-clicked it with the left button
  kActivate,     // a host's own primary action on the icon (a StatusNotifierItem's click)
};

struct TrayMenuItem {
  int ID = 0;  // passed to the menu's callback when the item is chosen
  std::string Label;
};

// One icon. Made, used and destroyed on the UI thread only; its callbacks run there too.
// Destroying it takes the icon out of the notification area.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;

  // Puts the icon into the notification area, or asks again when it is there already.
  virtual base::Status Add() = 0;
  // Takes the icon out of the notification area.
  virtual void Delete() = 0;
  // Shows a popup menu at the pointer (for a host's request, where the host asked for it) with
  // the item of defaultID in bold. `chosen` runs with the ID of the item the user picks; nothing
  // runs when the menu is dismissed.
  virtual void ShowMenu(const std::vector<TrayMenuItem>& items, int defaultID,
                        std::function<void(int)> chosen) = 0;
};

struct TrayIconOptions {
  std::string Title;    // the name of the icon's window
  std::string Tooltip;  // shown while the pointer rests on the icon
  // The picture for an icon of this size in pixels, shown scaled to the size where it differs.
  // Asked first for the size the icon is made with, then whenever the notification area gives
  // the icon another size; an error at the first call fails CreateIcon, later ones keep the
  // picture shown.
  std::function<base::Result<imaging::RGBAImage>(int width, int height)> Image;
  std::function<void(TrayIconEvent)> OnEvent;
  // A new notification area has come up (the old one ended or handed over): whatever icon the
  // old one showed is gone.
  std::function<void()> OnAreaRestarted;
  // The menu for hosts that show it themselves (a StatusNotifierItem host); OnMenuItem runs
  // with the ID of the item chosen there. Hosts that ask the icon for its menu get ShowMenu.
  std::vector<TrayMenuItem> Menu;
  std::function<void(int)> OnMenuItem;
  // Whether a host is there to show the icon: run by Add with the first answer, then on every
  // change. With no host the icon waits for one.
  std::function<void(bool)> OnHostChanged;
};

// The notification area and the UI thread its icons live on.
class TrayIconSystem {
 public:
  virtual ~TrayIconSystem() = default;

  // Starts the UI thread unless it runs; returns once it is ready or has failed.
  virtual base::Status StartUI() = 0;
  // Hands work to the UI thread without waiting; false (and the work is dropped) when the
  // thread does not run. Work posted from one thread runs in the order posted.
  virtual bool PostUI(std::function<void()> work) = 0;
  // On the UI thread: makes an icon that is not yet in the notification area.
  virtual base::Result<std::unique_ptr<TrayIcon>> CreateIcon(TrayIconOptions options) = 0;
};

}  // namespace quorvanta::platform
