/*
 * Checks the text and box measures by hand-computed values, then the class given to single pairs,
 * then the outcome for whole sets of candidates. Pool builds the candidates and owns the
 * paragraphs they point to, so each test declares its pool first and keeps it alive while they are
 * in use. The pairs sit close to the limits on purpose-sized boxes, so a changed threshold shows
 * up as a changed class.
 */
#include "render/collisions.h"

#include <gtest/gtest.h>

#include <deque>

#include "render/testing/fixtures.h"

namespace quorvanta::render {
namespace {

// Paragraphs that the candidates point to.
class Pool {
 public:
  // The paragraph gets no lines, so accepted words and detector confidence tie in the ranking.
  // Text, area, region count, confidence and id are what can tell two of these candidates apart.
  renderCandidate add(int64_t index, const std::string& id, const std::string& text,
                      const std::string& translation, std::vector<OCRBox> regions,
                      double confidence = 90) {
    ocr::OCRParagraph& p = paragraphs_.emplace_back();
    p.ID = id;
    p.Text = text;
    p.Confidence = confidence;
    renderCandidate c;
    c.index = index;
    c.paragraph = &p;
    c.translation.ID = id;
    c.translation.TranslatedText = translation;
    c.geometry.ID = id;
    // The union is taken before regions is moved from on the next line.
    c.geometry.Bounds = unionOCRBoxes(regions);
    c.geometry.Regions = std::move(regions);
    c.geometry.Level = "line";
    return c;
  }

