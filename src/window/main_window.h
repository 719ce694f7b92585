// The main window: one page with the views "main" (typed text and single pictures, the Batch
// Images launcher) and "settings" (the settings editor and the updater). It is made on its
// first opening, hides when the user closes it, can be made again when its loop stopped
// unexpectedly, and ends once at shutdown. Its life is a five-state machine under one mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/service.h"
#include "base/context.h"
#include "base/print_logger.h"
#include "base/signal.h"
#include "base/wait_group.h"
#include "clipboard/clipboard.h"
#include "config/config.h"
#include "platform/webview.h"
#include "updater/updater.h"

namespace quorvanta::window {

class Popup;

enum class MainWindowState : uint8_t { kIdle, kStarting, kRunning, kStopping, kStopped };

struct MainWindowDeps {
  config::Config Config;
  std::filesystem::path ConfigPath;
  std::string Version;
  std::string HTML;
  app::Service* Service = nullptr;
  // Opens the Batch Images window; empty when there is none, and then BatchUnavailable says why.
  std::function<base::Status()> OpenBatchWindow;
  std::optional<base::Error> BatchUnavailable;
  clipboard::Manager* Clipboard = nullptr;
  Popup* QuickPopup = nullptr;
  updater::Service* Updater = nullptr;  // the updater's default service in the program
  base::PrintLogger* Logger = nullptr;
  bool Debug = false;
  std::function<void(const base::Error&)> OnError;  // a failed creation, on a task of its own
  std::function<void()> OnRestart;                  // after the settings were saved
  // The user closed the window while no notification-area icon could bring it back: the
  // program is to quit. Without it such a close hides the window as any other.
  std::function<void()> OnClosedWithoutTray;
};

class MainWindow {
 public:
  MainWindow(platform::WindowSystem& windows, MainWindowDeps deps);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Shows the window on the "main" or "settings" view, making it first when there is none.
  // Callable from any thread.
  void Open();
  void OpenSettings();
  // Hides the window; the page goes on. Callable from any thread.
  void Hide();
  // Whether a notification-area icon is there to bring the window back. While there is none,
  // closing the window (title bar, Alt+F4, the window manager's close) quits the program
  // through OnClosedWithoutTray, and a window hidden meanwhile is shown minimised, so that the
  // window list still reaches it. Callable from any thread.
  void SetTrayAvailable(bool available);
  // Ends the window for good and waits for its task; later openings do nothing. A running
  // update check is cancelled (its result could reach no page) and waited for.
  void Shutdown();

  [[nodiscard]] std::string CurrentView();
  [[nodiscard]] MainWindowState State();

 private:
  friend base::Status BindMainSettings(platform::WebView& view, MainWindow& main);
  friend base::Status BindApplicationUpdater(platform::WebView& view, MainWindow& main);

  struct Opening {
    bool startTask = false;
    std::shared_ptr<platform::WebView> view;
    platform::WindowHandle hwnd = 0;
  };
  void open(const std::string& view);
  Opening beginOpen(const std::string& view);
  void run();
  void failOpen(const base::Error& err);
  bool finishWorker();
  void showMainWindow(platform::WindowHandle hwnd);
  void onClose();
  bool beginApplicationUpdateCheck();
  void endApplicationUpdateCheck();
  void dispatchApplicationUpdateCheckResult(const updater::CheckResult& result);
  void logDebug(std::string_view message);
  void logWarning(std::string_view message);

  platform::WindowSystem& windows_;
  const MainWindowDeps deps_;

  std::mutex mu_;
  MainWindowState state_ = MainWindowState::kIdle;
  std::shared_ptr<platform::WebView> w_;
  platform::WindowHandle hwnd_ = 0;
  std::shared_ptr<base::Signal> done_;
  std::string view_ = "main";
  bool trayAvailable_ = true;
  bool hidden_ = false;  // hidden by Hide and not shown since

  std::mutex updateMu_;
  bool updateCheckRunning_ = false;
  // Update checks that are still running; cancelled by Shutdown, and the window outlives them.
  const base::Context updateCtx_ = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<base::WaitGroup> updateTasks_ = std::make_shared<base::WaitGroup>();
};

}  // namespace quorvanta::window
