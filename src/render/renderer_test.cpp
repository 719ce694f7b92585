#include "render/renderer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "base/testing/files.h"
#include "render/color.h"
#include "render/testing/fixtures.h"

namespace quorvanta::render {
namespace {

namespace fs = std::filesystem;

// A program folder whose bin/fonts/regular.ttf is the regular font (or nothing).
class ProgramDir {
 public:
  explicit ProgramDir(bool withFont = true) : dir_("qv-render") {
    fs::create_directories(dir_.path() / "bin" / "fonts");
    if (withFont) {
      fs::create_symlink(testing::regularFont(), dir_.path() / "bin/fonts/regular.ttf");
    }
  }
  [[nodiscard]] std::string path() const { return dir_.path().string(); }

 private:
  base::testing::TempDir dir_;
};

std::unique_ptr<Renderer> newRenderer(const ProgramDir& dir, int* closes = nullptr) {
  auto renderer =
      NewRenderer(dir.path(), DefaultRenderConfig(), std::make_unique<testing::idleEngine>(closes));
  EXPECT_TRUE(renderer.ok());
  return renderer.ok() ? std::move(renderer).value() : nullptr;
}

TEST(RendererTest, ConfigurationIsValidatedAndCompleted) {
  ProgramDir dir;
  struct Case {
    const char* name;
    void (*change)(RenderConfig&);
    std::string error;  // empty: accepted
  };
  const std::string prefix = "invalid image render configuration: ";
  const std::string limits = prefix + "font or encoding limits are invalid";
  const std::string ratios = prefix + "layout font-size ratios are invalid";
  const Case cases[] = {
      {"defaults", [](RenderConfig&) {}, ""},
      {"ratios of 0",
       [](RenderConfig& c) {
         c.Layout = {0, 0};
       },
       ""},
      {"shrink 1", [](RenderConfig& c) { c.Layout.PreferredShrinkRatio = 1; }, ""},
      {"shrink above 1", [](RenderConfig& c) { c.Layout.PreferredShrinkRatio = 1.0001; }, ratios},
      {"upscale 1", [](RenderConfig& c) { c.Layout.MaximumUpscaleRatio = 1; }, ""},
      {"upscale below 1", [](RenderConfig& c) { c.Layout.MaximumUpscaleRatio = 0.99; }, ratios},
      {"shrink negative", [](RenderConfig& c) { c.Layout.PreferredShrinkRatio = -0.5; }, ratios},
      {"equal sizes", [](RenderConfig& c) { c.MaximumFontSize = c.MinimumFontSize; }, ""},
      {"spacing 1", [](RenderConfig& c) { c.LineSpacing = 1; }, ""},
      {"spacing below 1", [](RenderConfig& c) { c.LineSpacing = 0.99; }, limits},
      {"quality 1", [](RenderConfig& c) { c.JPEGQuality = 1; }, ""},
      {"quality 100", [](RenderConfig& c) { c.JPEGQuality = 100; }, ""},
      {"quality 0", [](RenderConfig& c) { c.JPEGQuality = 0; }, limits},
      {"quality 101", [](RenderConfig& c) { c.JPEGQuality = 101; }, limits},
      {"minimum 0", [](RenderConfig& c) { c.MinimumFontSize = 0; }, limits},
      {"minimum above maximum", [](RenderConfig& c) { c.MinimumFontSize = 50; }, limits},
      {"padding first",
       [](RenderConfig& c) {
         c.VerticalTextPadding = -1;
         c.MinimumFontSize = -3;
       },
       prefix + "padding cannot be negative"},
      {"minimum not a number",
       [](RenderConfig& c) { c.MinimumFontSize = std::numeric_limits<double>::quiet_NaN(); },
       limits},
      {"maximum infinite",
       [](RenderConfig& c) { c.MaximumFontSize = std::numeric_limits<double>::infinity(); },
       limits},
      {"spacing infinite",
       [](RenderConfig& c) { c.LineSpacing = std::numeric_limits<double>::infinity(); }, limits},
      {"upscale not a number",
       [](RenderConfig& c) {
         c.Layout.MaximumUpscaleRatio = std::numeric_limits<double>::quiet_NaN();
       },
       ratios},
  };
  for (const Case& c : cases) {
    RenderConfig config = DefaultRenderConfig();
    c.change(config);
    auto renderer = NewRenderer(dir.path(), config, std::make_unique<testing::idleEngine>());
    if (c.error.empty()) {
      ASSERT_TRUE(renderer.ok()) << c.name << ": " << renderer.error().Message();
      EXPECT_GE((*renderer)->config().Layout.MaximumUpscaleRatio, 1) << c.name;
      EXPECT_GT((*renderer)->config().Layout.PreferredShrinkRatio, 0) << c.name;
    } else {
      ASSERT_FALSE(renderer.ok()) << c.name;
      EXPECT_EQ(renderer.error().Message(), c.error) << c.name;
      EXPECT_TRUE(renderer.error().Is(renderConfigError::kKind));
    }
  }
  RenderConfig zeros = DefaultRenderConfig();
  zeros.Layout = {0, 0};
  auto completed = NewRenderer(dir.path(), zeros, std::make_unique<testing::idleEngine>());
  ASSERT_TRUE(completed.ok());
  EXPECT_EQ((*completed)->config().Layout.MaximumUpscaleRatio, 1.05);
  EXPECT_EQ((*completed)->config().Layout.PreferredShrinkRatio, 0.85);

  auto noEngine = NewRenderer(dir.path(), DefaultRenderConfig(), nullptr);
  ASSERT_FALSE(noEngine.ok());
  EXPECT_EQ(noEngine.error().Message(),
            "invalid image renderer configuration: inpaint engine is required");
  const RenderConfig d = DefaultRenderConfig();
  EXPECT_EQ(d.MinimumFontSize, 7);
  EXPECT_EQ(d.MaximumFontSize, 48);
  EXPECT_EQ(d.LineSpacing, 1.15);
  EXPECT_EQ(d.HorizontalTextPadding, 2);
  EXPECT_EQ(d.VerticalTextPadding, 2);
  EXPECT_EQ(d.JPEGQuality, 92);
}

TEST(RendererTest, MissingFontShowsOnFirstUseAndCloseClosesTheEngine) {
  ProgramDir dir(false);
  int closes = 0;
  std::unique_ptr<Renderer> renderer = newRenderer(dir, &closes);
  ASSERT_NE(renderer, nullptr);
  EXPECT_EQ(renderer->fonts().path(), dir.path() + "/bin/fonts/regular.ttf");
  auto supported = renderer->supportsText("Привет");
  ASSERT_FALSE(supported.ok());
  EXPECT_TRUE(IsFontError(supported.error()));
  EXPECT_TRUE(renderer->Close().ok());
  EXPECT_EQ(closes, 1);
}

TEST(RendererTest, SupportsLatinAndCyrillicWithGlyphs) {
  ProgramDir dir;
  std::unique_ptr<Renderer> renderer = newRenderer(dir);
  ASSERT_NE(renderer, nullptr);
  struct Case {
    std::string text;
    bool supported;
  };
  for (const Case& c : {
           Case{"Hello, мир! 123 %", true}, Case{"Ёлка\t\n Zürich", true}, Case{"  ", true},
           Case{"Ελληνικά", false}, Case{"مرحبا", false}, Case{"漢字", false},
           Case{"१२३", false},  // digits without a glyph in the font
       }) {
    auto got = renderer->supportsText(c.text);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.supported) << c.text;
  }
}

RenderBlock drawnBlock(const OCRBox& textBox, const std::vector<std::string>& lines,
                       RenderColor colour) {
  RenderBlock b;
  b.ID = "p1-b1-par1";
  b.TextBox = textBox;
  b.Lines = lines;
  b.FontSize = 16;
  b.LineSpacing = 1.15;
  b.Alignment = "left";
  b.VerticalAlign = "top";
  b.Foreground = colour;
  return b;
}

TEST(DrawTest, TextColourInsideEveryBoxAndNothingOutside) {
  ProgramDir dir;
  std::unique_ptr<Renderer> renderer = newRenderer(dir);
  ASSERT_NE(renderer, nullptr);
  RenderDocument document;
  // One block laid out again from its lines, one with positioned lines (right-aligned).
  document.Blocks.push_back(
      drawnBlock({20, 20, 200, 60}, {"Первая строка", "вторая"}, {200, 30, 30, 255}));
  RenderBlock placed = drawnBlock({300, 150, 180, 40}, {"Exit"}, {20, 40, 200, 255});
  placed.LineLayouts = {{"Exit", 430, 175, 35}};
  document.Blocks.push_back(placed);
  imaging::RGBAImage picture = testing::solidPicture(500, 220, 250, 250, 250);
  ASSERT_TRUE(renderer->Draw(base::Context::Background(), picture, document).ok());

  int inside[2] = {0, 0};
  for (int y = 0; y < picture.Height(); ++y) {
    for (int x = 0; x < picture.Width(); ++x) {
      const uint8_t* p = picture.At(x, y);
      if (p[0] == 250 && p[1] == 250 && p[2] == 250) {
        continue;
      }
      bool inBox = false;
      for (size_t i = 0; i < document.Blocks.size(); ++i) {
        const OCRBox& box = document.Blocks[i].TextBox;
        if (x >= box.X && x < box.X + box.Width && y >= box.Y && y < box.Y + box.Height) {
          inBox = true;
          const RenderColor& c = document.Blocks[i].Foreground;
          inside[i] += p[0] == c.R && p[1] == c.G && p[2] == c.B ? 1 : 0;
        }
      }
      ASSERT_TRUE(inBox) << "drawn outside every box at " << x << "," << y;
    }
  }
  EXPECT_GT(inside[0], 50);
  EXPECT_GT(inside[1], 20);

  // On a picture whose bounds start elsewhere, positions count from its top-left pixel.
  imaging::RGBAImage moved = imaging::RGBAImage::New({100, 50, 600, 270});
  for (size_t i = 0; i < moved.Pix.size(); ++i) {
    moved.Pix[i] = i % 4 == 3 ? 255 : 250;
  }
  ASSERT_TRUE(renderer->Draw(base::Context::Background(), moved, document).ok());
  EXPECT_EQ(moved.Pix, picture.Pix);

  base::Context done = base::Context::WithCancel(base::Context::Background());
  done.Cancel();
  auto cancelled = renderer->Draw(done, picture, document);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(base::kCancelled));
}

