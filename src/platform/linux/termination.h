// The end of the session as Linux tells a program: SIGTERM (a logout, `kill`) and SIGINT (Ctrl+C
// in the terminal that started it). They take the place of the messages with which Windows ends
// a session.
#pragma once

#include <functional>

#include "base/result.h"

namespace quorvanta::platform::linux_x11 {

// Catches SIGTERM and SIGINT from now on (a signal the process was started with ignored stays
// ignored). The first of them runs `onEnd` with its number, once, on a thread of its own, so
// that the program can stop in order; from then on either signal ends the process at once, as
// its default action does. Call once per process.
base::Status WatchTermination(std::function<void(int signal)> onEnd);

}  // namespace quorvanta::platform::linux_x11
