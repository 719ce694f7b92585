/*
 * Checks rectangle arithmetic and bounds-relative pixel addressing with small literal cases, many
 * away from (0, 0), where an offset taken from raw x and y would miss.
 */
#include "imaging/image.h"

#include <gtest/gtest.h>

namespace quorvanta::imaging {
namespace {

TEST(RectTest, IntersectAndUnion) {
  struct Case {
    Rect a, b, intersect, unite;
  };
  // In the last row the overlap takes the larger minimums, (-5, -1), and the smaller maximums,
  // (-4, 0).
  const Case cases[] = {
      {{0, 0, 10, 10}, {5, 5, 15, 15}, {5, 5, 10, 10}, {0, 0, 15, 15}},
      {{0, 0, 10, 10}, {10, 0, 20, 10}, {}, {0, 0, 20, 10}},  // touching edges share nothing
      {{}, {2, 3, 4, 5}, {}, {2, 3, 4, 5}},                   // an empty side leaves the other
      {{-5, -5, 0, 0}, {-10, -1, -4, 3}, {-5, -1, -4, 0}, {-10, -5, 0, 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Intersect(c.b), c.intersect);
    EXPECT_EQ(c.a.Union(c.b), c.unite);
  }
}

TEST(ImageTest, BoundsNeedNotStartAtZero) {
  auto mask = GrayImage::New(Rect{10, 20, 13, 22});
  ASSERT_EQ(mask.Pix.size(), 6u);
  mask.Set(12, 21, 255);
  mask.Set(9, 21, 255);  // outside: ignored
  EXPECT_TRUE(mask.IsSet(12, 21));
  EXPECT_FALSE(mask.IsSet(9, 21));
  // (21 - 20) * 3 + (12 - 10) = 5, the last byte.
  EXPECT_EQ(mask.Pix[5], 255);

  auto picture = RGBAImage::New(Rect{-2, -2, 2, 2});
  picture.At(1, 1)[3] = 7;
  // Pixel (1, 1) starts at 3 * 16 + 3 * 4 = 60, so its fourth byte is 63 of 0 to 63.
  EXPECT_EQ(picture.Pix[picture.Pix.size() - 1], 7);
  EXPECT_TRUE(RGBAImage::New(Rect{3, 3, 3, 9}).Pix.empty());
}

TEST(ImageTest, SubImageCopiesThePartAndKeepsItsCoordinates) {
  auto picture = RGBAImage::New(Rect{-2, -2, 8, 8});
  picture.At(3, 4)[0] = 9;
  auto part = picture.SubImage(Rect{2, 3, 20, 5});  // clipped to the picture
  EXPECT_EQ(part.Bounds, (Rect{2, 3, 8, 5}));
  EXPECT_EQ(part.At(3, 4)[0], 9);
  // The part owns its bytes, so this write must not reach the picture.
  part.At(3, 4)[0] = 1;
  EXPECT_EQ(picture.At(3, 4)[0], 9);
  EXPECT_TRUE(picture.SubImage(Rect{20, 20, 30, 30}).Empty());
}

}  // namespace
}  // namespace quorvanta::imaging
