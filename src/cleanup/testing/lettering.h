// Pictures with real lettering for the text-removal tests and benchmarks: text is rasterised
// with FreeType into a coverage mask (so the tests know every glyph pixel) and painted over
// flat or gradient backgrounds, frames and rules.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/image.h"
#include "ocr/page.h"
#include "render/document.h"

namespace quorvanta::cleanup::testing {

using rgba = std::array<uint8_t, 4>;

struct drawnText {
  imaging::GrayImage coverage;         // glyph coverage 0 to 255, with the picture's bounds
  std::vector<ocr::OCRBox> wordBoxes;  // ink box of every space-separated word
  ocr::OCRBox lineBox;                 // ink box of the whole line
};

// Rasterises one line of text with its pen starting at x on the baseline, at a pixel size,
// with the font at fontPath (the tests use a Debian font).
drawnText drawText(const std::string& fontPath, const imaging::Rect& bounds,
                   const std::string& text, int x, int baseline, int pixelSize);

// Blends the colour over the picture by the coverage.
void paintCoverage(imaging::RGBAImage& picture, const imaging::GrayImage& coverage,
                   const rgba& color);
// Fills a rectangle with a colour.
void fillRect(imaging::RGBAImage& picture, const imaging::Rect& rect, const rgba& color);
// Fills a rectangle with a left-to-right gradient between two colours.
void fillGradient(imaging::RGBAImage& picture, const imaging::Rect& rect, const rgba& from,
                  const rgba& to);

// A block as planning makes it over lettering drawn into the picture, in cleanup mode "solid"
// or "neural": word regions from the words' ink boxes (grown by two pixels, as OCR boxes are),
// colours sampled from the picture.
render::RenderBlock plannedBlock(const imaging::RGBAImage& picture, const std::string& id,
                                 const drawnText& text, std::string_view mode);

}  // namespace quorvanta::cleanup::testing
