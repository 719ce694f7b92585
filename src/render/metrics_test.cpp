/*
 * Checks the pipeline account and the layout summary on small documents built in memory. Three
 * helpers set the few fields a case depends on, and the tests compare every resulting count with a
 * hand-worked number. The validation is tried both on calculated accounts, which must balance, and
 * on accounts filled in by hand to break one rule at a time or both.
 */
#include "render/metrics.h"

#include <gtest/gtest.h>

namespace quorvanta::render {
namespace {

// The status is a parameter so that a case can pass "failed", or an empty status, which still
// counts as translated.
TranslatedBlock translated(const std::string& id, const std::string& text,
                           const std::string& status = "translated") {
  TranslatedBlock b;
  b.ID = id;
  b.TranslatedText = text;
  b.Status = status;
  return b;
}

// Without a second argument the block has an empty reason and so is no fallback.
RenderBlock block(const std::string& id, const std::string& fallback = "") {
  RenderBlock b;
  b.ID = id;
  b.FallbackReason = fallback;
  return b;
}

SkippedRenderBlock skipped(const std::string& id, const std::string& reason) {
  SkippedRenderBlock s;
  s.ID = id;
  s.Reason = reason;
  return s;
}

TEST(PipelineMetricsTest, EmptyDocumentsBalance) {
  // Three empty inputs must give all zeros, and 0 translated against 0 accounted passes the
  // validation.
  const PipelineMetrics m = calculatePipelineMetrics({}, {}, {});
  EXPECT_EQ(m, PipelineMetrics{});
  EXPECT_TRUE(validatePipelineMetrics(m).ok());
}

TEST(PipelineMetricsTest, AccountsForEveryTranslatedId) {
  ocr::OCRPage page;
  // The account reads just the sizes of these two lists, so their elements can stay empty. The
  // regions come to 7 words + 2 noise + 3 merged = 12.
  page.Words.resize(7);
  page.Paragraphs.resize(6);
  page.Diagnostics.NonSemanticOCRNoise = 2;
  page.Diagnostics.MergeDuplicates = 3;
  TranslationDocument translation;
  // Nine entries leave six ids: the second "drawn" is a repeat, "failed" has the wrong status and
  // "blank" has no visible text.
  translation.Blocks = {
      translated("drawn", "a"),
      translated("drawn", "a again"),  // counted once
      translated("local", "b"),
      translated("dup", "c"),
      translated("same", "d"),
      translated("noise", "e"),
      translated("failed", "f", "failed"),
      translated("blank", "   "),
      translated("unplaced", "g", ""),
  };
  RenderDocument document;
  document.Blocks = {block("drawn", "bbox_expanded"),
                     block("local", "local_smaller_font_backing_plate")};
  // One deduplicated id out of six paragraphs leaves the five unique blocks expected below.
  document.DeduplicatedBlocks = {skipped("dup", "duplicate_ocr_detection")};
  // Of these four only "same" has the passthrough reason. "noise" and "unplaced" were translated
  // and so become hard failures, while "failed" never entered the translated set and changes no
  // count.
  document.SkippedBlocks = {skipped("same", "passthrough_no_translation_needed"),
                            skipped("noise", "non_semantic_ocr_noise"),
                            skipped("unplaced", "locality_preserving_hard_failure"),
                            skipped("failed", "translation_not_successful")};
  const PipelineMetrics m = calculatePipelineMetrics(document, page, translation);
  EXPECT_EQ(m.OCRRegions, 12);
  EXPECT_EQ(m.SemanticSourceBlocks, 6);
  EXPECT_EQ(m.NonSemanticOCRNoise, 2);
  EXPECT_EQ(m.TranslatedUniqueBlocks, 6);  // drawn, local, dup, same, noise, unplaced
  EXPECT_EQ(m.TranslatedBlocks, 6);
  EXPECT_EQ(m.RenderedBlocks, 2);
  EXPECT_EQ(m.RenderCandidates, 2);
  EXPECT_EQ(m.FallbackRenderedBlocks, 1);
  EXPECT_EQ(m.NormalRenderedBlocks, 1);
  EXPECT_EQ(m.DeduplicatedBlocks, 1);
  EXPECT_EQ(m.OCRUniqueBlocks, 5);
  EXPECT_EQ(m.PassthroughBlocks, 1);
  EXPECT_EQ(m.HardFailedBlocks, 2);  // noise and unplaced
  EXPECT_EQ(m.CleanupFallbackBlocks, 0);
  // The outcomes add up to the translated ids: 2 rendered + 1 deduplicated + 1 passthrough + 2
  // hard failed = 6.
  EXPECT_TRUE(validatePipelineMetrics(m).ok());
}

TEST(PipelineMetricsTest, InconsistentAccountsFail) {
  PipelineMetrics m;
  // These values break both rules, since 0 translated ids face 1 accounted. The message expected
  // below therefore also fixes that the fallback check comes first.
  m.RenderedBlocks = 1;
  m.FallbackRenderedBlocks = 2;
  auto fallback = validatePipelineMetrics(m);
  ASSERT_FALSE(fallback.ok());
  EXPECT_EQ(fallback.error().Message(),
            "invalid pipeline metrics: fallback rendered blocks 2 exceed rendered blocks 1");
  // With the fallback count cleared the second check is reached: 1 rendered + 1 deduplicated = 2
  // against 3 translated.
  m.FallbackRenderedBlocks = 0;
  m.TranslatedUniqueBlocks = 3;
  m.DeduplicatedBlocks = 1;
  auto account = validatePipelineMetrics(m);
  ASSERT_FALSE(account.ok());
  EXPECT_EQ(account.error().Message(),
            "invalid pipeline metrics: translated unique blocks 3 != accounted outcomes 2");
}

TEST(LayoutDiagnosticsTest, CountsRisksAndKeepsMaxima) {
  RenderDocument document;
  document.ImageWidth = 800;
  document.ImageHeight = 600;
  RenderBlock full = block("full", "local_smaller_font_limited_overlap");
  full.TextBox = {0, 0, 800, 600};
  full.CrossedColumn = true;
  full.ReadabilityRisk = "medium";
  full.VisualRiskSeverity = "medium";
  // Has more decimals than the summary keeps; 1.234 is expected back.
  full.AnchorDisplacementLineHeights = 1.23449;
  RenderBlock shifted = block("shifted", "local_smaller_font_limited_overlap");
  // One pixel to the right of the origin is enough to keep this fallback block out of the
  // full-page count.
  shifted.TextBox = {1, 0, 800, 600};
  shifted.ReadabilityRisk = "low";
  shifted.VisualRiskSeverity = "low";
  shifted.CrossedParentRegion = true;
  shifted.ContainmentViolationPixels = 5;
  shifted.ExpansionRatio = 2.5;
  shifted.WidthExpansionRatio = 1.5;
  shifted.HeightExpansionRatio = 3.25;
  // Covers the whole page like the first block but has no fallback reason, so the full-page count
  // stays at 1.
  RenderBlock plain = block("plain");
  plain.TextBox = {0, 0, 800, 600};
  plain.OverlapWithContainerBorder = true;
  plain.OverlapWithIndependentControl = true;
  plain.DetachedContinuation = true;
  plain.ContextualFontOutlier = true;
  document.Blocks = {full, shifted, plain};
  document.SkippedBlocks = {skipped("x", "empty_translation")};
  // Must not add to the skipped count, which stays at 1.
  document.DeduplicatedBlocks = {skipped("y", "duplicate_ocr_detection")};
  // The 9 differs from the three blocks on purpose: it has to come back unchanged.
  const LayoutDiagnostics d = summarizeLayoutDiagnostics(document, 9);
  EXPECT_EQ(d.TranslatedBlocks, 9);
  EXPECT_EQ(d.RenderableBlocks, 3);
  EXPECT_EQ(d.SkippedBlocks, 1);
  EXPECT_EQ(d.FullPageFallbackBlocks, 1);
  EXPECT_EQ(d.CrossedColumnPlacements, 1);
  EXPECT_EQ(d.CrossedParentPlacements, 1);
  EXPECT_EQ(d.ContainmentViolations, 1);
  EXPECT_EQ(d.ContainerBorderOverlaps, 1);
  EXPECT_EQ(d.IndependentControlOverlaps, 1);
  EXPECT_EQ(d.DetachedContinuations, 1);
  EXPECT_EQ(d.ContextualFontOutliers, 1);
  EXPECT_EQ(d.ReadabilityRiskBlocks, 1);  // "low" counts nowhere
  EXPECT_EQ(d.MediumOrHigherVisualRiskBlocks, 1);
  EXPECT_EQ(d.MaximumAnchorDisplacementLines, 1.234);
  EXPECT_EQ(d.MaximumExpansionRatio, 2.5);
  EXPECT_EQ(d.MaximumWidthExpansionRatio, 1.5);
  EXPECT_EQ(d.MaximumHeightExpansionRatio, 3.25);
  EXPECT_TRUE(isLocalityFallback("locality_preserving_hard_failure"));
  EXPECT_FALSE(isLocalityFallback("bbox_expanded"));
}

}  // namespace
}  // namespace quorvanta::render
