#include "render/placement.h"

#include <gtest/gtest.h>

#include "render/testing/fixtures.h"

namespace quorvanta::render {
namespace {

const base::Context kCtx = base::Context::Background();

layoutInput input(const std::string& text, double preferred, const OCRBox& base,
                  int64_t sourceLines = 1) {
  layoutInput in;
  in.text = text;
  in.preferred = preferred;
  in.sourceLines = sourceLines;
  in.alignment = "left";
  in.base = base;
  in.imageWidth = 800;
  in.imageHeight = 600;
  in.bounds = {0, 0, 800, 600};
  return in;
}

std::vector<OCRBox> inkOf(const blockLayout& placed, const std::string& alignment,
                          const std::string& vertical) {
  const RenderConfig c = DefaultRenderConfig();
  return renderedLineRegions(positionTextLines(placed.fit, placed.box, alignment, vertical,
                                               c.HorizontalTextPadding, c.VerticalTextPadding),
                             placed.fit.Ascent, placed.fit.LineHeight);
}

TEST(PlacementTest, AShortTranslationKeepsItsSourceBox) {
  auto renderer = testing::testRenderer();
  const layoutInput in = input("Выход", 16, {100, 100, 120, 30});
  auto placed = renderer->fitBlockWithin(kCtx, in);
  ASSERT_TRUE(placed.ok());
  EXPECT_EQ(placed->box, in.base);
  EXPECT_TRUE(placed->fit.Fits);
  EXPECT_EQ(placed->fit.FontSize, 16);
  EXPECT_EQ(placed->fit.FallbackReason, "");
  EXPECT_FALSE(placed->fit.BoxExpanded);
  // The same size in a grown box scores worse by its growth and movement.
  TextFitResult grown = placed->fit;
  decorateLayoutResult(grown, 16, 1, 0, "left", in.base, {{90, 100, 160, 30}, true}, false);
  EXPECT_GT(grown.Score, placed->fit.Score);
  EXPECT_EQ(grown.FallbackReason, "bbox_expanded");
  // An unknown alignment places like "left".
  layoutInput odd = in;
  odd.alignment = "justify";
  auto justified = renderer->fitBlockWithin(kCtx, odd);
  ASSERT_TRUE(justified.ok());
  EXPECT_EQ(justified->box.X, in.base.X);
}

TEST(PlacementTest, BelowTheNormalFloorTheEmergencyPassFits) {
  auto renderer = testing::testRenderer();
  layoutInput in = input("Не подходить близко", 20, {100, 100, 150, 24});
  in.bounds = in.base;  // no room to grow
  auto placed = renderer->fitBlockWithin(kCtx, in);
  ASSERT_TRUE(placed.ok());
  EXPECT_TRUE(placed->fit.Fits);
  EXPECT_LT(placed->fit.FontSize, 17);  // below 0.85 × 20
  EXPECT_GT(placed->fit.FontSize, 7);
  EXPECT_TRUE(placed->fit.EmergencyShrink);
  EXPECT_EQ(placed->fit.FallbackReason, "emergency_font_reduction");
  EXPECT_GE(placed->fit.Score, 35);
  EXPECT_EQ(placed->fit.PreferredFontSize, 20);
  EXPECT_DOUBLE_EQ(placed->fit.FontReductionRatio, placed->fit.FontSize / 20);
}

TEST(PlacementTest, LinesNeverCoverProtectedText) {
  auto renderer = testing::testRenderer();
  layoutInput in = input("Выход", 16, {100, 100, 200, 40}, 2);
  in.occupied = {{100, 112, 200, 28}};  // another block's text right under the top line
  const std::vector<layoutCandidate> base = {{in.base, false}};
  auto first = renderer->bestCandidateFit(kCtx, in, 16.8, 13.6, "top", base, false, false);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->fit.Fits);
  EXPECT_EQ(first->fit.FallbackReason, "protected_source_region");
  // The collision search walks down by quarter points until the line clears the text.
  auto second = renderer->bestCandidateFit(kCtx, in, 16.8, 7, "top", base, true, true);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second->fit.Fits);
  EXPECT_LT(second->fit.FontSize, 16);
  EXPECT_FALSE(intersectsRegionSets(inkOf(*second, "left", "top"), in.occupied));
  EXPECT_EQ(second->fit.FallbackReason, "emergency_font_reduction");

