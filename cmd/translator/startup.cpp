// Start-up in one fixed order, the main loop and the ordered shutdown. Every long-lived
// component is made and connected here, with the values of the settings loaded at start-up.
#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/hotkey_controller.h"
#include "app/service.h"
#include "base/context.h"
#include "clipboard/clipboard.h"
#include "config/config.h"
#include "hotkeys/hotkeys.h"
#include "imagebatch/service.h"
#include "inpaint/engine.h"
#include "language/language.h"
#include "language/statistical.h"
#include "localmodel/instance_lock.h"
#include "localmodel/layout.h"
#include "localmodel/runtime.h"
#include "logger/logger.h"
#include "ocr/engine.h"
#include "ollama/client.h"
#include "onnxruntime/environment.h"
#include "platform/linux/termination.h"
#include "platform/linux/tray_icon.h"
#include "platform/linux/webkit_windows.h"
#include "platform/linux/x11_desktop.h"
#include "program.h"
#include "render/document.h"
#include "tray/tray.h"
#include "updater/updater.h"
#include "webassets/webassets.h"
#include "window/batch_window.h"
#include "window/main_window.h"
#include "window/origin_target.h"
#include "window/popup.h"
#include "window/startup_window.h"

namespace quorvanta::translator {

base::Error errRestartRequested() {
  return base::Error::OfKind(kRestartRequested, "application restart requested");
}

namespace {

namespace fs = std::filesystem;

// Outside debug mode the experimental "translategemma" profile falls back to "generic", and
// the settings file is updated at once.
base::Result<config::Config> normalizeLocalModelProfile(const fs::path& path, config::Config cfg,
                                                        bool debug) {
  if (debug || cfg.LocalModel.Profile != "translategemma") {
    return cfg;
  }
  cfg.LocalModel.Profile = "generic";
  if (base::Status st = config::Save(path, cfg); !st.ok()) {
    return base::Error::Wrap(st.error(), "normalize localModel.profile for normal mode: {}",
                             st.error());
  }
  return cfg;
}

// The clean-ups registered during start-up; they run in reverse order on every way out of
// run, and may replace the error that run returns.
class Cleanups {
 public:
  void Add(std::function<void(base::Status&)> cleanup) { list_.push_back(std::move(cleanup)); }
  void Add(const std::function<void()>& cleanup) {
    list_.emplace_back([cleanup](base::Status& /*result*/) { cleanup(); });
  }
  base::Status Run(base::Status result) {
    while (!list_.empty()) {
      auto cleanup = std::move(list_.back());
      list_.pop_back();
      cleanup(result);
    }
    return result;
  }

 private:
  std::vector<std::function<void(base::Status&)>> list_;
};

// What ends the main loop: Quit from the tray, a restart request, the main window closed while
// no tray host could bring it back, or a termination signal. The restart queue has one slot; a
// request made while one is pending is dropped, and the first reason to end is the one taken.
class MainLoopSignals {
 public:
  enum class Reason { kNone, kQuit, kRestart, kClosedWithoutTray, kTerminated };

  void RequestRestart() { set(Reason::kRestart); }
  void QuitSelected() { set(Reason::kQuit); }
  void ClosedWithoutTray() { set(Reason::kClosedWithoutTray); }
  // Whether the main loop already waits (start-up is over).
  bool Terminated(int signal) {
    bool waiting = false;
    {
      std::lock_guard lock(mu_);
      if (signal_ == 0) {
        signal_ = signal;
      }
      waiting = waiting_;
    }
    set(Reason::kTerminated);
    return waiting;
  }

  Reason Wait() {
    std::unique_lock lock(mu_);
    waiting_ = true;
    changed_.wait(lock, [&] { return reason_ != Reason::kNone; });
    return reason_;
  }
  // The termination signal, 0 before one came.
  int Signal() {
    std::lock_guard lock(mu_);
    return signal_;
  }

 private:
  void set(Reason reason) {
    {
      std::lock_guard lock(mu_);
      if (reason_ == Reason::kNone) {
        reason_ = reason;
      }
    }
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  Reason reason_ = Reason::kNone;
  int signal_ = 0;
  bool waiting_ = false;
};

class Program {
 public:
  explicit Program(bool debugMode) : debugMode_(debugMode) {}
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Start-up, then the main loop; the registered clean-ups have not run yet.
  base::Status Run();
  base::Status RunCleanups(base::Status result) { return cleanups_.Run(std::move(result)); }