// A line whose text colour is the colour of what it is drawn among, or stands out from it by
// less than 3:1 with a margin, is drawn in black or white, whichever stands out; a readable
// colour is kept, also over a coloured strip.
TEST(DrawTest, LinesLostInTheirSurroundingsTakeAReadableColour) {
  ProgramDir dir;
  std::unique_ptr<Renderer> renderer = newRenderer(dir);
  ASSERT_NE(renderer, nullptr);
  const struct {
    RenderColor surface;
    RenderColor text;
    RenderColor drawn;
  } cases[] = {
      {{255, 255, 255, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}},      // white on a white sign
      {{250, 250, 250, 255}, {230, 230, 230, 255}, {0, 0, 0, 255}},      // pale grey on white
      {{20, 20, 30, 255}, {40, 40, 40, 255}, {255, 255, 255, 255}},      // dark grey on black
      {{143, 70, 74, 255}, {120, 60, 60, 255}, {255, 255, 255, 255}},    // on dull red
      {{142, 142, 142, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}},      // white on grey: 3.3
      {{255, 255, 255, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}},            // readable: kept
      {{200, 40, 20, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}},  // white on red: kept
      {{255, 255, 255, 255}, {210, 30, 30, 255}, {210, 30, 30, 255}},    // red on white: kept
  };
  for (const auto& c : cases) {
    RenderDocument document;
    RenderBlock block = drawnBlock({20, 20, 200, 40}, {"Запасный выход"}, c.text);
    block.FontSize = 24;
    document.Blocks.push_back(block);
    imaging::RGBAImage picture =
        testing::solidPicture(260, 80, c.surface.R, c.surface.G, c.surface.B);
    ASSERT_TRUE(renderer->Draw(base::Context::Background(), picture, document).ok());
    int64_t drawn = 0;
    for (size_t i = 0; i < picture.Pix.size(); i += 4) {
      drawn += picture.Pix[i] == c.drawn.R && picture.Pix[i + 1] == c.drawn.G &&
               picture.Pix[i + 2] == c.drawn.B;
    }
    EXPECT_GT(drawn, 100) << int(c.text.R) << " on " << int(c.surface.R);
  }

  // The rings are the line's own: on a picture half white and half dark, a white block's line
  // over the white half turns black and the one over the dark half stays white.
  imaging::RGBAImage picture = testing::solidPicture(400, 160, 255, 255, 255);
  for (int y = 80; y < 160; ++y) {
    for (int x = 0; x < 400; ++x) {
      uint8_t* p = picture.At(x, y);
      p[0] = p[1] = p[2] = 30;
    }
  }
  RenderDocument document;
  RenderBlock block = drawnBlock({20, 10, 360, 140}, {"Верхняя", "Нижняя"}, {255, 255, 255, 255});
  block.FontSize = 24;
  block.Ascent = 23;
  block.LineHeight = 28;
  block.LineLayouts = {{"Верхняя", 30, 50, 120}, {"Нижняя", 30, 125, 110}};
  document.Blocks.push_back(block);
  ASSERT_TRUE(renderer->Draw(base::Context::Background(), picture, document).ok());
  EXPECT_NE(testing::inkBox(picture, {0, 0, 400, 80}, 128), ocr::OCRBox{});
  int64_t white = 0;
  for (int y = 80; y < 160; ++y) {
    for (int x = 0; x < 400; ++x) {
      white += picture.At(x, y)[0] == 255 ? 1 : 0;
    }
  }
  EXPECT_GT(white, 100);
}

