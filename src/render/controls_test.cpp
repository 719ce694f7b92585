#include "render/controls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "imaging/testing/pictures.h"
#include "render/testing/fixtures.h"
#include "render/testing/page.h"

namespace quorvanta::render {
namespace {

void fillBox(imaging::RGBAImage& picture, const OCRBox& box, RenderColor c, int64_t border) {
  for (int64_t y = box.Y; y < boxBottom(box); ++y) {
    for (int64_t x = box.X; x < boxRight(box); ++x) {
      const bool edge = x < box.X + border || x >= boxRight(box) - border || y < box.Y + border ||
                        y >= boxBottom(box) - border;
      if (border == 0 || edge) {
        uint8_t* p = picture.At(static_cast<int>(x), static_cast<int>(y));
        p[0] = c.R;
        p[1] = c.G;
        p[2] = c.B;
      }
    }
  }
}

// A label set at 16 px on white, with a 14 px square 5 px before its first letter: an accent-
// coloured box or a grey frame is a control; a frame in the text colour (a character such as
// 口) and a label's own first letter standing alone ("A", "O", or "M" in a grey label) are
// lettering.
TEST(ControlsTest, ALeadingControlHasAColourOfItsOwn) {
  const struct {
    const char* label;
    bool square;
    RenderColor colour;
    int64_t border;
    bool control;
    RenderColor text{0, 0, 0, 255};
  } cases[] = {
      {"Show splash screen", true, {53, 132, 228, 255}, 0, true},
      {"Show splash screen", true, {160, 160, 160, 255}, 1, true},
      {"Show splash screen", true, {0, 0, 0, 255}, 2, false},
      {"Show splash screen", false, {}, 0, false},
      {"A menu of choices", false, {}, 0, false},
      {"O Captain", false, {}, 0, false},
      // A disabled button's label in grey: its first letter has the colour of the others.
      {"MR", false, {}, 0, false, {170, 170, 170, 255}},
      {"M R", false, {}, 0, false, {170, 170, 170, 255}},
  };
  for (const auto& c : cases) {
    testing::syntheticPage page =
        testing::drawPage(testing::sharedFonts(), 260, 40, {255, 255, 255, 255},
                          {{"", {c.label}, 40, 10, 16, c.text}});
    ASSERT_EQ(page.page.Paragraphs.size(), 1u);
    OCRBox line = page.page.Paragraphs[0].Lines[0].Box;
    const OCRBox square{line.X - 19, boxBottom(line) - 14, 14, 14};
    if (c.square) {
      fillBox(page.picture, square, c.colour, c.border);
    }
    // The recogniser's box takes the control in, and a few pixels round the lettering.
    const int64_t before = c.square ? 22 : 3;
    line = {line.X - before, line.Y - 3, line.Width + before + 3, line.Height + 6};
    const auto found = findLeadingControl(page.picture, line, {255, 255, 255, 255});
    EXPECT_EQ(found.has_value(), c.control) << c.label << " " << int(c.colour.R);
    if (found && c.control) {
      EXPECT_EQ(found->box, square) << c.label;
      EXPECT_EQ(found->textStart, square.X + 19) << c.label;
    }
  }
}

// The bold heading of a splash screen (testdata/heading.png): its capital "D" is square and fills
// its box as solidly as an icon does, but stands as close to the next letter as the letters stand
// to each other; it is lettering.
TEST(ControlsTest, AHeadingsBoldCapitalIsLettering) {
  auto decoded =
      imaging::testing::ReadPicture(std::filesystem::path(QV_RENDER_GOLDEN) / "heading.png");
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  // The recogniser's box of "Data" and the background the planner samples round it.
  EXPECT_FALSE(findLeadingControl(*decoded, {23, 17, 120, 37}, {128, 156, 3, 255}).has_value());
}

}  // namespace
}  // namespace quorvanta::render
