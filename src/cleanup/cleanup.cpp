#include "cleanup/cleanup.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "base/format.h"
#include "cleanup/mask.h"
#include "cleanup/regions.h"
#include "render/color.h"
#include "render/geometry.h"
#include "render/layout.h"
#include "render/metrics.h"

namespace quorvanta::cleanup {

using imaging::GrayImage;
using imaging::Rect;
using imaging::RGBAImage;
using render::RenderBlock;
using render::RenderDocument;

namespace {

constexpr std::string_view kStageCleanup = "cleanup";
constexpr std::string_view kWarningFallbackUsed = "cleanup_fallback_used";
constexpr std::string_view kWarningRenderedAnyway = "cleanup_failed_rendered_anyway";
constexpr std::string_view kWarningTextMayRemain = "original_text_may_remain";
constexpr std::string_view kWarningUnsafe = "cleanup_unsafe";
constexpr std::string_view kWarningOverlap = "text_mask_overlap";
constexpr std::string_view kReasonLowConfidence = "text_mask_low_confidence";
constexpr std::string_view kReasonUnsafe = "text_mask_unsafe";
constexpr std::string_view kReasonInpaintFailed = "inpaint_failed";
constexpr std::string_view kStrategyConservative = "conservative_solid_region";
constexpr std::string_view kStrategyDrawOver = "draw_over_original";
constexpr int kRowPollInterval = 32;

// A block accepted for removal with the pixels it removes.
struct blockCleanup {
  RenderBlock block;
  std::shared_ptr<const GrayImage> mask;
  // What its mask kept as graphics: protected lines and rejected components.
  std::shared_ptr<const GrayImage> graphics = std::make_shared<GrayImage>();
  // Its regions on a surface of their own, filled with that surface's colour.
  std::vector<regionFill> ownSurfaces;
};

bool hasWarningCode(std::string_view list, std::string_view code) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) {
      end = list.size();
    }
    if (list.substr(start, end - start) == code) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

class cleaner {
 public:
  cleaner(const base::Context& ctx, inpaint::Engine& engine, const RGBAImage& source,
          const RenderDocument& document, cleanupOutcome& out)
      : ctx_(ctx), engine_(engine), source_(source), document_(document), out_(out) {}

  base::Status run();

 private:
  base::Status cleanBlock(const RenderBlock& block);
  base::Status removeNeural();
  base::Status confirmRemoval();
  // Turns a cleaned block into one drawn over its lettering, for the given reason; the reason is
  // also a warning when `warnReason`.
  void markDrawnOver(const std::string& id, std::string_view reason, bool warnReason);
  // Keeps a block whose lettering stays, to be drawn over it, with the reason recorded.
  void renderAnyway(RenderBlock block, std::string_view reason);
  void drawOver(RenderBlock& block) {
    block.Warning = appendWarningCode(block.Warning, kWarningRenderedAnyway);
    block.Status = render::blockStatusCleanupFallback;
  }
  void warn(std::string_view code, const std::string& id) {
    out_.Document.Warnings.push_back(render::RenderWarning{std::string(code), id});
  }
  void fate(const std::string& id, std::string_view decision, std::string_view reason,
            std::string_view strategy);
  void recountMetrics();
  std::optional<base::Error> cancelled() const { return ctx_.Done() ? ctx_.Err() : std::nullopt; }

