// The reading of a page: its detector passes and the recognition of the regions they find, on
// one set of threads. A pass's regions are read as soon as the pass has found them, while the
// later passes run, so that the threads do not wait for the last pass (on a whole page the
// passes, a few at a time each on its share of the detector's pool, leave most of the threads
// idle) nor for the last regions of the page before the next stage.
#include <ctime>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "base/format.h"
#include "ocr/engine.h"
#include "ocr/pipeline.h"
#include "ocr/session.h"
#include "ocr/workers.h"

namespace quorvanta::ocr {
namespace {

using steadyClock = std::chrono::steady_clock;

// The place of a piece of work in the order of a reading one piece after another: every pass in
// order, then the recognisers' loading, then every region, pass by pass, each pass's widest
// first.
struct workKey {
  int Stage = 0;  // kPass, kLoad, kRegion
  size_t Pass = 0;
  size_t Rank = 0;  // a region's place in its pass's reading order
  bool operator<(const workKey& other) const {
    return std::tie(Stage, Pass, Rank) < std::tie(other.Stage, other.Pass, other.Rank);
  }
};
constexpr int kPass = 0;
constexpr int kLoad = 1;
constexpr int kRegion = 2;

double threadCPUSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

base::Result<paddlePageDetection> PaddleEngine::readPage(const base::Context& ctx,
                                                         const imaging::RGBAImage& picture,
                                                         const paddleDocumentProfile& profile,
                                                         const recognizerPlan& plan,
                                                         paddlePageTimes* times) {
  return readPasses(ctx, picture, profile, &plan, times);
}

base::Result<paddlePageDetection> PaddleEngine::readPasses(const base::Context& ctx,
                                                           const imaging::RGBAImage& picture,
                                                           const paddleDocumentProfile& profile,
                                                           const recognizerPlan* plan,
                                                           paddlePageTimes* times) {
  const int width = picture.Width();
  const int height = picture.Height();
  // The tiles follow from the full pass's input size alone, known before the pass runs.
  detectorTransform full;
  std::tie(full.InputWidth, full.InputHeight) = detectorInputSize(width, height, detectorConfig_);
  const std::vector<OCRBox> tiles = paddleTileCrops(width, height, profile, full);
  const size_t passes = tiles.size() + 1;

  // The recognisers are loaded before the passes; a failure to load counts only once there is a
  // region to read, as it would when the regions are read after the passes.
  std::vector<paddleSession*> sessions;
  std::optional<base::Error> loadError;
  if (plan != nullptr) {
    base::Result<std::vector<paddleSession*>> loaded = planSessions(*plan);
    if (loaded.ok()) {
      sessions = std::move(loaded).value();
    } else {
      loadError = loaded.error();
    }
  }

  struct regionWork {
    size_t Pass = 0;
    size_t Region = 0;  // in its pass
    size_t Rank = 0;
  };
  std::mutex mu;  // guards everything below
  std::condition_variable changed;
  std::vector<std::optional<paddleDetection>> found(passes);
  std::vector<std::vector<std::optional<paddleReading>>> readings(passes);
  size_t nextPass = 0;
  int passesRunning = 0;
  std::deque<regionWork> ready;  // regions of finished passes, in reading order
  std::optional<workKey> failedAt;
  std::optional<base::Error> failure;
  std::optional<steadyClock::time_point> detectStart, recognizeStart;
  steadyClock::time_point detectEnd{}, recognizeEnd{};
  double recognizeCPU = 0;

  // Once a piece of work has failed, nothing after it in the order begins; the first failure in
  // the order is the reading's.
  auto fail = [&](const workKey& key, const base::Error& err) {
    if (!failedAt || key < *failedAt) {
      failedAt = key;
      failure = err;
    }
  };
  auto dropped = [&](const workKey& key) { return failedAt && *failedAt < key; };
  auto passFound = [&](size_t pass, paddleDetection detection) {
    readings[pass].resize(detection.Regions.size());
    if (plan != nullptr && !detection.Regions.empty()) {
      if (loadError) {
        fail({kLoad, 0, 0}, *loadError);
      } else {
        const std::vector<size_t> order = readingOrder(detection.Regions, *plan, sessions);
        for (size_t rank = 0; rank < order.size(); ++rank) {
          ready.push_back({pass, order[rank], rank});
        }
      }
    }
    found[pass] = std::move(detection);
  };

  const int call = 0;
  const size_t workers = plan != nullptr
                             ? static_cast<size_t>(std::max(threads_, 1))
                             : static_cast<size_t>(std::min(threads_, kDetectorPassesSideBySide));
  std::vector<recognitionBuffers> perWorker(std::max<size_t>(workers, 1));
  auto work = [&](size_t worker) {
    std::unique_lock lock(mu);
    for (;;) {
      if (nextPass < passes && passesRunning < kDetectorPassesSideBySide) {
        const size_t pass = nextPass++;
        const workKey key{kPass, pass, 0};
        if (dropped(key)) {
          continue;
        }
        ++passesRunning;
        if (!detectStart) {
          detectStart = steadyClock::now();
        }
        lock.unlock();
        // Every pass but the full one first checks the context, as a pass run after the one
        // before it would.
        base::Result<paddleDetection> detection = base::Error("not run");
        try {
          if (pass == 0) {
            detection = detectPass(ctx, picture, 0, 0, width, height, &call);
          } else if (std::optional<base::Error> err = ctx.Err()) {
            detection = *err;
          } else {
            const OCRBox& tile = tiles[pass - 1];
            detection = detectPass(ctx, cropImage(picture, tile), static_cast<int>(tile.X),
                                   static_cast<int>(tile.Y), width, height, &call);
          }
        } catch (...) {
          detection = workerFailure(std::current_exception());
        }
        const steadyClock::time_point end = steadyClock::now();
        lock.lock();
        --passesRunning;
        detectEnd = std::max(detectEnd, end);
        if (detection.ok()) {
          passFound(pass, std::move(detection).value());
        } else {
          fail(key, detection.error());
        }
        changed.notify_all();
        continue;
      }
      if (!ready.empty()) {
        const regionWork item = ready.front();
        ready.pop_front();
        const workKey key{kRegion, item.Pass, item.Rank};
        if (dropped(key)) {
          continue;
        }
        if (!recognizeStart) {
          recognizeStart = steadyClock::now();
        }
        const paddleRegion& region = found[item.Pass]->Regions[item.Region];
        lock.unlock();
        const double cpu = threadCPUSeconds();
        base::Result<paddleReading> reading = base::Error("not run");
        try {
          reading =
              readRegion(ctx, picture, region, *plan, sessions, perWorker[worker], &call, worker);
        } catch (...) {
          reading = workerFailure(std::current_exception());
        }
        const double spent = threadCPUSeconds() - cpu;
        const steadyClock::time_point end = steadyClock::now();
        lock.lock();
        recognizeCPU += spent;
        recognizeEnd = std::max(recognizeEnd, end);
        if (reading.ok()) {
          readings[item.Pass][item.Region] = std::move(reading).value();
        } else {
          fail(key, reading.error());
        }
        continue;
      }
      if (nextPass == passes && passesRunning == 0) {
        changed.notify_all();
        return;
      }
      changed.wait(lock);
    }
  };
  std::vector<std::thread> threads;
  for (size_t worker = 1; worker < workers; ++worker) {
    try {
      threads.emplace_back(work, worker);
    } catch (...) {
      break;  // fewer workers share the work (the vector is as it was)
    }
  }
  work(0);
  for (std::thread& thread : threads) {
    thread.join();
  }

  if (times != nullptr) {
    const steadyClock::time_point now = steadyClock::now();
    times->DetectStart = detectStart.value_or(now);
    times->DetectEnd = detectStart ? detectEnd : now;
    times->RecognizeStart = recognizeStart.value_or(times->DetectEnd);
    times->RecognizeEnd = recognizeStart ? recognizeEnd : times->DetectEnd;
    times->RecognizeCPUSeconds = recognizeCPU;
  }
  if (failure) {
    return *failure;
  }
  paddlePageDetection page;
  for (size_t pass = 0; pass < passes; ++pass) {
    paddleDetection& detection = *found[pass];
    page.Transforms.push_back(detection.Transform);
    const std::string name = pass == 0 ? "full" : fmt::format("tile-{:02d}", pass);
    for (size_t r = 0; r < detection.Regions.size(); ++r) {
      paddleRegion& region = detection.Regions[r];
      region.Pass = name;
      if (plan != nullptr) {
        applyReading(region, std::move(*readings[pass][r]));
      }
      page.Regions.push_back(std::move(region));
    }
    if (pass == 0) {
      page.FullCandidates = page.Regions.size();
    }
  }
  page.Tiles = tiles.size();
  return page;
}

}  // namespace quorvanta::ocr
