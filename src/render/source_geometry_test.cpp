/*
 * Checks the geometry code on small boxes whose results can be worked out by hand. The helpers
 * build OCR paragraphs, square word polygons, ready geometries and render candidates, so each test
 * sets just what its function reads. The cases follow the data from recognised boxes to overlap
 * ratios, then to the trimming of repeated translations and the choice of a base box. Many sit
 * right at a threshold, so a changed comparison shows up.
 */
#include "render/source_geometry.h"

#include <gtest/gtest.h>

#include "render/testing/fixtures.h"

namespace quorvanta::render {
namespace {

using testing::line;
using testing::word;

// With both scales at 1, converted boxes inside the picture equal the input, and expected values
// can be read straight from the literals.
const CoordinateTransform kSame{800, 600, 800, 600, 1, 1};

ocr::OCRParagraph paragraph(const std::string& id, const std::string& text, OCRBox box,
                            std::vector<ocr::OCRLine> lines = {}) {
  ocr::OCRParagraph p;
  p.ID = id;
  p.Text = text;
  p.Box = box;
  p.Lines = std::move(lines);
  return p;
}

// Corners run in the order that gives a positive signed area.
OCRPolygon square(double x, double y, double side) {
  return {{{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}}};
}

// The side is the box height, so an 80 × 30 word gets a 30 × 30 polygon. Polygon and box measures
// therefore differ, which lets a test tell which one was used.
ocr::OCRWord polygonWord(const std::string& text, OCRBox box) {
  ocr::OCRWord w = word(text, box);
  w.Polygon = square(static_cast<double>(box.X), static_cast<double>(box.Y),
                     static_cast<double>(box.Height));
  return w;
}

TEST(SourceTextGeometryTest, LevelsFromWordsLinesOrTheParagraph) {
  // Accepted words inside the paragraph: word level with their polygons.
  auto words = sourceTextGeometry(paragraph("p1", "Keep out", {100, 100, 200, 30},
                                            {line("l1", "Keep out", {100, 100, 200, 30},
                                                  {polygonWord("Keep", {100, 100, 80, 30}),
                                                   polygonWord("out", {190, 100, 80, 30})})}),
                                  kSame, 800, 600);
  EXPECT_EQ(words.Level, "word");
  EXPECT_EQ(words.Regions.size(), 2u);
  EXPECT_EQ(words.Polygons.size(), 2u);
  EXPECT_EQ(words.LineRegions, (std::vector<OCRBox>{{100, 100, 200, 30}}));

  // Every accepted word outside the converted box: the line boxes.
  auto outside = sourceTextGeometry(
      paragraph("p2", "x", {100, 100, 200, 30},
                {line("l1", "x", {100, 100, 200, 30}, {word("x", {500, 500, 20, 20})})}),
      kSame, 800, 600);
  // The word at (500,500) shares no pixel with the paragraph, so neither its box nor a polygon is
  // kept and the line takes over.
  EXPECT_EQ(outside.Level, "line");
  EXPECT_EQ(outside.Regions, (std::vector<OCRBox>{{100, 100, 200, 30}}));
  EXPECT_TRUE(outside.Polygons.empty());

  // No words and no lines: the paragraph box itself.
  auto bare = sourceTextGeometry(paragraph("p3", "x", {10, 10, 50, 20}), kSame, 800, 600);
  EXPECT_EQ(bare.Level, "paragraph");
  EXPECT_EQ(bare.Regions, (std::vector<OCRBox>{bare.Bounds}));

  // A paragraph box outside the picture, with line boxes inside it: the union of the lines.
  auto lines = sourceTextGeometry(
      paragraph("p4", "a\nb", {900, 900, 50, 50},
                {line("l1", "a", {10, 10, 40, 20}), line("l2", "b", {10, 40, 60, 20})}),
      kSame, 800, 600);
  EXPECT_EQ(lines.Level, "line");
  // The lines span x from 10 to 70 and y from 10 to 60, which gives a union 60 wide and 50 high.
  EXPECT_EQ(lines.Bounds, (OCRBox{10, 10, 60, 50}));

  // Nothing at all.
  auto nothing = sourceTextGeometry(paragraph("p5", "x", {900, 900, 50, 50}), kSame, 800, 600);
  EXPECT_EQ(nothing.Level, "");
  EXPECT_EQ(nothing.Bounds, OCRBox{});
  EXPECT_TRUE(nothing.Regions.empty());

  // Two accepted words with one converted box: one region, two polygons.
  auto twice = sourceTextGeometry(
      paragraph("p6", "a a", {0, 0, 100, 30},
                {line("l1", "a a", {0, 0, 100, 30},
                      {polygonWord("a", {10, 0, 30, 30}), polygonWord("a", {10, 0, 30, 30})})}),
      kSame, 800, 600);
  EXPECT_EQ(twice.Regions.size(), 1u);
  EXPECT_EQ(twice.Polygons.size(), 2u);

  // Polygons are scaled but neither rounded nor clipped.
  const CoordinateTransform half{400, 300, 800, 600, 0.5, 0.5};
  auto scaled = sourceTextGeometry(
      paragraph("p7", "a", {0, 0, 100, 30},
                {line("l1", "a", {0, 0, 100, 30}, {polygonWord("a", {11, 0, 30, 30})})}),
      half, 400, 300);
  ASSERT_EQ(scaled.Polygons.size(), 1u);
  // Left edge 11 at scale 0.5 is 5.5; a rounded corner would be a whole number.
  EXPECT_EQ(scaled.Polygons[0][0].X, 5.5);
}

TEST(SourceTextGeometryTest, PolygonsAreValidAboveHalfAPixel) {
  const OCRPolygon half = {{{0, 0}, {1, 0}, {1, 0.5}, {0, 0.5}}};
  const OCRPolygon more = {{{0, 0}, {1, 0}, {1, 0.51}, {0, 0.51}}};
  EXPECT_FALSE(polygonValid(half));
  EXPECT_TRUE(polygonValid(more));
  EXPECT_FALSE(polygonValid(OCRPolygon{}));
}

SourceTextGeometry geometryOf(std::vector<OCRBox> regions, std::vector<OCRPolygon> polygons = {}) {
  SourceTextGeometry g;
  // The union must be taken before the regions are moved away. LineRegions stays empty, so
  // safeTranslationBase would choose among Regions for such a geometry.
  g.Bounds = unionOCRBoxes(regions);
  g.Regions = std::move(regions);
  g.Polygons = std::move(polygons);
  g.Level = g.Polygons.empty() ? "line" : "word";
  return g;
}

TEST(GeometryOverlapTest, PolygonsOrBoxesOverTheSmallerSide) {
  const SourceTextGeometry a = geometryOf({{0, 0, 100, 20}}, {square(0, 0, 20)});
  // The ratio is rounded, so exact comparison works here. The polygon measure gives 400 / 400.
  EXPECT_EQ(sourceGeometryOverlapRatio(a, a), 1);
  const SourceTextGeometry far = geometryOf({{500, 500, 10, 10}}, {square(500, 500, 10)});
  EXPECT_EQ(sourceGeometryOverlapRatio(a, far), 0);
  const SourceTextGeometry small = geometryOf({{5, 5, 4, 4}}, {square(5, 5, 4)});
  // The small square lies wholly inside, so its own area of 16 is both the intersection and the
  // divisor.
  EXPECT_EQ(sourceGeometryOverlapRatio(a, small), 1);
  // Polygons on one side only: the regions decide (50 of the smaller 100 × 20).
  const SourceTextGeometry boxes = geometryOf({{50, 0, 100, 20}});
  EXPECT_EQ(sourceGeometryOverlapRatio(a, boxes), 0.5);
  // With no areas the divisor is held at 1, giving 0 rather than a division by zero.
  EXPECT_EQ(sourceGeometryOverlapRatio(SourceTextGeometry{}, SourceTextGeometry{}), 0);

  EXPECT_DOUBLE_EQ(convexPolygonIntersectionArea(square(0, 0, 2), square(1, 1, 2)), 1);
  // Clockwise clip corners give the same area.
  const OCRPolygon reversed = {{{1, 1}, {1, 3}, {3, 3}, {3, 1}}};
  EXPECT_DOUBLE_EQ(convexPolygonIntersectionArea(square(0, 0, 2), reversed), 1);
  EXPECT_EQ(lineIntersection({0, 0}, {1, 0}, {0, 1}, {1, 1}), (OCRPoint{1, 0}));  // parallel
  EXPECT_EQ(lineIntersection({0, 0}, {2, 2}, {0, 2}, {2, 0}), (OCRPoint{1, 1}));
  // The boxes share 5 × 10 pixels, and the smaller one has 100.
  EXPECT_EQ(smallerBoxOverlapRatio({0, 0, 10, 10}, {5, 0, 30, 30}), 0.5);
}

TEST(ContinuationTest, TokensAndRepeatedPrefixes) {
  // Punctuation separates tokens and is dropped, so the hyphen splits the word from the digit.
  EXPECT_EQ(collisionTokens("Hello, world-2!"), (std::vector<std::string>{"hello", "world", "2"}));
  EXPECT_EQ(collisionTokens("ПРИВЕТ мир"), (std::vector<std::string>{"привет", "мир"}));
  // Four tokens do not line up, but the last three of the left text equal the first three of the
  // right.
  EXPECT_EQ(suffixPrefixTokenOverlap("we will meet at the station", "at the station tomorrow"), 3);
  EXPECT_EQ(suffixPrefixTokenOverlap("a b", "c d"), 0);
  EXPECT_TRUE(baselineCompatible({0, 0, 100, 20}, {200, 9, 100, 10}));
  EXPECT_FALSE(baselineCompatible({0, 0, 100, 20}, {200, 20, 100, 10}));
  EXPECT_TRUE(boxReadingOrder({0, 0, 10, 10}, {0, 50, 10, 10}));
  // Centres at 7 and 5 are within half a height, so the boxes share a row and X decides, although
  // the second one starts higher.
  EXPECT_TRUE(boxReadingOrder({0, 2, 10, 10}, {50, 0, 10, 10}));
}

// The candidate stores the address of the paragraph, so the paragraph must outlive it; the tests
// keep theirs in local variables.
renderCandidate candidate(int64_t index, const ocr::OCRParagraph& p, const std::string& translation,
                          OCRBox box) {
  renderCandidate c;
  c.index = index;
  c.paragraph = &p;
  c.translation.ID = p.ID;
  c.translation.TranslatedText = translation;
  c.geometry = geometryOf({box});
  return c;
}

TEST(ContinuationTest, TrimsTheRepeatedStartOfTheLaterTranslation) {
  // The source texts share three tokens of the shorter four, so the source conditions hold in
  // every case below and the translations decide.
  const ocr::OCRParagraph earlier = paragraph("p1", "we will meet at the station", {});
  const ocr::OCRParagraph later = paragraph("p2", "at the station tomorrow", {});
  struct Case {
    std::string earlierTranslation, laterTranslation, want;
    bool trimmed;
  };
  for (const Case& c : {
           // Two target words repeat and a third remains, so the cut happens. The next case
           // repeats one word, below the minimum of two, and the last would leave nothing.
           Case{"мы встретимся на вокзале", "на вокзале завтра", "завтра", true},
           Case{"мы встретимся на вокзале", "вокзале завтра", "вокзале завтра", false},
           Case{"мы встретимся на вокзале", "на вокзале", "на вокзале", false},
       }) {
    // The later paragraph is first in the list but second in reading order.
    std::vector<renderCandidate> list = {
        candidate(1, later, c.laterTranslation, {300, 100, 200, 20}),
        candidate(0, earlier, c.earlierTranslation, {0, 100, 280, 20}),
    };
    const std::set<int64_t> trimmed = normalizeCandidateContinuations(list);
    EXPECT_EQ(list[0].translation.TranslatedText, c.want);
    // The set holds paragraph indices, not list positions: the trimmed entry sits at position 0
    // but has index 1.
    EXPECT_EQ(trimmed.count(1) == 1, c.trimmed);
    EXPECT_EQ(list[1].translation.TranslatedText, c.earlierTranslation);
  }
  // A source overlap of one token changes nothing; nor do paragraphs apart from each other.
  const ocr::OCRParagraph one = paragraph("p3", "station tomorrow", {});
  std::vector<renderCandidate> single = {
      candidate(0, earlier, "мы встретимся на вокзале", {0, 100, 280, 20}),
      candidate(1, one, "на вокзале завтра", {300, 100, 200, 20})};
  // The translations repeat two words here, so the source check alone prevents the cut.
  EXPECT_TRUE(normalizeCandidateContinuations(single).empty());
  std::vector<renderCandidate> apart = {
      candidate(0, earlier, "мы встретимся на вокзале", {0, 100, 280, 20}),
      candidate(1, later, "на вокзале завтра", {0, 300, 200, 20})};
  // Bottom edges at 120 and 320 and no shared area end the comparison before the texts are read,
  // although they would match.
  EXPECT_TRUE(normalizeCandidateContinuations(apart).empty());
}

TEST(SafeBaseTest, AvoidsProtectedText) {
  SourceTextGeometry g;
  g.Bounds = {0, 0, 200, 40};
  g.LineRegions = {{0, 0, 200, 20}, {0, 20, 200, 20}};
  g.Regions = g.LineRegions;
  // The protected box lies to the right of the bounds, so they come back unchanged.
  EXPECT_EQ(safeTranslationBase(g, {{300, 0, 10, 10}}), g.Bounds);
  // A protected strip over the top 2 pixels shaves them off.
  EXPECT_EQ(safeTranslationBase(g, {{0, -5, 200, 7}}), (OCRBox{0, 2, 200, 38}));
  // Half a line or more lost: the largest free line instead.
  EXPECT_EQ(safeTranslationBase(g, {{0, -5, 200, 15}}), (OCRBox{0, 20, 200, 20}));
  // Nothing free: the bounds.
  EXPECT_EQ(safeTranslationBase(g, {{0, 0, 200, 40}}), g.Bounds);
  // With a single line the largest free region is the answer.
  SourceTextGeometry one = geometryOf({{0, 0, 50, 20}, {60, 0, 120, 20}});
  one.LineRegions.clear();
  // The bounds of both regions together touch the protected box. The first region is covered by
  // it, and without line boxes there is no shaving, so the second region is returned whole.
  EXPECT_EQ(safeTranslationBase(one, {{0, 0, 50, 20}}), (OCRBox{60, 0, 120, 20}));
}

}  // namespace
}  // namespace quorvanta::render
