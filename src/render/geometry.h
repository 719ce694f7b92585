// Box helpers of the renderer: every OCR box is mapped into source pixels before use, and every
// box that reads or writes pixels is clipped to the picture first. Box edges are computed with
// saturating arithmetic, so boxes as wide as any width can be compared without overflow.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/result.h"
#include "ocr/page.h"

namespace quorvanta::render {

using ocr::OCRBox;
using ocr::OCRPoint;
using ocr::OCRPolygon;

// The mapping from the picture OCR worked on to the decoded source picture.
struct CoordinateTransform {
  int64_t SourceWidth = 0;
  int64_t SourceHeight = 0;
  int64_t OCRWidth = 0;
  int64_t OCRHeight = 0;
  double ScaleX = 0;
  double ScaleY = 0;

  friend bool operator==(const CoordinateTransform&, const CoordinateTransform&) = default;
};

// How far ExpandBox grows a box on each side.
struct CleanupPadding {
  int64_t Horizontal = 0;
  int64_t Vertical = 0;
};

// The padding of a block's cleanup box.
inline constexpr int64_t cleanupPaddingHorizontal = 4;
inline constexpr int64_t cleanupPaddingVertical = 3;

// Fails with "Координаты OCR не соответствуют размеру изображения" when a size is below 1.
base::Result<CoordinateTransform> NewCoordinateTransform(int64_t sourceWidth, int64_t sourceHeight,
                                                         int64_t ocrWidth, int64_t ocrHeight);

// The box in source pixels; each of x, y, width and height is scaled and rounded on its own,
// halves away from zero. Not clipped.
OCRBox TransformBox(const OCRBox& box, const CoordinateTransform& transform);

// The part of the box inside a picture of this size, or the zero box.
OCRBox ClampBox(const OCRBox& box, int64_t width, int64_t height);

// The box grown by the padding on each side and clipped to the picture.
OCRBox ExpandBox(const OCRBox& box, CleanupPadding padding, int64_t width, int64_t height);

// a + b, held at the limits of int64_t instead of overflowing.
inline int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}
inline int64_t saturatingSub(int64_t a, int64_t b) {
  int64_t diff = 0;
  if (__builtin_sub_overflow(a, b, &diff)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return diff;
}
inline int64_t saturatingMul(int64_t a, int64_t b) {
  int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max();
  }
  return product;
}

// The value rounded to the nearest integer, halves away from zero, held inside the range of
// int64_t (not-a-number gives 0).
inline int64_t roundToInt(double value) {
  if (!(value == value)) {
    return 0;
  }
  constexpr double kLimit = 9.2e18;
  return static_cast<int64_t>(std::round(std::clamp(value, -kLimit, kLimit)));
}

// The exclusive right and bottom edges.
inline int64_t boxRight(const OCRBox& box) { return saturatingAdd(box.X, box.Width); }
inline int64_t boxBottom(const OCRBox& box) { return saturatingAdd(box.Y, box.Height); }
// A box without width or height.
inline bool boxEmpty(const OCRBox& box) { return box.Width <= 0 || box.Height <= 0; }
// Width × height, 0 for an empty box.
inline int64_t boxArea(const OCRBox& box) {
  return boxEmpty(box) ? 0 : saturatingMul(box.Width, box.Height);
}

// Width of the overlap of the horizontal spans times height of the overlap of the vertical
// spans, each taken as 0 when negative.
int64_t boxIntersectionArea(const OCRBox& a, const OCRBox& b);

// The smallest box that holds all boxes; the zero box for none.
inline OCRBox unionOCRBoxes(const std::vector<OCRBox>& boxes) { return ocr::unionBoxes(boxes); }

// The intersection of two boxes, or the zero box when it is empty.
OCRBox intersectBoxes(const OCRBox& a, const OCRBox& b);

}  // namespace quorvanta::render
