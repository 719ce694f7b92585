/*
 * Checks the size estimate from the bottom up: first the number and text helpers against
 * hand-worked values, then the line preparation, then limits and failures. The last test closes
 * the circle: text drawn by the font at a known size goes in as ink boxes, and that size has to
 * come back out. Paragraphs are built by hand or by drawing and pass through a transform that
 * leaves boxes unchanged, so expected values can be read off the input. Tests that need a font
 * share the cache of the fixtures, apart from the one that wants a missing file.
 */
#include "render/typography.h"

#include <gtest/gtest.h>

#include <cfloat>

#include "render/testing/fixtures.h"
#include "render/text.h"

namespace quorvanta::render {
namespace {

const CoordinateTransform kSame{1000, 1000, 1000, 1000, 1, 1};

TEST(LayoutHelpersTest, Table) {
  EXPECT_EQ(trimmedMean({}), 1);
  // Four values give 4 ÷ 5 = 0 to drop at each end, so the outlier counts: 16 ÷ 4 = 4.
  EXPECT_EQ(trimmedMean({1, 2, 3, 10}), 4);
  EXPECT_EQ(trimmedMean({100, 1, 2, 3, -50}), 2);  // drops the lowest and the highest
  // Ten values lose two at each end, leaving 3 to 8: 33 ÷ 6 = 5.5.
  EXPECT_EQ(trimmedMean({1, 2, 3, 4, 5, 6, 7, 8, 9, 100}), 5.5);
  const std::vector<double> unsorted = {2, 8, 4, 6};
  EXPECT_EQ(median(unsorted), 5);
  EXPECT_EQ(unsorted[0], 2);  // the caller's list is not reordered
  EXPECT_EQ(median({3, 1, 2}), 2);
  // The divisor never falls below 1, so small values compare by their plain difference: 0.5 ÷ 1.
  // Above 1 the larger side divides: 10 ÷ 20.
  EXPECT_EQ(normalizedDifference(0.5, 0), 0.5);
  EXPECT_EQ(normalizedDifference(10, 20), 0.5);
  EXPECT_EQ(roundMetric(0.0005), 0.001);
  EXPECT_EQ(roundMetric(-0.0005), -0.001);
  EXPECT_EQ(roundMetric(1.23449), 1.234);
  EXPECT_EQ(roundMetric(DBL_MAX), DBL_MAX);  // too large to scale: kept, finite
  // The lone CR ends the line "  b ", whose outer spaces stay; the line holding one space counts
  // as blank.
  EXPECT_EQ(nonEmptyTextLines("a\r\n \r\n  b \rc\n"), (std::vector<std::string>{"a", "  b ", "c"}));
  // Я takes two bytes in UTF-8 but is one code point, so counting bytes would give 4.
  EXPECT_EQ(contentRunes("Я a b"), 3);
  // The right edges are 15 and 2, the bottom edges 15 and 28: from (0, 5) that makes 15 wide and
  // 28 − 5 = 23 high.
  EXPECT_EQ(unionLayoutBoxes({{5, 5, 10, 10}, {0, 8, 2, 20}}), (OCRBox{0, 5, 15, 23}));
}

// Without lines the geometry has only the text and the box to work from, which leads to the
// fallback line.
ocr::OCRParagraph paragraph(const std::string& text, OCRBox box,
                            std::vector<ocr::OCRLine> lines = {}) {
  ocr::OCRParagraph p;
  p.ID = "p1-b1-par1";
  p.Text = text;
  p.Box = box;
  p.Lines = std::move(lines);
  return p;
}

TEST(SourceGeometryTest, LinesWordsWeightsAndTheFallbackLine) {
  using testing::line;
  using testing::word;
  // Two non-blank lines with a blank one between them: one fallback line 50 pixels high.
  auto fallback = sourceGeometry(paragraph("first\n\nsecond", {0, 0, 300, 100}), kSame);
  ASSERT_EQ(fallback.size(), 1u);
  // No OCR line stands behind the fallback, hence no id and no word heights. Its weight of 0.01
  // equals that of a short wide line without words below.
  EXPECT_EQ(fallback[0].id, "");
  EXPECT_EQ(fallback[0].box, (OCRBox{0, 0, 300, 50}));
  EXPECT_EQ(fallback[0].widthWeight, 0.01);
  EXPECT_EQ(fallback[0].medianWordHeight, 0);

  // The rows step around a limit of 30 pixels per character: 90 ÷ 3 = 30 keeps 0.25, 91 ÷ 3 = 30.3
  // drops to 0.08, and without a word box to 0.01. "six ru" is far wider per character and still
  // keeps 0.25, so the reduction must not reach a text of that length.
  struct Case {
    ocr::OCRLine in;
    double weight;
  };
  for (const Case& c : {
           // three runes, 90 × 20 with a usable word: 30 per character is not above 30
           Case{line("l", "abc", {0, 0, 90, 20}, {word("abc", {0, 0, 90, 20})}), 0.25},
           Case{line("l", "abc", {0, 0, 91, 20}, {word("abc", {0, 0, 91, 20})}), 0.08},
           Case{line("l", "abc", {0, 0, 91, 20}), 0.01},
           Case{line("l", "long enough text", {0, 0, 160, 20},
                     {word("long", {0, 0, 40, 20}), word("enough", {45, 0, 60, 20}),
                      word("text", {110, 0, 40, 20})}),
                0.6 + 0.15 + 0.16},
           Case{line("l", "six ru", {0, 0, 300, 20}, {word("six", {0, 0, 30, 20})}), 0.25},
       }) {
    auto lines = sourceGeometry(paragraph(c.in.Text, c.in.Box, {c.in}), kSame);
    ASSERT_EQ(lines.size(), 1u);
    // Sums such as 0.6 + 0.15 + 0.16 are not exact in binary, so the comparison allows a few units
    // in the last place.
    EXPECT_DOUBLE_EQ(lines[0].widthWeight, c.weight) << c.in.Text << " " << c.in.Box.Width;
  }

  // A line without a box takes the union of its words; blank and invalid lines are skipped.
  auto lines = sourceGeometry(
      paragraph("x", {0, 0, 100, 100},
                {line("a", "  ", {0, 0, 50, 10}), line("b", "bad \xff", {0, 0, 50, 10}),
                 line("c", " ok ", {}, {word("ok", {10, 20, 30, 12}), word("", {0, 0, 5, 5})})}),
      kSame);
  // The byte 0xFF occurs in no valid UTF-8, which rules out line b. In line c the word without
  // text must be ignored throughout: counted in, it would stretch the box to the origin and pull
  // the median height from 12 to 8.5.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].id, "c");
  EXPECT_EQ(lines[0].text, "ok");
  EXPECT_EQ(lines[0].box, (OCRBox{10, 20, 30, 12}));
  EXPECT_EQ(lines[0].wordTexts, std::vector<std::string>{"ok"});
  EXPECT_EQ(lines[0].medianWordHeight, 12);
}

TEST(SourceTypographyTest, EdgeCases) {
  const base::Context ctx = base::Context::Background();
  fontCache& fonts = testing::sharedFonts();
  // Sizes are rounded to quarters: 7.1 × 4 = 28.4, rounded 28, ÷ 4 = 7. The result may thus lie
  // slightly under the minimum passed in.
  auto blank =
      EstimateSourceTypography(ctx, fonts, paragraph("  ", {0, 0, 10, 10}), kSame, 7.1, 48);
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->Style, "regular");
  EXPECT_EQ(blank->FontSize, 7);
  EXPECT_EQ(blank->Confidence, 0);
  EXPECT_TRUE(blank->IndividualEstimates.empty());

