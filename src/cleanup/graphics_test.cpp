/*
 * Checks line protection, component rejection and the rejection record on small synthetic masks,
 * then runs the whole chain on rasterised lettering. Shapes are drawn into a mask, split by
 * connectedComponents where needed, and compared by pixel count, bounds or reason. The last test
 * follows the order the functions rely on: lines are detected first, and only the remaining pixels
 * are judged component by component. Thresholds come from defaultCleanupMaskConfig, so changing a
 * default moves the edges that many cases sit on.
 */
#include "cleanup/graphics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cleanup/testing/lettering.h"
#include "cleanup/testing/masks.h"

namespace quorvanta::cleanup {
namespace {

using imaging::GrayImage;
using imaging::Rect;
using testing::maskRows;

// A filled rectangle, or its one-pixel outline.
struct shape {
  // Half-open: MaxX and MaxY lie one past the last pixel, so {0, 4, 5, 5} is one row of five
  // pixels.
  Rect rect;
  bool outline = false;
};

// The four outline strips lie inside the rectangle and share their corner pixels, so a w × h
// outline sets 2w + 2(h - 2) pixels: 196 for 60 × 40.
void drawShape(GrayImage& mask, const shape& s) {
  if (!s.outline) {
    fillMaskRectangle(mask, s.rect);
    return;
  }
  const Rect& r = s.rect;
  fillMaskRectangle(mask, Rect{r.MinX, r.MinY, r.MaxX, r.MinY + 1});
  fillMaskRectangle(mask, Rect{r.MinX, r.MaxY - 1, r.MaxX, r.MaxY});
  fillMaskRectangle(mask, Rect{r.MinX, r.MinY, r.MinX + 1, r.MaxY});
  fillMaskRectangle(mask, Rect{r.MaxX - 1, r.MinY, r.MaxX, r.MaxY});
}

// The bounds become the mask's own bounds and clip the shapes. They matter to the tests because a
// line that crosses the whole width or height is judged differently from one that stops short.
GrayImage drawShapes(const Rect& bounds, const std::vector<shape>& shapes) {
  GrayImage mask = GrayImage::New(bounds);
  for (const shape& s : shapes) {
    drawShape(mask, s);
  }
  return mask;
}

TEST(GraphicsTest, ProtectedLines) {
  struct Case {
    const char* name;
    Rect bounds;
    std::vector<shape> candidates;
    int textHeight;
    int64_t wantProtected;
  };
  // With the default ratios, 2.5 × 20 gives the 50-pixel run and 0.8 × 20 gives a least height of
  // 16, which the 15-row case misses by one.
  const Case cases[] = {
      // With text height 20 a horizontal line needs 50 pixels, or 6 across the whole width.
      {"5 pixels across the whole width", {0, 0, 5, 10}, {{{0, 4, 5, 5}}}, 20, 0},
      {"6 pixels across the whole width", {0, 0, 6, 10}, {{{0, 4, 6, 5}}}, 20, 6},
      {"49 pixels inside the width", {0, 0, 100, 10}, {{{10, 4, 59, 5}}}, 20, 0},
      {"50 pixels inside the width", {0, 0, 100, 10}, {{{10, 4, 60, 5}}}, 20, 50},
      {"a 3-pixel rule", {0, 0, 100, 10}, {{{0, 3, 80, 6}}}, 20, 240},
      // Vertical runs count only through the whole height, and that height must reach 0.8 th.
      {"vertical inside the height", {0, 0, 30, 40}, {{{10, 1, 12, 40}}}, 20, 0},
      {"vertical through the height", {0, 0, 30, 40}, {{{10, 0, 12, 40}}}, 20, 80},
      {"vertical through a short height", {0, 0, 30, 15}, {{{10, 0, 12, 15}}}, 20, 0},
      // A frame: its rules join into one component that is not thin but sparse.
      {"frame", {0, 0, 60, 40}, {{{0, 0, 60, 40}, true}}, 20, 2 * 60 + 2 * 38},
      // A filled block spanning the width marks every row, but the block is no line.
      {"filled block across the width", {0, 0, 12, 12}, {{{0, 0, 12, 12}}}, 20, 0},
      // A glyph-sized blob is never marked.
      {"glyph", {0, 0, 100, 40}, {{{20, 10, 34, 30}}}, 20, 0},
  };
  for (const Case& c : cases) {
    GrayImage candidate = drawShapes(c.bounds, c.candidates);
    GrayImage got = detectProtectedLinePixels(candidate, c.textHeight, defaultCleanupMaskConfig);
    EXPECT_EQ(got.Bounds, candidate.Bounds) << c.name;
    EXPECT_EQ(countMask(got), c.wantProtected) << c.name;
    // The count alone would not notice a marked pixel that was never a candidate. This subtraction
    // leaves exactly such pixels, so it must come out empty.
    EXPECT_EQ(countMask(subtractMask(got, candidate)), 0) << c.name;
  }
}

TEST(GraphicsTest, UnderlineUnderWordsIsProtectedAndTheWordsAreNot) {
  // Three glyph-like blobs with an underline running past them.
  GrayImage candidate =
      drawShapes(Rect{0, 0, 120, 30},
                 {{{10, 4, 22, 22}}, {{26, 4, 38, 22}}, {{42, 4, 54, 22}}, {{5, 24, 115, 26}}});
  // At text height 18 a run needs 45 pixels: the underline has 110, each blob row only 12. Rows 22
  // and 23 are empty, so the underline and the blobs stay separate components.
  GrayImage got = detectProtectedLinePixels(candidate, 18, defaultCleanupMaskConfig);
  // The rectangle holds 110 × 2 = 220 pixels, so these bounds together with the count below prove
  // that the underline is marked in full and nothing else is.
  EXPECT_EQ(nonZeroBounds(got), (Rect{5, 24, 115, 26}));
  EXPECT_EQ(countMask(got), 220);
}

TEST(GraphicsTest, RejectComponent) {
  struct Case {
    const char* name;
    shape component;
    std::string_view level;
    Rect search;
    std::string_view want;
  };
  // Text height 20; the region's rectangle is the search rectangle less 2 pixels each side.
  const Rect line{0, 0, 200, 40};
  // A shape of 24 rows can cross this height from edge to edge while staying under the component
  // height limit of 1.35 × 20 = 27, so the size rule does not hide the reason under test.
  const Rect shortLine{0, 0, 200, 24};
  // The limits at text height 20 are 27 rows and 2.0 × 20² = 800 pixels. The tall blob has 30
  // rows; the heavy blob has only 21 but 40 × 21 = 840 pixels. The heavy glyph exceeds both with
  // 28 rows and 840 pixels, yet passes at word level. The short rule has aspect ratio 10 but is 30
  // long where 50 are needed.
  const Case cases[] = {
      {"in the margin", {{0, 0, 60, 2}}, kLevelLine, line, kOutsideOCRRegion},
      {"thin rule", {{10, 10, 70, 13}}, kLevelLine, line, kHorizontalGraphics},
      {"short rule across the width", {{0, 10, 200, 13}}, kLevelLine, line, kHorizontalGraphics},
      {"short rule", {{10, 10, 40, 13}}, kLevelLine, line, ""},
      {"stem", {{10, 10, 13, 30}}, kLevelLine, line, ""},
      {"stem through the height", {{10, 0, 13, 40}}, kLevelLine, line, kVerticalGraphics},
      {"glyph", {{10, 10, 24, 30}}, kLevelLine, line, ""},
      {"tall blob", {{10, 5, 20, 35}}, kLevelLine, line, kComponentTooLarge},
      {"heavy blob", {{10, 10, 50, 31}}, kLevelLine, line, kComponentTooLarge},
      {"heavy glyph in a word", {{10, 6, 40, 34}}, kLevelWord, line, ""},
      {"heavy glyph in a line", {{10, 6, 40, 34}}, kLevelLine, line, kComponentTooLarge},
      {"wide sparse shape in a line", {{10, 10, 80, 22}, true}, kLevelLine, line, kComplexGraphics},
      {"sparse shape in a line", {{10, 10, 60, 24}, true}, kLevelLine, line, ""},
      {"sparse shape in a paragraph",
       {{10, 10, 60, 24}, true},
       kLevelParagraph,
       line,
       kComplexGraphics},
      {"sparse shape through the height",
       {{10, 0, 20, 24}, true},
       kLevelLine,
       shortLine,
       kComponentExtendsOutsideOCR},
  };
  for (const Case& c : cases) {
    // The 2-pixel margin starts the region at row 2, so the first case, which fills rows 0 and 1,
    // lies wholly outside it.
    Rect ocrBounds{c.search.MinX + 2, c.search.MinY + 2, c.search.MaxX - 2, c.search.MaxY - 2};
    auto components = connectedComponents(drawShapes(c.search, {c.component}));
    // A fatal check, because components[0] is read next. Outlines pass as well, since their strips
    // join into a single component.
    ASSERT_EQ(components.size(), 1u) << c.name;
    EXPECT_EQ(
        rejectComponent(components[0], ocrBounds, c.search, c.level, 20, defaultCleanupMaskConfig),
        c.want)
        << c.name;
  }
}

TEST(GraphicsTest, ComponentRejectionRecord) {
  auto dot = connectedComponents(drawShapes(Rect{0, 0, 10, 10}, {{{4, 5, 5, 6}}}));
  ASSERT_EQ(dot.size(), 1u);
  EXPECT_EQ(componentRejection(dot[0], "component_too_large"),
            (CleanupComponentRejection{{4, 5, 1, 1}, 1, 1, 1, 1.0, 1.0, "component_too_large"}));

  // The outline is 20 × 10: 2 × 20 + 2 × 8 = 56 pixels, aspect ratio 20 ÷ 10 and fill ratio 56 ÷
  // 200. The box stores width and height, not the far corner.
  auto frame = connectedComponents(drawShapes(Rect{0, 0, 50, 50}, {{{5, 5, 25, 15}, true}}));
  ASSERT_EQ(frame.size(), 1u);
  CleanupComponentRejection r = componentRejection(frame[0], "graphics_line_network");
  EXPECT_EQ(r.Box, (ocr::OCRBox{5, 5, 20, 10}));
  EXPECT_EQ(r.Area, 56);
  EXPECT_DOUBLE_EQ(r.AspectRatio, 2.0);
  EXPECT_DOUBLE_EQ(r.FillRatio, 56.0 / 200.0);
}

// Lettering rasterised with a real font beside graphics, as the text pixels of one line
// region and its search rectangle: every graphics pixel ends up protected or in a rejected
// component with the expected reason, and every glyph stays lettering.
TEST(GraphicsTest, LetteringBesideGraphics) {
  struct Case {
    const char* name;
    // A function, because the ink rectangle is known only after the text has been drawn.
    std::function<Rect(const Rect& ink, const Rect& search)> graphics;
    std::string_view wantReason;
  };
  const Case cases[] = {
      {"underline running past the words",
       [](const Rect& ink, const Rect&) {
         // Starting 20 pixels left of the ink, the rule passes the search edge at 8 and is clipped
         // there. On the right it ends inside the search rectangle.
         return Rect{ink.MinX - 20, ink.MaxY + 3, ink.MaxX + 20, ink.MaxY + 5};
       },
       kHorizontalGraphics},
      {"table rule through the line",
       [](const Rect& ink, const Rect& search) {
         int middle = (ink.MinY + ink.MaxY) / 2;
         return Rect{search.MinX, middle, search.MaxX, middle + 1};
       },
       kHorizontalGraphics},
      {"frame border beside the words",
       [](const Rect& ink, const Rect& search) {
         return Rect{ink.MinX - 6, search.MinY, ink.MinX - 4, search.MaxY};
       },
       kVerticalGraphics},
      {"filled shape after the words",
       [](const Rect& ink, const Rect&) {
         // The shape is th + 12 rows tall, which exceeds 1.35 × th as long as th is at most 34.
         return Rect{ink.MaxX + 8, ink.MinY - 6, ink.MaxX + 48, ink.MaxY + 6};
       },
       kComponentTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rect page{0, 0, 600, 160};
    testing::drawnText text = testing::drawText(QV_TEST_FONT, page, "Table Heading", 60, 90, 28);
    const Rect ink = boxRect(text.lineBox);
    const int th = ink.Height();
    // The extra room on the right holds the filled shape, which ends 48 pixels past the ink.
    const Rect search{ink.MinX - 8, ink.MinY - 8, ink.MaxX + 56, ink.MaxY + 8};
    const Rect region{ink.MinX - 2, ink.MinY - 2, ink.MaxX + 50, ink.MaxY + 6};
    GrayImage glyphs = GrayImage::New(search);
    for (int y = search.MinY; y < search.MaxY; y++) {
      for (int x = search.MinX; x < search.MaxX; x++) {
        // Cutting the coverage at 64 drops the faintest edge pixels and turns the antialiased text
        // into a plain set or unset mask.
        if (text.coverage.Get(x, y) >= 64) {
          glyphs.Set(x, y, 255);
        }
      }
    }
    GrayImage graphics = GrayImage::New(search);
    fillMaskRectangle(graphics, c.graphics(ink, search));
    GrayImage candidate = glyphs;
    mergeMask(candidate, graphics);

    GrayImage kept = detectProtectedLinePixels(candidate, th, defaultCleanupMaskConfig);
    std::vector<std::string> reasons;
    // Line detection returns pixels without reasons, so the test names each kept component by its
    // shape: at least twice as wide as high counts as horizontal.
    for (const maskComponent& line : connectedComponents(kept)) {
      reasons.emplace_back(line.bounds.Width() >= 2 * line.bounds.Height() ? kHorizontalGraphics
                                                                           : kVerticalGraphics);
    }
    // The component list is built before the loop body runs, so adding rejected components to kept
    // does not affect the iteration.
    for (const maskComponent& component : connectedComponents(subtractMask(candidate, kept))) {
      std::string reason =
          rejectComponent(component, region, search, kLevelLine, th, defaultCleanupMaskConfig);
      if (!reason.empty()) {
        setComponent(kept, component);
        reasons.push_back(reason);
      }
    }
    // Graphics may split into several components with different reasons, so one match is enough.
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), c.wantReason), reasons.end());
    // Every graphics pixel is kept from removal, and no glyph pixel away from the graphics is.
    EXPECT_EQ(countMask(subtractMask(graphics, kept)), 0);
    // Glyph pixels within one pixel of the graphics can belong to the same 8-connected component
    // and be kept with it, so they are left out before checking that the other glyph pixels are
    // untouched.
    GrayImage glyphsApart = subtractMask(glyphs, dilateMask(graphics, 1));
    EXPECT_EQ(countMask(glyphsApart), countMask(subtractMask(glyphsApart, kept)));
  }
}

}  // namespace
}  // namespace quorvanta::cleanup
