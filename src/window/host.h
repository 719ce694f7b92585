// What the four windows share around the web-view host: the window icon and the thread of a
// window's task.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/print_logger.h"
#include "base/result.h"
#include "imaging/image.h"
#include "platform/webview.h"

namespace quorvanta::window {

// The icon file that setup puts into the program folder, beside the executable.
inline constexpr const char* kProgramIconFile = "quorvanta.ico";

// One picture of an icon file: the large (32 × 32) or the small (16 × 16) one, or the nearest
// that the file holds.
base::Result<imaging::RGBAImage> LoadIconPicture(const std::filesystem::path& file, bool small);

// Sets the program's icon on the window, the large and the small picture of the program
// folder's icon file; fails with "window HWND is empty" for a handle of 0.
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
