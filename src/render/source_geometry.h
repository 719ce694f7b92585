// Where the source lettering of each paragraph lies, as finely as recognition allows (accepted
// words with their polygons, else lines, else the paragraph box), the measures that compare
// two such geometries, the trimming of translations that repeat the end of the paragraph
// before them, and the base box a translation is laid out from.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ocr/page.h"
#include "render/document.h"
#include "render/geometry.h"
#include "render/translation_document.h"

namespace quorvanta::render {

// One paragraph that competes for rendering.
struct renderCandidate {
  int64_t index = 0;  // position in the OCR page's paragraph list
  const ocr::OCRParagraph* paragraph = nullptr;
  TranslatedBlock translation;
  SourceTextGeometry geometry;
};

// The paragraph's geometry in source pixels, clipped to a picture of width × height.
SourceTextGeometry sourceTextGeometry(const ocr::OCRParagraph& paragraph,
                                      const CoordinateTransform& transform, int64_t width,
                                      int64_t height);

// Intersection over the smaller area (divisor at least 1), rounded to three decimals.
double smallerBoxOverlapRatio(const OCRBox& left, const OCRBox& right);
// The overlap of two geometries on their word polygons when both have some, else on their
// regions, over the smaller side, in [0, 1], rounded to three decimals.
double sourceGeometryOverlapRatio(const SourceTextGeometry& left, const SourceTextGeometry& right);

// Area of the intersection of two convex quadrilaterals (Sutherland–Hodgman clipping).
double convexPolygonIntersectionArea(const OCRPolygon& subject, const OCRPolygon& clip);
// Where the line through a and b meets the line through c and d; b for parallel lines.
OCRPoint lineIntersection(OCRPoint a, OCRPoint b, OCRPoint c, OCRPoint d);
double polygonSignedArea(const std::vector<OCRPoint>& points);
// The absolute shoelace area is above 0.5.
bool polygonValid(const OCRPolygon& polygon);

// The runs of letters and decimal digits of the lower-cased text.
std::vector<std::string> collisionTokens(std::string_view text);
// The largest k with the last k tokens of left equal to the first k tokens of right.
int64_t suffixPrefixTokenOverlap(std::string_view left, std::string_view right);
int64_t suffixPrefixTokenOverlap(const std::vector<std::string>& left,
                                 const std::vector<std::string>& right);

// The bottom edges differ by at most max(1, smaller height) ÷ 2 + 1.
bool baselineCompatible(const OCRBox& a, const OCRBox& b);
// a comes before b in reading order.
bool boxReadingOrder(const OCRBox& a, const OCRBox& b);

// Cuts from the start of a later translation the words that repeat the end of the earlier
// one, where OCR split one sentence into two paragraphs; returns the indices it trimmed.
std::set<int64_t> normalizeCandidateContinuations(std::vector<renderCandidate>& candidates);

// The box a translation is laid out from: the bounds, or its largest line (or region) that
// touches no protected box, or the bounds shaved of a protected strip at the top or bottom.
OCRBox safeTranslationBase(const SourceTextGeometry& geometry, const std::vector<OCRBox>& protect);

}  // namespace quorvanta::render
