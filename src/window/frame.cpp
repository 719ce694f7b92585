/*
 * Applies a frame to a web view and passes a page's minimize, maximize, close, move and resize
 * requests on to the window system. Both chrome functions go through one helper and differ only in
 * the options they build. The other functions hold no state: they take a window handle, check it,
 * and ask the window system for the current state when they need it.
 */
#include "window/frame.h"

#include <utility>

namespace quorvanta::window {

namespace {

// The handle is checked before SetFrame, so a view without a window gets an error and its close
// handler is dropped with the options.
base::Status ApplyFrame(platform::WebView& view, platform::FrameOptions options) {
  if (view.Handle() == 0) {
    return base::Error("failed to apply custom frame: window HWND is empty");
  }
  base::Status st = view.SetFrame(std::move(options));
  if (!st.ok()) {
    return base::Error::Wrap(st.error(), "failed to apply custom frame: {}", st.error());
  }
  return base::Ok();
}

}  // namespace

base::Status ApplyWindowChrome(platform::WebView& view, int minWidth, int minHeight,
                               std::function<void()> onClose) {
  return ApplyFrame(view, {minWidth, minHeight, true, std::move(onClose)});
}

base::Status ApplyFixedWindowChrome(platform::WebView& view, std::function<void()> onClose) {
  return ApplyFrame(view, {0, 0, false, std::move(onClose)});
}

void MinimizeWindow(platform::WindowSystem& windows, platform::WindowHandle window) {
  if (window != 0) {
    windows.ShowWindow(window, platform::ShowCommand::kMinimize);
  }
}

bool ToggleWindowMaximized(platform::WindowSystem& windows, platform::WindowHandle window) {
  if (window == 0) {
    return false;
  }
  // The state is read before the command, since it picks the command. The result is the state
  // asked for and is not read back afterwards.
  if (windows.IsMaximized(window)) {
    windows.ShowWindow(window, platform::ShowCommand::kRestore);
    return false;
  }
  windows.ShowWindow(window, platform::ShowCommand::kMaximize);
  return true;
}

void CloseWindow(platform::WindowSystem& windows, platform::WindowHandle window) {
  if (window != 0) {
    windows.PostClose(window);
  }
}

void DragWindow(platform::WindowSystem& windows, platform::WindowHandle window) {
  if (window != 0) {
    windows.BeginMove(window);
  }
}

void ResizeWindow(platform::WindowSystem& windows, platform::WindowHandle window, uint32_t edge) {
  // Both ends are included: 10 and 17 start a resize, 9 and 18 do nothing.
  if (window != 0 && edge >= platform::kEdgeLeft && edge <= platform::kEdgeBottomRight) {
    windows.BeginResize(window, edge);
  }
}

void RestoreWindowIfNeeded(platform::WindowSystem& windows, platform::WindowHandle window) {
  if (window != 0 && (windows.IsMinimized(window) || windows.IsMaximized(window))) {
    windows.ShowWindow(window, platform::ShowCommand::kRestore);
  }
}

}  // namespace quorvanta::window
