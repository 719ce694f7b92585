/*
 * Exercises the steps a text region goes through when it is read, each on its own and with small
 * synthetic data: straightening and turning the crop, scaling it into the recogniser input,
 * ordering the regions, decoding the class probabilities and adding word breaks. The script score,
 * the polygon overlap and the search for the largest value are checked beside them. Images are
 * built pixel by pixel and probabilities step by step, so expected values can be worked out by
 * hand and no model is loaded.
 */
#include "ocr/recognize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "base/format.h"

namespace quorvanta::ocr {
namespace {

// All four channels, alpha included, get the same value, so resampling gives that value back
// wherever it samples and the tests need not care about positions.
imaging::RGBAImage uniform(int width, int height, uint8_t value) {
  imaging::RGBAImage image = imaging::RGBAImage::New(width, height);
  std::fill(image.Pix.begin(), image.Pix.end(), value);
  return image;
}

// The width follows from the fixed height of 48: a crop of 200 x 20 becomes 200 * 48 / 20 = 480
// columns, and one of 40 x 20 becomes 96, which is then padded up to the least width of 320.
TEST(RecognizeTest, InputWidthKeepsTheAspectWithinTheLimits) {
  recognizerConfig narrow;
  recognizerConfig wide;
  wide.MaxWidth = 3200;
  struct Case {
    int w, h;
    const recognizerConfig& config;
    int width;
    // Columns the crop itself covers; from this column to the right edge the input is padding.
    int filled;
  };
  const std::vector<Case> cases = {
      {200, 20, narrow, 320, 320},  // target 480 squeezed to the limit
      {200, 20, wide, 480, 480},
      {40, 20, narrow, 320, 96},  // padded on the right
  };
  for (const Case& c : cases) {
    recognizerInputData input = recognizerInput(uniform(c.w, c.h, 255), c.config);
    EXPECT_EQ(input.Width, c.width) << c.w << "x" << c.h;
    ASSERT_EQ(input.Data.size(), static_cast<size_t>(3) * 48 * c.width);
    size_t plane = static_cast<size_t>(48) * c.width;
    for (size_t p = 0; p < 3; ++p) {
      // The last covered column of the bottom row: white gives (255 / 255 - 0.5) * 2 = 1, so the
      // crop must reach exactly this far.
      EXPECT_FLOAT_EQ(input.Data[p * plane + 47 * c.width + c.filled - 1], 1.0F);
      // Padding is 0, the value of mid grey; a black pixel would be -1. The two samples are the
      // first padded column and the very last value of the plane.
      if (c.filled < c.width) {
        EXPECT_EQ(input.Data[p * plane + 10 * c.width + c.filled], 0.0F);
        EXPECT_EQ(input.Data[p * plane + 47 * c.width + c.width - 1], 0.0F);
      }
    }
  }
}

// With a channel of 51 the value is (0.2 - 0.5) * 2 = -0.6. The comparison is exact, so the code
// under test has to round in the same way as this float expression.
TEST(RecognizeTest, InputValuesAreScaledToMinusOneToOne) {
  recognizerInputData input = recognizerInput(uniform(40, 20, 51), recognizerConfig{});
  size_t plane = static_cast<size_t>(48) * input.Width;
  for (size_t p = 0; p < 3; ++p) {
    // (channel / 255 - 0.5) * 2, exactly as 32-bit floats.
    EXPECT_EQ(input.Data[p * plane + 5 * input.Width + 7], (51.0F / 255.0F - 0.5F) * 2.0F);
  }
}

TEST(RecognizeTest, InputIsTheBilinearSampleOfTheCropPaddedWithZeros) {
  // A crop with a gradient and stripes, read wide and narrow.
  imaging::RGBAImage crop = imaging::RGBAImage::New(90, 13);
  // The three colours follow different patterns, so swapped planes or swapped axes change the
  // values. The red gradient passes 255 and wraps, which adds sharp edges to interpolate across.
  for (int y = 0; y < crop.Height(); ++y) {
    for (int x = 0; x < crop.Width(); ++x) {
      uint8_t* px = crop.At(x, y);
      px[0] = static_cast<uint8_t>(x * 7 + y);
      px[1] = static_cast<uint8_t>((x / 3) % 2 == 0 ? 30 : 220);
      px[2] = static_cast<uint8_t>(y * 19);
      px[3] = 255;
    }
  }
  recognizerConfig config;
  config.MaxWidth = 3200;
  recognizerInputData alone = recognizerInput(crop, config);
  ASSERT_EQ(alone.Width, 333);  // ceil(48 * 90 / 13)
  // Read at a larger height the crop is narrower than the least input width: the input is the
  // crop's own columns and zeros beyond, whatever the buffer held before.
  recognizerConfig narrow = config;
  // The smaller height shrinks the crop's own width to 111 columns, below the least width of 200,
  // so 89 columns of padding remain.
  narrow.Height = 16;
  narrow.Width = 200;
  const int own = 111;  // ceil(16 * 90 / 13)
  // Normalised values lie between -1 and 1, so a 7 that survives marks an element the writer left
  // untouched.
  std::vector<float> slot(static_cast<size_t>(3) * 16 * narrow.Width, 7.0F);
  writeRecognizerInput(crop, narrow, slot.data());
  recognizerInputData fresh = recognizerInput(crop, narrow);
  ASSERT_EQ(fresh.Width, narrow.Width);
  for (int p = 0; p < 3; ++p) {
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < narrow.Width; ++x) {
        // Values are stored plane by plane, then row by row, and a row is the padded width long,
        // not the crop's own 111 columns.
        const size_t at = (static_cast<size_t>(p) * 16 + y) * narrow.Width + x;
        ASSERT_EQ(slot[at], fresh.Data[at]) << p << " " << y << " " << x;
        if (x >= own) {
          ASSERT_EQ(slot[at], 0.0F) << p << " " << y << " " << x;
        }
      }
    }
  }
  // Every value is the normalised bilinear sample of the crop, blue first.
  const double step_x = 90.0 / alone.Width;
  // Pixel centres are mapped onto pixel centres, hence the half added before scaling and taken off
  // after. Column 0 lands at 0.5 * 90 / 333 - 0.5 = -0.36 and column 332 at 89.36, so the corner
  // cases also sample slightly outside the crop.
  const double step_y = 13.0 / 48;
  for (auto [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {17, 5}, {332, 47}, {200, 30}}) {
    std::array<uint8_t, 4> px =
        bilinearColor(crop, (x + 0.5) * step_x - 0.5, (y + 0.5) * step_y - 0.5);
    for (int p = 0; p < 3; ++p) {
      // The sample is in red, green, blue order while plane 0 is blue, so plane p takes channel 2
      // - p.
      EXPECT_EQ(alone.Data[(p * 48 + y) * alone.Width + x],
                (static_cast<float>(px[2 - p]) / 255.0F - 0.5F) * 2.0F)
          << x << " " << y;
    }
  }
}

