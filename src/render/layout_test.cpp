/*
 * Checks alignment detection, line placement, source diagnostics and the overlap tests on
 * hand-sized boxes. withLines builds the paragraphs, and kSame leaves coordinates unscaled, so the
 * alignment tables read directly in source pixels; the diagnostics test uses a factor of 0.5 to
 * bring rounding in. Several rows sit on or next to a threshold, so changing a comparison or
 * tolerance in the layout code is likely to fail here.
 */
#include "render/layout.h"

#include <gtest/gtest.h>

#include "render/testing/fixtures.h"

namespace quorvanta::render {
namespace {

const CoordinateTransform kSame{1000, 1000, 1000, 1000, 1, 1};

ocr::OCRParagraph withLines(const std::vector<OCRBox>& boxes) {
  ocr::OCRParagraph p;
  for (size_t i = 0; i < boxes.size(); ++i) {
    p.Lines.push_back(testing::line("l" + std::to_string(i), "text", boxes[i]));
  }
  // The paragraph's box is the union of its lines, so a test of the fallback has to overwrite it.
  p.Box = unionOCRBoxes(boxes);
  return p;
}

TEST(AlignmentTest, FromTheSourceLines) {
  const OCRBox container{0, 0, 400, 300};
  struct Case {
    const char* name;
    std::vector<OCRBox> lines;
    std::string horizontal, vertical;
  };
  // The pair shares the centre 105 while both edges differ by 30, above the tolerance of 10. In
  // "single near centre" the centre is 215 against 200, within the tolerance of 20. "single right"
  // has margins of 280 and 20.
  for (const Case& c : {
           Case{"centred pair", {{10, 0, 190, 20}, {40, 30, 130, 20}}, "center", "top"},
           Case{"right edges",
                {{100, 0, 200, 20}, {150, 30, 150, 20}, {60, 60, 240, 20}},
                "right",
                "top"},
           Case{"left edges", {{10, 0, 200, 20}, {10, 30, 120, 20}}, "left", "top"},
           Case{"single centred", {{150, 100, 100, 20}}, "center", "middle"},
           Case{"single near centre", {{165, 100, 100, 20}}, "center", "middle"},
           Case{"single right", {{280, 100, 100, 20}}, "right", "middle"},
           Case{"single left", {{10, 100, 100, 20}}, "left", "middle"},
       }) {
    const auto [h, v] = chooseAlignment(withLines(c.lines), kSame, container);
    EXPECT_EQ(h, c.horizontal) << c.name;
    EXPECT_EQ(v, c.vertical) << c.name;
  }
  // Lines without geometry fall back to the paragraph's box.
  ocr::OCRParagraph flat = withLines({{0, 0, 0, 0}});
  // Its centre is 200, the same as the container's, so "center" can come only from this box and
  // not from the empty line.
  flat.Box = {150, 100, 100, 20};
  EXPECT_EQ(chooseAlignment(flat, kSame, container).first, "center");
}

TEST(LineLayoutTest, PositionsInsideTheBox) {
  TextFitResult fit;
  fit.Lines = {"wide line", "short"};
  fit.LineWidths = {80, 40};
  fit.Ascent = 12;
  fit.LineStep = 18;
  fit.TextHeight = 34;
  const OCRBox box{100, 50, 120, 60};
  struct Case {
    std::string alignment, vertical;
    std::vector<int64_t> xs;
    int64_t firstBaseline;
  };
  // The centred row uses no padding: (120 - 80) / 2 = 20 and (120 - 40) / 2 = 40 are added to X
  // 100. The last row shows that unknown values are placed as "left" and "top".
  for (const Case& c : {
           Case{"left", "top", {102, 102}, 50 + 2 + 12},
           Case{"right", "top", {100 + 120 - 2 - 80, 100 + 120 - 2 - 40}, 64},
           Case{"center", "middle", {120, 140}, 50 + 12 + (60 - 34) / 2},
           Case{"justify", "bottom", {102, 102}, 64},
       }) {
    const auto lines = positionTextLines(fit, box, c.alignment, c.vertical, 2, 2);
    // Stops the test before lines[0] and lines[1] are read from a shorter result.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].X, c.xs[0]) << c.alignment;
    EXPECT_EQ(lines[1].X, c.xs[1]) << c.alignment;
    EXPECT_EQ(lines[0].BaselineY, c.firstBaseline) << c.alignment;
    EXPECT_EQ(lines[1].BaselineY, c.firstBaseline + 18);
    EXPECT_EQ(lines[1].Text, "short");
    EXPECT_EQ(lines[1].Width, 40);
  }
  fit.LineWidths.pop_back();  // a missing width counts as 0
  EXPECT_EQ(positionTextLines(fit, box, "left", "top", 2, 2)[1].Width, 0);
}

TEST(SourceLayoutTest, LinesWordsAndGaps) {
  // The second line starts at 25, before the first ends at 30, and the third has no size; these
  // produce the negative gaps and the zero entries expected below.
  ocr::OCRParagraph p = withLines({{10, 10, 100, 20}, {10, 25, 90, 20}, {0, 0, 0, 0}});
  p.Lines[0].Words = {testing::word("text", {10, 10, 40, 20})};
  const CoordinateTransform half{500, 500, 1000, 1000, 0.5, 0.5};
  const sourceLayout layout = sourceLayoutDiagnostics(p, half);
  ASSERT_EQ(layout.lines.size(), 3u);
  // Y 25 halves to 12.5 and rounds to 13.
  EXPECT_EQ(layout.lines[1].Box, (OCRBox{5, 13, 45, 10}));
  EXPECT_EQ(layout.heights, (std::vector<int64_t>{10, 10, 0}));
  EXPECT_EQ(layout.widths, (std::vector<int64_t>{50, 45, 0}));
  // 13 - 15 = -2, and the empty line at 0 lies 23 above the second line's bottom edge.
  EXPECT_EQ(layout.gaps, (std::vector<int64_t>{-2, -23}));
  ASSERT_EQ(layout.words.size(), 1u);
  EXPECT_EQ(layout.words[0].Box, (OCRBox{5, 5, 20, 10}));
}

TEST(OverlapTest, AmbiguousAtThirtyFivePercentAndIntersections) {
  const OCRBox candidate{0, 0, 100, 10};
  EXPECT_TRUE(hasAmbiguousOverlap(candidate, {{65, 0, 100, 10}}, -1));   // 35 of 100
  EXPECT_FALSE(hasAmbiguousOverlap(candidate, {{66, 0, 100, 10}}, -1));  // 34 of 100
  // The overlap is complete, so only the matching index 0 makes this false.
  EXPECT_FALSE(hasAmbiguousOverlap(candidate, {{0, 0, 100, 10}}, 0));    // its own box
  EXPECT_FALSE(hasAmbiguousOverlap(candidate, {{0, 0, 0, 10}}, -1));
  // The first box misses, so the search must go on to the second, which shares just the pixel at
  // 99, 9.
  EXPECT_TRUE(intersectsAny(candidate, {{200, 0, 5, 5}, {99, 9, 5, 5}}));
  // One box touches the right edge and the other the bottom edge; both edges are exclusive, so
  // neither counts.
  EXPECT_FALSE(intersectsAny(candidate, {{100, 0, 5, 5}, {0, 10, 5, 5}}));
  EXPECT_EQ(valueSpread({}), 0);
  EXPECT_EQ(valueSpread({3, -1, 7}), 8);
  EXPECT_EQ(medianBoxHeight({{0, 0, 1, 10}, {0, 0, 1, 15}}), 13);  // 12.5 rounds up
}

}  // namespace
}  // namespace quorvanta::render
