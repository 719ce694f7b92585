/*
 * Corrects font size estimates by the geometry of the paragraphs they belong to. Line heights
 * decide which paragraphs are comparable, and a context test and a distance test decide which
 * belong together. One pass caps short texts and moves outliers to the median of their neighbours;
 * another joins siblings into groups, whose numbers the caller hands to the last pass, which gives
 * each group one size. Paragraphs, estimates, eligibility, parents and groups are matched by
 * position, so the lists must share one order.
 */
#include "render/normalize.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "render/text.h"

namespace quorvanta::render {

double paragraphMedianLineHeight(const ocr::OCRParagraph& paragraph,
                                 const CoordinateTransform& transform) {
  std::vector<double> heights;
  for (const ocr::OCRLine& line : paragraph.Lines) {
    const int64_t height = TransformBox(line.Box, transform).Height;
    // Lines without height are left out, since zeros would pull the median down.
    if (height > 0) {
      heights.push_back(static_cast<double>(height));
    }
  }
  if (!heights.empty()) {
    return median(std::move(heights));
  }
  // Reached when no line has a usable height. The lines still count as divisors here; the text is
  // split only when the paragraph has no lines at all.
  int64_t lines = static_cast<int64_t>(paragraph.Lines.size());
  if (lines == 0) {
    lines = static_cast<int64_t>(nonEmptyTextLines(paragraph.Text).size());
  }
  const int64_t boxHeight = TransformBox(paragraph.Box, transform).Height;
  if (boxHeight <= 0) {
    return 0;
  }
  // The lower limit of 1 avoids a division by zero for a paragraph with neither lines nor text.
  return static_cast<double>(boxHeight) / static_cast<double>(std::max<int64_t>(1, lines));
}

void capShortParagraphEstimate(FontStyleEstimate& estimate, const ocr::OCRParagraph& paragraph,
                               double observedHeight) {
  const int64_t runes = contentRunes(paragraph.Text);
  if (runes > 8 || runes == 0 || observedHeight <= 0) {
    return;
  }
  // Before rounding, four characters at a height of 10 are capped at 13.5 and five at 16.
  const double cap = roundFontSize((runes <= 4 ? 1.35 : 1.6) * observedHeight);
  if (estimate.FontSize <= cap) {
    return;
  }
  // A size recorded earlier is kept. The second cap in normalizeLocalTypographyWithin relies on
  // this, as the outlier step has just recorded the size it replaced.
  if (estimate.InitialFontSize == 0) {
    estimate.InitialFontSize = estimate.FontSize;
  }
  estimate.FontSize = cap;
  estimate.Normalized = true;
  estimate.NormalizationReason = "short_run_glyph_height_cap";
}

bool sameTypographyContext(size_t left, size_t right,
                           const std::vector<StructuralParent>& parents) {
  // Without a parent for both positions there is nothing to tell them apart, so structure does not
  // separate them.
  if (parents.empty() || left >= parents.size() || right >= parents.size()) {
    return true;
  }
  const StructuralParent& a = parents[left];
  const StructuralParent& b = parents[right];
  if (a.ID == b.ID) {
    return true;
  }
  // Two column parents with different ids still match when they carry the same column number.
  if (a.Type == "document_column" && b.Type == "document_column") {
    return a.SourceColumn == b.SourceColumn;
  }
  if (a.Type == "local_text_region" && b.Type == "local_text_region") {
    return boxIntersectionArea(a.Bounds, b.Bounds) > 0;
  }
  return false;
}

namespace {

// The neighbour test with the two median line heights known.
bool neighbours(const ocr::OCRParagraph& left, const ocr::OCRParagraph& right,
                const CoordinateTransform& transform, double leftHeight, double rightHeight) {
  const OCRBox a = TransformBox(left.Box, transform);
  const OCRBox b = TransformBox(right.Box, transform);
  if (boxEmpty(a) || boxEmpty(b)) {
    return false;
  }
  // Taking the larger height makes the test give the same answer whichever paragraph comes first.
  const double lineHeight = std::max(leftHeight, rightHeight);
  // The distance between two intervals, 0 when they overlap or touch: 0 to 100 and 180 to 280 give
  // 80.
  auto gap = [](int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
    return std::max<int64_t>({0, b0 - a1, a0 - b1});
  };
  const int64_t vertical = gap(a.Y, boxBottom(a), b.Y, boxBottom(b));
  const int64_t horizontal = gap(a.X, boxRight(a), b.X, boxRight(b));
  // Limits are cut to whole pixels: 5 × 10.5 gives 52.
  const auto times = [&](double factor) { return static_cast<int64_t>(factor * lineHeight); };
  // At least one shared pixel row is needed, so boxes that merely touch do not count as side by
  // side.
  const bool verticalOverlap = std::min(boxBottom(a), boxBottom(b)) - std::max(a.Y, b.Y) >= 1;
  if (verticalOverlap && horizontal <= times(8)) {
    return true;
  }
  const bool horizontalOverlap = std::min(boxRight(a), boxRight(b)) - std::max(a.X, b.X) >= 1;
  // Boxes without a shared pixel column still form a column when their left edges lie within 3
  // line heights.
  const bool sameColumn = horizontalOverlap || std::llabs(a.X - b.X) <= times(3);
  return sameColumn && vertical <= times(5);
}

}  // namespace

bool typographicNeighbors(const ocr::OCRParagraph& left, const ocr::OCRParagraph& right,
                          const CoordinateTransform& transform) {
  return neighbours(left, right, transform, paragraphMedianLineHeight(left, transform),
                    paragraphMedianLineHeight(right, transform));
}

// Estimates change as the pass advances, so a later paragraph is compared with the corrected sizes
// of earlier ones. The order of the paragraphs can therefore affect the result.
void normalizeLocalTypographyWithin(const std::vector<ocr::OCRParagraph>& paragraphs,
                                    std::vector<FontStyleEstimate>& estimates,
                                    const std::vector<bool>& eligible,
                                    const CoordinateTransform& transform,
                                    const std::vector<StructuralParent>& parents) {
  const size_t count = std::min({paragraphs.size(), estimates.size(), eligible.size()});
  std::vector<double> heights(count);
  // Measured once, because the loops below compare pairs. The 0 given to an ineligible paragraph
  // keeps it out of them.
  for (size_t i = 0; i < count; ++i) {
    heights[i] = eligible[i] ? paragraphMedianLineHeight(paragraphs[i], transform) : 0;
  }
  for (size_t i = 0; i < count; ++i) {
    FontStyleEstimate& estimate = estimates[i];
    const double own = heights[i];
    if (!eligible[i] || estimate.FontSize <= 0 || own <= 0) {
      continue;
    }
    // Capped first, so that the comparison with the neighbours uses the size the text could really
    // keep.
    capShortParagraphEstimate(estimate, paragraphs[i], own);
    std::vector<double> sizes;
    for (size_t j = 0; j < count; ++j) {
      const double h = heights[j];
      // The height must be tested before the ratio, which divides by the smaller of the two.
      if (j == i || !eligible[j] || estimates[j].FontSize <= 0 || h <= 0 ||
          std::max(own, h) / std::min(own, h) > 1.35 || !sameTypographyContext(i, j, parents) ||
          !neighbours(paragraphs[i], paragraphs[j], transform, own, h)) {
        continue;
      }
      sizes.push_back(estimates[j].FontSize);
    }
    // One neighbour cannot show which of two differing sizes is the outlier.
    if (sizes.size() < 2) {
      continue;
    }
    const double local = median(std::move(sizes));
    // For a median of 20, sizes from 13 to 31 stay as they are.
    if (estimate.FontSize >= 0.65 * local && estimate.FontSize <= 1.55 * local) {
      continue;
    }
    estimate.InitialFontSize = estimate.FontSize;
    estimate.FontSize = roundFontSize(local);
    estimate.Normalized = true;
    estimate.NormalizationReason = "local_line_geometry_outlier";
    // The neighbours' median may exceed what a short text is allowed. If the cap applies, its
    // reason replaces the one just set.
    capShortParagraphEstimate(estimate, paragraphs[i], own);
  }
}

std::vector<int64_t> typographicSiblingGroups(const std::vector<ocr::OCRParagraph>& paragraphs,
                                              const std::vector<bool>& eligible,
                                              const CoordinateTransform& transform,
                                              const std::vector<StructuralParent>& parents) {
  const size_t count = std::min(paragraphs.size(), eligible.size());
  std::vector<double> heights(count);
  for (size_t i = 0; i < count; ++i) {
    heights[i] = eligible[i] ? paragraphMedianLineHeight(paragraphs[i], transform) : 0;
  }
  // Union by the smaller index, so that a group's root is its first paragraph.
  std::vector<size_t> root(count);
  std::iota(root.begin(), root.end(), size_t{0});
  auto find = [&](size_t i) {
    while (root[i] != i) {
      // Each step points the entry at its grandparent, which shortens the chain for later lookups.
      root[i] = root[root[i]];
      i = root[i];
    }
    return i;
  };
  std::vector<bool> joined(count, false);
  for (size_t i = 0; i < count; ++i) {
    for (size_t j = i + 1; j < count; ++j) {
      const double a = heights[i];
      const double b = heights[j];
      // The ratio is tested for each pair, so a chain of siblings may span a wider range than one
      // pair can.
      if (a <= 0 || b <= 0 || std::max(a, b) / std::min(a, b) > siblingLineHeightRatio ||
          !sameTypographyContext(i, j, parents) ||
          !neighbours(paragraphs[i], paragraphs[j], transform, a, b)) {
        continue;
      }
      const size_t ri = find(i);
      const size_t rj = find(j);
      root[std::max(ri, rj)] = std::min(ri, rj);
      // Marks real membership: a lone paragraph is its own root too, just like the first of a
      // group.
      joined[i] = joined[j] = true;
    }
  }
  // Sized by the paragraphs, so those beyond a shorter eligibility list keep -1.
  std::vector<int64_t> groups(paragraphs.size(), -1);
  for (size_t i = 0; i < count; ++i) {
    if (joined[i]) {
      // Looked up after all unions, since a later union can move a group to a smaller root.
      groups[i] = static_cast<int64_t>(find(i));
    }
  }
  return groups;
}

void unifySiblingEstimates(std::vector<FontStyleEstimate>& estimates,
                           const std::vector<int64_t>& groups) {
  std::map<int64_t, std::vector<double>> sizes;
  const size_t count = std::min(estimates.size(), groups.size());
  for (size_t i = 0; i < count; ++i) {
    if (groups[i] >= 0 && estimates[i].FontSize > 0) {
      sizes[groups[i]].push_back(estimates[i].FontSize);
    }
  }
  std::map<int64_t, double> medians;
  for (auto& [group, list] : sizes) {
    // Rounded before the comparison below, so a member already at the rounded size is not recorded
    // as changed.
    medians[group] = roundFontSize(median(std::move(list)));
  }
  for (size_t i = 0; i < count; ++i) {
    FontStyleEstimate& estimate = estimates[i];
    // The first two tests keep out -1 and unusable sizes, so the lookup finds a median that was
    // stored above.
    if (groups[i] < 0 || estimate.FontSize <= 0 || estimate.FontSize == medians[groups[i]]) {
      continue;
    }
    // Records the size before this step, replacing any initial size from the earlier pass.
    estimate.InitialFontSize = estimate.FontSize;
    estimate.FontSize = medians[groups[i]];
    estimate.Normalized = true;
    estimate.NormalizationReason = "local_line_geometry_outlier";
  }
}

}  // namespace quorvanta::render
