// The renderer's hot paths: fitting translations into boxes, source typography of a page,
// colour sampling on a large picture, drawing a page, and planning whole pages.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "render/color.h"
#include "render/renderer.h"
#include "render/testing/page.h"
#include "render/text.h"
#include "render/typography.h"

namespace quorvanta::render {
namespace {

// Times the renderer's stages on made-up input that is the same on every run. phrase() supplies
// mixed Russian and English text, page() lays it out and has it drawn as a picture with matching
// OCR paragraphs, and translationOf() turns those paragraphs into a translation to plan. Input is
// built before the timed loops, and big pictures and pages are kept in statics because the library
// may call a benchmark function more than once.
const char* const kWords[] = {"внимание", "the",    "door",  "закрыта",  "keep",     "clear",
                              "выход",    "only",   "staff", "персонал", "warning",  "high",
                              "voltage",  "опасно", "для",   "жизни",    "entrance", "поверните"};

// The cache object is made once per process, but load() is called on every use. Some benchmarks
// call fonts() inside their timed loop, so that call is part of their figures.
fontCache& fonts() {
  static fontCache cache(std::string(QV_APP_DIR) + "/bin/fonts/regular.ttf");
  if (!cache.load().ok()) {
    std::fprintf(stderr, "the font is missing: run scripts/setup\n");
    std::abort();
  }
  return cache;
}

// Picks words by arithmetic instead of at random. The steps 7 and 5 share no factor with the 18
// words, so a phrase of up to 18 words repeats none, and seeds 0 to 17 each start at a different
// word. phrase(1, 3) takes words 7, 12 and 17: "only voltage поверните".
std::string phrase(size_t seed, size_t words) {
  std::string out;
  for (size_t i = 0; i < words; ++i) {
    out += (i > 0 ? " " : "") + std::string(kWords[(seed * 7 + i * 5) % std::size(kWords)]);
  }
  return out;
}

// A page of `count` paragraphs of two or three lines in a grid of `columns` columns.
testing::syntheticPage page(int width, int height, size_t count, size_t columns = 3,
                            double scale = 1) {
  std::vector<testing::pageParagraph> paragraphs;
  const int64_t cellWidth = width / static_cast<int64_t>(columns);
  // Rounded up, so that a last, partly filled row gets its space: 60 paragraphs in 3 columns make
  // 20 rows, each 60 pixels high on a page of 1200. Text is not fitted to its cell, so the caller
  // has to choose a page size and scale that leave enough room.
  const int64_t rows = static_cast<int64_t>((count + columns - 1) / columns);
  const int64_t cellHeight = height / std::max<int64_t>(1, rows);
  for (size_t i = 0; i < count; ++i) {
    testing::pageParagraph p;
    p.size = (10 + static_cast<double>(i % 5) * 2) * scale;
    for (size_t l = 0; l < 2 + i % 2; ++l) {
      // Three seeds are set aside for each paragraph, which has at most three lines, so no two
      // lines of a page share a seed.
      p.lines.push_back(phrase(i * 3 + l, 3));
    }
    p.x = static_cast<int64_t>(i % columns) * cellWidth + 10;
    p.y = static_cast<int64_t>(i / columns) * cellHeight + 5;
    paragraphs.push_back(p);
  }
  return testing::drawPage(fonts(), width, height, {250, 250, 250, 255}, paragraphs);
}

void BM_FitText500Paragraphs(benchmark::State& state) {
  std::vector<TextFitRequest> requests;
  // Word count, width, height and preferred size cycle with periods 9, 7, 5 and 6, which come
  // together only after 630 requests, so all 500 differ in shape.
  for (size_t i = 0; i < 500; ++i) {
    TextFitRequest r;
    r.Text = phrase(i, 3 + i % 9);
    r.Width = 120 + static_cast<int64_t>(i % 7) * 30;
    r.Height = 30 + static_cast<int64_t>(i % 5) * 20;
    r.MinFontSize = 7;
    r.MaxFontSize = 48;
    r.PreferredFontSize = 12 + static_cast<double>(i % 6) * 3;
    r.LineSpacing = 1.15;
    r.HorizontalPad = 2;
    r.VerticalPad = 2;
    requests.push_back(r);
  }
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    for (const TextFitRequest& r : requests) {
      benchmark::DoNotOptimize(FitText(ctx, fonts(), r));
    }
  }
}
BENCHMARK(BM_FitText500Paragraphs)->Unit(benchmark::kMillisecond);

void BM_TypographyPage60Paragraphs(benchmark::State& state) {
  const testing::syntheticPage p = page(1600, 1200, 60);
  // Page and picture have the same size, so coordinates map onto themselves with a scale of 1.
  const CoordinateTransform same{1600, 1200, 1600, 1200, 1, 1};
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    for (const ocr::OCRParagraph& paragraph : p.page.Paragraphs) {
      benchmark::DoNotOptimize(EstimateSourceTypography(ctx, fonts(), paragraph, same, 7, 48));
    }
  }
}
BENCHMARK(BM_TypographyPage60Paragraphs)->Unit(benchmark::kMillisecond);

