// The program's icon as a StatusNotifierItem: the D-Bus form of a notification-area icon that
// KDE Plasma, GNOME (with the AppIndicator extension), Xfce, Cinnamon, MATE and Budgie show. The
// item and its menu (com.canonical.dbusmenu) are objects on a connection of our own to the
// session bus; the item is registered with the org.kde.StatusNotifierWatcher, which hands it to
// the hosts that draw it. Windows' notification area maps onto it as: the icon's tooltip is the
// item's ToolTip, the menu is the exported dbusmenu (which has no default item: a host's click
// on the icon, Activate, is the default action), and the area's restart is a watcher that
// comes anew, with which the item registers again.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "platform/tray_icon.h"

namespace quorvanta::platform::linux_x11 {

class StatusNotifierItem {
 public:
  struct Options {
    std::string Title;
    std::string Tooltip;
    std::vector<imaging::RGBAImage> Pictures;  // the icon at several sizes
    std::vector<TrayMenuItem> Menu;
    std::function<void()> OnActivate;  // the host's click on the icon
    // A host that wants the icon to show its own menu, at this place on the screen.
    std::function<void(int x, int y)> OnContextMenu;
    std::function<void(int)> OnMenuItem;   // an item chosen in the host's menu
    std::function<void()> OnShownChanged;  // Shown changed
  };

  // The item on the session bus, registered with the watcher when one runs. None when there is
  // no session bus (the desktop has no StatusNotifierItem hosts then). GTK thread only, like
  // everything below; its callbacks run there.
  static std::unique_ptr<StatusNotifierItem> Connect(Options options);
  virtual ~StatusNotifierItem() = default;

  // Whether the item is registered with a running watcher that reports a registered host: a
  // watcher alone draws nothing.
  [[nodiscard]] virtual bool Shown() const = 0;
};

}  // namespace quorvanta::platform::linux_x11