  // 0.1 would round to 0, so the smallest positive quarter is returned instead, even with a
  // maximum of 0.
  auto tiny = EstimateSourceTypography(ctx, fonts, paragraph("  ", {0, 0, 10, 10}), kSame, 0.1, 0);
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(tiny->FontSize, 0.25);

  // No candidate size in the range: the minimum rounded, confidence 0, a finite worst error.
  ocr::OCRParagraph label = paragraph("Label text here", {0, 0, 100, 20},
                                      {testing::line("l1", "Label text here", {0, 0, 100, 20})});
  // Candidates are quarter points, and none lies between 7.1 and 7.1: 7 is below and 7.25 above.
  auto none = EstimateSourceTypography(ctx, fonts, label, kSame, 7.1, 7.1);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->FontSize, 7);
  EXPECT_EQ(none->Confidence, 0);
  ASSERT_EQ(none->IndividualEstimates.size(), 1u);
  EXPECT_EQ(none->IndividualEstimates[0].NormalizedError, 1);

  // A two-rune label 20 pixels high is capped at 1.35 × 20 = 27 points.
  ocr::OCRParagraph two = paragraph(
      "OK", {0, 0, 200, 60},
      {testing::line("l1", "OK", {0, 0, 200, 60}, {testing::word("OK", {0, 0, 200, 20})})});
  // The cap follows the word height of 20, not the line box: 1.35 × 60 = 81 would leave only the
  // maximum of 48 to limit the size.
  auto capped = EstimateSourceTypography(ctx, fonts, two, kSame, 7, 48);
  ASSERT_TRUE(capped.ok());
  EXPECT_LE(capped->FontSize, 27);