imaging::RGBAImage largePicture() {
  imaging::RGBAImage picture = imaging::RGBAImage::New(4000, 3000);
  for (int y = 0; y < 3000; ++y) {
    for (int x = 0; x < 4000; ++x) {
      uint8_t* px = picture.At(x, y);
      // The remainders keep the channels within 200–239, 190–239 and 180–239, so nothing overflows
      // a byte. The result is a light but uneven surface: (0, 0) is 200, 190, 180 and (1, 0) is
      // 213, 195, 181.
      px[0] = static_cast<uint8_t>(200 + (x * 13 + y * 7) % 40);
      px[1] = static_cast<uint8_t>(190 + (x * 5 + y * 11) % 50);
      px[2] = static_cast<uint8_t>(180 + (x + y) % 60);
      px[3] = 255;
    }
  }
  return picture;
}

// Background and text colour of one block of 600 × 120 pixels.
void BM_SampleColoursBlock4000x3000(benchmark::State& state) {
  static const imaging::RGBAImage picture = largePicture();
  const base::Context ctx = base::Context::Background();
  const OCRBox box{1700, 1400, 600, 120};
  for (auto _ : state) {
    auto background = SampleBackground(ctx, picture, box, backgroundSampleWidth,
                                       minimumBackgroundSamples, maximumBackgroundSamples);
    // The foreground search takes the background colour just found, so the two samplings have to
    // run in this order and are timed as a pair.
    benchmark::DoNotOptimize(SampleForeground(ctx, picture, box, background->Color));
  }
}
BENCHMARK(BM_SampleColoursBlock4000x3000)->Unit(benchmark::kMicrosecond);

// A box over the whole picture: the ring is empty and the whole-picture grid is sampled.
void BM_SampleBackgroundWholePicture4000x3000(benchmark::State& state) {
  static const imaging::RGBAImage picture = largePicture();
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    benchmark::DoNotOptimize(SampleBackground(ctx, picture, {0, 0, 4000, 3000},
                                              backgroundSampleWidth, minimumBackgroundSamples,
                                              maximumBackgroundSamples));
  }
}
BENCHMARK(BM_SampleBackgroundWholePicture4000x3000)->Unit(benchmark::kMicrosecond);

// Fills the engine slot that NewRenderer asks for without doing any inpainting. Inpaint returns an
// error instead of a picture, so no inpainting time can enter the figures.
class idleEngine : public inpaint::Engine {
 public:
  base::Status Close() override { return base::Ok(); }
  base::Result<inpaint::Result> Inpaint(const base::Context&, const imaging::RGBAImage&,
                                        const imaging::GrayImage&) override {
    return base::Error("not used");
  }
};