 private:
  // A deque keeps its elements in place when it grows at the end. In a vector, a later add could
  // move the paragraphs and leave earlier candidates with dangling pointers.
  std::deque<ocr::OCRParagraph> paragraphs_;
};

TEST(CollisionTextTest, Similarities) {
  // Two shared tokens out of 2 + 3 give 4 / 5, more than the 6 / 9 of the contained text.
  EXPECT_DOUBLE_EQ(collisionTextSimilarity("the cat", "the cat sat"), 0.8);
  EXPECT_EQ(collisionTextSimilarity("Stop-Here!", "stop here"), 1);
  // Neither side has tokens, so the result is 0 and not 1, although both normalise to the same
  // empty text.
  EXPECT_EQ(collisionTextSimilarity("...", "!!!"), 0);
  EXPECT_EQ(collisionTextSimilarity("", "text"), 0);
  EXPECT_EQ(normalizedCollisionText("Stop-Here!"), U"stophere");
  // One shared bigram, with four on each side.
  EXPECT_DOUBLE_EQ(collisionNGramSimilarity(U"night", U"nacht"), 2.0 * 1 / 8);  // "ht"
  EXPECT_EQ(collisionNGramSimilarity(U"a", U"ab"), 0);
  EXPECT_EQ(meaningfulTextLength("Ёж, 12!"), 4);
  EXPECT_EQ(meaningfulTokenCount("Ёж, 12!"), 2);
  // The overlap is 5 by 10, and the union is 100 + 100 - 50.
  EXPECT_DOUBLE_EQ(boxIoU({0, 0, 10, 10}, {5, 0, 10, 10}), 50.0 / 150);
  EXPECT_DOUBLE_EQ(normalizedCenterDistance({0, 0, 100, 20}, {120, 0, 100, 20}), 1.2);
}

TEST(CollisionTest, ClassesOfPairs) {
  Pool pool;
  struct Case {
    const char* name;
    renderCandidate left, right;
    std::string collisionClass;
    bool destructive;
  };
  // The checks after the loop pick cases by position, 2 for the pair too far apart and 7 for the
  // half overlap, so new cases belong at the end. Neighbouring cases often differ in one property:
  // a shift of 120 gives a centre distance of 1.2 and passes the limit of 1.25, while 130 gives
  // 1.3 and fails.
  const std::vector<Case> cases = {
      {"same line twice",
       pool.add(0, "p1", "Emergency exit", "Запасный выход", {{100, 100, 200, 30}}),
       pool.add(1, "p2", "Emergency exit", "Запасный выход", {{102, 101, 198, 30}}), "duplicate",
       true},
      {"shifted along its line", pool.add(0, "p1", "Exit", "Выход", {{0, 0, 100, 20}}),
       pool.add(1, "p2", "Exit", "Выход", {{120, 0, 100, 20}}), "duplicate", true},
      {"too far along its line", pool.add(0, "p1", "Exit", "Выход", {{0, 0, 100, 20}}),
       pool.add(1, "p2", "Exit", "Выход", {{130, 0, 100, 20}}), "no_intersection", false},
      {"fragment", pool.add(0, "p1", "EMERGENCY EXIT", "ЗАПАСНЫЙ ВЫХОД", {{0, 0, 280, 30}}),
       pool.add(1, "p2", "EXIT", "ВЫХОД", {{200, 0, 80, 30}}), "contained_fragment", true},
      {"fragment of two characters",
       pool.add(0, "p1", "EMERGENCY EXIT", "ЗАПАСНЫЙ ВЫХОД", {{0, 0, 280, 30}}),
       pool.add(1, "p2", "EX", "ВЫ", {{200, 0, 40, 30}}), "ambiguous_overlap", false},
      {"punctuation twice", pool.add(0, "p1", "* *", "* *", {{0, 0, 40, 20}}),
       pool.add(1, "p2", "--", "--", {{2, 0, 40, 20}}), "duplicate", true},
      {"boxes meet, lettering does not",
       pool.add(0, "p1", "Left column text", "Левый", {{0, 0, 100, 20}, {0, 40, 40, 20}}),
       pool.add(1, "p2", "Right", "Правый", {{60, 40, 40, 20}, {110, 0, 40, 20}}), "aabb_only",
       false},
      {"unrelated, much overlap",
       pool.add(0, "p1", "Opening hours", "Часы работы", {{0, 0, 100, 20}}),
       pool.add(1, "p2", "Sunday closed", "Закрыто", {{50, 0, 100, 20}}), "ambiguous_overlap",
       false},
      {"unrelated, little overlap",
       pool.add(0, "p1", "Opening hours", "Часы работы", {{0, 0, 100, 20}}),
       pool.add(1, "p2", "Sunday closed", "Закрыто", {{80, 0, 100, 20}}),
       "neighboring_independent_text", false},
      // The boxes of a settings page, where the tail of a label was read a second time with one
      // character misread.
      {"fragment with a misread character",
       pool.add(0, "p1", "同步网络时间", "Sincronizar la hora", {{358, 273, 107, 26}}),
       pool.add(1, "p2", "各时间", "Cada hora", {{419, 273, 45, 25}}), "contained_fragment", true},
      {"misread fragment partly outside",
       pool.add(0, "p1", "同步网络时间", "Sincronizar la hora", {{358, 273, 107, 26}}),
       pool.add(1, "p2", "各时间", "Cada hora", {{440, 273, 45, 25}}), "ambiguous_overlap", false},
      {"misread fragment of two characters",
       pool.add(0, "p1", "十添加时区", "Añadir zona", {{355, 553, 94, 26}}),
       pool.add(1, "p2", "寸区", "Zona", {{419, 553, 30, 26}}), "ambiguous_overlap", false},
      {"one character misread, as long as the other",
       pool.add(0, "p1", "Emergency exit now", "Salida de emergencia", {{100, 100, 200, 30}}),
       pool.add(1, "p2", "Emergency exlt now", "Salida de emergencia", {{101, 100, 199, 30}}),
       "duplicate", true},
      {"two characters misread",
       pool.add(0, "p1", "同步网络时间", "Sincronizar la hora", {{358, 273, 107, 26}}),
       pool.add(1, "p2", "各时问", "Cada", {{419, 273, 45, 25}}), "ambiguous_overlap", false},
  };
  for (const Case& c : cases) {
    auto [diagnostic, destructive] = classifySourceCollision(c.left, c.right);
    EXPECT_EQ(diagnostic.CollisionClass, c.collisionClass) << c.name;
    EXPECT_EQ(destructive, c.destructive) << c.name;
    // The ids keep the order of the arguments, whether or not the pair is destructive.
    EXPECT_EQ(diagnostic.BlockID, "p1");
    EXPECT_EQ(diagnostic.ConflictingBlockID, "p2");
  }
  // The boxes span 0 to 100 and 50 to 150, so they share 50 of 100 columns. Each has a single
  // region equal to its bounds, which makes both ratios the same.
  auto [overlap, ignored] = classifySourceCollision(cases[7].left, cases[7].right);
  EXPECT_EQ(overlap.ParagraphIntersection, (OCRBox{50, 0, 50, 20}));
  EXPECT_EQ(overlap.ParagraphOverlapRatio, 0.5);
  EXPECT_EQ(overlap.TextRegionOverlapRatio, 0.5);
  // A pair without intersection returns before the overlap fields are filled, so they keep their
  // defaults.
  auto [apart, none] = classifySourceCollision(cases[2].left, cases[2].right);
  EXPECT_EQ(apart.ParagraphIntersection, OCRBox{});
  EXPECT_EQ(apart.ParagraphOverlapRatio, 0);
}

TEST(CollisionTest, TheBetterCandidateWinsAndLosersAreNotCompared) {
  Pool pool;
  // Equal texts: the larger covered area wins, then (all else equal) the smaller id.
  renderCandidate small = pool.add(0, "p1", "Exit", "Выход", {{100, 100, 90, 30}});
  // Covers 3000 pixels against 2700; text length and tokens tie, so area is the first key to
  // differ.
  renderCandidate large = pool.add(1, "p2", "Exit", "Выход", {{100, 100, 100, 30}});
  EXPECT_TRUE(betterRenderCandidate(large, small));
  // Equal to small in all but id and index, which leaves the decision to the id, tested in both
  // directions.
  renderCandidate twin = pool.add(2, "p0", "Exit", "Выход", {{100, 100, 90, 30}});
  EXPECT_TRUE(betterRenderCandidate(twin, small));
  EXPECT_FALSE(betterRenderCandidate(small, twin));

  // Three copies of one line: the best drops both, the two losers are not compared.
  const collisionOutcome out = resolveSourceCollisions({small, large, twin});
  ASSERT_EQ(out.rejected.size(), 2u);
  EXPECT_EQ(out.rejected.count(1), 0u);
  // Three candidates make three pairs, but p0 and p1 are both dropped by p2 first, so their own
  // pair is skipped.
  ASSERT_EQ(out.diagnostics.size(), 2u);
  for (const CollisionDiagnostic& d : out.diagnostics) {
    EXPECT_EQ(d.BlockID, "p2");
    EXPECT_EQ(d.Decision, "kept_p2");
  }
  // Keyed by the candidate's index, so 0 is small, whatever its place in the ranking.
  const collisionResolution& dropped = out.rejected.at(0);
  EXPECT_EQ(dropped.reason, "duplicate_ocr_detection");
  EXPECT_EQ(dropped.diagnostic.BlockID, "p1");
  EXPECT_EQ(dropped.diagnostic.ConflictingBlockID, "p2");
  EXPECT_EQ(dropped.diagnostic.Decision, "skipped");

  // A kept pair is reported once and drops nothing.
  renderCandidate a = pool.add(0, "p1", "Opening hours", "Часы работы", {{0, 0, 100, 20}});
  // Half of each box overlaps, yet the texts are unrelated, so the pair is ambiguous and both
  // stay.
  renderCandidate b = pool.add(1, "p2", "Sunday closed", "Закрыто", {{50, 0, 100, 20}});
  const collisionOutcome kept = resolveSourceCollisions({a, b});
  EXPECT_TRUE(kept.rejected.empty());
  ASSERT_EQ(kept.diagnostics.size(), 1u);
  EXPECT_EQ(kept.diagnostics[0].Decision, "kept_both");
  // A fragment's resolution names its reason.
  renderCandidate whole = pool.add(0, "p1", "EMERGENCY EXIT", "ЗАПАСНЫЙ ВЫХОД", {{0, 0, 280, 30}});
  renderCandidate part = pool.add(1, "p2", "EXIT", "ВЫХОД", {{200, 0, 80, 30}});
  // The fragment is passed first to show that the ranking, not the input order, decides which one
  // is dropped.
  EXPECT_EQ(resolveSourceCollisions({part, whole}).rejected.at(1).reason, "contained_ocr_fragment");
}

}  // namespace
}  // namespace quorvanta::render