  const base::Context& ctx_;
  inpaint::Engine& engine_;
  const RGBAImage& source_;
  const RenderDocument& document_;
  cleanupOutcome& out_;
  CleanupStats& stats_ = out_.Stats;
  RenderDocument& filtered_ = out_.Document;
  GrayImage claimed_;
  std::vector<maskedRegion> regions_;
  std::vector<blockCleanup> neuralBlocks_;
  std::vector<blockCleanup> solid_;
  RGBAImage target_;
};

void cleaner::fate(const std::string& id, std::string_view decision, std::string_view reason,
                   std::string_view strategy) {
  render::appendBlockFate(filtered_, id,
                          {std::string(kStageCleanup), std::string(decision), std::string(reason),
                           std::string(strategy)});
}

base::Status cleaner::run() {
  if (auto err = cancelled()) {
    return *err;
  }
  if (source_.Empty()) {
    return base::Error("cleanup source image is nil");
  }
  target_ = cloneNRGBA(source_);
  stats_.Diagnostics = newCleanupDiagnostics(source_.Bounds);
  claimed_ = GrayImage::New(source_.Bounds);
  filtered_.Blocks.clear();

  for (const RenderBlock& block : document_.Blocks) {
    QV_RETURN_IF_ERROR(cleanBlock(block));
  }
  if (auto err = cancelled()) {
    return *err;
  }
  QV_RETURN_IF_ERROR(removeNeural());
  // A solid fill paints the block's background, except where a region's lettering stood on a
  // surface of another colour (a button face in a dialog, a highlighted row): there the block's
  // background would leave a patch the shape of the letters, and the region's surface is used.
  for (const blockCleanup& entry : solid_) {
    auto filled = solidCleanup(ctx_, target_, *entry.mask, entry.block.Background);
    for (const regionFill& own : entry.ownSurfaces) {
      if (!filled.ok()) {
        break;
      }
      filled = solidCleanup(ctx_, target_,
                            subtractMask(own.mask, subtractMask(own.mask, *entry.mask)), own.color);
    }
    if (!filled.ok()) {
      return base::Error::Wrap(filled.error(), "solid cleanup block {}: {}", entry.block.ID,
                               filled.error());
    }
  }
  QV_RETURN_IF_ERROR(confirmRemoval());

  const CleanupDiagnostics& d = stats_.Diagnostics;
  stats_.OCRRegionPixels = countMask(d.OCRRegions);
  stats_.CandidatePixels = countMask(d.CandidateMask);
  stats_.FinalCleanupPixels = countMask(d.FinalCleanupMask);
  stats_.ProtectedGraphicsPixels = countMask(d.ProtectedMask);
  stats_.CleanupPixelRatio = stats_.OCRRegionPixels == 0
                                 ? 0
                                 : static_cast<double>(stats_.FinalCleanupPixels) /
                                       static_cast<double>(stats_.OCRRegionPixels);

  recountMetrics();
  if (filtered_.PipelineMetrics.TranslatedUniqueBlocks > 0) {
    QV_RETURN_IF_ERROR(render::validatePipelineMetrics(filtered_.PipelineMetrics));
  }
  out_.Image = std::move(target_);
  return base::Ok();
}

base::Status cleaner::cleanBlock(const RenderBlock& input) {
  if (auto err = cancelled()) {
    return *err;
  }
  if (input.CleanupMode != render::cleanupModeSolid &&
      input.CleanupMode != render::cleanupModeNeural) {
    return base::Error::Format("block {} has unknown cleanup mode {}", input.ID,
                               base::Quote(input.CleanupMode));
  }
  RenderBlock block = input;
  const bool ocrUnsafe = block.CleanupSafetyKnown && !block.CleanupSafe;

  maskBuildResult built;
  base::Status status = buildSafeTextMask(ctx_, source_, block, defaultCleanupMaskConfig, built);
  CleanupDiagnostics& d = stats_.Diagnostics;
  mergeMask(d.OCRRegions, built.regionMask);
  mergeMask(d.CandidateMask, built.candidateMask);
  mergeMask(d.StrictTextCoreMask, built.strictTextCoreMask);
  mergeMask(d.FringeRecoveryMask, built.fringeRecoveryMask);
  mergeMask(d.RejectedMask, built.rejectedMask);
  mergeMask(d.ProtectedMask, built.protectedMask);
  stats_.RejectedComponents += static_cast<int64_t>(built.rejections.size());

  if (status.ok()) {
    auto remaining = std::make_shared<GrayImage>(subtractMask(built.mask, claimed_));
    const int64_t pixels = countMask(*remaining);
    if (pixels == 0) {
      renderAnyway(std::move(block), kWarningOverlap);
      return base::Ok();
    }
    CleanupBlockStats entry = cleanupBlockStats(block, built, pixels);
    if (entry.CleanupPixelRatio > defaultCleanupMaskConfig.SuspiciousCleanupAreaRatio) {
      stats_.SuspiciousBlocks++;
    }
    stats_.Blocks.push_back(std::move(entry));
    mergeMask(claimed_, *remaining);
    mergeMask(d.FinalCleanupMask, *remaining);
    fate(block.ID, "cleaned", {}, block.CleanupMode);
    auto graphics = std::make_shared<GrayImage>(std::move(built.rejectedMask));
    if (block.CleanupMode == render::cleanupModeSolid) {
      stats_.UniformRegions++;
      solid_.push_back({block, remaining, graphics, std::move(built.ownSurfaces)});
    } else {
      stats_.NeuralRegions++;
      auto tiles = splitMaskedRegion(remaining);
      regions_.insert(regions_.end(), tiles.begin(), tiles.end());
      neuralBlocks_.push_back({block, remaining, graphics, {}});
    }
    filtered_.Blocks.push_back(std::move(block));
    return base::Ok();
  }

  const std::string code = textMaskRejectionCode(status.error());
  if (code.empty()) {
    return base::Error::Wrap(status.error(), "build text mask for block {}: {}", block.ID,
                             status.error());
  }
  stats_.Blocks.push_back(cleanupBlockStats(block, built, 0));
  if (code == kReasonLowConfidence) {
    auto region = std::make_shared<GrayImage>();
    if (conservativeSolidRegionMask(source_.Bounds, block, document_.SourceGeometries, claimed_,
                                    *region)) {
      const int64_t pixels = countMask(*region);
      stats_.Blocks.back().FinalCleanupPixels = pixels;
      stats_.Blocks.back().ConservativeFallback = true;
      stats_.UniformRegions++;
      block.Warning = appendWarningCode(block.Warning, kWarningFallbackUsed);
      warn(kWarningFallbackUsed, block.ID);
      filtered_.CleanupDiagnostics.ConservativeFallbackBlocks++;
      fate(block.ID, "fallback", kReasonLowConfidence, kStrategyConservative);
      mergeMask(claimed_, *region);
      mergeMask(d.FinalCleanupMask, *region);
      solid_.push_back({block, region, std::make_shared<GrayImage>(), {}});
      filtered_.Blocks.push_back(std::move(block));
      return base::Ok();
    }
  }
  renderAnyway(std::move(block), ocrUnsafe ? kWarningUnsafe : std::string_view(code));
  return base::Ok();
}

void cleaner::renderAnyway(RenderBlock block, std::string_view reason) {
  drawOver(block);
  warn(reason, block.ID);
  warn(kWarningRenderedAnyway, block.ID);
  warn(kWarningTextMayRemain, block.ID);
  filtered_.CleanupDiagnostics.FailedRenderedBlocks++;
  fate(block.ID, "rendered_anyway", reason, kStrategyDrawOver);
  filtered_.Blocks.push_back(std::move(block));
}

// The mask the model is told for a cluster: its own grown by the reach of the resampling to the
// model's square. The crop is resampled smoothly and the mask by nearest pixel, so the pixels
// just outside a stroke carry the stroke's dark into the model's picture, and one of them can
// even stand where the stroke was; a fill that trusted them drew the letters again as a grey
// ghost, still readable. The model fills the grown mask from clean surroundings, and only the
// cluster's own pixels are taken from its result.
GrayImage modelMask(const GrayImage& mask) {
  const int side = std::max(mask.Bounds.Width(), mask.Bounds.Height());
  const double scale = std::min(1.0, static_cast<double>(inpaint::modelSize) / std::max(1, side));
  // The smooth kernel reaches two pixels of the coarser of the two grids.
  return dilateMask(mask, static_cast<int>(std::ceil(2 / scale)));
}

base::Status cleaner::removeNeural() {
  const std::vector<regionCluster> clusters = clusterMaskedRegions(regions_, source_.Bounds);
  stats_.NeuralClusters = static_cast<int64_t>(clusters.size());
  // The neural pixels that no successful inpainting reached: they still show the source and
  // must not be reported as removed.
  GrayImage restored = GrayImage::New(source_.Bounds);
  bool anyFailed = false;
  for (const regionCluster& cluster : clusters) {
    if (auto err = cancelled()) {
      return *err;
    }
    const Rect context = expandRectangle(cluster.bounds, neuralContextPadding, source_.Bounds);
    const RGBAImage crop = cropNRGBA(source_, context);
    GrayImage mask = clusterMask(regions_, cluster, context);
    auto inpainted = engine_.Inpaint(ctx_, crop, modelMask(mask));
    if (inpainted.ok()) {
      stats_.Preprocessing += inpainted->Timings.Preprocessing;
      stats_.Inference += inpainted->Timings.Inference;
      stats_.Postprocessing += inpainted->Timings.Postprocessing;
      compositeMasked(target_, inpainted->Image, mask, {context.MinX, context.MinY});
      // The cluster mask, moved from the crop's origin to its place in the picture.
      mask.Bounds = context;
      mergeMask(restored, mask);
      continue;
    }
    if (auto err = cancelled()) {
      return *err;
    }
    anyFailed = true;
    const Rect bounds = cluster.bounds;
    for (const blockCleanup& entry : neuralBlocks_) {
      if (!boxRect(entry.block.CleanupBox).Intersect(bounds).Empty()) {
        markDrawnOver(entry.block.ID, kReasonInpaintFailed, false);
      }
    }
  }
  if (anyFailed) {
    GrayImage neural = GrayImage::New(source_.Bounds);
    for (const blockCleanup& entry : neuralBlocks_) {
      mergeMask(neural, *entry.mask);
    }
    stats_.Diagnostics.FinalCleanupMask =
        subtractMask(stats_.Diagnostics.FinalCleanupMask, subtractMask(neural, restored));
  }
  return base::Ok();
}

void cleaner::markDrawnOver(const std::string& id, std::string_view reason, bool warnReason) {
  for (RenderBlock& block : filtered_.Blocks) {
    if (block.ID != id || hasWarningCode(block.Warning, kWarningRenderedAnyway)) {
      continue;
    }
    drawOver(block);
    if (warnReason) {
      warn(reason, block.ID);
    }
    warn(kWarningRenderedAnyway, block.ID);
    warn(kWarningTextMayRemain, block.ID);
    filtered_.CleanupDiagnostics.FailedRenderedBlocks++;
    fate(block.ID, "rendered_anyway", reason, kStrategyDrawOver);
  }
}

// A mask can pass every test and still miss the letters: built from colours that do not
// describe them, it holds their counters, a few stray pixels or the anti-aliased rim, and the
// words stay as they were. Such a block is not reported cleaned: it is drawn over its lettering
// with the warnings of a refused mask, after its "cleaned" event, as a failed inpainting is.
// Conservative fallbacks, which fill whole word boxes, and blocks already drawn over are not
// looked at again.
base::Status cleaner::confirmRemoval() {
  for (const std::vector<blockCleanup>* list : {&neuralBlocks_, &solid_}) {
    for (const blockCleanup& entry : *list) {
      if (hasWarningCode(entry.block.Warning, kWarningFallbackUsed)) {
        continue;
      }
      QV_ASSIGN_OR_RETURN(bool stays,
                          letteringStays(ctx_, source_, target_, entry.block, *entry.graphics));
      if (stays) {
        markDrawnOver(entry.block.ID, kReasonLowConfidence, true);
      }
    }
  }
  return base::Ok();
}

void cleaner::recountMetrics() {
  std::set<std::string> rendered;
  std::set<std::string> locality;
  std::set<std::string> fallbacks;
  for (const RenderBlock& block : filtered_.Blocks) {
    rendered.insert(block.ID);
    if (render::isLocalityFallback(block.FallbackReason)) {
      locality.insert(block.ID);
    }
    if (block.Warning.find(kWarningFallbackUsed) != std::string::npos ||
        block.Warning.find(kWarningRenderedAnyway) != std::string::npos) {
      fallbacks.insert(block.ID);
    }
  }
  for (const render::RenderWarning& w : filtered_.Warnings) {
    if (!w.BlockID.empty() &&
        (w.Code == kWarningFallbackUsed || w.Code == kWarningRenderedAnyway)) {
      fallbacks.insert(w.BlockID);
    }
  }
  render::PipelineMetrics& m = filtered_.PipelineMetrics;
  m.RenderedBlocks = static_cast<int64_t>(rendered.size());
  m.FallbackRenderedBlocks = static_cast<int64_t>(locality.size());
  m.CleanupFallbackBlocks = static_cast<int64_t>(fallbacks.size());
  m.NormalRenderedBlocks = m.RenderedBlocks - m.FallbackRenderedBlocks;
  m.HardFailedBlocks = std::max<int64_t>(
      0, m.TranslatedUniqueBlocks - m.RenderedBlocks - m.DeduplicatedBlocks - m.PassthroughBlocks);
}

}  // namespace