 private:
  base::Status startProvider();
  base::Status openDesktop();
  void startImageBatch();
  void shutdownImageBatch();
  void closeBatchService();
  // Whether the user closed the start-up window; always false without one.
  bool closedByUser() { return startupWindow_ && startupWindow_->WasClosedByUser(); }
  // Whether start-up is to end quietly at its next check: the user closed the start-up window,
  // or a termination signal came.
  bool stopRequested() {
    if (closedByUser()) {
      return true;
    }
    if (const int signal = signals_->Signal(); signal != 0) {
      logTermination(signal);
      return true;
    }
    return false;
  }
  [[nodiscard]] bool quietEnd(const base::Error& err) {
    return stopRequested() && err.Is(base::kCancelled);
  }
  void watchTermination();
  void logTermination(int signal);
  void orderedShutdown();
  void trayHostChanged(bool present);

  const bool debugMode_;
  Cleanups cleanups_;
  std::once_flag cleanupOnce_;

  fs::path cfgPath_;
  config::Config cfg_;
  std::string exeDir_;
  logger::Logger log_;
  std::shared_ptr<base::ByteWriter> serverOutput_;
  base::Context root_ = base::Context::WithCancel(base::Context::Background());

  onnxruntime::Lease bootstrapLease_;
  std::optional<base::Error> onnxError_;
  std::shared_ptr<ocr::PaddleEngine> ocr_;
  std::shared_ptr<const language::LanguageIdentifier> identifier_;
  localmodel::ProviderChoice provider_;

  std::unique_ptr<platform::linux_x11::WebKitWindowSystem> windows_;
  std::unique_ptr<platform::linux_x11::X11Desktop> desktop_;
  std::unique_ptr<window::StartupWindow> startupWindow_;
  std::unique_ptr<localmodel::InstanceLock> lock_;
  std::unique_ptr<localmodel::Runtime> runtime_;
  std::unique_ptr<ollama::Client> ollama_;
  translation::Translator* translator_ = nullptr;
  translation::RawCompleter* completer_ = nullptr;

  hotkeys::Combination showKey_;
  hotkeys::Combination replaceKey_;
  std::string html_;
  std::unique_ptr<app::Service> jobs_;
  render::RenderConfig renderConfig_;
  std::unique_ptr<inpaint::Engine> inpainter_;
  std::unique_ptr<imagebatch::Service> batch_;
  std::optional<base::Error> batchUnavailable_;

