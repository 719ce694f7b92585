/*
 * Proposes the boxes a translated text may be laid out in: the source box first, then up to two
 * enlarged ones. The renderer's method finds the free space between neighbours, sizes a box for
 * the source's line count and for one line more, and drops results that overlap other text or
 * stray too far from the source. Boxes grow sideways and downward but keep their top edge. The
 * other functions are checks and measures on boxes that have already been proposed or drawn, with
 * limits that scale with the line height where one is given.
 */
#include "render/candidates.h"

#include <algorithm>
#include <cmath>

#include "render/candidacy.h"
#include "render/layout.h"
#include "render/renderer.h"
#include "render/text.h"
#include "render/typography.h"

namespace quorvanta::render {

namespace {

// Needs a positive divisor. 7 / 2 gives 4, and -7 / 2 gives -3, because division already truncates
// negative values upward.
int64_t ceilDiv(int64_t value, int64_t divisor) {
  return value / divisor + (value % divisor > 0 ? 1 : 0);
}

int64_t ceilToInt(double value) { return roundToInt(std::ceil(value)); }

}  // namespace

// The limits begin at the picture's edges and neighbours only narrow them. `own` is an index into
// the two lists taken as one, `occupied` first, so a negative value skips no entry.
freeSpace freeSpaceLimits(const OCRBox& base, const std::vector<OCRBox>& occupied, int64_t own,
                          const std::vector<OCRBox>& active, int64_t imageWidth,
                          int64_t imageHeight) {
  freeSpace limits{0, imageWidth, imageHeight};
  const size_t total = occupied.size() + active.size();
  for (size_t i = 0; i < total; ++i) {
    const OCRBox& box = i < occupied.size() ? occupied[i] : active[i - occupied.size()];
    if (static_cast<int64_t>(i) == own || box == base || boxEmpty(box)) {
      continue;
    }
    const bool verticalOverlap =
        std::min(boxBottom(box), boxBottom(base)) > std::max(box.Y, base.Y);
    // A neighbour need not share a row to limit the sides: with both boxes 20 high, centres up to
    // 40 apart still count.
    const int64_t centres = std::llabs((box.Y + box.Height / 2) - (base.Y + base.Height / 2));
    if (verticalOverlap || centres <= 2 * std::max(box.Height, base.Height)) {
      if (boxRight(box) <= base.X) {
        limits.left = std::max(limits.left, boxRight(box));
      } else if (box.X >= boxRight(base)) {
        limits.right = std::min(limits.right, box.X);
      }
    }
    const bool horizontalOverlap =
        std::min(boxRight(box), boxRight(base)) > std::max(box.X, base.X);
    // Only boxes that start at or below the base's bottom limit downward growth. No top limit is
    // kept, since candidates stay at the base's Y.
    if (horizontalOverlap && box.Y >= boxBottom(base)) {
      limits.bottom = std::min(limits.bottom, box.Y);
    }
  }
  return limits;
}

// Clipping can make two candidates equal; the earlier one stays, with its own expanded flag, so
// the order of preference survives.
std::vector<layoutCandidate> constrainLayoutCandidates(const std::vector<layoutCandidate>& list,
                                                       const OCRBox& bounds) {
  std::vector<layoutCandidate> out;
  for (const layoutCandidate& candidate : list) {
    const OCRBox clipped = intersectBoxes(candidate.box, bounds);
    if (boxEmpty(clipped) ||
        std::any_of(out.begin(), out.end(), [&](const auto& c) { return c.box == clipped; })) {
      continue;
    }
    out.push_back({clipped, candidate.expanded});
  }
  return out;
}

// Applies only to a source that lies wholly in one half; one that straddles the middle may go
// anywhere. In a picture 1000 wide with tolerance 20, a source ending at 480 may reach 520 but not
// 521.
bool crossesDocumentMidline(const OCRBox& source, const OCRBox& placed, int64_t imageWidth,
                            int64_t tolerance) {
  if (imageWidth <= 0) {
    return false;
  }
  const int64_t middle = imageWidth / 2;
  return (boxRight(source) <= middle && boxRight(placed) > middle + tolerance) ||
         (source.X >= middle && placed.X < middle - tolerance);
}

// Measures how far the point that the alignment holds still has moved. A right-aligned box that
// grows to the left therefore has no horizontal displacement.
double layoutAnchorDisplacement(const OCRBox& base, const OCRBox& candidate,
                                const std::string& alignment) {
  auto anchor = [&](const OCRBox& box) {
    if (alignment == "right") {
      return static_cast<double>(boxRight(box));
    }
    if (alignment == "center") {
      return static_cast<double>(box.X) + 0.5 * static_cast<double>(box.Width);
    }
    return static_cast<double>(box.X);
  };
  const double dx = anchor(candidate) - anchor(base);
  const double dy = static_cast<double>(candidate.Y - base.Y);
  return roundMetric(std::sqrt(dx * dx + dy * dy));
}

bool localityCandidateAllowed(const OCRBox& base, const OCRBox& candidate,
                              const std::string& alignment, int64_t imageWidth, double lineHeight) {
  // The limits below follow the line height, taken as at least 1. At 20 pixels the anchor may move
  // 60.5 and each side may grow by 120, while the area stays within six times the base.
  const double lh = std::max(1.0, lineHeight);
  if (boxEmpty(candidate)) {
    return false;
  }
  if (crossesDocumentMidline(base, candidate, imageWidth, ceilToInt(lh))) {
    return false;
  }
  if (layoutAnchorDisplacement(base, candidate, alignment) > 3 * lh + 0.5) {
    return false;
  }
  const int64_t growth = ceilToInt(6 * lh);
  if (candidate.Width > saturatingAdd(base.Width, growth) ||
      candidate.Height > saturatingAdd(base.Height, growth)) {
    return false;
  }
  return boxArea(candidate) <= saturatingMul(6, std::max<int64_t>(1, boxArea(base)));
}

bool localityInkAllowed(const OCRBox& base, const std::vector<OCRBox>& ink,
                        const std::vector<OCRBox>& protect, int64_t imageWidth, double lineHeight) {
  if (ink.empty()) {
    return true;
  }
  // The ink is judged by its bounding box, so gaps between the pieces count as covered. Text
  // without ink has nothing to misplace and passes.
  const OCRBox all = unionOCRBoxes(ink);
  if (crossesDocumentMidline(base, all, imageWidth, ceilToInt(std::max(1.0, lineHeight)))) {
    return false;
  }
  return newIndependentSourceOverlapRatio(base, all, protect) <= 0.12;
}

bool hasMaterialIntersection(const OCRBox& candidate, const std::vector<OCRBox>& protect,
                             const OCRBox& base) {
  for (const OCRBox& p : protect) {
    // The paragraph's own source box may be in the list and must not count against it. For the
    // others the whole overlap counts, not just the newly covered part.
    if (p == base) {
      continue;
    }
    const int64_t smaller = std::max<int64_t>(1, std::min(boxArea(p), boxArea(candidate)));
    if (static_cast<double>(boxIntersectionArea(candidate, p)) / static_cast<double>(smaller) >
        0.12) {
      return true;
    }
  }
  return false;
}

double boxExpansionRatio(const OCRBox& base, const OCRBox& candidate) {
  const int64_t baseArea = boxArea(base);
  const int64_t area = boxArea(candidate);
  // Shrinking counts as no expansion, and an empty base would divide by zero. Growth from 1000 to
  // 1500 pixels is a ratio of one half.
  if (baseArea == 0 || area <= baseArea) {
    return 0;
  }
  return roundMetric(static_cast<double>(area - baseArea) / static_cast<double>(baseArea));
}

// Returns the left edge, not a width, that keeps the aligned side in place. For a base at 100 that
// is 40 wide, a width of 60 starts at 90 when centred and at 80 when right-aligned.
int64_t anchoredWidth(const OCRBox& base, int64_t width, const std::string& alignment) {
  if (alignment == "right") {
    return boxRight(base) - width;
  }
  if (alignment == "center") {
    return base.X + (base.Width - width) / 2;
  }
  return base.X;
}

base::Result<std::vector<layoutCandidate>> Renderer::layoutCandidates(const layoutInput& in) {
  QV_ASSIGN_OR_RETURN(std::shared_ptr<Face> face, fonts_.face(in.preferred));
  const freeSpace space =
      freeSpaceLimits(in.base, in.occupied, in.own, in.active, in.imageWidth, in.imageHeight);
  // The line distance seen in the source wins over the font's own, so added lines follow the
  // original spacing.
  const int64_t step =
      in.sourceLineStep > 0
          ? std::max<int64_t>(1, roundToInt(in.sourceLineStep))
          : std::max<int64_t>(1, ceilToInt(static_cast<double>(ceilPixels(face->Height())) *
                                           config_.LineSpacing));
  const int64_t lineHeight = std::max<int64_t>(1, ceilPixels(face->Ascent() + face->Descent()));
  std::string oneLine;
  for (std::string_view word : splitFields(in.text)) {
    oneLine += (oneLine.empty() ? "" : " ") + std::string(word);
  }
  // Text that is not valid UTF-8 measures as the largest width: the sums saturate.
  const int64_t naturalWidth = measure(*face, oneLine);
  const int64_t padding = config_.HorizontalTextPadding;
  // The average height of a source line, which caps growth: a box 60 high with 3 lines gives 20,
  // so each side may grow by 60.
  const int64_t observed =
      std::max<int64_t>(1, in.base.Height / std::max<int64_t>(1, in.sourceLines));
  const int64_t growth = 3 * observed;
  const int64_t room = space.right - space.left;

  // The source box is offered without any of the checks below, so a successful call never returns
  // an empty list.
  std::vector<layoutCandidate> out = {{in.base, false}};
  std::vector<OCRBox> seen = {in.base};
  // With no source lines both tries aim at one line, and the repeated box is not added twice.
  for (int64_t t :
       {std::max<int64_t>(1, in.sourceLines), std::max<int64_t>(1, in.sourceLines + 1)}) {
    // The width that t lines need if the text splits evenly: 300 pixels with padding 4 and two
    // lines gives 309 / 2, rounded up to 155.
    const int64_t targetWidth =
        ceilDiv(saturatingAdd(naturalWidth, saturatingAdd(saturatingMul(2, padding), 1)), t);
    int64_t width = std::max(in.base.Width, targetWidth);
    width = std::min({width, saturatingAdd(in.base.Width, growth), room});
    width = std::min(std::max(in.base.Width, width), room);
    // Only the first line takes the full glyph height, later ones add a step: 18 + 22 and a
    // padding of 2 above and below, plus 1, gives 45.
    const int64_t targetHeight =
        saturatingAdd(lineHeight, saturatingAdd(saturatingMul(std::max<int64_t>(0, t - 1), step),
                                                2 * config_.VerticalTextPadding + 1));
    int64_t height = std::max(in.base.Height, targetHeight);
    height = std::min({height, saturatingAdd(in.base.Height, growth), space.bottom - in.base.Y});
    if (in.sourceLines <= 1) {
      height = std::min(height, 2 * in.base.Height);
    }
    // Extra height under half a step is not worth a new box. This also restores the base height
    // when the limits above have cut below it.
    if (height - in.base.Height < std::max<int64_t>(2, step / 2)) {
      height = in.base.Height;
    }
    // The anchor yields to the neighbours: the box is pushed right to the left limit, then back
    // from the right one. As the width never exceeds the room, the second shift cannot cross the
    // left limit.
    int64_t x = std::max(anchoredWidth(in.base, width, in.alignment), space.left);
    if (saturatingAdd(x, width) > space.right) {
      x = space.right - width;
    }
    const OCRBox box = ClampBox({x, in.base.Y, width, height}, in.imageWidth, in.imageHeight);
    if (box == in.base || boxEmpty(box)) {
      continue;
    }
    // `own` refers to `occupied` alone, so the active list is checked with -1.
    if (std::find(seen.begin(), seen.end(), box) != seen.end() ||
        hasAmbiguousOverlap(box, in.occupied, in.own) || hasAmbiguousOverlap(box, in.active, -1) ||
        !localityCandidateAllowed(in.base, box, in.alignment, in.imageWidth,
                                  static_cast<double>(observed))) {
      continue;
    }
    seen.push_back(box);
    out.push_back({box, true});
  }
  return out;
}

}  // namespace quorvanta::render
