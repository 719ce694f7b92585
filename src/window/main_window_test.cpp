// The main window's life, its settings functions, the Batch Images launcher and the update
// check, on the in-process window system.
#include "window/main_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/files.h"
#include "platform/memory/memory_windows.h"
#include "window/bridge.h"
#include "window/popup.h"
#include "window/testing/harness.h"

namespace quorvanta::window {
namespace {

using app::testing::Eventually;
using platform::memory::MemoryWebView;
using platform::memory::MemoryWindowSystem;
using testing::Args;
using testing::Await;
using testing::Shown;

// The updater program in a program folder of the test's: its check waits until the test lets
// it answer "true"; its installation records its arguments.
class UpdaterFolder {
 public:
  // Writes a shell script that talks to the test through files beside it: "checking" appears when
  // a check begins, "release" lets it answer, and "installed" holds the arguments of any other
  // call.
  UpdaterFolder() {
    std::filesystem::create_directories(dir_.path() / "updater");
    const auto exe = dir_.path() / "updater" / "updater-qv";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it can be run.
    std::ofstream(exe) << "#!/bin/sh\n"
                          "here=$(dirname \"$0\")\n"
                          "case \"$1\" in\n"
                          "  --check) touch \"$here/checking\"\n"
                          "    while [ ! -e \"$here/release\" ]; do sleep 0.02; done\n"
                          "    echo true ;;\n"
                          "  *) echo \"$@\" > \"$here/installed\" ;;\n"
                          "esac\n";
    // A newly written file is not executable, and the updater could not be started without this.
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  }
  // Points the service at the temporary folder and records a scheduled exit instead of ending the
  // test process. The callback captures this object, so the folder must outlive the service made
  // from these options.
  updater::Service::Options Options() {
    updater::Service::Options o;
    o.resolvePaths = [dir = dir_.path()] { return updater::PathsFor(dir / "quorvanta"); };
    o.scheduleExit = [this](std::chrono::nanoseconds) { exitScheduled_ = true; };
    return o;
  }
  // The file is written by the script, so true means that the updater process really runs, not
  // just that a task was started. Nothing removes it, so it tells of the first check only.
  bool WaitForCheck() {
    return Eventually([&] { return Exists("checking"); });
  }
  // The file stays as well: after one release, later checks answer without waiting.
  void Release() { std::ofstream(dir_.path() / "updater" / "release") << ""; }
  bool Exists(const char* name) { return std::filesystem::exists(dir_.path() / "updater" / name); }
  bool ExitScheduled() const { return exitScheduled_; }

