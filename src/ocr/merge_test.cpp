/*
 * Checks how text regions found by different detector passes are compared, merged and filtered,
 * using hand-made regions whose expected numbers can be worked out on paper. Some tests cover the
 * box, text and plausibility helpers and the two orderings that choose between readings; others
 * run the merge, which splits regions into kept and suppressed ones, and the noise filter, which
 * splits them into kept and rejected ones. The tests share no state. They build regions with the
 * Region fixture from pass, text, box, recognizer confidence and detector confidence, in that
 * order, with confidences from 0 to 1.
 */
#include "ocr/merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ocr/test_regions.h"

namespace quorvanta::ocr {
namespace {

using fixtures::Region;

TEST(MergeTest, BoxHelpers) {
  // The box a covers 0 to 10 on both axes and {5, 5, 10, 10} covers 5 to 15, so they share 5 by 5
  // pixels. Far edges are exclusive, which is why a box starting at x 10 shares nothing with a.
  const OCRBox a{0, 0, 10, 10};
  EXPECT_EQ(ocrBoxIntersectionArea(a, {5, 5, 10, 10}), 25);
  EXPECT_EQ(ocrBoxIntersectionArea(a, {10, 0, 5, 5}), 0);  // touching
  EXPECT_EQ(ocrBoxIntersectionArea(a, {20, 20, 5, 5}), 0);
  // The overlap is divided by the smaller area: 25 / 100 gives 0.25, and a 4 by 4 box lying wholly
  // inside gives 16 / 16. A box without area yields 0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(paddleBoxOverlapOverSmaller(a, {5, 5, 10, 10}), 0.25);
  EXPECT_DOUBLE_EQ(paddleBoxOverlapOverSmaller(a, {2, 2, 4, 4}), 1);
  EXPECT_DOUBLE_EQ(paddleBoxOverlapOverSmaller(a, {2, 2, 0, 4}), 0);
  // Each distance looks at one axis only: these boxes are far apart vertically, yet the gap is 15
  // - 10 = 5. Swapping the arguments changes nothing, and overlapping ranges give 0, not a
  // negative number.
  EXPECT_EQ(horizontalGap(a, {15, 40, 5, 5}), 5);
  EXPECT_EQ(horizontalGap({15, 40, 5, 5}, a), 5);
  EXPECT_EQ(horizontalGap(a, {8, 40, 5, 5}), 0);
  EXPECT_EQ(verticalBandDistance(a, {40, 13, 5, 5}), 3);
  EXPECT_EQ(verticalBandDistance({40, 13, 5, 5}, a), 3);
  EXPECT_EQ(verticalBandDistance(a, {40, 5, 5, 5}), 0);
}

TEST(MergeTest, TextForms) {
  // Normalizing folds case beyond ASCII and turns runs of white space, the no-break space
  // included, into one space. The comparable form also drops spaces and punctuation but keeps
  // digits.
  EXPECT_EQ(normalizedOCRText("  Hello \t WORLD\n"), "hello world");
  EXPECT_EQ(normalizedOCRText("ПРИВЕТ\u00a0 Мир"), "привет мир");
  EXPECT_EQ(comparableOCRText("Hello, World-42!"), "helloworld42");

  struct Contains {
    const char* container;
    const char* contained;
    bool want;
  };
  // Containment ignores word borders, so "lo wo" is found. In the comparable form "ab-c" becomes
  // "abc", whose three characters suffice, whereas the two of "ab" do not.
  const Contains contains[] = {
      {"Hello world", "lo wo", true},
      {"Hello world", "", true},
      {"Hello, world!", "hello world", true},  // comparable forms
      {"ab-c", "abc", true},
      {"a-b", "ab", false},  // comparable form too short
      {"Hello", "Help", false},
  };
  for (const auto& c : contains) {
    EXPECT_EQ(ocrTextContains(c.container, c.contained), c.want)
        << c.container << " / " << c.contained;
  }
  // The contained text goes first here, the reverse of the ocrTextContains calls above. An empty
  // one also gives the opposite answer: false here, true there.
  EXPECT_TRUE(normalizedTextContains("hello", "Hello  World"));
  EXPECT_FALSE(normalizedTextContains("", "x"));
  EXPECT_FALSE(normalizedTextContains("abc", "xyz"));

  struct Score {
    const char* a;
    const char* b;
    double fuzzy;
    double similarity;
  };
  // The fuzzy score is the share of the shorter text's adjacent character pairs found in the
  // longer one, spaces included: "a a b" has "a ", " a", "a " and " b", of which only " a" is
  // missing from "a b b", hence 3/4. The similarity is twice the shared words over the words of
  // both texts, so "the cat sat" and "THE cat" give 2 * 2 / 5 = 0.8. A repeated word is shared
  // only as often as both texts have it.
  const Score scores[] = {
      {"Hello world", "Hello wor", 1.0, 0.5},
      {"ab", "abc", 0.0, 0.0},
      {"abcd", "abxd", 1.0 / 3, 0.0},  // equal lengths: the first is the shorter
      {"aaaa", "aab", 0.5, 0.0},       // a repeated pair counts each time
      {"the cat sat", "THE cat", 1.0, 0.8},
      {"a a b", "a b b", 0.75, 2.0 * 2 / 6},
      {"", "word", 0.0, 0.0},
  };
  for (const auto& s : scores) {
    EXPECT_DOUBLE_EQ(fuzzyContainedOCRText(s.a, s.b), s.fuzzy) << s.a << " / " << s.b;
    EXPECT_DOUBLE_EQ(paddleTextSimilarity(s.a, s.b), s.similarity) << s.a << " / " << s.b;
  }
}

TEST(MergeTest, LexicalPlausibility) {
  struct Case {
    const char* text;
    bool implausible;
  };
  // One failed rule is enough to make a text implausible. "script" stays just inside two of them,
  // with three consonants in a row at its start and two at its end, while "strengths" has five in
  // "ngths". If ö counted as a consonant, "schön" would be a run of five and fail.
  const Case cases[] = {
      {"Hello...", true},
      {"...", true},
      {"..", false},
      {"hEllo", true},  // lower case followed by upper case inside a word
      {"HELLO World", false},
      {"strengths", true},  // four consonants in a row
      {"rhythm", true},     // a long word ending in three consonants
      {"script", false},
      {"здравствуйте", false},  // only Latin letters count
      // Accented vowels, dotless i and the ligatures are vowels.
      {"schön", false},
      {"théâtre", false},
      {"güçlü", false},
      {"Ærøskøbing", false},
      {"ılık", false},
      {"cœur", false},
      {"ščžř", true},  // accented consonants stay consonants
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paddleLexicallyImplausible(c.text), c.implausible) << c.text;
  }
}

TEST(MergeTest, QualityOrder) {
  auto base = Region("full", "Hello world", {0, 0, 100, 20}, 0.8, 0.8);
  struct Case {
    const char* name;
    paddleRegion better;
  };
  // Each case wins on one criterion, ties on those before it and is mostly worse on those after
  // it, so the list also gives their rank. "Hello w rld" has the same 11 code points as the base
  // but three words, and a width of 101 makes an area of 2020 against 2000.
  const Case cases[] = {
      {"more code points", Region("full", "Hello worlds", {0, 0, 10, 10}, 0.1, 0.1)},
      {"more words", Region("full", "Hello w rld", {0, 0, 10, 10}, 0.1, 0.1)},
      {"larger polygon", Region("full", "Hello world", {0, 0, 101, 20}, 0.1, 0.1)},
      {"higher recognizer confidence", Region("full", "Hello world", {5, 5, 100, 20}, 0.81, 0.1)},
      {"higher detector confidence", Region("full", "Hello world", {5, 5, 100, 20}, 0.8, 0.81)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(betterPaddleRegion(c.better, base)) << c.name;
    EXPECT_FALSE(betterPaddleRegion(base, c.better)) << c.name;
  }
  // A region is not better than itself, as a comparator for the standard sort must guarantee.
  EXPECT_FALSE(betterPaddleRegion(base, base));
}

TEST(MergeTest, DuplicateOfAnotherPassIsSuppressed) {
  auto full = Region("full", "Hello world", {10, 10, 200, 20}, 0.9, 0.9);
  // The tile reading is 0.03 surer, yet the full pass is kept. That agrees with the quality order,
  // where polygon area, 200 * 20 against 198 * 20, ranks above recognizer confidence. The doubled
  // space and the capital do not stop the texts from matching.
  auto tile = Region("tile-01", "Hello  World", {12, 11, 198, 20}, 0.93, 0.9);
  auto other = Region("full", "Elsewhere", {10, 300, 120, 20}, 0.9, 0.9);
  // The tile comes first in the input, so the result cannot come from simply keeping the first
  // region seen.
  auto result = mergePaddleRegionsDetailed({tile, full, other});
  ASSERT_EQ(result.Kept.size(), 2u);
  EXPECT_EQ(result.Kept[0].Pass, "full");
  EXPECT_EQ(result.Kept[1].Text, "Elsewhere");
  EXPECT_EQ(result.Dropped, 1);
  ASSERT_EQ(result.Suppressed.size(), 1u);
  EXPECT_EQ(result.Suppressed[0].Reason, "duplicate_detector_region");
  EXPECT_EQ(result.Suppressed[0].Region.Pass, "tile-01");
  EXPECT_EQ(paddleRegionReference(result.Suppressed[0].Parent), "full:10,10,200,20");
}

TEST(MergeTest, FragmentsKeepTheLongerReadingUnlessTheShorterIsMuchSurer) {
  struct Case {
    const char* name;
    paddleRegion shorter;
    double longerRec;
    bool shorterKept;
  };
  // The second case gives the shorter text a lead of 0.15 and it wins. In the third the lead is
  // 0.29, but "Hello" has 5 characters against 11, so the longer reading stays however unsure it
  // is by comparison.
  const Case cases[] = {
      {"equal confidence", Region("tile-01", "Hello wor", {10, 10, 160, 20}, 0.9, 0.9), 0.9, false},
      {"shorter clearly surer", Region("tile-01", "Hello wor", {10, 10, 160, 20}, 0.95, 0.9), 0.8,
       true},
      {"container twice as long", Region("tile-01", "Hello", {10, 10, 90, 20}, 0.99, 0.9), 0.7,
       false},
  };
  for (const Case& c : cases) {
    auto longer = Region("full", "Hello world", {10, 10, 200, 20}, c.longerRec, 0.9);
    auto result = mergePaddleRegionsDetailed({longer, c.shorter});
    ASSERT_EQ(result.Kept.size(), 1u) << c.name;
    ASSERT_EQ(result.Suppressed.size(), 1u) << c.name;
    // The reason names the kind of match, not which text is longer: when the shorter reading wins,
    // the longer one is reported as "fragment_of" too, with the shorter as its parent.
    EXPECT_EQ(result.Suppressed[0].Reason, "fragment_of") << c.name;
    const paddleRegion& winner = c.shorterKept ? c.shorter : longer;
    const paddleRegion& loser = c.shorterKept ? longer : c.shorter;
    EXPECT_EQ(result.Kept[0].Text, winner.Text) << c.name;
    EXPECT_EQ(result.Suppressed[0].Region.Text, loser.Text) << c.name;
    EXPECT_EQ(result.Suppressed[0].Parent.Text, winner.Text) << c.name;
  }
}

TEST(MergeTest, RegionsThatDoNotMatchAreAllKept) {
  auto reading = Region("full", "Hello world", {10, 10, 200, 20}, 0.9, 0.9);
  auto degenerate = reading;
  degenerate.Pass = "tile-01";
  // Text and Box stay equal to those of the other region, so the match can fail only because the
  // corners all lie at the origin and enclose no area.
  degenerate.Polygon = {};
  struct Case {
    const char* name;
    paddleRegion other;
  };
  const Case cases[] = {
      {"no shared text", Region("tile-01", "Qxzv plm", {10, 10, 200, 20}, 0.9, 0.9)},
      {"empty text", Region("tile-01", "", {10, 10, 200, 20}, 0, 0.95)},
      {"zero-area polygon", degenerate},
      {"same text far away", Region("tile-01", "Hello world", {10, 200, 200, 20}, 0.9, 0.9)},
  };
  for (const Case& c : cases) {
    auto result = mergePaddleRegionsDetailed({reading, c.other});
    EXPECT_EQ(result.Kept.size(), 2u) << c.name;
    EXPECT_EQ(result.Dropped, 0) << c.name;
    EXPECT_TRUE(result.Suppressed.empty()) << c.name;
  }
}

TEST(MergeTest, BetterMatchWithoutContainment) {
  // A much longer reading that nearly contains the shorter one wins when it is sure enough.
  auto longer = Region("full", "internationalization", {0, 0, 200, 20}, 0.76, 0.9);
  // Three of the pairs "ti", "io", "on" and "nx" occur in the longer word, a fuzzy score of 3/4,
  // while the final x rules out plain containment.
  auto shorter = Region("tile-01", "tionx", {0, 0, 50, 20}, 0.99, 0.9);
  EXPECT_TRUE(betterPaddleMatch(longer, shorter));
  EXPECT_FALSE(betterPaddleMatch(shorter, longer));
  // Lowering 0.76 to 0.7 flips the result, so the confidence the longer reading needs lies between
  // these two values.
  longer.RecognizerConfidence = 0.7;
  EXPECT_TRUE(betterPaddleMatch(shorter, longer));
  // Otherwise a clearly higher recognizer confidence decides, then the quality order.
  auto a = Region("full", "Hallo wrld", {0, 0, 100, 20}, 0.9, 0.9);
  // A lead of 0.1 is clear enough to decide for a despite its shorter text. At 0.85 the lead
  // shrinks to 0.05, the quality order takes over, and the 11 code points of b beat the 10 of a.
  auto b = Region("tile-01", "Hello world", {0, 0, 100, 20}, 0.8, 0.9);
  EXPECT_TRUE(betterPaddleMatch(a, b));
  b.RecognizerConfidence = 0.85;
  EXPECT_FALSE(betterPaddleMatch(a, b));
}

TEST(MergeTest, RegionDiagnostic) {
  auto region = Region("tile-02", "Menu", {1, 2, 30, 10}, 0.42, 0.8);
  OCRRegionDiagnostic kept = paddleRegionDiagnostic(region, "semantic_source");
  EXPECT_EQ(kept.Pass, "tile-02");
  EXPECT_DOUBLE_EQ(kept.DetectorConfidence, 80);
  EXPECT_DOUBLE_EQ(kept.RecognizerConfidence, 42);
  // The third corner is the one opposite the box origin, 1 + 30 and 2 + 10. The extra parentheses
  // are needed because the preprocessor would otherwise split the macro arguments at the comma
  // inside the braces.
  EXPECT_EQ(kept.Polygon[2], (OCRPoint{31, 12}));
  EXPECT_TRUE(kept.Recognized);
  EXPECT_TRUE(kept.TextAccepted);
  EXPECT_FALSE(kept.CleanupSafe);  // recognizer confidence below 0.5
  EXPECT_EQ(kept.SemanticStatus, "semantic_source");

  // The limit is inclusive. Confidence alone is not enough, though: with the same 0.5, a reason
  // other than "semantic_source" below clears both flags and turns the status into "suppressed".
  region.RecognizerConfidence = 0.5;
  EXPECT_TRUE(paddleRegionDiagnostic(region, "semantic_source").CleanupSafe);
  OCRRegionDiagnostic noise = paddleRegionDiagnostic(region, "non_semantic_ocr_noise");
  EXPECT_FALSE(noise.TextAccepted);
  EXPECT_FALSE(noise.CleanupSafe);
  EXPECT_EQ(noise.SemanticStatus, "suppressed");
  EXPECT_EQ(noise.SemanticReason, "non_semantic_ocr_noise");
  EXPECT_TRUE(noise.FragmentOf.empty());
}

TEST(MergeTest, NoiseFilter) {
  const OCRBox narrow{0, 0, 10, 20};  // narrower than three quarters of its height
  const OCRBox square{0, 0, 20, 20};
  const OCRBox wide{0, 0, 60, 20};
  struct Case {
    const char* name;
    std::vector<paddleRegion> regions;  // the first is tested
    bool kept;
  };
  // Neighbouring cases mostly differ in one input, which brackets a limit. A single character
  // needs a narrow box or extra confidence, and a digit of 0.93 and 0.85 passes only with a
  // neighbour on its line or in its column. An empty detection over "Hello..." rejects it with a
  // detector lead of 0.1 but not 0.05. "Hello" at 0.75 falls beside an unrelated reading of 0.7,
  // yet stays beside one of 0.82.
  const Case cases[] = {
      {"upper-case label", {Region("full", "A", narrow, 0.7, 0.8)}, true},
      {"icon-like letter", {Region("full", "A", square, 0.7, 0.8)}, false},
      {"weak letter", {Region("full", "A", narrow, 0.6, 0.8)}, false},
      {"lower-case letter", {Region("full", "a", narrow, 0.85, 0.9)}, false},
      {"sure lower-case letter", {Region("full", "a", narrow, 0.92, 0.8)}, true},
      {"table digit on a line",
       {Region("full", "7", square, 0.93, 0.85),
        Region("full", "Total", {40, 0, 60, 20}, 0.9, 0.9)},
       true},
      {"table digit in a column",
       {Region("full", "7", square, 0.93, 0.85), Region("full", "12", {0, 50, 20, 20}, 0.9, 0.9)},
       true},
      {"lone square digit", {Region("full", "7", square, 0.93, 0.85)}, false},
      {"narrow sure digit", {Region("full", "7", narrow, 0.91, 0.8)}, true},
      {"very sure square digit", {Region("full", "7", square, 0.96, 0.92)}, true},
      {"two punctuation marks", {Region("full", "--", wide, 0.99, 0.99)}, false},
      {"three weak punctuation marks", {Region("full", "---", wide, 0.5, 0.9)}, false},
      {"three punctuation marks", {Region("full", "---", wide, 0.6, 0.9)}, true},
      {"four punctuation marks", {Region("full", "----", wide, 0.1, 0.9)}, true},
      {"two-letter word", {Region("full", "ok", wide, 0.5, 0.9)}, true},
      {"empty text", {Region("full", " ", wide, 0.99, 0.99)}, false},
      {"ellipsis over a surer empty detection",
       {Region("full", "Hello...", wide, 0.6, 0.7), Region("tile-01", "", wide, 0, 0.8)},
       false},
      {"ellipsis over a similar empty detection",
       {Region("full", "Hello...", wide, 0.6, 0.7), Region("tile-01", "", wide, 0, 0.75)},
       true},
      {"contradicted by a surer reading",
       {Region("full", "Helo wrld", wide, 0.7, 0.9),
        Region("tile-01", "Hello world", wide, 0.95, 0.9)},
       false},
      {"unstable recognition",
       {Region("full", "Hello", wide, 0.75, 0.9), Region("tile-01", "Qwxyz", wide, 0.7, 0.9)},
       false},
      {"stable beside a sure other reading",
       {Region("full", "Hello", wide, 0.75, 0.9), Region("tile-01", "Qwxyz", wide, 0.82, 0.9)},
       true},
  };
  for (const Case& c : cases) {
    auto result = filterNonSemanticPaddleRegions(c.regions);
    // The filter keeps input order, so the tested region can only be at the front of Kept. Text,
    // box and pass are compared because a rejected first region leaves another one there.
    bool kept = !result.Kept.empty() && result.Kept.front().Text == c.regions.front().Text &&
                result.Kept.front().Box == c.regions.front().Box &&
                result.Kept.front().Pass == c.regions.front().Pass;
    EXPECT_EQ(kept, c.kept) << c.name;
    // No region may be lost or reported twice, whichever list it ends up in.
    EXPECT_EQ(result.Kept.size() + result.Rejected.size(), c.regions.size()) << c.name;
  }
}

TEST(MergeTest, NoiseFilterKeepsInputOrder) {
  // Kept and rejected regions alternate, so both lists show that they follow the input order.
  std::vector<paddleRegion> regions = {
      Region("full", "First", {0, 0, 60, 20}, 0.9, 0.9),
      Region("full", "~", {100, 0, 10, 10}, 0.9, 0.9),
      Region("full", "Second", {0, 40, 60, 20}, 0.9, 0.9),
      Region("full", "", {100, 40, 10, 10}, 0.9, 0.9),
  };
  auto result = filterNonSemanticPaddleRegions(regions);
  ASSERT_EQ(result.Kept.size(), 2u);
  EXPECT_EQ(result.Kept[0].Text, "First");
  EXPECT_EQ(result.Kept[1].Text, "Second");
  ASSERT_EQ(result.Rejected.size(), 2u);
  EXPECT_EQ(result.Rejected[0].Text, "~");
  EXPECT_EQ(result.Rejected[1].Text, "");
}

}  // namespace
}  // namespace quorvanta::ocr
