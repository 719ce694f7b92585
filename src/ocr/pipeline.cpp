/*
 * Turns a validated picture into a page of words and paragraphs. recognizePage checks the input,
 * decodes the picture, has readPage detect and read its regions, and passes these to paddleWords,
 * which merges, orders and filters them, and then to paddlePage, which groups and numbers the
 * words. One diagnostics record travels along by reference or by move, and each stage adds its
 * counts to it. Reading and grouping run under a context with the engine's timeout, and
 * contextError words their failures. The tile functions plan the extra detector passes for
 * pictures larger than the full pass's input.
 */
#include "ocr/pipeline.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include "base/format.h"
#include "imaging/codec.h"
#include "ocr/merge.h"
#include "ocr/paragraphs.h"
#include "ocr/recognize.h"
#include "ocr/stable_order.h"

namespace quorvanta::ocr {
namespace {

using steadyClock = std::chrono::steady_clock;

int64_t millis(steadyClock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The braces fill the fields by position, so this order has to follow the struct's. The casts are
// there because braces refuse a narrowing conversion.
OCRPreprocessDiagnostics transformDiagnostics(const detectorTransform& t) {
  return {t.InputWidth,
          t.InputHeight,
          t.ScaleX,
          t.ScaleY,
          static_cast<int64_t>(t.PaddingLeft),
          static_cast<int64_t>(t.PaddingTop)};
}

// Gives for example "[{960 256 1.3333333333333333 1.28 0 0}]", or "[]" without entries. Doubled
// braces in the format string print as single ones.
std::string formatPreprocess(const std::vector<OCRPreprocessDiagnostics>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    const OCRPreprocessDiagnostics& e = entries[i];
    out += fmt::format("{}{{{} {} {} {} {} {}}}", i > 0 ? " " : "", e.Width, e.Height,
                       base::FormatFloat(e.ScaleX), base::FormatFloat(e.ScaleY), e.PaddingLeft,
                       e.PaddingTop);
  }
  return out + "]";
}

// The text goes last: the numbers before it contain no colon, so a colon within the text can't
// make two different words share a key.
std::string wordKey(const OCRWord& word) {
  return fmt::format("{}:{}:{}:{}:{}", word.Box.X, word.Box.Y, word.Box.Width, word.Box.Height,
                     word.Text);
}

OCRPolygon toOCRPolygon(const paddlePolygon& polygon) {
  OCRPolygon out{};
  for (size_t i = 0; i < 4; ++i) {
    out[i] = {polygon[i].X, polygon[i].Y};
  }
  return out;
}

}  // namespace

std::pair<int, int> tileGrid(int width, int height, int desired) {
  // With desired below 1 the loop doesn't run and this value comes back, so 0 yields a grid of no
  // rows.
  std::pair<int, int> best{1, desired};
  double best_score = std::numeric_limits<double>::max();
  for (int rows = 1; rows <= desired; ++rows) {
    // Rounded up, so a grid can have more cells than desired: 7 over 2 rows gives 4 columns and 8
    // cells.
    int columns = (desired + rows - 1) / rows;
    if (columns * rows > maximumTileGridCells) {
      continue;
    }
    // The logarithm of a tile's aspect ratio is 0 for a square and equally far from 0 for 2:1 and
    // 1:2. For 12000x1000 and 8 tiles, 8x1 gives tiles of 1500x1000 and |log 1.5|, which beats 4x2
    // with |log 6|.
    double score = std::abs(
        std::log((static_cast<double>(width) / columns) / (static_cast<double>(height) / rows)));
    // Strictly less, so on a tie the grid with fewer rows stays.
    if (score < best_score) {
      best = {columns, rows};
      best_score = score;
    }
  }
  return best;
}

std::vector<OCRBox> paddleTileCrops(int width, int height, const paddleDocumentProfile& profile,
                                    const detectorTransform& full) {
  std::vector<OCRBox> tiles;
  if (width < 1 || height < 1 || full.InputWidth >= std::max(width, height) ||
      profile.MaximumTiles < 1) {
    return tiles;
  }
  // One of the allowed detector passes is set aside for the full pass.
  int limit = std::min(profile.MaximumTiles, std::max(profile.MaximumDetectorPasses - 1, 0));
  // Both counts round up, so a partly filled tile counts as a whole one. TileSize must be above 0.
  int64_t across = (width + profile.TileSize - 1) / profile.TileSize;
  int64_t down = (height + profile.TileSize - 1) / profile.TileSize;
  // At least two tiles, since a single one would cover the same area as the full pass. The limit
  // is applied last and wins: if it is 0, the grid has no rows and the result is empty.
  int desired = static_cast<int>(std::min<int64_t>(std::max<int64_t>(across * down, 2), limit));
  auto [columns, rows] = tileGrid(width, height, desired);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      // Each edge is computed from the full size in 64 bits, so the product can't overflow and one
      // tile's end is exactly the next one's start, with no gap from rounding.
      int64_t x0 = static_cast<int64_t>(width) * c / columns;
      int64_t x1 = static_cast<int64_t>(width) * (c + 1) / columns;
      int64_t y0 = static_cast<int64_t>(height) * r / rows;
      int64_t y1 = static_cast<int64_t>(height) * (r + 1) / rows;
      // Only inner edges grow by the overlap, so that text cut by one tile's edge can lie whole in
      // its neighbour. At width 2000 with two columns and an overlap of 160, the tiles span 0 to
      // 1160 and 840 to 2000.
      if (c > 0) {
        x0 = std::max<int64_t>(x0 - profile.TileOverlap, 0);
      }
      if (c < columns - 1) {
        x1 = std::min<int64_t>(x1 + profile.TileOverlap, width);
      }
      if (r > 0) {
        y0 = std::max<int64_t>(y0 - profile.TileOverlap, 0);
      }
      if (r < rows - 1) {
        y1 = std::min<int64_t>(y1 + profile.TileOverlap, height);
      }
      tiles.push_back({x0, y0, x1 - x0, y1 - y0});
    }
  }
  return tiles;
}

