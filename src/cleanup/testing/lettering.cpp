/*
 * Draws text whose ink is known exactly and builds a render block around it. drawText comes first:
 * paintCoverage takes its coverage and plannedBlock its word boxes. Backgrounds from fillRect or
 * fillGradient must be laid before paintCoverage, as they overwrite pixels, and plannedBlock must
 * come after all painting, since it samples its colours from the finished picture. The painting
 * functions clip to the picture, so shapes may overhang it.
 */
#include "cleanup/testing/lettering.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/format.h"
#include "cleanup/mask.h"
#include "render/color.h"
#include "render/geometry.h"

namespace quorvanta::cleanup::testing {

using imaging::GrayImage;
using imaging::Rect;
using imaging::RGBAImage;

drawnText drawText(const std::string& fontPath, const Rect& bounds, const std::string& text, int x,
                   int baseline, int pixelSize) {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  if (FT_Init_FreeType(&library) != 0 || FT_New_Face(library, fontPath.c_str(), 0, &face) != 0) {
    throw std::runtime_error("cannot load font " + fontPath);
  }
  FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixelSize));
  drawnText out;
  out.coverage = GrayImage::New(bounds);
  Rect word;
  Rect line;
  int pen = x;
  // The loop runs one step past the end and treats that position as a space, which closes the last
  // word: the five bytes of "ab cd" take a sixth step that stores the box of "cd". Repeated spaces
  // store nothing, because the word box is then empty.
  for (size_t pos = 0; pos <= text.size();) {
    size_t size = 1;
    char32_t rune = pos < text.size() ? base::DecodeRune(text, pos, &size) : U' ';
    pos += size;
    if (rune == U' ') {
      if (!word.Empty()) {
        out.wordBoxes.push_back(rectBox(word));
      }
      word = Rect{};
    }
    if (FT_Load_Char(face, rune, FT_LOAD_RENDER) != 0) {
      // The position has already moved on, so a character that cannot be loaded is skipped without
      // moving the pen.
      continue;
    }
    const FT_GlyphSlot glyph = face->glyph;
    const FT_Bitmap& bitmap = glyph->bitmap;
    for (unsigned row = 0; row < bitmap.rows; ++row) {
      // FreeType measures bitmap_top upwards from the baseline while picture rows run downwards:
      // with the baseline at 50 and a top of 12, the first row lands on y = 38.
      int y = baseline - glyph->bitmap_top + static_cast<int>(row);
      for (unsigned col = 0; col < bitmap.width; ++col) {
        int px = pen + glyph->bitmap_left + static_cast<int>(col);
        uint8_t value = bitmap.buffer[row * bitmap.pitch + col];
        if (value == 0 || !bounds.Contains(px, y)) {
          continue;
        }
        // Where neighbouring glyphs overlap, the stronger coverage stays, so a faint edge cannot
        // thin a stroke already drawn.
        out.coverage.Set(px, y, std::max(out.coverage.Get(px, y), value));
        word = word.Union(Rect{px, y, px + 1, y + 1});
        line = line.Union(Rect{px, y, px + 1, y + 1});
      }
    }
    // The advance is in 64ths of a pixel, and the shift drops the fraction: 650 becomes 10.
    pen += static_cast<int>(glyph->advance.x >> 6);
  }
  out.lineBox = rectBox(line);
  FT_Done_Face(face);
  FT_Done_FreeType(library);
  return out;
}

void paintCoverage(RGBAImage& picture, const GrayImage& coverage, const rgba& color) {
  Rect r = picture.Bounds.Intersect(coverage.Bounds);
  for (int y = r.MinY; y < r.MaxY; y++) {
    for (int x = r.MinX; x < r.MaxX; x++) {
      int a = coverage.Get(x, y);
      if (a == 0) {
        continue;
      }
      uint8_t* p = picture.At(x, y);
      for (int c = 0; c < 3; c++) {
        // Adding 127 rounds to the nearest value: black at coverage 128 over 255 gives (255 * 127
        // + 127) / 255 = 127. Full coverage gives the colour exactly.
        p[c] = static_cast<uint8_t>((color[c] * a + p[c] * (255 - a) + 127) / 255);
      }
      p[3] = 255;
    }
  }
}

void fillRect(RGBAImage& picture, const Rect& rect, const rgba& color) {
  Rect r = picture.Bounds.Intersect(rect);
  for (int y = r.MinY; y < r.MaxY; y++) {
    for (int x = r.MinX; x < r.MaxX; x++) {
      std::copy(color.begin(), color.end(), picture.At(x, y));
    }
  }
}

void fillGradient(RGBAImage& picture, const Rect& rect, const rgba& from, const rgba& to) {
  Rect r = picture.Bounds.Intersect(rect);
  for (int x = r.MinX; x < r.MaxX; x++) {
    // The ramp runs over the clipped rectangle, so both end colours show even when the rectangle
    // overhangs the picture. Dividing by the width less one puts the second colour on the last
    // column; a single column takes the first.
    double t = r.Width() > 1 ? static_cast<double>(x - r.MinX) / (r.Width() - 1) : 0;
    rgba c;
    for (int i = 0; i < 4; i++) {
      c[i] = static_cast<uint8_t>(std::lround(from[i] + (to[i] - from[i]) * t));
    }
    fillRect(picture, Rect{x, r.MinY, x + 1, r.MaxY}, c);
  }
}

render::RenderBlock plannedBlock(const RGBAImage& picture, const std::string& id,
                                 const drawnText& text, std::string_view mode) {
  render::RenderBlock block;
  block.ID = id;
  block.CleanupMode = std::string(mode);
  block.CleanupSafe = true;
  block.CleanupSafetyKnown = true;
  block.Status = "renderable";
  block.SourceGeometry.ID = id;
  block.SourceGeometry.Level = "word";
  for (const ocr::OCRBox& word : text.wordBoxes) {
    ocr::OCRBox box{word.X - 2, word.Y - 2, word.Width + 4, word.Height + 4};
    block.CleanupRegions.push_back({"word", box, box.Height});
    block.SourceGeometry.Regions.push_back(box);
    block.SourceBox = unionOCRBox(block.SourceBox, box);
  }
  block.SourceGeometry.Bounds = block.SourceBox;
  block.CleanupBox = render::ExpandBox(block.SourceBox, {4, 3}, picture.Width(), picture.Height());
  auto background = render::SampleLetteringBackground(base::Context::Background(), picture,
                                                      block.CleanupBox, 16, 16, 4096);
  if (!background.ok()) {
    throw std::runtime_error("sample background: " + background.error().Message());
  }
  block.Background = background->Color;
  // The foreground is sampled against block.Background, so the background has to be found and
  // stored first.
  auto foreground = render::SampleForeground(base::Context::Background(), picture, block.SourceBox,
                                             block.Background);
  if (!foreground.ok()) {
    throw std::runtime_error("sample foreground: " + foreground.error().Message());
  }
  block.Foreground = *foreground;
  return block;
}

}  // namespace quorvanta::cleanup::testing
