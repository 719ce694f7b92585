// Pictures of rendered text for the OCR tests and benchmarks.
#pragma once

#include <string>
#include <vector>

#include "translation/types.h"

namespace quorvanta::ocr::testing {

struct textLine {
  std::string Text;
  int X = 0;         // left edge of the pen
  int Baseline = 0;  // baseline y
  int PixelSize = 32;
};

// A white PNG picture of the size with the lines drawn in black with the font file.
translation::ValidatedImage renderTextPNG(const std::string& fontPath, int width, int height,
                                          const std::vector<textLine>& lines);

}  // namespace quorvanta::ocr::testing
