/*
 * Scales OCR boxes into source pixels and clips, grows and intersects them. NewCoordinateTransform
 * derives one factor per axis, which TransformBox then applies, and ExpandBox passes its grown box
 * to ClampBox, so both follow the same clipping rule. Right and bottom edges are exclusive, and
 * clipping or intersecting that leaves no area gives the zero box.
 */
#include "render/geometry.h"

#include <algorithm>
#include <cmath>

namespace quorvanta::render {

base::Result<CoordinateTransform> NewCoordinateTransform(int64_t sourceWidth, int64_t sourceHeight,
                                                         int64_t ocrWidth, int64_t ocrHeight) {
  // The OCR sizes are divisors below, and a source size of 0 would give a factor of 0 that
  // flattens boxes to nothing.
  if (sourceWidth < 1 || sourceHeight < 1 || ocrWidth < 1 || ocrHeight < 1) {
    return base::Error("Координаты OCR не соответствуют размеру изображения");
  }
  return CoordinateTransform{
      sourceWidth,
      sourceHeight,
      ocrWidth,
      ocrHeight,
      static_cast<double>(sourceWidth) / static_cast<double>(ocrWidth),
      static_cast<double>(sourceHeight) / static_cast<double>(ocrHeight),
  };
}

OCRBox TransformBox(const OCRBox& box, const CoordinateTransform& transform) {
  // Rounding each field separately can move the far edge by a pixel: at 0.5, X 5 and Width 5
  // become 3 and 3, so the right edge is 6, while the scaled edge 10 would be 5.
  auto scale = [](int64_t value, double factor) {
    return roundToInt(static_cast<double>(value) * factor);
  };
  return {scale(box.X, transform.ScaleX), scale(box.Y, transform.ScaleY),
          scale(box.Width, transform.ScaleX), scale(box.Height, transform.ScaleY)};
}

OCRBox ClampBox(const OCRBox& box, int64_t width, int64_t height) {
  if (boxEmpty(box) || width <= 0 || height <= 0) {
    return {};
  }
  const int64_t left = std::max<int64_t>(0, box.X);
  const int64_t top = std::max<int64_t>(0, box.Y);
  const int64_t right = std::min(width, boxRight(box));
  const int64_t bottom = std::min(height, boxBottom(box));
  // Past this check 0 <= left < right <= width, and likewise vertically, so the subtractions below
  // cannot overflow.
  if (right <= left || bottom <= top) {
    return {};
  }
  return {left, top, right - left, bottom - top};
}

OCRBox ExpandBox(const OCRBox& box, CleanupPadding padding, int64_t width, int64_t height) {
  // The size grows by twice the padding because the origin moves back by one padding: X 50, Width
  // 10 and padding 4 give 46 and 18. Emptiness is judged after the growth.
  return ClampBox({saturatingSub(box.X, padding.Horizontal), saturatingSub(box.Y, padding.Vertical),
                   saturatingAdd(box.Width, saturatingMul(2, padding.Horizontal)),
                   saturatingAdd(box.Height, saturatingMul(2, padding.Vertical))},
                  width, height);
}

namespace {

// Holding each span at 0 keeps two negative spans from multiplying into a positive area.
int64_t spanOverlap(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
  return std::max<int64_t>(0, saturatingSub(std::min(a1, b1), std::max(a0, b0)));
}

}  // namespace

int64_t boxIntersectionArea(const OCRBox& a, const OCRBox& b) {
  return saturatingMul(spanOverlap(a.X, boxRight(a), b.X, boxRight(b)),
                       spanOverlap(a.Y, boxBottom(a), b.Y, boxBottom(b)));
}

OCRBox intersectBoxes(const OCRBox& a, const OCRBox& b) {
  const int64_t left = std::max(a.X, b.X);
  const int64_t top = std::max(a.Y, b.Y);
  const int64_t right = std::min(boxRight(a), boxRight(b));
  const int64_t bottom = std::min(boxBottom(a), boxBottom(b));
  if (right <= left || bottom <= top) {
    return {};
  }
  return {left, top, right - left, bottom - top};
}

}  // namespace quorvanta::render
