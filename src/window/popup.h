// The quick-translation popup: a small window near the mouse cursor that shows the current
// quick translation. It is the controller's popup (show, update, hide), keeps the latest state
// and pushes every new state into its page, and passes the page's requests (another target
// language, replace the selection) to the controller.
#pragma once

#include <future>
#include <memory>
#include <shared_mutex>
#include <string>

#include "app/quick.h"
#include "app/service.h"
#include "base/print_logger.h"
#include "base/signal.h"
#include "clipboard/clipboard.h"
#include "config/config.h"
#include "platform/webview.h"

namespace quorvanta::window {

// Where the popup goes for a cursor position on a work area: right of and below the cursor,
// else flush with the right edge or above the cursor, never past the left or top edge.
platform::Point PopupPosition(platform::Point cursor, platform::Rect workArea, int width,
                              int height);

class Popup final : public app::Popup {
 public:
  Popup(platform::WindowSystem& windows, config::Config cfg, std::string html,
        app::Service& service, clipboard::Manager& clip, base::PrintLogger& logger);
  ~Popup() override;
  Popup(const Popup&) = delete;
  Popup& operator=(const Popup&) = delete;

  void SetQuickTranslationHandler(app::QuickTranslationHandler* handler);

  // Creates the popup hidden with its page loading; returns once it is ready or has failed.
  base::Status Start();
  // Stores and pushes the state, places the popup near the cursor, shows and raises it (with
  // the focus, or leaving the focus where it is). Returns without waiting for the popup's own
  // thread.
  void Show(const app::PopupState& state, const app::Raise& raise) override;
  // Stores and pushes the state only.
  void Update(const app::PopupState& state) override;
  // Hides the popup and ends the quick translation (every call).
  void Hide() override;

  base::Status ChangeQuickTranslationTarget(const std::string& target);
  base::Status ReplaceQuickTranslation();
  [[nodiscard]] app::PopupState State() const;

  // Ends the popup's task and waits for it; a second call returns at once.
  void Close();
  // "popup(%dx%d)" with the configured size.
  [[nodiscard]] std::string String() const;

 private:
  void run(const std::shared_ptr<std::promise<base::Status>>& ready);
  // With `raise`, the popup is shown too.
  void setState(const app::PopupState& state, const app::Raise* raise);
  void position(platform::WindowHandle window);

  platform::WindowSystem& windows_;
  const config::Config cfg_;
  const std::string html_;
  app::Service& service_;
  clipboard::Manager& clip_;
  base::PrintLogger& logger_;

  mutable std::shared_mutex mu_;
  app::QuickTranslationHandler* handler_ = nullptr;
  std::shared_ptr<platform::WebView> w_;
  platform::WindowHandle hwnd_ = 0;
  app::PopupState state_;
  std::shared_ptr<base::Signal> done_;
  bool closing_ = false;  // Close was called; a popup still being made ends at once
};

}  // namespace quorvanta::window
