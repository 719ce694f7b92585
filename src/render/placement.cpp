/*
 * Chooses a box, a font size and line positions for the text of one block. Candidate boxes are
 * searched first with a size floor near the preferred size, then down to the configured minimum,
 * and a fallback close to the source box takes over when both fail. A second search, which also
 * tries smaller sizes after a collision, may replace that result. Each trial is measured, given
 * its ratios, score and reason, laid out in lines and tested against the regions it must avoid. A
 * layout can come back without fitting, so callers have to read its Fits flag.
 */
#include "render/placement.h"

#include <algorithm>
#include <cmath>

#include "render/candidacy.h"
#include "render/renderer.h"
#include "render/structure.h"
#include "render/typography.h"

namespace quorvanta::render {

std::vector<OCRBox> boxesWithoutIndex(const std::vector<OCRBox>& boxes, int64_t index) {
  // An index outside the list means that there is nothing to leave out, and the whole list is
  // returned.
  if (index < 0 || index >= static_cast<int64_t>(boxes.size())) {
    return boxes;
  }
  std::vector<OCRBox> out = boxes;
  out.erase(out.begin() + index);
  return out;
}

std::vector<OCRBox> renderedLineRegions(const std::vector<RenderLineLayout>& lines, int64_t ascent,
                                        int64_t lineHeight) {
  std::vector<OCRBox> out;
  for (const RenderLineLayout& line : lines) {
    if (line.Width > 0) {
      // The band runs from the ascent above the baseline over the full line height: baseline 50,
      // ascent 12 and line height 16 cover 38 to 54. Lines without width are skipped, so they
      // collide with nothing.
      out.push_back({line.X, line.BaselineY - ascent, line.Width, lineHeight});
    }
  }
  return out;
}

bool intersectsRegionSets(const std::vector<OCRBox>& a, const std::vector<OCRBox>& b) {
  return std::any_of(a.begin(), a.end(), [&](const OCRBox& box) { return intersectsAny(box, b); });
}

// Lower is better. The expansion ratio and the anchor displacement must already be set in the
// result, which is why decorateLayoutResult calls this after filling them in.
double scoreLayout(const TextFitResult& result, double preferred, int64_t sourceLines,
                   double sourceLineStep, bool emergency) {
  // The logarithm treats shrinking and growing alike: half or double the preferred size costs
  // about 83. The lower limit of 0.25 keeps a zero size out of the division and the logarithm.
  double score =
      120 * std::fabs(std::log(std::max(result.FontSize, 0.25) / std::max(preferred, 0.25)));
  score += 18 * std::fabs(static_cast<double>(result.Lines.size()) -
                          static_cast<double>(std::max<int64_t>(1, sourceLines)));
  if (sourceLineStep > 0) {
    score += 25 * normalizedDifference(static_cast<double>(result.LineStep), sourceLineStep);
  }
  score += 10 * result.ExpansionRatio;
  score += 35 * result.AnchorDisplacement / std::max(preferred, 1.0);
  if (emergency) {
    score += 35;
  }
  return roundMetric(score);
}

void decorateLayoutResult(TextFitResult& result, double preferred, int64_t sourceLines,
                          double sourceLineStep, const std::string& alignment, const OCRBox& base,
                          const layoutCandidate& candidate, bool emergency) {
  result.PreferredFontSize = preferred;
  result.BoxExpanded = candidate.expanded;
  // The margin is half a quarter point, so that a size merely rounded to the quarter grid does not
  // count as reduced.
  result.FontReduced = preferred > result.FontSize + 0.125;
  // An emergency trial that keeps the preferred size is not marked as shrunk, though its score
  // still carries the emergency charge of 35.
  result.EmergencyShrink = emergency && result.FontReduced;
  result.FontReductionRatio = result.FontSize / std::max(preferred, 0.25);
  result.ExpansionRatio = boxExpansionRatio(base, candidate.box);
  result.AnchorDisplacement = layoutAnchorDisplacement(base, candidate.box, alignment);
  if (sourceLineStep > 0) {
    result.LineStepRatio = static_cast<double>(result.LineStep) / sourceLineStep;
  }
  result.Score = scoreLayout(result, preferred, sourceLines, sourceLineStep, emergency);
  if (result.EmergencyShrink) {
    result.FallbackReason = result.BoxExpanded ? "bbox_expanded_and_emergency_font_reduction"
                                               : "emergency_font_reduction";
  } else if (result.FontReduced) {
    result.FallbackReason = result.BoxExpanded ? "bbox_expanded_and_font_reduced" : "font_reduced";
  } else if (result.BoxExpanded) {
    result.FallbackReason = "bbox_expanded";
  } else {
    result.FallbackReason.clear();
  }
}

OCRBox centringBox(const OCRBox& box, const OCRBox& base, const TextFitResult& fit,
                   const std::string& verticalAlign) {
  // A text at least as tall as the box leaves no room to move, so the box is used as it is.
  if (verticalAlign != "middle" || boxEmpty(base) || fit.TextHeight >= box.Height) {
    return box;
  }
  // Centred on the source, moved only as far as the box needs to hold the text.
  int64_t top = saturatingAdd(base.Y, saturatingSub(base.Height, fit.TextHeight) / 2);
  // For a box from 0 to 100, a source from 80 to 100 and a text 40 high, the centred top would be
  // 70; it is pulled up to 60 so that the text ends at 100.
  top = std::max(box.Y, std::min(top, saturatingSub(boxBottom(box), fit.TextHeight)));
  return {box.X, top, box.Width, fit.TextHeight};
}

// Leaves the width and height unset; the callers fill them in for each candidate box and reuse the
// request.
TextFitRequest Renderer::textFitRequest(const std::string& text, double minimum, double maximum,
                                        double preferred, double sourceLineStep) const {
  TextFitRequest r;
  r.Text = text;
  r.MinFontSize = minimum;
  r.MaxFontSize = maximum;
  r.PreferredFontSize = preferred;
  r.SourceLineStep = sourceLineStep;
  r.LineSpacing = config_.LineSpacing;
  r.HorizontalPad = config_.HorizontalTextPadding;
  r.VerticalPad = config_.VerticalTextPadding;
  return r;
}

// Returns the fitting trial with the lowest score over all candidates. With the collision search
// on, a candidate whose text fits its box but hits a region is tried again in smaller sizes.
base::Result<blockLayout> Renderer::bestCandidateFit(const base::Context& ctx,
                                                     const layoutInput& in, double maximum,
                                                     double minimum,
                                                     const std::string& verticalAlign,
                                                     const std::vector<layoutCandidate>& candidates,
                                                     bool emergency, bool collisionSearch) {
  TextFitRequest request =
      textFitRequest(in.text, minimum, maximum, in.preferred, in.sourceLineStep);
  blockLayout best{in.base, {}, {}, verticalAlign};
  for (const layoutCandidate& candidate : candidates) {
    request.Width = candidate.box.Width;
    request.Height = candidate.box.Height;
    QV_ASSIGN_OR_RETURN(TextFitResult fit, FitText(ctx, fonts_, request));
    // Kept aside because each measurement in the loop replaces the whole result; it is put back
    // after every step.
    const double lowest = fit.MinimumFontSize;
    // The smaller sizes are counted in quarter points, so every step moves on however large
    // the sizes are; sizes past the largest face measure as that face, so the steps start
    // there.
    int64_t unit = roundToInt(4 * std::min(fit.FontSize, largestFaceSize + 0.25));
    // Rounded up so that no step goes below the minimum: 7.1 becomes 29 units, or 7.25.
    const int64_t lowestUnit = roundToInt(std::ceil(4 * lowest));
    bool collided = false;
    while (true) {
      decorateLayoutResult(fit, in.preferred, in.sourceLines, in.sourceLineStep, in.alignment,
                           in.base, candidate, emergency);
      std::vector<RenderLineLayout> lines = positionTextLines(
          fit, centringBox(candidate.box, in.base, fit, verticalAlign), in.alignment, verticalAlign,
          config_.HorizontalTextPadding, config_.VerticalTextPadding);
      const std::vector<OCRBox> ink = renderedLineRegions(lines, fit.Ascent, fit.LineHeight);
      // The lines are tested rather than the box, so a box may reach over a region as long as no
      // text lands there.
      if (intersectsRegionSets(ink, in.occupied) || intersectsRegionSets(ink, in.active)) {
        // Set only when the text would have fitted, since an overflow alone is no reason to step
        // down. Once set it stays set, and the search runs to the lowest size even after one
        // clears the regions, leaving the choice to the score.
        collided = collided || fit.Fits;
        fit.Fits = false;
        fit.Overflow = true;
        fit.FallbackReason = "protected_source_region";
      }
      // Of equal scores the earlier one stays, so the order of the candidates settles ties.
      if (fit.Fits && (!best.fit.Fits || best.fit.Score > fit.Score)) {
        best = {candidate.box, fit, std::move(lines), verticalAlign};
      } else if (!fit.Fits && best.fit.FontSize == 0) {
        // The first failed trial is kept while nothing fits, so that the caller gets a measured
        // layout; the box remains the source box.
        best.fit = fit;
        best.lines = std::move(lines);
      }
      if (!collisionSearch || !collided) {
        break;
      }
      --unit;
      if (lowestUnit > unit) {
        break;
      }
      // Checked at every step, as one candidate can need many measurements.
      if (std::optional<base::Error> err = ctx.Err()) {
        return *err;
      }
      QV_ASSIGN_OR_RETURN(fit, measureFit(ctx, fonts_, request, static_cast<double>(unit) / 4));
      fit.MinimumFontSize = lowest;
    }
  }
  return best;
}

// Tries the source box and up to three larger ones around it and returns the first that fits,
// without comparing scores. If none fits, the result is a layout marked as a hard failure, not an
// error.
base::Result<blockLayout> Renderer::forceFitBlockWithin(const base::Context& ctx,
                                                        const layoutInput& in,
                                                        const std::string& verticalAlign,
                                                        const std::vector<OCRBox>& protect) {
  // Without a source step or a preferred size, the height of the source box per line stands in, at
  // least 1.
  double lineHeight = std::max(in.sourceLineStep, in.preferred);
  if (lineHeight <= 0) {
    lineHeight = static_cast<double>(
        std::max<int64_t>(1, in.base.Height / std::max<int64_t>(1, in.sourceLines)));
  }
  const int64_t axis = std::max<int64_t>(2, roundToInt(3 * lineHeight));
  std::vector<layoutCandidate> candidates = {{in.base, false}};
  for (int64_t scale = 1; scale <= 3; ++scale) {
    // The padding grows by thirds of the axis: a line height of 10 gives 10, 20 and 30. For the
    // smallest axis, 2, the first padding is 0, which is why the expanded flag below compares the
    // boxes.
    const int64_t padding = axis * scale / 3;
    OCRBox box = ExpandBox(in.base, {padding, padding}, in.imageWidth, in.imageHeight);
    box = intersectBoxes(ClampBox(box, in.imageWidth, in.imageHeight), in.bounds);
    // The area limit can apply before the side limits. With a line height of 10 and a source of
    // 100 by 10, a box of 140 by 50 is within both sides but has 7000 pixels against a limit of
    // 6000.
    if (box.Width > in.base.Width + 2 * axis || box.Height > in.base.Height + 2 * axis ||
        boxArea(box) > saturatingMul(6, std::max<int64_t>(1, boxArea(in.base))) ||
        hasMaterialIntersection(box, protect, in.base) ||
        !localityCandidateAllowed(in.base, box, in.alignment, in.imageWidth, lineHeight)) {
      continue;
    }
    candidates.push_back({box, box != in.base});
  }
  // With a configured minimum of 8, a preferred size of 20 allows 7, and one of 10 allows 4, as
  // 3.5 lies below the absolute limit.
  const double localMinimum = std::max(4.0, std::min(config_.MinimumFontSize, 0.35 * in.preferred));
  TextFitRequest request =
      textFitRequest(in.text, localMinimum, in.preferred, in.preferred, in.sourceLineStep);
  // Spacing and paddings are given up to gain room. The lines are positioned below with zero
  // paddings to match this measurement.
  request.LineSpacing = 1;
  request.HorizontalPad = 0;
  request.VerticalPad = 0;
  blockLayout best{in.base, {}, {}, verticalAlign};
  for (const layoutCandidate& candidate : candidates) {
    request.Width = candidate.box.Width;
    request.Height = candidate.box.Height;
    QV_ASSIGN_OR_RETURN(TextFitResult fit, FitText(ctx, fonts_, request));
    decorateLayoutResult(fit, in.preferred, in.sourceLines, in.sourceLineStep, in.alignment,
                         in.base, candidate, true);
    std::vector<RenderLineLayout> lines =
        positionTextLines(fit, centringBox(candidate.box, in.base, fit, verticalAlign),
                          in.alignment, verticalAlign, 0, 0);
    const std::vector<OCRBox> ink = renderedLineRegions(lines, fit.Ascent, fit.LineHeight);
    const OCRBox all = unionOCRBoxes(ink);
    // Unlike the candidate search, this accepts some overlap with the active regions, up to a new
    // share of 0.35, but no text outside the bounds.
    if (containmentViolationPixels(all, in.bounds) > 0 ||
        !localityInkAllowed(in.base, ink, protect, in.imageWidth, lineHeight) ||
        newIndependentSourceOverlapRatio(in.base, all, in.active) > 0.35) {
      fit.Fits = false;
      fit.Overflow = true;
    } else {
      // Replaces the reason set by the decoration. Both names start with "local_", by which
      // isLocalityFallback recognises them.
      fit.FallbackReason = maximumBoxOverlapRatio(all, in.active) > 0
                               ? "local_smaller_font_limited_overlap"
                               : "local_smaller_font_backing_plate";
      if (fit.Fits) {
        return blockLayout{candidate.box, fit, std::move(lines), verticalAlign};
      }
    }
    // While nothing fits, the layout with the lowest text height is kept for the failure result.
    if (best.fit.FontSize == 0 || fit.TextHeight < best.fit.TextHeight) {
      best = {candidate.box, fit, std::move(lines), verticalAlign};
    }
  }
  // Set here for whichever trial was kept, since its own flags and reason may describe a different
  // outcome.
  best.fit.Fits = false;
  best.fit.Overflow = true;
  best.fit.EmergencyShrink = true;
  best.fit.FallbackReason = "locality_preserving_hard_failure";
  return best;
}

// The input is a copy, so limiting the preferred size below does not reach the caller.
base::Result<blockLayout> Renderer::fitBlockWithin(const base::Context& ctx, layoutInput in) {
  // The block's own source region is taken out, so that the fallback does not treat it as an
  // obstacle.
  const std::vector<OCRBox> protect = boxesWithoutIndex(in.occupied, in.own);
  in.preferred = std::max(config_.MinimumFontSize, std::min(config_.MaximumFontSize, in.preferred));
  double maximum =
      std::min(config_.MaximumFontSize, config_.Layout.MaximumUpscaleRatio * in.preferred);
  if (in.ceiling > 0) {
    // A member of a sibling group: its siblings are set at this size too.
    maximum = std::max(in.preferred, std::min(maximum, in.ceiling));
  }
  QV_ASSIGN_OR_RETURN(std::vector<layoutCandidate> candidates, layoutCandidates(in));
  candidates = constrainLayoutCandidates(candidates, in.bounds);
  // A preferred size of 20 with a shrink ratio of 0.8 and a minimum of 8 gives a floor of 16.
  const double floor =
      std::max(config_.MinimumFontSize, config_.Layout.PreferredShrinkRatio * in.preferred);
  const std::string verticalAlign = in.sourceLines <= 1 ? "middle" : "top";

  auto floorSearch = [&](bool collisionSearch) -> base::Result<blockLayout> {
    QV_ASSIGN_OR_RETURN(blockLayout normal, bestCandidateFit(ctx, in, maximum, floor, verticalAlign,
                                                             candidates, false, collisionSearch));
    if (in.ceiling > 0 && (!normal.fit.Fits || normal.fit.FontReduced)) {
      // A member of a sibling group whose box is too tight for the text paddings at the
      // group's size (a list whose lines are boxed close together): set without paddings, as
      // the locality fallback sets text, where that keeps a larger size within the normal
      // floor and its lines stay off the other blocks' source text and the translations placed,
      // before it is reduced below its siblings.
      QV_ASSIGN_OR_RETURN(blockLayout tight, forceFitBlockWithin(ctx, in, verticalAlign, protect));
      const std::vector<OCRBox> ink =
          renderedLineRegions(tight.lines, tight.fit.Ascent, tight.fit.LineHeight);
      // The fallback tolerates limited overlap, so its lines are tested again here by the stricter
      // rule of the normal search.
      if (tight.fit.Fits && tight.fit.FontSize >= floor &&
          (!normal.fit.Fits || tight.fit.FontSize > normal.fit.FontSize) &&
          !intersectsRegionSets(ink, in.occupied) && !intersectsRegionSets(ink, in.active)) {
        return tight;
      }
    }
    // When the floor is already the configured minimum, the emergency search would only cover the
    // same sizes again.
    if (normal.fit.Fits || floor <= config_.MinimumFontSize) {
      return normal;
    }
    return bestCandidateFit(ctx, in, maximum, config_.MinimumFontSize, verticalAlign, candidates,
                            true, collisionSearch);
  };
  // The fallback has to run before the second search, so that the latter is compared with the best
  // result available without stepping down.
  QV_ASSIGN_OR_RETURN(blockLayout incumbent, floorSearch(false));
  if (!incumbent.fit.Fits) {
    QV_ASSIGN_OR_RETURN(incumbent, forceFitBlockWithin(ctx, in, verticalAlign, protect));
  }
  QV_ASSIGN_OR_RETURN(blockLayout second, floorSearch(true));
  // Against a fitting incumbent a better score is not enough: the font must be at least as large,
  // so a lower score is never bought with smaller text.
  if (second.fit.Fits && (!incumbent.fit.Fits || (second.fit.Score < incumbent.fit.Score &&
                                                  second.fit.FontSize >= incumbent.fit.FontSize))) {
    return second;
  }
  return incumbent;
}

}  // namespace quorvanta::render
