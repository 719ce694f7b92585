/*
 * Runs a small web view window on a task of its own while Start blocks on a future. The task
 * creates the window hidden, publishes a closing function under mu_, binds the page's calls and
 * stays in the view's loop until terminated; it then destroys the view and closes the done signal
 * that Close waits for. The first report decides what Start returns, and the lifecycle flags
 * record which side finished the window first.
 */
#include "window/startup_window.h"

#include <future>
#include <string>
#include <utility>

#include "webassets/webassets.h"
#include "window/frame.h"
#include "window/host.h"

namespace quorvanta::window {

namespace {
constexpr int kStartupWindowWidth = 420;
constexpr int kStartupWindowHeight = 190;
}  // namespace

StartupWindow::StartupWindow(platform::WindowSystem& windows, std::function<void()> onUserClose,
                             base::PrintLogger& logger)
    : windows_(windows), onUserClose_(std::move(onUserClose)), logger_(logger) {}

StartupWindow::~StartupWindow() {
  Close();
  // The task of a user close may still be using this object, so the members must stay until it is
  // done.
  closeTask_->Wait();
}

bool StartupWindow::finishByUser() {
  std::lock_guard lock(lifecycle_.mu);
  if (lifecycle_.finished) {
    return false;
  }
  lifecycle_.finished = true;
  lifecycle_.userClosed = true;
  return true;
}

// Leaves userClosed alone, so a user close that came first stays on record.
void StartupWindow::finishProgrammatically() {
  std::lock_guard lock(lifecycle_.mu);
  lifecycle_.finished = true;
}

bool StartupWindow::finishedByProgram() {
  std::lock_guard lock(lifecycle_.mu);
  return lifecycle_.finished && !lifecycle_.userClosed;
}

bool StartupWindow::WasClosedByUser() {
  std::lock_guard lock(lifecycle_.mu);
  return lifecycle_.userClosed;
}

base::Status StartupWindow::Start() {
  auto slot = std::make_shared<std::promise<base::Status>>();
  std::future<base::Status> first = slot->get_future();
  auto once = std::make_shared<std::once_flag>();
  // Only the first report reaches Start; later ones do nothing.
  auto report = [slot, once](const base::Status& st) {
    // A second set_value on one promise throws, and the page may call StartupReady again after
    // Start has returned; for that reason the promise and the flag are shared, not locals of
    // Start.
    std::call_once(*once, [&] { slot->set_value(st); });
  };
  {
    // Set before the task starts, so a Close during creation has a signal to wait for.
    std::unique_lock lock(mu_);
    done_ = std::make_shared<base::Signal>();
  }
  StartTask([this, report] { run(report); });
  return first.get();
}

void StartupWindow::run(const std::function<void(const base::Status&)>& report) {
  std::shared_ptr<base::Signal> done;
  {
    std::shared_lock lock(mu_);
    done = done_;
  }
  // Every way out: a window that ends before its page was ready says so, then the done signal.
  auto end = [&] {
    report(base::Error("startup window closed before it was ready"));
    done->Close();
  };
  auto created =
      windows_.CreateWebView(WindowOptions("Quorvanta", kStartupWindowWidth, kStartupWindowHeight));
  if (!created.ok()) {
    // The precise error goes first; the general one that end reports is then dropped.
    report(base::Error("failed to create startup WebView2 window"));
    end();
    return;
  }
  std::shared_ptr<platform::WebView> view = std::move(created).value();
  const platform::WindowHandle hwnd = view->Handle();
  if (hwnd == 0) {
    view->Destroy();
    report(base::Error("the startup WebView2 window did not provide an HWND"));
    end();
    return;
  }
  windows_.ShowWindow(hwnd, platform::ShowCommand::kHide);
  {
    std::unique_lock lock(mu_);
    w_ = view;
    closeUI_ = [this, view, hwnd] {
      windows_.ShowWindow(hwnd, platform::ShowCommand::kHide);
      view->Dispatch([view] { view->Terminate(); });
    };
    // Close sets finished before it reads closeUI_, and this reads finished after closeUI_ is set,
    // so at least one side closes the window.
    if (finishedByProgram()) {
      // Close came while the window was being made and found nothing to close.
      closeUI_();
    }
  }
  SetTaskbarIconOrWarn(windows_, hwnd, logger_, "startup window");

  auto bindings = [&]() -> base::Status {
    base::Status st = view->Bind("StartupReady", [this, hwnd, report](const base::Json&) {
      windows_.ShowWindow(hwnd, platform::ShowCommand::kShow);
      windows_.SetForeground(hwnd, 0);
      report(base::Ok());
      return platform::Reply(base::Json(nullptr));
    });
    if (!st.ok()) {
      return base::Error("create startup ready binding: " + st.error().Message());
    }
    st = view->Bind("WindowClose", [this](const base::Json&) {
      notifyUserClose();
      return platform::Reply(base::Json(nullptr));
    });
    if (!st.ok()) {
      return base::Error("create startup close binding: " + st.error().Message());
    }
    st = view->Bind("WindowDrag", [this, hwnd](const base::Json&) {
      DragWindow(windows_, hwnd);
      return platform::Reply(base::Json(nullptr));
    });
    if (!st.ok()) {
      return base::Error("create startup drag binding: " + st.error().Message());
    }
    return ApplyFixedWindowChrome(*view, [this] { notifyUserClose(); });
  };
  if (base::Status st = bindings(); !st.ok()) {
    report(st);
  } else {
    view->LoadHTML(std::string(webassets::StartupPage()));
    view->Run();
  }
  {
    std::unique_lock lock(mu_);
    w_ = nullptr;
    closeUI_ = nullptr;
  }
  view->Destroy();
  end();
}

void StartupWindow::notifyUserClose() {
  if (!finishByUser()) {
    return;
  }
  if (onUserClose_) {
    onUserClose_();
  }
  // On a task of its own: the UI thread never waits for its own end.
  closeTask_->Add();
  StartTask([this, task = closeTask_] {
    Close();
    task->Done();
  });
}

void StartupWindow::Close() {
  finishProgrammatically();
  std::call_once(closeOnce_, [this] {
    std::function<void()> closeUI;
    std::shared_ptr<base::Signal> done;
    {
      // Copied out, then used without the lock: run needs mu_ exclusively before it can close the
      // done signal, so waiting under the lock would never end.
      std::shared_lock lock(mu_);
      closeUI = closeUI_;
      done = done_;
    }
    if (closeUI) {
      closeUI();
    }
    if (done) {
      done->Wait();
    }
  });
}

}  // namespace quorvanta::window
