/*
 * Supplies rendering tests with what they draw on and feed in: plain opaque pictures, hand-made
 * OCR words and lines, and a renderer whose engine does no inpainting. inkBox goes the other way
 * and reads a drawn picture back into the box its dark pixels fill.
 */
#include "render/testing/fixtures.h"

#include <algorithm>

namespace quorvanta::render::testing {

fontCache& sharedFonts() {
  // Constructed on the first call and kept for the rest of the program, so what one test changes
  // in it the next one sees.
  static fontCache cache(regularFont());
  return cache;
}

imaging::RGBAImage solidPicture(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  imaging::RGBAImage picture = imaging::RGBAImage::New(width, height);
  for (size_t i = 0; i < picture.Pix.size(); i += 4) {
    picture.Pix[i] = r;
    picture.Pix[i + 1] = g;
    picture.Pix[i + 2] = b;
    picture.Pix[i + 3] = 255;
  }
  return picture;
}

ocr::OCRBox inkBox(const imaging::RGBAImage& picture, const ocr::OCRBox& area, uint8_t threshold) {
  // The box starts inside out, so the first dark pixel sets all four sides and an area without one
  // still has x1 <= x0.
  int64_t x0 = area.X + area.Width;
  int64_t y0 = area.Y + area.Height;
  int64_t x1 = area.X;
  int64_t y1 = area.Y;
  for (int64_t y = area.Y; y < area.Y + area.Height; ++y) {
    for (int64_t x = area.X; x < area.X + area.Width; ++x) {
      if (!picture.Bounds.Contains(static_cast<int>(x), static_cast<int>(y)) ||
          picture.At(static_cast<int>(x), static_cast<int>(y))[0] >= threshold) {
        continue;
      }
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      // The far ends are exclusive: a lone dark pixel at (5, 7) gives {5, 7, 1, 1}.
      x1 = std::max(x1, x + 1);
      y1 = std::max(y1, y + 1);
    }
  }
  if (x1 <= x0 || y1 <= y0) {
    return {};
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

std::unique_ptr<Renderer> testRenderer(const RenderConfig& config) {
  return std::make_unique<Renderer>(config, regularFont(), std::make_unique<idleEngine>());
}

ocr::OCRWord word(const std::string& text, ocr::OCRBox box) {
  ocr::OCRWord w;
  w.Text = text;
  w.Box = box;
  w.Accepted = true;
  return w;
}

ocr::OCRLine line(const std::string& id, const std::string& text, ocr::OCRBox box,
                  std::vector<ocr::OCRWord> words) {
  ocr::OCRLine l;
  l.ID = id;
  l.Text = text;
  l.Box = box;
  l.Words = std::move(words);
  return l;
}

}  // namespace quorvanta::render::testing