  // Cancelling before the call keeps the outcome independent of timing. Only the child is
  // cancelled, because ctx is used again for the missing font.
  base::Context done = base::Context::WithCancel(ctx);
  done.Cancel();
  auto cancelled = EstimateSourceTypography(done, fonts, label, kSame, 7, 48);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(base::kCancelled));

  fontCache missing("/nonexistent/regular.ttf");
  auto noFont = EstimateSourceTypography(ctx, missing, label, kSame, 7, 48);
  ASSERT_FALSE(noFont.ok());
  EXPECT_TRUE(IsFontError(noFont.error()));
}

TEST(SourceTypographyTest, ShortRunsAndLineSteps) {
  std::vector<sourceLineGeometry> lines(1);
  lines[0].box = {0, 0, 100, 30};
  lines[0].medianWordHeight = 20;
  // The cap depends on the number of runes: two allow 1.35 × 20 = 27, six allow 1.6 × 20 = 32, and
  // nine leave the size of 40 alone.
  EXPECT_EQ(capShortRunFontSize(40, 7, 2, lines), 27);
  EXPECT_EQ(capShortRunFontSize(40, 7, 6, lines), 32);
  EXPECT_EQ(capShortRunFontSize(40, 30, 2, lines), 30);  // never below the minimum
  EXPECT_EQ(capShortRunFontSize(40, 7, 9, lines), 40);
  lines[0].medianWordHeight = 0;  // the box height stands in
  // 1.35 × 30 = 40.5.
  EXPECT_EQ(capShortRunFontSize(50, 7, 2, lines), 40.5);

  std::vector<sourceLineGeometry> stacked(3);
  stacked[0].box = {0, 0, 10, 20};
  stacked[1].box = {0, 30, 10, 20};
  stacked[2].box = {0, 70, 10, 20};
  // The lines lie 30 and 40 pixels apart, which gives 35 in the middle.
  EXPECT_EQ(observedSourceLineStep(stacked), 35);
  std::reverse(stacked.begin(), stacked.end());  // bottom to top: no step
  EXPECT_EQ(observedSourceLineStep(stacked), 0);
}

