// The start-up window: a small fixed window with its own page (title bar, close button, spinner)
// shown while the local model loads. It tells start-up when its page is ready and when the user
// closed it; a close by the user and a close by the program are told apart, and only the first
// of the two counts.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/print_logger.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/wait_group.h"
#include "platform/webview.h"

namespace quorvanta::window {

class StartupWindow {
 public:
  // `onUserClose` runs once, on the window's UI thread, when the user closes the window first;
  // it must not block.
  StartupWindow(platform::WindowSystem& windows, std::function<void()> onUserClose,
                base::PrintLogger& logger);
  ~StartupWindow();
  StartupWindow(const StartupWindow&) = delete;
  StartupWindow& operator=(const StartupWindow&) = delete;

  // Creates the window hidden, loads its page and waits until the page reports ready (the
  // window is then shown) or the window ended first.
  base::Status Start();
  // Whether the user finished the window before the program did.
  [[nodiscard]] bool WasClosedByUser();
  // Finishes the window for the program, hides and destroys it and waits for its task; runs
  // once, and a later or concurrent call returns when the first has finished.
  void Close();

 private:
  struct Lifecycle {
    std::mutex mu;
    bool finished = false;
    bool userClosed = false;
  };
  bool finishByUser();
  void finishProgrammatically();
  bool finishedByProgram();
  void notifyUserClose();
  void run(const std::function<void(const base::Status&)>& report);

  platform::WindowSystem& windows_;
  std::function<void()> onUserClose_;
  base::PrintLogger& logger_;
  Lifecycle lifecycle_;

  std::shared_mutex mu_;
  std::shared_ptr<platform::WebView> w_;
  std::function<void()> closeUI_;
  std::shared_ptr<base::Signal> done_;
  std::once_flag closeOnce_;
  // The Close that a user close starts on a task of its own; the window outlives it.
  std::shared_ptr<base::WaitGroup> closeTask_ = std::make_shared<base::WaitGroup>();
};

}  // namespace quorvanta::window
