// Fixtures shared by the OCR tests: axis-aligned regions and bare words.
#pragma once

#include <string>
#include <utility>

#include "ocr/page.h"
#include "ocr/region.h"

namespace quorvanta::ocr::fixtures {

// A region whose polygon is its box, read by the latin recogniser.
inline paddleRegion Region(std::string pass, std::string text, OCRBox box, double rec, double det) {
  paddleRegion r;
  r.Pass = std::move(pass);
  r.Text = std::move(text);
  r.Box = box;
  auto x0 = static_cast<double>(box.X);
  auto y0 = static_cast<double>(box.Y);
  auto x1 = static_cast<double>(box.X + box.Width);
  auto y1 = static_cast<double>(box.Y + box.Height);
  r.Polygon = {paddlePoint{x0, y0}, paddlePoint{x1, y0}, paddlePoint{x1, y1}, paddlePoint{x0, y1}};
  r.RecognizerConfidence = rec;
  r.DetectorConfidence = det;
  r.Recognizer = "latin";
  return r;
}

inline OCRWord Word(std::string text, OCRBox box = {}, double confidence = 0) {
  OCRWord word;
  word.Text = std::move(text);
  word.Box = box;
  word.Confidence = confidence;
  return word;
}

}  // namespace quorvanta::ocr::fixtures
