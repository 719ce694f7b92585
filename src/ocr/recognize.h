// Text-line recognition helpers: straightening a region into an upright crop, the recogniser
// input, greedy CTC decoding, the script fit of a reading, and polygon intersection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ocr/config.h"
#include "ocr/detect.h"
#include "ocr/region.h"

namespace quorvanta::ocr {

paddlePoint bilinearQuad(const paddlePolygon& corners, double u, double v);

// The width and height of the region's upright crop, before and after the quarter turn of a
// crop more than one and a half times as tall as wide.
struct cropSize {
  int Width = 0;
  int Height = 0;
  bool Turned = false;
};
cropSize rectifiedSize(const paddleRegion& region);

// The region's upright crop (bounds from (0, 0)); a crop more than one and a half times as
// tall as wide is turned a quarter turn clockwise.
imaging::RGBAImage rectifyRegion(const imaging::RGBAImage& page, const paddleRegion& region);
// The same into `crop`, reusing its memory; `unturned` holds a tall crop before its turn.
void rectifyRegionInto(const imaging::RGBAImage& page, const paddleRegion& region,
                       imaging::RGBAImage& crop, imaging::RGBAImage& unturned);
imaging::RGBAImage rotateCrop(const imaging::RGBAImage& crop);

// The recogniser input width of a crop: its width at the input height, at least `Width` and at
// most the family's largest width.
int recognizerInputWidth(int cropWidth, int cropHeight, const recognizerConfig& config);

// Writes the crop's input into `slot`: planes blue, green, red of Height x its input width
// values; the columns right of the crop (the crop being narrower than `Width`) are 0.
void writeRecognizerInput(const imaging::RGBAImage& crop, const recognizerConfig& config,
                          float* slot);

// A recognition worker's memory, kept from one region to the next: the crop, before its turn,
// and the recogniser input.
struct recognitionBuffers {
  imaging::RGBAImage Crop, Unturned;
  std::vector<float> Input;
};

struct recognizerInputData {
  std::vector<float> Data;  // planes blue, green, red of Height x Width
  int Width = 0;
};

recognizerInputData recognizerInput(const imaging::RGBAImage& crop, const recognizerConfig& config);

// The order in which the regions of a recognition are read: the indices of their input widths,
// widest first (equal widths in their order), so that the inferences that end last, running
// beside each other, are short. Each region is read by an inference of its own: several crops in
// one inference (padded to the widest) would cost more a region on one thread and change the
// texts read, the recogniser's attention spanning the padding.
std::vector<size_t> recognitionOrder(const std::vector<int>& widths);

// Where one emitted character of a reading stands: its bytes in the text and the first and last
// time step of its run.
struct ctcCharacter {
  size_t Begin = 0;
  size_t End = 0;
  int64_t First = 0;
  int64_t Last = 0;
};

struct ctcReading {
  std::string Text;
  double Confidence = 0;                 // mean probability of the emitted characters
  std::vector<ctcCharacter> Characters;  // in the order of the text
};

// The index of the first of the largest of the n values (n > 0), as std::max_element gives it.
int64_t firstLargest(const float* values, int64_t n);

// Greedy CTC decoding of steps x classes values; class 0 is the blank.
ctcReading ctcDecode(const float* values, int64_t steps, int64_t classes,
                     const std::vector<std::string>& dictionary);

// Puts a word break (a space) into the decoded reading between two Latin letters or digits
// (ASCII, and Latin letters with diacritics) that the recogniser read run together: where the
// steps between them are clearly wider than the line's own letter spacing there and the
// recogniser gives the space (class spaceClass) some probability over those steps. The
// recogniser, trained mostly on Chinese, emits far fewer spaces than English has. Nothing else
// changes: the characters and the confidence stay as decoded, and no break goes beside any other
// character (Chinese text gets none).
void breakWords(ctcReading& reading, const float* values, int64_t steps, int64_t classes,
                int64_t spaceClass);

// The class of the dictionary's space (its last entry, which the configuration appends), or 0
// when it has none.
int64_t spaceClass(const std::vector<std::string>& dictionary);

// 0.35 to 1: how well the letters of the text belong to the family's scripts (0.5 without
// letters).
double scriptCompatibility(std::string_view text, std::string_view family);

// The area of the subject polygon inside the convex clip polygon.
double polygonIntersectionArea(const paddlePolygon& subject, const paddlePolygon& clip);
// Where the line through c and d cuts the line through a and b (b for parallel lines).
paddlePoint lineIntersection(paddlePoint a, paddlePoint b, paddlePoint c, paddlePoint d);

}  // namespace quorvanta::ocr