bool readingOrderLess(const paddleRegion& ra, const paddleRegion& rb) {
  const OCRBox& a = ra.Box;
  const OCRBox& b = rb.Box;
  int64_t ha = std::max<int64_t>(1, a.Height);
  int64_t hb = std::max<int64_t>(1, b.Height);
  // Boxes of height 20 at Y 100 and 105 have centres 110 and 115; the distance 5 is within 10, so
  // X decides.
  bool one_line = std::abs((a.Y + ha / 2) - (b.Y + hb / 2)) <= std::max(ha, hb) / 2;
  if (one_line && a.X != b.X) {
    return a.X < b.X;
  }
  if (a.Y != b.Y) {
    return a.Y < b.Y;
  }
  if (a.X != b.X) {
    return a.X < b.X;
  }
  // With the same corner the smaller area goes first. Equal boxes give false both ways, which
  // leaves their order to the stable sort.
  return a.Width * a.Height < b.Width * b.Height;
}

void sortPaddleRegions(std::vector<paddleRegion>& regions) {
  // std::sort and std::stable_sort need a strict weak order, which this comparison is not. Where
  // lines chain, the result also depends on the order in which the regions arrive.
  stableInsertionSort(regions, readingOrderLess);
}

// The counters are raised, not set, and the average divides by one of them, so the diagnostics
// must come in with zero counts. Regions are recorded in the order suppressed, noise, kept.
std::vector<OCRWord> paddleWords(const std::vector<paddleRegion>& regions,
                                 OCRDiagnostics& diagnostics) {
  paddleMergeResult merged = mergePaddleRegionsDetailed(regions);
  diagnostics.MergeDuplicates = merged.Dropped;
  for (const paddleSuppressedRegion& suppressed : merged.Suppressed) {
    OCRRegionDiagnostic entry = paddleRegionDiagnostic(suppressed.Region, suppressed.Reason);
    entry.FragmentOf = paddleRegionReference(suppressed.Parent);
    diagnostics.Regions.push_back(std::move(entry));
  }
  sortPaddleRegions(merged.Kept);
  paddleFilterResult filtered = filterNonSemanticPaddleRegions(merged.Kept);
  diagnostics.NonSemanticOCRNoise = static_cast<int64_t>(filtered.Rejected.size());
  for (const paddleRegion& noise : filtered.Rejected) {
    diagnostics.Regions.push_back(paddleRegionDiagnostic(noise, kReasonNoise));
  }

  std::vector<OCRWord> words;
  // Confidences are summed on the scale from 0 to 1 and turned into percent only when stored; 1 is
  // the neutral start for a minimum.
  double minimum = 1;
  double sum = 0;
  for (const paddleRegion& region : filtered.Kept) {
    diagnostics.Regions.push_back(paddleRegionDiagnostic(region, kReasonSemanticSource));
    // A region without text is still listed in the diagnostics, but it becomes no word and doesn't
    // weigh on the average.
    if (region.Text.empty()) {
      continue;
    }
    double c = region.RecognizerConfidence;
    ++diagnostics.RecognizedCandidates;
    ++diagnostics.AcceptedTextCandidates;
    if (c >= 0.5) {
      ++diagnostics.CleanupSafeCandidates;
    }
    OCRWord word;
    word.Text = region.Text;
    word.Confidence = c * 100;
    word.Box = region.Box;
    word.Accepted = true;
    word.Polygon = toOCRPolygon(region.Polygon);
    word.DetectorConfidence = region.DetectorConfidence * 100;
    word.RecognizerConfidence = c * 100;
    word.Detected = true;
    word.Recognized = true;
    word.TextAccepted = true;
    // Must use the same threshold as the CleanupSafeCandidates counter above, or the count and the
    // flags disagree.
    word.CleanupSafe = c >= 0.5;
    word.Recognizer = region.Recognizer;
    word.GeometryLevel = region.Pass;
    word.SemanticStatus = std::string(kReasonSemanticSource);
    words.push_back(std::move(word));
    minimum = std::min(minimum, c);
    sum += c;
  }
  // Without words both figures keep their initial values, which avoids dividing zero by zero.
  if (diagnostics.RecognizedCandidates > 0) {
    diagnostics.AverageConfidence =
        sum * 100 / static_cast<double>(diagnostics.RecognizedCandidates);
    diagnostics.MinimumConfidence = minimum * 100;
  }

  return words;
}

