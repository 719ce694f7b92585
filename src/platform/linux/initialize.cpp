#include "platform/linux/initialize.h"

#include "platform/linux/webkit_windows.h"

// Last: Xlib defines macros (None, Status) that other headers use as names.
#include <X11/Xlib.h>

namespace quorvanta::platform::linux_x11 {

void InitializePlatform() {
  XInitThreads();
  PrepareWebProcesses();
}

}  // namespace quorvanta::platform::linux_x11
