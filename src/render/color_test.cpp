/*
 * Checks the colour measures and samplers on small synthetic pictures whose right answers can be
 * worked out by hand. The first tests cover luminance, contrast, median, variance and the
 * reservoir; the later ones run SampleBackground and SampleForeground over painted boxes,
 * including errors, cancellation and fallbacks. Several expected values sit just either side of a
 * threshold in the sampler, so a changed constant there shows up here.
 */
#include "render/color.h"

#include <gtest/gtest.h>

#include "render/testing/fixtures.h"

namespace quorvanta::render {
namespace {

// A context that is not cancelled, shared by the tests; the cancellation test derives its own from
// it.
const base::Context kCtx = base::Context::Background();

// Writes straight to the pixels without clipping or adding the picture's bounds offset, so the box
// must lie inside a picture that starts at (0, 0).
void paint(imaging::RGBAImage& picture, const OCRBox& box, RenderColor c) {
  for (int64_t y = box.Y; y < box.Y + box.Height; ++y) {
    for (int64_t x = box.X; x < box.X + box.Width; ++x) {
      uint8_t* p = picture.At(static_cast<int>(x), static_cast<int>(y));
      p[0] = c.R;
      p[1] = c.G;
      p[2] = c.B;
      p[3] = c.A;
    }
  }
}

TEST(ColorTest, LuminanceAndContrast) {
  struct Case {
    RenderColor c;
    double luminance;
  };
  // The transparent white case pins down that luminance ignores alpha; the pure primaries give the
  // three channel weights back.
  for (const Case& c : {Case{{0, 0, 0, 255}, 0}, Case{{255, 255, 255, 0}, 1},
                        Case{{255, 0, 0, 255}, 0.2126}, Case{{0, 255, 0, 255}, 0.7152},
                        Case{{0, 0, 255, 255}, 0.0722}, Case{{128, 128, 128, 255}, 0.2158605}}) {
    EXPECT_NEAR(Luminance(c.c), c.luminance, 1e-6);
  }
  EXPECT_DOUBLE_EQ(ContrastRatio({0, 0, 0, 255}, {255, 255, 255, 255}), 21);
  EXPECT_DOUBLE_EQ(ContrastRatio({255, 255, 255, 255}, {0, 0, 0, 255}), 21);
  EXPECT_DOUBLE_EQ(ContrastRatio({90, 90, 90, 255}, {90, 90, 90, 255}), 1);
  EXPECT_TRUE(IsNearlyWhite({245, 245, 245, 255}));
  EXPECT_FALSE(IsNearlyWhite({240, 240, 240, 255}));  // luminance 0.87
  // White by luminance, but alpha 0 rules it out.
  EXPECT_FALSE(IsNearlyWhite({255, 255, 255, 0}));
  EXPECT_FALSE(IsNearlyWhite({200, 200, 200, 255}));
}

TEST(ColorTest, MedianVarianceAndTheBoundedSample) {
  // With two colours the position is 2 / 2 = 1, so the upper one is the median.
  EXPECT_EQ(medianColor({{10, 10, 10, 255}, {200, 200, 200, 255}}),
            (RenderColor{200, 200, 200, 255}));
  EXPECT_EQ(medianColor({{1, 9, 5, 255}, {3, 7, 5, 0}, {2, 8, 5, 100}}),
            (RenderColor{2, 8, 5, 100}));  // channel by channel
  // Only the first colour deviates, by 190 in each channel: the three squares average to 190 *
  // 190, then halve over two pixels.
  EXPECT_DOUBLE_EQ(colorVariance({{10, 10, 10, 255}, {200, 200, 200, 255}}, {200, 200, 200, 255}),
                   190.0 * 190 / 2);
  std::vector<RenderColor> sample;
  // The count starts at 1, as appendReservoir requires; the first four colours fill the sample and
  // the other six replace entries or are dropped.
  for (uint64_t seen = 1; seen <= 10; ++seen) {
    appendReservoir(sample, {static_cast<uint8_t>(seen), 0, 0, 255}, seen, 4);
  }
  ASSERT_EQ(sample.size(), 4u);
  std::vector<RenderColor> again;
  for (uint64_t seen = 1; seen <= 10; ++seen) {
    appendReservoir(again, {static_cast<uint8_t>(seen), 0, 0, 255}, seen, 4);
  }
  // Equal contents in equal order: the choice depends on the count alone, not on a random source.
  EXPECT_EQ(sample, again);
}

TEST(ColorTest, BackgroundOnFlatNoisyGradientAndNearWhitePictures) {
  struct Case {
    const char* name;
    imaging::RGBAImage picture;
    RenderColor want;
    double maxVariance;
  };
  imaging::RGBAImage noisy = testing::solidPicture(200, 100, 60, 120, 180);
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 200; ++x) {
      uint8_t* p = noisy.At(x, y);
      // Runs from -5 to 5, so no channel of 60, 120 or 180 can wrap. Spread evenly, such noise has
      // a variance of 10, within the 15 allowed below.
      const int n = ((x * 7 + y * 13) % 11) - 5;
      p[0] = static_cast<uint8_t>(p[0] + n);
      p[1] = static_cast<uint8_t>(p[1] + n);
      p[2] = static_cast<uint8_t>(p[2] + n);
    }
  }
  imaging::RGBAImage gradient = testing::solidPicture(200, 100, 0, 0, 0);
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 200; ++x) {
      uint8_t* p = gradient.At(x, y);
      // The level equals the column, at most 199, so it fits a byte.
      p[0] = p[1] = p[2] = static_cast<uint8_t>(x);
    }
  }
  std::vector<Case> cases;
  cases.push_back({"flat", testing::solidPicture(200, 100, 30, 60, 90), {30, 60, 90, 255}, 0});
  cases.push_back({"noisy", noisy, {60, 120, 180, 255}, 15});
  // The ring spans columns 64 to 135, centred near 100. No pixel is more than about 36 levels from
  // the median, so the variance stays near or below 36 * 36 = 1296.
  cases.push_back({"gradient", gradient, {100, 100, 100, 255}, 2000});
  cases.push_back(
      {"near white", testing::solidPicture(200, 100, 252, 246, 236), {252, 246, 240, 255}, 0});
  cases.push_back(
      {"grey", testing::solidPicture(200, 100, 200, 200, 200), {200, 200, 200, 255}, 0});
  for (Case& c : cases) {
    // Dark text inside the box does not count: only the ring around it is read.
    paint(c.picture, {80, 40, 40, 20}, {0, 0, 0, 255});
    // The ring holds 72 * 52 - 800 = 2944 pixels, fewer than 4096, so each one is in the sample.
    auto sample = SampleBackground(kCtx, c.picture, {80, 40, 40, 20}, 16, 16, 4096);
    ASSERT_TRUE(sample.ok()) << c.name;
    EXPECT_FALSE(sample->Fallback) << c.name;
    EXPECT_LE(sample->Variance, c.maxVariance) << c.name;
    // Compared as a string, since the name is a plain character pointer. The gradient's median may
    // fall a few levels off the centre.
    if (std::string(c.name) == "gradient") {
      EXPECT_NEAR(sample->Color.R, c.want.R, 3) << c.name;
    } else {
      EXPECT_EQ(sample->Color, c.want) << c.name;
    }
  }
}

