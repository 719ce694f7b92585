// The mask toolkit of text removal: filling, merging, subtracting and counting masks, square
// dilation with and without constraints, the bounds of the set pixels and the 8-connected
// components of a mask.
//
// A mask is an imaging::GrayImage with its own bounds: a pixel is set when it is not 0, every
// operation here writes 255, and a read outside the bounds is unset. An empty mask (no bounds)
// stands for a missing one: it has no set pixel and takes no pixel. Whole-mask operations visit
// only the rectangle that holds the set pixels of the mask they read.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/image.h"
#include "ocr/page.h"

namespace quorvanta::cleanup {

// One 8-connected component: its pixels in the order they were discovered (breadth first from
// the first pixel in row order) and the smallest rectangle holding them.
struct maskComponent {
  std::vector<imaging::Point> pixels;
  imaging::Rect bounds;
};

// Sets every pixel of the rectangle that lies inside the mask's bounds.
void fillMaskRectangle(imaging::GrayImage& mask, const imaging::Rect& rect);
// Sets in target every pixel set in source that lies inside target's bounds.
void mergeMask(imaging::GrayImage& target, const imaging::GrayImage& source);
// A new mask with source's bounds holding the pixels set in source and not in excluded.
imaging::GrayImage subtractMask(const imaging::GrayImage& source,
                                const imaging::GrayImage& excluded);
// The number of set pixels.
int64_t countMask(const imaging::GrayImage& mask);
// A new mask with source's bounds in which every set pixel of source sets the square of side
// 2 × radius + 1 around it, clipped to the bounds; radius ≤ 0 gives an exact copy.
imaging::GrayImage dilateMask(const imaging::GrayImage& source, int radius);
// dilateMask keeping only pixels set in allowed and not set in protectedMask.
imaging::GrayImage dilateMaskConstrained(const imaging::GrayImage& source, int radius,
                                         const imaging::GrayImage& allowed,
                                         const imaging::GrayImage& protectedMask);
// The smallest rectangle holding every set pixel inside rect ∩ the mask's bounds; the zero
// rectangle when there is none.
imaging::Rect nonZeroBoundsWithin(const imaging::GrayImage& mask, const imaging::Rect& rect);
imaging::Rect nonZeroBounds(const imaging::GrayImage& mask);
// The 8-connected components of the set pixels, in the order of their first pixel in a row
// scan from the top.
std::vector<maskComponent> connectedComponents(const imaging::GrayImage& mask);
// Sets every pixel of the component that lies inside the mask's bounds.
void setComponent(imaging::GrayImage& mask, const maskComponent& component);
// Whether any pixel of the component is set in the mask.
bool componentTouchesMask(const maskComponent& component, const imaging::GrayImage& mask);
// The box holding both; right when left has no positive width or height, left when right has
// none.
ocr::OCRBox unionOCRBox(const ocr::OCRBox& left, const ocr::OCRBox& right);

// Conversions between pixel rectangles and OCR boxes.
imaging::Rect boxRect(const ocr::OCRBox& box);
ocr::OCRBox rectBox(const imaging::Rect& rect);

}  // namespace quorvanta::cleanup
