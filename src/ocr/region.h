// Records shared by text detection, line recognition, region merging and the page pipeline.
#pragma once

#include <array>
#include <string>

#include "ocr/page.h"

namespace quorvanta::ocr {

// A position in pixels.
struct paddlePoint {
  double X = 0;
  double Y = 0;
};

// The four corners of a detected region: the first to the second runs along the text, the
// first to the fourth across it.
using paddlePolygon = std::array<paddlePoint, 4>;

// One text line found by the detector, in page coordinates. Detection fills Polygon, Box and
// DetectorConfidence; the pipeline sets Pass, then Text, RecognizerConfidence and Recognizer.
struct paddleRegion {
  paddlePolygon Polygon{};
  OCRBox Box;                       // integer box around Polygon, clipped to the page
  double DetectorConfidence = 0;    // 0 to 1
  double RecognizerConfidence = 0;  // 0 to 1
  std::string Text;
  std::string Recognizer;  // family name: "latin", "eslav", "cjk", "korean" or "arabic"
  std::string Pass;        // "full" or "tile-%02d"
};

// The geometry of one detector pass.
struct detectorTransform {
  int SourceWidth = 0;  // size of the picture or tile given to the pass
  int SourceHeight = 0;
  int InputWidth = 0;  // detector input size
  int InputHeight = 0;
  double ScaleX = 0;  // input size divided by source size, per axis
  double ScaleY = 0;
  double PaddingLeft = 0;  // always 0: the detector pads nothing
  double PaddingTop = 0;
  double OffsetX = 0;  // the tile's top-left corner in the page; 0 for the whole picture
  double OffsetY = 0;
  int OriginalWidth = 0;  // page size; 0 or less means the source size is the page size
  int OriginalHeight = 0;
};

}  // namespace quorvanta::ocr
