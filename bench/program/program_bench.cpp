// The built program under Xvfb with openbox and trayer, started from a program folder of its
// own: the time from the process start to its tray icon and to its main window's page (shown
// and painted), its CPU while idle over ten seconds, and the PSS of the program and its web
// processes with all windows made. Once with the local model (the real llama-server and the
// test model), once with Ollama as the provider (nothing is asked of Ollama while idle):
//   build/bench/program/program_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/files.h"
#include "config/config.h"

// Last: Xlib defines macros (None, Status) that other headers use as names.
#include "cmd/translator/testing/program.h"
#undef Status

namespace quorvanta::translator {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::linux_x11::testing::Child;
using platform::linux_x11::testing::XServer;
using testing::DescendantsOf;
using testing::Program;
using testing::Screen;
using testing::WaitFor;

// CPU time (user and system) in seconds of the process and everything below it.
double CpuSeconds(pid_t root) {
  std::set<pid_t> pids = DescendantsOf(root);
  pids.insert(root);
  double ticks = 0;
  for (pid_t pid : pids) {
    const std::string text = base::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = text.rfind(')');
    if (end == std::string::npos) {
      continue;
    }
    std::istringstream rest(text.substr(end + 2));
    std::string field;
    // Fields after the name: state (3) ... utime (14), stime (15).
    for (int i = 3; i <= 13 && rest >> field; ++i) {
    }
    double utime = 0;
    double stime = 0;
    rest >> utime >> stime;
    ticks += utime + stime;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The PSS in MiB of the process and everything below it.
double PssMiB(pid_t root) {
  std::set<pid_t> pids = DescendantsOf(root);
  pids.insert(root);
  double kib = 0;
  for (pid_t pid : pids) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      if (line.rfind("Pss:", 0) == 0) {
        kib += std::stod(line.substr(4));
      }
    }
  }
  return kib / 1024;
}

double Millis(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void BM_Program(benchmark::State& state, bool local) {
  XServer server;
  if (server.Display().empty() || !server.WaitForWindowManager()) {
    state.SkipWithError("Xvfb or openbox did not start");
    return;
  }
  Screen screen(server.Display());
  Child trayer({"trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height",
                "32", "--SetPartialStrut", "false"},
               server.Env());
  if (!screen.Open() || !WaitFor([&] { return screen.TrayHostRunning(); })) {
    state.SkipWithError("trayer did not start");
    return;
  }
  base::testing::TempDir dir("qv-program-bench");
  const fs::path app = QV_APP_DIR;
  fs::copy_file(app / "quorvanta", dir.path() / "quorvanta");
  fs::copy_file(app / "quorvanta.ico", dir.path() / "quorvanta.ico");
  fs::create_directories(dir.path() / "runtime/onnx");
  fs::create_symlink(app / "runtime/onnx/libonnxruntime.so",
                     dir.path() / "runtime/onnx/libonnxruntime.so");
  fs::create_directories(dir.path() / "bin");
  fs::create_directory_symlink(app / "bin/OCR", dir.path() / "bin/OCR");
  if (local) {
    fs::create_directories(dir.path() / "runtime/llama");
    fs::create_symlink(app / "runtime/llama/llama-server",
                       dir.path() / "runtime/llama/llama-server");
    fs::create_directories(dir.path() / "models");
    fs::copy_file(QV_TEST_MODEL, dir.path() / "models/test-model.gguf");
  }
  fs::create_directories(dir.path() / "run");
  std::vector<std::string> env = server.Env();
  env.push_back("XDG_RUNTIME_DIR=" + (dir.path() / "run").string());

  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    Program program(dir.path(), env, "bench");
    Clock::time_point tray;
    Clock::time_point shown;
    Clock::time_point painted;
    bool ok = WaitFor([&] {
      const Clock::time_point now = Clock::now();
      if (tray == Clock::time_point{} && screen.TrayIcon()) {
        tray = now;
      }
      if (shown == Clock::time_point{} && screen.Shown("Quorvanta") &&
          tray != Clock::time_point{}) {
        shown = now;
      }
      if (shown != Clock::time_point{} && painted == Clock::time_point{} &&
          screen.Painted("Quorvanta")) {
        painted = now;
      }
      return painted != Clock::time_point{};
    });
    if (!ok) {
      state.SkipWithError(("the program did not show its windows: " + program.Err()).c_str());
      return;
    }
    state.counters["tray_ms"] = Millis(start, tray);
    state.counters["main_window_ms"] = Millis(start, shown);
    state.counters["page_painted_ms"] = Millis(start, painted);

    // Idle: the windows made, nothing asked of the program.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double before = CpuSeconds(program.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double after = CpuSeconds(program.Pid());
    state.counters["idle_cpu_percent"] = (after - before) / 10 * 100;
    state.counters["idle_pss_mib"] = PssMiB(program.Pid());
    program.Kill();
  }
}

BENCHMARK_CAPTURE(BM_Program, local, true)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Program, ollama, false)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvanta::translator