// Drawing the 60 blocks of a page, each laid out again from its lines.
void BM_DrawPage60Blocks(benchmark::State& state) {
  auto renderer =
      NewRenderer(QV_APP_DIR, DefaultRenderConfig(), std::make_unique<idleEngine>()).value();
  const testing::syntheticPage p = page(1600, 1200, 60);
  RenderDocument document;
  for (const ocr::OCRParagraph& paragraph : p.page.Paragraphs) {
    RenderBlock block;
    block.ID = paragraph.ID;
    block.TextBox = paragraph.Box;
    // Size and line breaks are given, so no fitting is needed beforehand and the benchmark stays
    // with Draw.
    block.FontSize = 14;
    block.LineSpacing = 1.15;
    block.Alignment = "left";
    block.VerticalAlign = "top";
    block.Foreground = {20, 20, 20, 255};
    for (const ocr::OCRLine& line : paragraph.Lines) {
      block.Lines.push_back(line.Text);
    }
    document.Blocks.push_back(block);
  }
  // Copied once, before the loop: each iteration draws over the result of the one before, and the
  // copying is not timed.
  imaging::RGBAImage target = p.picture;
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    benchmark::DoNotOptimize(renderer->Draw(ctx, target, document));
  }
}
BENCHMARK(BM_DrawPage60Blocks)->Unit(benchmark::kMillisecond);

// IDs and boxes are taken over from the page so that each translated block can be matched to its
// source paragraph. The new text has 4 to 7 words where the source has 6 or 9.
TranslationDocument translationOf(const ocr::OCRPage& page) {
  TranslationDocument d;
  d.SchemaVersion = 1;
  d.Status = "translated";
  for (size_t i = 0; i < page.Paragraphs.size(); ++i) {
    const ocr::OCRParagraph& p = page.Paragraphs[i];
    TranslatedBlock b;
    b.ID = p.ID;
    b.SourceText = p.Text;
    b.TranslatedText = phrase(i + 11, 4 + i % 4);
    b.Confidence = p.Confidence;
    b.Box = p.Box;
    b.Status = "translated";
    d.Blocks.push_back(b);
  }
  return d;
}

// Linux gives ru_maxrss in KiB, hence the division by 1024. It is a high-water mark that never
// falls: if an earlier benchmark in the process peaked higher, the figures before and after come
// out equal.
double peakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

// Planning a whole page; the counters give the process's peak memory before and after.
void prepare(benchmark::State& state, const testing::syntheticPage& p) {
  auto renderer =
      NewRenderer(QV_APP_DIR, DefaultRenderConfig(), std::make_unique<idleEngine>()).value();
  const TranslationDocument translation = translationOf(p.page);
  const base::Context ctx = base::Context::Background();
  // Read once the page, translation and renderer exist, so their memory is already in the first
  // figure and a rise comes from planning.
  const double before = peakMegabytes();
  size_t blocks = 0;
  for (auto _ : state) {
    auto planned = renderer->Prepare(ctx, p.picture, p.page, translation);
    if (!planned.ok()) {
      state.SkipWithError(planned.error().Message().c_str());
      return;
    }
    blocks = planned->Blocks.size();
  }
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["peak_MB_before"] = before;
  state.counters["peak_MB_after"] = peakMegabytes();
}

void BM_Prepare500Paragraphs(benchmark::State& state) {
  // Ten columns and 50 rows give cells of 240 × 60 pixels.
  static const testing::syntheticPage p = page(2400, 3000, 500, 10);
  prepare(state, p);
}
BENCHMARK(BM_Prepare500Paragraphs)->Unit(benchmark::kMillisecond);

// 25 megapixels with 60 paragraphs; run it alone for a meaningful peak memory.
void BM_Prepare25Megapixels60Paragraphs(benchmark::State& state) {
  // Cells are 1666 × 250 pixels here, and the scale of 3 raises the font sizes from 10–18 to
  // 30–54.
  static const testing::syntheticPage p = page(5000, 5000, 60, 3, 3);
  prepare(state, p);
}
BENCHMARK(BM_Prepare25Megapixels60Paragraphs)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvanta::render
