// One 2000 × 1500 page through the stages of the per-file pipeline, each stage timed: decoding,
// recognition with the real OCR models, translation (answered at once in process, so that only
// our own work around the model is measured), planning, text removal (its masks and the
// stand-in LaMa model's inference apart), drawing and encoding. The counters are milliseconds
// per page; "non_model_share" is the part of the page's time spent in decoding, planning, masks,
// drawing and encoding.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "cleanup/cleanup.h"
#include "imagebatch/media.h"
#include "imagebatch/testing/program.h"
#include "imagebatch/translate.h"
#include "inpaint/engine.h"
#include "ocr/engine.h"
#include "render/renderer.h"

namespace quorvanta::imagebatch {
namespace {

using Clock = std::chrono::steady_clock;

// Answers every structured prompt with a Russian text per block.
class instantCompleter final : public translation::RawCompleter {
 public:
  // Needs the marker "Input JSON:\n" in the prompt: it is 12 characters long, and the JSON
  // document is taken from right behind it to the end. Each answer carries its block's own id, by
  // which BM_PipelinePage later pairs texts with paragraphs.
  base::Result<std::string> Complete(const base::Context&, const std::string& prompt) override {
    const base::Json document = *base::Parse(prompt.substr(prompt.find("Input JSON:\n") + 12));
    base::Json blocks = base::Json::array();
    for (const base::Json& block : document["blocks"]) {
      blocks.push_back({{"id", block["id"]}, {"text", "Проверка перевода страницы"}});
    }
    return base::Write(base::Json{{"blocks", blocks}});
  }
};

const char* const kLines[] = {"Emergency exit only",  "Keep this door closed", "Staff entrance",
                              "High voltage warning", "Push bar to open",      "No smoking here"};

imaging::RGBAImage bigPage() {
  std::vector<render::testing::pageParagraph> paragraphs;
  for (size_t i = 0; i < 12; ++i) {
    render::testing::pageParagraph p;
    p.lines = {kLines[i % 6], kLines[(i + 2) % 6]};
    p.x = static_cast<int64_t>(i % 3) * 660 + 60;
    p.y = static_cast<int64_t>(i / 3) * 360 + 80;
    p.size = 30 + static_cast<double>(i % 3) * 6;
    paragraphs.push_back(p);
  }
  return render::testing::drawPage(render::testing::sharedFonts(), 2000, 1500, {248, 246, 240, 255},
                                   paragraphs)
      .picture;
}

// Unwraps a result or ends the program, so a failed stage can't leave figures for a partly
// processed page.
template <typename T>
T must(base::Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
    std::abort();
  }
  return std::move(r).value();
}

void must(const base::Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().Message().c_str());
    std::abort();
  }
}