TEST(ColorTest, BackgroundFallbacksAndErrors) {
  imaging::RGBAImage picture = testing::solidPicture(100, 80, 10, 20, 30);
  // Starts at column 200 of a picture 100 wide, so clamping leaves nothing of the box.
  auto outside = SampleBackground(kCtx, picture, {200, 10, 10, 10}, 16, 16, 4096);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().Message(), "cleanup box is outside the image");
  auto ring = SampleBackground(kCtx, picture, {10, 10, 10, 10}, 0, 16, 4096);
  ASSERT_FALSE(ring.ok());
  EXPECT_EQ(ring.error().Message(), "invalid background sample request");
  EXPECT_FALSE(SampleBackground(kCtx, imaging::RGBAImage{}, {0, 0, 1, 1}, 16, 16, 4096).ok());

  // The whole picture leaves no ring: the grid is used and the sample is a fallback.
  auto whole = SampleBackground(kCtx, picture, {0, 0, 100, 80}, 16, 16, 4096);
  ASSERT_TRUE(whole.ok());
  EXPECT_TRUE(whole->Fallback);
  // 8000 pixels over 4096 samples give a grid step of 1, so the reservoir fills up to its limit.
  EXPECT_GT(whole->Count, 1000);
  EXPECT_EQ(whole->Color, (RenderColor{10, 20, 30, 255}));

  // A corner box keeps the inside part of its ring.
  auto corner = SampleBackground(kCtx, picture, {0, 0, 10, 10}, 16, 16, 4096);
  ASSERT_TRUE(corner.ok());
  EXPECT_FALSE(corner->Fallback);
  EXPECT_EQ(corner->Count, 26 * 26 - 100);

  imaging::RGBAImage clear = imaging::RGBAImage::New(50, 50);
  // Pixels of alpha 0 are skipped in the ring and again in the grid, which leaves the fixed light
  // grey with a count of 0.
  auto transparent = SampleBackground(kCtx, clear, {10, 10, 10, 10}, 16, 16, 4096);
  ASSERT_TRUE(transparent.ok());
  EXPECT_EQ(transparent->Color, (RenderColor{245, 245, 245, 255}));
  EXPECT_EQ(transparent->Count, 0);
  EXPECT_EQ(transparent->Variance, 0);
  EXPECT_TRUE(transparent->Fallback);

  // More than 4096 ring pixels are bounded, and the same run gives the same result.
  imaging::RGBAImage big = testing::solidPicture(400, 400, 0, 0, 0);
  for (int y = 0; y < 400; ++y) {
    for (int x = 0; x < 400; ++x) {
      big.At(x, y)[0] = static_cast<uint8_t>(x * y % 251);
    }
  }
  // The ring has 232 * 232 - 200 * 200 = 13824 pixels, so the reservoir has to replace or drop
  // most of them.
  auto first = SampleBackground(kCtx, big, {100, 100, 200, 200}, 16, 16, 4096);
  auto second = SampleBackground(kCtx, big, {100, 100, 200, 200}, 16, 16, 4096);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->Count, 4096);
  EXPECT_EQ(first->Color, second->Color);
  EXPECT_EQ(first->Variance, second->Variance);

  base::Context done = base::Context::WithCancel(kCtx);
  done.Cancel();
  // The ring starts at row 84, and the collector polls the context at row 96, the first multiple
  // of 32; the error must come through with its kind intact.
  auto cancelled = SampleBackground(done, big, {100, 100, 200, 200}, 16, 16, 4096);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(base::kCancelled));
}

