// Typography normalisation: short texts are capped by their line height, and a font estimate
// far from the median of its typographic neighbours (nearby paragraphs of one structural
// context with comparable line heights) takes that median. Changes are recorded in the
// estimates themselves.
#pragma once

#include <vector>

#include "ocr/page.h"
#include "render/document.h"
#include "render/typography.h"

namespace quorvanta::render {

// Changes the estimates of the eligible paragraphs in place.
void normalizeLocalTypographyWithin(const std::vector<ocr::OCRParagraph>& paragraphs,
                                    std::vector<FontStyleEstimate>& estimates,
                                    const std::vector<bool>& eligible,
                                    const CoordinateTransform& transform,
                                    const std::vector<StructuralParent>& parents);

// Caps a text of at most 8 characters (spaces aside) at 1.35 or 1.6 × the observed height.
void capShortParagraphEstimate(FontStyleEstimate& estimate, const ocr::OCRParagraph& paragraph,
                               double observedHeight);
// The median of the paragraph's line heights in source pixels, or its box height per line; 0
// without a usable height.
double paragraphMedianLineHeight(const ocr::OCRParagraph& paragraph,
                                 const CoordinateTransform& transform);
bool sameTypographyContext(size_t left, size_t right, const std::vector<StructuralParent>& parents);
bool typographicNeighbors(const ocr::OCRParagraph& left, const ocr::OCRParagraph& right,
                          const CoordinateTransform& transform);

// Siblings are eligible paragraphs of one typographic context that are typographic neighbours
// and whose median line heights lie within this ratio of each other: the labels of one list or
// row, set at one size in the source.
constexpr double siblingLineHeightRatio = 1.15;
// The sibling groups, siblings of siblings included: for each paragraph the index of its group
// (the position of the group's first paragraph), or -1 when it has no sibling or is not
// eligible.
std::vector<int64_t> typographicSiblingGroups(const std::vector<ocr::OCRParagraph>& paragraphs,
                                              const std::vector<bool>& eligible,
                                              const CoordinateTransform& transform,
                                              const std::vector<StructuralParent>& parents);
// Every member of a sibling group takes the median of the group's sizes, recorded as a change
// of normalisation; run after normalizeLocalTypographyWithin.
void unifySiblingEstimates(std::vector<FontStyleEstimate>& estimates,
                           const std::vector<int64_t>& groups);

}  // namespace quorvanta::render
