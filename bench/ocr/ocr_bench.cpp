// End-to-end recognition of rendered English pages and the time of each stage: detection
// (full pass and tiles), recognition of every region, merging and paragraph building.
// Arguments: page width and height (960x540 needs no tiles, 2000x1000 two).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "imaging/codec.h"
#include "ocr/engine.h"
#include "ocr/merge.h"
#include "ocr/paragraphs.h"
#include "ocr/pipeline.h"
#include "ocr/testing/text_image.h"

namespace quorvanta::ocr {
namespace {

// Draws pages of text, puts them through the Paddle engine and times the stages together and
// apart. stages() prepares a page size once, before the timed loop starts, and the page benchmarks
// read that cached result, so a late stage is timed without the earlier ones running again. The
// engine is shared in the same way, which keeps its creation out of the figures.
// BM_StackedParagraphs uses neither and makes its words by hand.
const char* const kWords[] = {"translation", "of",   "the",  "page",   "keeps", "every",
                              "paragraph",   "in",   "its",  "place",  "and",   "reads",
                              "each",        "line", "once", "quickly"};

translation::ValidatedImage renderPage(int width, int height) {
  std::vector<testing::textLine> lines;
  int word = 0;
  for (int baseline = 50; baseline + 10 < height; baseline += 48) {
    std::string text;
    // Whole words are added until the line has at least width / 22 bytes, so it may run over by
    // part of a word. For width 960 the limit is 43 and the first line stops at 45, after
    // "paragraph". The word counter runs on across lines, so they don't all start alike.
    while (text.size() < static_cast<size_t>(width / 22)) {
      text += std::string(text.empty() ? "" : " ") + kWords[word++ % std::size(kWords)];
    }
    lines.push_back({text, 20, baseline, 28});
  }
  return testing::renderTextPNG(QV_TEST_FONT, width, height, lines);
}

PaddleEngine& engine() {
  static std::unique_ptr<PaddleEngine> instance = [] {
    // The engine's default thread count (every CPU), as the program runs.
    auto created = PaddleEngine::NewPaddleEngine(QV_APP_DIR, std::chrono::seconds(0), nullptr,
                                                 /*threads=*/0);
    if (!created.ok()) {
      fprintf(stderr, "%s\n", created.error().Message().c_str());
      std::abort();
    }
    return std::move(created).value();
  }();
  return *instance;
}

// One page with the results of every stage, shared by the stage benchmarks.
struct Stages {
  translation::ValidatedImage Image;
  imaging::RGBAImage Picture;
  std::vector<paddleRegion> Regions;
  std::vector<OCRWord> Words;
};

// The full pass must come first because its Transform decides the tiles. Regions of all passes are
// simply appended, so text seen by both the full pass and a tile can be listed twice; BM_Merge
// relies on getting this unmerged list.
std::vector<paddleRegion> detectAll(const imaging::RGBAImage& picture, int width, int height) {
  auto full = engine().detect(base::Context::Background(), picture, 0, 0, width, height);
  std::vector<paddleRegion> regions = full->Regions;
  for (const OCRBox& tile :
       paddleTileCrops(width, height, defaultPaddleDocumentProfile(), full->Transform)) {
    auto pass = engine().detect(base::Context::Background(), cropImage(picture, tile),
                                static_cast<int>(tile.X), static_cast<int>(tile.Y), width, height);
    regions.insert(regions.end(), pass->Regions.begin(), pass->Regions.end());
  }
  return regions;
}

// Overwrites the three reading fields in place and leaves the rest of each region alone, so the
// same list can be read again. The crop is cut anew for each region and therefore counts towards
// the recognition time.
void recognizeAll(const imaging::RGBAImage& picture, std::vector<paddleRegion>& regions,
                  const recognizerPlan& plan) {
  for (paddleRegion& region : regions) {
    auto reading =
        engine().recognizeCrop(base::Context::Background(), rectifyRegion(picture, region), plan);
    region.Text = reading->Text;
    region.RecognizerConfidence = reading->Confidence;
    region.Recognizer = reading->Recognizer;
  }
}

// The library may call a benchmark function several times while it looks for an iteration count;
// the cache keeps that from repeating the preparation. References into a std::map stay valid when
// another size is added, so callers may hold the result.
const Stages& stages(int width, int height) {
  static std::map<std::pair<int, int>, Stages> cache;
  auto [it, inserted] = cache.try_emplace({width, height});
  Stages& s = it->second;
  if (inserted) {
    s.Image = renderPage(width, height);
    s.Picture = *imaging::Decode(s.Image.Data);
    s.Regions = detectAll(s.Picture, width, height);
    recognizeAll(s.Picture, s.Regions, *resolvePaddleRecognizerPlan("en"));
    // Words come from a complete run of their own, not from the Regions above, so they have been
    // through the engine's own merging.
    auto page = engine().RecognizeStructured(base::Context::Background(), s.Image, "en");
    s.Words = page->Words;
  }
  return s;
}

void BM_EndToEnd(benchmark::State& state) {
  const Stages& s = stages(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto page = engine().RecognizeStructured(base::Context::Background(), s.Image, "en");
    benchmark::DoNotOptimize(page);
  }
  state.counters["words"] = static_cast<double>(s.Words.size());
}

void BM_Detect(benchmark::State& state) {
  const Stages& s = stages(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(detectAll(s.Picture, s.Image.Width, s.Image.Height));
  }
  state.counters["regions"] = static_cast<double>(s.Regions.size());
}

void BM_Recognize(benchmark::State& state) {
  const Stages& s = stages(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  recognizerPlan plan = *resolvePaddleRecognizerPlan("en");
  // A copy, because recognizeAll writes to its regions and the cached page is shared with the
  // other benchmarks.
  std::vector<paddleRegion> regions = s.Regions;
  for (auto _ : state) {
    recognizeAll(s.Picture, regions, plan);
  }
}

void BM_Merge(benchmark::State& state) {
  const Stages& s = stages(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    // Each iteration merges the untouched cached regions into a fresh result, so the in-place sort
    // never gets input that is already sorted by an earlier iteration.
    paddleMergeResult merged = mergePaddleRegionsDetailed(s.Regions);
    sortPaddleRegions(merged.Kept);
    benchmark::DoNotOptimize(filterNonSemanticPaddleRegions(merged.Kept));
  }
}

void BM_Paragraphs(benchmark::State& state) {
  const Stages& s = stages(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    std::vector<OCRParagraphMergeDiagnostic> merges;
    benchmark::DoNotOptimize(
        buildPaddleParagraphsWithDiagnostics(base::Context::Background(), s.Words, &merges));
  }
}

// A column of lines stacked under each other: every line joins the one paragraph, and every
// merge checks the growing paragraph against the page.
void BM_StackedParagraphs(benchmark::State& state) {
  std::vector<OCRWord> words;
  for (int64_t i = 0; i < state.range(0); ++i) {
    OCRWord word;
    word.Text = "line " + std::to_string(i) + " of running text";
    word.Box = {40, 30 + i * 26, 600 + (i * 37) % 40, 20};
    word.Confidence = 90;
    words.push_back(std::move(word));
  }
  for (auto _ : state) {
    std::vector<OCRParagraphMergeDiagnostic> merges;
    benchmark::DoNotOptimize(
        buildPaddleParagraphsWithDiagnostics(base::Context::Background(), words, &merges));
  }
}
// The line count doubles each time, so linear work shows as twice the time and quadratic work as
// four times.
BENCHMARK(BM_StackedParagraphs)->Arg(250)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);

#define QV_PAGES(bm) \
  BENCHMARK(bm)->Args({960, 540})->Args({2000, 1000})->Unit(benchmark::kMillisecond)
QV_PAGES(BM_EndToEnd);
QV_PAGES(BM_Detect);
QV_PAGES(BM_Recognize);
QV_PAGES(BM_Merge);
QV_PAGES(BM_Paragraphs);

}  // namespace
}  // namespace quorvanta::ocr
