// Reconciling the regions of overlapping detector passes (one region per piece of text, every
// dropped one recorded with the region kept instead) and separating text from detector noise.
// Confidences are fractions from 0 to 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ocr/page.h"
#include "ocr/region.h"

namespace quorvanta::ocr {

// Reasons and statuses of the page's region diagnostics.
inline constexpr std::string_view kReasonDuplicateRegion = "duplicate_detector_region";
inline constexpr std::string_view kReasonFragmentOf = "fragment_of";
inline constexpr std::string_view kReasonNoise = "non_semantic_ocr_noise";
inline constexpr std::string_view kReasonSemanticSource = "semantic_source";
inline constexpr std::string_view kStatusSuppressed = "suppressed";

// A region dropped by merging, with the region kept in its place.
struct paddleSuppressedRegion {
  paddleRegion Region;
  paddleRegion Parent;
  std::string
      Reason;  // kReasonDuplicateRegion when both read the same text, else kReasonFragmentOf
};

struct paddleMergeResult {
  std::vector<paddleRegion> Kept;
  int64_t Dropped = 0;
  std::vector<paddleSuppressedRegion> Suppressed;  // in the order merging dropped them
};

// Keeps one region per piece of text; kept plus dropped equals the input.
paddleMergeResult mergePaddleRegionsDetailed(const std::vector<paddleRegion>& regions);

struct paddleFilterResult {
  std::vector<paddleRegion> Kept;
  std::vector<paddleRegion> Rejected;
};

// Separates text from noise; both lists keep the input order.
paddleFilterResult filterNonSemanticPaddleRegions(const std::vector<paddleRegion>& regions);

// The quality order: whether a is the better region.
bool betterPaddleRegion(const paddleRegion& a, const paddleRegion& b);
// Whether the candidate should replace the matching kept region.
bool betterPaddleMatch(const paddleRegion& candidate, const paddleRegion& existing);

// "<pass>:<x>,<y>,<width>,<height>"
std::string paddleRegionReference(const paddleRegion& region);
// The region's diagnostic with this reason; FragmentOf is left for the caller.
OCRRegionDiagnostic paddleRegionDiagnostic(const paddleRegion& region, std::string_view reason);

// Text comparisons. Normalised text: white-space runs collapsed to single spaces, trimmed,
// lower-cased. Comparable text: only the letters and decimal digits, lower-cased.
std::string normalizedOCRText(std::string_view text);
std::string comparableOCRText(std::string_view text);
bool ocrTextContains(std::string_view container, std::string_view contained);
bool normalizedTextContains(std::string_view a, std::string_view b);
// The share of the shorter text's character pairs that occur in the longer one.
double fuzzyContainedOCRText(std::string_view a, std::string_view b);
// The Dice coefficient over words.
double paddleTextSimilarity(std::string_view a, std::string_view b);
// Whether a text reads like a misrecognition: a trailing "...", a lower-case letter directly
// followed by an upper-case one inside a word, or implausible runs of Latin consonants.
bool paddleLexicallyImplausible(std::string_view text);

// Neighbour tests of the noise filter, for the region at index i.
bool paddleRegionHasStrongerTextRelation(const std::vector<paddleRegion>& regions, size_t i);
bool paddleRegionHasUnstableRecognition(const std::vector<paddleRegion>& regions, size_t i);
bool paddleRegionHasEmptyDetectorCopy(const std::vector<paddleRegion>& regions, size_t i);
bool paddleSingleCharacterContext(const std::vector<paddleRegion>& regions, size_t i);

// The number of white-space separated words.
int64_t ocrWordCount(std::string_view text);

// Box helpers (integer geometry).
int64_t ocrBoxIntersectionArea(const OCRBox& a, const OCRBox& b);
double paddleBoxOverlapOverSmaller(const OCRBox& a, const OCRBox& b);
int64_t horizontalGap(const OCRBox& a, const OCRBox& b);
int64_t verticalBandDistance(const OCRBox& a, const OCRBox& b);

// Shoelace area and mean of the corners.
double paddlePolygonArea(const paddlePolygon& polygon);
paddlePoint paddlePolygonCenter(const paddlePolygon& polygon);

}  // namespace quorvanta::ocr