// A selected row of a list, thinner than the ring round its line: the ring lies mostly in the
// white rows about it, but the line is read against the row. A block whose text colour was
// sampled as the row's blue (its lettering removed, the row is most of its box) is drawn in a
// colour that stands out from the row.
TEST(DrawTest, ALineOnAStripThinnerThanItsRingStandsOutFromTheStrip) {
  ProgramDir dir;
  std::unique_ptr<Renderer> renderer = newRenderer(dir);
  ASSERT_NE(renderer, nullptr);
  const RenderColor row{78, 78, 186, 255};
  imaging::RGBAImage picture = testing::solidPicture(260, 80, 255, 255, 255);
  for (int y = 28; y < 52; ++y) {
    for (int x = 0; x < 260; ++x) {
      uint8_t* p = picture.At(x, y);
      p[0] = row.R;
      p[1] = row.G;
      p[2] = row.B;
    }
  }
  RenderDocument document;
  RenderBlock block = drawnBlock({20, 28, 200, 24}, {"Background"}, row);
  block.FontSize = 16;
  block.Ascent = 15;
  block.LineHeight = 19;
  block.LineLayouts = {{"Background", 22, 46, 100}};
  document.Blocks.push_back(block);
  ASSERT_TRUE(renderer->Draw(base::Context::Background(), picture, document).ok());
  // Drawn in black or white, whichever stands out from both the row and the ring.
  int64_t black = 0;
  for (int y = 28; y < 52; ++y) {
    for (int x = 0; x < 260; ++x) {
      const uint8_t* p = picture.At(x, y);
      black += p[0] == 0 && p[1] == 0 && p[2] == 0 ? 1 : 0;
    }
  }
  EXPECT_GT(black, 20);
}

