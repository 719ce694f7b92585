/*
 * Draws recognition results over a page picture, so that regions, boxes and scores can be judged
 * by eye. Rendering decodes the source, draws one view onto the decoded canvas, encodes that as
 * PNG and writes it; the first step that fails ends the run, so an ended context or a bad source
 * leaves no file. Lines, boxes and labels all come down to single pixels set through one bounds
 * check, and later drawing replaces what is beneath it.
 */
#include "imagebatch/debug.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/format.h"
#include "imagebatch/output.h"
#include "imaging/codec.h"

namespace quorvanta::imagebatch {
namespace {

// Halves go away from zero: 7.5 becomes 8 and -0.5 becomes -1.
int roundCoordinate(double v) { return static_cast<int>(std::lround(v)); }

// Brings a 64-bit coordinate into half the int range, 3000000000 to 1073741823 for example, so
// that the cast keeps its value and the small sums made later, such as y + 7 in a label, cannot
// overflow.
int64_t clampInt(int64_t v) {
  return std::max<int64_t>(INT32_MIN / 2, std::min<int64_t>(v, INT32_MAX / 2));
}

}  // namespace

std::array<uint8_t, 5> debugGlyph(char32_t c) {
  switch (c) {
    case '0':
      return {07, 05, 05, 05, 07};
    case '1':
      return {02, 06, 02, 02, 07};
    case '2':
      return {07, 01, 07, 04, 07};
    case '3':
      return {07, 01, 07, 01, 07};
    case '4':
      return {05, 05, 07, 01, 01};
    case '5':
      return {07, 04, 07, 01, 07};
    case '6':
      return {07, 04, 07, 05, 07};
    case '7':
      return {07, 01, 02, 02, 02};
    case '8':
      return {07, 05, 07, 05, 07};
    case '9':
      return {07, 05, 07, 01, 07};
    case 'A':
      return {02, 05, 07, 05, 05};
    case 'B':
      return {06, 05, 06, 05, 06};
    case 'E':
      return {07, 04, 06, 04, 07};
    case 'F':
      return {07, 04, 06, 04, 04};
    case 'L':
      return {04, 04, 04, 04, 07};
    case 'P':
      return {06, 05, 06, 04, 04};
    case 'R':
      return {06, 05, 06, 05, 05};
    case '-':
      return {00, 00, 07, 00, 00};
    // Lower-case letters and spaces end up here too, which is why drawLabel converts its text
    // first.
    default:
      return {07, 01, 03, 00, 02};  // "?"
  }
}

void setRGBA(imaging::RGBAImage& canvas, int x, int y, debugColor c) {
  if (!canvas.Bounds.Contains(x, y)) {
    return;
  }
  uint8_t* p = canvas.At(x, y);
  p[0] = c.R;
  p[1] = c.G;
  p[2] = c.B;
  p[3] = c.A;
}

void drawLine(imaging::RGBAImage& canvas, int x0, int y0, int x1, int y1, debugColor c,
              int thickness) {
  // dy is kept negative so that one error term covers both axes. From (0, 0) to (5, 2): dx = 5, dy
  // = -2, err = 3; e2 = 6 moves x only and err becomes 1, then e2 = 2 moves both and err becomes
  // 4. The pixels are (0, 0), (1, 0), (2, 1), (3, 1), (4, 2), (5, 2).
  const int dx = std::abs(x1 - x0);
  const int dy = -std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1;
  const int sy = y0 < y1 ? 1 : -1;
  int err = dx + dy;
  int x = x0;
  int y = y0;
  while (true) {
    // (x, y) is the pen's top left corner, so extra thickness grows to the right and downwards.
    for (int py = y; py < y + thickness; ++py) {
      for (int px = x; px < x + thickness; ++px) {
        setRGBA(canvas, px, py, c);
      }
    }
    if (x == x1 && y == y1) {
      return;
    }
    // Taken once for both tests, as the first may change err.
    const int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

void drawPolygon(imaging::RGBAImage& canvas, const ocr::OCRPolygon& polygon, debugColor c,
                 int thickness) {
  for (size_t i = 0; i < polygon.size(); ++i) {
    const ocr::OCRPoint& a = polygon[i];
    const ocr::OCRPoint& b = polygon[(i + 1) % polygon.size()];
    drawLine(canvas, roundCoordinate(a.X), roundCoordinate(a.Y), roundCoordinate(b.X),
             roundCoordinate(b.Y), c, thickness);
  }
}

void drawBox(imaging::RGBAImage& canvas, const ocr::OCRBox& box, debugColor c, int thickness) {
  // Only the part of the frame that can meet the picture is walked.
  const imaging::Rect bounds = canvas.Bounds;
  for (int k = 0; k < thickness; ++k) {
    const int64_t left = box.X + k;
    const int64_t top = box.Y + k;
    // Both ends are inclusive: X = 1 and Width = 4 give columns 1 to 4, then 2 to 3 in the next
    // ring. In a box narrower than its rings right falls below left; the horizontal edges then
    // vanish, while the two columns are still drawn.
    const int64_t right = box.X + box.Width - 1 - k;
    const int64_t bottom = box.Y + box.Height - 1 - k;
    const int64_t fromX = std::max<int64_t>(left, bounds.MinX);
    const int64_t toX = std::min<int64_t>(right, bounds.MaxX - 1);
    for (int64_t x = fromX; x <= toX; ++x) {
      setRGBA(canvas, static_cast<int>(x), static_cast<int>(clampInt(top)), c);
      setRGBA(canvas, static_cast<int>(x), static_cast<int>(clampInt(bottom)), c);
    }
    const int64_t fromY = std::max<int64_t>(top, bounds.MinY);
    const int64_t toY = std::min<int64_t>(bottom, bounds.MaxY - 1);
    for (int64_t y = fromY; y <= toY; ++y) {
      setRGBA(canvas, static_cast<int>(clampInt(left)), static_cast<int>(y), c);
      setRGBA(canvas, static_cast<int>(clampInt(right)), static_cast<int>(y), c);
    }
  }
}

void drawLabel(imaging::RGBAImage& canvas, int x, int y, std::string_view text, debugColor c) {
  const std::string upper = base::ToUpper(text);
  const int64_t width = 4 * static_cast<int64_t>(upper.size()) + 2;
  for (int py = y; py < y + 7; ++py) {
    const int64_t to = std::min<int64_t>(x + width, canvas.Bounds.MaxX);
    for (int64_t px = std::max(x, canvas.Bounds.MinX); px < to; ++px) {
      setRGBA(canvas, static_cast<int>(px), py, debugPlate);
    }
  }
  for (size_t i = 0; i < upper.size();) {
    size_t size = 1;
    const char32_t rune = base::DecodeRune(upper, i, &size);
    const std::array<uint8_t, 5> glyph = debugGlyph(rune);
    // The step follows the byte offset, like the plate's width: a two-byte character draws one
    // glyph and takes 8 pixels.
    const int64_t gx = x + 4 * static_cast<int64_t>(i);
    if (gx >= canvas.Bounds.MaxX) {
      break;
    }
    for (int r = 0; r < 5; ++r) {
      for (int col = 0; col < 3; ++col) {
        // 4, 2 and 1 stand for the columns from left to right. The added 1 is a margin: five glyph
        // rows on a plate of seven leave one free above and below.
        if ((glyph[r] & (4 >> col)) != 0) {
          setRGBA(canvas, static_cast<int>(gx + col + 1), y + r + 1, c);
        }
      }
    }
    i += size;
  }
}

base::Status drawOCRDebugView(const base::Context& ctx, imaging::RGBAImage& canvas,
                              const ocr::OCRPage& page, std::string_view view) {
  if (view == "detector" || view == "recognized") {
    const bool recognized = view == "recognized";
    for (const ocr::OCRRegionDiagnostic& region : page.Diagnostics.Regions) {
      if (recognized && !region.Recognized) {
        continue;
      }
      // Safe for cleanup outranks accepted text, so a region with both flags is green.
      const debugColor c = region.CleanupSafe    ? debugGreen
                           : region.TextAccepted ? debugBlue
                                                 : debugRed;
      drawPolygon(canvas, region.Polygon, c, 2);
      const double score = recognized ? region.RecognizerConfidence : region.DetectorConfidence;
      // The score is shown as a whole number, ties to even: 99.5 gives 100 and 92.5 gives 92.
      drawLabel(canvas, static_cast<int>(clampInt(region.Box.X + 2)),
                static_cast<int>(clampInt(region.Box.Y + 2)), fmt::format("{:.0f}", score), c);
    }
    return base::Ok();
  }
  for (const ocr::OCRParagraph& paragraph : page.Paragraphs) {
    if (std::optional<base::Error> err = ctx.Err()) {
      return *err;
    }
    drawBox(canvas, paragraph.Box, debugRed, 2);
    for (const ocr::OCRLine& line : paragraph.Lines) {
      drawBox(canvas, line.Box, debugBlue, 1);
      for (const ocr::OCRWord& word : line.Words) {
        drawBox(canvas, word.Box, debugGreen, 1);
      }
    }
    // Drawn after the boxes, so the plate covers any outline beneath it.
    drawLabel(canvas, static_cast<int>(clampInt(paragraph.Box.X + 2)),
              static_cast<int>(clampInt(paragraph.Box.Y + 2)), paragraph.ID, debugRed);
  }
  return base::Ok();
}

base::Status renderOCRDebugImage(const base::Context& ctx, std::span<const uint8_t> source,
                                 const ocr::OCRPage& page, const std::string& path,
                                 std::string_view view) {
  base::Result<imaging::RGBAImage> canvas = imaging::Decode(source);
  if (!canvas.ok()) {
    return base::Error::Wrap(canvas.error(), "decode debug image: {}", canvas.error());
  }
  QV_RETURN_IF_ERROR(drawOCRDebugView(ctx, *canvas, page, view));
  base::Result<std::vector<uint8_t>> png = imaging::EncodePNG(*canvas);
  if (!png.ok()) {
    return base::Error::Wrap(png.error(), "encode debug image: {}", png.error());
  }
  return atomicWriteBytes(path, *png);
}

}  // namespace quorvanta::imagebatch
