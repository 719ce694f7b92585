// From the show hotkey to the popup's loading state, without the clipboard wait (from Ctrl+C until
// the clipboard is seen changed by the application in front; reading the selection counts):
// - BM_ShowToLoadingPopup: the controller's own cost, on the in-process desktop with a selection
//   that is copied at once;
// - BM_HotkeyToLoadingPopupOnX11: the real road under Xvfb with openbox, from the hotkey's
//   release: the hotkey through XTest and a key grab, the X11 desktop, the clipboard saved from
//   and restored for another program, an X program answering Ctrl+C, and the real language
//   identifier. Reports the mean, the median and the fastest press.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/hotkey_controller.h"
#include "clipboard/clipboard.h"
#include "hotkeys/hotkeys.h"
#include "language/statistical.h"
#include "platform/linux/x11_desktop.h"
#include "platform/memory/memory_desktop.h"
#include "window/origin_target.h"

// Last: Xlib defines macros (None, Status) that other headers use as names.
#include "platform/linux/testing/xserver.h"
#undef Status

namespace {

using namespace quorvanta;
using Clock = std::chrono::steady_clock;

class InstantSelection final : public app::SelectionIO {
 public:
  std::pair<app::CopiedSelection, std::optional<base::Error>> CopySelection(
      const base::Context&, std::chrono::milliseconds) override {
    return {{"Hello world, this is the selected text.", {"user text", true, nullptr}},
            std::nullopt};
  }
  std::pair<app::CopiedSelection, std::optional<base::Error>> CopyTerminalSelection(
      const base::Context& ctx, std::chrono::milliseconds wait,
      platform::WindowHandle /*terminal*/) override {
    return CopySelection(ctx, wait);
  }
  base::Status PasteText(const base::Context&, const std::string&, const app::ClipboardSnapshot&,
                         const app::PasteGuard&) override {
    return base::Ok();
  }
};

class EchoTranslator final : public translation::Translator {
 public:
  base::Result<translation::TranslateResult> Translate(
      const base::Context&, const translation::TranslateRequest& request) override {
    return translation::TranslateResult{request.Text, "", request.Target};
  }
};

class EnglishClassifier final : public language::Classifier {
 public:
  [[nodiscard]] language::Detection Detect(std::string_view) const override {
    return {"en", 0.99, true, "classifier"};
  }
};

class CountingPopup final : public app::Popup {
 public:
  void Hide() override {}
  void Show(const app::PopupState& state, const app::Raise& /*raise*/) override {
    shown += state.Loading ? 1 : 0;
  }
  void Update(const app::PopupState&) override {}
  int shown = 0;
};

class NullLog final : public base::PrintLogger {
 public:
  void Print(std::string_view) override {}
};

void BM_ShowToLoadingPopup(benchmark::State& state) {
  platform::memory::MemoryDesktop desktop;
  desktop.SetForeground(desktop.AddWindow());
  window::OriginTargetManager targets(desktop);
  InstantSelection selection;
  EchoTranslator translator;
  language::LanguageIdentifier identifier(std::make_shared<EnglishClassifier>());
  CountingPopup popup;
  NullLog log;
  app::HotkeyController controller(base::Context::Background(), {"ru", "en", "en"}, translator,
                                   identifier, selection, targets, popup, log);
  for (auto _ : state) {
    controller.ShowTranslation();
  }
  controller.Close();
  benchmark::DoNotOptimize(popup.shown);
}
BENCHMARK(BM_ShowToLoadingPopup)->Unit(benchmark::kMicrosecond);

// The keyboard and clipboard of the X11 desktop, noting when Ctrl+C was sent and when the
// clipboard was first seen changed after it: the clipboard wait between the two is left out of
// the measure.
class CopyClock final : public platform::Keyboard, public platform::Clipboard {
 public:
  explicit CopyClock(platform::Desktop& desktop) : desktop_(desktop) {}

  bool KeyDown(uint32_t virtualKey) override { return desktop_.KeyDown(virtualKey); }
  platform::SendResult SendKeyEvents(const std::vector<platform::KeyEvent>& events) override {
    bool copy = events.size() > 1 && events[1].VirtualKey == platform::kVkC;
    if (copy) {
      beforeCopy_ = desktop_.SequenceNumber();
      changeSeen_ = false;
    }
    auto result = desktop_.SendKeyEvents(events);
    if (copy) {
      copySent = Clock::now();
    }
    return result;
  }
  uint64_t SequenceNumber() override {
    uint64_t sequence = desktop_.SequenceNumber();
    if (!changeSeen_ && sequence != beforeCopy_) {
      changeSeen_ = true;
      changed = Clock::now();
    }
    return sequence;
  }
  base::Result<std::optional<std::string>> ReadText(const base::Context& ctx,
                                                    base::Clock::time_point deadline) override {
    return desktop_.ReadText(ctx, deadline);
  }
  base::Result<platform::ClipboardData> ReadAll(const base::Context& ctx,
                                                base::Clock::time_point deadline) override {
    return desktop_.ReadAll(ctx, deadline);
  }
  base::Status Write(const base::Context& ctx, platform::ClipboardData contents) override {
    return desktop_.Write(ctx, std::move(contents));
  }
  uint64_t DeliveriesToFocus() override { return desktop_.DeliveriesToFocus(); }
  base::Status HandOff(const base::Context& ctx) override { return desktop_.HandOff(ctx); }
  base::Result<std::optional<std::string>> PrimaryTextOf(
      const base::Context& ctx, platform::WindowHandle window,
      base::Clock::time_point deadline) override {
    return desktop_.PrimaryTextOf(ctx, window, deadline);
  }