base::Result<OCRPage> paddlePage(const base::Context& ctx, std::vector<OCRWord> words,
                                 OCRDiagnostics diagnostics, OCRImageInfo image) {
  // Runs before words and diagnostics are moved into the page, because it reads the one and writes
  // merge records into the other.
  QV_ASSIGN_OR_RETURN(
      std::vector<OCRParagraph> paragraphs,
      buildPaddleParagraphsWithDiagnostics(ctx, words, &diagnostics.ParagraphMerges));
  OCRPage page;
  page.Paragraphs = std::move(paragraphs);
  page.SchemaVersion = 1;
  page.Image = std::move(image);
  page.Words = std::move(words);
  // The numbering goes back to the first word of the same box and text.
  std::unordered_map<std::string, size_t> firstWord;
  for (size_t i = 0; i < page.Words.size(); ++i) {
    // try_emplace leaves an existing key alone, so the lowest index stays for equal words.
    firstWord.try_emplace(wordKey(page.Words[i]), i);
  }
  for (const OCRParagraph& paragraph : page.Paragraphs) {
    diagnostics.FinalLines += static_cast<int64_t>(paragraph.Lines.size());
    for (const OCRLine& line : paragraph.Lines) {
      for (const OCRWord& numbered : line.Words) {
        if (auto it = firstWord.find(wordKey(numbered)); it != firstWord.end()) {
          // Replaces the whole word, ids and numbers included. Its key is the same as before, so
          // the map stays valid while the loop writes.
          page.Words[it->second] = numbered;
        }
      }
    }
  }
  // The counts have to be complete before the diagnostics move into the page below.
  diagnostics.FinalParagraphs = static_cast<int64_t>(page.Paragraphs.size());
  diagnostics.SemanticSourceBlocks = diagnostics.FinalParagraphs;
  page.Diagnostics = std::move(diagnostics);

  return page;
}

