// Synthetic pages for the rendering tests and benchmarks: paragraphs drawn with the typesetting
// font onto a plain picture, with the OCR page that a recogniser would give for them (word
// boxes from the glyph ink, lines and paragraphs around them).
#pragma once

#include <string>
#include <vector>

#include "imaging/image.h"
#include "ocr/page.h"
#include "render/document.h"
#include "render/font.h"

namespace quorvanta::render::testing {

struct pageParagraph {
  std::string id;  // "p1-b1-par<n>" when empty
  std::vector<std::string> lines;
  int64_t x = 0;  // left end of the pen
  int64_t y = 0;  // top of the first line
  double size = 16;
  RenderColor colour{0, 0, 0, 255};
  double confidence = 95;
};

struct syntheticPage {
  imaging::RGBAImage picture;
  ocr::OCRPage page;
};

// Draws the paragraphs (lines 1.3 sizes apart) on a picture of one colour and describes them.
syntheticPage drawPage(fontCache& fonts, int width, int height, RenderColor background,
                       const std::vector<pageParagraph>& paragraphs);

}  // namespace quorvanta::render::testing