// The result holds indices into the widths, not the widths themselves. In the third case 1000
// stands at index 4 and 900 at index 0, so the order begins 4, 0. The sort has to be stable for
// the last case: both 500s come first, index 0 before index 2.
TEST(RecognizeTest, RecognitionReadsTheWidestFirst) {
  struct Case {
    std::string name;
    std::vector<int> widths;
    std::vector<size_t> order;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"narrow crops share one width", {320, 320, 320, 320, 320}, {0, 1, 2, 3, 4}},
      {"widest first, by width", {900, 320, 360, 400, 1000, 330}, {4, 0, 3, 2, 5, 1}},
      {"equal widths keep their order", {500, 480, 500, 480}, {0, 2, 1, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recognitionOrder(c.widths), c.order) << c.name;
  }
}

// The limit of one and a half is exclusive: 10 x 15 stays upright, while 10 x 16 exceeds 15 and 11
// x 17 exceeds 16.5. A turned crop has its sides exchanged, so 10 x 16 comes out 16 wide and 10
// high.
TEST(RecognizeTest, TallCropsAreTurned) {
  struct Case {
    double w, h;
    bool turned;
  };
  for (const Case& c :
       std::vector<Case>{{10, 16, true}, {10, 15, false}, {11, 17, true}, {40, 10, false}}) {
    paddleRegion region;
    region.Polygon = {{{0, 0}, {c.w, 0}, {c.w, c.h}, {0, c.h}}};
    imaging::RGBAImage crop = rectifyRegion(uniform(50, 50, 128), region);
    EXPECT_EQ(crop.Width(), static_cast<int>(c.turned ? c.h : c.w)) << c.w << "x" << c.h;
    EXPECT_EQ(crop.Height(), static_cast<int>(c.turned ? c.w : c.h)) << c.w << "x" << c.h;
  }
}

// A pixel at (x, y) moves to (height - 1 - y, x): with height 3, (0, 0) goes to (2, 0) and (1, 2)
// goes to (0, 1). Sides of unequal length also reveal a mix-up of width and height.
TEST(RecognizeTest, RotationIsAQuarterTurnClockwise) {
  imaging::RGBAImage crop = imaging::RGBAImage::New(2, 3);
  crop.At(0, 0)[0] = 1;  // top-left goes to the top-right
  crop.At(1, 2)[0] = 2;  // bottom-right goes to the bottom-left
  imaging::RGBAImage turned = rotateCrop(crop);
  EXPECT_EQ(turned.Width(), 3);
  EXPECT_EQ(turned.Height(), 2);
  EXPECT_EQ(turned.At(2, 0)[0], 1);
  EXPECT_EQ(turned.At(0, 1)[0], 2);
}

