/*
 * Checks the mask operations against pictures written as text rows, in which # is a set pixel.
 * Masks are drawn with drawnMask at a given origin, changed or measured, and turned back into rows
 * for comparison. Many start away from (0, 0), some at negative positions, so that confusing
 * picture coordinates with buffer offsets shows up. Dilation is also compared with a direct
 * pixel-by-pixel version on random masks.
 */
#include "cleanup/mask.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cleanup/testing/masks.h"

namespace quorvanta::cleanup {
namespace {

using imaging::GrayImage;
using imaging::Point;
using imaging::Rect;
using testing::drawnMask;
using testing::maskRows;
using Rows = std::vector<std::string>;

TEST(MaskTest, FillMaskRectangleFillsOnlyInsideTheBounds) {
  struct Case {
    const char* name;
    Rect rect;
    Rows want;
  };
  // The mask covers (10, 20) to (15, 23).
  const Case cases[] = {
      {"inside", {11, 21, 13, 23}, {".....", ".##..", ".##.."}},
      {"partly outside", {13, 18, 40, 21}, {"...##", ".....", "....."}},
      {"whole mask", {0, 0, 100, 100}, {"#####", "#####", "#####"}},
      {"empty", {12, 21, 12, 23}, {".....", ".....", "....."}},
      {"inverted", {14, 22, 11, 21}, {".....", ".....", "....."}},
      {"outside", {0, 0, 10, 20}, {".....", ".....", "....."}},
  };
  for (const Case& c : cases) {
    // A new mask for each case, so no fill carries over. The partly outside rectangle is cut to
    // {13, 20, 15, 21}, the last two pixels of the first row.
    GrayImage mask = GrayImage::New(Rect{10, 20, 15, 23});
    fillMaskRectangle(mask, c.rect);
    EXPECT_EQ(maskRows(mask), c.want) << c.name;
  }
}

TEST(MaskTest, MergeSetsTargetWhereSourceIsSetInsideTargetBounds) {
  GrayImage target = drawnMask(0, 0, {"#...", "....", "...."});
  GrayImage source = drawnMask(2, 1, {"##.#", "#..."});  // reaches past the target's right edge
  source.Set(3, 1, 1);                                   // any non-zero value counts as set
  // The source starts at (2, 1), so its first row covers columns 2 to 5, of which the target has
  // only 2 and 3. Its second row adds column 2 in the row below.
  mergeMask(target, source);
  EXPECT_EQ(maskRows(target), (Rows{"#...", "..##", "..#."}));

  // Has no bounds, and so stands for a missing mask: merging from it changes nothing, and merging
  // into it leaves it empty.
  GrayImage missing;
  GrayImage copy = target;
  mergeMask(target, missing);
  EXPECT_EQ(target.Pix, copy.Pix);
  mergeMask(missing, source);
  EXPECT_TRUE(missing.Empty());
}

TEST(MaskTest, SubtractKeepsSourcePixelsNotSetInExcluded) {
  GrayImage source = drawnMask(5, 5, {"###", "###"});
  // The excluded mask is one column at x = 6, the middle of the source's columns 5 to 7.
  EXPECT_EQ(maskRows(subtractMask(source, drawnMask(6, 5, {"#", "#"}))), (Rows{"#.#", "#.#"}));
  GrayImage apart = subtractMask(source, drawnMask(50, 50, {"##", "##"}));
  EXPECT_EQ(apart.Bounds, source.Bounds);
  EXPECT_EQ(maskRows(apart), maskRows(source));
  EXPECT_EQ(maskRows(subtractMask(source, GrayImage{})), maskRows(source));
}

TEST(MaskTest, CountMaskCountsEveryNonZeroPixel) {
  GrayImage mask = drawnMask(-3, 7, {"#..#", ".#..", "...."});
  // Value 1 in the bottom row is the fourth set pixel, so the test fails if only 255 is counted or
  // if values are summed.
  mask.Set(-1, 9, 1);
  EXPECT_EQ(countMask(mask), 4);
  EXPECT_EQ(countMask(GrayImage{}), 0);
  EXPECT_EQ(countMask(GrayImage::New(8, 8)), 0);
}

// Square dilation the slow way, pixel by pixel.
GrayImage naiveDilate(const GrayImage& source, int radius) {
  // Follows the definition of square dilation directly and shares none of dilateMask's row
  // handling, which makes it an independent reference. Set drops the positions outside the bounds,
  // so no clipping is needed here.
  GrayImage out = GrayImage::New(source.Bounds);
  for (int y = source.Bounds.MinY; y < source.Bounds.MaxY; y++) {
    for (int x = source.Bounds.MinX; x < source.Bounds.MaxX; x++) {
      if (!source.IsSet(x, y)) {
        continue;
      }
      for (int dy = -radius; dy <= radius; dy++) {
        for (int dx = -radius; dx <= radius; dx++) {
          out.Set(x + dx, y + dy, 255);
        }
      }
    }
  }
  return out;
}

TEST(MaskTest, DilateMaskGrowsSquaresClippedAtTheEdges) {
  struct Case {
    const char* name;
    Rows source;
    int radius;
    Rows want;
  };
  // In the radius 2 case the pixel sits in the bottom right corner, so its 5 × 5 square is cut to
  // the last three columns and all three rows.
  const Case cases[] = {
      {"single pixel", {".....", "..#..", "....."}, 1, {".###.", ".###.", ".###."}},
      {"corner pixel", {"#....", ".....", "....."}, 1, {"##...", "##...", "....."}},
      {"edge pixel, radius 2", {".....", ".....", "....#"}, 2, {"..###", "..###", "..###"}},
      {"empty", {"...", "..."}, 2, {"...", "..."}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(maskRows(dilateMask(drawnMask(4, -2, c.source), c.radius)), c.want) << c.name;
  }

  // Radius 0 or below copies exactly, values other than 255 included.
  GrayImage odd = drawnMask(0, 0, {"#..", "..."});
  odd.Set(2, 1, 7);
  for (int radius : {0, -3}) {
    GrayImage copy = dilateMask(odd, radius);
    EXPECT_EQ(copy.Bounds, odd.Bounds);
    EXPECT_EQ(copy.Pix, odd.Pix);
  }
}

TEST(MaskTest, DilateMaskAgreesWithPixelByPixelDilation) {
  // The seed is fixed and the numbers are reduced with % instead of a library distribution, whose
  // results may differ between implementations, so a failing trial can be repeated anywhere.
  std::mt19937 random(7);
  for (int trial = 0; trial < 40; trial++) {
    int w = 1 + static_cast<int>(random() % 30);
    int h = 1 + static_cast<int>(random() % 30);
    GrayImage mask = GrayImage::New(Rect{3, -5, 3 + w, -5 + h});
    // A chance of 1 to 20 in 100 per pixel gives masks in which the grown squares partly overlap
    // and partly stay apart.
    int density = 1 + static_cast<int>(random() % 20);
    for (int y = mask.Bounds.MinY; y < mask.Bounds.MaxY; y++) {
      for (int x = mask.Bounds.MinX; x < mask.Bounds.MaxX; x++) {
        if (static_cast<int>(random() % 100) < density) {
          // Yields 1 to 255, never 0, so each chosen pixel really is set and values other than 255
          // are covered.
          mask.Set(x, y, static_cast<uint8_t>(1 + random() % 255));
        }
      }
    }
    int radius = 1 + trial % 4;
    EXPECT_EQ(maskRows(dilateMask(mask, radius)), maskRows(naiveDilate(mask, radius)))
        << "trial " << trial;
  }
}

TEST(MaskTest, DilateMaskConstrainedStaysInAllowedAndOutOfProtected) {
  GrayImage source = drawnMask(0, 0, {".....", "..#..", "....."});
  GrayImage allowed = drawnMask(0, 0, {"###..", "###..", "###.."});
  GrayImage protectedMask = drawnMask(2, 0, {"#", "#"});  // covers the source pixel itself
  // Unconstrained, the square fills columns 1 to 3 of all three rows. The allowed mask takes away
  // column 3, and the protected mask takes column 2 in the first two rows, the source pixel
  // included.
  GrayImage got = dilateMaskConstrained(source, 1, allowed, protectedMask);
  EXPECT_EQ(got.Bounds, source.Bounds);
  EXPECT_EQ(maskRows(got), (Rows{".#...", ".#...", ".##.."}));
  // Radius 0 keeps the source's own pixels under the same rules.
  EXPECT_EQ(maskRows(dilateMaskConstrained(source, 0, allowed, protectedMask)),
            (Rows{".....", ".....", "....."}));
}

TEST(MaskTest, NonZeroBounds) {
  GrayImage mask = drawnMask(10, 10, {"......", "..#...", ".....#", "......"});
  EXPECT_EQ(nonZeroBounds(mask), (Rect{12, 11, 16, 13}));
  // The set pixels are (12, 11) and (15, 12). Cutting at x = 14 loses the second, so the bounds
  // shrink in both directions.
  EXPECT_EQ(nonZeroBoundsWithin(mask, Rect{0, 0, 14, 100}), (Rect{12, 11, 13, 12}));
  // MaxX is exclusive, so a rectangle ending at 12 just misses the pixel in column 12.
  EXPECT_EQ(nonZeroBoundsWithin(mask, Rect{0, 0, 12, 100}), Rect{});
  EXPECT_EQ(nonZeroBounds(GrayImage::New(5, 5)), Rect{});
  EXPECT_EQ(nonZeroBounds(GrayImage{}), Rect{});
  EXPECT_EQ(nonZeroBounds(drawnMask(-2, -2, {"#..", "...", "..#"})), (Rect{-2, -2, 1, 1}));
}

TEST(MaskTest, ConnectedComponentsAreEightConnectedInRowScanOrder) {
  struct Case {
    const char* name;
    Rows mask;
    std::vector<std::vector<Point>> want;  // the pixels of each component, in order
  };
  // The order of pixels is part of the expectation. In the ring, (0, 0) queues (1, 0) and (0, 1);
  // then (1, 0) queues (2, 0) and (2, 1) before (0, 1) gets to queue the bottom row.
  const Case cases[] = {
      {"empty", {"...", "..."}, {}},
      {"one pixel", {"...", ".#."}, {{{1, 1}}}},
      {"corners touch", {"#..", ".#.", "..#"}, {{{0, 0}, {1, 1}, {2, 2}}}},
      {"two components, first pixel order", {"..#", "#..", "#.."}, {{{2, 0}}, {{0, 1}, {0, 2}}}},
      {"touching the bounds, breadth first",
       {"##.", "#..", "..#"},
       {{{0, 0}, {1, 0}, {0, 1}}, {{2, 2}}}},
      {"a ring",
       {"###", "#.#", "###"},
       {{{0, 0}, {1, 0}, {0, 1}, {2, 0}, {2, 1}, {0, 2}, {1, 2}, {2, 2}}}},
  };
  for (const Case& c : cases) {
    // The mask starts at (100, 50): pixel positions are picture positions.
    auto got = connectedComponents(drawnMask(100, 50, c.mask));
    // Fatal, because the loop below uses one index for both lists.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); i++) {
      std::vector<Point> want;
      // Starts empty and grows by one-pixel rectangles, which gives the expected bounds without a
      // second table.
      Rect bounds;
      for (Point p : c.want[i]) {
        want.push_back({p.X + 100, p.Y + 50});
        bounds = bounds.Union(Rect{p.X + 100, p.Y + 50, p.X + 101, p.Y + 51});
      }
      EXPECT_EQ(got[i].pixels, want) << c.name << " component " << i;
      EXPECT_EQ(got[i].bounds, bounds) << c.name << " component " << i;
    }
  }
}

TEST(MaskTest, SetAndTouchComponents) {
  GrayImage mask = drawnMask(0, 0, {"##..", "....", "..#."});
  auto components = connectedComponents(mask);
  ASSERT_EQ(components.size(), 2u);
  GrayImage other = drawnMask(1, 0, {"..", ".."});  // the second component lies outside it
  // The component covers (0, 0) and (1, 0). The other mask begins at x = 1, so only the second
  // pixel lands, in its first column.
  setComponent(other, components[0]);
  setComponent(other, components[1]);
  EXPECT_EQ(maskRows(other), (Rows{"#.", ".."}));
  EXPECT_TRUE(componentTouchesMask(components[0], drawnMask(1, 0, {"#"})));
  // The second component is the pixel (2, 2), one row below this two-row mask.
  EXPECT_FALSE(componentTouchesMask(components[1], drawnMask(0, 0, {"###", "###"})));
  EXPECT_FALSE(componentTouchesMask(components[0], GrayImage{}));
}

TEST(MaskTest, UnionOCRBox) {
  struct Case {
    ocr::OCRBox left, right, want;
  };
  // One side of zero is enough for a box to be ignored, as the 0 × 4 case shows. In the last case
  // the edges run from -5 to 1, giving a width and height of 6.
  const Case cases[] = {
      {{0, 0, 0, 0}, {5, 6, 7, 8}, {5, 6, 7, 8}},
      {{5, 6, 7, 8}, {0, 0, 0, 0}, {5, 6, 7, 8}},
      {{1, 1, 0, 4}, {5, 6, 7, 8}, {5, 6, 7, 8}},
      {{0, 0, 10, 10}, {20, 5, 5, 10}, {0, 0, 25, 15}},
      {{-5, -5, 2, 2}, {0, 0, 1, 1}, {-5, -5, 6, 6}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unionOCRBox(c.left, c.right), c.want);
  }
}

}  // namespace
}  // namespace quorvanta::cleanup
