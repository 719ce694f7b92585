// The PaddleOCR engine: a text detector and the script-family recognisers present in the
// program folder, run on the CPU through ONNX Runtime. It hands out a picture's plain text (picture
// translation by the local model) and its structured page (the batch image jobs).
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/print_logger.h"
#include "base/result.h"
#include "ocr/call_gate.h"
#include "ocr/config.h"
#include "ocr/detect.h"
#include "ocr/page.h"
#include "ocr/recognize.h"
#include "ocr/region.h"
#include "ocr/structured.h"
#include "onnxruntime/environment.h"
#include "translation/types.h"

namespace quorvanta::ocr {

// The recogniser families in the order of the capability check and of the "auto" plan.
inline constexpr std::array<std::string_view, 5> paddleRecognizerNames = {"latin", "eslav", "cjk",
                                                                          "korean", "arabic"};

// The number of CPUs this process may run on (its affinity mask), at least 1.
int availableCPUs();

// The most detector passes of a page that run at the same time, each on its share of the
// detector's pool. A pass on the whole pool spends much of its time waking the pool's sleeping
// threads for small operations, so two passes on half the pool each find a page's regions
// sooner: at eight threads detection took 15 to 25 % less time (whole pages 1600 pixels wide with
// six tile passes, and screenshots with the full pass alone). The detector session takes its
// intermediate tensors as it needs them rather than in one planned block per run, which holds
// each running pass's activations to what is alive at once: on whole pages the process's peak
// fell from 650 MiB (one pass at a time, planned) to 540 MiB with one pass and 690 MiB with two;
// planned, two passes reached 815 MiB and three 935 MiB.
inline constexpr int kDetectorPassesSideBySide = 2;
// The threads of the detector session's pool for an engine of `threads` threads: its share of
// them for each pass running beside another.
int detectorPoolThreads(int threads);

// The family that reads a normalised source code, or empty for an unsupported code.
std::string_view paddleRecognizerByLanguage(std::string_view code);

// Lower case, cut at the first "-" or "_": en-US and EN_gb both give en.
std::string normalizedSource(std::string_view source);

struct recognizerPlan {
  std::string Requested;
  std::string Resolved;            // normalised code or "auto:per-region-script-selection"
  std::vector<std::string> Names;  // families to run, in order
  // For each family, the index of the first family in Names whose recogniser files are the
  // same, whose reading it takes instead of running again; empty: every family runs.
  std::vector<size_t> ReadAs;
};

// The plan from the source alone: "auto" names every family.
base::Result<recognizerPlan> resolvePaddleRecognizerPlan(const std::string& source);

// The families of the plan that run: the index of each family whose reading is not taken from
// another.
std::vector<size_t> familiesToRun(const recognizerPlan& plan);

// The tiling profile of the page pipeline.
struct paddleDocumentProfile {
  std::string Name;
  int TileSize = 0;
  int TileOverlap = 0;
  int MaximumTiles = 0;
  int MaximumDetectorPasses = 0;
};

// "document": tiles of 1280 pixels overlapping by 160, at most 8 tiles and 9 detector passes.
paddleDocumentProfile defaultPaddleDocumentProfile();

struct paddleRecognizeOptions {
  paddleDocumentProfile Profile;
};

// A child context labelling the calls made with it ("batch" for the batch image jobs); the
// engine's log line shows it, and "single" for calls without one.
base::Context WithInvocationMode(const base::Context& ctx, const std::string& mode);
std::string invocationMode(const base::Context& ctx);

// A model session and a loaded recogniser family (ocr/session.h, which holds the ONNX Runtime
// plumbing).
struct ortSession;
struct paddleSession;

struct paddleDetection {
  std::vector<paddleRegion> Regions;
  detectorTransform Transform;
};

// Every detector pass of a page: the regions of the full pass, then those of each tile pass in
// tile order, each carrying its pass name; one transform a pass, the full pass's first.
struct paddlePageDetection {
  std::vector<paddleRegion> Regions;
  std::vector<detectorTransform> Transforms;
  size_t FullCandidates = 0;  // the full pass's regions
  size_t Tiles = 0;
};

struct paddleReading {
  std::string Text;
  std::string Recognizer;
  double Confidence = 0;
};

// Sets the region's text, confidence and family.
void applyReading(paddleRegion& region, paddleReading reading);

// When the stages of a page's reading ran: the detector passes from the first one's start to the
// last one's end, and the regions' recognition from the first one's start to the last one's end
// (the regions a pass found are read while the later passes run, so the two overlap); and the
// processor time of the recognition, on the threads that read the regions.
struct paddlePageTimes {
  std::chrono::steady_clock::time_point DetectStart, DetectEnd, RecognizeStart, RecognizeEnd;
  double RecognizeCPUSeconds = 0;
};

class PaddleEngine : public StructuredOCR,
                     public SourceValidator,
                     public translation::ImageTextExtractor {
 public:
  static constexpr std::chrono::seconds DefaultTimeout{180};

  // Loads the detector; recognisers load on first use. `log` may be null.
  // `threads` is the number of threads a recognition uses: the regions read at the same time,
  // each by an inference of its own on a thread of its own (a recogniser session has no pool:
  // its inferences run on the threads that call it), and the detector passes of a page, a few
  // side by side, each with its share of the threads in the detector session's pool. 0 or less
  // gives one per CPU this process may run on.
  static base::Result<std::unique_ptr<PaddleEngine>> NewPaddleEngine(
      const std::string& executableDir, std::chrono::nanoseconds timeout, base::PrintLogger* log,
      int threads = 0);
  ~PaddleEngine() override;
  PaddleEngine(const PaddleEngine&) = delete;
  PaddleEngine& operator=(const PaddleEngine&) = delete;

  translation::ImageCapability Capability() override;
  base::Status ValidateSource(const std::string& source) override;
  base::Result<std::string> Recognize(const base::Context& ctx,
                                      const translation::ValidatedImage& image,
                                      const std::string& source) override;
  base::Result<OCRPage> RecognizeStructured(const base::Context& ctx,
                                            const translation::ValidatedImage& image,
                                            const std::string& source) override;
  // Releases every session and the lease; later calls do nothing.
  base::Status Close();

  // The page pipeline behind both recognition operations.
  base::Result<OCRPage> recognizePage(const base::Context& ctx,
                                      const translation::ValidatedImage& image,
                                      const std::string& source,
                                      const paddleRecognizeOptions& options);
  // One detector pass over a picture or a tile (offset: the tile's corner in the page).
  base::Result<paddleDetection> detect(const base::Context& ctx, const imaging::RGBAImage& image,
                                       int offsetX, int offsetY, int pageWidth, int pageHeight);
  // The full pass and the tile passes of a picture, run side by side (kDetectorPassesSideBySide
  // at a time), with the regions, transforms and first failure of the passes run one after
  // another.
  base::Result<paddlePageDetection> detectPage(const base::Context& ctx,
                                               const imaging::RGBAImage& picture,
                                               const paddleDocumentProfile& profile);
  // The passes of detectPage and the reading of every region they find with the plan's
  // recognisers, all on the recognition's threads: a pass's regions are read as soon as it has
  // found them, while the later passes run. The regions, their texts, confidences and families,
  // and the error are those of the passes run one after another and then the regions read one
  // after another, pass by pass, the widest of each pass first: the first failure in that order
  // (a pass's before any region's), and nothing begun after it. `times`, when given, receives
  // when the stages ran.
  base::Result<paddlePageDetection> readPage(const base::Context& ctx,
                                             const imaging::RGBAImage& picture,
                                             const paddleDocumentProfile& profile,
                                             const recognizerPlan& plan,
                                             paddlePageTimes* times = nullptr);
  // Reads every region of the list with the plan's recognisers: its text (trimmed), confidence
  // and family. The regions are read side by side, each by an inference of its own on a thread
  // of its own, the widest first; the context is checked before each region, and the first
  // failure ends the reading.
  base::Status recognizeRegions(const base::Context& ctx, const imaging::RGBAImage& picture,
                                std::vector<paddleRegion>& regions, const recognizerPlan& plan);
  base::Result<paddleReading> recognizeCrop(const base::Context& ctx,
                                            const imaging::RGBAImage& crop,
                                            const recognizerPlan& plan);
  base::Result<ctcReading> runRecognizer(const base::Context& ctx, const std::string& family,
                                         const imaging::RGBAImage& crop);
  // The family's session, loaded on first use.
  base::Result<paddleSession*> recognizer(const std::string& family);
  // The plan of one call: "auto" runs the families that are present, each set of recogniser
  // files once.
  base::Result<recognizerPlan> planFor(const std::string& source);

 private:
  PaddleEngine() = default;

  std::string root_;
  std::string runtimePath_;
  std::chrono::nanoseconds timeout_{DefaultTimeout};
  base::PrintLogger* log_ = nullptr;
  onnxruntime::Lease environment_;
  detectorConfig detectorConfig_;
  paddleDocumentProfile documentProfile_;

  base::Result<paddleDetection> detectPass(const base::Context& ctx,
                                           const imaging::RGBAImage& image, int offsetX,
                                           int offsetY, int pageWidth, int pageHeight,
                                           callGate::call who);
  // The passes of a page and, with a plan, the reading of their regions (readPage).
  base::Result<paddlePageDetection> readPasses(const base::Context& ctx,
                                               const imaging::RGBAImage& picture,
                                               const paddleDocumentProfile& profile,
                                               const recognizerPlan* plan, paddlePageTimes* times);
  // The plan's reading of one region (its text trimmed) by `worker` of a recognition; the
  // context is checked first.
  base::Result<paddleReading> readRegion(const base::Context& ctx,
                                         const imaging::RGBAImage& picture,
                                         const paddleRegion& region, const recognizerPlan& plan,
                                         const std::vector<paddleSession*>& sessions,
                                         recognitionBuffers& buffers, callGate::call who,
                                         size_t worker);
  // The sessions of the plan's families (those that run; null for the others), loaded.
  base::Result<std::vector<paddleSession*>> planSessions(const recognizerPlan& plan);
  // The order in which the regions are read: widest first (recognitionOrder).
  static std::vector<size_t> readingOrder(const std::vector<paddleRegion>& regions,
                                          const recognizerPlan& plan,
                                          const std::vector<paddleSession*>& sessions);
  // One inference of the family on a crop, on the session of the recognition's `worker`;
  // `input` holds its input.
  base::Result<ctcReading> readCrop(const base::Context& ctx, paddleSession& session,
                                    const std::string& family, const imaging::RGBAImage& crop,
                                    std::vector<float>& input, callGate::call who, size_t worker);

  int threads_ = 0;
  callGate detectorGate_;
  std::unique_ptr<ortSession> detector_;  // Session null after Close

  std::mutex mu_;  // guards recognizers_ and closed_
  std::map<std::string, std::unique_ptr<paddleSession>> recognizers_;
  bool closed_ = false;
  // Sessions taken out by Close; their gates stay valid for recognitions still holding them.
  std::vector<std::unique_ptr<paddleSession>> released_;
  // The digest of each family's model and configuration, read once.
  std::map<std::string, std::string> recognizerDigests_;
};

}  // namespace quorvanta::ocr
