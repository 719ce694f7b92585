/*
 * Records which window and control had the focus, with the thread and process behind the window,
 * and later checks that record against the live desktop or brings the window back to the front.
 * Capture builds the record; Exists and IsActive compare it with the system anew on every call,
 * and Activate relies on both. The manager keeps no target itself, so the caller holds the record
 * between calls.
 */
#include "window/origin_target.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/format.h"

namespace quorvanta::window {

bool IsTerminal(const platform::WindowClass& windowClass) {
  const std::string instance = base::ToLowerASCII(windowClass.Instance);
  const std::string name = base::ToLowerASCII(windowClass.Class);
  return std::any_of(kTerminalClasses.begin(), kTerminalClasses.end(), [&](std::string_view t) {
    const std::string terminal = base::ToLowerASCII(t);
    // Whole names are compared, both sides in lower case: "URxvt" in the table matches a class
    // "URXVT", while "xterm-like" matches nothing.
    return instance == terminal || name == terminal;
  });
}

OriginTargetManager::OriginTargetManager(platform::Windows& windows) : windows_(windows) {}

base::Result<app::OriginTarget> OriginTargetManager::Capture() {
  platform::WindowHandle window = windows_.ForegroundWindow();
  if (window == 0) {
    return base::Error("failed to determine the active source window");
  }
  platform::WindowIdentity identity = windows_.Identity(window);
  // The window can close between these queries. Zero IDs are refused because owned() later
  // compares both.
  if (identity.ThreadID == 0 || identity.ProcessID == 0 || !windows_.WindowExists(window)) {
    return base::Error("source window is no longer available");
  }
  auto focus = windows_.FocusedWindow(window);
  if (!focus || *focus == 0) {
    return base::Error("failed to determine the source input field");
  }
  // A class that cannot be read is no terminal's.
  auto windowClass = windows_.ClassOf(window);
  return app::OriginTarget{window, *focus, identity.ThreadID, identity.ProcessID,
                           windowClass && IsTerminal(*windowClass)};
}

// A handle alone proves little, since the system may give it to another program's window; the
// thread and process must still be the captured ones.
bool OriginTargetManager::owned(platform::WindowHandle handle, const app::OriginTarget& target) {
  if (handle == 0 || !windows_.WindowExists(handle)) {
    return false;
  }
  platform::WindowIdentity identity = windows_.Identity(handle);
  return identity.ThreadID == target.ThreadID && identity.ProcessID == target.ProcessID;
}

bool OriginTargetManager::Exists(const app::OriginTarget& target) {
  return owned(target.Window, target) && owned(target.Focus, target);
}

bool OriginTargetManager::IsActive(const app::OriginTarget& target) {
  if (windows_.ForegroundWindow() != target.Window) {
    return false;
  }
  // Without a control, being in front is enough. Activate gets no such target this far, as Exists
  // turns down a zero Focus.
  if (target.Focus == 0) {
    return true;
  }
  auto focus = windows_.FocusedWindow(target.Window);
  return focus && *focus == target.Focus;
}

base::Status OriginTargetManager::Activate(const base::Context& ctx,
                                           const app::OriginTarget& target) {
  if (!Exists(target)) {
    return base::Error("source window or input field is closed");
  }
  if (IsActive(target)) {
    return base::Ok();
  }
  if (!windows_.ActivateWindow(target.Window)) {
    return base::Error("Windows rejected activation of the source window");
  }
  auto deadline = base::Clock::now() + originActivationTimeout;
  auto tick = base::Clock::now();
  while (!IsActive(target)) {
    // Ticks count from the start, not from the last check, so slow checks do not add up: they fall
    // at 15, 30 and so on to 585 ms, and the 40th reaches the 600 ms deadline.
    tick += originActivationPoll;
    if (tick >= deadline) {
      if (ctx.WaitUntil(deadline)) {
        return *ctx.Err();
      }
      // A last look, so that focus regained during the final wait still counts.
      if (IsActive(target)) {
        break;
      }
      return base::Error("timed out waiting to restore focus to the source field");
    }
    if (ctx.WaitUntil(tick)) {
      return *ctx.Err();
    }
    // Without this, a closed window would be polled until the timeout and reported as one.
    if (!Exists(target)) {
      return base::Error("source window or input field was closed during activation");
    }
  }
  return base::Ok();
}

std::string OriginTargetManager::String() const {
  return fmt::format("origin-target(timeout={})", base::FormatDuration(originActivationTimeout));
}

}  // namespace quorvanta::window