base::Status Clean(const base::Context& ctx, inpaint::Engine& engine, const RGBAImage& source,
                   const RenderDocument& document, cleanupOutcome& out) {
  out = cleanupOutcome{};
  out.Document = document;
  return cleaner(ctx, engine, source, document, out).run();
}

std::string appendWarningCode(std::string_view existing, std::string_view code) {
  if (existing.empty()) {
    return std::string(code);
  }
  if (hasWarningCode(existing, code)) {
    return std::string(existing);
  }
  return std::string(existing) + "," + std::string(code);
}

std::string textMaskRejectionCode(const base::Error& err) {
  if (err.Is(kTextMaskLowConfidence)) {
    return std::string(kReasonLowConfidence);
  }
  if (err.Is(kTextMaskUnsafe)) {
    return std::string(kReasonUnsafe);
  }
  return {};
}

CleanupDiagnostics newCleanupDiagnostics(const Rect& bounds) {
  return CleanupDiagnostics{GrayImage::New(bounds), GrayImage::New(bounds), GrayImage::New(bounds),
                            GrayImage::New(bounds), GrayImage::New(bounds), GrayImage::New(bounds),
                            GrayImage::New(bounds)};
}

CleanupBlockStats cleanupBlockStats(const RenderBlock& block, const maskBuildResult& built,
                                    int64_t finalPixels) {
  CleanupBlockStats s;
  s.ID = block.ID;
  s.OCRLevel = built.ocrLevel;
  s.Region = built.regionBox;
  s.RegionPixels = countMask(built.regionMask);
  s.CandidatePixels = countMask(built.candidateMask);
  s.FinalCleanupPixels = finalPixels;
  s.ProtectedPixels = countMask(built.protectedMask);
  s.RejectedComponents = static_cast<int64_t>(built.rejections.size());
  s.CleanupPixelRatio =
      s.RegionPixels == 0 ? 0
                          : static_cast<double>(finalPixels) / static_cast<double>(s.RegionPixels);
  s.CleanupMode = block.CleanupMode;
  s.ConservativeFallback = built.conservativeFallback;
  s.Rejections = built.rejections;
  return s;
}

