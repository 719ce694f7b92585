/*
 * Reduces a finished render document to counts and maxima. The layout summary is one pass over the
 * placed blocks. The pipeline account sorts block ids into sets, so that a repeated id counts
 * once, and then looks for translated ids that ended in none of the rendered, deduplicated or
 * passthrough sets. Its result goes to the validation, which checks that the totals agree; the
 * layout summary is independent of both.
 */
#include "render/metrics.h"

#include <algorithm>
#include <set>
#include <string>

#include "base/format.h"

namespace quorvanta::render {

bool isLocalityFallback(std::string_view fallbackReason) {
  // A reason shorter than six characters is compared whole, so an empty one is simply unequal. The
  // second test is needed because "locality" has an "i" where the prefix has its underscore.
  return fallbackReason.substr(0, 6) == "local_" ||
         fallbackReason == "locality_preserving_hard_failure";
}

LayoutDiagnostics summarizeLayoutDiagnostics(const RenderDocument& document,
                                             int64_t translationBlocks) {
  LayoutDiagnostics d;
  // Taken from the caller as it is, so it need not agree with the blocks of the document.
  d.TranslatedBlocks = translationBlocks;
  d.RenderableBlocks = static_cast<int64_t>(document.Blocks.size());
  d.SkippedBlocks = static_cast<int64_t>(document.SkippedBlocks.size());
  auto mediumOrHigher = [](const std::string& risk) { return risk == "medium" || risk == "high"; };
  double anchor = 0;
  double expansion = 0;
  double width = 0;
  double height = 0;
  for (const RenderBlock& b : document.Blocks) {
    d.CrossedColumnPlacements += b.CrossedColumn ? 1 : 0;
    d.CrossedParentPlacements += b.CrossedParentRegion ? 1 : 0;
    d.ContainmentViolations += b.ContainmentViolationPixels > 0 ? 1 : 0;
    d.ContainerBorderOverlaps += b.OverlapWithContainerBorder ? 1 : 0;
    d.IndependentControlOverlaps += b.OverlapWithIndependentControl ? 1 : 0;
    d.DetachedContinuations += b.DetachedContinuation ? 1 : 0;
    d.ContextualFontOutliers += b.ContextualFontOutlier ? 1 : 0;
    d.ReadabilityRiskBlocks += mediumOrHigher(b.ReadabilityRisk) ? 1 : 0;
    d.MediumOrHigherVisualRiskBlocks += mediumOrHigher(b.VisualRiskSeverity) ? 1 : 0;
    // The box must start exactly at the origin and reach both image edges; a larger box still
    // counts.
    if (isLocalityFallback(b.FallbackReason) && b.TextBox.X == 0 && b.TextBox.Y == 0 &&
        b.TextBox.Width >= document.ImageWidth && b.TextBox.Height >= document.ImageHeight) {
      ++d.FullPageFallbackBlocks;
    }
    // The maxima start at 0, so a document without blocks reports 0 for each.
    anchor = std::max(anchor, b.AnchorDisplacementLineHeights);
    expansion = std::max(expansion, b.ExpansionRatio);
    width = std::max(width, b.WidthExpansionRatio);
    height = std::max(height, b.HeightExpansionRatio);
  }
  d.MaximumAnchorDisplacementLines = roundMetric(anchor);
  d.MaximumExpansionRatio = roundMetric(expansion);
  d.MaximumWidthExpansionRatio = roundMetric(width);
  d.MaximumHeightExpansionRatio = roundMetric(height);
  return d;
}

PipelineMetrics calculatePipelineMetrics(const RenderDocument& document, const ocr::OCRPage& page,
                                         const TranslationDocument& translation) {
  std::set<std::string> translated;
  for (const TranslatedBlock& block : translation.Blocks) {
    // An empty status passes as translated, but a text of nothing but white space does not,
    // whatever its status.
    if ((block.Status.empty() || block.Status == "translated") &&
        !base::TrimSpace(block.TranslatedText).empty()) {
      translated.insert(block.ID);
    }
  }
  std::set<std::string> rendered;
  std::set<std::string> fallback;
  for (const RenderBlock& block : document.Blocks) {
    rendered.insert(block.ID);
    if (isLocalityFallback(block.FallbackReason)) {
      fallback.insert(block.ID);
    }
  }
  std::set<std::string> deduplicated;
  for (const SkippedRenderBlock& block : document.DeduplicatedBlocks) {
    deduplicated.insert(block.ID);
  }
  std::set<std::string> passthrough;
  for (const SkippedRenderBlock& block : document.SkippedBlocks) {
    // Blocks skipped for another reason enter no set here; if they were translated, they end up
    // among the hard failures.
    if (block.Reason == "passthrough_no_translation_needed") {
      passthrough.insert(block.ID);
    }
  }
  int64_t hardFailed = 0;
  for (const std::string& id : translated) {
    if (rendered.count(id) == 0 && deduplicated.count(id) == 0 && passthrough.count(id) == 0) {
      ++hardFailed;
    }
  }
  const auto count = [](const std::set<std::string>& ids) {
    return static_cast<int64_t>(ids.size());
  };
  const int64_t paragraphs = static_cast<int64_t>(page.Paragraphs.size());
  PipelineMetrics m;
  m.OCRRegions = static_cast<int64_t>(page.Words.size()) + page.Diagnostics.NonSemanticOCRNoise +
                 page.Diagnostics.MergeDuplicates;
  m.SemanticSourceBlocks = paragraphs;
  m.NonSemanticOCRNoise = page.Diagnostics.NonSemanticOCRNoise;
  m.TranslatedUniqueBlocks = count(translated);
  m.TranslatedBlocks = count(translated);
  m.PassthroughBlocks = count(passthrough);
  m.RenderCandidates = count(rendered);
  m.RenderedBlocks = count(rendered);
  m.FallbackRenderedBlocks = count(fallback);
  // Each fallback id is also a rendered id, so the difference cannot fall below 0. An id with one
  // normal and one fallback block counts as fallback.
  m.NormalRenderedBlocks = count(rendered) - count(fallback);
  m.DeduplicatedBlocks = count(deduplicated);
  // Held at 0 for a page with fewer paragraphs than deduplicated ids.
  m.OCRUniqueBlocks = std::max<int64_t>(0, paragraphs - count(deduplicated));
  m.CleanupFallbackBlocks = 0;
  m.HardFailedBlocks = hardFailed;
  return m;
}

base::Status validatePipelineMetrics(const PipelineMetrics& m) {
  if (m.FallbackRenderedBlocks > m.RenderedBlocks) {
    return base::Error::Format(
        "invalid pipeline metrics: fallback rendered blocks {} exceed rendered blocks {}",
        m.FallbackRenderedBlocks, m.RenderedBlocks);
  }
  // For a calculated account this equals the translated count exactly when the rendered,
  // deduplicated and passthrough sets share no id and hold translated ids alone. An id both
  // rendered and deduplicated adds 2 against 1, and a rendered id without a translation adds 1
  // against 0.
  const int64_t accounted =
      m.RenderedBlocks + m.DeduplicatedBlocks + m.PassthroughBlocks + m.HardFailedBlocks;
  if (m.TranslatedUniqueBlocks != accounted) {
    return base::Error::Format(
        "invalid pipeline metrics: translated unique blocks {} != accounted outcomes {}",
        m.TranslatedUniqueBlocks, accounted);
  }
  return base::Ok();
}

}  // namespace quorvanta::render