  // The whole placement: the locality fallback at the preferred size sets the text over what
  // its own source box already covered, and the smaller collision-free size does not replace
  // it, being smaller.
  auto placed = renderer->fitBlockWithin(kCtx, in);
  ASSERT_TRUE(placed.ok());
  ASSERT_TRUE(placed->fit.Fits);
  EXPECT_EQ(placed->fit.FallbackReason, "local_smaller_font_backing_plate");
  EXPECT_EQ(placed->fit.FontSize, 16);

  // With the neighbour below the base, the normal search clears it.
  in.base = {100, 100, 200, 20};
  in.occupied = {{100, 124, 200, 20}};
  auto below = renderer->fitBlockWithin(kCtx, in);
  ASSERT_TRUE(below.ok());
  ASSERT_TRUE(below->fit.Fits);
  EXPECT_FALSE(intersectsRegionSets(inkOf(*below, "left", "top"), in.occupied));
}

TEST(PlacementTest, LocalityFallbackLimitsAndHardFailure) {
  auto renderer = testing::testRenderer();
  const std::string endless =
      "Этот перевод слишком длинный для такой маленькой надписи и не поместится нигде";
  for (auto [preferred, minimum] : {std::pair{20.0, 7.0}, std::pair{10.0, 4.0}}) {
    layoutInput in = input(endless, preferred, {100, 100, 40, 12});
    in.bounds = in.base;  // every grown box is clipped back to the base
    auto forced = renderer->forceFitBlockWithin(kCtx, in, "middle", {});
    ASSERT_TRUE(forced.ok());
    EXPECT_EQ(forced->fit.MinimumFontSize, minimum) << preferred;
    EXPECT_FALSE(forced->fit.Fits);
    EXPECT_TRUE(forced->fit.Overflow);
    EXPECT_TRUE(forced->fit.EmergencyShrink);
    EXPECT_EQ(forced->fit.FallbackReason, "locality_preserving_hard_failure");
  }
  // The fallback that fits names whether it overlaps placed translations.
  layoutInput room = input("Выход на лестницу", 14, {100, 100, 60, 16});
  auto plate = renderer->forceFitBlockWithin(kCtx, room, "middle", {});
  ASSERT_TRUE(plate.ok());
  ASSERT_TRUE(plate->fit.Fits);
  EXPECT_EQ(plate->fit.FallbackReason, "local_smaller_font_backing_plate");
}

TEST(PlacementTest, ScoreTerms) {
  TextFitResult r;
  r.FontSize = 10;
  r.Lines = {"a", "b"};
  r.LineStep = 20;
  r.ExpansionRatio = 0.5;
  r.AnchorDisplacement = 4;
  // 120 |ln(10/20)| + 18 |2 − 1| + 25 · 10/20 + 10 · 0.5 + 35 · 4/20 + 35
  EXPECT_DOUBLE_EQ(scoreLayout(r, 20, 1, 10, true),
                   roundMetric(120 * std::log(2.0) + 18 + 12.5 + 5 + 7 + 35));
  EXPECT_DOUBLE_EQ(scoreLayout(r, 20, 1, 0, false), roundMetric(120 * std::log(2.0) + 18 + 5 + 7));
  EXPECT_EQ(boxesWithoutIndex({{0, 0, 1, 1}, {1, 1, 1, 1}}, 0).size(), 1u);
  EXPECT_EQ(boxesWithoutIndex({{0, 0, 1, 1}}, 5).size(), 1u);
  EXPECT_EQ(renderedLineRegions({{"a", 5, 20, 10}, {"", 5, 40, 0}}, 15, 19),
            (std::vector<OCRBox>{{5, 5, 10, 19}}));
}

}  // namespace
}  // namespace quorvanta::render
