// The notification area of the X11 desktop: icons on the program's GTK thread, embedded by the
// tray host that owns the freedesktop system-tray selection.
#pragma once

#include "platform/tray_icon.h"

namespace quorvanta::platform::linux_x11 {

// The one notification area of the program; its UI thread is the GTK thread.
TrayIconSystem& GtkTrayIcons();

}  // namespace quorvanta::platform::linux_x11
