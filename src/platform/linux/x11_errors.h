// X errors in one place, for every X connection of the program.
//
// Xlib reports errors to one process-wide handler. GDK installs its own when GTK starts, and
// swaps it in and out around its error traps, so a handler of ours would stop seeing errors once
// GTK is loaded (a hotkey taken by another program would then look registered). Errors are
// therefore caught per connection instead:
// - on a connection opened with OpenDisplay, every error goes to the ErrorTrap that covers the
//   failing request, or is dropped when none does; no process-wide handler ever sees it (neither
//   GDK's nor Xlib's default one, which ends the process). A request with a reply reports its
//   failure in its return value as well, so only requests without one need a trap;
// - on GDK's own connection, an ErrorTrap uses GDK's error traps, and must then be used on the
//   GTK thread like everything else of GDK.
#pragma once

#include <string>

#include "base/result.h"

// Xlib's own name for a connection (Xlib.h is left to the sources: its macros clash with ours).
struct _XDisplay;  // NOLINT(bugprone-reserved-identifier)
using Display = _XDisplay;

namespace quorvanta::platform::linux_x11 {

// Opens a connection to the display (nullptr: $DISPLAY) whose errors are caught as above.
base::Result<Display*> OpenDisplay(const char* name);

// Catches the errors of the requests made on one connection while it lives. Each connection is
// used by one thread at a time, the thread that holds the trap.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits until the server has handled every request made so far; the code of the first error
  // among the requests made since the trap was set, 0 when there was none.
  unsigned char Code();
  bool Failed() { return Code() != 0; }
  // The server's text for that error.
  std::string Text();

  struct State {
    unsigned long start = 0;  // serial of the first request covered
    unsigned char code = 0;
  };

 private:
  Display* display_;
  void* gdkDisplay_ = nullptr;  // set when the connection is GDK's
  State state_;
};

}  // namespace quorvanta::platform::linux_x11
