/*
 * Table-driven checks of the skip reasons, the noise and passthrough rules, the fallback order of
 * cleanup regions and the overlap ratios. The builders make a paragraph and a translation that
 * pass as a candidate, and each case then spoils one property. Most expected values sit just on
 * either side of a threshold, so a changed limit shows up as a named failing case.
 */
#include "render/candidacy.h"

#include <gtest/gtest.h>

#include "render/testing/fixtures.h"

namespace quorvanta::render {
namespace {

// Maps a 200 × 200 picture onto itself, so expected regions can be written with the same numbers
// as the OCR boxes.
const CoordinateTransform kSame{200, 200, 200, 200, 1, 1};

// The default confidence of 90 is above the limit of 70 for single characters, and without lines
// there is no semantic word, so a test has to ask for either effect.
ocr::OCRParagraph paragraph(const std::string& id, const std::string& text,
                            double confidence = 90) {
  ocr::OCRParagraph p;
  p.ID = id;
  p.Text = text;
  p.Confidence = confidence;
  p.Box = {10, 10, 100, 20};
  return p;
}

TranslatedBlock translated(const std::string& text, const std::string& status = "translated") {
  TranslatedBlock b;
  b.TranslatedText = text;
  b.Status = status;
  return b;
}

TEST(CandidacyTest, FirstReasonThatApplies) {
  const OCRBox box{10, 10, 100, 20};
  struct Case {
    const char* name;
    ocr::OCRParagraph paragraph;
    TranslatedBlock block;
    bool found;
    OCRBox box;
    std::string reason;
  };
  // Apart from the first, each failing case passes the checks that come before its own. The blank
  // id case breaks the text, translation and box checks as well, which proves that the id is
  // looked at first.
  for (const Case& c : {
           Case{"blank id", paragraph("  ", ""), {}, false, {}, "missing_block_id"},
           Case{"no text", paragraph("p1", " \n "), translated("x"), true, box,
                "empty_source_text"},
           Case{"no block", paragraph("p1", "Exit"), {}, false, box, "missing_translation"},
           Case{"failed", paragraph("p1", "Exit"), translated("Выход", "failed"), true, box,
                "translation_not_successful"},
           Case{"capital status", paragraph("p1", "Exit"), translated("Выход", "Translated"), true,
                box, "translation_not_successful"},
           Case{"blank translation", paragraph("p1", "Exit"), translated(" \t"), true, box,
                "empty_translation"},
           Case{"no box",
                paragraph("p1", "Exit"),
                translated("Выход"),
                true,
                {10, 10, 0, 5},
                "invalid_or_outside_box"},
           Case{"noise", paragraph("p1", "**"), translated("**"), true, box,
                "non_semantic_ocr_noise"},
           Case{"passthrough", paragraph("p1", "OK"), translated("ok"), true, box,
                "passthrough_no_translation_needed"},
           Case{"status empty", paragraph("p1", "Exit"), translated("Выход", ""), true, box, ""},
           Case{"candidate", paragraph("p1", "Exit"), translated("Выход"), true, box, ""},
       }) {
    EXPECT_EQ(initialRenderCandidateReason(c.paragraph, c.block, c.found, c.box), c.reason)
        << c.name;
  }
}

TEST(CandidacyTest, NoiseAndPassthrough) {
  struct Noise {
    std::string text;
    double confidence;
    bool semantic;
    bool noise;
  };
  // The rows pair up around the limits: two symbols against four, and "A" at confidence 60 against
  // 80. "Ok" at 10 shows that low confidence alone does not condemn two characters.
  for (const Noise& c : {
           Noise{"·", 90, false, true},
           Noise{"**", 90, false, true},
           Noise{"<-->", 90, false, false},
           Noise{"A", 60, false, true},
           Noise{"A", 80, false, false},
           Noise{"Ok", 10, false, false},
           Noise{"*", 90, true, false},
           Noise{"  ", 90, true, true},
       }) {
    ocr::OCRParagraph p = paragraph("p1", c.text, c.confidence);
    // The semantic mark sits on a word, so the text is wrapped in one line with one word. It
    // rescues "*" but not the blank text of the last row.
    if (c.semantic) {
      ocr::OCRWord w = testing::word(c.text, {0, 0, 10, 10});
      w.SemanticStatus = "semantic_source";
      p.Lines = {testing::line("l1", c.text, {0, 0, 10, 10}, {w})};
    }
    EXPECT_EQ(paragraphNonSemanticOCRNoise(p), c.noise) << c.text;
  }
  struct Passthrough {
    std::string source, translation;
    bool passthrough;
  };
  // "Ёлка" checks that case folding reaches beyond ASCII, while "Berlin" and "Берлин" differ in
  // script and count as a real translation. Two empty texts are equal but are no passthrough.
  for (const Passthrough& c : {
           Passthrough{"OK", "ok", true},
           Passthrough{"Berlin", "Berlin", true},
           Passthrough{"2024", "2024", true},
           Passthrough{"Room 12", "room 12", true},
           Passthrough{"Hello world", "Hello world", false},
           Passthrough{"Ёлка", "ёЛКА", true},
           Passthrough{"Berlin", "Берлин", false},
           Passthrough{"", "", false},
       }) {
    EXPECT_EQ(translationPassthrough(c.source, c.translation), c.passthrough) << c.source;
  }
}

TEST(CleanupRegionsTest, WordsThenLinesThenTheParagraph) {
  ocr::OCRParagraph p = paragraph("p1", "Keep out");
  // A height of 90 divides evenly by the three and the two lines used further down.
  p.Box = {10, 10, 100, 90};
  // Starts at 300 in a picture 200 wide, so clamping leaves nothing of it.
  ocr::OCRWord outside = testing::word("x", {300, 300, 10, 10});
  p.Lines = {testing::line(
      "l1", "Keep out", {10, 10, 100, 30},
      {testing::word("Keep", {10, 10, 40, 30}), testing::word("out", {60, 10, 40, 30}),
       testing::word("out", {60, 10, 40, 30})})};
  const std::vector<CleanupRegion> words = cleanupRegionsFor(p, kSame, 200, 200);
  ASSERT_EQ(words.size(), 2u);  // the repeated box counts once
  // The last value is the text height, which for a word is simply the height of its mapped box.
  EXPECT_EQ(words[0], (CleanupRegion{"word", {10, 10, 40, 30}, 30}));

  // The only accepted word lies outside the picture: the lines.
  p.Lines = {testing::line("l1", "x", {10, 10, 100, 30}, {outside}),
             testing::line("l2", "y", {10, 40, 100, 30})};
  const std::vector<CleanupRegion> lines = cleanupRegionsFor(p, kSame, 200, 200);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].Level, "line");

