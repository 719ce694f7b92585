// The windows' memory and start-up time on a real X server with WebKitGTK: the PSS of this
// process and its web processes with the start-up window alone, then as the popup, the Batch
// Images window and the main window are added, and the time from each window's start to its
// page's first bound call. Runs Xvfb and openbox itself:
//   build/bench/window/window_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/webkit_windows.h"
#include "webassets/webassets.h"
#include "window/batch_window.h"
#include "window/main_window.h"
#include "window/popup.h"
#include "window/startup_window.h"
#include "window/testing/fake_batch.h"
#include "window/testing/harness.h"
#include "window/testing/recording.h"

// Last: Xlib defines macros (None, Status) that other headers use as names.
#include "platform/linux/testing/xserver.h"

namespace quorvanta::window {
namespace {

using Clock = std::chrono::steady_clock;

// The PSS in MiB of a process and everything it started, read from /proc.
double PssMiB(int pid) {
  double kib = 0;
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.rfind("Pss:", 0) == 0) {
      kib += std::stod(line.substr(4));
    }
  }
  // Children of every thread: the web processes are started from the GTK thread.
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    int child = 0;
    while (children >> child) {
      kib += PssMiB(child) * 1024;
    }
  }
  return kib / 1024;
}

double Self() { return PssMiB(static_cast<int>(getpid())); }

// Samples until the figure settles (web processes keep loading for a while after the page).
double SettledPss() {
  double last = Self();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    double now = Self();
    if (std::abs(now - last) < 1.0) {
      return now;
    }
    last = now;
  }
  return last;
}

double Millis(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void BM_Windows(benchmark::State& state) {
  // Kept to the end of the process: the GTK thread needs the display until then.
  static auto& server = *new platform::linux_x11::testing::XServer();
  setenv("DISPLAY", server.Display().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GDK_BACKEND", "x11", 1);
  if (!server.WaitForWindowManager()) {
    state.SkipWithError("Xvfb or openbox did not start");
    return;
  }
  auto system = platform::linux_x11::WebKitWindowSystem::Open();
  auto html = webassets::HTML();
  if (!system.ok() || !html.ok()) {
    state.SkipWithError("no window system or page");
    return;
  }
  testing::RecordingWindowSystem windows(**system);
  testing::Components c;
  testing::FakeBatchService batch;
  updater::Service updater({});
  for (auto _ : state) {
    const double base = SettledPss();

    // The start-up window on its own, as at start-up.
    Clock::time_point t0 = Clock::now();
    {
      StartupWindow startup(windows, nullptr, c.log);
      if (!startup.Start().ok()) {
        state.SkipWithError("start-up window failed");
        return;
      }
      state.counters["startup_ready_ms"] = Millis(t0, Clock::now());
      state.counters["startup_MiB"] = SettledPss() - base;
      startup.Close();
    }
    const double afterStartup = SettledPss();

    Popup popup(windows, c.cfg, *html, c.service, c.clip, c.log);
    t0 = Clock::now();
    (void)popup.Start();
    windows.WaitForCall("Quick Translation", "GetWindowMode");
    state.counters["popup_first_call_ms"] = Millis(t0, Clock::now());
    const double withPopup = SettledPss();

    ImageBatchWindow batchWindow(windows, c.cfg, *html, c.service, batch, c.clip, &popup, c.log);
    t0 = Clock::now();
    (void)batchWindow.Start();
    windows.WaitForCall("Batch Image Translation", "GetWindowMode");
    state.counters["batch_first_call_ms"] = Millis(t0, Clock::now());
    const double withBatch = SettledPss();

    MainWindowDeps deps;
    deps.Config = c.cfg;
    deps.HTML = *html;
    deps.Service = &c.service;
    deps.Clipboard = &c.clip;
    deps.QuickPopup = &popup;
    deps.Updater = &updater;
    deps.Logger = &c.log;
    MainWindow main(windows, std::move(deps));
    t0 = Clock::now();
    main.Open();
    windows.WaitForCall("Quorvanta", "GetWindowMode");
    state.counters["main_first_call_ms"] = Millis(t0, Clock::now());
    const double withMain = SettledPss();

    state.counters["base_MiB"] = base;
    state.counters["after_startup_closed_MiB"] = afterStartup;
    state.counters["popup_added_MiB"] = withPopup - afterStartup;
    state.counters["batch_added_MiB"] = withBatch - withPopup;
    state.counters["main_added_MiB"] = withMain - withBatch;
    state.counters["three_windows_MiB"] = withMain;
    main.Shutdown();
    batchWindow.Close();
    popup.Close();
  }
}
BENCHMARK(BM_Windows)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvanta::window
