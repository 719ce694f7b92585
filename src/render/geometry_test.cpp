/*
 * Pins down the box arithmetic with small tables of inputs and expected boxes. The transform tests
 * cover refused sizes and rounding, and the box tests cover clipping at the picture edges,
 * padding, intersection, union and saturation at the limits of int64_t. Expected values are exact,
 * so a change in rounding or in the exclusive-edge rule shows up here.
 */
#include "render/geometry.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace quorvanta::render {
namespace {

TEST(CoordinateTransformTest, ScalesAndRefusesEmptySizes) {
  auto same = NewCoordinateTransform(800, 600, 800, 600);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->ScaleX, 1.0);
  EXPECT_EQ(same->ScaleY, 1.0);
  EXPECT_EQ(TransformBox({13, 17, 101, 7}, *same), (OCRBox{13, 17, 101, 7}));

  auto half = NewCoordinateTransform(400, 300, 800, 600);
  ASSERT_TRUE(half.ok());
  // Exact comparison of the factors works because 400 / 800 and 300 / 600 are both 0.5, which a
  // double holds exactly.
  EXPECT_EQ(*half, (CoordinateTransform{400, 300, 800, 600, 0.5, 0.5}));

  // Each row puts a different one of the four sizes below 1 and keeps the rest valid, so no check
  // can hide behind another.
  for (auto [sw, sh, ow, oh] : {std::array<int64_t, 4>{800, 600, 0, 600},
                                {800, 600, 800, 0},
                                {0, 600, 800, 600},
                                {800, -1, 800, 600}}) {
    auto bad = NewCoordinateTransform(sw, sh, ow, oh);
    // This must be an ASSERT: it leaves the test before error() is read from a successful result.
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(), "Координаты OCR не соответствуют размеру изображения");
  }
}

TEST(CoordinateTransformTest, RoundsEveryFieldOnItsOwnHalvesAwayFromZero) {
  CoordinateTransform t{100, 100, 200, 200, 0.5, 0.5};
  struct Case {
    OCRBox in;
    OCRBox want;
  };
  // The negative row shows that rounding is symmetric about zero, and the last row that
  // TransformBox keeps a negative height instead of turning it into the zero box.
  for (const Case& c : {
           Case{{5, 5, 5, 5}, {3, 3, 3, 3}},      // 2.5 rounds up
           Case{{-5, -5, 5, 5}, {-3, -3, 3, 3}},  // -2.5 rounds down
           Case{{1, 3, 3, 1}, {1, 2, 2, 1}},      // 0.5 and 1.5 round away from zero
           Case{{4, 4, 0, -6}, {2, 2, 0, -3}},    // empty sizes are scaled too
       }) {
    EXPECT_EQ(TransformBox(c.in, t), c.want) << c.in.X << "," << c.in.Y;
  }
  // Width and height are not derived from the scaled corners: 1.5 + 1.5 would make 4.
  CoordinateTransform third{100, 100, 300, 300, 1.0 / 3, 1.0 / 3};
  // 4 / 3 is about 1.33 and rounds to 1 for both X and Width, which puts the right edge at 2; the
  // scaled edge 8 / 3 would round to 3.
  EXPECT_EQ(TransformBox({4, 0, 4, 4}, third), (OCRBox{1, 0, 1, 1}));
}

TEST(BoxTest, ClampAndExpandAtThePictureEdges) {
  struct Case {
    OCRBox in;
    OCRBox clamped;
  };
  // X 100 is already outside a picture 100 wide, as the right edge is exclusive. In the last row
  // 50 plus the largest int64_t saturates, is cut to 100 and leaves a width of 50.
  for (const Case& c : {
           Case{{-10, -10, 30, 30}, {0, 0, 20, 20}},
           Case{{95, 95, 10, 10}, {95, 95, 5, 5}},
           Case{{100, 0, 10, 10}, {}},
           Case{{10, 10, 0, 5}, {}},
           Case{{10, 10, 5, -1}, {}},
           Case{{0, 0, 100, 100}, {0, 0, 100, 100}},
           Case{{-200, 50, 100, 10}, {}},
           Case{{50, 50, std::numeric_limits<int64_t>::max(), 10}, {50, 50, 50, 10}},
       }) {
    EXPECT_EQ(ClampBox(c.in, 100, 100), c.clamped) << c.in.X << "," << c.in.Y;
  }
  EXPECT_EQ(ClampBox({0, 0, 10, 10}, 0, 100), OCRBox{});

  CleanupPadding padding{4, 3};
  // The grown box starts at -4, -3 and measures 18 by 16, so its edges are 14 and 13; clipping the
  // origin to 0 leaves 14 by 13.
  EXPECT_EQ(ExpandBox({0, 0, 10, 10}, padding, 100, 100), (OCRBox{0, 0, 14, 13}));
  EXPECT_EQ(ExpandBox({50, 50, 10, 10}, padding, 100, 100), (OCRBox{46, 47, 18, 16}));
  EXPECT_EQ(ExpandBox({95, 95, 10, 10}, padding, 100, 100), (OCRBox{91, 92, 9, 8}));
  // An empty box grows into a real one, as the padding makes it wider than 0.
  EXPECT_EQ(ExpandBox({20, 20, 0, 0}, padding, 100, 100), (OCRBox{16, 17, 8, 6}));
  // Padding moves the left edge only to 196, still beyond the picture's right edge at 100.
  EXPECT_EQ(ExpandBox({200, 200, 10, 10}, padding, 100, 100), OCRBox{});
}

TEST(BoxTest, IntersectionsAndUnions) {
  EXPECT_EQ(boxIntersectionArea({0, 0, 10, 10}, {5, 5, 10, 10}), 25);
  // Boxes that merely touch share no pixel: the first ends at the exclusive edge 10, where the
  // second starts.
  EXPECT_EQ(boxIntersectionArea({0, 0, 10, 10}, {10, 0, 10, 10}), 0);
  EXPECT_EQ(boxIntersectionArea({0, 0, -10, 10}, {-5, 0, 10, 10}), 0);
  EXPECT_EQ(intersectBoxes({0, 0, 10, 10}, {5, 5, 10, 10}), (OCRBox{5, 5, 5, 5}));
  EXPECT_EQ(intersectBoxes({0, 0, 10, 10}, {20, 0, 10, 10}), OCRBox{});
  EXPECT_EQ(unionOCRBoxes({{0, 0, 10, 10}, {20, 5, 5, 20}}), (OCRBox{0, 0, 25, 25}));
  EXPECT_EQ(unionOCRBoxes({}), OCRBox{});
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(saturatingAdd(kMax, 1), kMax);
  EXPECT_EQ(saturatingAdd(std::numeric_limits<int64_t>::min(), -1),
            std::numeric_limits<int64_t>::min());
  // The exact difference lies 9 below the smallest int64_t, so it is held at that limit.
  EXPECT_EQ(saturatingSub(-10, kMax), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(saturatingMul(kMax, 2), kMax);
  // The far edges saturate instead of wrapping to negative values, so each axis still overlaps
  // from 10 to 100.
  EXPECT_EQ(boxIntersectionArea({10, 10, kMax, kMax}, {0, 0, 100, 100}), 90 * 90);
}

}  // namespace
}  // namespace quorvanta::render
