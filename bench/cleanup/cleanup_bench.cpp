// Block cleanup of a 2000 × 1500 page with 40 blocks of lettering: all removed by solid fills,
// or half of them (those on a textured background) by inpainting with the stand-in LaMa model.
// Reported beside the time: the time the engine spent (its three timings), the rest (masks,
// fills, crops and compositing), the processor time of the whole process (ONNX Runtime's own
// threads included), and the peak of heap memory in use during the call.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "base/testing/files.h"
#include "cleanup/cleanup.h"
#include "cleanup/testing/lettering.h"
#include "render/document.h"

namespace {

// Bytes now held by blocks from the replaced operator new; plain malloc calls are not counted. It
// is atomic because allocations come from several threads, and constant-initialised, so it is
// ready for allocations made before main.
std::atomic<int64_t> liveBytes{0};
// Highest liveBytes since the last reset; BM_Clean sets it back to the live total at the start of
// each iteration.
std::atomic<int64_t> peakBytes{0};

// Counts the usable size, which may exceed the size asked for, because release can read that same
// figure back from the pointer alone.
void track(void* p) {
  int64_t now = liveBytes += static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = peakBytes.load();
  // A failed exchange reloads peak with the current value, so the loop ends once this thread has
  // stored its total or another has stored one at least as high.
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}

void* allocate(std::size_t n) {
  // malloc(0) may return null, which would look like exhaustion here, while operator new must
  // return a non-null pointer even for zero bytes.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  track(p);
  return p;
}

void release(void* p) noexcept {
  if (p != nullptr) {
    // The size has to be read before free, after which the pointer may no longer be inspected.
    liveBytes -= static_cast<int64_t>(malloc_usable_size(p));
    std::free(p);
  }
}

}  // namespace

