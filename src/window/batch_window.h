// The Batch Images window: the page from which the user picks image files or one folder and runs
// a batch job. It exists only when the batch service started; it is made hidden at start-up,
// opened from the main window's page, and its close button and Escape only hide it. Every
// opening checks the batch components again.
#pragma once

#include <future>
#include <memory>
#include <shared_mutex>
#include <string>

#include "app/service.h"
#include "base/print_logger.h"
#include "base/signal.h"
#include "clipboard/clipboard.h"
#include "config/config.h"
#include "imagebatch/service.h"
#include "platform/webview.h"

namespace quorvanta::window {

class Popup;

inline constexpr int kImageBatchWindowWidth = 720;
inline constexpr int kImageBatchWindowHeight = 540;

class ImageBatchWindow {
 public:
  ImageBatchWindow(platform::WindowSystem& windows, config::Config cfg, std::string html,
                   app::Service& service, imagebatch::Service& batch, clipboard::Manager& clip,
                   Popup* popup, base::PrintLogger& logger);
  ~ImageBatchWindow();
  ImageBatchWindow(const ImageBatchWindow&) = delete;
  ImageBatchWindow& operator=(const ImageBatchWindow&) = delete;

  // Creates the window hidden with its page loading; returns once it is ready or has failed.
  base::Status Start();
  // Checks the batch components and shows the window; the component error is returned
  // unchanged and leaves the window as it was. Any thread.
  base::Status Open();
  // Hides the window; the page and a running job go on.
  void Hide();
  // Ends the window's task and waits for it; a second call returns at once.
  void Close();

 private:
  void run(const std::shared_ptr<std::promise<base::Status>>& ready);

  platform::WindowSystem& windows_;
  const config::Config cfg_;
  const std::string html_;
  app::Service& service_;
  imagebatch::Service& batch_;
  clipboard::Manager& clip_;
  Popup* popup_;
  base::PrintLogger& logger_;

  std::shared_mutex mu_;
  std::shared_ptr<platform::WebView> w_;
  platform::WindowHandle hwnd_ = 0;
  std::shared_ptr<base::Signal> done_;
  bool closing_ = false;  // Close was called; a window still being made ends at once
};

// The batch page functions: the two pickers owned by `owner`, which register what the user
// chose as a selection of the batch service, and the job functions. Without a batch service
// nothing is bound and the result is "image batch service is unavailable".
base::Status BindImageBatch(platform::WebView& view, platform::WindowSystem& windows,
                            platform::WindowHandle owner, imagebatch::Service* batch);

}  // namespace quorvanta::window
