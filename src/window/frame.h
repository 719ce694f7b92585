// The frameless window frame. Every window draws its own title bar, buttons and resize edges in
// its page; the native frame is removed. On Windows the frame answers the system's non-client
// hit tests; here the page's title bar and edges call the frame operations below (WindowDrag,
// WindowResize), and the window manager's close request goes to the window's close handler.
#pragma once

#include <cstdint>
#include <functional>

#include "base/result.h"
#include "platform/webview.h"

namespace quorvanta::window {

// The standard frame: resizable, with a minimum size and a close handler. The page's caption
// band is 52 pixels high and its buttons take the rightmost 158.
base::Status ApplyWindowChrome(platform::WebView& view, int minWidth, int minHeight,
                               std::function<void()> onClose);
// The fixed frame: not resizable, no minimum size (the start-up window: a 44-pixel caption band
// whose rightmost 48 pixels are the close button).
base::Status ApplyFixedWindowChrome(platform::WebView& view, std::function<void()> onClose);

// The frame operations behind the page functions; each does nothing for a handle of 0.
void MinimizeWindow(platform::WindowSystem& windows, platform::WindowHandle window);
// Restores a maximized window (false) or maximizes any other (true); no handle answers false.
bool ToggleWindowMaximized(platform::WindowSystem& windows, platform::WindowHandle window);
// Asks for the window's close request, which the frame turns into its close handler.
void CloseWindow(platform::WindowSystem& windows, platform::WindowHandle window);
void DragWindow(platform::WindowSystem& windows, platform::WindowHandle window);
// Codes outside 10 to 17 (left to bottom-right) are ignored.
void ResizeWindow(platform::WindowSystem& windows, platform::WindowHandle window, uint32_t edge);
// Restores a minimized or maximized window.
void RestoreWindowIfNeeded(platform::WindowSystem& windows, platform::WindowHandle window);

}  // namespace quorvanta::window
