// The candidate boxes a block's translation may be set into, and the locality limits a box and
// the ink of its lines must respect: near its own source, inside its container, on its side
// of the page and off other text.
#pragma once

#include <string>
#include <vector>

#include "render/geometry.h"

namespace quorvanta::render {

struct layoutCandidate {
  OCRBox box;
  bool expanded = false;  // the box differs from the block's base box

  friend bool operator==(const layoutCandidate&, const layoutCandidate&) = default;
};

// What block placement is asked to place.
struct layoutInput {
  std::string text;
  double preferred = 0;          // preferred font size
  double ceiling = 0;            // the largest font size allowed; 0 for the usual upscale
  int64_t sourceLines = 0;       // source line count
  double sourceLineStep = 0;     // pixels; 0 for none
  std::string alignment;         // "left", "right" or "center"
  OCRBox base;                   // where the translation is anchored
  std::vector<OCRBox> occupied;  // other blocks' source text
  int64_t own = -1;              // an index into occupied to ignore
  std::vector<OCRBox> active;    // translations already placed
  int64_t imageWidth = 0;
  int64_t imageHeight = 0;
  OCRBox bounds;  // the box the text must stay inside
};

struct freeSpace {
  int64_t left = 0;
  int64_t right = 0;
  int64_t bottom = 0;
};
freeSpace freeSpaceLimits(const OCRBox& base, const std::vector<OCRBox>& occupied, int64_t own,
                          const std::vector<OCRBox>& active, int64_t imageWidth,
                          int64_t imageHeight);

// Every box clipped to the bounds; empty boxes and repeats dropped, order kept.
std::vector<layoutCandidate> constrainLayoutCandidates(const std::vector<layoutCandidate>& list,
                                                       const OCRBox& bounds);

bool localityCandidateAllowed(const OCRBox& base, const OCRBox& candidate,
                              const std::string& alignment, int64_t imageWidth, double lineHeight);
bool localityInkAllowed(const OCRBox& base, const std::vector<OCRBox>& ink,
                        const std::vector<OCRBox>& protect, int64_t imageWidth, double lineHeight);
bool hasMaterialIntersection(const OCRBox& candidate, const std::vector<OCRBox>& protect,
                             const OCRBox& base);
double boxExpansionRatio(const OCRBox& base, const OCRBox& candidate);
double layoutAnchorDisplacement(const OCRBox& base, const OCRBox& candidate,
                                const std::string& alignment);
// A base wholly in one half of the page and a box reaching into the other by more than the
// tolerance.
bool crossesDocumentMidline(const OCRBox& source, const OCRBox& placed, int64_t imageWidth,
                            int64_t tolerance);
// The x of a box of this width placed like the base by the alignment.
int64_t anchoredWidth(const OCRBox& base, int64_t width, const std::string& alignment);

}  // namespace quorvanta::render