  Clock::time_point copySent;
  Clock::time_point changed;

 private:
  platform::Desktop& desktop_;
  uint64_t beforeCopy_ = 0;
  bool changeSeen_ = true;
};

class ShownPopup final : public app::Popup {
 public:
  void Hide() override {}
  void Show(const app::PopupState& state, const app::Raise& /*raise*/) override {
    if (state.Loading) {
      std::lock_guard lock(mu_);
      shownAt_ = Clock::now();
      ++shows_;
      changed_.notify_all();
    }
  }
  void Update(const app::PopupState&) override {}
  // When the popup showed the loading state for the `count`th time; nullopt after 5 s without.
  std::optional<Clock::time_point> WaitFor(int count) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return shows_ >= count; })) {
      return std::nullopt;
    }
    return shownAt_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  Clock::time_point shownAt_;
  int shows_ = 0;
};

using platform::linux_x11::testing::Child;
using platform::linux_x11::testing::XServer;

std::unique_ptr<Child> Peer(const XServer& server, std::vector<std::string> args) {
  args.insert(args.begin(), QV_X_PEER);
  auto child = std::make_unique<Child>(args, server.Env());
  bool ready = platform::linux_x11::testing::WaitFor(
      [&] { return !child->Last("READY").empty() || child->Printed("READY"); });
  return ready ? std::move(child) : nullptr;
}

void BM_HotkeyToLoadingPopupOnX11(benchmark::State& state) {
  XServer server;
  if (server.Display().empty() || !server.WaitForWindowManager()) {
    state.SkipWithError("Xvfb with openbox did not start");
    return;
  }
  auto connected = platform::linux_x11::X11Desktop::Connect(server.Display().c_str());
  if (!connected.ok()) {
    state.SkipWithError(connected.error().Message().c_str());
    return;
  }
  platform::linux_x11::X11Desktop& desktop = **connected;
  auto classifier = language::NewStatisticalClassifier();
  if (!classifier.ok()) {
    state.SkipWithError(classifier.error().Message().c_str());
    return;
  }
  language::LanguageIdentifier identifier = language::NewLanguageIdentifier(
      std::make_shared<language::StatisticalClassifier>(std::move(classifier).value()));

  auto origin = Peer(server, {"window",
                              "--copy=UTF8_STRING:Hello world, this is the selected "
                              "text that the user wants to read in Russian."});
  if (!origin) {
    state.SkipWithError("the origin program did not start");
    return;
  }
  platform::WindowHandle window = std::stoul(origin->Last("READY "));
  if (!platform::linux_x11::testing::WaitFor([&] {
        desktop.ActivateWindow(window);
        return desktop.ForegroundWindow() == window;
      })) {
    state.SkipWithError("the origin window did not come to the front");
    return;
  }

  CopyClock clock(desktop);
  NullLog log;
  clipboard::Manager clip(clock, clock, log);
  window::OriginTargetManager targets(desktop);
  EchoTranslator translator;
  ShownPopup popup;
  base::Context root = base::Context::WithCancel(base::Context::Background());
  app::HotkeyController controller(root, {"ru", "en", "en"}, translator, identifier, clip, targets,
                                   popup, log);
  hotkeys::Manager keys(
      desktop, desktop, hotkeys::Parse("Ctrl+Win+X").value(), hotkeys::Parse("Ctrl+Win+R").value(),
      [&](const hotkeys::Press&) { controller.ShowTranslation(); }, [](const hotkeys::Press&) {});
  if (auto started = keys.Start(); !started.ok()) {
    state.SkipWithError(started.error().Message().c_str());
    return;
  }

  int shows = 0;
  std::vector<double> times;
  for (auto _ : state) {
    // The user's clipboard, held by another program: text and rich text.
    auto owner = Peer(server, {"own", "UTF8_STRING", "UTF8_STRING", "8", "text:the user's text",
                               "text/html", "text/html", "8", "text:<b>the user's text</b>"});
    if (!owner) {
      state.SkipWithError("the clipboard owner did not start");
      break;
    }
    // The hotkey is pressed and released; the measure starts once the X server has handled the
    // release, since waiting for the user's fingers is not the program's time either.
    desktop.SendKeyEvents({{platform::kVkControl, false},
                           {platform::kVkLWin, false},
                           {'X', false},
                           {'X', true},
                           {platform::kVkLWin, true},
                           {platform::kVkControl, true}});
    auto start = Clock::now();
    auto shown = popup.WaitFor(++shows);
    if (!shown) {
      state.SkipWithError("the popup did not show the loading state");
      break;
    }
    auto measured =
        std::chrono::duration<double>((*shown - start) - (clock.changed - clock.copySent));
    state.SetIterationTime(measured.count());
    times.push_back(measured.count() * 1e3);
  }
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["fastest_ms"] = times.front();
  }
  root.Cancel();
  keys.Close();
  controller.Close();
}
BENCHMARK(BM_HotkeyToLoadingPopupOnX11)
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

}  // namespace