bool conservativeSolidRegionMask(const Rect& imageBounds, const RenderBlock& block,
                                 const std::vector<render::SourceTextGeometry>& geometries,
                                 const GrayImage& claimed, GrayImage& region) {
  if (block.CleanupMode != render::cleanupModeSolid || block.SourceGeometry.Level != kLevelWord ||
      block.CleanupRegions.empty()) {
    return false;
  }
  std::vector<ocr::OCRBox> otherWords;
  for (const render::SourceTextGeometry& g : geometries) {
    if (g.ID != block.ID) {
      otherWords.insert(otherWords.end(), g.Regions.begin(), g.Regions.end());
    }
  }
  // The mask covers the word boxes only, not the picture: it lives until the solid fills run,
  // and a page may hold many such blocks.
  Rect bounds;
  for (const render::CleanupRegion& r : block.CleanupRegions) {
    if (r.Level != kLevelWord || r.Box.Width <= 0 || r.Box.Height <= 0 ||
        render::intersectsAny(r.Box, otherWords)) {
      return false;
    }
    bounds = bounds.Union(boxRect(r.Box).Intersect(imageBounds));
  }
  GrayImage mask = GrayImage::New(bounds);
  for (const render::CleanupRegion& r : block.CleanupRegions) {
    fillMaskRectangle(mask, boxRect(r.Box).Intersect(imageBounds));
  }
  region = subtractMask(mask, claimed);
  return countMask(region) > 0;
}

