/*
 * Checks how recognised words become numbered paragraphs, using hand-placed boxes whose results
 * can be worked out on paper. The end-to-end tests send words through the build helper and compare
 * texts, ids and the diagnostics that explain refused merges. Others call single steps directly:
 * pair scoring, the intrusion check, ordering, normalisation and the median. Boxes are written as
 * X, Y, width, height, so a vertical gap is the lower box's Y minus the upper box's bottom edge.
 * The deadline test goes round the helper, because it expects a failure.
 */
#include "ocr/paragraphs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ocr/test_regions.h"

namespace quorvanta::ocr {
namespace {

using fixtures::Word;

// Unwraps the builder's result under a background context. A failure is recorded against the
// running test and becomes an empty list, so the caller's size checks still work. Tests that don't
// look at refused merges pass null for diagnostics.
std::vector<OCRParagraph> build(const std::vector<OCRWord>& words,
                                std::vector<OCRParagraphMergeDiagnostic>* diagnostics) {
  auto paragraphs =
      buildPaddleParagraphsWithDiagnostics(base::Context::Background(), words, diagnostics);
  // EXPECT is needed here, as ASSERT contains a plain return and won't compile in a function that
  // returns a vector. The streamed part runs only on failure, so error() is not called on a good
  // result.
  EXPECT_TRUE(paragraphs.ok()) << paragraphs.error().Message();
  return paragraphs.ok() ? std::move(paragraphs).value() : std::vector<OCRParagraph>{};
}

// Each paragraph gives one entry with its lines joined by newlines, so a split shows up as an
// extra entry and a merge as a newline.
std::vector<std::string> Texts(const std::vector<OCRParagraph>& paragraphs) {
  std::vector<std::string> texts;
  texts.reserve(paragraphs.size());
  for (const OCRParagraph& paragraph : paragraphs) {
    texts.push_back(paragraph.Text);
  }
  return texts;
}

// Ids nest the numbers from page down to word, and each number starts at 1. With a single word,
// its text, box and confidence reach the paragraph unchanged.
TEST(ParagraphsTest, OneWordGivesOneNumberedParagraph) {
  std::vector<OCRParagraphMergeDiagnostic> diagnostics;
  auto paragraphs = build({Word("Hello", {5, 6, 70, 20}, 91.5)}, &diagnostics);
  ASSERT_EQ(paragraphs.size(), 1u);
  const OCRParagraph& p = paragraphs[0];
  EXPECT_EQ(p.ID, "p1-b1-par1");
  EXPECT_EQ(p.Text, "Hello");
  EXPECT_DOUBLE_EQ(p.Confidence, 91.5);
  EXPECT_EQ(p.Box, (OCRBox{5, 6, 70, 20}));
  EXPECT_EQ(p.Page, 1);
  EXPECT_EQ(p.Block, 1);
  EXPECT_EQ(p.Paragraph, 1);
  ASSERT_EQ(p.Lines.size(), 1u);
  EXPECT_EQ(p.Lines[0].ID, "p1-b1-par1-l1");
  EXPECT_EQ(p.Lines[0].Line, 1);
  ASSERT_EQ(p.Lines[0].Words.size(), 1u);
  const OCRWord& w = p.Lines[0].Words[0];
  EXPECT_EQ(w.ID, "p1-b1-par1-l1-w1");
  EXPECT_EQ(w.Block, 1);
  EXPECT_EQ(w.Line, 1);
  EXPECT_EQ(w.Word, 1);
  EXPECT_TRUE(diagnostics.empty());
}

// Empty input counts as success with an empty list; an error would be recorded by build.
TEST(ParagraphsTest, NoWordsGiveNoParagraphs) {
  std::vector<OCRParagraphMergeDiagnostic> diagnostics;
  EXPECT_TRUE(build({}, &diagnostics).empty());
  EXPECT_TRUE(diagnostics.empty());
}

// The score works as a cost: it grows with the left shift and the gap and falls with the shared
// width, so a lower value is a closer fit.
TEST(ParagraphsTest, PairAffinity) {
  struct Case {
    const char* name;
    OCRBox previous;
    OCRBox current;
    bool acceptable;
    double score;
  };
  // "Shifted a little" adds 10/80 for the left edge and 5/20 for the gap, then takes off a quarter
  // of the shared width, 0.25 * 190/200 = 0.2375, which leaves 0.1375. For unequal heights the gap
  // is divided by the taller one, hence 5/29. The neighbouring rows pin the limits: a height ratio
  // of 1.45 and a gap of 17/20 pass, 1.5 and 18/20 don't.
  const Case cases[] = {
      {"stacked lines", {0, 0, 200, 20}, {0, 25, 200, 20}, true, 0},
      {"shifted a little", {0, 0, 200, 20}, {10, 25, 200, 20}, true, 10.0 / 80 + 0.25 - 0.2375},
      {"taller by 1.45", {0, 0, 200, 20}, {0, 25, 200, 29}, true, 5.0 / 29 - 0.25},
      {"taller by 1.5", {0, 0, 200, 20}, {0, 25, 200, 30}, false, 0},
      {"gap of 0.85 heights", {0, 0, 200, 20}, {0, 37, 200, 20}, true, 0.85 - 0.25},
      {"gap of 0.9 heights", {0, 0, 200, 20}, {0, 38, 200, 20}, false, 0},
      {"overlapping by more than half", {0, 0, 200, 20}, {0, 5, 200, 20}, false, 0},
      {"left edges far apart", {0, 0, 200, 20}, {100, 25, 200, 20}, false, 0},
      {"narrow line shifted inside", {0, 0, 400, 20}, {200, 25, 100, 20}, false, 0},
      {"side by side", {0, 0, 40, 20}, {50, 25, 40, 20}, false, 0},
      {"empty box", {0, 0, 200, 0}, {0, 25, 200, 20}, false, 0},
  };
  for (const Case& c : cases) {
    auto [score, acceptable] = spatialParagraphPairAffinity(c.previous, c.current);
    EXPECT_EQ(acceptable, c.acceptable) << c.name;
    // For a refused pair the score carries no promise, so the table's 0 is not compared.
    if (c.acceptable) {
      EXPECT_NEAR(score, c.score, 1e-12) << c.name;
    }
  }
}

TEST(ParagraphsTest, SpatialGrouping) {
  struct Case {
    const char* name;
    std::vector<OCRWord> words;
    std::vector<std::string> paragraphs;
  };
  // The second case fails on height, 30/20 = 1.5, and the third on its gap, 18/20 = 0.9. The two
  // four-line columns share line height and the step of 25 but differ in width and text, and only
  // the running text stays together.
  const Case cases[] = {
      {"lines of one paragraph",
       {Word("The first line of text", {0, 0, 200, 20}), Word("continues here", {0, 25, 200, 20})},
       {"The first line of text\ncontinues here"}},
      {"a taller line is not attached",
       {Word("Upper line", {0, 0, 200, 20}), Word("lower line", {0, 22, 200, 30})},
       {"Upper line", "lower line"}},
      {"a line far below starts a paragraph",
       {Word("Upper line", {0, 0, 200, 20}), Word("lower line", {0, 38, 200, 20})},
       {"Upper line", "lower line"}},
      {"the better fitting paragraph wins",
       {Word("Left one", {0, 0, 200, 20}), Word("Right one", {230, 0, 200, 20}),
        Word("under right", {232, 24, 200, 20})},
       {"Left one", "Right one\nunder right"}},
      {"a column of controls falls apart",
       {Word("Open", {0, 0, 80, 20}), Word("Save", {0, 25, 80, 20}), Word("Close", {0, 50, 80, 20}),
        Word("Exit", {0, 75, 80, 20})},
       {"Open", "Save", "Close", "Exit"}},
      {"a column of running text stays together",
       {Word("The quick brown fox jumps over the lazy dog", {0, 0, 400, 20}),
        Word("The quick brown fox jumps over the lazy cat", {0, 25, 400, 20}),
        Word("The quick brown fox jumps over the lazy cow", {0, 50, 400, 20}),
        Word("The quick brown fox jumps over the lazy hen", {0, 75, 400, 20})},
       {"The quick brown fox jumps over the lazy dog\n"
        "The quick brown fox jumps over the lazy cat\n"
        "The quick brown fox jumps over the lazy cow\n"
        "The quick brown fox jumps over the lazy hen"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Texts(build(c.words, nullptr)), c.paragraphs) << c.name;
  }
}

TEST(ParagraphsTest, SemanticBreaksSplitAndAreRecorded) {
  struct Case {
    const char* name;
    OCRWord previous;
    OCRWord current;
    bool split;
  };
  // The last two rows use identical boxes, so the wording alone decides: "Sign here" starts a new
  // paragraph, while "and more" continues the sentence above.
  const Case cases[] = {
      {"bullet", Word("Shopping list", {0, 0, 200, 20}), Word("• apples", {0, 25, 200, 20}), true},
      {"hyphen", Word("Shopping list", {0, 0, 200, 20}), Word("- apples", {0, 25, 200, 20}), true},
      {"heading above a long line", Word("Short heading", {0, 0, 300, 20}),
       Word("This line has many more words in it", {0, 30, 300, 20}), true},
      {"short line below a long one", Word("A long line with six or more words", {0, 0, 300, 20}),
       Word("Sign here", {0, 24, 100, 20}), true},
      {"continued sentence", Word("A long line with six or more words", {0, 0, 300, 20}),
       Word("and more", {0, 24, 100, 20}), false},
  };
  for (const Case& c : cases) {
    std::vector<OCRParagraphMergeDiagnostic> diagnostics;
    auto paragraphs = build({c.previous, c.current}, &diagnostics);
    // ASSERT leaves the whole test on a mismatch, which keeps diagnostics[0] below from being read
    // when the list is empty.
    ASSERT_EQ(paragraphs.size(), c.split ? 2u : 1u) << c.name;
    ASSERT_EQ(diagnostics.size(), c.split ? 1u : 0u) << c.name;
    if (!c.split) {
      continue;
    }
    const OCRParagraphMergeDiagnostic& d = diagnostics[0];
    EXPECT_EQ(d.Reason, "semantic_boundary") << c.name;
    EXPECT_EQ(d.PreviousText, c.previous.Text) << c.name;
    EXPECT_EQ(d.CurrentText, c.current.Text) << c.name;
    EXPECT_EQ(d.PreviousBox, c.previous.Box) << c.name;
    EXPECT_EQ(d.CurrentBox, c.current.Box) << c.name;
    // For the bullet row this is 25 - (0 + 20) = 5.
    EXPECT_EQ(d.VerticalGap, c.current.Box.Y - (c.previous.Box.Y + c.previous.Box.Height));
    // A semantic break is decided without a third region, so the tentative and foreign fields keep
    // their defaults.
    EXPECT_EQ(d.TentativeBox, OCRBox{}) << c.name;
    EXPECT_EQ(d.ForeignBox, OCRBox{}) << c.name;
    EXPECT_TRUE(d.ForeignText.empty()) << c.name;
  }
}

// The two long lines are 12 apart, 0.6 of their height, which pair scoring allows. The small
// region between them is what stops the merge, and all three come out as separate paragraphs.
TEST(ParagraphsTest, ForeignLineInsideTheParagraphRefusesTheMerge) {
  std::vector<OCRParagraphMergeDiagnostic> diagnostics;
  auto paragraphs =
      build({Word("First line of the box", {0, 0, 300, 20}), Word("x7", {280, 21, 40, 10}),
             Word("second line of the box", {0, 32, 300, 20})},
            &diagnostics);
  EXPECT_EQ(Texts(paragraphs),
            (std::vector<std::string>{"First line of the box", "x7", "second line of the box"}));
  ASSERT_EQ(diagnostics.size(), 1u);
  const OCRParagraphMergeDiagnostic& d = diagnostics[0];
  EXPECT_EQ(d.Reason, "foreign_region_intrusion");
  EXPECT_EQ(d.PreviousText, "First line of the box");
  EXPECT_EQ(d.CurrentText, "second line of the box");
  // The union of both lines: from Y 0 to 32 + 20 = 52.
  EXPECT_EQ(d.TentativeBox, (OCRBox{0, 0, 300, 52}));
  EXPECT_EQ(d.ForeignText, "x7");
  EXPECT_EQ(d.ForeignBox, (OCRBox{280, 21, 40, 10}));
  // The share is measured against the foreign box: 20 of its 40 columns lie left of X 300, at full
  // height, so 200/400.
  EXPECT_DOUBLE_EQ(d.IntersectionRatio, 0.5);
  EXPECT_EQ(d.LeftEdgeDelta, 0);
  EXPECT_EQ(d.VerticalGap, 12);
  EXPECT_DOUBLE_EQ(d.LineHeightRatio, 1);
}

// "Label" starts at the paragraph's left edge with a gap of 5, yet "Other" stands on the same row,
// so the row is read as side-by-side items and not as a last line.
TEST(ParagraphsTest, NarrowLineBesideANeighbourIsNotSwallowed) {
  std::vector<OCRParagraphMergeDiagnostic> diagnostics;
  auto paragraphs = build({Word("First line of the paragraph", {0, 0, 400, 20}),
                           Word("second line of the paragraph", {0, 25, 400, 20}),
                           Word("Label", {0, 50, 100, 20}), Word("Other", {150, 50, 100, 20})},
                          &diagnostics);
  EXPECT_EQ(Texts(paragraphs),
            (std::vector<std::string>{"First line of the paragraph\nsecond line of the paragraph",
                                      "Label", "Other"}));
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0].Reason, "layout_neighbor_conflict");
  // The diagnostic names the line directly above, not the text of the whole paragraph built so
  // far.
  EXPECT_EQ(diagnostics[0].PreviousText, "second line of the paragraph");
  EXPECT_EQ(diagnostics[0].CurrentText, "Label");
  EXPECT_EQ(diagnostics[0].TentativeBox, OCRBox{});
}

TEST(ParagraphsTest, ForeignRegionIntrudes) {
  const OCRBox tentative{0, 0, 300, 52};
  const std::vector<OCRBox> members{{0, 0, 300, 20}, {0, 32, 300, 20}};
  struct Case {
    const char* name;
    OCRBox foreign;
    bool intrudes;
    double ratio;
  };
  // A region intrudes when enough of it lies inside the tentative box and it overlaps no member.
  // The row touching a member covers Y 15 to 25 and so cuts the first member, which ends at 20:
  // its ratio is 1 and it still doesn't intrude. A third inside (10 of 30) is too little, whereas
  // the half in the merge test above was enough. An empty box gives 0 instead of dividing by its
  // zero area.
  const Case cases[] = {
      {"inside between members", {100, 21, 40, 10}, true, 1},
      {"a third inside", {290, 21, 30, 10}, false, 1.0 / 3},
      {"touching a member", {100, 15, 40, 10}, false, 1},
      {"outside", {400, 21, 40, 10}, false, 0},
      {"empty", {100, 21, 0, 10}, false, 0},
  };
  for (const Case& c : cases) {
    auto [intrudes, ratio] = foreignRegionIntrudes(tentative, members, c.foreign);
    EXPECT_EQ(intrudes, c.intrudes) << c.name;
    EXPECT_DOUBLE_EQ(ratio, c.ratio) << c.name;
  }
}

// The right column starts higher, at Y 50 against 100, but the left column is still read to its
// end first.
TEST(ParagraphsTest, ColumnsComeLeftFirst) {
  auto paragraphs = build(
      {Word("Right column text", {400, 50, 200, 20}), Word("Left column text", {0, 100, 200, 20}),
       Word("More on the left", {0, 300, 200, 20})},
      nullptr);
  ASSERT_EQ(paragraphs.size(), 3u);
  EXPECT_EQ(Texts(paragraphs), (std::vector<std::string>{"Left column text", "More on the left",
                                                         "Right column text"}));
  // Blocks are renumbered in the final order, and the new number has to reach the ids of the
  // lines' words as well.
  for (size_t i = 0; i < paragraphs.size(); ++i) {
    auto block = static_cast<int64_t>(i + 1);
    EXPECT_EQ(paragraphs[i].Block, block);
    EXPECT_EQ(paragraphs[i].ID, "p1-b" + std::to_string(block) + "-par1");
    EXPECT_EQ(paragraphs[i].Lines[0].Block, block);
    EXPECT_EQ(paragraphs[i].Lines[0].Words[0].ID, "p1-b" + std::to_string(block) + "-par1-l1-w1");
  }
}

// With one paragraph there is nothing to order, so even its block number 7 and its id survive
// without renumbering.
TEST(ParagraphsTest, SingleParagraphIsLeftAsItIs) {
  OCRParagraph paragraph;
  paragraph.ID = "kept";
  paragraph.Block = 7;
  auto ordered = columnAwareParagraphOrder({paragraph});
  ASSERT_EQ(ordered.size(), 1u);
  EXPECT_EQ(ordered[0].ID, "kept");
  EXPECT_EQ(ordered[0].Block, 7);
}

TEST(ParagraphsTest, NormalizeOrdersWordsStablyAndFillsTheLine) {
  OCRParagraph paragraph;
  paragraph.Page = 1;
  paragraph.Block = 2;
  paragraph.Paragraph = 1;
  OCRLine line;
  line.Page = 1;
  line.Block = 2;
  line.Paragraph = 1;
  line.Line = 3;
  // "a" and "b" share X 10 and keep their input order; "c" comes first in the input and moves to
  // the end.
  line.Words = {Word("c", {50, 0, 10, 10}, 90), Word("a", {10, 0, 10, 12}, 60),
                Word("b", {10, 1, 10, 10}, 30)};
  paragraph.Lines = {line};
  normalizeOCRParagraph(paragraph);
  const OCRLine& got = paragraph.Lines[0];
  EXPECT_EQ(got.ID, "p1-b2-par1-l3");
  EXPECT_EQ(got.Text, "a b c");
  EXPECT_DOUBLE_EQ(got.Confidence, 60);
  // The union spans X 10 to 60 and Y 0 to 12, the bottom edge coming from the taller "a".
  EXPECT_EQ(got.Box, (OCRBox{10, 0, 50, 12}));
  ASSERT_EQ(got.Words.size(), 3u);
  EXPECT_EQ(got.Words[0].ID, "p1-b2-par1-l3-w1");
  EXPECT_EQ(got.Words[1].Text, "b");
  EXPECT_EQ(got.Words[1].Word, 2);
  EXPECT_EQ(got.Words[2].ID, "p1-b2-par1-l3-w3");
  // Line number 3 is kept although this is the paragraph's only line: words are renumbered, lines
  // are not.
  EXPECT_EQ(got.Words[2].Line, 3);
  EXPECT_EQ(paragraph.ID, "p1-b2-par1");
  EXPECT_EQ(paragraph.Text, "a b c");
  EXPECT_DOUBLE_EQ(paragraph.Confidence, 60);
}

TEST(ParagraphsTest, MergeDiagnosticAndMedian) {
  OCRParagraphMergeDiagnostic d = mergeDiagnostic({10, 0, 50, 20}, {4, 15, 50, 30}, "x");
  // The edge delta is a distance without sign, |4 - 10| = 6, while the gap is signed: 15 - 20 = -5
  // means that the boxes overlap.
  EXPECT_EQ(d.LeftEdgeDelta, 6);
  EXPECT_EQ(d.VerticalGap, -5);
  EXPECT_DOUBLE_EQ(d.LineHeightRatio, 1.5);
  // A zero height gives the ratio 0 in place of a division by zero.
  EXPECT_DOUBLE_EQ(mergeDiagnostic({0, 0, 5, 0}, {0, 0, 5, 9}, "x").LineHeightRatio, 0);
  EXPECT_DOUBLE_EQ(medianOCRMeasurements({3, 1, 2}), 2);
  // An even count takes the mean of the two middle values, (2 + 3) / 2.
  EXPECT_DOUBLE_EQ(medianOCRMeasurements({4, 1, 3, 2}), 2.5);
}

TEST(ParagraphsTest, GroupingEndsWithTheRecognitionDeadline) {
  std::vector<OCRWord> words;
  for (int64_t i = 0; i < 200; ++i) {
    words.push_back(Word("line " + std::to_string(i), {40, 30 + i * 26, 600, 20}, 90));
  }
  // A timeout of zero has run out before grouping starts, so the outcome doesn't depend on the
  // machine's speed.
  base::Context ended = base::Context::WithTimeout(base::Context::Background(), {});
  std::vector<OCRParagraphMergeDiagnostic> diagnostics;
  auto paragraphs = buildPaddleParagraphsWithDiagnostics(ended, words, &diagnostics);
  // Running out of time gives an error that keeps its deadline kind, not a partial list of
  // paragraphs.
  ASSERT_FALSE(paragraphs.ok());
  EXPECT_TRUE(paragraphs.error().Is(base::kDeadlineExceeded)) << paragraphs.error().Message();
}

}  // namespace
}  // namespace quorvanta::ocr
