#include "cleanup/text_mask.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cleanup/mask.h"
#include "cleanup/testing/lettering.h"
#include "cleanup/testing/masks.h"
#include "imaging/testing/pictures.h"
#include "render/color.h"
#include "render/geometry.h"

namespace quorvanta::cleanup {
namespace {

using imaging::GrayImage;
using imaging::Rect;
using imaging::RGBAImage;
using render::CleanupRegion;
using render::RenderColor;
using testing::drawnText;
using testing::drawText;
using testing::rgba;

constexpr int kWidth = 640;
constexpr int kHeight = 200;

ocr::OCRBox pad(const ocr::OCRBox& box, int by) {
  return ocr::OCRBox{box.X - by, box.Y - by, box.Width + 2 * by, box.Height + 2 * by};
}

// A planned block over the picture as block planning makes it: the colours are sampled from
// the picture around the source box.
render::RenderBlock plannedBlock(const RGBAImage& picture, std::vector<CleanupRegion> regions,
                                 const ocr::OCRBox& sourceBox) {
  render::RenderBlock block;
  block.ID = "p1-b1-par1";
  block.SourceBox = sourceBox;
  block.CleanupBox = render::ExpandBox(sourceBox, {4, 3}, picture.Width(), picture.Height());
  block.CleanupRegions = std::move(regions);
  auto background = render::SampleLetteringBackground(base::Context::Background(), picture,
                                                      block.CleanupBox, 16, 16, 4096);
  EXPECT_TRUE(background.ok());
  block.Background = background->Color;
  auto foreground =
      render::SampleForeground(base::Context::Background(), picture, sourceBox, block.Background);
  EXPECT_TRUE(foreground.ok());
  block.Foreground = *foreground;
  return block;
}

std::vector<CleanupRegion> wordRegions(const drawnText& text) {
  std::vector<CleanupRegion> regions;
  for (const ocr::OCRBox& word : text.wordBoxes) {
    ocr::OCRBox box = pad(word, 2);
    regions.push_back({"word", box, box.Height});
  }
  return regions;
}

std::vector<CleanupRegion> lineRegion(const drawnText& text, int padding = 2) {
  ocr::OCRBox box = pad(text.lineBox, padding);
  return {{"line", box, text.lineBox.Height}};
}

// A picture with one line of lettering and the graphics around it.
struct scene {
  RGBAImage picture;
  drawnText text;
  GrayImage graphics;  // pixels of frames, rules and shapes: never to be removed
  std::vector<CleanupRegion> regions;
};

scene letteredScene(const rgba& background, const rgba& ink, const std::string& words,
                    int pixelSize = 28) {
  scene s;
  s.picture = RGBAImage::New(kWidth, kHeight);
  testing::fillRect(s.picture, s.picture.Bounds, background);
  s.text = drawText(QV_TEST_FONT, s.picture.Bounds, words, 60, 110, pixelSize);
  testing::paintCoverage(s.picture, s.text.coverage, ink);
  s.graphics = GrayImage::New(s.picture.Bounds);
  return s;
}

void drawGraphics(scene& s, const Rect& rect, const rgba& color) {
  testing::fillRect(s.picture, rect, color);
  fillMaskRectangle(s.graphics, rect);
}

Rect inkRect(const scene& s) { return boxRect(s.text.lineBox); }

int64_t overlapCount(const GrayImage& a, const GrayImage& b) {
  return countMask(a) - countMask(subtractMask(a, b));
}

TEST(TextMaskTest, MasksTheLetteringAndSparesTheGraphicsBesideIt) {
  const rgba white{250, 250, 250, 255};
  const rgba dark{25, 25, 30, 255};
  struct Case {
    const char* name;
    std::function<scene()> make;
    std::vector<std::string_view> wantReasons;  // each must appear among the rejections
  };
  const Case cases[] = {
      {"dark on light, words",
       [&] {
         scene s = letteredScene(white, dark, "Quarterly report 2024");
         s.regions = wordRegions(s.text);
         return s;
       },
       {}},
      {"light on dark, line",
       [&] {
         scene s = letteredScene({28, 40, 70, 255}, {245, 245, 240, 255}, "Night mode works");
         s.regions = lineRegion(s.text);
         return s;
       },
       {}},
      {"text on a gradient, line",
       [&] {
         scene s;
         s.picture = RGBAImage::New(kWidth, kHeight);
         testing::fillGradient(s.picture, s.picture.Bounds, {200, 215, 235, 255},
                               {240, 244, 250, 255});
         s.text = drawText(QV_TEST_FONT, s.picture.Bounds, "Gradient banner", 60, 110, 28);
         testing::paintCoverage(s.picture, s.text.coverage, {20, 30, 90, 255});
         s.graphics = GrayImage::New(s.picture.Bounds);
         s.regions = lineRegion(s.text);
         return s;
       },
       {}},
      {"text touching a frame, line",
       [&] {
         scene s = letteredScene(white, dark, "Framed label");
         Rect ink = inkRect(s);
         Rect frame{ink.MinX - 4, ink.MinY - 4, ink.MaxX + 30, ink.MaxY + 30};
         drawGraphics(s, {frame.MinX, frame.MinY, frame.MaxX, frame.MinY + 2}, {70, 70, 70, 255});
         drawGraphics(s, {frame.MinX, frame.MinY, frame.MinX + 2, frame.MaxY}, {70, 70, 70, 255});
         s.regions = lineRegion(s.text, 3);
         return s;
       },
       {kHorizontalGraphics}},
      {"underline running past the words, line",
       [&] {
         scene s = letteredScene(white, dark, "UNDERLINED TITLE");
         Rect ink = inkRect(s);
         drawGraphics(s, {ink.MinX - 20, ink.MaxY + 3, ink.MaxX + 20, ink.MaxY + 5}, dark);
         ocr::OCRBox box{ink.MinX - 2, ink.MinY - 2, ink.Width() + 4, ink.Height() + 9};
         s.regions = {{"line", box, ink.Height()}};
         return s;
       },
       {kHorizontalGraphics}},
      {"table rule through the line, line",
       [&] {
         scene s = letteredScene(white, dark, "cell one      cell two");
         Rect ink = inkRect(s);
         drawGraphics(s, {0, ink.MaxY + 2, kWidth, ink.MaxY + 3}, {90, 90, 90, 255});
         drawGraphics(s, {ink.MinX + 150, 0, ink.MinX + 151, kHeight}, {90, 90, 90, 255});
         ocr::OCRBox box{ink.MinX - 2, ink.MinY - 2, ink.Width() + 4, ink.Height() + 6};
         s.regions = {{"line", box, ink.Height()}};
         return s;
       },
       {}},
      {"filled shape beside the words, line",
       [&] {
         scene s = letteredScene(white, dark, "Icon label");
         Rect ink = inkRect(s);
         drawGraphics(s, {ink.MaxX + 8, ink.MinY - 6, ink.MaxX + 48, ink.MaxY + 6}, dark);
         ocr::OCRBox box{ink.MinX - 2, ink.MinY - 8, ink.Width() + 54, ink.Height() + 16};
         s.regions = {{"line", box, ink.Height()}};
         return s;
       },
       {kComponentTooLarge}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scene s = c.make();
    ocr::OCRBox sourceBox;
    for (const CleanupRegion& r : s.regions) {
      sourceBox = unionOCRBox(sourceBox, r.Box);
    }
    render::RenderBlock block = plannedBlock(s.picture, s.regions, sourceBox);
    maskBuildResult built;
    base::Status status = buildSafeTextMask(base::Context::Background(), s.picture, block,
                                            defaultCleanupMaskConfig, built);
    ASSERT_TRUE(status.ok()) << status.error().Message();

    // Every solid glyph pixel away from the graphics is in the mask.
    GrayImage nearGraphics = dilateMask(s.graphics, 2);
    int64_t glyph = 0;
    int64_t covered = 0;
    for (int y = 0; y < kHeight; y++) {
      for (int x = 0; x < kWidth; x++) {
        if (s.text.coverage.Get(x, y) >= 128 && !nearGraphics.IsSet(x, y)) {
          glyph++;
          covered += built.mask.IsSet(x, y) ? 1 : 0;
        }
      }
    }
    ASSERT_GT(glyph, 300);
    EXPECT_GE(static_cast<double>(covered), 0.99 * static_cast<double>(glyph));
    // No graphics pixel is removed, and the mask stays near the lettering.
    EXPECT_EQ(overlapCount(s.graphics, built.mask), 0);
    EXPECT_EQ(countMask(subtractMask(built.mask, dilateMask(s.text.coverage, 6))), 0);
    for (std::string_view reason : c.wantReasons) {
      EXPECT_TRUE(
          std::any_of(built.rejections.begin(), built.rejections.end(),
                      [&](const CleanupComponentRejection& r) { return r.Reason == reason; }))
          << reason;
    }
  }
}

// A white sign with black capitals under an orange header strip, taken into one block with its
// white header word: sampled around both surfaces, the block's background is a dull red and
// its text colour white, the sign's own surface. Each region is then told apart by the colours
// around it: the black strokes are masked, not the counters between them, and the header's
// white word too.
TEST(TextMaskTest, RegionsOnASurfaceOfTheTextColourUseTheirOwnColours) {
  RGBAImage picture = RGBAImage::New(kWidth, kHeight);
  testing::fillRect(picture, picture.Bounds, {250, 250, 248, 255});
  testing::fillRect(picture, {0, 0, kWidth, 70}, {235, 110, 30, 255});
  drawnText header = drawText(QV_TEST_FONT, picture.Bounds, "EXIT", 60, 50, 30);
  testing::paintCoverage(picture, header.coverage, {252, 252, 252, 255});
  drawnText body = drawText(QV_TEST_FONT, picture.Bounds, "DO NOT BLOCK", 60, 130, 34);
  testing::paintCoverage(picture, body.coverage, {15, 15, 15, 255});
  std::vector<CleanupRegion> regions = wordRegions(header);
  for (const CleanupRegion& r : wordRegions(body)) {
    regions.push_back(r);
  }
  ocr::OCRBox sourceBox;
  for (const CleanupRegion& r : regions) {
    sourceBox = unionOCRBox(sourceBox, r.Box);
  }
  render::RenderBlock block = plannedBlock(picture, regions, sourceBox);
  block.Background = {143, 70, 74, 255};
  block.Foreground = {255, 255, 255, 255};

  maskBuildResult built;
  base::Status status = buildSafeTextMask(base::Context::Background(), picture, block,
                                          defaultCleanupMaskConfig, built);
  ASSERT_TRUE(status.ok()) << status.error().Message();
  for (const drawnText* text : {&header, &body}) {
    int64_t glyph = 0;
    int64_t covered = 0;
    for (int y = 0; y < kHeight; y++) {
      for (int x = 0; x < kWidth; x++) {
        if (text->coverage.Get(x, y) >= 128) {
          glyph++;
          covered += built.mask.IsSet(x, y) ? 1 : 0;
        }
      }
    }
    ASSERT_GT(glyph, 300);
    EXPECT_GE(static_cast<double>(covered), 0.99 * static_cast<double>(glyph));
  }
  GrayImage letters = header.coverage;
  mergeMask(letters, body.coverage);
  EXPECT_EQ(countMask(subtractMask(built.mask, dilateMask(letters, 6))), 0);
}

// A picture of testdata/ (or of another folder of test pictures).
RGBAImage testdataPicture(const char* name, const char* folder = QV_CLEANUP_TESTDATA) {
  auto decoded = imaging::testing::ReadPicture(std::filesystem::path(folder) / name);
  EXPECT_TRUE(decoded.ok()) << name << ": " << decoded.error().Message();
  return decoded.ok() ? *decoded : RGBAImage::New(1, 1);
}

// The text mask of one label of a real picture planned as one word-level region, in black on
// the given background.
base::Status maskLabel(const RGBAImage& picture, const ocr::OCRBox& box,
                       const ocr::OCRBox& cleanupBox, render::RenderColor background,
                       maskBuildResult& built) {
  render::RenderBlock block;
  block.ID = "p1-b1-par1";
  block.SourceBox = box;
  block.CleanupBox = cleanupBox;
  block.CleanupRegions = {{"word", box, box.Height}};
  block.Background = background;
  block.Foreground = {0, 0, 0, 255};
  return buildSafeTextMask(base::Context::Background(), picture, block, defaultCleanupMaskConfig,
                           built);
}

// Labels of real pictures (testdata, see SOURCES), each with the colours planning sampled for
// it, are masked whole:
// - a combo box's and a button's label in a gnote dialog, sampled against the dialog's white
//   round the controls: the control's face stands off that white, and its rows would be
//   protected as graphics lines together with the label on it; each label's region takes its
//   own surface;
// - "Config file" in a doxygen diagram, one word box for two words: the short word at its end
//   is no control beside the label, though it is as narrow as one.
TEST(TextMaskTest, LabelsOfRealPicturesAreMaskedWhole) {
  const struct {
    const char* picture;
    const char* label;
    ocr::OCRBox box;
  } cases[] = {
      {"button.png", "Ask me what to do", {12, 13, 120, 17}},
      {"button.png", "Open New Note Template", {42, 59, 169, 20}},
      {"label.png", "Config file", {20, 20, 68, 20}},
  };
  for (const auto& c : cases) {
    const RGBAImage picture = testdataPicture(c.picture);
    maskBuildResult built;
    base::Status status = maskLabel(
        picture, c.box, render::ExpandBox(c.box, {4, 3}, picture.Width(), picture.Height()),
        {254, 254, 254, 255}, built);
    ASSERT_TRUE(status.ok()) << c.label << ": " << status.error().Message();
    // The letters: the dark pixels of the box (the faces and frames are light grey).
    int64_t letters = 0;
    int64_t covered = 0;
    for (int y = static_cast<int>(c.box.Y); y < c.box.Y + c.box.Height; y++) {
      for (int x = static_cast<int>(c.box.X); x < c.box.X + c.box.Width; x++) {
        const uint8_t* p = picture.At(x, y);
        if (render::Luminance({p[0], p[1], p[2], 255}) < 0.3) {
          letters++;
          covered += built.mask.IsSet(x, y) ? 1 : 0;
        }
      }
    }
    ASSERT_GT(letters, 100) << c.label;
    EXPECT_GE(static_cast<double>(covered), 0.95 * static_cast<double>(letters)) << c.label;
  }
}

// A yellow sign's word on a brick wall (testdata/brick.png: GIMP's brick pattern, lit from one
// side, with the word in DejaVu Sans Bold, JPEG-compressed): nearly every pixel of the wall
// beside the letters is off its median colour, so the rows and columns of the wall crossing the
// word's search rectangle were taken for graphics lines, the letters' pixels on them were
// protected, and they stayed as yellow stripes through the removed word. On a texture only the
// lettering is looked at for lines, and the mask holds the letters whole, without the wall's
// specks around them.
TEST(TextMaskTest, LetteringOnATextureIsMaskedWhole) {
  const RGBAImage picture = testdataPicture("brick.png");
  const ocr::OCRBox word{25, 20, 113, 37};
  const render::RenderBlock block = plannedBlock(picture, {{"word", word, word.Height}}, word);
  maskBuildResult built;
  base::Status status = buildSafeTextMask(base::Context::Background(), picture, block,
                                          defaultCleanupMaskConfig, built);
  ASSERT_TRUE(status.ok()) << status.error().Message();
  // The letters: the yellow pixels; those of the word's box are counted.
  GrayImage yellow = GrayImage::New(picture.Bounds);
  int64_t letters = 0;
  int64_t covered = 0;
  for (int y = 0; y < picture.Height(); y++) {
    for (int x = 0; x < picture.Width(); x++) {
      const uint8_t* p = picture.At(x, y);
      if (p[0] <= 200 || p[1] <= 160 || p[2] >= 140) {
        continue;
      }
      yellow.Set(x, y, 255);
      if (x >= word.X && x < word.X + word.Width && y >= word.Y && y < word.Y + word.Height) {
        letters++;
        covered += built.mask.IsSet(x, y) ? 1 : 0;
      }
    }
  }
  ASSERT_GT(letters, 1000);
  EXPECT_GE(static_cast<double>(covered), 0.99 * static_cast<double>(letters));
  // The wall's own light specks in the text colour, a few pixels each, are no lettering: the mask
  // keeps to the letters (with them it took 336 pixels farther than 3 px from any letter).
  EXPECT_LE(countMask(subtractMask(built.mask, dilateMask(yellow, 3))), 120);
  for (const CleanupComponentRejection& r : built.rejections) {
    EXPECT_NE(r.Reason, "horizontal_graphics");
    EXPECT_NE(r.Reason, "vertical_graphics");
  }
}

// A caption on the same wall, under a light mortar joint that runs along the tops of its
// ascenders: the joint passes the pixel test of the block's (fallback) text colour and is joined
// to the letters, yet it is far from the letters' own yellow. It stays; the letters go.
TEST(TextMaskTest, AMortarJointAlongACaptionStays) {
  const RGBAImage picture = testdataPicture("brick-caption.png");
  const ocr::OCRBox word{15, 15, 245, 29};
  const render::RenderBlock block = plannedBlock(picture, {{"word", word, word.Height}}, word);
  maskBuildResult built;
  base::Status status = buildSafeTextMask(base::Context::Background(), picture, block,
                                          defaultCleanupMaskConfig, built);
  ASSERT_TRUE(status.ok()) << status.error().Message();
  int64_t letters = 0;
  int64_t covered = 0;
  Rect ink;
  for (int y = 0; y < picture.Height(); y++) {
    for (int x = 0; x < picture.Width(); x++) {
      const uint8_t* p = picture.At(x, y);
      if (p[0] > 200 && p[1] > 160 && p[2] < 140) {
        letters++;
        covered += built.mask.IsSet(x, y) ? 1 : 0;
        ink = ink.Union(Rect{x, y, x + 1, y + 1});
      }
    }
  }
  ASSERT_GT(letters, 500);
  EXPECT_GE(static_cast<double>(covered), 0.99 * static_cast<double>(letters));
  // Outside the letters' box grown by 3 px lies only the wall: with the joint the mask took 83
  // pixels there.
  GrayImage zone = GrayImage::New(picture.Bounds);
  fillMaskRectangle(zone, Rect{ink.MinX - 3, ink.MinY - 3, ink.MaxX + 3, ink.MaxY + 3});
  EXPECT_LE(countMask(subtractMask(built.mask, zone)), 60);
}

// Black letters on a mid-grey surface, with the contrast fallback's white as the block's text
// colour (its text sample was not readable): the letters are no text pixels under the block's
// colours, and the region takes its own.
TEST(TextMaskTest, AFallbackTextColourDoesNotHideTheLettering) {
  scene s = letteredScene({150, 150, 150, 255}, {0, 0, 0, 255}, "Textured caption");
  s.regions = wordRegions(s.text);
  ocr::OCRBox sourceBox;
  for (const CleanupRegion& r : s.regions) {
    sourceBox = unionOCRBox(sourceBox, r.Box);
  }
  render::RenderBlock block = plannedBlock(s.picture, s.regions, sourceBox);
  block.Foreground = {255, 255, 255, 255};
  maskBuildResult built;
  base::Status status = buildSafeTextMask(base::Context::Background(), s.picture, block,
                                          defaultCleanupMaskConfig, built);
  ASSERT_TRUE(status.ok()) << status.error().Message();
  int64_t glyph = 0;
  int64_t covered = 0;
  for (int y = 0; y < kHeight; y++) {
    for (int x = 0; x < kWidth; x++) {
      if (s.text.coverage.Get(x, y) >= 128) {
        glyph++;
        covered += built.mask.IsSet(x, y) ? 1 : 0;
      }
    }
  }
  ASSERT_GT(glyph, 300);
  EXPECT_GE(static_cast<double>(covered), 0.99 * static_cast<double>(glyph));
  EXPECT_EQ(countMask(subtractMask(built.mask, dilateMask(s.text.coverage, 6))), 0);
}

// A word box that took in the check box and the radio button before its label (a dialog's
// controls read as part of the word): the controls stay, the label goes.
TEST(TextMaskTest, AControlInsideAWordBoxIsNotLettering) {
  RGBAImage picture = RGBAImage::New(kWidth, kHeight);
  testing::fillRect(picture, picture.Bounds, {246, 245, 244, 255});
  drawnText label = drawText(QV_TEST_FONT, picture.Bounds, "checkbutton", 90, 110, 17);
  testing::paintCoverage(picture, label.coverage, {40, 40, 40, 255});
  const Rect ink = boxRect(label.lineBox);
  GrayImage control = GrayImage::New(picture.Bounds);
  // A check box outline of 14 × 14, 7 pixels before the label, in the label's colour.
  const Rect box{ink.MinX - 21, ink.MaxY - 14, ink.MinX - 7, ink.MaxY};
  for (const Rect& side : {Rect{box.MinX, box.MinY, box.MaxX, box.MinY + 1},
                           Rect{box.MinX, box.MaxY - 1, box.MaxX, box.MaxY},
                           Rect{box.MinX, box.MinY, box.MinX + 1, box.MaxY},
                           Rect{box.MaxX - 1, box.MinY, box.MaxX, box.MaxY}}) {
    testing::fillRect(picture, side, {40, 40, 40, 255});
    fillMaskRectangle(control, side);
  }
  const ocr::OCRBox wordBox{box.MinX - 1, ink.MinY - 3, ink.MaxX - box.MinX + 3, ink.Height() + 6};
  render::RenderBlock block = plannedBlock(picture, {{"word", wordBox, wordBox.Height}}, wordBox);
  maskBuildResult built;
  base::Status status = buildSafeTextMask(base::Context::Background(), picture, block,
                                          defaultCleanupMaskConfig, built);
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_EQ(overlapCount(control, built.mask), 0);
  int64_t glyph = 0;
  int64_t covered = 0;
  for (int y = 0; y < kHeight; y++) {
    for (int x = 0; x < kWidth; x++) {
      if (label.coverage.Get(x, y) >= 128) {
        glyph++;
        covered += built.mask.IsSet(x, y) ? 1 : 0;
      }
    }
  }
  ASSERT_GT(glyph, 100);
  EXPECT_GE(static_cast<double>(covered), 0.99 * static_cast<double>(glyph));
  EXPECT_TRUE(std::any_of(
      built.rejections.begin(), built.rejections.end(),
      [](const CleanupComponentRejection& r) { return r.Reason == kDetachedGraphics; }));
}

// The check boxes and radio buttons of a real GTK dialog stand 5 px before their labels, closer
// than a word space of the label's box height; the OCR's word box takes them in. They stay, the
// label goes. The boxes, colours and regions are those the planner gave these labels; the
// pictures are the control detector's (render's testdata, see controls.SOURCES there).
TEST(TextMaskTest, ControlsOfARealDialogBesideTheirLabelsStay) {
  const struct {
    const char* picture;
    const char* label;
    ocr::OCRBox box;
    Rect control;
  } cases[] = {
      {"checkbox.png", "Display \"tip of the day\" dialog", {15, 5, 233, 24}, {16, 8, 32, 24}},
      {"checkbox.png", "Perform account list setup", {27, 58, 275, 22}, {16, 60, 32, 76}},
      {"radio.png", "Never", {15, 5, 67, 22}, {16, 6, 32, 22}},
      {"radio.png", "For", {16, 37, 49, 21}, {16, 38, 32, 54}},
      {"radio.png", "Forever", {14, 68, 81, 22}, {16, 70, 32, 86}},
  };
  for (const auto& c : cases) {
    const RGBAImage picture = testdataPicture(c.picture, QV_RENDER_SOURCE_TESTDATA);
    maskBuildResult built;
    base::Status status = maskLabel(picture, c.box, c.box, {255, 255, 255, 255}, built);
    ASSERT_TRUE(status.ok()) << c.label << ": " << status.error().Message();
    int64_t control = 0;
    int64_t letters = 0;
    int64_t covered = 0;
    for (int y = static_cast<int>(c.box.Y); y < c.box.Y + c.box.Height; y++) {
      for (int x = static_cast<int>(c.box.X); x < c.box.X + c.box.Width; x++) {
        if (c.control.Contains(x, y)) {
          control += built.mask.IsSet(x, y) ? 1 : 0;
          continue;
        }
        const uint8_t* p = picture.At(x, y);
        if (x >= c.control.MaxX && render::Luminance({p[0], p[1], p[2], 255}) < 0.3) {
          letters++;
          covered += built.mask.IsSet(x, y) ? 1 : 0;
        }
      }
    }
    EXPECT_EQ(control, 0) << c.label;
    ASSERT_GT(letters, 30) << c.label;
    EXPECT_GE(static_cast<double>(covered), 0.95 * static_cast<double>(letters)) << c.label;
  }
}

// The unticked check box of a JPEG dialog (testdata/checkbox.png) is drawn in a grey that the
// codec darkened along its bottom edge, so some of its pixels come near the dark grey that
// planning sampled as the label's colour; far fewer of them do than of the label's own. The box
// stays, the label goes. The box and colours are those the planner gave "Fix pixel bias".
TEST(TextMaskTest, AGreyCheckBoxOfAJPEGDialogStays) {
  const RGBAImage picture = testdataPicture("checkbox.png");
  const ocr::OCRBox box{9, 61, 109, 19};
  const Rect control{9, 63, 23, 76};
  render::RenderBlock block;
  block.ID = "p1-b13-par1";
  block.SourceBox = box;
  block.CleanupBox = box;
  block.CleanupRegions = {{"word", box, box.Height}};
  block.Background = {231, 231, 229, 255};
  block.Foreground = {100, 99, 99, 255};
  maskBuildResult built;
  base::Status status = buildSafeTextMask(base::Context::Background(), picture, block,
                                          defaultCleanupMaskConfig, built);
  ASSERT_TRUE(status.ok()) << status.error().Message();
  int64_t inBox = 0;
  int64_t letters = 0;
  int64_t covered = 0;
  for (int y = static_cast<int>(box.Y); y < box.Y + box.Height; y++) {
    for (int x = 0; x < box.X + box.Width; x++) {
      if (control.Contains(x, y)) {
        inBox += built.mask.IsSet(x, y) ? 1 : 0;
        continue;
      }
      const uint8_t* p = picture.At(x, y);
      if (x >= control.MaxX && render::Luminance({p[0], p[1], p[2], 255}) < 0.3) {
        letters++;
        covered += built.mask.IsSet(x, y) ? 1 : 0;
      }
    }
  }
  EXPECT_EQ(inBox, 0);
  ASSERT_GT(letters, 100);
  EXPECT_GE(static_cast<double>(covered), 0.95 * static_cast<double>(letters));
}

// Icons drawn in the text colour before list labels, inside the labels' word boxes, stay; the
// labels go. The boxes and colours are those the planner gave the labels.
// - The account icons of a tree list (testdata/icons.png), 3 px before their labels: they reach
//   above the capitals and below the baseline of the lettering after them as no letter does,
//   and the tree's expander before one stays with it.
// - The album icon of a music player's list (testdata/music-icons.png) before a Chinese label,
//   as tall as its characters: a solid square, set apart from the label by a wider gap than any
//   between its characters.
// - Symbolic icons drawn in thin strokes before Chinese labels (testdata/symbolic-icons.png):
//   set apart as the album icon is, and taller than the characters after them.
// - A gamepad icon before "Videos" (testdata/gamepad.png), wider than tall: the recogniser's
//   box takes in only its right edge, and the rest of it lies before the box.
TEST(TextMaskTest, IconsInTheTextColourBeforeListLabelsStay) {
  const struct {
    const char* picture;
    const char* label;
    ocr::OCRBox box;
    Rect icon;
    RenderColor background;
    RenderColor foreground;
  } cases[] = {
      {"icons.png",
       "Current Assets",
       {43, 8, 116, 21},
       {46, 11, 59, 26},
       {238, 238, 238, 255},
       {39, 39, 39, 255}},
      {"icons.png",
       "Equity",
       {25, 83, 62, 23},
       {28, 86, 41, 101},
       {221, 221, 221, 255},
       {0, 0, 0, 255}},
      // The box takes in the expander before the icon too, 20 px of it before the icon.
      {"icons.png",
       "Degas",
       {44, 58, 80, 21},
       {44, 59, 77, 77},
       {238, 238, 238, 255},
       {64, 64, 64, 255}},
      {"music-icons.png",
       "专辑",
       {27, 10, 61, 24},
       {29, 13, 46, 30},
       {255, 255, 255, 255},
       {112, 98, 123, 255}},
      {"symbolic-icons.png",
       "文档",
       {14, 7, 53, 22},
       {17, 10, 31, 24},
       {246, 245, 244, 255},
       {80, 85, 86, 255}},
      {"symbolic-icons.png",
       "视频",
       {14, 43, 53, 19},
       {17, 44, 32, 58},
       {246, 245, 244, 255},
       {80, 85, 86, 255}},
      {"gamepad.png",
       "Videos",
       {30, 10, 56, 17},
       {16, 13, 32, 24},
       {246, 245, 244, 255},
       {0, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    const RGBAImage picture = testdataPicture(c.picture);
    render::RenderBlock block;
    block.ID = "p1-b9-par1";
    block.SourceBox = c.box;
    block.CleanupBox = c.box;
    block.CleanupRegions = {{"word", c.box, c.box.Height}};
    block.Background = c.background;
    block.Foreground = c.foreground;
    maskBuildResult built;
    base::Status status = buildSafeTextMask(base::Context::Background(), picture, block,
                                            defaultCleanupMaskConfig, built);
    ASSERT_TRUE(status.ok()) << c.label << ": " << status.error().Message();
    // The icon whole, also where it lies outside the box.
    int64_t icon = 0;
    for (int y = c.icon.MinY; y < c.icon.MaxY; y++) {
      for (int x = c.icon.MinX; x < c.icon.MaxX; x++) {
        icon += built.mask.IsSet(x, y) ? 1 : 0;
      }
    }
    int64_t letters = 0;
    int64_t covered = 0;
    for (int y = static_cast<int>(c.box.Y); y < c.box.Y + c.box.Height; y++) {
      for (int x = static_cast<int>(c.box.X); x < c.box.X + c.box.Width; x++) {
        if (c.icon.Contains(x, y)) {
          continue;
        }
        const uint8_t* p = picture.At(x, y);
        if (x >= c.icon.MaxX && render::Luminance({p[0], p[1], p[2], 255}) < 0.3) {
          letters++;
          covered += built.mask.IsSet(x, y) ? 1 : 0;
        }
      }
    }
    EXPECT_EQ(icon, 0) << c.label;
    ASSERT_GT(letters, 50) << c.label;
    EXPECT_GE(static_cast<double>(covered), 0.95 * static_cast<double>(letters)) << c.label;
  }
}

// A picture filled with one colour and a grid of square dots of another.
RGBAImage dottedPicture(int dot, int gap) {
  RGBAImage picture = RGBAImage::New(200, 100);
  testing::fillRect(picture, picture.Bounds, {255, 255, 255, 255});
  for (int y = 20; y + dot <= 80; y += dot + gap) {
    for (int x = 20; x + dot <= 180; x += dot + gap) {
      testing::fillRect(picture, {x, y, x + dot, y + dot}, {0, 0, 0, 255});
    }
  }
  return picture;
}

render::RenderBlock blockOver(std::vector<CleanupRegion> regions) {
  render::RenderBlock block;
  block.ID = "p1-b1-par2";
  block.Background = {255, 255, 255, 255};
  block.Foreground = {0, 0, 0, 255};
  block.CleanupRegions = std::move(regions);
  return block;
}

TEST(TextMaskTest, RefusalsAndFallbacks) {
  struct Case {
    const char* name;
    RGBAImage picture;
    std::vector<CleanupRegion> regions;
    const base::ErrorKind* wantKind;  // nullptr: built
    std::string wantMessage;
    bool wantConservative;
  };
  RGBAImage blank = RGBAImage::New(200, 100);
  testing::fillRect(blank, blank.Bounds, {255, 255, 255, 255});
  RGBAImage filled = blank;
  testing::fillRect(filled, {10, 10, 190, 90}, {0, 0, 0, 255});
  RGBAImage sparse = blank;
  testing::fillRect(sparse, {50, 50, 51, 51}, {0, 0, 0, 255});
  RGBAImage twoDots = sparse;
  testing::fillRect(twoDots, {60, 50, 61, 51}, {0, 0, 0, 255});
  // A surface in the text colour over 47 % of the search rectangle, beside two small dots: the
  // surface is rejected and only the dots pass.
  RGBAImage halfSurface = blank;
  testing::fillRect(halfSurface, {19, 19, 95, 81}, {0, 0, 0, 255});
  testing::fillRect(halfSurface, {120, 40, 122, 42}, {0, 0, 0, 255});
  testing::fillRect(halfSurface, {140, 40, 142, 42}, {0, 0, 0, 255});
  const Case cases[] = {
      {"nothing to remove",
       blank,
       {{"paragraph", {20, 20, 80, 50}, 10}},
       &kTextMaskLowConfidence,
       "text mask confidence is too low: selected 0 of 4000 pixels",
       false},
      // A thousandth of 2000 is 2: one text pixel is too few, two are enough.
      {"one text pixel",
       sparse,
       {{"paragraph", {20, 40, 80, 25}, 10}},
       &kTextMaskLowConfidence,
       "text mask confidence is too low: selected 1 of 2000 pixels",
       false},
      {"two text pixels", twoDots, {{"paragraph", {20, 40, 80, 25}, 25}}, nullptr, "", false},
      {"a dark area, not lettering",
       filled,
       {{"paragraph", {20, 20, 160, 60}, 10}},
       &kTextMaskUnsafe,
       "text mask is unsafe: no text-like components survived validation",
       false},
      {"text pixels over more than the area limit, beside what passes",
       halfSurface,
       {{"paragraph", {20, 20, 160, 60}, 10}},
       &kTextMaskUnsafe,
       "text mask is unsafe: selected 4720 of 10044 local pixels",
       false},
      // Dots of 2 with gaps of 2 fill a quarter; dilated by 1 they would fill everything.
      {"dense dots, undilated",
       dottedPicture(2, 2),
       {{"paragraph", {20, 20, 160, 60}, 10}},
       nullptr,
       "",
       true},
      {"denser dots",
       dottedPicture(3, 1),
       {{"paragraph", {20, 20, 160, 60}, 10}},
       &kTextMaskUnsafe,
       "text mask is unsafe: selected 5400 of 10044 local pixels",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    maskBuildResult built;
    base::Status status = buildSafeTextMask(base::Context::Background(), c.picture,
                                            blockOver(c.regions), defaultCleanupMaskConfig, built);
    EXPECT_EQ(built.conservativeFallback, c.wantConservative);
    EXPECT_FALSE(built.regionMask.Empty());  // the diagnostics are kept
    if (c.wantKind == nullptr) {
      ASSERT_TRUE(status.ok()) << status.error().Message();
      EXPECT_GT(countMask(built.mask), 0);
      continue;
    }
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().Is(*c.wantKind));
    EXPECT_EQ(status.error().Message(), c.wantMessage);
    EXPECT_TRUE(built.mask.Empty());
  }
}

TEST(TextMaskTest, RegionsLevelsAndBounds) {
  RGBAImage picture = dottedPicture(2, 6);
  auto build = [&](const render::RenderBlock& block, maskBuildResult& built) {
    return buildSafeTextMask(base::Context::Background(), picture, block, defaultCleanupMaskConfig,
                             built);
  };
  maskBuildResult built;

  render::RenderBlock outside =
      blockOver({{"word", {300, 10, 20, 20}, 20}, {"line", {-50, -50, 40, 40}, 20}});
  base::Status status = build(outside, built);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Message(), "source cleanup regions are outside the image");
  EXPECT_TRUE(built.regionMask.Empty());

  // Without regions and without a source box, the cleanup box is one paragraph region.
  render::RenderBlock bare = blockOver({});
  bare.CleanupBox = {18, 18, 50, 30};
  ASSERT_TRUE(build(bare, built).ok());
  EXPECT_EQ(built.ocrLevel, "paragraph");
  EXPECT_EQ(built.regionBox, (ocr::OCRBox{18, 18, 50, 30}));
  // The masks cover the search rectangle: the box grown by one pixel.
  EXPECT_EQ(built.mask.Bounds, (Rect{17, 17, 69, 49}));
  EXPECT_EQ(nonZeroBounds(built.regionMask), (Rect{18, 18, 68, 48}));

  render::RenderBlock mixed = blockOver({{"word", {18, 18, 30, 20}, 20},
                                         {"line", {60, 18, 60, 20}, 20},
                                         {"word", {130, 18, 30, 20}, 20}});
  ASSERT_TRUE(build(mixed, built).ok());
  EXPECT_EQ(built.ocrLevel, "mixed");
  EXPECT_EQ(built.regionBox, (ocr::OCRBox{18, 18, 142, 20}));
  render::RenderBlock words =
      blockOver({{"word", {18, 18, 30, 20}, 20}, {"word", {130, 18, 30, 20}, 20}});
  ASSERT_TRUE(build(words, built).ok());
  EXPECT_EQ(built.ocrLevel, "word");

  base::Context cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled.Cancel();
  status = buildSafeTextMask(cancelled, picture, words, defaultCleanupMaskConfig, built);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().Is(base::kCancelled));
  EXPECT_TRUE(built.regionMask.Empty());
}

TEST(TextMaskTest, RegionParameters) {
  struct Case {
    std::string level;
    int64_t textHeight;
    int64_t boxHeight;
    int64_t padX, padY;
    int radius, fringe;
    double limit;
    int protection;
  };
  const Case cases[] = {
      {"line", 10, 12, 1, 1, 1, 1, 0.5, 1},
      {"line", 24, 30, 1, 1, 1, 1, 0.5, 1},
      {"line", 25, 30, 2, 1, 2, 2, 0.5, 1},
      {"line", 80, 90, 3, 2, 2, 2, 0.5, 1},
      {"word", 12, 14, 2, 1, 1, 2, 0.72, 0},
      {"word", 13, 14, 2, 1, 2, 2, 0.72, 0},
      {"word", 25, 30, 3, 2, 2, 2, 0.72, 0},
      {"word", 26, 30, 3, 2, 2, 3, 0.72, 0},
      {"word", 41, 50, 4, 3, 3, 3, 0.72, 0},
      {"word", 90, 90, 5, 4, 3, 3, 0.72, 0},
      {"paragraph", 30, 90, 1, 1, 1, 0, 0.45, 1},
      // No text height: the box height stands in for it.
      {"word", 0, 26, 3, 2, 2, 3, 0.72, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level + " " + std::to_string(c.textHeight));
    CleanupRegion region{c.level, {0, 0, 100, c.boxHeight}, c.textHeight};
    const cleanupMaskConfig& config = defaultCleanupMaskConfig;
    render::CleanupPadding padding = cleanupSearchPadding(region, config);
    EXPECT_EQ(padding.Horizontal, c.padX);
    EXPECT_EQ(padding.Vertical, c.padY);
    EXPECT_EQ(cleanupDilationRadius(region, config), c.radius);
    EXPECT_EQ(cleanupFringeDistance(region, config), c.fringe);
    EXPECT_DOUBLE_EQ(cleanupAreaLimit(region, config), c.limit);
    EXPECT_EQ(cleanupProtectionPadding(region, config), c.protection);
  }
  EXPECT_EQ(clampInt(5, 1, 3), 3);
  EXPECT_EQ(clampInt(-5, 1, 3), 1);
  EXPECT_EQ(clampInt(2, 4, 3), 4);
}

TEST(TextMaskTest, PixelTests) {
  const RenderColor white{255, 255, 255, 255};
  const RenderColor black{0, 0, 0, 255};
  const RenderColor red{200, 30, 30, 255};
  struct Case {
    RenderColor pixel, foreground, background;
    bool text, fringe;
  };
  const Case cases[] = {
      {black, black, white, true, true},
      {{128, 128, 128, 255}, black, white, true, true},    // anti-aliased edge
      {{250, 250, 250, 255}, black, white, false, true},   // barely off the background
      {{254, 254, 254, 255}, black, white, false, false},  // within the fringe delta
      {{0, 0, 0, 0}, black, white, false, false},          // transparent
      {{255, 155, 255, 255}, black, white, false, false},  // off the way to the text colour
      {red, red, white, true, true},
      {{230, 230, 230, 255}, white, black, true, true},  // light on dark
      {black, white, white, true, false},                // no text colour to go towards
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isTextPixel(c.pixel, c.foreground, c.background), c.text)
        << int(c.pixel.R) << "," << int(c.pixel.G) << "," << int(c.pixel.B);
    EXPECT_EQ(isPossibleTextFringe(c.pixel, c.foreground, c.background, 0.012), c.fringe)
        << int(c.pixel.R) << "," << int(c.pixel.G) << "," << int(c.pixel.B);
  }
  EXPECT_DOUBLE_EQ(colorDelta(black, white), 1.0);
  EXPECT_DOUBLE_EQ(colorDelta({0, 0, 0, 0}, white), 0.0);
  EXPECT_DOUBLE_EQ(colorDistanceSquared(red, white), 55.0 * 55 + 225.0 * 225 * 2);
}

TEST(TextMaskTest, FringeGrowsStepByStepTowardsTheTextColour) {
  // A black core pixel at (2, 2) with grey pixels right of it, one step and two steps away.
  RGBAImage picture = RGBAImage::New(8, 5);
  testing::fillRect(picture, picture.Bounds, {255, 255, 255, 255});
  testing::fillRect(picture, {2, 2, 3, 3}, {0, 0, 0, 255});
  testing::fillRect(picture, {3, 2, 5, 3}, {150, 150, 150, 255});
  testing::fillRect(picture, {5, 2, 6, 3}, {255, 155, 255, 255});  // not on the way to black
  GrayImage core = GrayImage::New(picture.Bounds);
  core.Set(2, 2, 255);
  GrayImage allowed = GrayImage::New(picture.Bounds);
  fillMaskRectangle(allowed, picture.Bounds);
  GrayImage none = GrayImage::New(picture.Bounds);
  const RenderColor black{0, 0, 0, 255};
  const RenderColor white{255, 255, 255, 255};
  auto grow = [&](int distance, const GrayImage& protectedMask) {
    auto got = recoverTextFringe(base::Context::Background(), picture, core, allowed, protectedMask,
                                 black, white, distance, 0.012);
    EXPECT_TRUE(got.ok());
    return testing::maskRows(*got);
  };
  using Rows = std::vector<std::string>;
  EXPECT_EQ(grow(0, none), (Rows{"........", "........", "........", "........", "........"}));
  EXPECT_EQ(grow(1, none), (Rows{"........", "........", "...#....", "........", "........"}));
  EXPECT_EQ(grow(3, none), (Rows{"........", "........", "...##...", "........", "........"}));
  GrayImage blocked = GrayImage::New(picture.Bounds);
  blocked.Set(3, 2, 255);
  EXPECT_EQ(grow(3, blocked), (Rows{"........", "........", "........", "........", "........"}));
}

TEST(TextMaskTest, WordHolesAreFilledWhenEnclosedAndSmall) {
  using testing::drawnMask;
  using Rows = std::vector<std::string>;
  // The counter of an "o" is filled; a gap open to the edge of the mask is not.
  GrayImage glyphs =
      drawnMask(0, 0, {"..........", ".###...##.", ".#.#...#..", ".###...##.", ".........."});
  GrayImage allowed = GrayImage::New(glyphs.Bounds);
  fillMaskRectangle(allowed, glyphs.Bounds);
  GrayImage none = GrayImage::New(glyphs.Bounds);
  EXPECT_EQ(testing::maskRows(fillEnclosedWordMaskHoles(glyphs, allowed, none, 3, 0.45)),
            (Rows{"..........", ".###...##.", ".###...#..", ".###...##.", ".........."}));
  // No hole is narrower than a text height of 0.
  EXPECT_EQ(testing::maskRows(fillEnclosedWordMaskHoles(glyphs, allowed, none, 0, 0.45)),
            testing::maskRows(glyphs));
  // A hole next to a protected pixel stays open.
  GrayImage protectedMask = GrayImage::New(glyphs.Bounds);
  protectedMask.Set(3, 2, 255);
  EXPECT_EQ(testing::maskRows(fillEnclosedWordMaskHoles(glyphs, allowed, protectedMask, 3, 0.45)),
            testing::maskRows(glyphs));
}

}  // namespace
}  // namespace quorvanta::cleanup
