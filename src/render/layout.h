// Layout helpers shared by planning and placement: the alignment of a block from its source
// lines, the positions of set lines inside a box, the source-layout figures of a block and
// two box-overlap tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ocr/page.h"
#include "render/document.h"
#include "render/geometry.h"
#include "render/text.h"

namespace quorvanta::render {

// The lines of the fit placed in the box: baselines from the top (or centred for "middle"),
// left ends by the alignment ("left" for any unknown value).
std::vector<RenderLineLayout> positionTextLines(const TextFitResult& fit, const OCRBox& box,
                                                const std::string& alignment,
                                                const std::string& verticalAlign,
                                                int64_t horizontalPadding, int64_t verticalPadding);

// (horizontal, vertical) alignment from the source lines inside the container.
std::pair<std::string, std::string> chooseAlignment(const ocr::OCRParagraph& paragraph,
                                                    const CoordinateTransform& transform,
                                                    const OCRBox& container);

struct sourceLayout {
  std::vector<SourceWordLayout> words;
  std::vector<SourceLineLayout> lines;
  std::vector<int64_t> heights;
  std::vector<int64_t> widths;
  std::vector<int64_t> gaps;
};
sourceLayout sourceLayoutDiagnostics(const ocr::OCRParagraph& paragraph,
                                     const CoordinateTransform& transform);

// Maximum − minimum; 0 for none.
double valueSpread(const std::vector<double>& values);
// The median height, rounded half away from zero; only for at least one box.
int64_t medianBoxHeight(const std::vector<OCRBox>& boxes);

// Some box other than boxes[own] covers at least 35 % of the smaller of it and the candidate.
bool hasAmbiguousOverlap(const OCRBox& candidate, const std::vector<OCRBox>& boxes, int64_t own);
// The box overlaps some box of the list by at least one pixel in each direction.
bool intersectsAny(const OCRBox& box, const std::vector<OCRBox>& boxes);

}  // namespace quorvanta::render