TEST(RecognizeTest, RectificationSamplesAlongTheQuad) {
  imaging::RGBAImage page = imaging::RGBAImage::New(20, 10);
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 20; ++x) {
      // Red rises by 10 a column and ends at 190, without wrapping, so a red value tells the page
      // position it was sampled from: 75 lies halfway between columns 7 and 8.
      page.At(x, y)[0] = static_cast<uint8_t>(x * 10);
    }
  }
  paddleRegion region;
  region.Polygon = {{{0, 0}, {20, 0}, {20, 10}, {0, 10}}};
  imaging::RGBAImage crop = rectifyRegion(page, region);
  ASSERT_EQ(crop.Width(), 20);
  EXPECT_EQ(crop.At(7, 3)[0], 75);  // column 7 samples the page at x 7.5
  paddlePoint mid = bilinearQuad(region.Polygon, 0.5, 0.5);
  EXPECT_EQ(mid.X, 10);
  EXPECT_EQ(mid.Y, 5);
}

TEST(RecognizeTest, GreedyCTCDecoding) {
  // Class k stands for entry k - 1, since class 0 is the blank: six entries make seven classes,
  // class 3 is "c" and class 5 is "e".
  const std::vector<std::string> dictionary = {"a", "b", "c", "d", "e", " "};
  const int classes = 7;
  // Builds one row of probabilities per pair of class and value; the other classes stay at 0.01,
  // so the named class is the largest of its step.
  auto steps = [&](const std::vector<std::pair<int, float>>& best) {
    std::vector<float> values(best.size() * classes, 0.01F);
    for (size_t t = 0; t < best.size(); ++t) {
      values[t * classes + best[t].first] = best[t].second;
    }
    return values;
  };
  // The two adjacent steps of class 3 are one "c", counted with 0.8; the blank after them makes
  // the next class 3 a second "c". The confidence is (0.8 + 0.6 + 0.5) / 3 = 0.633, with the
  // blanks and the 0.7 left out.
  std::vector<float> values =
      steps({{0, 0.9F}, {3, 0.8F}, {3, 0.7F}, {0, 0.9F}, {3, 0.6F}, {5, 0.5F}});
  ctcReading reading = ctcDecode(values.data(), 6, classes, dictionary);
  EXPECT_EQ(reading.Text, "cce");
  EXPECT_NEAR(reading.Confidence, (0.8 + 0.6 + 0.5) / 3, 1e-6);

  // Without any emitted character there is nothing to average, and the confidence has to be 0, not
  // the result of dividing by zero.
  std::vector<float> blanks = steps({{0, 0.9F}, {0, 0.9F}});
  ctcReading empty = ctcDecode(blanks.data(), 2, classes, dictionary);
  EXPECT_EQ(empty.Text, "");
  EXPECT_EQ(empty.Confidence, 0);

  std::vector<float> ties(classes, 0.5F);  // equal values: the lowest class (the blank) wins
  EXPECT_EQ(ctcDecode(ties.data(), 1, classes, dictionary).Text, "");
}

