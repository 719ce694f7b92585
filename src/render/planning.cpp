// Block planning: the render document of one picture, and the planning of each drawable block.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "render/candidacy.h"
#include "render/collisions.h"
#include "render/color.h"
#include "render/controls.h"
#include "render/layout.h"
#include "render/metrics.h"
#include "render/normalize.h"
#include "render/renderer.h"
#include "render/source_geometry.h"
#include "render/structure.h"
#include "render/typography.h"

namespace quorvanta::render {

namespace {

// The polygon of the first word, in line and word order, whose polygon is not all zero.
OCRPolygon paragraphPolygon(const ocr::OCRParagraph& paragraph) {
  for (const ocr::OCRLine& line : paragraph.Lines) {
    for (const ocr::OCRWord& word : line.Words) {
      if (word.Polygon != OCRPolygon{}) {
        return word.Polygon;
      }
    }
  }
  // A paragraph without lines, or whose words all lack a polygon, ends here with the all-zero
  // polygon.
  return {};
}

// The source box is passed in rather than read from the paragraph, so that records carry the box
// planning worked with, including the one-pixel anchor Prepare sets for unusable geometry. For a
// deduplicated block Prepare fills in the collision fields afterwards.
SkippedRenderBlock skippedRenderBlock(const std::string& stage, const std::string& reason,
                                      const ocr::OCRParagraph& paragraph,
                                      const TranslatedBlock& translation, const OCRBox& sourceBox) {
  SkippedRenderBlock s;
  s.ID = paragraph.ID;
  s.Stage = stage;
  s.Reason = reason;
  s.SourceText = paragraph.Text;
  s.OCRConfidence = paragraph.Confidence;
  s.SourcePolygon = paragraphPolygon(paragraph);
  s.SourceBox = sourceBox;
  s.TranslationText = translation.TranslatedText;
  return s;
}

// Maps a reason found before placement to the decision noted in the block's fate. Only the two
// benign reasons have a decision of their own; any other, such as "unsupported_script_or_glyph",
// counts as a hard failure.
std::string candidateDecision(const std::string& reason) {
  if (reason == "non_semantic_ocr_noise") {
    return "non_semantic_ocr_noise";
  }
  if (reason == "passthrough_no_translation_needed") {
    return "passthrough";
  }
  return "hard_failed";
}

// Recognised lines take precedence over line breaks in the text. The count is at least 1, so a
// paragraph with neither lines nor text still gives the layout score a usable line count.
int64_t sourceLineCount(const ocr::OCRParagraph& paragraph) {
  if (!paragraph.Lines.empty()) {
    return static_cast<int64_t>(paragraph.Lines.size());
  }
  return std::max<int64_t>(1, static_cast<int64_t>(nonEmptyTextLines(paragraph.Text).size()));
}

bool containsPaddle(const std::string& backend) {
  return base::ToLowerASCII(backend).find("paddle") != std::string::npos;
}

// Everything planning knows about the picture while it plans its blocks.
struct planningState {
  // The context, picture and page are held by reference and must outlive the state. Prepare keeps
  // the state as a local variable, so its own arguments satisfy this.
  planningState(const base::Context& c, const imaging::RGBAImage& p, const ocr::OCRPage& o)
      : ctx(c), picture(p), page(o) {}
  const base::Context& ctx;
  const imaging::RGBAImage& picture;
  const ocr::OCRPage& page;
  int64_t width = 0;
  int64_t height = 0;
  CoordinateTransform transform;
  // The vectors here, except active, run parallel to the page's paragraphs and are read by
  // paragraph index. A paragraph that is not drawn still needs its entry, or the later ones would
  // be matched with the wrong block.
  std::vector<OCRBox> sourceBoxes;
  std::vector<SourceTextGeometry> geometries;
  std::vector<StructuralParent> parents;
  // Keyed by paragraph index: the blocks that lost a source collision. They are not drawn, and
  // setUpBlock does not protect their source regions.
  std::map<int64_t, collisionResolution> rejected;
  std::vector<FontStyleEstimate> estimates;
  std::vector<FontStyleEstimate> ownEstimates;  // before siblings took their group's size
  std::vector<int64_t> groups;                  // sibling group of each paragraph, -1 for none
  std::vector<double> groupSizes;               // the size a group member is set at, 0 for none
  std::set<int64_t> decidedGroups;              // groups whose size is decided
  // Ink boxes of the lines placed so far. Blocks are planned in paragraph order, so an earlier
  // block takes its room first and later ones must avoid it.
  std::vector<OCRBox> active;
  RenderDocument document;
};

// What the planning of a block sets up before the block is fitted.
struct blockSetup {
  std::vector<OCRBox> protect;
  OCRBox cleanupBox;
  BackgroundSample background;
  RenderColor foreground;
  std::string alignment;
  // Both callers of setUpBlock may still change the preferred size and the ceiling before they
  // hand this to the fit.
  layoutInput in;
};

// Only reads the planning state, so it can run twice for one block: once while its sibling group's
// size is decided and again when it is placed. The second run may give another result, as more
// translations may be active and the block's estimate may have been restored.
base::Result<blockSetup> setUpBlock(Renderer& renderer, const planningState& s, size_t index,
                                    const TranslatedBlock& translation) {
  const RenderConfig& config = renderer.config();
  const ocr::OCRParagraph& paragraph = s.page.Paragraphs[index];
  const std::string& id = paragraph.ID;
  blockSetup out;
  std::vector<OCRBox>& protect = out.protect;
  for (size_t j = 0; j < s.geometries.size(); ++j) {
    // A rejected block often lies over the block it duplicates, so protecting it would keep the
    // surviving block out of its own area. Blocks skipped for another reason stay protected,
    // because their source text remains in the picture.
    if (j == index || s.rejected.count(static_cast<int64_t>(j)) > 0) {
      continue;
    }
    protect.insert(protect.end(), s.geometries[j].Regions.begin(), s.geometries[j].Regions.end());
  }
  const StructuralParent& parent = s.parents[index];
  const OCRBox& sourceBox = s.sourceBoxes[index];
  const OCRBox base =
      intersectBoxes(safeTranslationBase(s.geometries[index], protect), parent.Bounds);
  OCRBox cleanupBox =
      ExpandBox(sourceBox, {cleanupPaddingHorizontal, cleanupPaddingVertical}, s.width, s.height);
  // If the padding would reach another block's source text, it is dropped on all four sides at
  // once and the plain source box is used.
  if (intersectsAny(cleanupBox, protect)) {
    cleanupBox = sourceBox;
  }
  out.cleanupBox = intersectBoxes(cleanupBox, parent.Bounds);

  // The background has to be sampled first: its colour is needed both to tell the lettering's
  // colour and, further down, to find the controls before each line.
  auto background =
      SampleLetteringBackground(s.ctx, s.picture, out.cleanupBox, backgroundSampleWidth,
                                minimumBackgroundSamples, maximumBackgroundSamples);
  if (!background.ok()) {
    return base::Error::Wrap(background.error(), "sample background for block {}: {}", id,
                             background.error());
  }
  out.background = *background;
  QV_ASSIGN_OR_RETURN(out.foreground,
                      SampleForeground(s.ctx, s.picture, sourceBox, background->Color));
  // Only the horizontal alignment is taken: the lines are drawn with the vertical alignment that
  // placement checked them with.
  out.alignment = chooseAlignment(paragraph, s.transform, parent.Bounds).first;
  const std::string& alignment = out.alignment;
  const FontStyleEstimate& estimate = s.estimates[index];

  layoutInput& in = out.in;
  in.text = translation.TranslatedText;
  in.preferred = estimate.FontSize;
  in.sourceLines = sourceLineCount(paragraph);
  in.sourceLineStep = estimate.LineStep;
  in.alignment = alignment;
  // A check box, radio button or icon just before a line's lettering (the OCR box often takes
  // it in): the translation is set after it, never over it. The base starts where the
  // lettering after the last such control inside it does; unless the lines align to its right
  // edge, it keeps its width where the room to its right is free. Every control is an obstacle
  // of the fit.
  const SourceTextGeometry& geometry = s.geometries[index];
  // Without line regions the whole bounds are searched as a single line, so a control before the
  // first lettering can still be found.
  const std::vector<OCRBox> lines =
      geometry.LineRegions.empty() ? std::vector<OCRBox>{geometry.Bounds} : geometry.LineRegions;
  std::vector<OCRBox> controls;
  int64_t start = base.X;
  for (const OCRBox& line : lines) {
    const std::optional<leadingControl> control =
        findLeadingControl(s.picture, line, background->Color);
    if (!control) {
      continue;
    }
    controls.push_back(control->box);
    // A control outside the base does not move the start, but it stays in the list and can still
    // become an obstacle.
    if (boxIntersectionArea(base, control->box) > 0) {
      // The start only moves right, past the control and up to the lettering less the padding.
      // With the base at 100, a control ending at 112, lettering from 118 and a padding of 2, it
      // is max(100, 113, 116) = 116, and the padding brings the text back to 118.
      start = std::max(
          {start, boxRight(control->box) + 1, control->textStart - config.HorizontalTextPadding});
    }
  }
  OCRBox layoutBase = base;
  // A start at or beyond the right edge would leave no width, so the base then stays where it is.
  // Otherwise, for a base from 100 to 180 and a start of 116, the moved base runs from 116 to 196
  // if that room is free, and the narrowed one from 116 to 180, 64 wide.
  if (start > base.X && start < boxRight(base)) {
    const OCRBox moved{start, base.Y, base.Width, base.Height};
    const bool room = alignment != "right" &&
                      boxRight(moved) <= std::min(boxRight(parent.Bounds), s.width) &&
                      !intersectsAny(moved, protect) && !intersectsAny(moved, s.active);
    layoutBase = room ? moved : OCRBox{start, base.Y, boxRight(base) - start, base.Height};
  }
  std::vector<OCRBox> obstacles = protect;
  for (const OCRBox& control : controls) {
    // A control that the layout base still overlaps, as when the start passed the right edge, is
    // left out; otherwise the base would begin in collision with an obstacle.
    if (boxIntersectionArea(layoutBase, control) == 0) {
      obstacles.push_back(control);
    }
  }
  in.base = layoutBase;
  in.occupied = obstacles;
  // The obstacles were gathered without this block's own regions, so no index among them is its
  // own.
  in.own = -1;
  in.active = s.active;
  in.imageWidth = s.width;
  in.imageHeight = s.height;
  in.bounds = parent.Bounds;
  return out;
}

// A block that is a member of a sibling group is set at the group's size (groupSize > 0), and
// at no larger size; any other block starts from its own preferred size.
base::Status planRenderBlock(Renderer& renderer, planningState& s, size_t index,
                             const TranslatedBlock& translation, double groupSize) {
  const RenderConfig& config = renderer.config();
  const ocr::OCRParagraph& paragraph = s.page.Paragraphs[index];
  const std::string& id = paragraph.ID;
  RenderDocument& document = s.document;
  appendBlockFate(document, id, {"candidate", "unique_render_candidate", "", ""});

  QV_ASSIGN_OR_RETURN(blockSetup setup, setUpBlock(renderer, s, index, translation));
  const std::vector<OCRBox>& protect = setup.protect;
  const StructuralParent& parent = s.parents[index];
  const OCRBox& sourceBox = s.sourceBoxes[index];
  const OCRBox& cleanupBox = setup.cleanupBox;
  const BackgroundSample* background = &setup.background;
  const RenderColor& foreground = setup.foreground;
  const std::string& alignment = setup.alignment;
  const FontStyleEstimate& estimate = s.estimates[index];
  layoutInput& in = setup.in;
  // The ceiling keeps the fit from growing past the group's size, which would make siblings differ
  // again. A group size of 0 leaves the block's own estimate and ceiling untouched.
  if (groupSize > 0) {
    in.preferred = groupSize;
    in.ceiling = groupSize;
  }
  // Read after the group override, so the size limits reported for the block follow from the size
  // it was really asked to have.
  const double preferred = in.preferred;
  const int64_t sourceLines = in.sourceLines;
  auto placed = renderer.fitBlockWithin(s.ctx, in);
  if (!placed.ok()) {
    return base::Error::Wrap(placed.error(), "layout block {}: {}", id, placed.error());
  }
  const OCRBox textBox = placed->box;
  const TextFitResult& fit = placed->fit;
  // Text that does not fit is an outcome, not an error: it is recorded and planning goes on with
  // the next block. Nothing is added to the active boxes, so it takes no room from later
  // translations. An error from the fit itself, above, ends the whole plan.
  if (!fit.Fits) {
    document.SkippedBlocks.push_back(skippedRenderBlock(
        "layout", "locality_preserving_hard_failure", paragraph, translation, sourceBox));
    appendBlockFate(
        document, id,
        {"layout", "hard_failed", "text_cannot_fit_within_local_bounds", fit.FallbackReason});
    return base::Ok();
  }

  std::vector<std::string> warnings;
  // Each code goes to two places: the document's list, together with the block ID, and the local
  // list that is joined with commas into the block's own warning below.
  auto warn = [&](const char* code) {
    warnings.emplace_back(code);
    document.Warnings.push_back({code, id});
  };
  if (background->Fallback) {
    warn("insufficient_background_sample");
  }
  if (fit.FontSize <= config.MinimumFontSize) {
    warn("minimum_font_size");
  }
  if (fit.EmergencyShrink) {
    warn("font_size_below_preferred_range");
  }
  if (isLocalityFallback(fit.FallbackReason)) {
    appendBlockFate(
        document, id,
        {"layout", "fallback_render", "text_does_not_fit_normally", fit.FallbackReason});
  } else {
    appendBlockFate(
        document, id,
        {"layout", "fit", "", fit.FallbackReason.empty() ? "normal" : fit.FallbackReason});
  }

  RenderBlock b;
  // The lines where placement checked them: a locality fallback is checked without paddings.
  b.LineLayouts = placed->lines;
  b.CleanupRegions = cleanupRegionsFor(paragraph, s.transform, s.width, s.height);
  bool safe = true;
  for (const ocr::OCRLine& line : paragraph.Lines) {
    for (const ocr::OCRWord& word : line.Words) {
      // A word without recognizer confidence cannot make the block unsafe. One word with a
      // confidence above 0 that is not marked safe is enough to do so, and a paragraph without
      // words counts as safe.
      safe = safe && (word.CleanupSafe || word.RecognizerConfidence <= 0);
    }
  }
  // The conditional yields a reference to one of the two counters, so exactly one is incremented
  // for the block.
  ++(safe ? document.CleanupDiagnostics.SafeBlocks : document.CleanupDiagnostics.UnsafeBlocks);
  sourceLayout layout = sourceLayoutDiagnostics(paragraph, s.transform);
  // Held at 1 or more because it is a divisor for the anchor displacement below and the tolerance
  // of the column check.
  const double lineHeight = std::max(1.0, paragraphMedianLineHeight(paragraph, s.transform));
  bool crossedColumn = false;
  if (s.width > 0) {
    const int64_t middle = s.width / 2;
    const auto tolerance = static_cast<int64_t>(lineHeight);
    crossedColumn = (boxRight(sourceBox) <= middle && boxRight(textBox) > middle + tolerance) ||
                    (sourceBox.X >= middle && textBox.X < middle - tolerance);
  }
  const double independent = newIndependentSourceOverlapRatio(sourceBox, textBox, protect);
  // Must be measured before this block's own lines join the active boxes below, or the text would
  // be found to overlap itself.
  const double translated = maximumBoxOverlapRatio(textBox, s.active);
  const int64_t violation = containmentViolationPixels(textBox, parent.Bounds);
  std::string risk = "none";
  // The stronger grade is tested first. A size of 11 for a preferred 20 has a ratio of 0.55 and is
  // "medium"; a fit that merely used some fallback, such as a slightly grown box that did not
  // move, is "low".
  if (fit.AnchorDisplacement > 0 || fit.ExpansionRatio > 3 || fit.FontReductionRatio < 0.6) {
    risk = "medium";
  } else if (!fit.FallbackReason.empty()) {
    risk = "low";
  }

  b.ID = id;
  b.SourceText = paragraph.Text;
  b.TranslatedText = translation.TranslatedText;
  b.SourceBox = sourceBox;
  b.SourcePolygon = paragraphPolygon(paragraph);
  b.SourceGeometry = s.geometries[index];
  b.CleanupBox = cleanupBox;
  b.TextBox = textBox;
  b.StructuralParentID = parent.ID;
  b.StructuralParentType = parent.Type;
  b.StructuralParentBounds = parent.Bounds;
  b.StructuralParentDetection = parent.Detection;
  b.SourceColumn = parent.SourceColumn;
  b.SourceCell = parent.SourceCell;
  b.MaximumLocalExpansion = parent.MaximumLocalExpansion;
  b.ContainmentViolationPixels = violation;
  b.CrossedActualParent = violation > 0;
  b.CrossedParentRegion = violation > 0;
  b.OverlapWithContainerBorder = overlapsContainerBorder(textBox, parent);
  // The threshold is applied to the exact ratio; only the reported ratio below is rounded.
  b.OverlapWithIndependentControl = independent > 0.12;
  b.DetachedContinuation =
      containsPaddle(s.document.OCRBackend) && detachedPaddleContinuation(s.page.Paragraphs, index);
  // Compares the size first estimated with the one now in use. With 20 in use, an initial 32
  // (above 31) or 12 (below 13) is an outlier, while 28 is not. Estimates that were not normalized
  // are never flagged.
  b.ContextualFontOutlier = estimate.Normalized && estimate.InitialFontSize > 0 &&
                            (estimate.InitialFontSize > 1.55 * estimate.FontSize ||
                             estimate.InitialFontSize < 0.65 * estimate.FontSize);
  b.ReadabilityRisk = risk;
  b.VisualRiskSeverity = risk;
  // The vectors are moved out of the diagnostics, so layout must not be read for them after this
  // point.
  b.SourceWords = std::move(layout.words);
  b.SourceLines = std::move(layout.lines);
  b.SourceLineHeights = std::move(layout.heights);
  b.SourceLineWidths = std::move(layout.widths);
  b.SourceLineGaps = std::move(layout.gaps);
  b.FontEstimate = estimate;
  b.Background = background->Color;
  b.Foreground = foreground;
  // A nearly even background, with a variance of up to 25, takes the solid cleanup; anything more
  // varied takes the neural one.
  b.CleanupMode = std::string(background->Variance <= 25 ? cleanupModeSolid : cleanupModeNeural);
  b.CleanupSafe = safe;
  b.CleanupSafetyKnown = true;
  b.FontSize = fit.FontSize;
  b.PreferredFontSize = preferred;
  // These are the limits of the normal search, not of the final size. For a preferred 20, a ratio
  // of 0.85 and a configured minimum of 7 the value is 17, yet an emergency fit may have set the
  // text smaller.
  b.MinimumFontSize =
      std::max(config.MinimumFontSize, preferred * config.Layout.PreferredShrinkRatio);
  b.MaximumFontSize =
      std::min(config.MaximumFontSize, preferred * config.Layout.MaximumUpscaleRatio);
  b.LineSpacing = config.LineSpacing;
  b.Lines = fit.Lines;
  b.SourceLineCount = sourceLines;
  b.LineHeight = fit.LineHeight;
  b.LineStep = fit.LineStep;
  b.Ascent = fit.Ascent;
  b.TextWidth = fit.TextWidth;
  b.TextHeight = fit.TextHeight;
  b.TranslatedLineCount = static_cast<int64_t>(fit.Lines.size());
  b.Alignment = alignment;
  b.VerticalAlign = placed->verticalAlign;
  b.BoxExpanded = fit.BoxExpanded;
  b.FontReduced = fit.FontReduced;
  b.EmergencyShrink = fit.EmergencyShrink;
  b.LayoutScore = fit.Score;
  b.FontReductionRatio = fit.FontReductionRatio;
  b.ExpansionRatio = fit.ExpansionRatio;
  b.AnchorDisplacement = fit.AnchorDisplacement;
  b.AnchorDisplacementLineHeights = roundMetric(fit.AnchorDisplacement / lineHeight);
  b.WidthExpansionRatio = roundMetric(static_cast<double>(textBox.Width) /
                                      static_cast<double>(std::max<int64_t>(1, sourceBox.Width)));
  b.HeightExpansionRatio = roundMetric(static_cast<double>(textBox.Height) /
                                       static_cast<double>(std::max<int64_t>(1, sourceBox.Height)));
  b.IndependentSourceOverlapRatio = roundMetric(independent);
  b.TranslatedRegionOverlapRatio = roundMetric(translated);
  b.CrossedColumn = crossedColumn;
  b.LineStepRatio = fit.LineStepRatio;
  b.FallbackReason = fit.FallbackReason;
  b.Status = std::string(blockStatusRenderable);
  for (const std::string& code : warnings) {
    b.Warning += (b.Warning.empty() ? "" : ",") + code;
  }
  // Only the ink of each line is reserved, not the whole text box, which leaves the room beside
  // short lines to later blocks. A baseline at 20 with an ascent of 15 gives a box whose top is at
  // 5. This has to run before the block is moved into the document.
  for (const RenderLineLayout& line : b.LineLayouts) {
    if (line.Width > 0) {
      s.active.push_back({line.X, line.BaselineY - fit.Ascent, line.Width, fit.LineHeight});
    }
  }
  document.Blocks.push_back(std::move(b));
  appendBlockFate(document, id, {"render", "ready", "", ""});
  return base::Ok();
}

// A member of a sibling group that fits alone only below this share of the median of the
// members' sizes leaves the group and is fitted alone.
constexpr double siblingFitRatio = 0.8;

// Of the largest sizes at which the members fit (0 for none), those at keep or more: their
// smallest and their count.
std::pair<double, size_t> stayingSize(const std::vector<double>& sizes, double keep) {
  // For sizes 16, 15 and 10 the median is 15 and keep is 12, so the result is size 15 with 2
  // staying. If none stays, the size is 0.
  double size = 0;
  size_t staying = 0;
  for (double fitted : sizes) {
    // The test for above 0 is needed as well: when most members do not fit, the median and with it
    // keep can be 0, and a member that fits nowhere would otherwise stay.
    if (fitted > 0 && fitted >= keep) {
      size = staying == 0 ? fitted : std::min(size, fitted);
      ++staying;
    }
  }
  return {size, staying};
}

// The size of a sibling group, decided before any of its members is placed: every member is
// fitted alone at the group's preferred size (its own size where that is smaller) against the
// translations placed so far, set as a member is (without the text paddings where its box is
// too tight for them). Those that fit at siblingFitRatio of the median of the sizes or more
// stay and are all set at the smallest of their sizes, the largest at which each of them fits.
// A member below that share is fitted once more at that size: the boxes a translation may grow
// into are measured with the preferred size's line step, so a box that cannot grow at the
// larger size may at the group's. It stays when it fits there at the share or more (the group
// then takes its size where that is smaller). The others leave the group and are fitted alone
// from their own estimates, as blocks without siblings are; with fewer than two staying, every
// member is.
base::Status decideGroupSize(Renderer& renderer, planningState& s, int64_t group,
                             const std::map<std::string, TranslatedBlock>& table) {
  // Marked before the work starts, so the group is decided once, at its first member to be
  // planned, even if the function returns early.
  s.decidedGroups.insert(group);
  std::vector<size_t> members;
  std::vector<layoutInput> inputs;
  std::vector<double> sizes;
  // Takes the input by value, so the stored one is unchanged for the second attempt. The ceiling
  // equals the preferred size, which bounds the size returned, and 0 reports that the text does
  // not fit. Nothing is placed, so the active boxes stay as they are for every member.
  auto fitAlone = [&](layoutInput in, double preferred, size_t i) -> base::Result<double> {
    in.preferred = preferred;
    in.ceiling = preferred;
    auto alone = renderer.fitBlockWithin(s.ctx, in);
    if (!alone.ok()) {
      return base::Error::Wrap(alone.error(), "layout block {}: {}", s.page.Paragraphs[i].ID,
                               alone.error());
    }
    return alone->fit.Fits ? alone->fit.FontSize : 0;
  };
  for (size_t i = 0; i < s.groups.size(); ++i) {
    if (s.groups[i] != group) {
      continue;
    }
    auto it = table.find(s.page.Paragraphs[i].ID);
    const TranslatedBlock block = it != table.end() ? it->second : TranslatedBlock{};
    QV_ASSIGN_OR_RETURN(blockSetup setup, setUpBlock(renderer, s, i, block));
    // Never above the member's own size: a larger preferred size does not always fit larger.
    const double preferred = std::min(setup.in.preferred, s.ownEstimates[i].FontSize);
    QV_ASSIGN_OR_RETURN(double fitted, fitAlone(setup.in, preferred, i));
    members.push_back(i);
    inputs.push_back(std::move(setup.in));
    sizes.push_back(fitted);
  }
  // A lone member has nobody to agree with. Its group size stays 0, and it is placed from its
  // current estimate without a ceiling.
  if (members.size() < 2) {
    return base::Ok();
  }
  // Computed once from the first round of fits, so a successful second attempt does not shift the
  // threshold for the others.
  const double keep = siblingFitRatio * median(sizes);
  // With sizes 20, 19 and 12 the median is 19 and keep is 15.2, so the third member is tried again
  // at 19. If it now fits at 16 it stays, and the group's size becomes 16. The maximum ensures
  // that a worse second attempt cannot lower a member's first result.
  if (const auto [size, staying] = stayingSize(sizes, keep); staying > 0) {
    for (size_t k = 0; k < members.size(); ++k) {
      if (sizes[k] < keep) {
        QV_ASSIGN_OR_RETURN(double fitted, fitAlone(inputs[k], size, members[k]));
        sizes[k] = std::max(sizes[k], fitted);
      }
    }
  }
  // Worked out afresh, since the second attempts may have added members and lowered the common
  // size.
  const auto [size, staying] = stayingSize(sizes, keep);
  for (size_t k = 0; k < members.size(); ++k) {
    if (staying >= 2 && sizes[k] > 0 && sizes[k] >= keep) {
      s.groupSizes[members[k]] = size;
    } else {
      // Fitted alone, as any block without siblings: from its own size.
      s.estimates[members[k]] = s.ownEstimates[members[k]];
    }
  }
  return base::Ok();
}

}  // namespace

// Works in passes over all paragraphs, because planning one block needs facts about the others:
// geometry, parents, candidacy, collisions and type sizes come first, then placement in page
// order. A failing step returns its error and no document, while a block that cannot be drawn is
// recorded in the document with its reason.
base::Result<RenderDocument> Renderer::Prepare(const base::Context& ctx,
                                               const imaging::RGBAImage& source,
                                               const ocr::OCRPage& page,
                                               const TranslationDocument& translation) {
  planningState s(ctx, source, page);
  s.width = source.Width();
  s.height = source.Height();
  int64_t ocrWidth = page.Image.Width;
  int64_t ocrHeight = page.Image.Height;
  // A page that states neither dimension is taken to have been read at the picture's own size. If
  // only one is 0, both are passed on as they stand.
  if (ocrWidth == 0 && ocrHeight == 0) {
    ocrWidth = s.width;
    ocrHeight = s.height;
  }
  QV_ASSIGN_OR_RETURN(s.transform, NewCoordinateTransform(s.width, s.height, ocrWidth, ocrHeight));
  RenderDocument& document = s.document;
  document.SchemaVersion = 1;
  document.SourceFile = translation.SourceFile;
  document.ImageWidth = s.width;
  document.ImageHeight = s.height;
  document.Transform = s.transform;
  document.OCRBackend = page.Diagnostics.Backend;

  const std::vector<ocr::OCRParagraph>& paragraphs = page.Paragraphs;
  std::set<std::string> ids;
  for (const ocr::OCRParagraph& paragraph : paragraphs) {
    ids.insert(paragraph.ID);
    appendBlockFate(document, paragraph.ID, {"ocr", "grouped", "", page.Diagnostics.Backend});
  }
  std::map<std::string, TranslatedBlock> table;
  for (const TranslatedBlock& block : translation.Blocks) {
    // A translation for an ID the page does not have is recorded and kept out of the table. There
    // is no paragraph to take geometry from, so the record uses the translation's own box and
    // text.
    if (ids.count(block.ID) == 0) {
      SkippedRenderBlock unknown;
      unknown.ID = block.ID;
      unknown.Stage = "layout";
      unknown.Reason = "unknown_block_id";
      unknown.SourceText = block.SourceText;
      unknown.OCRConfidence = block.Confidence;
      unknown.SourceBox = block.Box;
      unknown.TranslationText = block.TranslatedText;
      document.SkippedBlocks.push_back(std::move(unknown));
      continue;
    }
    // If an ID occurs twice among the translations, the later block replaces the earlier one.
    table[block.ID] = block;
    if (block.Status.empty() || block.Status == "translated") {
      appendBlockFate(document, block.ID, {"translation", "translated", "", ""});
    }
  }

  for (const ocr::OCRParagraph& paragraph : paragraphs) {
    SourceTextGeometry geometry = sourceTextGeometry(paragraph, s.transform, s.width, s.height);
    // A paragraph with no usable area gets a one-pixel box inside the picture instead of being
    // dropped, which keeps the vectors parallel. In a picture 800 wide, an x of 900 becomes 799
    // and one of -5 becomes 0.
    if (geometry.Bounds.Width < 1 || geometry.Bounds.Height < 1) {
      const int64_t x =
          std::min(std::max<int64_t>(paragraph.Box.X, 0), std::max<int64_t>(s.width - 1, 0));
      const int64_t y =
          std::min(std::max<int64_t>(paragraph.Box.Y, 0), std::max<int64_t>(s.height - 1, 0));
      geometry.Bounds = {x, y, 1, 1};
      geometry.Regions = {geometry.Bounds};
      geometry.Level = "render_fallback";
      appendBlockFate(document, paragraph.ID,
                      {"normalization", "recovered", "invalid_or_outside_box", "one_pixel_anchor"});
    }
    s.sourceBoxes.push_back(geometry.Bounds);
    s.geometries.push_back(std::move(geometry));
  }
  s.parents = inferStructuralParents(source, paragraphs, s.geometries);
  std::set<std::string> parentIDs;
  for (const StructuralParent& parent : s.parents) {
    // Paragraphs can share a parent, so it is listed only the first time its ID appears; parents
    // without an ID are not listed.
    if (!parent.ID.empty() && parentIDs.insert(parent.ID).second) {
      document.StructuralParents.push_back(parent);
    }
  }
  document.SourceGeometries = s.geometries;

  std::vector<std::string> reasons(paragraphs.size());
  std::vector<renderCandidate> candidates;
  for (size_t i = 0; i < paragraphs.size(); ++i) {
    auto it = table.find(paragraphs[i].ID);
    const bool found = it != table.end();
    const TranslatedBlock block = found ? it->second : TranslatedBlock{};
    std::string reason =
        initialRenderCandidateReason(paragraphs[i], block, found, s.sourceBoxes[i]);
    // The glyph check runs only for blocks that passed the first test, so an earlier reason is
    // never overwritten.
    if (reason.empty()) {
      QV_ASSIGN_OR_RETURN(bool supported, supportsText(block.TranslatedText));
      if (!supported) {
        reason = "unsupported_script_or_glyph";
      }
    }
    if (reason.empty()) {
      // Keeps a pointer into the page's paragraphs, which are constant here and so do not move
      // while the candidates are in use.
      candidates.push_back({static_cast<int64_t>(i), &paragraphs[i], block, s.geometries[i]});
    }
    reasons[i] = std::move(reason);
  }
  const std::set<int64_t> trimmed = normalizeCandidateContinuations(candidates);
  for (const renderCandidate& candidate : candidates) {
    // The normalization may have shortened a translation. Writing it back makes the later passes,
    // which look texts up by ID, use the shortened text.
    table[candidate.paragraph->ID] = candidate.translation;
    if (trimmed.count(candidate.index) > 0) {
      appendBlockFate(
          document, candidate.paragraph->ID,
          {"deduplication", "normalized_continuation", "", "trimmed_repeated_translation_prefix"});
    }
  }
  collisionOutcome collisions = resolveSourceCollisions(candidates);
  s.rejected = std::move(collisions.rejected);
  document.Collisions = std::move(collisions.diagnostics);

  // Sized for every paragraph; those that are not eligible keep a default estimate, so the indices
  // still match.
  s.estimates.resize(paragraphs.size());
  std::vector<bool> eligible(paragraphs.size(), false);
  for (size_t i = 0; i < paragraphs.size(); ++i) {
    if (!reasons[i].empty() || s.rejected.count(static_cast<int64_t>(i)) > 0) {
      continue;
    }
    eligible[i] = true;
    auto estimate = EstimateSourceTypography(ctx, fonts_, paragraphs[i], s.transform,
                                             config_.MinimumFontSize, config_.MaximumFontSize);
    if (!estimate.ok()) {
      return base::Error::Wrap(estimate.error(), "estimate source font size for block {}: {}",
                               paragraphs[i].ID, estimate.error());
    }
    s.estimates[i] = std::move(estimate).value();
  }
  normalizeLocalTypographyWithin(paragraphs, s.estimates, eligible, s.transform, s.parents);
  s.groups = typographicSiblingGroups(paragraphs, eligible, s.transform, s.parents);
  // The copy has to be taken between the local normalization and the unification of siblings:
  // decideGroupSize uses it to give members that leave their group their own size back.
  s.ownEstimates = s.estimates;
  unifySiblingEstimates(s.estimates, s.groups);
  s.groupSizes.assign(paragraphs.size(), 0);

  for (size_t i = 0; i < paragraphs.size(); ++i) {
    if (std::optional<base::Error> err = ctx.Err()) {
      return *err;
    }
    const ocr::OCRParagraph& paragraph = paragraphs[i];
    auto it = table.find(paragraph.ID);
    const TranslatedBlock block = it != table.end() ? it->second : TranslatedBlock{};
    if (!reasons[i].empty()) {
      document.SkippedBlocks.push_back(
          skippedRenderBlock("layout", reasons[i], paragraph, block, s.sourceBoxes[i]));
      appendBlockFate(document, paragraph.ID,
                      {"candidate", candidateDecision(reasons[i]), reasons[i], ""});
      continue;
    }
    // Only paragraphs without a reason became candidates for collisions, so a block is recorded
    // either as skipped above or as deduplicated here, not both.
    if (auto r = s.rejected.find(static_cast<int64_t>(i)); r != s.rejected.end()) {
      const CollisionDiagnostic& d = r->second.diagnostic;
      SkippedRenderBlock dup =
          skippedRenderBlock("deduplication", r->second.reason, paragraph, block, s.sourceBoxes[i]);
      dup.ConflictingBlockID = d.ConflictingBlockID;
      dup.DuplicateOf = d.ConflictingBlockID;
      dup.ParagraphOverlapRatio = d.ParagraphOverlapRatio;
      dup.TextRegionOverlapRatio = d.TextRegionOverlapRatio;
      dup.CollisionClass = d.CollisionClass;
      dup.Decision = d.Decision;
      document.DeduplicatedBlocks.push_back(std::move(dup));
      appendBlockFate(document, paragraph.ID,
                      {"deduplication", "deduplicated", r->second.reason, d.ConflictingBlockID});
      setBlockDuplicateOf(document, paragraph.ID, d.ConflictingBlockID);
      continue;
    }
    // Must come before the block is planned, since it sets the group size passed below and may
    // restore the block's estimate. The sizes are tried against the translations active at this
    // moment.
    if (const int64_t group = s.groups[i]; group >= 0 && s.decidedGroups.count(group) == 0) {
      QV_RETURN_IF_ERROR(decideGroupSize(*this, s, group, table));
    }
    QV_RETURN_IF_ERROR(planRenderBlock(*this, s, i, block, s.groupSizes[i]));
  }

  // The summaries read the finished document, so they follow the last block. Metrics that fail
  // validation make the whole call fail.
  document.LayoutDiagnostics =
      summarizeLayoutDiagnostics(document, static_cast<int64_t>(translation.Blocks.size()));
  document.PipelineMetrics = calculatePipelineMetrics(document, page, translation);
  QV_RETURN_IF_ERROR(validatePipelineMetrics(document.PipelineMetrics));
  // Moved out last, because document is a reference to this same object.
  return std::move(s.document);
}

}  // namespace quorvanta::render