TEST(ColorTest, NearWhiteSnapOnlyWhereTheRulesAllow) {
  struct Case {
    RenderColor ring;
    RenderColor want;
  };
  // The first two cases are light enough to snap and have only their blue channel lifted to 240;
  // the last two must come back untouched.
  for (const Case& c : {
           Case{{252, 246, 236, 255}, {252, 246, 240, 255}},
           Case{{245, 245, 238, 255}, {245, 245, 240, 255}},
           Case{{236, 236, 236, 255}, {236, 236, 236, 255}},  // luminance 0.84
           Case{{200, 200, 200, 255}, {200, 200, 200, 255}},  // luminance below 0.88
       }) {
    imaging::RGBAImage picture = testing::solidPicture(100, 100, c.ring.R, c.ring.G, c.ring.B);
    auto sample = SampleBackground(kCtx, picture, {40, 40, 20, 20}, 16, 16, 4096);
    ASSERT_TRUE(sample.ok());
    EXPECT_EQ(sample->Color, c.want);
  }
  // A ring with a quarter of dark pixels keeps its light median unsnapped (light share 75 %).
  imaging::RGBAImage mixed = testing::solidPicture(100, 100, 236, 236, 236);
  // The ring around the box below reaches the picture's edges and has 10000 - 7056 = 2944 pixels.
  // The black band covers 1300 - 420 = 880 of them, too few to move the median off 236.
  paint(mixed, {0, 0, 100, 13}, {0, 0, 0, 255});
  auto sample = SampleBackground(kCtx, mixed, {8, 8, 84, 84}, 16, 16, 4096);
  ASSERT_TRUE(sample.ok());
  EXPECT_EQ(sample->Color.R, 236);
}