// Lines written step by step: a character stands on its step, "." is a blank step and "_" a
// blank step where the space has the line's probability; the readings with their word breaks.
TEST(RecognizeTest, WordBreaksWhereLatinLettersStandApart) {
  const std::vector<std::string> dictionary = {
      "a", "c", "e", "f", "i", "l",      "m",      "n",      "o",      "r",      "t",
      "w", "0", "1", "2", "7", "\u00e9", "\u4e00", "\u4e8c", "\u4e09", "\u56db", " "};
  const auto classes = static_cast<int64_t>(dictionary.size()) + 1;
  const int64_t space = spaceClass(dictionary);
  // The space is the last of 22 entries, so its class is 22, equal to the dictionary's size
  // because of the blank in front.
  ASSERT_EQ(space, static_cast<int64_t>(dictionary.size()));
  // Read is the text as decoded and Broken the text after breakWords; Space is the probability the
  // space gets on each "_" step.
  struct Case {
    std::string Line;
    float Space;
    std::string Read, Broken;
  } const cases[] = {
      {"o..n..e...._t..w..o", 0.4F, "onetwo", "one two"},
      {"o..n..e.._t..w..o", 0.4F, "onetwo", "one two"},
      {"o..n..e._t..w..o", 0.4F, "onetwo", "onetwo"},        // no wider than the letters
      {"o..n..e......t..w..o", 0.001F, "onetwo", "onetwo"},  // no sign of a space
      {"o..n..e.._t..w..o", 0.03F, "onetwo", "onetwo"},
      {"o..n..e.._t..w..o", 0.08F, "onetwo", "onetwo"},  // a faint sign needs a wider gap
      {"o..n..e......_t..w..o", 0.08F, "onetwo", "one two"},
      {"2..0..2..2...._1..7", 0.4F, "202217", "2022 17"},
      {"c..a..f..\u00e9...._n..o..i..r", 0.4F, "caf\u00e9noir", "caf\u00e9 noir"},
      // Monospace: an "i" or an "l" stands as far from its neighbours as an "m".
      {"m..i._l..l._i..o..n", 0.4F, "million", "million"},
      // Repeated letters keep the decoding's reading.
      {"l.ee..t...._mm..e..e..t", 0.4F, "letmeet", "let meet"},
      // Chinese, and Chinese beside Latin, get no break.
      {"\u4e00..\u4e8c...._\u4e09..\u56db..\u4e00", 0.4F, "\u4e00\u4e8c\u4e09\u56db\u4e00",
       "\u4e00\u4e8c\u4e09\u56db\u4e00"},
      {"t..w..o..n..e...._\u4e00..\u4e8c..\u4e09", 0.4F, "twone\u4e00\u4e8c\u4e09",
       "twone\u4e00\u4e8c\u4e09"},
      {"o...._n", 0.4F, "on", "on"},  // too few letters to know their spacing
  };
  for (const Case& c : cases) {
    std::vector<float> values;
    // Walks the line by code point, not by byte, because the accented and Chinese characters take
    // several bytes; DecodeRune sets the size to step over.
    for (size_t pos = 0; pos < c.Line.size();) {
      size_t size = 1;
      const char32_t rune = base::DecodeRune(c.Line, pos, &size);
      std::vector<float> step(static_cast<size_t>(classes), 0.001F);
      if (rune == U'.' || rune == U'_') {
        step[0] = 0.9F;
        step[static_cast<size_t>(space)] = rune == U'_' ? c.Space : 0.001F;
      } else {
        std::string entry = c.Line.substr(pos, size);
        // Each character of a line has to be in the dictionary: a search that finds nothing gives
        // the dictionary's size, and one added to that is past the step's last class.
        const auto at = std::find(dictionary.begin(), dictionary.end(), entry) - dictionary.begin();
        step[static_cast<size_t>(at) + 1] = 0.9F;
      }
      values.insert(values.end(), step.begin(), step.end());
      pos += size;
    }
    const int64_t steps = static_cast<int64_t>(values.size()) / classes;
    ctcReading reading = ctcDecode(values.data(), steps, classes, dictionary);
    EXPECT_EQ(reading.Text, c.Read) << c.Line;
    // Kept from before the breaks, so that the exact comparison below shows an added space leaves
    // the mean alone.
    const double confidence = reading.Confidence;
    breakWords(reading, values.data(), steps, classes, space);
    EXPECT_EQ(reading.Text, c.Broken) << c.Line << " with the space at " << c.Space;
    EXPECT_EQ(reading.Confidence, confidence) << c.Line;
    // Byte ranges behind a break have to move with the text. In "one two" the "t" begins at byte
    // 4; a range left at byte 3 would now hold the space.
    for (const ctcCharacter& character : reading.Characters) {
      EXPECT_NE(reading.Text.substr(character.Begin, character.End - character.Begin), " ");
    }
  }
}

