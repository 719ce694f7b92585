/*
 * Keeps one web view window alive on its own task while other threads steer it through a state
 * machine guarded by mu_. An opening either starts run(), which creates the window, binds the page
 * functions, loads the page and publishes the view, or sends work to the view that is already
 * running. Callers from other threads copy the view under the lock and dispatch to it after
 * letting go. Shutdown asks the loop to end and waits on done_, which the window task closes on
 * its way out. Update checks run on further tasks, counted apart so that Shutdown can wait for
 * them too.
 */
#include "window/main_window.h"

#include <chrono>
#include <thread>
#include <utility>

#include "localmodel/layout.h"
#include "logger/logger.h"
#include "window/bridge.h"
#include "window/frame.h"
#include "window/host.h"

namespace quorvanta::window {

namespace {
constexpr int kMainMinWidth = 476;
constexpr int kMainMinHeight = 561;
// Gives the reply to SaveSettingsConfig a head start on its way to the page before the restart
// callback runs.
constexpr std::chrono::milliseconds kRestartDelay{200};
}  // namespace

MainWindow::MainWindow(platform::WindowSystem& windows, MainWindowDeps deps)
    : windows_(windows), deps_(std::move(deps)) {}

// An earlier explicit Shutdown does no harm: the second one finds kStopped and has no window task
// left to wait for.
MainWindow::~MainWindow() { Shutdown(); }

void MainWindow::Open() { open("main"); }

void MainWindow::OpenSettings() { open("settings"); }

std::string MainWindow::CurrentView() {
  std::lock_guard lock(mu_);
  return view_;
}

MainWindowState MainWindow::State() {
  std::lock_guard lock(mu_);
  return state_;
}

// Decides under one lock what open() does next: start a task (idle), dispatch to the live view
// (running), or nothing (starting, stopping, stopped). Moving to kStarting here means that two
// openings at once cannot both start a window.
MainWindow::Opening MainWindow::beginOpen(const std::string& view) {
  std::lock_guard lock(mu_);
  if (state_ == MainWindowState::kStopping || state_ == MainWindowState::kStopped) {
    return {};
  }
  // Stored while the window is still starting as well, because the new page asks for it through
  // GetInitialView. OpenSettings followed by Open before the page asks gives "main".
  view_ = view;
  if (state_ == MainWindowState::kIdle) {
    state_ = MainWindowState::kStarting;
    // Each run gets a fresh signal, as the run before moved its own out. It exists before the task
    // starts, so a Shutdown during kStarting has something to wait on.
    done_ = std::make_shared<base::Signal>();
    return {true, nullptr, 0};
  }
  if (state_ == MainWindowState::kRunning) {
    // Cleared before the show is dispatched, so a tray icon that goes away in between does not
    // minimise the window being opened.
    hidden_ = false;
    return {false, w_, hwnd_};
  }
  return {};
}

void MainWindow::open(const std::string& view) {
  Opening o = beginOpen(view);
  if (o.startTask) {
    StartTask([this] { run(); });
    return;
  }
  if (o.view) {
    // The running page may have read its initial view long ago, so it is told of the change by an
    // event script. The lambda's copy of the pointer keeps the view alive until the work runs.
    o.view->Dispatch([this, w = o.view, hwnd = o.hwnd, view] {
      showMainWindow(hwnd);
      w->Evaluate(ViewEventScript(view));
    });
  }
}

void MainWindow::showMainWindow(platform::WindowHandle hwnd) {
  if (hwnd == 0) {
    return;
  }
  // Restoring comes before kShow so that a window both hidden and minimised returns at its normal
  // size, not as a minimised one.
  if (windows_.IsMinimized(hwnd)) {
    windows_.ShowWindow(hwnd, platform::ShowCommand::kRestore);
  }
  windows_.ShowWindow(hwnd, platform::ShowCommand::kShow);
  windows_.SetForeground(hwnd, 0);
}

// One window task, on its own thread for the window's whole life: that thread is the window's
// UI thread, which runs its page functions and the work dispatched to it.
void MainWindow::run() {
  auto created = windows_.CreateWebView(WindowOptions("Quorvanta", deps_.Config.UI.MainWindowWidth,
                                                      deps_.Config.UI.MainWindowHeight));
  if (!created.ok()) {
    failOpen(
        base::Error("failed to create the main WebView2 window; make sure Microsoft Edge "
                    "WebView2 Runtime is installed"));
    return;
  }
  std::shared_ptr<platform::WebView> view = std::move(created).value();
  const platform::WindowHandle hwnd = view->Handle();
  if (hwnd == 0) {
    // From here on a failure destroys the view before failOpen closes done_, so a waiting Shutdown
    // does not return while the half-made window still exists.
    view->Destroy();
    failOpen(base::Error("the main WebView2 window did not provide an HWND"));
    return;
  }
  SetTaskbarIconOrWarn(windows_, hwnd, *deps_.Logger, "main window");

  struct Step {
    const char* wrap;
    std::function<base::Status()> bind;
  };
  // Run in this order, stopping at the first failure. The wrap text prefixes the error, as in
  // "configure main window: create binding GetConfig: refused".
  const Step steps[] = {
      {"configure main window",
       [&] {
         return BindCommon(
             *view, windows_,
             {"main", deps_.Config, deps_.Service, deps_.Clipboard, deps_.QuickPopup, nullptr});
       }},
      {"configure settings window bindings", [&] { return BindMainSettings(*view, *this); }},
      {"configure image batch launcher",
       [&] {
         return BindImageBatchLauncher(*view, deps_.OpenBatchWindow, deps_.BatchUnavailable);
       }},
      {"configure application updater bindings",
       [&] { return BindApplicationUpdater(*view, *this); }},
      {"configure main window frame",
       [&] {
         return ApplyWindowChrome(*view, kMainMinWidth, kMainMinHeight, [this] { onClose(); });
       }},
  };
  for (const Step& step : steps) {
    if (base::Status st = step.bind(); !st.ok()) {
      view->Destroy();
      failOpen(base::Error::Wrap(st.error(), "{}: {}", step.wrap, st.error()));
      return;
    }
  }
  // Loaded after the bindings, so the page's scripts find their functions from the start.
  view->LoadHTML(deps_.HTML);

  bool stopping = false;
  {
    // Testing for kStopping and publishing the view must share one lock. Either Shutdown finds w_
    // and terminates the loop, or its kStopping is seen here; with a gap between the two, Shutdown
    // could wait for a loop that nobody ends.
    std::lock_guard lock(mu_);
    stopping = state_ == MainWindowState::kStopping;
    if (!stopping) {
      w_ = view;
      hwnd_ = hwnd;
      state_ = MainWindowState::kRunning;
    }
  }
  if (stopping) {
    view->Destroy();
    finishWorker();
    return;
  }
  showMainWindow(hwnd);
  // Blocks until the view is terminated. finishWorker then tells a requested end from an
  // unexpected one by whether the state was still kRunning.
  view->Run();
  view->Destroy();
  if (finishWorker()) {
    deps_.Logger->Print("main window message loop stopped unexpectedly; Open can create it again");
  }
}

// Ends a run that never reached kRunning. The state returns to idle so that the next opening tries
// again, or becomes kStopped when Shutdown came meanwhile; in that case the failure is logged but
// not passed to OnError.
void MainWindow::failOpen(const base::Error& err) {
  std::shared_ptr<base::Signal> done;
  bool stopping = false;
  {
    std::lock_guard lock(mu_);
    stopping = state_ == MainWindowState::kStopping || state_ == MainWindowState::kStopped;
    state_ = stopping ? MainWindowState::kStopped : MainWindowState::kIdle;
    w_ = nullptr;
    hwnd_ = 0;
    done = std::move(done_);
    done_ = nullptr;
  }
  if (done) {
    done->Close();
  }
  if (deps_.Logger != nullptr) {
    deps_.Logger->Printf("main window creation failed: {}", err);
  }
  if (!stopping && deps_.OnError) {
    // The task holds copies of the callback and the error, so it does not depend on this object
    // and does not hold up the window task.
    StartTask([onError = deps_.OnError, err] { onError(err); });
  }
}

// Returns true when the loop ended although nobody had asked for it. The old state has to be read
// before it is overwritten: kStopping becomes kStopped, while kRunning becomes kIdle and allows a
// new window.
bool MainWindow::finishWorker() {
  std::shared_ptr<base::Signal> done;
  bool wasRunning = false;
  {
    std::lock_guard lock(mu_);
    wasRunning = state_ == MainWindowState::kRunning;
    if (state_ == MainWindowState::kStopping || state_ == MainWindowState::kStopped) {
      state_ = MainWindowState::kStopped;
    } else {
      state_ = MainWindowState::kIdle;
    }
    w_ = nullptr;
    hwnd_ = 0;
    done = std::move(done_);
    done_ = nullptr;
  }
  if (done) {
    done->Close();
  }
  return wasRunning;
}

void MainWindow::Hide() {
  std::shared_ptr<platform::WebView> view;
  platform::WindowHandle hwnd = 0;
  {
    std::lock_guard lock(mu_);
    if (state_ != MainWindowState::kRunning) {
      return;
    }
    // Needs no null check: w_ is set in the same locked block that enters kRunning and is cleared
    // only together with the move to idle or stopped.
    view = w_;
    hwnd = hwnd_;
    hidden_ = true;
  }
  view->Dispatch([this, hwnd] { windows_.ShowWindow(hwnd, platform::ShowCommand::kHide); });
}

// The close of the title bar, Alt+F4 and the window manager's close: hidden, as the tray icon
// brings it back. Without an icon nothing could, so the close quits the program (minimising
// stays the title bar's and the window manager's own).
void MainWindow::onClose() {
  bool tray = true;
  {
    std::lock_guard lock(mu_);
    tray = trayAvailable_;
  }
  // Called after mu_ is released, since the mutex is not recursive and a callback asking for
  // State() would otherwise block itself.
  if (!tray && deps_.OnClosedWithoutTray) {
    deps_.OnClosedWithoutTray();
    return;
  }
  Hide();
}

void MainWindow::SetTrayAvailable(bool available) {
  std::shared_ptr<platform::WebView> view;
  platform::WindowHandle hwnd = 0;
  {
    std::lock_guard lock(mu_);
    trayAvailable_ = available;
    // The flag is stored in any state, so a false before the first opening still counts at a later
    // close. Only a running window that Hide has put away needs bringing back.
    if (available || state_ != MainWindowState::kRunning || !hidden_) {
      return;
    }
    hidden_ = false;
    view = w_;
    hwnd = hwnd_;
  }
  // A window the gone icon would have brought back: mapped minimised.
  view->Dispatch([this, hwnd] {
    windows_.ShowWindow(hwnd, platform::ShowCommand::kMinimize);
    windows_.ShowWindow(hwnd, platform::ShowCommand::kShowNoActivate);
  });
}

// Must not be called on the window's own thread: it would block the loop that has to process the
// Terminate it waits for.
void MainWindow::Shutdown() {
  // A check's result is delivered only while the window runs, and the updater may take up to
  // its time-out: quitting or restarting must not wait for it, so it is ended with the window.
  updateCtx_.Cancel();
  // Its destructor waits on every way out, the early returns included. Being declared before the
  // lock it is destroyed after it, so mu_ is free by then; a finishing check needs that mutex to
  // look up the view.
  struct waitForChecks {
    base::WaitGroup& tasks;
    ~waitForChecks() { tasks.Wait(); }
  } const checks{*updateTasks_};
  std::shared_ptr<platform::WebView> view;
  std::shared_ptr<base::Signal> done;
  {
    std::lock_guard lock(mu_);
    switch (state_) {
      case MainWindowState::kIdle:
        state_ = MainWindowState::kStopped;
        return;
      case MainWindowState::kStopped:
        return;
      case MainWindowState::kStarting:
      case MainWindowState::kRunning:
        state_ = MainWindowState::kStopping;
        break;
      // A second caller joins the first by waiting on the same signal.
      case MainWindowState::kStopping:
        break;
    }
    // Null while the window is still starting; run() then notices kStopping by itself and only the
    // wait below is needed.
    view = w_;
    done = done_;
  }
  if (view) {
    view->Dispatch([view] { view->Terminate(); });
  }
  if (done) {
    done->Wait();
  }
}

// The bound functions keep a plain pointer to main, which therefore has to outlive the view's
// loop.
base::Status BindMainSettings(platform::WebView& view, MainWindow& main) {
  MainWindow* m = &main;
  const std::vector<std::pair<std::string, platform::BoundFunction>> functions = {
      {"GetInitialView",
       Typed<>([m]() -> platform::Reply { return base::Json(m->CurrentView()); })},
      {"GetSettingsConfig", Typed<>([m]() -> platform::Reply {
         // Read from the file at each call, not from deps_.Config, so the page also sees a save
         // that the running program has not taken up yet.
         QV_ASSIGN_OR_RETURN(config::Config cfg, config::Load(m->deps_.ConfigPath));
         return config::ToJson(cfg);
       })},
      {"GetLocalModels", Typed<>([]() -> platform::Reply {
         QV_ASSIGN_OR_RETURN(std::filesystem::path dir, config::ExecutableDir());
         QV_ASSIGN_OR_RETURN(std::vector<std::string> models, localmodel::ListModels(dir.string()));
         return base::Json(models);
       })},
      {"GetLocalModelProfiles", Typed<>([m]() -> platform::Reply {
         base::Json profiles = {"generic", "translategemma-raw"};
         if (m->deps_.Debug) {
           profiles.push_back("translategemma");
         }
         return profiles;
       })},
      {"SaveSettingsConfig",
       Typed<config::Config>([m](const config::Config& cfg) -> platform::Reply {
         // A refused save returns here, before a restart is planned.
         QV_RETURN_IF_ERROR(config::Save(m->deps_.ConfigPath, cfg));
         if (m->deps_.OnRestart) {
           // The delay runs on another task so that the window's thread can answer now. The task
           // holds only a copy of the callback, not the window.
           StartTask([restart = m->deps_.OnRestart] {
             std::this_thread::sleep_for(kRestartDelay);
             restart();
           });
         }
         return NullReply();
       })},
  };
  for (const auto& [name, fn] : functions) {
    if (base::Status st = view.Bind(name, fn); !st.ok()) {
      return base::Error::Wrap(st.error(), "create binding {}: {}", name, st.error());
    }
  }
  return base::Ok();
}

}  // namespace quorvanta::window

