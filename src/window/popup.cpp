/*
 * Runs one web view on a thread of its own and lets other threads steer it. Start launches run()
 * and waits for its report; Close asks the loop to end and waits until the task is over. The view,
 * its handle, the handler and the latest state are shared under mu_, and scripts reach the page
 * through Dispatch. Requests for another target or a replacement go on to the handler, which has
 * to be set first, or they return an error.
 */
#include "window/popup.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "window/bridge.h"
#include "window/frame.h"
#include "window/host.h"

namespace quorvanta::window {

namespace {
constexpr int kPopupMinWidth = 320;
constexpr int kPopupMinHeight = 240;
constexpr const char* kNoHandler = "quick translation handler is not configured";
}  // namespace

platform::Point PopupPosition(platform::Point cursor, platform::Rect area, int width, int height) {
  int x = cursor.X + 16;
  // The gap of 16 counts too: with a right edge of 1920 and a width of 520, a cursor at 1384 just
  // fits, and one at 1385 moves x to 1400.
  if (area.Right < cursor.X + width + 16) {
    x = area.Right - width;
  }
  // Checked last, so the left edge wins when the popup is wider than the area: 1920 - 2000 gives
  // -80, which becomes 0.
  if (x < area.Left) {
    x = area.Left;
  }
  int y = cursor.Y + 20;
  if (area.Bottom < cursor.Y + height + 20) {
    y = cursor.Y - height - 16;
  }
  if (y < area.Top) {
    y = area.Top;
  }
  return {x, y};
}

Popup::Popup(platform::WindowSystem& windows, config::Config cfg, std::string html,
             app::Service& service, clipboard::Manager& clip, base::PrintLogger& logger)
    : windows_(windows),
      cfg_(std::move(cfg)),
      html_(std::move(html)),
      service_(service),
      clip_(clip),
      logger_(logger) {}

// The task uses this object's members until it ends, so destruction has to wait for it.
Popup::~Popup() { Close(); }

void Popup::SetQuickTranslationHandler(app::QuickTranslationHandler* handler) {
  std::unique_lock lock(mu_);
  // The pointer is not owned. Callers copy it and use it after unlocking, so replacing it does not
  // stop a call already under way.
  handler_ = handler;
}

base::Status Popup::Start() {
  // Shared with the task, so the promise outlives this call even if get() returns while set_value
  // is still finishing.
  auto ready = std::make_shared<std::promise<base::Status>>();
  std::future<base::Status> result = ready->get_future();
  {
    std::unique_lock lock(mu_);
    // Set before the task starts, because run() reads it and a Close during startup waits on it.
    done_ = std::make_shared<base::Signal>();
  }
  StartTask([this, ready] { run(ready); });
  return result.get();
}

// The popup's task, on its own thread for its whole life: that thread is the popup's UI
// thread, which runs its page functions and the work dispatched to it.
void Popup::run(const std::shared_ptr<std::promise<base::Status>>& ready) {
  std::shared_ptr<base::Signal> done;
  {
    std::shared_lock lock(mu_);
    done = done_;
  }
  auto created = windows_.CreateWebView(
      WindowOptions("Quick Translation", cfg_.UI.PopupWidth, cfg_.UI.PopupHeight));
  if (!created.ok()) {
    ready->set_value(base::Error("failed to create popup WebView2"));
    done->Close();
    return;
  }
  std::shared_ptr<platform::WebView> view = std::move(created).value();
  const platform::WindowHandle hwnd = view->Handle();
  {
    // The view is published and closing_ read under one lock: a concurrent Close either finds the
    // view and ends it itself, or has left the flag for this block.
    std::unique_lock lock(mu_);
    w_ = view;
    hwnd_ = hwnd;
    if (closing_) {
      // Close came while the popup was being made: its loop ends as soon as it starts.
      view->Dispatch([view] { view->Terminate(); });
    }
  }
  SetTaskbarIconOrWarn(windows_, hwnd, logger_, "popup window");

  base::Status st = BindCommon(*view, windows_, {"popup", cfg_, &service_, &clip_, this, nullptr});
  if (st.ok()) {
    st = ApplyWindowChrome(*view, kPopupMinWidth, kPopupMinHeight, [this] { Hide(); });
  }
  if (st.ok()) {
    windows_.ShowWindow(hwnd, platform::ShowCommand::kHide);
    view->LoadHTML(html_);
    // Reported before Run, which blocks for as long as the popup lives; Start would otherwise not
    // return until the end.
    ready->set_value(base::Ok());
    view->Run();
  } else {
    ready->set_value(st.error());
  }
  {
    std::unique_lock lock(mu_);
    // Cleared before Destroy, so later states are only stored and not dispatched to a dead view.
    // The signal closes last, so Close returns once the window is gone.
    w_ = nullptr;
    hwnd_ = 0;
  }
  view->Destroy();
  done->Close();
}

void Popup::Show(const app::PopupState& state, const app::Raise& raise) { setState(state, &raise); }

void Popup::Update(const app::PopupState& state) { setState(state, nullptr); }

void Popup::setState(const app::PopupState& state, const app::Raise* raise) {
  platform::WindowHandle hwnd = 0;
  {
    std::unique_lock lock(mu_);
    state_ = state;
    if (!w_) {
      return;
    }
    hwnd = hwnd_;
    // Dispatched under the lock, so that the page receives the states in storing order.
    std::string script = PopupEventScript(app::ToJson(state));
    w_->Dispatch([view = w_, script = std::move(script)] { view->Evaluate(script); });
  }
  if (raise == nullptr || hwnd == 0) {
    return;
  }
  if (raise->Activate) {
    position(hwnd);
    windows_.ShowWindow(hwnd, platform::ShowCommand::kShow);
    windows_.SetForeground(hwnd, raise->InputTime);
  } else {
    // Shown before it is placed, so that placing it cannot map it with the focus.
    windows_.ShowWindow(hwnd, platform::ShowCommand::kShowNoActivate);
    position(hwnd);
  }
}

void Popup::position(platform::WindowHandle window) {
  RestoreWindowIfNeeded(windows_, window);
  std::optional<platform::Point> cursor = windows_.CursorPosition();
  // Without a cursor or a work area the popup keeps its place; setState shows it all the same.
  if (!cursor) {
    return;
  }
  std::optional<platform::Rect> area = windows_.WorkAreaAt(*cursor);
  if (!area) {
    return;
  }
  const int width = cfg_.UI.PopupWidth;
  const int height = cfg_.UI.PopupHeight;
  windows_.Place(window, PopupPosition(*cursor, *area, width, height), width, height,
                 cfg_.UI.AlwaysOnTopPopup);
}

void Popup::Hide() {
  platform::WindowHandle hwnd = 0;
  app::QuickTranslationHandler* handler = nullptr;
  {
    std::shared_lock lock(mu_);
    hwnd = hwnd_;
    handler = handler_;
  }
  if (hwnd != 0) {
    windows_.ShowWindow(hwnd, platform::ShowCommand::kHide);
  }
  // Called with the lock released, so the handler may call Show or Update, which take mu_
  // exclusively.
  if (handler != nullptr) {
    handler->EndQuickTranslation();
  }
}

base::Status Popup::ChangeQuickTranslationTarget(const std::string& target) {
  app::QuickTranslationHandler* handler = nullptr;
  {
    std::shared_lock lock(mu_);
    handler = handler_;
  }
  if (handler == nullptr) {
    return base::Error(kNoHandler);
  }
  return handler->ChangeQuickTranslationTarget(target);
}

base::Status Popup::ReplaceQuickTranslation() {
  app::QuickTranslationHandler* handler = nullptr;
  {
    std::shared_lock lock(mu_);
    handler = handler_;
  }
  if (handler == nullptr) {
    return base::Error(kNoHandler);
  }
  handler->ReplaceSelection();
  // Ok means only that a handler was there to take the request; nothing about the replacement's
  // outcome is passed back.
  return base::Ok();
}

app::PopupState Popup::State() const {
  std::shared_lock lock(mu_);
  return state_;
}

void Popup::Close() {
  std::shared_ptr<platform::WebView> view;
  std::shared_ptr<base::Signal> done;
  {
    std::unique_lock lock(mu_);
    closing_ = true;
    view = w_;
    done = done_;
  }
  if (view) {
    view->Dispatch([view] { view->Terminate(); });
  }
  if (done) {
    // Must not be reached on the popup's own thread, whose loop has to finish before the signal
    // closes. A popup that never started has no signal and skips the wait.
    done->Wait();
  }
}

std::string Popup::String() const {
  return fmt::format("popup({}x{})", cfg_.UI.PopupWidth, cfg_.UI.PopupHeight);
}

}  // namespace quorvanta::window