// Rows of few distinct values (ties everywhere), with signed zeros, NaNs and infinities among
// them, of the lengths around the lanes' and of the recogniser's 6,625 classes.
TEST(RecognizeTest, FirstLargestIsTheFirstOfEqualMaxima) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // std::max_element replaces its choice only by a strictly larger value. Hence 0 and -0 are equal
  // and the earlier one stays, a NaN in front is never displaced, and a NaN later on is never
  // chosen.
  const std::vector<std::vector<float>> pools = {
      {0.1F, 0.5F, 0.25F, 0.5F}, {0.0F, -0.0F},     {-0.0F, 0.0F, -1.0F},   {0.5F, 0.7F, nan},
      {nan, 0.2F, 0.3F},         {0.9F, inf, -inf}, {1e-30F, 2e-30F, 0.0F},
  };
  // The fixed seed repeats the same rows from run to run, so a failure can be reproduced.
  std::mt19937 random(7);
  for (const int64_t n : {1, 2, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 200, 6625}) {
    for (const std::vector<float>& pool : pools) {
      for (int round = 0; round < 20; ++round) {
        std::vector<float> row(static_cast<size_t>(n));
        std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
        for (float& v : row) {
          v = pool[pick(random)];
        }
        // Often the only NaN or the largest value first, or a single value near the end.
        if (round % 4 == 1) {
          // The pool {0.5, 0.7, NaN} puts the NaN in front this way, and the answer must then be
          // 0.
          row.front() = pool.back();
        } else if (round % 4 == 2) {
          // A 2 in the last place is the maximum unless an infinity or a leading NaN is in the
          // row, so a search that drops the remainder after its full groups fails at lengths such
          // as 17 or 33.
          row[static_cast<size_t>(n) - 1] = 2.0F;
        }
        EXPECT_EQ(firstLargest(row.data(), n),
                  std::max_element(row.begin(), row.end()) - row.begin())
            << "n " << n << " round " << round;
      }
    }
  }
}

// The expected scores are 0.35 + 0.65 times the share of letters in the family's scripts: two of
// four letters give 0.675. Text without letters gets 0.5, and a family without known scripts stays
// at 0.35.
TEST(RecognizeTest, ScriptCompatibility) {
  struct Case {
    std::string text;
    std::string family;
    double score;
  };
  const std::vector<Case> cases = {
      {"Hello", "latin", 1.0},      {"Привет", "latin", 0.35}, {"Привет", "eslav", 1.0},
      {"123", "cjk", 0.5},          {"abЖЖ", "latin", 0.675},  {"abЖЖ", "eslav", 0.675},
      {"漢字かなカナ", "cjk", 1.0}, {"한국어", "korean", 1.0}, {"مرحبا", "arabic", 1.0},
      {"Hello", "other", 0.35},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(scriptCompatibility(c.text, c.family), c.score, 1e-12) << c.text << " " << c.family;
  }
  // A reading of 0.9 in Latin letters (0.9) beats 0.95 with two Latin letters of five.
  EXPECT_GT(scriptCompatibility("Hello", "latin") * 0.9,
            scriptCompatibility("HeлЖы", "latin") * 0.95);
  // Two of five letters are Latin: 0.35 + 0.65 * 0.4 = 0.61, and 0.61 * 0.95 = 0.5795, against 0.9
  // for the pure Latin reading.
  EXPECT_NEAR(scriptCompatibility("HeлЖы", "latin") * 0.95, 0.5795, 1e-12);
}

TEST(RecognizeTest, PolygonIntersection) {
  auto square = [](double x0, double y0, double x1, double y1) {
    return paddlePolygon{{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
  };
  // Reverses the direction in which the corners are listed; the area must be the same, and
  // positive, for either direction of either polygon.
  auto reversed = [](paddlePolygon p) {
    std::reverse(p.begin(), p.end());
    return p;
  };
  const paddlePolygon a = square(0, 0, 2, 2);
  const paddlePolygon b = square(1, 1, 3, 3);
  // The squares share the part from (1, 1) to (2, 2). The cases after it cover no overlap,
  // coinciding edges, and one polygon wholly within the other, both ways round.
  EXPECT_DOUBLE_EQ(polygonIntersectionArea(a, b), 1);
  EXPECT_DOUBLE_EQ(polygonIntersectionArea(reversed(a), b), 1);
  EXPECT_DOUBLE_EQ(polygonIntersectionArea(a, reversed(b)), 1);
  EXPECT_DOUBLE_EQ(polygonIntersectionArea(a, square(5, 5, 6, 6)), 0);
  EXPECT_DOUBLE_EQ(polygonIntersectionArea(a, a), 4);
  EXPECT_DOUBLE_EQ(polygonIntersectionArea(square(0.5, 0.5, 1.5, 1.5), a), 1);
  EXPECT_DOUBLE_EQ(polygonIntersectionArea(a, square(0.5, 0.5, 1.5, 1.5)), 1);

  // Parallel lines have no crossing to compute, so the second point of the first line comes back
  // unchanged and can be compared exactly.
  paddlePoint parallel = lineIntersection({0, 0}, {1, 0}, {0, 1}, {1, 1});
  EXPECT_EQ(parallel.X, 1);
  EXPECT_EQ(parallel.Y, 0);
  paddlePoint cross = lineIntersection({0, 0}, {2, 2}, {0, 2}, {2, 0});
  EXPECT_DOUBLE_EQ(cross.X, 1);
  EXPECT_DOUBLE_EQ(cross.Y, 1);
}

}  // namespace
}  // namespace quorvanta::ocr
