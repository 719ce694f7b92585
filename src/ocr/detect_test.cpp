/*
 * Checks the steps before and after the detector model without running it: pictures go through
 * detectorInput, and hand-made probability maps go through detectorRegions. The map tests start
 * from a transform of scale 1, so map pixels equal page pixels and the expected corners can be
 * worked out by hand; a test then changes the fields it is about, such as the offset or the page
 * width. The last test covers cropping and interpolation.
 */
#include "ocr/detect.h"

#include <gtest/gtest.h>

namespace quorvanta::ocr {
namespace {

// Map, input and page coordinates coincide here. The offset and the Original sizes keep their
// defaults, so a test of tiles has to set them itself.
detectorTransform wholePage(int width, int height) {
  detectorTransform t;
  t.SourceWidth = width;
  t.SourceHeight = height;
  t.InputWidth = width;
  t.InputHeight = height;
  t.ScaleX = 1;
  t.ScaleY = 1;
  return t;
}

// A map of zeros with solid blocks of probability 0.9 (x0, y0, x1, y1 inclusive).
std::vector<float> blocks(int width, int height, const std::vector<std::array<int, 4>>& rects) {
  std::vector<float> map(static_cast<size_t>(width) * height, 0);
  for (const auto& r : rects) {
    // Both ends count, so {20, 30, 29, 33} fills 10 by 4 pixels.
    for (int y = r[1]; y <= r[3]; ++y) {
      for (int x = r[0]; x <= r[2]; ++x) {
        map[static_cast<size_t>(y) * width + x] = 0.9F;
      }
    }
  }
  return map;
}

TEST(DetectTest, InputSizes) {
  struct Case {
    int w, h, input_w, input_h;
  };
  // The longer side goes to 960 and the other follows in steps of 32: 1280x720 scales by 0.75 to
  // 540, which becomes 544; 80 is 2.5 steps and goes up to 96; 10 scales to 9.6 and is held at one
  // full step, 32.
  const std::vector<Case> cases = {{100, 50, 960, 480},
                                   {3000, 2000, 960, 640},
                                   {1280, 720, 960, 544},
                                   {1000, 10, 960, 32},
                                   {960, 80, 960, 96}};
  for (const Case& c : cases) {
    detectorInputData input = detectorInput(imaging::RGBAImage::New(c.w, c.h), detectorConfig{});
    EXPECT_EQ(input.Transform.InputWidth, c.input_w) << c.w << "x" << c.h;
    EXPECT_EQ(input.Transform.InputHeight, c.input_h) << c.w << "x" << c.h;
    EXPECT_EQ(input.Data.size(), static_cast<size_t>(3) * c.input_w * c.input_h);
    EXPECT_DOUBLE_EQ(input.Transform.ScaleX, static_cast<double>(c.input_w) / c.w);
  }
}

TEST(DetectTest, InputPlanesAreNormalisedBlueGreenRed) {
  imaging::RGBAImage image = imaging::RGBAImage::New(64, 32);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 64; ++x) {
      uint8_t* p = image.At(x, y);
      p[0] = 255;  // red
      p[1] = 0;
      p[2] = 51;  // blue
      p[3] = 255;
    }
  }
  detectorConfig config;
  config.ResizeLong = 64;
  detectorInputData input = detectorInput(image, config);
  size_t plane = 64 * 32;
  // (channel / 255 - mean) / std, exactly as 32-bit floats.
  EXPECT_EQ(input.Data[0], (51.0F / 255.0F - 0.485F) / 0.229F);
  // The constants go by plane position: 0.485 and 0.229 belong to the first plane, which is blue.
  EXPECT_EQ(input.Data[plane], (0.0F - 0.456F) / 0.224F);
  EXPECT_EQ(input.Data[2 * plane], (1.0F - 0.406F) / 0.225F);
}

TEST(DetectTest, SolidBlockGivesOneGrownRegion) {
  std::vector<float> map = blocks(960, 480, {{20, 30, 29, 33}});
  auto regions = detectorRegions(map.data(), 960, 480, wholePage(960, 480), detectorConfig{});
  ASSERT_EQ(regions.size(), 1u);
  const paddleRegion& r = regions[0];
  EXPECT_EQ(r.DetectorConfidence, static_cast<double>(0.9F));
  // Pixel centres 20.5 to 29.5 and 30.5 to 33.5 around (25, 32), grown by 1.5 * 10 * 4 / 28.
  const double p = 1.5 * 10 * 4 / 28;
  // The growth is the unclip ratio times area over perimeter, with the sides counted as 10 and 4
  // whole pixels (60 / 28 = 2.142...), although the centres span only 9 and 3.
  const double left = 25 - 4.5 - p;    // 18.357...
  const double right = 25 + 4.5 + p;   // 31.642...
  const double top = 32 - 1.5 - p;     // 28.357...
  const double bottom = 32 + 1.5 + p;  // 35.642...
  const paddlePolygon expected = {{{left, top}, {right, top}, {right, bottom}, {left, bottom}}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(r.Polygon[i].X, expected[i].X, 1e-9) << i;
    EXPECT_NEAR(r.Polygon[i].Y, expected[i].Y, 1e-9) << i;
  }
  // The box takes whole pixels outward: 18.357 goes down to 18 and 31.642 up to 32, so the width
  // is 14; 28.357 and 35.642 give 28 and a height of 8.
  EXPECT_EQ(r.Box, (OCRBox{18, 28, 14, 8}));
  EXPECT_TRUE(r.Text.empty());
  EXPECT_TRUE(r.Pass.empty());
}