// A paragraph drawn by the font at a known size, with its line and word boxes measured from
// the ink on the picture.
ocr::OCRParagraph drawnParagraph(imaging::RGBAImage& picture, const std::vector<std::string>& texts,
                                 double size, int64_t lineStep) {
  auto face = testing::sharedFonts().face(size);
  EXPECT_TRUE(face.ok());
  ocr::OCRParagraph p;
  p.ID = "p1-b1-par1";
  // The first baseline lies one font size below a 20-pixel margin, leaving room for the tall
  // letters above it.
  int64_t baseline = 20 + static_cast<int64_t>(size);
  for (size_t i = 0; i < texts.size(); ++i, baseline += lineStep) {
    ocr::OCRLine l;
    l.ID = "p1-b1-par1-l" + std::to_string(i + 1);
    l.Text = texts[i];
    std::string prefix;
    for (std::string_view w : splitFields(texts[i])) {
      // Pen positions are in 1/64 pixel: 20 pixels of left margin plus the advance of the line's
      // text before this word.
      const int64_t pen = 20 * 64 + (*face)->StringAdvance(prefix);
      // Each word is also drawn alone on a blank picture. The ink search covers the whole picture,
      // so on the shared one it would take in the words drawn earlier.
      imaging::RGBAImage scratch =
          testing::solidPicture(picture.Width(), picture.Height(), 255, 255, 255);
      (*face)->DrawString(scratch, {0, 0, 0, 255}, pen, baseline * 64, w);
      (*face)->DrawString(picture, {0, 0, 0, 255}, pen, baseline * 64, w);
      l.Words.push_back(testing::word(
          std::string(w), testing::inkBox(scratch, {0, 0, picture.Width(), picture.Height()})));
      prefix += std::string(w) + " ";
    }
    // The line box is the union of word ink, so a line without descenders gets a lower box than
    // one with them.
    l.Box = unionLayoutBoxes([&] {
      std::vector<OCRBox> boxes;
      for (const ocr::OCRWord& w : l.Words) {
        boxes.push_back(w.Box);
      }
      return boxes;
    }());
    p.Text += (i > 0 ? "\n" : "") + texts[i];
    p.Lines.push_back(std::move(l));
  }
  return p;
}

TEST(SourceTypographyTest, FindsTheSizeOfTextDrawnByTheFont) {
  struct Case {
    std::vector<std::string> lines;
    double size;
  };
  for (const Case& c : {
           Case{{"Emergency exit only"}, 14},
           Case{{"Запасной выход", "только для персонала"}, 22.5},
           Case{{"Keep the door closed at all times"}, 31},
           Case{{"Не курить", "в помещении склада", "и рядом с ним"}, 12},
       }) {
    imaging::RGBAImage picture = testing::solidPicture(900, 300, 255, 255, 255);
    // The cast cuts the step to whole pixels: 22.5 × 1.4 = 31.5 is drawn as 31.
    const ocr::OCRParagraph p =
        drawnParagraph(picture, c.lines, c.size, static_cast<int64_t>(c.size * 1.4));
    auto estimate = EstimateSourceTypography(base::Context::Background(), testing::sharedFonts(), p,
                                             kSame, 7, 48);
    ASSERT_TRUE(estimate.ok());
    // Boxes hold whole pixels, so neighbouring quarter points can fit equally well; two quarters
    // either way are allowed.
    EXPECT_NEAR(estimate->FontSize, c.size, 0.5) << c.lines[0];
    EXPECT_EQ(estimate->IndividualEstimates.size(), c.lines.size());
    EXPECT_GT(estimate->Confidence, 0.5) << c.lines[0];
    // A single line has no distance to another. For size 22.5 the tolerance is 15 % of 31.5, about
    // 4.7 pixels, which also absorbs the step's lost fraction.
    if (c.lines.size() > 1) {
      // Centres of lines with and without descenders differ a little.
      EXPECT_NEAR(estimate->LineStep, c.size * 1.4, 0.15 * c.size * 1.4);
    }
  }
}

}  // namespace
}  // namespace quorvanta::render
