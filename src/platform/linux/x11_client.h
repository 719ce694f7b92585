// The X client behind a window, as the X-Resource extension tells it: the base of the client's
// resource ids (one per connection) and the process on its end.
#pragma once

#include <cstdint>

#include "platform/linux/x11_errors.h"

namespace quorvanta::platform::linux_x11 {

struct XClient {
  unsigned long Base = 0;  // 0: the window names no resource, or the server cannot tell
  uint32_t ProcessID = 0;  // 0: the server does not know the process (a remote client)
};

XClient ClientOf(Display* display, unsigned long window);

}  // namespace quorvanta::platform::linux_x11
