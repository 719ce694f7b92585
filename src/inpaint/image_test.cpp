/*
 * Checks both resizers on tiny blocks whose results can be worked out by hand: nearest neighbour
 * on single rows and columns, Catmull-Rom on one flat colour.
 */
#include "inpaint/image.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvanta::inpaint {
namespace {

TEST(ResizeTest, NearestNeighbourReadsThePixelUnderEachCentre) {
  const std::vector<uint8_t> src = {1, 2, 3, 4};  // one row of four
  std::vector<uint8_t> half(2);
  // Pixel x reads index (2x + 1) * 4 / 4, so 1 and 3, which hold the values 2 and 4.
  resizeNearest(src.data(), 4, 1, 4, half.data(), 2, 1, 2);
  EXPECT_EQ(half, (std::vector<uint8_t>{2, 4}));
  std::vector<uint8_t> wide(8);
  resizeNearest(src.data(), 4, 1, 4, wide.data(), 8, 1, 8);
  EXPECT_EQ(wide, (std::vector<uint8_t>{1, 1, 2, 2, 3, 3, 4, 4}));
  const std::vector<uint8_t> column = {7, 9};  // two rows of one
  std::vector<uint8_t> tall(3);
  // The centres of three rows over two give 2 / 6, 6 / 6 and 10 / 6, rounded down to rows 0, 1 and
  // 1.
  resizeNearest(column.data(), 1, 2, 1, tall.data(), 1, 3, 1);
  EXPECT_EQ(tall, (std::vector<uint8_t>{7, 9, 9}));
}

TEST(ResizeTest, CatmullRomKeepsFlatColoursAndStraightAlpha) {
  imaging::RGBAImage src = imaging::RGBAImage::New(7, 5);
  for (size_t i = 0; i < src.Pix.size(); i += 4) {
    src.Pix[i] = 200;
    src.Pix[i + 1] = 40;
    src.Pix[i + 2] = 90;
    src.Pix[i + 3] = 0;  // transparent pixels keep their colour
  }
  // Neither 7 to 31 nor 5 to 17 is a whole factor, so the filter has to interpolate. Its weights
  // add up to one, which keeps a flat colour exact; weighting by the zero alpha would lose it.
  imaging::RGBAImage dst = imaging::RGBAImage::New(31, 17);
  ASSERT_TRUE(
      resizeCatmullRom(src.Pix.data(), 7, 5, src.Stride, dst.Pix.data(), 31, 17, dst.Stride));
  for (size_t i = 0; i < dst.Pix.size(); i += 4) {
    ASSERT_EQ(dst.Pix[i], 200);
    ASSERT_EQ(dst.Pix[i + 1], 40);
    ASSERT_EQ(dst.Pix[i + 2], 90);
    ASSERT_EQ(dst.Pix[i + 3], 0);
  }
}

}  // namespace
}  // namespace quorvanta::inpaint