  std::unique_ptr<clipboard::Manager> clipboard_;
  std::unique_ptr<window::Popup> popup_;
  std::unique_ptr<window::ImageBatchWindow> batchWindow_;
  std::unique_ptr<window::OriginTargetManager> targets_;
  std::unique_ptr<app::HotkeyController> controller_;
  std::unique_ptr<hotkeys::Manager> hotkeys_;
  std::shared_ptr<MainLoopSignals> signals_ = std::make_shared<MainLoopSignals>();
  std::unique_ptr<window::MainWindow> mainWindow_;
  std::shared_ptr<tray::Tray> tray_;
  std::atomic<bool> startupComplete_{false};
  std::once_flag terminationLogged_;
};

base::Status Program::Run() {
  // Settings and logging.
  QV_ASSIGN_OR_RETURN(cfgPath_, config::ExecutablePath());
  QV_ASSIGN_OR_RETURN(config::LoadOrCreateResult loaded, config::LoadOrCreate(cfgPath_));
  QV_ASSIGN_OR_RETURN(cfg_,
                      normalizeLocalModelProfile(cfgPath_, std::move(loaded.config), debugMode_));
  config::SetCurrent(cfg_);
  QV_RETURN_IF_ERROR(logger::Configure(cfg_.Logs));
  log_ = logger::App();
  config::SetLogger(std::make_shared<logger::Logger>(log_));
  updater::SetLogger(log_);
  log_.Infof("application starting: config={}", cfgPath_.string());
  if (loaded.created) {
    log_.Infof("default config created: path={}", cfgPath_.string());
  }
  if (base::Status st = updater::RunMigrations(); !st.ok()) {
    log_.Errorf("startup cleanup migrations failed; will retry on next start: {}", st.error());
  }

  cleanups_.Add([this] { root_.Cancel(); });
  watchTermination();

  // ONNX Runtime and the OCR engine, both optional.
  exeDir_ = cfgPath_.parent_path().string();
  if (auto lease = onnxruntime::Acquire(exeDir_); lease.ok()) {
    bootstrapLease_ = *lease;
    cleanups_.Add([this] {
      if (base::Status st = bootstrapLease_.Close(); !st.ok()) {
        log_.Infof("ONNX Runtime bootstrap lease shutdown failed: {}", st.error());
      }
    });
  } else {
    log_.Warnf("optional ONNX Runtime unavailable: {}", lease.error());
    onnxError_ = lease.error();
  }
  {
    base::Result<std::unique_ptr<ocr::PaddleEngine>> engine =
        onnxError_
            ? base::Error::Wrap(*onnxError_, "requires ONNX Runtime: {}", *onnxError_)
            : ocr::PaddleEngine::NewPaddleEngine(exeDir_, ocr::PaddleEngine::DefaultTimeout, &log_);
    if (engine.ok()) {
      ocr_ = std::move(*engine);
      cleanups_.Add([this] {
        if (base::Status st = ocr_->Close(); !st.ok()) {
          log_.Infof("OCR backend shutdown failed: {}", st.error());
        }
      });
    } else {
      log_.Warnf("optional OCR unavailable: {}", engine.error());
    }
  }

  // Language identification, shared by the job service, the controller and the local client.
  {
    auto classifier = language::NewStatisticalClassifier();
    if (!classifier.ok()) {
      return base::Error::Wrap(classifier.error(), "configure language identification: {}",
                               classifier.error());
    }
    identifier_ = std::make_shared<const language::LanguageIdentifier>(
        std::make_shared<const language::StatisticalClassifier>(std::move(*classifier)));
  }

  QV_ASSIGN_OR_RETURN(provider_,
                      localmodel::SelectProvider(cfg_.Provider.Active, exeDir_, cfg_.LocalModel));
  if (base::Status st = startProvider(); !st.ok()) {
    return quietEnd(st.error()) ? base::Ok() : st;
  }
  cleanups_.Add([this] {
    if (runtime_) {
      (void)runtime_->Close();
    }
  });
  // Each check below: the user closed the start-up window or a termination signal came, and
  // start-up ends quietly after releasing what it made since the last check. Here the clean-ups
  // close the runtime, the lock and the window.
  if (stopRequested()) {
    return base::Ok();
  }

  QV_ASSIGN_OR_RETURN(
      const hotkeys::Configured keys,
      hotkeys::ParseConfigured(cfg_.Hotkeys.ShowTranslation, cfg_.Hotkeys.ReplaceSelection));
  showKey_ = keys.Show;
  replaceKey_ = keys.Replace;
  QV_ASSIGN_OR_RETURN(html_, webassets::HTML());
  jobs_ = std::make_unique<app::Service>(root_, *translator_, *identifier_,
                                         cfg_.DefaultLanguagePair.First.Active,
                                         cfg_.DefaultLanguagePair.Second.Active, log_);
  if (completer_ == nullptr) {
    return base::Error::Format("the selected provider does not support structured translation");
  }

  startImageBatch();
  if (stopRequested()) {
    closeBatchService();
    return base::Ok();
  }

  QV_RETURN_IF_ERROR(openDesktop());
  clipboard_ = std::make_unique<clipboard::Manager>(*desktop_, *desktop_, log_);
  popup_ = std::make_unique<window::Popup>(*windows_, cfg_, html_, *jobs_, *clipboard_, log_);
  if (base::Status st = popup_->Start(); !st.ok()) {
    closeBatchService();
    return st;
  }
  if (stopRequested()) {
    popup_->Close();
    closeBatchService();
    return base::Ok();
  }

  if (batch_) {
    batchWindow_ = std::make_unique<window::ImageBatchWindow>(
        *windows_, cfg_, html_, *jobs_, *batch_, *clipboard_, popup_.get(), log_);
    if (base::Status st = batchWindow_->Start(); !st.ok()) {
      batchUnavailable_ =
          base::Error::Wrap(st.error(), "Batch Images window is unavailable: {}", st.error());
      log_.Warnf("optional Batch Images window unavailable: {}", st.error());
      batchWindow_->Close();
      batchWindow_.reset();
      closeBatchService();
    }
  }
  if (stopRequested()) {
    shutdownImageBatch();
    popup_->Close();
    return base::Ok();
  }

  targets_ = std::make_unique<window::OriginTargetManager>(*desktop_);
  controller_ = std::make_unique<app::HotkeyController>(
      root_, app::QuickTranslationSettings::From(cfg_), *jobs_, *identifier_, *clipboard_,
      *targets_, *popup_, log_);
  popup_->SetQuickTranslationHandler(controller_.get());
  hotkeys_ = std::make_unique<hotkeys::Manager>(
      *desktop_, *desktop_, showKey_, replaceKey_,
      [this](const hotkeys::Press& press) { controller_->ShowTranslation(press.Time); },
      [this](const hotkeys::Press& press) { controller_->ReplaceSelection(press.Time); });
  if (base::Status st = hotkeys_->Start(); !st.ok()) {
    controller_->Close();
    shutdownImageBatch();
    popup_->Close();
    return st;
  }
  if (stopRequested()) {
    hotkeys_->Close();
    controller_->Close();
    shutdownImageBatch();
    popup_->Close();
    return base::Ok();
  }
  log_.Infof("global hotkeys registered: show={} replace={}", showKey_.Display,
             replaceKey_.Display);

  window::MainWindowDeps deps;
  deps.Config = cfg_;
  deps.ConfigPath = cfgPath_;
  deps.Version = std::string(version);
  deps.HTML = html_;
  deps.Service = jobs_.get();
  if (batchWindow_) {
    deps.OpenBatchWindow = [this] { return batchWindow_->Open(); };
  }
  deps.BatchUnavailable = batchUnavailable_;
  deps.Clipboard = clipboard_.get();
  deps.QuickPopup = popup_.get();
  deps.Updater = &updater::DefaultService();
  deps.Logger = &log_;
  deps.Debug = debugMode_;
  deps.OnError = showError;
  deps.OnRestart = [signals = signals_] { signals->RequestRestart(); };
  deps.OnClosedWithoutTray = [signals = signals_] { signals->ClosedWithoutTray(); };
  mainWindow_ = std::make_unique<window::MainWindow>(*windows_, std::move(deps));
  tray_ = std::make_shared<tray::Tray>(
      platform::linux_x11::GtkTrayIcons(), [this] { mainWindow_->Open(); },
      [this] { mainWindow_->OpenSettings(); }, fmt::format("Quorvanta v{}", version),
      std::make_shared<logger::Logger>(log_));
  cleanups_.Add([this] { std::call_once(cleanupOnce_, [this] { orderedShutdown(); }); });
  // From here on the ordered shutdown runs on every way out.
  if (stopRequested()) {
    return base::Ok();
  }

  tray_->OnHostChanged([this](bool present) { trayHostChanged(present); });
  if (base::Status st = tray_->Start(); !st.ok()) {
    return base::Error::Wrap(st.error(), "start system tray: {}", st.error());
  }
  log_.Infof("system tray started");
  // The tray's quit signal reaches the main loop through a watcher that keeps the tray alive:
  // it waits for as long as the process runs when the program ends by a restart.
  std::thread([tray = tray_, signals = signals_] {
    tray->Quit().Wait();
    signals->QuitSelected();
  }).detach();
  if (startupWindow_) {
    startupWindow_->Close();
  }
  if (stopRequested()) {
    return base::Ok();
  }
  // Without a host for the icon the main window is the only way in, so it is shown.
  startupComplete_ = true;
  if (!cfg_.UI.HideIntoTrayOnStartup || !tray_->HostPresent()) {
    mainWindow_->Open();
  }
  // What start-up allocated and freed again (the OCR model's check among it) goes back to the
  // system.
  malloc_trim(0);

  // The main loop: Quit, a restart request, the main window's close while no tray host is
  // there, or a termination signal ends it.
  const MainLoopSignals::Reason reason = signals_->Wait();
  const bool restart = reason == MainLoopSignals::Reason::kRestart;
  switch (reason) {
    case MainLoopSignals::Reason::kRestart:
      log_.Infof("application restart requested after settings save");
      break;
    case MainLoopSignals::Reason::kClosedWithoutTray:
      log_.Infof("no system tray host: closing the main window quits");
      break;
    case MainLoopSignals::Reason::kTerminated:
      logTermination(signals_->Signal());
      break;
    case MainLoopSignals::Reason::kQuit:
    case MainLoopSignals::Reason::kNone:
      log_.Infof("Quit selected from system tray");
      break;
  }
  std::call_once(cleanupOnce_, [this] { orderedShutdown(); });
  if (restart) {
    return errRestartRequested();
  }
  return base::Ok();
}

// The local model server behind its start-up window and the instance lock, or the Ollama
// client.
base::Status Program::startProvider() {
  if (provider_.Provider != "local") {
    QV_ASSIGN_OR_RETURN(ollama_, ollama::Client::New(cfg_.Ollama, cfg_.Limits.MaxInputCharacters));
    translator_ = ollama_.get();
    completer_ = ollama_.get();
    log_.Infof("translation provider selected: ollama");
    return base::Ok();
  }

  QV_RETURN_IF_ERROR(openDesktop());
  startupWindow_ = std::make_unique<window::StartupWindow>(
      *windows_, [this] { root_.Cancel(); }, log_);
  if (base::Status st = startupWindow_->Start(); !st.ok()) {
    startupWindow_->Close();
    if (stopRequested() && root_.Done()) {
      return base::CancelledError();
    }
    return base::Error::Wrap(st.error(), "create startup window: {}", st.error());
  }
  cleanups_.Add([this](base::Status& result) {
    startupWindow_->Close();
    if (!result.ok() && quietEnd(result.error())) {
      result = base::Ok();
    }
  });

  QV_ASSIGN_OR_RETURN(lock_, localmodel::InstanceLock::AcquireInstanceLock(exeDir_));
  cleanups_.Add([this] { (void)lock_->Close(); });

  localmodel::RuntimeConfig rc;
  rc.Layout = provider_.Files;
  rc.Profile = cfg_.LocalModel.Profile;
  rc.ExecutableDir = exeDir_;
  rc.StartupTimeout = std::chrono::seconds(cfg_.LocalModel.StartupTimeoutSeconds);
  rc.RequestTimeout = std::chrono::seconds(cfg_.Ollama.TimeoutSeconds);
  rc.NumCtx = cfg_.LocalModel.ContextSize;
  rc.NumPredict = cfg_.Ollama.NumPredict;
  rc.Temperature = cfg_.Ollama.Temperature;
  rc.FitTargetMiB = cfg_.LocalModel.FitTargetMiB;
  rc.MaxInputCharacters = cfg_.Limits.MaxInputCharacters;
  rc.ImageTextExtractor = ocr_;
  rc.LanguageIdentifier = identifier_;
  serverOutput_ = log_.Writer();
  auto started = localmodel::Runtime::Start(root_, rc, serverOutput_.get());
  if (!started.ok()) {
    return base::Error::Wrap(started.error(), "start local provider: {}", started.error());
  }
  runtime_ = std::move(*started);
  translator_ = runtime_->Client();
  completer_ = runtime_->Client();
  log_.Infof("translation provider selected: local model={}",
             fs::path(provider_.Files.ModelPath).filename().string());
  return base::Ok();
}

// The web-view windows (on the GTK thread) and the X11 desktop, opened once at first need.
base::Status Program::openDesktop() {
  if (windows_) {
    return base::Ok();
  }
  QV_ASSIGN_OR_RETURN(windows_, platform::linux_x11::WebKitWindowSystem::Open());
  QV_ASSIGN_OR_RETURN(desktop_, platform::linux_x11::X11Desktop::Connect());
  return base::Ok();
}

// The render settings, the optional inpainting engine and the optional Batch Images service.
void Program::startImageBatch() {
  renderConfig_ = render::DefaultRenderConfig();
  renderConfig_.MinimumFontSize = cfg_.ImageBatch.MinimumFontSize;
  renderConfig_.MaximumFontSize = cfg_.ImageBatch.MaximumFontSize;
  renderConfig_.LineSpacing = cfg_.ImageBatch.LineSpacing;
  renderConfig_.JPEGQuality = cfg_.ImageBatch.JPEGQuality;

  base::Result<std::unique_ptr<inpaint::Engine>> engine =
      onnxError_ ? base::Error::Wrap(*onnxError_, "requires ONNX Runtime: {}", *onnxError_)
                 : inpaint::NewEngine(exeDir_);
  if (engine.ok()) {
    inpainter_ = std::move(*engine);
  } else {
    log_.Warnf("optional inpaint / LaMa unavailable: {}", engine.error());
  }
  if (bootstrapLease_.Valid()) {
    if (base::Status st = bootstrapLease_.Close(); !st.ok()) {
      log_.Infof("ONNX Runtime bootstrap lease shutdown failed: {}", st.error());
    }
  }

  base::Status ready =
      imagebatch::NewPrerequisites(exeDir_, ocr_.get(), inpainter_.get(), !onnxError_.has_value())
          .Check();
  if (ready.ok()) {
    auto made = imagebatch::NewService(root_, exeDir_, ocr_.get(), completer_,
                                       cfg_.Limits.MaxInputCharacters, renderConfig_,
                                       inpainter_.get(), &log_);
    if (made.ok()) {
      batch_ = std::move(*made);
    } else {
      ready = base::Error::Wrap(made.error(), "Batch Images is unavailable: {}", made.error());
    }
  }
  if (!ready.ok()) {
    log_.Warnf("optional Batch Images subsystem unavailable: {}", ready.error());
    batchUnavailable_ = ready.error();
    if (inpainter_) {
      if (base::Status st = inpainter_->Close(); !st.ok()) {
        log_.Infof("image inpaint shutdown failed: {}", st.error());
      }
    }
  }
}

// Closes the batch service and waits for it; it closes the inpainting engine it owns.
void Program::closeBatchService() {
  if (batch_) {
    batch_->Close();
    batch_->Wait();
    batch_.reset();
  }
}

// Releases the batch service and its window as they stand; a second call does nothing.
void Program::shutdownImageBatch() {
  if (batch_) {
    batch_->Close();
  }
  if (batchWindow_) {
    batchWindow_->Close();
    batchWindow_.reset();
  }
  if (batch_) {
    batch_->Wait();
    batch_.reset();
  }
}

// SIGTERM (a logout, `kill`) and SIGINT end the program as Quit does, with the ordered
// shutdown: the clipboard goes to a clipboard manager, the model server stops, the last lines
// are logged. This is the Linux form of the end of a Windows session. During start-up the
// signal ends start-up as the start-up window's close does: what waits (the model server's
// loading) stops with the cancellation, and the next check ends start-up quietly. A second
// signal ends the process at once.
void Program::watchTermination() {
  base::Status st =
      platform::linux_x11::WatchTermination([signals = signals_, root = root_](int signal) {
        if (!signals->Terminated(signal)) {
          root.Cancel();
        }
      });
  if (!st.ok()) {
    log_.Warnf("termination signals end the program without its shutdown: {}", st.error());
  }
}

void Program::logTermination(int signal) {
  std::call_once(terminationLogged_, [&] {
    const char* name = sigabbrev_np(signal);
    log_.Infof("termination signal received: signal=SIG{}", name != nullptr ? name : "?");
  });
}

// The tray icon's host came or went. Without one, closing the main window quits the program,
// and a window that was never opened is opened.
void Program::trayHostChanged(bool present) {
  mainWindow_->SetTrayAvailable(present);
  if (present) {
    if (startupComplete_) {
      log_.Infof("system tray host found");
    }
    return;
  }
  log_.Warnf("no system tray host: the main window is shown and closing it quits");
  if (startupComplete_ && mainWindow_->State() == window::MainWindowState::kIdle) {
    mainWindow_->Open();
  }
}

// Stops every component: work is refused first, then the windows, the tray and the hotkeys go,
// then running work is cancelled and waited for, and the model server and the single-instance
// lock are released last.
void Program::orderedShutdown() {
  jobs_->Close();
  tray_->Close();
  hotkeys_->Close();
  mainWindow_->Shutdown();
  shutdownImageBatch();
  root_.Cancel();
  controller_->Close();
  jobs_->Wait();
  if (ocr_) {
    if (base::Status st = ocr_->Close(); !st.ok()) {
      log_.Infof("OCR backend shutdown failed: {}", st.error());
    }
  }
  popup_->Close();
  // What the program holds on the clipboard (a restored selection) outlives it only in a
  // clipboard manager.
  clipboard_->HandOff();
  if (runtime_) {
    if (base::Status st = runtime_->Close(); !st.ok()) {
      log_.Infof("local provider shutdown failed: {}", st.error());
    }
  }
  if (lock_) {
    if (base::Status st = lock_->Close(); !st.ok()) {
      log_.Infof("single-instance mutex close failed: {}", st.error());
    }
  }
  log_.Infof("application stopping");
}

}  // namespace

base::Status run(bool debugMode) {
  Program program(debugMode);
  base::Status result = program.Run();
  return program.RunCleanups(std::move(result));
}

}  // namespace quorvanta::translator
