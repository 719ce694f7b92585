// The desktop on X11: the active window through the window manager's _NET_ACTIVE_WINDOW,
// keyboard state through XQueryKeymap, keystrokes through XTest, hotkeys as key grabs on the
// root window, and the CLIPBOARD selection on a connection and thread of its own.
//
// Windows notions mapped to X11:
// - a window's thread is the X client that created it (its resource-id base); its process is
//   _NET_WM_PID;
// - the focused control is the window XGetInputFocus reports (PointerRoot or None count as the
//   active top-level window);
// - the clipboard holds data only while its owner runs: what this program restores stays
//   available while the program runs.
#pragma once

#include <memory>
#include <string>

#include "platform/desktop.h"

namespace quorvanta::platform::linux_x11 {

class X11Desktop : public Desktop {
 public:
  // Connects to the display (nullptr: $DISPLAY).
  static base::Result<std::unique_ptr<X11Desktop>> Connect(const char* display = nullptr);
};

}  // namespace quorvanta::platform::linux_x11
