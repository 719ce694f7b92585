#include "cleanup/cleanup.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "base/format.h"
#include "cleanup/mask.h"
#include "cleanup/regions.h"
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
  void markInpaintFailure(const std::string& id);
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
  for (const blockCleanup& entry : solid_) {
    auto filled = solidCleanup(ctx_, target_, *entry.mask, entry.block.Background);
    if (!filled.ok()) {
      return base::Error::Wrap(filled.error(), "solid cleanup block {}: {}", entry.block.ID,
                               filled.error());
    }
  }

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
    if (block.CleanupMode == render::cleanupModeSolid) {
      stats_.UniformRegions++;
      solid_.push_back({block, remaining});
    } else {
      stats_.NeuralRegions++;
      auto tiles = splitMaskedRegion(remaining);
      regions_.insert(regions_.end(), tiles.begin(), tiles.end());
      neuralBlocks_.push_back({block, remaining});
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
      solid_.push_back({block, region});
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
    auto inpainted = engine_.Inpaint(ctx_, crop, mask);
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
        markInpaintFailure(entry.block.ID);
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

void cleaner::markInpaintFailure(const std::string& id) {
  for (RenderBlock& block : filtered_.Blocks) {
    if (block.ID != id || hasWarningCode(block.Warning, kWarningRenderedAnyway)) {
      continue;
    }
    drawOver(block);
    warn(kWarningRenderedAnyway, block.ID);
    warn(kWarningTextMayRemain, block.ID);
    filtered_.CleanupDiagnostics.FailedRenderedBlocks++;
    fate(block.ID, "rendered_anyway", kReasonInpaintFailed, kStrategyDrawOver);
  }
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

RGBAImage cloneNRGBA(const RGBAImage& source) {
  RGBAImage copy = RGBAImage::New(source.Width(), source.Height());
  for (int y = 0; y < source.Height(); y++) {
    std::memcpy(copy.At(0, y), source.At(source.Bounds.MinX, source.Bounds.MinY + y),
                static_cast<size_t>(source.Width()) * 4);
  }
  return copy;
}

}  // namespace quorvanta::cleanup
