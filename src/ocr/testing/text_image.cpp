/*
 * Draws lines of text into an 8-bit grey buffer with FreeType, then encodes the buffer in memory
 * as a PNG with libpng. The buffer starts white, glyphs darken it as a pen moves right along the
 * baseline, and pixels beyond the edges are dropped. A font or encoding failure throws
 * std::runtime_error.
 */
#include "ocr/testing/text_image.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "base/format.h"

namespace quorvanta::ocr::testing {

translation::ValidatedImage renderTextPNG(const std::string& fontPath, int width, int height,
                                          const std::vector<textLine>& lines) {
  std::vector<uint8_t> gray(static_cast<size_t>(width) * height, 255);
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  if (FT_Init_FreeType(&library) != 0 || FT_New_Face(library, fontPath.c_str(), 0, &face) != 0) {
    throw std::runtime_error("cannot load font " + fontPath);
  }
  for (const textLine& line : lines) {
    FT_Set_Pixel_Sizes(face, 0, line.PixelSize);
    int pen = line.X;
    for (size_t pos = 0; pos < line.Text.size();) {
      size_t size = 1;
      char32_t rune = base::DecodeRune(line.Text, pos, &size);
      pos += size;
      if (FT_Load_Char(face, rune, FT_LOAD_RENDER) != 0) {
        continue;
      }
      const FT_GlyphSlot glyph = face->glyph;
      const FT_Bitmap& bitmap = glyph->bitmap;
      for (unsigned row = 0; row < bitmap.rows; ++row) {
        // bitmap_top counts upwards from the baseline while y grows downwards: with baseline 40
        // and top 24, row 0 lands on y 16.
        int y = line.Baseline - glyph->bitmap_top + static_cast<int>(row);
        for (unsigned col = 0; col < bitmap.width; ++col) {
          int x = pen + glyph->bitmap_left + static_cast<int>(col);
          if (x < 0 || y < 0 || x >= width || y >= height) {
            continue;
          }
          uint8_t coverage = bitmap.buffer[row * bitmap.pitch + col];
          uint8_t& out = gray[static_cast<size_t>(y) * width + x];
          // Keeps the darker value where glyph bitmaps overlap: coverage 200 gives 55, which
          // leaves a pixel already at 30 unchanged.
          out = std::min<uint8_t>(out, static_cast<uint8_t>(255 - coverage));
        }
      }
      // The advance is in 64ths of a pixel, so 1290 moves the pen 20 whole pixels.
      pen += static_cast<int>(glyph->advance.x >> 6);
    }
  }
  FT_Done_Face(face);
  FT_Done_FreeType(library);

  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(width);
  png.height = static_cast<png_uint_32>(height);
  png.format = PNG_FORMAT_GRAY;
  png_alloc_size_t bytes = 0;
  // With no output buffer libpng only reports the size needed; the second call writes and sets
  // bytes to the length used.
  if (png_image_write_to_memory(&png, nullptr, &bytes, 0, gray.data(), 0, nullptr) == 0) {
    throw std::runtime_error(png.message);
  }
  translation::ValidatedImage image;
  image.Data.resize(bytes);
  if (png_image_write_to_memory(&png, image.Data.data(), &bytes, 0, gray.data(), 0, nullptr) == 0) {
    throw std::runtime_error(png.message);
  }
  image.Data.resize(bytes);
  image.MediaType = "image/png";
  image.ByteLength = static_cast<int64_t>(bytes);
  image.Width = width;
  image.Height = height;
  return image;
}

}  // namespace quorvanta::ocr::testing
