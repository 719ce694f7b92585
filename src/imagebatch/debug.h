// Drawing of the debug pictures: outlines, lines and small labels in a 3 x 5 bitmap font, set
// pixel by pixel (never blended) and clipped to the picture.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "imaging/image.h"
#include "ocr/page.h"

namespace quorvanta::imagebatch {

struct debugColor {
  uint8_t R = 0;
  uint8_t G = 0;
  uint8_t B = 0;
  uint8_t A = 0;
};

inline constexpr debugColor debugRed{255, 32, 32, 255};
inline constexpr debugColor debugBlue{32, 128, 255, 255};
inline constexpr debugColor debugGreen{32, 200, 96, 255};
inline constexpr debugColor debugPlate{0, 0, 0, 220};

// The five rows of a character's glyph, top first; in a row 4 is the left column, 1 the right.
// Characters outside the font get the glyph of "?".
std::array<uint8_t, 5> debugGlyph(char32_t c);

// Sets the pixel when it lies inside the picture.
void setRGBA(imaging::RGBAImage& canvas, int x, int y, debugColor c);
// Bresenham from (x0, y0) to (x1, y1) with a square pen of thickness pixels.
void drawLine(imaging::RGBAImage& canvas, int x0, int y0, int x1, int y1, debugColor c,
              int thickness);
// The four edges of the polygon, corners rounded to whole pixels.
void drawPolygon(imaging::RGBAImage& canvas, const ocr::OCRPolygon& polygon, debugColor c,
                 int thickness);
// An outline whose rings grow inwards from the box's edge.
void drawBox(imaging::RGBAImage& canvas, const ocr::OCRBox& box, debugColor c, int thickness);
// The text in upper case on a dark plate of 4 pixels per byte plus 2 by 7 pixels at (x, y).
void drawLabel(imaging::RGBAImage& canvas, int x, int y, std::string_view text, debugColor c);

// Draws one view of the recognition onto the canvas: "detector" and "recognized" mark the
// detector's regions with their scores, any other view the paragraphs, lines and words. The
// grouped view stops with the context's error between paragraphs.
base::Status drawOCRDebugView(const base::Context& ctx, imaging::RGBAImage& canvas,
                              const ocr::OCRPage& page, std::string_view view);

// Draws one view onto a copy of the source picture (PNG or JPEG bytes) and writes it as a PNG
// ("decode debug image: %w", "encode debug image: %w", or the writer's error).
base::Status renderOCRDebugImage(const base::Context& ctx, std::span<const uint8_t> source,
                                 const ocr::OCRPage& page, const std::string& path,
                                 std::string_view view);

}  // namespace quorvanta::imagebatch
