// Structural parents: for every paragraph the container that bounds its translation: a frame
// drawn around it (found on a luminance edge map), else its half of a two-column page, else a
// local region around it. Also the test for a one-line paragraph split off the sentence above.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "imaging/image.h"
#include "ocr/page.h"
#include "render/document.h"

namespace quorvanta::render {

// Prefix counts of edge pixels along every row and every column of a picture.
class structuralEdgeMap {
 public:
  explicit structuralEdgeMap(const imaging::RGBAImage& picture);

  [[nodiscard]] int64_t width() const { return width_; }
  [[nodiscard]] int64_t height() const { return height_; }
  // Horizontal-edge pixels of row y in columns [x0, x1); vertical-edge pixels of column x in
  // rows [y0, y1). The spans must lie inside the picture.
  [[nodiscard]] int64_t rowEdges(int64_t y, int64_t x0, int64_t x1) const;
  [[nodiscard]] int64_t columnEdges(int64_t x, int64_t y0, int64_t y1) const;

 private:
  int64_t width_ = 0;
  int64_t height_ = 0;
  // Counts fit 16 bits for pictures up to 65535 pixels a side, which halves the map.
  bool wide_ = false;
  std::vector<uint16_t> horizontal16_;
  std::vector<uint16_t> vertical16_;
  std::vector<uint32_t> horizontal32_;
  std::vector<uint32_t> vertical32_;
};

structuralEdgeMap newStructuralEdgeMap(const imaging::RGBAImage& picture);

// The luminance 0..255 that edges are measured on.
int structuralLuminance(const uint8_t* rgba);

// The first row from start towards limit whose edge share over [x0, x1) is at least 0.62, or
// −1; findVertical is the same for columns over [y0, y1).
int64_t findHorizontal(const structuralEdgeMap& edges, int64_t start, int64_t limit, int64_t step,
                       int64_t x0, int64_t x1);
int64_t findVertical(const structuralEdgeMap& edges, int64_t start, int64_t limit, int64_t step,
                     int64_t y0, int64_t y1);

// The frame around the box, border lines included, unless it is the picture's own border.
std::pair<OCRBox, bool> enclosingRectangle(const structuralEdgeMap& edges, const OCRBox& base,
                                           int64_t lineHeight);
std::string classifyStructuralRectangle(size_t own, const OCRBox& bounds, int64_t lineHeight,
                                        const std::vector<ocr::OCRParagraph>& paragraphs,
                                        const std::vector<SourceTextGeometry>& geometries);
struct documentColumn {
  OCRBox box;
  int64_t column = 0;  // 1 left, 2 right
  bool found = false;
};
documentColumn inferDocumentColumn(const OCRBox& base,
                                   const std::vector<SourceTextGeometry>& geometries, int64_t width,
                                   int64_t height);

StructuralParent newStructuralParent(const std::string& type, const OCRBox& bounds,
                                     const std::string& detection, int64_t width, int64_t height);

// One parent per geometry, in order.
std::vector<StructuralParent> inferStructuralParents(
    const imaging::RGBAImage& picture, const std::vector<ocr::OCRParagraph>& paragraphs,
    const std::vector<SourceTextGeometry>& geometries);

// The part of the box's area outside the bounds.
int64_t containmentViolationPixels(const OCRBox& box, const OCRBox& bounds);
// For a framed parent: the box leaves it or comes within its border margin.
bool overlapsContainerBorder(const OCRBox& box, const StructuralParent& parent);
// Paragraph own is a one-line continuation of the sentence in the paragraph before it.
bool detachedPaddleContinuation(const std::vector<ocr::OCRParagraph>& paragraphs, size_t own);

}  // namespace quorvanta::render