  // Lines without boxes: the paragraph, a third of its height per line.
  p.Lines = {testing::line("a", "", {}), testing::line("b", "", {}), testing::line("c", "", {})};
  const std::vector<CleanupRegion> third = cleanupRegionsFor(p, kSame, 200, 200);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0], (CleanupRegion{"paragraph", {10, 10, 100, 90}, 30}));
  // No lines: the text's non-blank lines (two here).
  p.Lines.clear();
  p.Text = "one\n\ntwo";
  EXPECT_EQ(cleanupRegionsFor(p, kSame, 200, 200)[0].TextHeight, 45);
  // With the paragraph box outside as well, no level is left to fall back on.
  p.Box = {500, 500, 10, 10};
  EXPECT_TRUE(cleanupRegionsFor(p, kSame, 200, 200).empty());
}

TEST(OverlapRatioTest, NewlyCoveredTextAndOverlaps) {
  // The protected box spans columns 100 to 150. A source over columns 80 to 120 covers 20 of them,
  // 400 pixels; a placed box reaching 130 covers 600, so 200 are new.
  const std::vector<OCRBox> protect = {{100, 0, 50, 20}};
  // The placed box covers the other text exactly as much as the source did.
  EXPECT_EQ(newIndependentSourceOverlapRatio({80, 0, 40, 20}, {80, 0, 40, 20}, protect), 0);
  // 10 more columns of the 50 × 20 box: 200 of the smaller area 1000.
  EXPECT_DOUBLE_EQ(newIndependentSourceOverlapRatio({80, 0, 40, 20}, {80, 0, 50, 20}, protect),
                   0.2);
  // The first box overlaps by 200 of the smaller area 400, a ratio of 0.5. The 5 × 5 box lies
  // wholly inside, so 25 of 25 gives the maximum of 1.
  EXPECT_DOUBLE_EQ(maximumBoxOverlapRatio({0, 0, 20, 20}, {{10, 0, 100, 20}, {15, 15, 5, 5}}), 1);
  EXPECT_EQ(maximumBoxOverlapRatio({0, 0, 20, 20}, {{30, 0, 10, 10}}), 0);
}

}  // namespace
}  // namespace quorvanta::render
