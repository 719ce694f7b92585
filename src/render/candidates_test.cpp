#include "render/candidates.h"

#include <gtest/gtest.h>

#include "render/testing/fixtures.h"

namespace quorvanta::render {
namespace {

const std::string kLong = "Это очень длинный перевод короткой надписи";

layoutInput input(const OCRBox& base, const std::string& alignment = "left") {
  layoutInput in;
  in.text = kLong;
  in.preferred = 16;
  in.sourceLines = 1;
  in.alignment = alignment;
  in.base = base;
  in.imageWidth = 800;
  in.imageHeight = 600;
  in.bounds = {0, 0, 800, 600};
  return in;
}

TEST(LayoutCandidatesTest, GrowFromTheSourceBoxWithinItsLimits) {
  auto renderer = testing::testRenderer();
  auto candidates = renderer->layoutCandidates(input({100, 100, 100, 20}));
  ASSERT_TRUE(candidates.ok());
  ASSERT_EQ(candidates->size(), 3u);
  EXPECT_EQ((*candidates)[0], (layoutCandidate{{100, 100, 100, 20}, false}));
  for (size_t i = 1; i < candidates->size(); ++i) {
    const layoutCandidate& c = (*candidates)[i];
    EXPECT_TRUE(c.expanded);
    EXPECT_LE(c.box.Width, 160);  // base width + 3 observed line heights
    EXPECT_LE(c.box.Height, 40);  // twice the height of a one-line source
    EXPECT_EQ(c.box.Y, 100);      // the top never moves
    EXPECT_EQ(c.box.X, 100);
  }
  // The one-line box keeps the base height: its extra height would be under half a step.
  EXPECT_EQ((*candidates)[1].box, (OCRBox{100, 100, 160, 20}));
  EXPECT_EQ((*candidates)[2].box, (OCRBox{100, 100, 160, 40}));

  // Invalid UTF-8 measures as the largest width; the sums saturate and the limits hold.
  layoutInput broken = input({100, 100, 100, 20});
  broken.text = "\xff\xfe ab";
  auto saturated = renderer->layoutCandidates(broken);
  ASSERT_TRUE(saturated.ok());
  for (const layoutCandidate& c : *saturated) {
    EXPECT_LE(c.box.Width, 160);
    EXPECT_GE(c.box.X, 0);
  }
}

TEST(LayoutCandidatesTest, NeighboursAlignmentAndTheMidline) {
  auto renderer = testing::testRenderer();
  // A neighbour in the same row to the right stops the widening at its left edge.
  layoutInput blocked = input({100, 100, 100, 20});
  blocked.occupied = {{230, 100, 50, 20}};
  auto limited = renderer->layoutCandidates(blocked);
  ASSERT_TRUE(limited.ok());
  ASSERT_GT(limited->size(), 1u);
  for (const layoutCandidate& c : *limited) {
    EXPECT_LE(c.box.X + c.box.Width, 230);
  }
  // A right-aligned block grows to the left.
  auto right = renderer->layoutCandidates(input({300, 100, 100, 20}, "right"));
  ASSERT_TRUE(right.ok());
  ASSERT_GT(right->size(), 1u);
  for (const layoutCandidate& c : *right) {
    EXPECT_EQ(c.box.X + c.box.Width, 400);
  }
  // Growing across the page's middle by more than a line height is refused.
  auto middle = renderer->layoutCandidates(input({300, 100, 95, 20}));
  ASSERT_TRUE(middle.ok());
  EXPECT_EQ(middle->size(), 1u);
  // A box the active translations cover by 35 percent or more is refused.
  layoutInput covered = input({100, 100, 100, 20});
  covered.active = {{150, 100, 120, 40}};
  auto busy = renderer->layoutCandidates(covered);
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(busy->size(), 1u);
}

TEST(LocalityTest, Limits) {
  const OCRBox base{100, 100, 100, 20};
  struct Case {
    OCRBox candidate;
    std::string alignment;
    bool allowed;
  };
  for (const Case& c : {
           Case{{160, 100, 100, 20}, "left", true},  // moved by 60 ≤ 3 × 20 + 0.5
           Case{{161, 100, 100, 20}, "left", false},
           Case{{100, 100, 200, 60}, "left", true},  // 6 times the base area
           Case{{100, 100, 220, 60}, "left", false},
           Case{{100, 100, 221, 20}, "left", false},  // wider than base + 6 line heights
           Case{{100, 100, 0, 20}, "left", false},
           Case{{40, 100, 160, 20}, "right", true},  // right edges stay: no movement
           Case{{100, 100, 220, 20}, "left", true},
       }) {
    EXPECT_EQ(localityCandidateAllowed(base, c.candidate, c.alignment, 800, 20), c.allowed)
        << c.candidate.X << " " << c.candidate.Width;
  }
  // A base in the left half may reach past the middle by one line height, no more.
  EXPECT_TRUE(localityCandidateAllowed({300, 100, 95, 20}, {300, 100, 120, 20}, "left", 800, 20));
  EXPECT_FALSE(localityCandidateAllowed({300, 100, 95, 20}, {300, 100, 121, 20}, "left", 800, 20));
  EXPECT_TRUE(crossesDocumentMidline({500, 0, 100, 20}, {370, 0, 230, 20}, 800, 20));
  EXPECT_FALSE(crossesDocumentMidline({500, 0, 100, 20}, {380, 0, 220, 20}, 800, 20));
  EXPECT_FALSE(crossesDocumentMidline({350, 0, 100, 20}, {0, 0, 800, 20}, 800, 20));

  EXPECT_TRUE(localityInkAllowed(base, {}, {{0, 0, 10, 10}}, 800, 20));
  // Ink over text the base already covered is no new overlap; beyond it, 12 percent at most.
  EXPECT_TRUE(localityInkAllowed(base, {{100, 100, 100, 20}}, {{150, 100, 100, 20}}, 800, 20));
  EXPECT_FALSE(localityInkAllowed(base, {{100, 100, 150, 20}}, {{150, 100, 100, 20}}, 800, 20));
  EXPECT_TRUE(localityInkAllowed(base, {{100, 100, 105, 20}}, {{200, 100, 100, 20}}, 800, 20));

  EXPECT_FALSE(hasMaterialIntersection({100, 100, 100, 20}, {base}, base));
  EXPECT_FALSE(hasMaterialIntersection({100, 100, 100, 20}, {{188, 100, 100, 20}}, base));
  EXPECT_TRUE(hasMaterialIntersection({100, 100, 100, 20}, {{187, 100, 100, 20}}, base));

  EXPECT_EQ(boxExpansionRatio(base, {100, 100, 150, 20}), 0.5);
  EXPECT_EQ(boxExpansionRatio(base, {100, 100, 50, 20}), 0);
  EXPECT_EQ(boxExpansionRatio({0, 0, 0, 0}, {0, 0, 10, 10}), 0);
  EXPECT_EQ(layoutAnchorDisplacement(base, {110, 103, 80, 20}, "center"), 3);
  EXPECT_EQ(layoutAnchorDisplacement(base, {103, 104, 80, 20}, "left"), 5);
  EXPECT_EQ(layoutAnchorDisplacement(base, {103, 104, 80, 20}, "justify"), 5);
  EXPECT_EQ(anchoredWidth(base, 160, "center"), 70);
  EXPECT_EQ(anchoredWidth(base, 160, "right"), 40);
  EXPECT_EQ(anchoredWidth(base, 160, "top"), 100);
}

TEST(LocalityTest, FreeSpaceAndConstraints) {
  const OCRBox base{300, 300, 100, 20};
  const std::vector<OCRBox> occupied = {
      {100, 300, 50, 20},   // left in the row
      {500, 330, 50, 20},   // right, centres 30 apart: in the row
      {320, 400, 50, 20},   // below, overlapping horizontally
      {700, 305, 50, 10},   // right but farther: the nearer one decides
      {300, 300, 100, 20},  // the base itself is skipped
  };
  freeSpace space = freeSpaceLimits(base, occupied, -1, {}, 800, 600);
  EXPECT_EQ(space.left, 150);
  EXPECT_EQ(space.right, 500);
  EXPECT_EQ(space.bottom, 400);
  space = freeSpaceLimits(base, occupied, 1, {{600, 300, 10, 20}}, 800, 600);  // own skipped
  EXPECT_EQ(space.right, 600);
  EXPECT_EQ(freeSpaceLimits(base, {{500, 390, 50, 20}}, -1, {}, 800, 600).right, 800);

  const std::vector<layoutCandidate> clipped = constrainLayoutCandidates({{{0, 0, 100, 20}, false},
                                                                          {{0, 0, 200, 20}, true},
                                                                          {{50, 0, 300, 20}, true},
                                                                          {{500, 0, 10, 10}, true}},
                                                                         {0, 0, 100, 20});
  ASSERT_EQ(clipped.size(), 2u);
  EXPECT_EQ(clipped[1], (layoutCandidate{{50, 0, 50, 20}, true}));
}

}  // namespace
}  // namespace quorvanta::render
