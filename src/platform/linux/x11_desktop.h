// The desktop on X11: the active window through the window manager's _NET_ACTIVE_WINDOW,
// keyboard state through XQueryKeymap, keystrokes through XTest, hotkeys as key grabs on the
// root window, and the CLIPBOARD selection on a connection and thread of its own.
//
// Windows notions mapped to X11:
// - the window in front is the window manager's _NET_ACTIVE_WINDOW, or without one the top-level
//   window that has the keyboard focus;
// - a window's thread is the X client that created it (its resource-id base, from the
//   X-Resource extension); its process is the one the server sees on that client's end, else
//   _NET_WM_PID;
// - the focused control is the window XGetInputFocus reports (PointerRoot or None count as the
//   active top-level window);
// - the clipboard holds data only while its owner runs: what this program restores stays
//   available while the program runs, and is handed to a clipboard manager before it ends.
#pragma once

#include <memory>
#include <string>

#include "platform/desktop.h"

namespace quorvanta::platform::linux_x11 {

class X11Desktop : public Desktop {
 public:
  // Connects to the display (nullptr: $DISPLAY).
  static base::Result<std::unique_ptr<X11Desktop>> Connect(const char* display = nullptr);

  // Incremental clipboard transfers to other programs still under way.
  virtual size_t PendingTransfers() = 0;
};

}  // namespace quorvanta::platform::linux_x11
