// The controller's own cost from the show hotkey's callback to the popup's loading state, with
// a selection that is copied at once (the clipboard wait is not part of it).
#include <benchmark/benchmark.h>

#include "app/hotkey_controller.h"
#include "platform/memory/memory_desktop.h"
#include "window/origin_target.h"

namespace {

using namespace quorvanta;

class InstantSelection final : public app::SelectionIO {
 public:
  std::pair<app::CopiedSelection, std::optional<base::Error>> CopySelection(
      const base::Context&, std::chrono::milliseconds) override {
    return {{"Hello world, this is the selected text.", {"user text", true, nullptr}},
            std::nullopt};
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
  void Show(const app::PopupState& state) override { shown += state.Loading ? 1 : 0; }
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

}  // namespace