base::Status solidCleanup(const base::Context& ctx, RGBAImage& target, const GrayImage& mask,
                          const render::RenderColor& color) {
  const Rect r = target.Bounds.Intersect(mask.Bounds);
  const uint8_t rgba[4] = {color.R, color.G, color.B, color.A};
  for (int y = r.MinY; y < r.MaxY; y++) {
    if ((y - r.MinY) % kRowPollInterval == 0 && ctx.Done()) {
      return *ctx.Err();
    }
    const uint8_t* m = mask.Pix.data() + mask.Offset(r.MinX, y);
    uint8_t* p = target.At(r.MinX, y);
    for (int i = 0; i < r.Width(); i++, p += 4) {
      if (m[i] != 0) {
        std::memcpy(p, rgba, 4);
      }
    }
  }
  return base::Ok();
}

base::Result<bool> letteringStays(const base::Context& ctx, const RGBAImage& source,
                                  const RGBAImage& cleaned, const RenderBlock& block,
                                  const GrayImage& graphics) {
  // An edge of lettering: a luminance step of this much across a pixel, horizontally or
  // vertically. One stays when the cleaned picture still has such a step there and the pixel
  // is within as much of its source.
  constexpr double kEdge = 0.1;
  std::vector<render::CleanupRegion> regions = block.CleanupRegions;
  if (regions.empty()) {
    regions.push_back({std::string(kLevelParagraph), block.SourceBox, block.SourceBox.Height});
  }
  const int64_t width = std::min(source.Width(), cleaned.Width());
  const int64_t height = std::min(source.Height(), cleaned.Height());
  // Positions count from each picture's top-left pixel.
  auto luminanceAt = [](const RGBAImage& picture, int64_t x, int64_t y) {
    const uint8_t* p = picture.At(static_cast<int>(picture.Bounds.MinX + x),
                                  static_cast<int>(picture.Bounds.MinY + y));
    return render::Luminance({p[0], p[1], p[2], 255});
  };
  auto edgeAt = [&](const RGBAImage& picture, int64_t x, int64_t y) {
    return std::max(std::abs(luminanceAt(picture, x + 1, y) - luminanceAt(picture, x - 1, y)),
                    std::abs(luminanceAt(picture, x, y + 1) - luminanceAt(picture, x, y - 1)));
  };
  for (const render::CleanupRegion& region : regions) {
    const ocr::OCRBox box = render::ClampBox(region.Box, width, height);
    if (box.Width <= 0 || box.Height <= 0) {
      continue;
    }
    int64_t edges = 0;
    int64_t left = 0;
    for (int64_t y = std::max<int64_t>(1, box.Y); y < std::min(height - 1, box.Y + box.Height);
         y++) {
      if ((y - box.Y) % kRowPollInterval == 0 && ctx.Done()) {
        return *ctx.Err();
      }
      for (int64_t x = std::max<int64_t>(1, box.X); x < std::min(width - 1, box.X + box.Width);
           x++) {
        if (graphics.IsSet(static_cast<int>(source.Bounds.MinX + x),
                           static_cast<int>(source.Bounds.MinY + y)) ||
            edgeAt(source, x, y) < kEdge) {
          continue;
        }
        edges++;
        left += edgeAt(cleaned, x, y) >= kEdge &&
                        std::abs(luminanceAt(cleaned, x, y) - luminanceAt(source, x, y)) < kEdge
                    ? 1
                    : 0;
      }
    }
    if (edges >= std::max<int64_t>(4, render::boxArea(box) / 200) && 2 * left >= edges) {
      return true;
    }
  }
  return false;
}

RGBAImage cloneNRGBA(const RGBAImage& source) {
  RGBAImage copy = RGBAImage::New(source.Width(), source.Height());
  for (int y = 0; y < source.Height(); y++) {
    std::memcpy(copy.At(0, y), source.At(source.Bounds.MinX, source.Bounds.MinY + y),
                static_cast<size_t>(source.Width()) * 4);
  }
  return copy;
}

}  // namespace quorvanta::cleanup
