// What the four windows share around the web-view host: the window icon and the thread of a
// window's task.
#pragma once

#include <functional>
#include <string_view>

#include "base/print_logger.h"
#include "base/result.h"
#include "platform/webview.h"

namespace quorvanta::window {

// Sets the program's icon on the window; fails with "window HWND is empty" for a handle of 0.
base::Status SetTaskbarIcon(platform::WindowSystem& windows, platform::WindowHandle window);

// SetTaskbarIcon, logging a failure as "<who> taskbar icon was not set: <error>" and going on.
void SetTaskbarIconOrWarn(platform::WindowSystem& windows, platform::WindowHandle window,
                          base::PrintLogger& logger, std::string_view who);

// Runs a window's task on a thread of its own (the window's UI thread). The task owns what it
// needs; whoever waits for it waits on the window's done signal.
void StartTask(std::function<void()> task);

// The creation options every window uses: no debug tools, keyboard focus into the page,
// centred.
platform::WebViewOptions WindowOptions(std::string title, int width, int height);

}  // namespace quorvanta::window