// A line's colour is judged against the picture with the source lettering removed, never
// against the new lettering of the blocks drawn before it: on a textured mid-grey page (as in a
// photographed book) where black is the readable colour, a white block between lines of black
// text is drawn black whether those lines come first or not.
TEST(DrawTest, ALinesColourDoesNotDependOnTheBlocksDrawnBeforeIt) {
  ProgramDir dir;
  std::unique_ptr<Renderer> renderer = newRenderer(dir);
  ASSERT_NE(renderer, nullptr);
  // Paper of levels 100 to 220 in a fine pattern: median 160, where white has a contrast of
  // 2.6 and black of 8.
  imaging::RGBAImage page = imaging::RGBAImage::New(320, 120);
  for (int y = 0; y < page.Height(); ++y) {
    for (int x = 0; x < page.Width(); ++x) {
      uint8_t* p = page.At(x, y);
      p[0] = p[1] = p[2] = static_cast<uint8_t>(100 + (x * 7 + y * 13) % 121);
      p[3] = 255;
    }
  }
  RenderBlock neighbours = drawnBlock({10, 0, 300, 120}, {"ШШШШШШШШШШШШ"}, {0, 0, 0, 255});
  neighbours.FontSize = 22;
  neighbours.Ascent = 21;
  neighbours.LineHeight = 26;
  neighbours.LineLayouts = {{"ШШШШШШШШШШШШШ", 10, 54, 300}, {"ШШШШШШШШШШШШШ", 10, 92, 300}};
  RenderBlock white = drawnBlock({40, 50, 240, 24}, {"middle"}, {255, 255, 255, 255});
  white.FontSize = 16;
  white.Ascent = 15;
  white.LineHeight = 19;
  white.LineLayouts = {{"middle", 120, 70, 60}};
  const OCRBox line{120, 55, 60, 19};
  for (const bool neighboursFirst : {false, true}) {
    RenderDocument document;
    if (neighboursFirst) {
      document.Blocks.push_back(neighbours);
    }
    document.Blocks.push_back(white);
    imaging::RGBAImage picture = page;
    ASSERT_TRUE(renderer->Draw(base::Context::Background(), picture, document).ok());
    int64_t black = 0;
    int64_t light = 0;
    for (int y = line.Y; y < line.Y + line.Height; ++y) {
      for (int x = line.X; x < line.X + line.Width; ++x) {
        const uint8_t* p = picture.At(x, y);
        black += p[0] < 40 ? 1 : 0;
        light += p[0] > 230 ? 1 : 0;
      }
    }
    EXPECT_GT(black, 40) << (neighboursFirst ? "after its neighbours" : "alone");
    EXPECT_EQ(light, 0) << (neighboursFirst ? "after its neighbours" : "alone");
  }
}

TEST(DrawTest, FontErrorsStopTheDrawing) {
  ProgramDir dir(false);
  std::unique_ptr<Renderer> renderer = newRenderer(dir);
  ASSERT_NE(renderer, nullptr);
  RenderDocument document;
  document.Blocks.push_back(drawnBlock({0, 0, 100, 30}, {"text"}, {0, 0, 0, 255}));
  imaging::RGBAImage picture = testing::solidPicture(100, 30, 255, 255, 255);
  auto drawn = renderer->Draw(base::Context::Background(), picture, document);
  ASSERT_FALSE(drawn.ok());
  EXPECT_TRUE(IsFontError(drawn.error()));
  EXPECT_NE(drawn.error().Message().find("шрифт"), std::string::npos);
}

}  // namespace
}  // namespace quorvanta::render