 private:
  base::testing::TempDir dir_{"updater-folder"};
  // Atomic because the installation runs on the window's thread while the test reads the flag from
  // its own.
  std::atomic<bool> exitScheduled_{false};
};

// The dependencies handed out point at members of this fixture, so each test keeps its MainWindow
// as a local, which ends before them. The callbacks arrive on other tasks, which is why errors_
// and restarts_ are guarded by mu_.
class MainWindowTest : public ::testing::Test {
 protected:
  // Gives a fresh copy at each call, so a test can change fields before building its window
  // without touching another one's.
  MainWindowDeps Deps() {
    MainWindowDeps d;
    d.Config = c_.cfg;
    d.ConfigPath = dir_.path() / "config.json";
    d.Version = "0.4.3.14";
    d.HTML = "<p>main</p>";
    d.Service = &c_.service;
    d.Clipboard = &c_.clip;
    d.QuickPopup = &popup_;
    d.Updater = &updater_;
    d.Logger = &c_.log;
    d.OnError = [this](const base::Error& err) {
      std::lock_guard lock(mu_);
      errors_.push_back(err.Message());
    };
    d.OnRestart = [this] {
      std::lock_guard lock(mu_);
      ++restarts_;
    };
    return d;
  }
  std::shared_ptr<MemoryWebView> Page() { return windows_.WaitForPage("Quorvanta"); }
  // Waits for the page function's answer and turns it into text: a value as its JSON, such as
  // "null" or a quoted string, and a failure with "error: " in front.
  std::string Call(MemoryWebView& view, const std::string& name,
                   base::Json args = base::Json::array()) {
    return Shown(Await(view.Call(name, std::move(args))));
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  int Restarts() {
    std::lock_guard lock(mu_);
    return restarts_;
  }

  testing::Components c_;
  base::testing::TempDir dir_{"main-window"};
  MemoryWindowSystem windows_;
  // Built from windows_ and c_, so it has to be declared after both.
  Popup popup_{windows_, c_.cfg, "", c_.service, c_.clip, c_.log};
  UpdaterFolder folder_;
  // Comes after folder_, whose address the options carry; members are destroyed in reverse order,
  // so the service goes first.
  updater::Service updater_{folder_.Options()};
  std::mutex mu_;
  std::vector<std::string> errors_;
  int restarts_ = 0;
};

TEST_F(MainWindowTest, OpensOnFirstUseHidesAndShowsTheSamePageAgain) {
  MainWindow main(windows_, Deps());
  EXPECT_EQ(main.State(), MainWindowState::kIdle);
  main.Open();
  auto view = Page();
  ASSERT_NE(view, nullptr);
  // The page is loaded before run() publishes the view, so having the page does not yet mean that
  // the state is kRunning.
  ASSERT_TRUE(Eventually([&] { return main.State() == MainWindowState::kRunning; }));
  const platform::WindowHandle hwnd = view->Handle();
  auto r = windows_.Record(hwnd);
  EXPECT_TRUE(r.Visible);
  EXPECT_EQ(windows_.Foreground(), hwnd);
  EXPECT_EQ(r.Width, 900);
  EXPECT_EQ(r.Height, 620);
  EXPECT_EQ(r.Frame.MinWidth, 476);
  EXPECT_EQ(r.Frame.MinHeight, 561);
  EXPECT_EQ(Call(*view, "GetInitialView"), "\"main\"");
  EXPECT_EQ(Call(*view, "GetWindowMode"), "\"main\"");

  std::vector<std::string> names = view->Names();
  const std::vector<std::string> tail = {
      "GetInitialView",        "GetSettingsConfig",      "GetLocalModels",
      "GetLocalModelProfiles", "SaveSettingsConfig",     "OpenImageBatchWindow",
      "getApplicationInfo",    "checkApplicationUpdate", "installApplicationUpdate"};
  // The first 17 names come from the common bindings. The tail follows the later steps of run():
  // five for settings, one for the launcher and three for the updater, 26 in all.
  ASSERT_EQ(names.size(), 17U + tail.size());
  EXPECT_EQ(names.front(), "Translate");
  EXPECT_EQ(std::vector<std::string>(names.begin() + 17, names.end()), tail);

  // The title bar's close button: the frame turns it into hiding.
  EXPECT_EQ(Call(*view, "WindowClose"), "null");
  // Hiding is dispatched to the window's thread, so it may take effect after the answer to the
  // call.
  ASSERT_TRUE(Eventually([&] { return !windows_.Record(hwnd).Visible; }));
  // Makes the window hidden and minimised at once, the case in which showing alone would not be
  // enough.
  windows_.ShowWindow(hwnd, platform::ShowCommand::kMinimize);
  main.OpenSettings();
  // Repeated openings are not merged: each one sends its own script, hence two equal ones below.
  main.OpenSettings();
  auto scripts = windows_.WaitForScripts(hwnd, 2);
  EXPECT_EQ(scripts, std::vector<std::string>(2, ViewEventScript("settings")));
  // The window is shown before the script is evaluated in the same piece of work, so once both
  // scripts are there the record is settled.
  r = windows_.Record(hwnd);
  EXPECT_TRUE(r.Visible);
  EXPECT_FALSE(r.Minimized);
  EXPECT_EQ(windows_.Created(), 1) << "nothing was made again";
  // The stored view changed along with the event, so a page asking afresh also gets "settings".
  EXPECT_EQ(Call(*view, "GetInitialView"), "\"settings\"");
  main.Shutdown();
  EXPECT_EQ(main.State(), MainWindowState::kStopped);
  EXPECT_FALSE(windows_.Record(hwnd).Alive);
  // A stopped window refuses further openings, so the count of created windows stays at one.
  main.Open();
  EXPECT_EQ(windows_.Created(), 1);
}

// With a notification-area icon the close hides the window; without one nothing could bring it
// back, so the close asks the program to quit. Minimising is never a close.
TEST_F(MainWindowTest, ClosingWithoutATrayIconQuits) {
  // Atomic because the callback runs on the window's thread.
  std::atomic<int> quits{0};
  MainWindowDeps deps = Deps();
  deps.OnClosedWithoutTray = [&] { ++quits; };
  MainWindow main(windows_, std::move(deps));
  // Given before there is a window: only the flag is stored, and it decides the first close.
  main.SetTrayAvailable(false);
  main.Open();
  auto view = Page();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(Eventually([&] { return main.State() == MainWindowState::kRunning; }));
  const platform::WindowHandle hwnd = view->Handle();

  // The title bar's button, then the window manager's close (Alt+F4).
  EXPECT_EQ(Call(*view, "WindowClose"), "null");
  ASSERT_TRUE(Eventually([&] { return quits == 1; }));
  windows_.PostClose(hwnd);
  ASSERT_TRUE(Eventually([&] { return quits == 2; }));
  // Asking to quit leaves the window as it is, because onClose returns before it reaches Hide.
  EXPECT_TRUE(windows_.Record(hwnd).Visible);
  EXPECT_FALSE(windows_.Record(hwnd).Minimized);
  EXPECT_EQ(Call(*view, "WindowMinimize"), "null");
  ASSERT_TRUE(Eventually([&] { return windows_.Record(hwnd).Minimized; }));
  // Opening is also the way back from minimised: the same page is restored.
  main.Open();
  ASSERT_TRUE(Eventually([&] { return !windows_.Record(hwnd).Minimized; }));

  // An icon came: the close hides.
  main.SetTrayAvailable(true);
  windows_.PostClose(hwnd);
  ASSERT_TRUE(Eventually([&] { return !windows_.Record(hwnd).Visible; }));
  EXPECT_EQ(Call(*view, "WindowClose"), "null");
  // The button's close runs on the window's thread after its answer; the answer to a later call
  // comes after it.
  EXPECT_EQ(Call(*view, "GetWindowMode"), "\"main\"");
  EXPECT_EQ(quits, 2);
  // It went again: the hidden window comes back minimised, and its close quits.
  main.SetTrayAvailable(false);
  ASSERT_TRUE(Eventually([&] { return windows_.Record(hwnd).Visible; }));
  EXPECT_TRUE(windows_.Record(hwnd).Minimized);
  windows_.PostClose(hwnd);
  ASSERT_TRUE(Eventually([&] { return quits == 3; }));
  // Ending the window through Shutdown is not a close by the user, so the count stays at three.
  main.Shutdown();
  EXPECT_EQ(quits, 3);
}

TEST_F(MainWindowTest, ShutdownBeforeAnyOpeningAndDuringCreation) {
  {
    MainWindow main(windows_, Deps());
    // Nothing was opened, so the state goes from idle straight to stopped. The opening after it is
    // refused and the second Shutdown has nothing to do.
    main.Shutdown();
    main.Open();
    main.Shutdown();
    EXPECT_EQ(main.State(), MainWindowState::kStopped);
    EXPECT_EQ(windows_.Created(), 0);
  }
  MainWindow main(windows_, Deps());
  // Holds run() inside the creation of the web view, which keeps the state at kStarting for as
  // long as the test needs.
  windows_.BlockCreate();
  main.OpenSettings();
  ASSERT_TRUE(windows_.WaitCreateBlocked());
  main.Open();  // still starting: only the view is stored
  EXPECT_EQ(main.CurrentView(), "main");
  // Needs a thread of its own: it waits for the window task, which cannot end before the creation
  // is released below.
  auto shutdown = std::async(std::launch::async, [&] { main.Shutdown(); });
  // Releasing the creation earlier could let the window reach kRunning first, and the test would
  // then follow the ordinary shutdown path.
  ASSERT_TRUE(Eventually([&] { return main.State() == MainWindowState::kStopping; }));
  windows_.ReleaseCreate();
  ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(main.State(), MainWindowState::kStopped);
  auto view = windows_.View("Quorvanta");
  ASSERT_NE(view, nullptr);
  // The window was made and destroyed again without its loop ever running. The opening during the
  // start dispatched nothing, so there are no scripts.
  auto r = windows_.Record(view->Handle());
  EXPECT_FALSE(r.Alive);
  EXPECT_TRUE(r.Scripts.empty());
  // A stop during creation is a wanted end, so OnError hears nothing of it.
  EXPECT_TRUE(Errors().empty());
}

TEST_F(MainWindowTest, ALoopThatStopsUnexpectedlyLetsTheNextOpeningMakeANewWindow) {
  MainWindow main(windows_, Deps());
  main.Open();
  auto first = Page();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(Eventually([&] { return main.State() == MainWindowState::kRunning; }));
  // Ends the loop behind the window's back. The state is still kRunning when Run returns, and by
  // that finishWorker knows the end as unexpected.
  first->Dispatch([first] { first->Terminate(); });
  ASSERT_TRUE(Eventually([&] { return main.State() == MainWindowState::kIdle; }));
  // Said once the state is back to idle.
  EXPECT_TRUE(Eventually([&] {
    return c_.log.Has("main window message loop stopped unexpectedly; Open can create it again");
  }));
  main.Open();
  ASSERT_TRUE(Eventually([&] { return main.State() == MainWindowState::kRunning; }));
  // The second opening found the idle state and started a new task, so a second window was
  // created.
  EXPECT_EQ(windows_.Created(), 2);
  main.Shutdown();
}

TEST_F(MainWindowTest, CreationFailuresGoToTheErrorCallback) {
  struct Case {
    const char* what;
    std::function<void(MemoryWindowSystem&)> arrange;
    std::string error;
  };
  // One case for the creation and one for each step of run(), in their order. An expected text is
  // the step's prefix followed by the error from below it, so it also shows which step failed.
  const Case cases[] = {
      {"no web view", [](MemoryWindowSystem& w) { w.FailCreate(true); },
       "failed to create the main WebView2 window; make sure Microsoft Edge WebView2 Runtime "
       "is installed"},
      {"common", [](MemoryWindowSystem& w) { w.FailBind("GetConfig", "refused"); },
       "configure main window: create binding GetConfig: refused"},
      {"settings", [](MemoryWindowSystem& w) { w.FailBind("SaveSettingsConfig", "refused"); },
       "configure settings window bindings: create binding SaveSettingsConfig: refused"},
      {"launcher", [](MemoryWindowSystem& w) { w.FailBind("OpenImageBatchWindow", "refused"); },
       "configure image batch launcher: create binding OpenImageBatchWindow: refused"},
      {"updater", [](MemoryWindowSystem& w) { w.FailBind("checkApplicationUpdate", "refused"); },
       "configure application updater bindings: bind checkApplicationUpdate: refused"},
      {"frame", [](MemoryWindowSystem& w) { w.FailNextFrame("no frame"); },
       "configure main window frame: failed to apply custom frame: no frame"},
  };
  for (const Case& c : cases) {
    errors_.clear();
    MemoryWindowSystem windows;
    c.arrange(windows);
    MainWindow main(windows, Deps());
    main.Open();
    ASSERT_TRUE(Eventually([&] { return !Errors().empty(); })) << c.what;
    EXPECT_EQ(Errors(), std::vector<std::string>{c.error});
    // failOpen resets the state and writes the log before it starts the task for OnError, so once
    // the error has arrived both can be checked without waiting.
    EXPECT_EQ(main.State(), MainWindowState::kIdle) << c.what;
    EXPECT_TRUE(c_.log.Has("main window creation failed: " + c.error));
    // The case without a web view leaves nothing to look up; in the others the view had been made
    // and must have been destroyed.
    if (auto view = windows.View("Quorvanta")) {
      EXPECT_FALSE(windows.Record(view->Handle()).Alive) << c.what;
    }
  }
  // A failing runtime: every opening tries again and reports.
  errors_.clear();
  MemoryWindowSystem windows;
  windows.FailCreate(true);
  MainWindow main(windows, Deps());
  for (size_t attempt = 1; attempt <= 2; ++attempt) {
    main.Open();
    ASSERT_TRUE(Eventually([&] { return Errors().size() == attempt; }));
    // An opening before the state is idle again would only store the view and not make a new
    // attempt.
    ASSERT_TRUE(Eventually([&] { return main.State() == MainWindowState::kIdle; }));
  }
}

TEST_F(MainWindowTest, SettingsFunctionsReadAndSaveTheFile) {
  // GetSettingsConfig loads this file, so it has to exist before the page asks.
  ASSERT_TRUE(config::Save(dir_.path() / "config.json", config::Default()).ok());
  struct Case {
    bool debug;
    std::string profiles;
  };
  for (const Case& c : {Case{false, R"(["generic","translategemma-raw"])"},
                        Case{true, R"(["generic","translategemma-raw","translategemma"])"}}) {
    MemoryWindowSystem windows;
    MainWindowDeps deps = Deps();
    deps.Debug = c.debug;
    MainWindow main(windows, std::move(deps));
    main.Open();
    auto view = windows.WaitForPage("Quorvanta");
    ASSERT_NE(view, nullptr);
    // There is no need to wait for kRunning here, as the functions were bound before the page was
    // loaded.
    EXPECT_EQ(Call(*view, "GetLocalModelProfiles"), c.profiles);
  }
  MainWindow main(windows_, Deps());
  main.Open();
  auto view = Page();
  ASSERT_NE(view, nullptr);
  platform::Reply settings = Await(view->Call("GetSettingsConfig", Args({})));
  ASSERT_TRUE(settings.ok()) << settings.error().Message();
  EXPECT_EQ(base::Write(*settings), base::Write(config::ToJson(config::Default()).value()));
  // Models are looked for beside the running program, here the test's own, where there are none.
  EXPECT_EQ(Call(*view, "GetLocalModels"), "[]");

  // A copy, so that each altered set of settings starts from the loaded values and not from the
  // previous refusal.
  base::Json invalid = *settings;
  invalid["localModel"]["profile"] = "unknown";
  std::string refused = Call(*view, "SaveSettingsConfig", Args({invalid}));
  // A search backwards from position 0 can match only at the start, so this tests for the prefix
  // and leaves the rest of the message open.
  EXPECT_EQ(refused.rfind("error: ", 0), 0U) << refused;
  EXPECT_EQ(Restarts(), 0);
  // A hotkey that start-up could not parse: refused with start-up's own message, the file as
  // it was, no restart.
  const std::string before = base::testing::ReadFile(dir_.path() / "config.json");
  base::Json banana = *settings;
  banana["hotkeys"]["showTranslation"] = "Ctrl+Banana";
  EXPECT_EQ(Call(*view, "SaveSettingsConfig", Args({banana})),
            R"(error: invalid hotkeys.showTranslation: unsupported key "BANANA")");
  EXPECT_EQ(base::testing::ReadFile(dir_.path() / "config.json"), before);
  EXPECT_EQ(Restarts(), 0);

  base::Json changed = *settings;
  changed["ui"]["popupWidth"] = 600;
  changed["fallbackTargetLanguage"]["active"] = "de";
  EXPECT_EQ(Call(*view, "SaveSettingsConfig", Args({changed})), "null");
  // The restart follows the answer after kRestartDelay, so the count is waited for.
  ASSERT_TRUE(Eventually([&] { return Restarts() == 1; }));
  // Loaded from disk again, which shows that the values reached the file and not just the running
  // window.
  auto saved = config::Load(dir_.path() / "config.json");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->UI.PopupWidth, 600);
  EXPECT_EQ(saved->FallbackTargetLanguage.Active, "de");
  main.Shutdown();
}

TEST_F(MainWindowTest, TheLauncherOpensTheBatchWindowOrTellsWhyNot) {
  struct Case {
    std::function<base::Status()> open;
    std::optional<base::Error> unavailable;
    std::string shown;
  };
  int opened = 0;
  // The order of precedence: a launcher function answers with its own status, without one the
  // stored reason is given, and with neither a general text.
  const Case cases[] = {
      {[&] {
         ++opened;
         return base::Ok();
       },
       std::nullopt, "null"},
      {[] {
         return base::Status(base::Error("Batch Images requires unavailable components: FFmpeg"));
       },
       std::nullopt, "error: Batch Images requires unavailable components: FFmpeg"},
      {nullptr, base::Error("optional component failed"), "error: optional component failed"},
      {nullptr, std::nullopt, "error: Batch Images is unavailable"},
  };
  for (const Case& c : cases) {
    MemoryWindowSystem windows;
    MainWindowDeps deps = Deps();
    deps.OpenBatchWindow = c.open;
    deps.BatchUnavailable = c.unavailable;
    MainWindow main(windows, std::move(deps));
    main.Open();
    auto view = windows.WaitForPage("Quorvanta");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(Call(*view, "OpenImageBatchWindow"), c.shown);
  }
  // Only the first case has a function that counts; the three others must not have reached it.
  EXPECT_EQ(opened, 1);
}

TEST_F(MainWindowTest, OneUpdateCheckAtATimeWithItsResultLater) {
  MainWindow main(windows_, Deps());
  main.Open();
  auto view = Page();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(Eventually([&] { return main.State() == MainWindowState::kRunning; }));
  EXPECT_EQ(Call(*view, "getApplicationInfo"), R"({"version":"0.4.3.14","updaterEnabled":true})");
  // The answer comes while the updater still waits for its release, so it can say no more than
  // that the check was started.
  EXPECT_EQ(Call(*view, "checkApplicationUpdate"),
            R"({"ok":true,"updateAvailable":false,"message":"update check started"})");
  // The first check cannot have ended, as nothing has released it yet; the refusal does not depend
  // on timing.
  EXPECT_EQ(Call(*view, "checkApplicationUpdate"),
            R"({"ok":false,"updateAvailable":false,"message":"update check is already running"})");
  ASSERT_TRUE(folder_.WaitForCheck());
  EXPECT_TRUE(windows_.Record(view->Handle()).Scripts.empty()) << "the result comes later";
  folder_.Release();
  auto scripts = windows_.WaitForScripts(view->Handle(), 1);
  // The script's "true" has become updateAvailable, and the finding reaches the page as an event,
  // not as the answer to a call.
  EXPECT_EQ(scripts, std::vector<std::string>{
                         UpdateCheckEventScript({{"ok", true}, {"updateAvailable", true}})});
  // Once the result is out, a new check may start.
  ASSERT_TRUE(Eventually([&] {
    // The flag is cleared just after the result is dispatched, so the first try may still be
    // refused. The release file is still there, so this second check ends by itself.
    return Call(*view, "checkApplicationUpdate").find("update check started") != std::string::npos;
  }));
  EXPECT_EQ(Call(*view, "installApplicationUpdate"), R"({"ok":true,"message":""})");
  // The exit is scheduled within the call and can be checked at once, while "installed" is written
  // by a separate process and has to be waited for.
  EXPECT_TRUE(folder_.ExitScheduled());
  EXPECT_TRUE(Eventually([&] { return folder_.Exists("installed"); }));
  main.Shutdown();
}

// The updater never answers here: the shutdown ends the check instead of waiting for it, and
// the result of the ended check reaches no page.
TEST_F(MainWindowTest, ShutdownEndsARunningUpdateCheckAndDropsItsResult) {
  {
    MainWindow main(windows_, Deps());
    main.Open();
    auto view = Page();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(Call(*view, "checkApplicationUpdate"),
              R"({"ok":true,"updateAvailable":false,"message":"update check started"})");
    // Makes sure that the cancellation meets a running updater process and not a check that has
    // yet to start it.
    ASSERT_TRUE(folder_.WaitForCheck());
    main.Shutdown();
    // Needs no waiting: Shutdown returns only after the check's task is done, and that task writes
    // this line before it ends.
    EXPECT_TRUE(c_.log.Has("[Updater] Update check result skipped because main window is closed"));
  }
  // Looked up after the window object is gone; the window system still keeps the record of its
  // view.
  EXPECT_TRUE(windows_.Record(windows_.View("Quorvanta")->Handle()).Scripts.empty());
  // The updater's service is free again for the next check.
  folder_.Release();
  // Asks the service directly, without a window. It could not answer OK if the cancelled check
  // still held it.
  EXPECT_TRUE(updater_.Check().OK);
}

TEST_F(MainWindowTest, ADisabledUpdaterAnswersWithoutRunning) {
  MainWindowDeps deps = Deps();
  // Set before the window is built, because the flag is read when the functions are bound.
  deps.Config.Updater.Enabled = false;
  MainWindow main(windows_, std::move(deps));
  main.Open();
  auto view = Page();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(Call(*view, "getApplicationInfo"), R"({"version":"0.4.3.14","updaterEnabled":false})");
  EXPECT_EQ(Call(*view, "checkApplicationUpdate"),
            R"({"ok":false,"updateAvailable":false,"message":"updater is disabled"})");
  EXPECT_EQ(Call(*view, "installApplicationUpdate"),
            R"({"ok":false,"message":"updater is disabled"})");
  EXPECT_TRUE(c_.log.Has("[Updater] Update check request ignored because updater is disabled"));
  // The script leaves a file for either kind of call, so two missing files mean that it was not
  // run for the check or the installation.
  EXPECT_FALSE(folder_.Exists("checking"));
  EXPECT_FALSE(folder_.Exists("installed"));
  EXPECT_FALSE(folder_.ExitScheduled());
  main.Shutdown();
}

}  // namespace
}  // namespace quorvanta::window
