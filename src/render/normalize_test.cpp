#include "render/normalize.h"

#include <gtest/gtest.h>

#include "render/testing/fixtures.h"

namespace quorvanta::render {
namespace {

const CoordinateTransform kSame{1000, 1000, 1000, 1000, 1, 1};

ocr::OCRParagraph paragraph(const std::string& text, OCRBox box, int64_t lineHeight = 0) {
  ocr::OCRParagraph p;
  p.Text = text;
  p.Box = box;
  if (lineHeight > 0) {
    for (int64_t y = box.Y; y + lineHeight <= box.Y + box.Height; y += lineHeight) {
      p.Lines.push_back(testing::line("l", text, {box.X, y, box.Width, lineHeight}));
    }
  }
  return p;
}

FontStyleEstimate estimate(double size) {
  FontStyleEstimate e;
  e.Style = "regular";
  e.FontSize = size;
  return e;
}

struct Stack {
  std::vector<ocr::OCRParagraph> paragraphs;
  std::vector<FontStyleEstimate> estimates;
  std::vector<bool> eligible;

  void add(ocr::OCRParagraph p, double size, bool isEligible = true) {
    paragraphs.push_back(std::move(p));
    estimates.push_back(estimate(size));
    eligible.push_back(isEligible);
  }
  void run(const std::vector<StructuralParent>& parents = {}) {
    normalizeLocalTypographyWithin(paragraphs, estimates, eligible, kSame, parents);
  }
};

// Paragraphs of two 10-pixel lines stacked 10 pixels apart.
ocr::OCRParagraph stacked(int64_t row, const std::string& text = "a line of body text") {
  return paragraph(text, {100, 100 + row * 30, 300, 20}, 10);
}

TEST(TypographyNormalizationTest, OutliersTakeTheirNeighboursSize) {
  Stack s;
  s.add(stacked(0), 10);
  s.add(stacked(1), 20);
  s.add(stacked(2), 10);
  s.add(stacked(3), 12);
  s.run();
  EXPECT_EQ(s.estimates[1].FontSize, 10);  // neighbours 10, 10 and 12: 20 > 15.5
  EXPECT_EQ(s.estimates[1].InitialFontSize, 20);
  EXPECT_TRUE(s.estimates[1].Normalized);
  EXPECT_EQ(s.estimates[1].NormalizationReason, "local_line_geometry_outlier");
  EXPECT_FALSE(s.estimates[0].Normalized);

  for (double edge : {15.5, 6.5}) {  // exactly 1.55 or 0.65 times the median stays
    Stack t;
    t.add(stacked(0), 10);
    t.add(stacked(1), edge);
    t.add(stacked(2), 10);
    t.run();
    EXPECT_EQ(t.estimates[1].FontSize, edge);
  }
  // With a single neighbour nothing changes, however far off.
  Stack one;
  one.add(stacked(0), 10);
  one.add(stacked(1), 40);
  one.run();
  EXPECT_EQ(one.estimates[1].FontSize, 40);
  // Paragraphs not eligible are no neighbours.
  Stack skipped;
  skipped.add(stacked(0), 10, false);
  skipped.add(stacked(1), 40);
  skipped.add(stacked(2), 10, false);
  skipped.run();
  EXPECT_EQ(skipped.estimates[1].FontSize, 40);
}

TEST(TypographyNormalizationTest, NeighbourGeometryAndLineHeights) {
  // Line height 14 against 10: a ratio of 1.4 is too far.
  const ocr::OCRParagraph tall = paragraph("a line of body text", {100, 130, 300, 28}, 14);
  EXPECT_EQ(paragraphMedianLineHeight(tall, kSame), 14);
  Stack s;
  s.add(stacked(0), 10);
  s.add(tall, 30);
  s.add(stacked(2), 10);
  s.run();
  EXPECT_EQ(s.estimates[1].FontSize, 30);

  // Side by side on one row with line height 10: neighbours up to a gap of 80 pixels.
  const ocr::OCRParagraph left = paragraph("left side text", {0, 0, 100, 10}, 10);
  EXPECT_TRUE(typographicNeighbors(left, paragraph("right", {180, 0, 100, 10}, 10), kSame));
  EXPECT_FALSE(typographicNeighbors(left, paragraph("right", {181, 0, 100, 10}, 10), kSame));
  // Stacked in a column: up to 5 line heights apart.
  EXPECT_TRUE(typographicNeighbors(left, paragraph("below", {20, 60, 100, 10}, 10), kSame));
  EXPECT_FALSE(typographicNeighbors(left, paragraph("below", {20, 61, 100, 10}, 10), kSame));
  EXPECT_FALSE(typographicNeighbors(left, paragraph("none", {0, 0, 0, 10}), kSame));

  // Without lines: the box height over the text's non-blank lines.
  EXPECT_EQ(paragraphMedianLineHeight(paragraph("a\n\nb\nc", {0, 0, 100, 60}), kSame), 20);
  EXPECT_EQ(paragraphMedianLineHeight(paragraph("a", {0, 0, 100, 0}), kSame), 0);
}

TEST(TypographyNormalizationTest, ShortTextsAreCapped) {
  struct Case {
    std::string text;
    double size, want;
  };
  for (const Case& c : {
           Case{"OK", 20, 16.25},       // 1.35 × 12
           Case{"OK", 14, 14},          // the cap never raises
           Case{"Stop it", 30, 19.25},  // six characters: 1.6 × 12
           Case{"ninechars", 30, 30},   // nine characters are not short
           Case{"    ", 30, 30},
       }) {
    FontStyleEstimate e = estimate(c.size);
    capShortParagraphEstimate(e, paragraph(c.text, {0, 0, 100, 12}, 12), 12);
    EXPECT_EQ(e.FontSize, c.want) << c.text;
    if (c.want != c.size) {
      EXPECT_EQ(e.InitialFontSize, c.size);
      EXPECT_EQ(e.NormalizationReason, "short_run_glyph_height_cap");
    }
  }
  // Capped by its own height, then an outlier among neighbours: their median, capped again,
  // with the first capped size as the initial size.
  Stack s;
  s.add(paragraph("a line of body text", {100, 100, 300, 10}, 10), 30);
  s.add(paragraph("OK", {100, 130, 40, 10}, 10), 40);
  s.add(paragraph("a line of body text", {100, 160, 300, 10}, 10), 30);
  s.run();
  EXPECT_EQ(s.estimates[1].FontSize, 13.5);
  EXPECT_EQ(s.estimates[1].InitialFontSize, 13.5);
  EXPECT_EQ(s.estimates[1].NormalizationReason, "short_run_glyph_height_cap");
}

TEST(TypographyNormalizationTest, StructuralContexts) {
  auto parent = [](const std::string& id, const std::string& type, int64_t column, OCRBox bounds) {
    StructuralParent p;
    p.ID = id;
    p.Type = type;
    p.SourceColumn = column;
    p.Bounds = bounds;
    return p;
  };
  const std::vector<StructuralParent> parents = {
      parent("a", "document_column", 1, {0, 0, 400, 600}),
      parent("b", "document_column", 1, {0, 0, 400, 600}),
      parent("c", "document_column", 2, {400, 0, 400, 600}),
      parent("d", "local_text_region", 0, {0, 0, 100, 100}),
      parent("e", "local_text_region", 0, {50, 50, 100, 100}),
      parent("f", "local_text_region", 0, {500, 500, 10, 10}),
      parent("g", "bounded_region", 0, {0, 0, 100, 100}),
  };
  EXPECT_TRUE(sameTypographyContext(0, 1, parents));
  EXPECT_FALSE(sameTypographyContext(0, 2, parents));
  EXPECT_TRUE(sameTypographyContext(3, 4, parents));
  EXPECT_FALSE(sameTypographyContext(3, 5, parents));
  EXPECT_FALSE(sameTypographyContext(3, 6, parents));
  EXPECT_TRUE(sameTypographyContext(6, 6, parents));
  EXPECT_TRUE(sameTypographyContext(0, 9, parents));  // outside the list
  EXPECT_TRUE(sameTypographyContext(0, 2, {}));

  // Different columns keep an outlier from its neighbours.
  Stack s;
  s.add(stacked(0), 10);
  s.add(stacked(1), 20);
  s.add(stacked(2), 10);
  s.run({parents[0], parents[2], parents[1]});
  EXPECT_EQ(s.estimates[1].FontSize, 20);
}

// Siblings: one context, typographic neighbours, line heights within 15 % of each other, and
// siblings of siblings. Each group takes the median of its sizes.
TEST(TypographyNormalizationTest, SiblingGroupsTakeOneSize) {
  auto row = [](int64_t x, int64_t lineHeight, int64_t y = 100) {
    return paragraph("label", {x, y, 60, lineHeight}, lineHeight);
  };
  struct Case {
    const char* name;
    std::vector<ocr::OCRParagraph> paragraphs;
    std::vector<bool> eligible;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      // 10, 11 and 12 pixels: 12 ÷ 10 is above 1.15, but each is within it of the one beside.
      {"chained", {row(0, 10), row(100, 11), row(200, 12)}, {true, true, true}, {0, 0, 0}},
      {"too tall", {row(0, 10), row(100, 10), row(200, 12)}, {true, true, true}, {0, 0, -1}},
      {"too far", {row(0, 10), row(100, 10), row(400, 10)}, {true, true, true}, {0, 0, -1}},
      {"not eligible", {row(0, 10), row(100, 10), row(200, 10)}, {true, false, true}, {-1, -1, -1}},
      {"two rows",
       {row(0, 10), row(100, 10), row(0, 20, 300), row(100, 20, 300)},
       {true, true, true, true},
       {0, 0, 2, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(typographicSiblingGroups(c.paragraphs, c.eligible, kSame, {}), c.want) << c.name;
  }
  // Another structural context is no sibling.
  StructuralParent a;
  a.ID = "a";
  a.Type = "document_column";
  a.SourceColumn = 1;
  StructuralParent b = a;
  b.ID = "b";
  b.SourceColumn = 2;
  EXPECT_EQ(typographicSiblingGroups(cases[0].paragraphs, cases[0].eligible, kSame, {a, a, b}),
            (std::vector<int64_t>{0, 0, -1}));

  std::vector<FontStyleEstimate> estimates = {estimate(12), estimate(14.5), estimate(20),
                                              estimate(30)};
  unifySiblingEstimates(estimates, {0, 0, 0, -1});
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(estimates[i].FontSize, 14.5) << i;
  }
  EXPECT_FALSE(estimates[1].Normalized);  // at the median already
  EXPECT_EQ(estimates[0].InitialFontSize, 12);
  EXPECT_EQ(estimates[2].InitialFontSize, 20);
  EXPECT_EQ(estimates[2].NormalizationReason, "local_line_geometry_outlier");
  EXPECT_EQ(estimates[3].FontSize, 30);
}

}  // namespace
}  // namespace quorvanta::render