TEST(ColorTest, ForegroundTextColour) {
  const RenderColor white{255, 255, 255, 255};
  imaging::RGBAImage picture = testing::solidPicture(100, 50, 255, 255, 255);
  // The 300 dark pixels are a small part of the box, yet they alone form the sample, as white does
  // not differ from the background.
  paint(picture, {10, 10, 30, 10}, {20, 20, 20, 255});
  auto dark = SampleForeground(kCtx, picture, {0, 0, 100, 50}, white);
  ASSERT_TRUE(dark.ok());
  EXPECT_EQ(*dark, (RenderColor{20, 20, 20, 255}));

  imaging::RGBAImage grey = testing::solidPicture(100, 50, 255, 255, 255);
  // Grey 230 has a luminance of about 0.79, so it passes the 0.2 difference; its contrast of about
  // 1.25 is what leads to black.
  paint(grey, {10, 10, 30, 10}, {230, 230, 230, 255});  // too close to the background
  auto none = SampleForeground(kCtx, grey, {0, 0, 100, 50}, white);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, (RenderColor{0, 0, 0, 255}));

  const RenderColor night{20, 20, 40, 255};
  imaging::RGBAImage empty = testing::solidPicture(100, 50, 20, 20, 40);
  // No pixel differs from the background, so the sample is empty, and the dark background selects
  // white.
  auto light = SampleForeground(kCtx, empty, {0, 0, 100, 50}, night);
  ASSERT_TRUE(light.ok());
  EXPECT_EQ(*light, white);

  // On white, a grey of contrast ratio 4.4 falls back to black; 4.5 or more is kept.
  struct Case {
    uint8_t level;
    bool kept;
  };
  // The limit falls between two neighbouring levels: 118 has a ratio of about 4.54 and 119 about
  // 4.48.
  for (const Case& c : {Case{117, true}, Case{118, true}, Case{119, false}, Case{121, false}}) {
    imaging::RGBAImage p = testing::solidPicture(60, 20, 255, 255, 255);
    paint(p, {0, 0, 60, 20}, {c.level, c.level, c.level, 255});
    const RenderColor text{c.level, c.level, c.level, 255};
    // The background is what the caller passes, not what the picture shows: here the box holds
    // nothing but the text colour.
    auto got = SampleForeground(kCtx, p, {0, 0, 60, 20}, white);
    ASSERT_TRUE(got.ok());
    // Checks the table's own premise first, so a failure tells a wrong ratio from a wrong choice
    // of colour.
    EXPECT_EQ(ContrastRatio(text, white) >= 4.5, c.kept) << int(c.level);
    EXPECT_EQ(*got, c.kept ? text : (RenderColor{0, 0, 0, 255})) << int(c.level);
  }
  // Unlike SampleBackground, a box outside the picture succeeds and gives the fallback for the
  // background.
  auto outside = SampleForeground(kCtx, picture, {500, 500, 10, 10}, white);
  ASSERT_TRUE(outside.ok());
  EXPECT_EQ(*outside, (RenderColor{0, 0, 0, 255}));
}

}  // namespace
}  // namespace quorvanta::render
