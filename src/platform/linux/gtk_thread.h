// The program's one GTK thread. GTK and WebKitGTK are not thread-safe: every GTK object (the
// notification-area icon, the web-view windows, dialogs) is made, used and destroyed on this
// thread, which runs the GTK main loop. Any thread hands work to it with Post, which never
// waits; work posted from one thread runs in the order posted.
#pragma once

#include <functional>

#include "base/result.h"

namespace quorvanta::platform::linux_x11 {

class GtkThread {
 public:
  // Starts the thread and initialises GTK on it (the display from $DISPLAY). Returns once GTK
  // is ready or has failed ("open display: ..."); later calls return the first result, and a
  // call after Stop fails with "GTK thread has stopped".
  static base::Status Start();

  // Queues the work for the GTK thread without waiting. False (and the work is dropped) when
  // the thread is not running.
  static bool Post(std::function<void()> work);

  // Runs the work on the GTK thread and waits until it has run: at once when called on the
  // GTK thread itself. Fails with "GTK thread is not running" when it cannot run.
  static base::Status Call(const std::function<void()>& work);

  // Whether the calling thread is the GTK thread.
  static bool OnThread();

  // Runs the work already queued, ends the main loop and waits for the thread. GTK cannot be
  // started again in this process. Must not be called on the GTK thread.
  static void Stop();
};

}  // namespace quorvanta::platform::linux_x11
