// Block fitting and placement: the box and size a block's translation is set in, preferring
// the source box at the preferred size, then a modestly grown box, smaller sizes down to a
// floor, the configured minimum, and last a locality-preserving fallback; lines never cover
// other blocks' source text or translations already placed.
#pragma once

#include <string>
#include <vector>

#include "render/candidates.h"
#include "render/layout.h"
#include "render/text.h"

namespace quorvanta::render {

// A box, the fit of the text in it, and the fit's lines positioned in the box exactly as they
// were checked against the other blocks and the locality limits (with the vertical alignment
// and paddings of that check), so that they are drawn where they were checked.
struct blockLayout {
  OCRBox box;
  TextFitResult fit;
  std::vector<RenderLineLayout> lines;
  std::string verticalAlign;
};

// The box a fit's lines are positioned in: for the vertical alignment "middle", the candidate
// box cut to the text's height and centred on the base (the source) as far as the candidate
// allows, so that a box grown downward to hold more lines does not move a single line off its
// source; the candidate box itself otherwise.
OCRBox centringBox(const OCRBox& box, const OCRBox& base, const TextFitResult& fit,
                   const std::string& verticalAlign);

// Sets the placement fields of a fit (ratios, flags, score, reason) for the candidate box.
void decorateLayoutResult(TextFitResult& result, double preferred, int64_t sourceLines,
                          double sourceLineStep, const std::string& alignment, const OCRBox& base,
                          const layoutCandidate& candidate, bool emergency);
// Lower is better: size change, line count change, line step change, growth and movement.
double scoreLayout(const TextFitResult& result, double preferred, int64_t sourceLines,
                   double sourceLineStep, bool emergency);
std::vector<OCRBox> boxesWithoutIndex(const std::vector<OCRBox>& boxes, int64_t index);
// The ink boxes of positioned lines: (x, baseline − ascent, width, line height) of each line
// wider than 0.
std::vector<OCRBox> renderedLineRegions(const std::vector<RenderLineLayout>& lines, int64_t ascent,
                                        int64_t lineHeight);
// Some box of one list meets some box of the other.
bool intersectsRegionSets(const std::vector<OCRBox>& a, const std::vector<OCRBox>& b);

}  // namespace quorvanta::render