namespace quorvanta::window {

void MainWindow::logDebug(std::string_view message) {
  // The cast of a null logger gives null, so without a logger both branches are passed over. A
  // logger of another type gets the message without its level.
  if (auto* app = dynamic_cast<logger::Logger*>(deps_.Logger)) {
    app->Log(logger::Level::Debug, message);
  } else if (deps_.Logger != nullptr) {
    deps_.Logger->Print(message);
  }
}

void MainWindow::logWarning(std::string_view message) {
  if (auto* app = dynamic_cast<logger::Logger*>(deps_.Logger)) {
    app->Log(logger::Level::Warn, message);
  } else if (deps_.Logger != nullptr) {
    deps_.Logger->Print(message);
  }
}

// Tests and sets the flag in one step. A caller that gets true must call endApplicationUpdateCheck
// later; one that gets false must not.
bool MainWindow::beginApplicationUpdateCheck() {
  std::lock_guard lock(updateMu_);
  if (updateCheckRunning_) {
    return false;
  }
  updateCheckRunning_ = true;
  return true;
}

void MainWindow::endApplicationUpdateCheck() {
  std::lock_guard lock(updateMu_);
  updateCheckRunning_ = false;
}

void MainWindow::dispatchApplicationUpdateCheckResult(const updater::CheckResult& result) {
  const base::Json detail = updater::ToJson(result);
  std::shared_ptr<platform::WebView> view;
  {
    std::lock_guard lock(mu_);
    // The view is looked up when the result arrives, not when the check began, so a window made
    // again in between receives it.
    if (state_ == MainWindowState::kRunning) {
      view = w_;
    }
  }
  if (!view) {
    logDebug("[Updater] Update check result skipped because main window is closed");
    return;
  }
  logDebug("[Updater] Dispatching update check result");
  view->Dispatch([view, script = UpdateCheckEventScript(detail)] { view->Evaluate(script); });
}

base::Status BindApplicationUpdater(platform::WebView& view, MainWindow& main) {
  MainWindow* m = &main;
  // Read once while binding; deps_ is const, so it cannot change during the window's life.
  const bool enabled = m->deps_.Config.Updater.Enabled;
  const std::vector<std::pair<std::string, platform::BoundFunction>> functions = {
      {"getApplicationInfo", Typed<>([m, enabled]() -> platform::Reply {
         return base::Json{{"version", m->deps_.Version}, {"updaterEnabled", enabled}};
       })},
      {"checkApplicationUpdate", Typed<>([m, enabled]() -> platform::Reply {
         // Answers only whether the check was started. updateAvailable is false here in each case,
         // as the finding follows later by event.
         auto answer = [](bool ok, const char* message) {
           return base::Json{{"ok", ok}, {"updateAvailable", false}, {"message", message}};
         };
         if (!enabled) {
           m->logWarning("[Updater] Update check request ignored because updater is disabled");
           return answer(false, "updater is disabled");
         }
         if (!m->beginApplicationUpdateCheck()) {
           m->logWarning(
               "[Updater] Update check request ignored because another check is already running");
           return answer(false, "update check is already running");
         }
         // Counted before the task starts; counted inside it, a Shutdown could find zero and
         // return ahead of the check.
         m->updateTasks_->Add();
         StartTask([m, tasks = m->updateTasks_] {
           // The check waits for the updater program; the window answers the page at once.
           // Its context ends only with the window's shutdown.
           m->dispatchApplicationUpdateCheckResult(m->deps_.Updater->Check(m->updateCtx_));
           // Must precede Done, which may release a waiting Shutdown and with it the window. The
           // task's own pointer keeps the group alive through Done. A page that asks again right
           // after its result can still be refused until this line has run.
           m->endApplicationUpdateCheck();
           tasks->Done();
         });
         return answer(true, "update check started");
       })},
      {"installApplicationUpdate", Typed<>([m, enabled]() -> platform::Reply {
         if (!enabled) {
           m->logWarning(
               "[Updater] Update installation request ignored because updater is disabled");
           return base::Json{{"ok", false}, {"message", "updater is disabled"}};
         }
         // Unlike the check, this runs within the page's call, so the answer carries the real
         // outcome.
         updater::InstallResult result = m->deps_.Updater->Install();
         return base::Json{{"ok", result.OK}, {"message", result.Message}};
       })},
  };
  for (const auto& [name, fn] : functions) {
    if (base::Status st = view.Bind(name, fn); !st.ok()) {
      return base::Error::Wrap(st.error(), "bind {}: {}", name, st.error());
    }
  }
  return base::Ok();
}

}  // namespace quorvanta::window