// Heap use of the whole program, counted through the global allocation functions.
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
// The size passed to the sized forms is ignored: release takes the figure from the block, so
// additions and subtractions match.
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace quorvanta::cleanup {
namespace {

namespace fs = std::filesystem;
using imaging::RGBAImage;

// makePage takes indices modulo 12, so the number of words and that divisor must change together.
const char* const kWords[] = {"quarterly", "report", "summary", "of",  "the",  "results",
                              "page",      "table",  "notes",   "and", "more", "figures"};

struct pageFixture {
  RGBAImage picture;
  render::RenderDocument document;
};

// 40 blocks in 8 rows and 5 columns; with neural set, every second block lies on a textured
// patch and is removed by inpainting.
pageFixture makePage(bool neural) {
  pageFixture f;
  f.picture = RGBAImage::New(2000, 1500);
  testing::fillRect(f.picture, f.picture.Bounds, {246, 244, 238, 255});
  int word = 0;
  for (int row = 0; row < 8; row++) {
    for (int col = 0; col < 5; col++) {
      const int index = row * 5 + col;
      // x runs from 40 to 1600 and the baseline from 120 to 1345. A patch spans x - 20 to x + 360
      // and baseline - 60 to baseline + 40, so the last one ends at 1960 × 1385, inside the page,
      // and neighbours in a row stay 10 px apart.
      const int x = 40 + col * 390;
      const int baseline = 120 + row * 175;
      const bool textured = neural && index % 2 == 1;
      if (textured) {
        for (int y = baseline - 60; y < baseline + 40; y++) {
          for (int px = x - 20; px < x + 360; px++) {
            // Diagonal ramps 24 px long plus a small step every 3 rows. In integer arithmetic the
            // ramp gives 0 to 38 and the step 0 to 4, so v stays within 150 to 192 and fits a
            // byte.
            auto v = static_cast<uint8_t>(150 + 40 * ((px + y) % 24) / 24 + (y / 3) % 5);
            testing::fillRect(f.picture, {px, y, px + 1, y + 1}, {v, v, 200, 255});
          }
        }
      }
      std::string text = std::string(kWords[word % 12]) + " " + kWords[(word + 1) % 12] + " " +
                         kWords[(word + 2) % 12];
      // Three words per block, so the texts repeat every four blocks: block 0 reads "quarterly
      // report summary", and so does block 4.
      word += 3;
      testing::drawnText drawn =
          testing::drawText(QV_TEST_FONT, f.picture.Bounds, text, x, baseline, 30);
      // Painted after the patch, so that the letters lie on top of the texture, and before
      // planning, which is given the finished picture.
      testing::paintCoverage(f.picture, drawn.coverage, {20, 20, 30, 255});

      render::RenderBlock block =
          testing::plannedBlock(f.picture, "p1-b" + std::to_string(index + 1) + "-par1", drawn,
                                textured ? render::cleanupModeNeural : render::cleanupModeSolid);
      // The geometry is copied before the block is moved from on the next line.
      f.document.SourceGeometries.push_back(block.SourceGeometry);
      f.document.Blocks.push_back(std::move(block));
    }
  }
  // Must equal the 8 × 5 blocks made above.
  f.document.PipelineMetrics.TranslatedUniqueBlocks = 40;
  return f;
}

// Processor time of every thread of the process, in seconds.
double processSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Lays out an application folder in dir, with the runtime library linked and the model copied to
// where ModelPath points. The directories come first because neither the link nor the copy creates
// its parents. The caller keeps dir alive longer than the engine by declaring it first.
std::unique_ptr<inpaint::Engine> standInEngine(const base::testing::TempDir& dir) {
  fs::create_directories(dir.path() / "runtime" / "onnx");
  fs::create_symlink(QV_ONNXRUNTIME_LIBRARY, dir.path() / "runtime/onnx/libonnxruntime.so");
  fs::create_directories(dir.path() / "bin" / "inpaint");
  fs::copy_file(fs::path(QV_INPAINT_TESTDATA) / "fill.onnx", inpaint::ModelPath(dir.path()));
  auto engine = inpaint::NewEngine(dir.path());
  if (!engine.ok()) {
    fprintf(stderr, "%s\n", engine.error().Message().c_str());
    std::abort();
  }
  return std::move(engine).value();
}

void BM_Clean(benchmark::State& state) {
  const bool neural = state.range(0) != 0;
  pageFixture page = makePage(neural);
  base::testing::TempDir dir("qv-cleanup-bench");
  std::unique_ptr<inpaint::Engine> engine = standInEngine(dir);
  double engineSeconds = 0;
  double restSeconds = 0;
  double cpuSeconds = 0;
  int64_t peak = 0;
  int64_t clusters = 0;
  for (auto _ : state) {
    // The page and the engine are already in this figure, so subtracting it leaves only what the
    // call adds. The previous iteration's outcome is gone too, as it lives inside the loop body.
    const int64_t before = liveBytes.load();
    peakBytes = before;
    const double cpuBefore = processSeconds();
    const auto started = std::chrono::steady_clock::now();
    cleanupOutcome out;
    base::Status status =
        Clean(base::Context::Background(), *engine, page.picture, page.document, out);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
    cpuSeconds += processSeconds() - cpuBefore;
    if (!status.ok()) {
      state.SkipWithError(status.error().Message().c_str());
      return;
    }
    // The worst iteration counts, not the mean.
    peak = std::max(peak, peakBytes.load() - before);
    const double spent =
        std::chrono::duration<double>(out.Stats.Preprocessing + out.Stats.Inference +
                                      out.Stats.Postprocessing)
            .count();
    engineSeconds += spent;
    // Wall time less the engine's three timings; for example, 0.50 s of wall time with 0.42 s in
    // the engine adds 0.08 s here.
    restSeconds += wall.count() - spent;
    clusters = out.Stats.NeuralClusters;
  }
  // kAvgIterations divides the sum by the number of iterations, so the accumulated seconds are
  // reported per page.
  state.counters["engine_s"] =
      benchmark::Counter(engineSeconds, benchmark::Counter::kAvgIterations);
  state.counters["rest_s"] = benchmark::Counter(restSeconds, benchmark::Counter::kAvgIterations);
  state.counters["process_cpu_s"] =
      benchmark::Counter(cpuSeconds, benchmark::Counter::kAvgIterations);
  state.counters["clusters"] = static_cast<double>(clusters);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB. It is the high-water mark of the process and never falls, so a
  // later run also includes what earlier ones reached.
  state.counters["max_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  if (base::Status closed = engine->Close(); !closed.ok()) {
    state.SkipWithError(closed.error().Message().c_str());
  }
}
// Wall time decides the iteration count, since the main thread's processor time would miss work
// done on other threads.
BENCHMARK(BM_Clean)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("neural")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quorvanta::cleanup
