// Duplicated and overlapping OCR paragraphs: every pair of render candidates is classified,
// the worse member of a duplicate or contained-fragment pair is dropped, and every pair whose
// boxes meet is reported.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render/document.h"
#include "render/source_geometry.h"

namespace quorvanta::render {

struct collisionResolution {
  std::string reason;              // "duplicate_ocr_detection" or "contained_ocr_fragment"
  CollisionDiagnostic diagnostic;  // the loser's copy
};

// Letters and decimal digits only, lower-cased, as code points.
std::u32string normalizedCollisionText(std::string_view text);
// Similarity of two texts from their word tokens and normalised texts, in [0, 1].
double collisionTextSimilarity(std::string_view left, std::string_view right);
// Dice coefficient of the character bigrams of two normalised texts.
double collisionNGramSimilarity(const std::u32string& left, const std::u32string& right);
int64_t meaningfulTextLength(std::string_view text);
int64_t meaningfulTokenCount(std::string_view text);
double boxIoU(const OCRBox& left, const OCRBox& right);
double normalizedCenterDistance(const OCRBox& left, const OCRBox& right);

// left ranks before right (more text, more tokens, accepted words, larger area, finer
// geometry, higher confidences, then the smaller id).
bool betterRenderCandidate(const renderCandidate& left, const renderCandidate& right);
// The diagnostic of the pair (left better ranked) and whether right is to be dropped.
std::pair<CollisionDiagnostic, bool> classifySourceCollision(const renderCandidate& left,
                                                             const renderCandidate& right);

struct collisionOutcome {
  std::map<int64_t, collisionResolution> rejected;  // by candidate index
  std::vector<CollisionDiagnostic> diagnostics;
};
collisionOutcome resolveSourceCollisions(const std::vector<renderCandidate>& candidates);

}  // namespace quorvanta::render
