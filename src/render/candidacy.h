// Render candidacy (the first reason a paragraph is not drawn), the regions of source text
// that cleanup may remove, and how much a placed box covers text it must not cover.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ocr/page.h"
#include "render/document.h"
#include "render/translation_document.h"

namespace quorvanta::render {

// Empty for a candidate, else the skip reason.
std::string initialRenderCandidateReason(const ocr::OCRParagraph& paragraph,
                                         const TranslatedBlock& translation, bool found,
                                         const OCRBox& sourceBox);
bool paragraphNonSemanticOCRNoise(const ocr::OCRParagraph& paragraph);
// A translation that equals its source (case aside) and needs no drawing: numbers, very short
// texts and single words.
bool translationPassthrough(std::string_view source, std::string_view translated);

// Accepted words, else lines, else the paragraph box, in source pixels inside the picture.
std::vector<CleanupRegion> cleanupRegionsFor(const ocr::OCRParagraph& paragraph,
                                             const CoordinateTransform& transform, int64_t width,
                                             int64_t height);
void appendCleanupRegion(std::vector<CleanupRegion>& regions, const std::string& level,
                         const OCRBox& box, const CoordinateTransform& transform, int64_t width,
                         int64_t height);

// The largest share of a protected box that the placed box covers beyond what the source box
// already covered.
double newIndependentSourceOverlapRatio(const OCRBox& source, const OCRBox& placed,
                                        const std::vector<OCRBox>& protect);
// The largest overlap of the box with another, over the smaller of the two.
double maximumBoxOverlapRatio(const OCRBox& box, const std::vector<OCRBox>& others);

}  // namespace quorvanta::render