void BM_PipelinePage(benchmark::State& state) {
  const base::Context ctx = base::Context::Background();
  testing::programFolder app;
  base::testing::TempDir work("qv-batch-bench");
  const std::string source = (work.path() / "page.png").string();
  // Drawn and written once before the loop, so making the input is not part of any stage.
  must(testing::writePicture(bigPage(), source), "write page");
  const ffmpegAdapter adapter(app.path());
  auto ocr = must(ocr::PaddleEngine::NewPaddleEngine(app.path(), std::chrono::seconds(0), nullptr),
                  "OCR engine");
  // The inpainting engine is moved into the renderer; the cleanup stage reaches it through
  // renderer->inpainter().
  auto renderer = must(render::NewRenderer(app.path(), render::DefaultRenderConfig(),
                                           must(inpaint::NewEngine(app.path()), "LaMa engine")),
                       "renderer");
  // Passed to the translator by pointer, so it is declared first and outlives it.
  instantCompleter completer;
  const translation::StructuredTranslator translator =
      must(translation::NewStructuredTranslator(&completer, 131072), "translator");

  // Milliseconds per stage, summed over all iterations and divided only after the loop. A stage's
  // first use starts from zero.
  std::map<std::string, double> ms;
  // Adds the time since from to the stage. Callers take a new t afterwards, so the bookkeeping
  // between two stages is charged to neither.
  auto time = [&ms](const char* stage, Clock::time_point from) {
    ms[stage] += std::chrono::duration<double, std::milli>(Clock::now() - from).count();
  };
  for (auto _ : state) {
    Clock::time_point t = Clock::now();
    preparedSource prepared = must(prepareSource(ctx, source, adapter), "prepare");
    time("decode", t);
    t = Clock::now();
    ocr::OCRPage page = must(
        ocr->RecognizeStructured(ocr::WithInvocationMode(ctx, "batch"), prepared.Validated, "en"),
        "recognize");
    time("ocr", t);
    t = Clock::now();
    pageTranslation translated = translatePage(ctx, translator, "en", "ru", page);
    must(translated.Status, "translate");
    render::TranslationDocument doc{1, "page.png", "en", "ru", "translated", {}, ""};
    for (const ocr::OCRParagraph& p : page.Paragraphs) {
      std::string text;
      // Pairs by ID, not by position. The scan has no break, so the last match wins, and a
      // paragraph without an answer keeps an empty text.
      for (const translation::TranslatedTextBlock& b : translated.Blocks) {
        text = b.ID == p.ID ? b.Text : text;
      }
      doc.Blocks.push_back({p.ID, p.Text, text, p.Confidence, p.Box, "translated", {}});
    }
    // Includes building the document above, which is part of the work around the model.
    time("translate", t);
    t = Clock::now();
    // Planning sees the decoded picture before any text is removed. Clean then takes that picture
    // and the plan, and puts its picture and document into cleaned, which drawing and encoding
    // use.
    render::RenderDocument planned =
        must(renderer->Prepare(ctx, prepared.Image, page, doc), "plan");
    time("planning", t);
    t = Clock::now();
    cleanup::cleanupOutcome cleaned;
    must(cleanup::Clean(ctx, renderer->inpainter(), prepared.Image, planned, cleaned), "clean");
    time("cleanup", t);
    // This time already lies within "cleanup". It has its own key so that it can be taken out of
    // that stage below.
    ms["inpaint_inference"] +=
        std::chrono::duration<double, std::milli>(cleaned.Stats.Inference).count();
    t = Clock::now();
    must(renderer->Draw(ctx, cleaned.Image, cleaned.Document), "draw");
    time("drawing", t);
    t = Clock::now();
    must(
        encodeRendered(ctx, cleaned.Image, (work.path() / "out.png").string(), ".png", 92, adapter),
        "encode");
    time("encoding", t);
    state.counters["blocks"] = static_cast<double>(cleaned.Document.Blocks.size());
  }
  const auto n = static_cast<double>(state.iterations());
  double total = 0;
  for (const auto& [stage, sum] : ms) {
    // Inference is skipped because "cleanup" contains it; adding it would count it twice.
    if (stage != "inpaint_inference") {
      total += sum;
    }
  }
  // From cleanup only the part outside inference counts: 300 ms with 250 ms of inference adds 50.
  // Recognition and translation are left out here but stay in total.
  const double ours = ms["decode"] + ms["planning"] + (ms["cleanup"] - ms["inpaint_inference"]) +
                      ms["drawing"] + ms["encoding"];
  for (const auto& [stage, sum] : ms) {
    state.counters[stage + "_ms"] = sum / n;
  }
  state.counters["masks_ms"] = (ms["cleanup"] - ms["inpaint_inference"]) / n;
  state.counters["page_ms"] = total / n;
  // Both are sums over the same iterations, so no division by n is needed: 150 ms of ours in a
  // total of 600 gives 0.25.
  state.counters["non_model_share"] = ours / total;
  must(renderer->Close(), "close renderer");
  (void)ocr->Close();
}
// The count is fixed at three pages, so the library does not search for one, and n above is 3.
BENCHMARK(BM_PipelinePage)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quorvanta::imagebatch