// Looks at the contexts and not at the kind of err: once a context has ended, its message replaces
// whatever failure came back. Wrapping keeps the cause, so callers can still test for the kind of
// error.
base::Error contextError(const base::Context& caller, const base::Context& pipeline,
                         const base::Error& err, std::chrono::nanoseconds timeout) {
  // The caller comes first, because its cancellation also ends the pipeline context derived from
  // it.
  if (std::optional<base::Error> cause = caller.Err(); cause && cause->Is(base::kCancelled)) {
    return base::Error::Wrap(*cause, "OCR cancelled: {}", *cause);
  }
  // A deadline of the caller's own lands here too, and the message then still names the timeout
  // passed in.
  if (std::optional<base::Error> cause = pipeline.Err();
      cause && cause->Is(base::kDeadlineExceeded)) {
    return base::Error::Wrap(*cause, "OCR timeout after {}: {}", base::FormatDuration(timeout),
                             *cause);
  }
  return err;
}

base::Result<OCRPage> PaddleEngine::recognizePage(const base::Context& ctx,
                                                  const translation::ValidatedImage& image,
                                                  const std::string& source,
                                                  const paddleRecognizeOptions& options) {
  // Size, source and model are checked before the costly decoding, so a bad request fails early
  // with its own message.
  if (image.Width < 1 || image.Height < 1) {
    return base::Error("OCR image dimensions must be positive");
  }
  QV_RETURN_IF_ERROR(ValidateSource(source));
  QV_ASSIGN_OR_RETURN(recognizerPlan plan, planFor(source));
  paddleDocumentProfile profile =
      options.Profile.Name.empty() ? defaultPaddleDocumentProfile() : options.Profile;

  base::Context pipeline = base::Context::WithTimeout(ctx, timeout_);
  // Cancels the pipeline context on every way out, early returns included. It holds a reference,
  // so it must be declared after pipeline to be destroyed before it.
  struct cancelOnExit {
    const base::Context& ctx;
    ~cancelOnExit() { ctx.Cancel(); }
  } cancel_on_exit{pipeline};
  auto fail = [&](const base::Error& err) { return contextError(ctx, pipeline, err, timeout_); };
  steadyClock::time_point start = steadyClock::now();

  base::Result<imaging::RGBAImage> decoded = imaging::Decode(image.Data);
  // Decoding takes no context, so its error is returned as it is, without going through fail.
  if (!decoded.ok()) {
    return base::Error::Wrap(decoded.error(), "decode PaddleOCR image: {}", decoded.error());
  }
  const imaging::RGBAImage& picture = *decoded;

  OCRDiagnostics diagnostics;
  diagnostics.Backend = std::string(kPaddleBackendName);
  diagnostics.Profile = profile.Name;
  diagnostics.RequestedSource = plan.Requested;
  diagnostics.ResolvedOCRLanguage = plan.Resolved;
  diagnostics.DetectorModel = "det.onnx";
  diagnostics.InputWidth = image.Width;
  diagnostics.InputHeight = image.Height;
  for (const std::string& family : plan.Names) {
    diagnostics.RecognizerModels.push_back(family + "_rec.onnx");
    diagnostics.Dictionaries.push_back(family + "_rec.yml");
  }
  // The single-model fields are filled only when one family is planned; with several they stay
  // empty and the lists tell.
  if (plan.Names.size() == 1) {
    diagnostics.RecognizerModel = diagnostics.RecognizerModels[0];
    diagnostics.Dictionary = diagnostics.Dictionaries[0];
  }

  // The full pass, then the tile passes, and the reading of their regions, side by side, with the
  // results and the first failure of the stages run one after another.
  paddlePageTimes times;
  base::Result<paddlePageDetection> detected = readPage(pipeline, picture, profile, plan, &times);
  if (!detected.ok()) {
    return fail(detected.error());
  }
  for (const detectorTransform& transform : detected->Transforms) {
    diagnostics.Preprocess.push_back(transformDiagnostics(transform));
  }
  std::vector<paddleRegion> regions = std::move(detected->Regions);
  const size_t full_candidates = detected->FullCandidates;
  diagnostics.Tiles = static_cast<int64_t>(detected->Tiles);
  // Counted before merging, so overlapping tiles can count the same line more than once.
  diagnostics.DetectorCandidates = static_cast<int64_t>(regions.size());

  std::vector<OCRWord> words = paddleWords(regions, diagnostics);
  // Taken after paddleWords, so merging and filtering count towards recognize_ms and not
  // grouping_ms.
  steadyClock::time_point grouping_start = steadyClock::now();
  base::Result<OCRPage> assembled = paddlePage(pipeline, std::move(words), std::move(diagnostics),
                                               {image.Width, image.Height, image.MediaType});
  if (!assembled.ok()) {
    return fail(assembled.error());
  }
  const OCRPage& page = *assembled;

  if (log_ != nullptr) {
    // The local diagnostics were moved into the page, so the figures are read from there.
    const OCRDiagnostics& d = page.Diagnostics;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(image.Data.data(), image.Data.size(), digest);
    steadyClock::time_point now = steadyClock::now();
    // The 02x format applies to each joined byte, giving 64 hex digits. Detecting and reading can
    // overlap in time, so the stage times need not add up to total_ms.
    log_->Printf(
        "PaddleOCR invocation: mode={} image_sha256={:02x} input={}x{} source_requested={} "
        "source_resolved={} "
        "detector={} recognizers={} profile={} full_candidates={} tiles={} detector_candidates={} "
        "recognized_candidates={} accepted_text={} cleanup_safe={} merge_duplicates={} "
        "final_lines={} "
        "final_paragraphs={} preprocess={} decode_ms={} detect_ms={} recognize_ms={} "
        "grouping_ms={} total_ms={}",
        invocationMode(ctx), fmt::join(std::begin(digest), std::end(digest), ""), image.Width,
        image.Height, plan.Requested, plan.Resolved, d.DetectorModel,
        fmt::join(d.RecognizerModels, ","), profile.Name, full_candidates, d.Tiles,
        d.DetectorCandidates, d.RecognizedCandidates, d.AcceptedTextCandidates,
        d.CleanupSafeCandidates, d.MergeDuplicates, d.FinalLines, d.FinalParagraphs,
        formatPreprocess(d.Preprocess), millis(times.DetectStart - start),
        millis(times.DetectEnd - times.DetectStart), millis(grouping_start - times.RecognizeStart),
        millis(now - grouping_start), millis(now - start));
  }
  return assembled;
}

base::Result<OCRPage> PaddleEngine::RecognizeStructured(const base::Context& ctx,
                                                        const translation::ValidatedImage& image,
                                                        const std::string& source) {
  return recognizePage(ctx, image, source, {documentProfile_});
}

base::Result<std::string> PaddleEngine::Recognize(const base::Context& ctx,
                                                  const translation::ValidatedImage& image,
                                                  const std::string& source) {
  // Runs the same full pipeline and keeps only the text; errors pass through unchanged.
  QV_ASSIGN_OR_RETURN(OCRPage page, recognizePage(ctx, image, source, {documentProfile_}));
  return plainText(page);
}

}  // namespace quorvanta::ocr