TEST(DetectTest, RegionsAtThePageEdgeAreClamped) {
  std::vector<float> map = blocks(960, 480, {{0, 0, 9, 3}});
  auto regions = detectorRegions(map.data(), 960, 480, wholePage(960, 480), detectorConfig{});
  ASSERT_EQ(regions.size(), 1u);
  // The centres start at 0.5, so growing by 2.142 would reach -1.642 on both axes.
  EXPECT_EQ(regions[0].Polygon[0].X, 0);
  EXPECT_EQ(regions[0].Polygon[0].Y, 0);
  EXPECT_EQ(regions[0].Box.X, 0);
  EXPECT_EQ(regions[0].Box.Y, 0);
  EXPECT_NEAR(regions[0].Polygon[2].X, 9.5 + 1.5 * 40 / 28, 1e-9);
}

TEST(DetectTest, ThinWeakAndTinyComponentsAreDropped) {
  detectorConfig config;
  // Two pixels wide; a weak block whose box mean is below 0.6; and a block that maps to a box
  // one pixel wide on a page eight times smaller than the map.
  std::vector<float> map = blocks(200, 100, {{10, 10, 11, 20}, {50, 10, 60, 20}});
  for (int y = 10; y <= 20; ++y) {
    for (int x = 50; x <= 60; ++x) {
      map[static_cast<size_t>(y) * 200 + x] = 0.5F;
    }
  }
  EXPECT_TRUE(detectorRegions(map.data(), 200, 100, wholePage(200, 100), config).empty());

  std::vector<float> small = blocks(200, 100, {{100, 40, 102, 60}});
  detectorTransform t = wholePage(200, 100);
  t.ScaleX = 1000;  // the page is a thousandth of the map's width
  t.OriginalWidth = 2;
  // The grown block runs from about 98.5 to 104.5 across the map; divided by 1000 both ends lie
  // between page positions 0 and 1, which leaves a box one pixel wide.
  EXPECT_TRUE(detectorRegions(small.data(), 200, 100, t, config).empty());
}

TEST(DetectTest, MaxCandidatesStopsTheScan) {
  std::vector<float> map =
      blocks(300, 100, {{10, 10, 30, 20}, {50, 10, 70, 20}, {90, 10, 110, 20}});
  detectorConfig config;
  config.MaxCandidates = 2;
  auto regions = detectorRegions(map.data(), 300, 100, wholePage(300, 100), config);
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_LT(regions[1].Box.X, 90);
  // Zero lifts the limit, so all three blocks come back.
  config.MaxCandidates = 0;
  EXPECT_EQ(detectorRegions(map.data(), 300, 100, wholePage(300, 100), config).size(), 3u);
}

TEST(DetectTest, TileRegionsAreShiftedIntoThePage) {
  std::vector<float> map = blocks(960, 480, {{20, 30, 29, 33}});
  detectorTransform t = wholePage(960, 480);
  t.OffsetX = 1000;
  t.OffsetY = 500;
  t.OriginalWidth = 1500;
  t.OriginalHeight = 1000;
  auto regions = detectorRegions(map.data(), 960, 480, t, detectorConfig{});
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].Box, (OCRBox{1018, 528, 14, 8}));

  t.OriginalWidth = 1025;  // clamped to the page, not to the tile
  regions = detectorRegions(map.data(), 960, 480, t, detectorConfig{});
  ASSERT_EQ(regions.size(), 1u);
  // The right edge would be 1031.642; the tile alone would allow it, as it reaches to 1960.
  EXPECT_EQ(regions[0].Polygon[1].X, 1025);
}

TEST(DetectTest, CropsKeepPageCoordinates) {
  imaging::RGBAImage image = imaging::RGBAImage::New(100, 50);
  image.At(40, 20)[0] = 200;
  imaging::RGBAImage part = cropImage(image, {30, 10, 20, 20});
  EXPECT_EQ(part.Bounds.MinX, 30);
  EXPECT_EQ(part.Bounds.MinY, 10);
  EXPECT_EQ(part.Width(), 20);
  EXPECT_EQ(part.At(40, 20)[0], 200);
  EXPECT_EQ(bilinearColor(part, 0, 0)[0], part.At(30, 10)[0]);  // clamped into the part
  // Row 19 is 0 and row 20 is 200, so halfway between them gives 100.
  EXPECT_EQ(bilinearColor(image, 40, 19.5)[0], 100);
}

}  // namespace
}  // namespace quorvanta::ocr
