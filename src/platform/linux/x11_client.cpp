/*
 * Asks the X server in one request for both ids of a window's client; whatever the reply does not
 * give stays 0.
 */
#include "platform/linux/x11_client.h"

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#undef Status

namespace quorvanta::platform::linux_x11 {

XClient ClientOf(Display* display, unsigned long window) {
  XClient client;
  if (window == 0) {
    return client;
  }
  XResClientIdSpec spec{window, XRES_CLIENT_ID_XID_MASK | XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  if (XResQueryClientIds(display, 1, &spec, &count, &ids) != Success) {
    return client;
  }
  for (long i = 0; i < count; ++i) {
    // Each id comes as an entry of its own, so their order does not matter; XResGetClientPid gives
    // -1 for an entry without a process id, which leaves ProcessID 0.
    if (XResGetClientIdType(&ids[i]) == XRES_CLIENT_ID_XID) {
      client.Base = ids[i].spec.client;
    } else if (pid_t pid = XResGetClientPid(&ids[i]); pid > 0) {
      client.ProcessID = static_cast<uint32_t>(pid);
    }
  }
  XResClientIdsDestroy(count, ids);
  return client;
}

}  // namespace quorvanta::platform::linux_x11
