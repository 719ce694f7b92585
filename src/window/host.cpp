#include "window/host.h"

#include <thread>
#include <utility>

#include "logger/logger.h"

namespace quorvanta::window {

base::Status SetTaskbarIcon(platform::WindowSystem& windows, platform::WindowHandle window) {
  if (window == 0) {
    return base::Error("window HWND is empty");
  }
  return windows.SetIcon(window);
}

void SetTaskbarIconOrWarn(platform::WindowSystem& windows, platform::WindowHandle window,
                          base::PrintLogger& logger, std::string_view who) {
  base::Status st = SetTaskbarIcon(windows, window);
  if (st.ok()) {
    return;
  }
  if (auto* app = dynamic_cast<logger::Logger*>(&logger)) {
    app->Warnf("{} taskbar icon was not set: {}", who, st.error());
  } else {
    logger.Printf("{} taskbar icon was not set: {}", who, st.error());
  }
}

void StartTask(std::function<void()> task) { std::thread(std::move(task)).detach(); }

platform::WebViewOptions WindowOptions(std::string title, int width, int height) {
  platform::WebViewOptions options;
  options.Title = std::move(title);
  options.Width = width;
  options.Height = height;
  options.Debug = false;
  options.AutoFocus = true;
  options.Center = true;
  return options;
}

}  // namespace quorvanta::window
