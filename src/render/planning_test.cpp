#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "base/format.h"
#include "base/testing/files.h"
#include "imaging/codec.h"
#include "imaging/testing/pictures.h"
#include "render/color.h"
#include "render/layout.h"
#include "render/renderer.h"
#include "render/structure.h"
#include "render/testing/fixtures.h"
#include "render/testing/page.h"

namespace quorvanta::render {
namespace {

namespace fs = std::filesystem;

const base::Context kCtx = base::Context::Background();

TranslatedBlock translated(const std::string& id, const std::string& source,
                           const std::string& text, const std::string& status = "translated") {
  TranslatedBlock b;
  b.ID = id;
  b.SourceText = source;
  b.TranslatedText = text;
  b.Status = status;
  b.Confidence = 95;
  return b;
}

TranslationDocument translationOf(const ocr::OCRPage& page,
                                  const std::map<std::string, std::string>& texts) {
  TranslationDocument d;
  d.SchemaVersion = 1;
  d.SourceFile = "sign.png";
  d.Source = "en";
  d.Target = "ru";
  d.Status = "translated";
  for (const ocr::OCRParagraph& p : page.Paragraphs) {
    auto it = texts.find(p.ID);
    TranslatedBlock b = translated(p.ID, p.Text, it == texts.end() ? "" : it->second);
    b.Box = p.Box;
    b.Confidence = p.Confidence;
    d.Blocks.push_back(b);
  }
  return d;
}

const BlockFate* fateOf(const RenderDocument& d, const std::string& id) {
  for (const BlockFate& f : d.BlockFates) {
    if (f.ID == id) {
      return &f;
    }
  }
  return nullptr;
}

bool hasEvent(const BlockFate* fate, const BlockFateEvent& event) {
  return fate != nullptr &&
         std::find(fate->Events.begin(), fate->Events.end(), event) != fate->Events.end();
}

// Every number of the document's JSON is finite.
void expectFinite(const base::Json& value, const std::string& path = "") {
  if (value.is_number_float()) {
    EXPECT_TRUE(std::isfinite(value.get<double>())) << path;
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      std::string inner = path;
      inner += ".";
      inner += key;
      expectFinite(item, inner);
    }
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      expectFinite(value[i], path + "[" + std::to_string(i) + "]");
    }
  }
}

bool boxInside(const OCRBox& inner, const OCRBox& outer) {
  return inner.X >= outer.X && inner.Y >= outer.Y && boxRight(inner) <= boxRight(outer) &&
         boxBottom(inner) <= boxBottom(outer);
}

// What every planned document keeps: boxes inside the picture, the ink of every line inside
// its text box, its container and the picture, placed lines that do not collide, and every
// paragraph either drawn or skipped with a reason.
void expectPlanInvariants(const RenderDocument& d, const ocr::OCRPage& page) {
  std::set<std::string> accounted;
  std::vector<std::vector<OCRBox>> ink;
  const OCRBox picture{0, 0, d.ImageWidth, d.ImageHeight};
  for (const RenderBlock& b : d.Blocks) {
    EXPECT_EQ(ClampBox(b.TextBox, d.ImageWidth, d.ImageHeight), b.TextBox) << b.ID;
    EXPECT_FALSE(b.Lines.empty()) << b.ID;
    EXPECT_EQ(b.Status, "renderable");
    std::vector<OCRBox> lines;
    for (const RenderLineLayout& l : b.LineLayouts) {
      if (l.Width > 0) {
        lines.push_back({l.X, l.BaselineY - b.Ascent, l.Width, b.LineHeight});
        const OCRBox& line = lines.back();
        EXPECT_TRUE(boxInside(line, b.TextBox)) << b.ID << " " << b.FallbackReason;
        EXPECT_TRUE(boxInside(line, b.StructuralParentBounds)) << b.ID << " " << b.FallbackReason;
        EXPECT_TRUE(boxInside(line, picture)) << b.ID << " " << b.FallbackReason;
      }
    }
    if (b.FallbackReason != "local_smaller_font_limited_overlap") {
      for (const std::vector<OCRBox>& other : ink) {
        for (const OCRBox& box : lines) {
          EXPECT_FALSE(intersectsAny(box, other)) << b.ID;
        }
      }
    }
    ink.push_back(lines);
    accounted.insert(b.ID);
  }
  for (const SkippedRenderBlock& s : d.SkippedBlocks) {
    EXPECT_FALSE(s.Reason.empty()) << s.ID;
    accounted.insert(s.ID);
  }
  for (const SkippedRenderBlock& s : d.DeduplicatedBlocks) {
    EXPECT_FALSE(s.Reason.empty()) << s.ID;
    EXPECT_FALSE(s.DuplicateOf.empty()) << s.ID;
    accounted.insert(s.ID);
  }
  for (const ocr::OCRParagraph& p : page.Paragraphs) {
    EXPECT_EQ(accounted.count(p.ID), 1u) << p.ID;
  }
  expectFinite(ToJson(d));
}

void frame(imaging::RGBAImage& picture, const OCRBox& box, RenderColor c) {
  for (int64_t y = box.Y; y < box.Y + box.Height; ++y) {
    for (int64_t x = box.X; x < box.X + box.Width; ++x) {
      if (x < box.X + 2 || x >= box.X + box.Width - 2 || y < box.Y + 2 ||
          y >= box.Y + box.Height - 2) {
        uint8_t* p = picture.At(static_cast<int>(x), static_cast<int>(y));
        p[0] = c.R;
        p[1] = c.G;
        p[2] = c.B;
      }
    }
  }
}

void fill(imaging::RGBAImage& picture, const OCRBox& box, RenderColor c) {
  for (int64_t y = box.Y; y < box.Y + box.Height; ++y) {
    for (int64_t x = box.X; x < box.X + box.Width; ++x) {
      uint8_t* p = picture.At(static_cast<int>(x), static_cast<int>(y));
      p[0] = c.R;
      p[1] = c.G;
      p[2] = c.B;
    }
  }
}

// Compares with a file of testdata/; QV_UPDATE_GOLDEN=1 writes the file instead.
void expectGolden(const std::string& name, const std::string& text) {
  const fs::path path = fs::path(QV_RENDER_GOLDEN) / name;
  if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) {
    base::testing::WriteFile(path, text);
    return;
  }
  EXPECT_EQ(text, base::testing::ReadFile(path)) << name;
}

// An 800 × 600 sign: a heading, a two-line notice, a framed button label, white text on a dark
// panel, a passthrough, a noise mark, a doubled detection of the heading and a failed block.
struct signPage {
  imaging::RGBAImage picture;
  ocr::OCRPage page;
  TranslationDocument translation;
};

signPage makeSign() {
  fontCache& fonts = testing::sharedFonts();
  signPage s;
  imaging::RGBAImage base = testing::solidPicture(800, 600, 246, 244, 238);
  std::vector<testing::pageParagraph> paragraphs = {
      {"", {"EMERGENCY EXIT"}, 60, 40, 30, {170, 20, 20, 255}},
      {"", {"Keep this door closed", "at all times"}, 60, 130, 16},
      {"", {"Press to open"}, 480, 140, 14},
      {"", {"Staff only"}, 500, 420, 18, {255, 255, 255, 255}},
      {"", {"OK"}, 60, 300, 16},
      {"", {"*"}, 300, 300, 16},
      {"", {"Warning"}, 60, 420, 16},
  };
  testing::syntheticPage drawn = testing::drawPage(fonts, 800, 600, {246, 244, 238, 255}, {});
  // The dark panel and the frame go under the text.
  fill(drawn.picture, {470, 390, 220, 90}, {20, 30, 70, 255});
  frame(drawn.picture, {460, 120, 200, 60}, {60, 60, 60, 255});
  testing::syntheticPage text = testing::drawPage(fonts, 800, 600, {0, 0, 0, 0}, paragraphs);
  // Lay the text over the background: the text picture is transparent where nothing was drawn.
  for (size_t i = 0; i < text.picture.Pix.size(); i += 4) {
    const float a = static_cast<float>(text.picture.Pix[i + 3]) / 255.0F;
    for (size_t c = 0; c < 3; ++c) {
      const float v = static_cast<float>(text.picture.Pix[i + c]) * a +
                      static_cast<float>(drawn.picture.Pix[i + c]) * (1 - a);
      drawn.picture.Pix[i + c] = static_cast<uint8_t>(std::lround(v));
    }
  }
  s.picture = std::move(drawn.picture);
  s.page = std::move(text.page);
  // The mark was not accepted as meaningful text.
  for (ocr::OCRLine& line : s.page.Paragraphs[5].Lines) {
    for (ocr::OCRWord& word : line.Words) {
      word.SemanticStatus.clear();
    }
  }
  // The heading detected twice, one pixel apart.
  ocr::OCRParagraph twice = s.page.Paragraphs[0];
  twice.ID = "p1-b1-par8";
  twice.Box.X += 1;
  twice.Confidence = 80;
  for (ocr::OCRLine& line : twice.Lines) {
    line.Box.X += 1;
    for (ocr::OCRWord& word : line.Words) {
      word.Box.X += 1;
      word.Polygon = {};
    }
  }
  s.page.Paragraphs.push_back(twice);
  s.translation = translationOf(s.page, {
                                            {"p1-b1-par1", "ЗАПАСНЫЙ ВЫХОД"},
                                            {"p1-b1-par2", "Держите эту дверь всегда закрытой"},
                                            {"p1-b1-par3", "Нажмите, чтобы открыть"},
                                            {"p1-b1-par4", "Только для персонала"},
                                            {"p1-b1-par5", "OK"},
                                            {"p1-b1-par6", "*"},
                                            {"p1-b1-par7", "Внимание"},
                                            {"p1-b1-par8", "ЗАПАСНЫЙ ВЫХОД"},
                                        });
  s.translation.Blocks[6].Status = "failed";
  s.translation.Blocks.push_back(translated("p9-b9-par9", "Stray", "Лишний"));
  return s;
}

TEST(PrepareTest, PlansASignEndToEnd) {
  auto renderer = testing::testRenderer();
  const signPage s = makeSign();
  auto planned = renderer->Prepare(kCtx, s.picture, s.page, s.translation);
  ASSERT_TRUE(planned.ok()) << planned.error().Message();
  const RenderDocument& d = *planned;
  expectPlanInvariants(d, s.page);
  expectGolden("sign.render.json", MarshalRenderDocument(d));

  std::set<std::string> drawn;
  for (const RenderBlock& b : d.Blocks) {
    drawn.insert(b.ID);
  }
  EXPECT_EQ(drawn, (std::set<std::string>{"p1-b1-par1", "p1-b1-par2", "p1-b1-par3", "p1-b1-par4"}));
  ASSERT_EQ(d.DeduplicatedBlocks.size(), 1u);
  EXPECT_EQ(d.DeduplicatedBlocks[0].ID, "p1-b1-par8");
  EXPECT_EQ(d.DeduplicatedBlocks[0].DuplicateOf, "p1-b1-par1");
  const BlockFate* dup = fateOf(d, "p1-b1-par8");
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->DuplicateOf, "p1-b1-par1");
  EXPECT_EQ(dup->Events.back().Decision, "deduplicated");
  EXPECT_FALSE(hasEvent(fateOf(d, "p1-b1-par7"), {"translation", "translated", "", ""}));
  EXPECT_TRUE(hasEvent(fateOf(d, "p1-b1-par7"),
                       {"candidate", "hard_failed", "translation_not_successful", ""}));
  EXPECT_TRUE(hasEvent(fateOf(d, "p1-b1-par5"),
                       {"candidate", "passthrough", "passthrough_no_translation_needed", ""}));
  EXPECT_TRUE(hasEvent(fateOf(d, "p1-b1-par6"),
                       {"candidate", "non_semantic_ocr_noise", "non_semantic_ocr_noise", ""}));
  EXPECT_EQ(d.SkippedBlocks.front().Reason, "unknown_block_id");
  EXPECT_EQ(d.PipelineMetrics.RenderedBlocks, 4);
  EXPECT_EQ(d.PipelineMetrics.DeduplicatedBlocks, 1);
  EXPECT_EQ(d.PipelineMetrics.PassthroughBlocks, 1);
  EXPECT_EQ(d.PipelineMetrics.HardFailedBlocks, 2);  // the noise mark and the stray block
  // The framed label stays in its frame; the white panel text is drawn white.
  for (const RenderBlock& b : d.Blocks) {
    if (b.ID == "p1-b1-par3") {
      EXPECT_EQ(b.StructuralParentDetection, "stable_border_rectangle");
      EXPECT_EQ(b.ContainmentViolationPixels, 0);
    }
    if (b.ID == "p1-b1-par4") {
      EXPECT_GE(std::min({b.Foreground.R, b.Foreground.G, b.Foreground.B}), 240);
    }
    // A one-line source keeps its line on the source's middle in a box grown downward.
    if (b.ID == "p1-b1-par1" || b.ID == "p1-b1-par3") {
      ASSERT_EQ(b.LineLayouts.size(), 1u) << b.ID;
      EXPECT_GT(b.TextBox.Height, b.SourceBox.Height) << b.ID;
      const double ink =
          static_cast<double>(b.LineLayouts[0].BaselineY - b.Ascent) + 0.5 * b.LineHeight;
      const double source = static_cast<double>(b.SourceBox.Y) + 0.5 * b.SourceBox.Height;
      // (or as near as the box allows: a line taller than its source starts at the box top)
      EXPECT_TRUE(std::fabs(ink - source) <= 1 ||
                  b.LineLayouts[0].BaselineY - b.Ascent == b.TextBox.Y)
          << b.ID << " " << ink << " " << source;
    }
    if (b.ID == "p1-b1-par1") {
      EXPECT_GT(b.Foreground.R, 120);
      EXPECT_LT(b.Foreground.G, 90);
      EXPECT_EQ(b.CleanupMode, "solid");
    }
  }

  // Drawn over the source, every block leaves pixels of its colour in its text box.
  imaging::RGBAImage result = s.picture;
  ASSERT_TRUE(renderer->Draw(kCtx, result, d).ok());
  for (const RenderBlock& b : d.Blocks) {
    int64_t coloured = 0;
    for (int64_t y = b.TextBox.Y; y < b.TextBox.Y + b.TextBox.Height; ++y) {
      for (int64_t x = b.TextBox.X; x < b.TextBox.X + b.TextBox.Width; ++x) {
        const uint8_t* p = result.At(static_cast<int>(x), static_cast<int>(y));
        coloured += p[0] == b.Foreground.R && p[1] == b.Foreground.G && p[2] == b.Foreground.B;
      }
    }
    EXPECT_GT(coloured, 20) << b.ID;
  }
  fs::create_directories(QV_RENDER_OUTPUT);
  auto png = imaging::EncodePNG(result);
  ASSERT_TRUE(png.ok());
  base::testing::WriteFile(fs::path(QV_RENDER_OUTPUT) / "sign.png",
                           std::string(png->begin(), png->end()));
}

TEST(PrepareTest, DocumentLevelRules) {
  auto renderer = testing::testRenderer();
  const imaging::RGBAImage picture = testing::solidPicture(800, 600, 250, 250, 250);

  // No paragraphs: translation blocks without a paragraph are skipped, nothing else happens.
  ocr::OCRPage empty;
  TranslationDocument stray;
  stray.SourceFile = "empty.png";
  stray.Blocks = {translated("x1", "Stray", "Лишний")};
  auto none = renderer->Prepare(kCtx, picture, empty, stray);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Blocks.empty());
  ASSERT_EQ(none->SkippedBlocks.size(), 1u);
  EXPECT_EQ(none->SkippedBlocks[0].Reason, "unknown_block_id");
  EXPECT_EQ(none->SkippedBlocks[0].Stage, "layout");
  EXPECT_TRUE(none->BlockFates.empty());
  EXPECT_EQ(none->PipelineMetrics.TranslatedUniqueBlocks, 1);  // counted, and hard failed
  EXPECT_EQ(none->PipelineMetrics.HardFailedBlocks, 1);
  EXPECT_EQ(none->Transform, (CoordinateTransform{800, 600, 800, 600, 1, 1}));

  // An OCR size given on one side only fails the picture.
  ocr::OCRPage half;
  half.Image = {0, 600, "image/png"};
  auto broken = renderer->Prepare(kCtx, picture, half, stray);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message(), "Координаты OCR не соответствуют размеру изображения");

  // A paragraph outside the picture is recovered as a one-pixel anchor and still a candidate;
  // two paragraphs sharing an id share one fate.
  ocr::OCRPage odd;
  odd.Image = {400, 300, "image/png"};  // OCR saw half the size
  ocr::OCRParagraph outside;
  outside.ID = "p1-b1-par1";
  outside.Text = "Lost";
  outside.Box = {900, 20, 40, 10};
  ocr::OCRParagraph twin = outside;
  twin.ID = "p1-b1-par2";
  twin.Box = {100, 100, 60, 10};
  ocr::OCRParagraph again = twin;
  again.Text = "Other";
  again.Box = {100, 200, 60, 10};
  odd.Paragraphs = {outside, twin, again};
  TranslationDocument t;
  t.Blocks = {translated("p1-b1-par1", "Lost", "Потерян"),
              translated("p1-b1-par2", "Found", "Найден")};
  auto recovered = renderer->Prepare(kCtx, picture, odd, t);
  ASSERT_TRUE(recovered.ok()) << recovered.error().Message();
  EXPECT_EQ(recovered->Transform.ScaleX, 2);
  const BlockFate* lost = fateOf(*recovered, "p1-b1-par1");
  EXPECT_TRUE(
      hasEvent(lost, {"normalization", "recovered", "invalid_or_outside_box", "one_pixel_anchor"}));
  EXPECT_TRUE(hasEvent(lost, {"candidate", "unique_render_candidate", "", ""}));
  EXPECT_EQ(recovered->SourceGeometries[0].Level, "render_fallback");
  EXPECT_EQ(recovered->SourceGeometries[0].Bounds, (OCRBox{799, 20, 1, 1}));
  ASSERT_EQ(recovered->BlockFates.size(), 2u);
  const BlockFate* shared = fateOf(*recovered, "p1-b1-par2");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(std::count(shared->Events.begin(), shared->Events.end(),
                       BlockFateEvent{"ocr", "grouped", "", ""}),
            2);
  expectFinite(ToJson(*recovered));

  base::Context done = base::Context::WithCancel(kCtx);
  done.Cancel();
  auto cancelled = renderer->Prepare(done, picture, odd, t);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(base::kCancelled));

  // A font that cannot be loaded stops planning with a font error.
  Renderer fontless(DefaultRenderConfig(), "/nonexistent/regular.ttf",
                    std::make_unique<testing::idleEngine>());
  auto noFont = fontless.Prepare(kCtx, picture, odd, t);
  ASSERT_FALSE(noFont.ok());
  EXPECT_TRUE(IsFontError(noFont.error()));
}

// A comma-ended line and, a pixel under it, a one-line paragraph that carries on in lower case.
struct continuedPage {
  testing::syntheticPage drawn;
  TranslationDocument translation;
};

continuedPage makeContinued() {
  continuedPage c;
  c.drawn = testing::drawPage(testing::sharedFonts(), 600, 300, {250, 250, 250, 255},
                              {{"", {"Keep the door closed,"}, 40, 40, 20},
                               {"", {"and locked at night"}, 40, 60, 20},
                               {"", {"Emergency", "exit"}, 400, 180, 20}});
  c.translation = translationOf(c.drawn.page, {{"p1-b1-par1", "Держите дверь закрытой,"},
                                               {"p1-b1-par2", "и запертой ночью"},
                                               {"p1-b1-par3", "Выход"}});
  return c;
}

TEST(PrepareTest, RulesOfEachPlannedBlock) {
  continuedPage c = makeContinued();
  const ocr::OCRPage& page = c.drawn.page;
  ASSERT_TRUE(detachedPaddleContinuation(page.Paragraphs, 1));

  // Detached continuations are looked for only behind a recogniser named like "paddle".
  const struct {
    std::string backend;
    bool detached;
  } backends[] = {{"paddleocr", true},
                  {"PaddleOCR-v5", true},
                  {"PADDLE", true},
                  {"tesseract", false},
                  {"", false}};
  auto renderer = testing::testRenderer();
  for (const auto& row : backends) {
    ocr::OCRPage named = page;
    named.Diagnostics.Backend = row.backend;
    auto planned = renderer->Prepare(kCtx, c.drawn.picture, named, c.translation);
    ASSERT_TRUE(planned.ok()) << planned.error().Message();
    expectPlanInvariants(*planned, named);
    ASSERT_EQ(planned->Blocks.size(), 3u) << row.backend;
    EXPECT_FALSE(planned->Blocks[0].DetachedContinuation) << row.backend;
    EXPECT_EQ(planned->Blocks[1].DetachedContinuation, row.detached) << row.backend;
    EXPECT_EQ(planned->LayoutDiagnostics.DetachedContinuations, row.detached ? 1 : 0)
        << row.backend;
  }

  auto planned = renderer->Prepare(kCtx, c.drawn.picture, page, c.translation);
  ASSERT_TRUE(planned.ok()) << planned.error().Message();
  const RenderDocument& d = *planned;
  // The cleanup box grows by its padding unless that reaches into another paragraph's text.
  for (size_t i = 0; i < d.Blocks.size(); ++i) {
    const RenderBlock& b = d.Blocks[i];
    const OCRBox grown = ExpandBox(b.SourceBox, {4, 3}, d.ImageWidth, d.ImageHeight);
    const bool touches = std::any_of(d.Blocks.begin(), d.Blocks.end(), [&](const RenderBlock& o) {
      return o.ID != b.ID && intersectsAny(grown, o.SourceGeometry.Regions);
    });
    EXPECT_EQ(touches, i < 2) << b.ID;  // the two stacked lines lie within the padding
    EXPECT_EQ(b.CleanupBox, touches ? b.SourceBox : grown) << b.ID;
  }
  // The two-line label's one-line translation fits its own box at its own size: a plain fit without
  // risk, cleaned by a solid fill of its flat background.
  const RenderBlock& exit = d.Blocks[2];
  EXPECT_EQ(exit.CleanupMode, "solid");
  EXPECT_TRUE(exit.FallbackReason.empty()) << exit.FallbackReason;
  EXPECT_EQ(exit.ReadabilityRisk, "none");
  EXPECT_TRUE(hasEvent(fateOf(d, exit.ID), {"layout", "fit", "", "normal"}));
  EXPECT_TRUE(hasEvent(fateOf(d, exit.ID), {"render", "ready", "", ""}));

  // "minimum_font_size" is raised for a fit at the configured minimum, not a quarter point above.
  const double size = exit.FontSize;
  for (const double minimum : {size, size - 0.25}) {
    RenderConfig config = DefaultRenderConfig();
    config.MinimumFontSize = minimum;
    auto at = testing::testRenderer(config)->Prepare(kCtx, c.drawn.picture, page, c.translation);
    ASSERT_TRUE(at.ok()) << at.error().Message();
    ASSERT_EQ(at->Blocks.size(), 3u);
    EXPECT_EQ(at->Blocks[2].FontSize, size);
    const bool warned =
        std::any_of(at->Warnings.begin(), at->Warnings.end(), [&](const RenderWarning& w) {
          return w.BlockID == exit.ID && w.Code == "minimum_font_size";
        });
    EXPECT_EQ(warned, minimum == size) << minimum;
    EXPECT_EQ(at->Blocks[2].Warning.find("minimum_font_size") != std::string::npos, minimum == size)
        << minimum;
  }
}

// Lays a picture of drawn text (transparent where nothing was drawn) over another.
void overlay(imaging::RGBAImage& picture, const imaging::RGBAImage& text) {
  for (size_t i = 0; i < text.Pix.size(); i += 4) {
    const float a = static_cast<float>(text.Pix[i + 3]) / 255.0F;
    for (size_t c = 0; c < 3; ++c) {
      const float v = static_cast<float>(text.Pix[i + c]) * a +
                      static_cast<float>(picture.Pix[i + c]) * (1 - a);
      picture.Pix[i + c] = static_cast<uint8_t>(std::lround(v));
    }
  }
}

// A white sign with black capitals under an orange header strip, put up in a photograph of a
// street (testdata/street.png, a crop of a photo montage of Debian's fotoxx-common), read as the
// recogniser reads it: the header word and the first black line one block. The block's
// background ring lies in the street and its text colour comes out as the sign's white; drawn
// as planned, that line would vanish into the sign. Every line is drawn readable among its
// surroundings instead: a contrast of 3 or more against the median of a 16 pixel ring round
// its ink.
TEST(PrepareTest, ASignInAStreetIsDrawnReadable) {
  auto street = imaging::testing::ReadPicture(fs::path(QV_RENDER_GOLDEN) / "street.png");
  ASSERT_TRUE(street.ok()) << street.error().Message();
  imaging::RGBAImage picture = *street;
  const OCRBox sign{26, 40, 64, 76};
  fill(picture, sign, {250, 250, 247, 255});
  fill(picture, {sign.X, sign.Y, sign.Width, 24}, {236, 110, 24, 255});
  fontCache& fonts = testing::sharedFonts();
  testing::syntheticPage header =
      testing::drawPage(fonts, picture.Width(), picture.Height(), {0, 0, 0, 0},
                        {{"", {"EXIT"}, 30, 44, 13, {255, 255, 255, 255}}});
  testing::syntheticPage body =
      testing::drawPage(fonts, picture.Width(), picture.Height(), {0, 0, 0, 0},
                        {{"", {"NO ENTRY"}, 29, 68, 11}, {"", {"STAFF ONLY"}, 29, 96, 9}});
  overlay(picture, header.picture);
  overlay(picture, body.picture);
  ocr::OCRPage page = body.page;
  ocr::OCRParagraph& joined = page.Paragraphs[0];
  joined.Lines.insert(joined.Lines.begin(), header.page.Paragraphs[0].Lines[0]);
  joined.Lines[0].ID = joined.ID + "-l0";
  joined.Text = "EXIT\nKEEP CLEAR";
  joined.Box = ocr::unionBoxes({joined.Lines[0].Box, joined.Lines[1].Box});
  const TranslationDocument translation =
      translationOf(page, {{"p1-b1-par1", "ВЫХОД\nНЕ ЗАГОРАЖИВАТЬ"}, {"p1-b1-par2", "ВСЕГДА"}});

  auto renderer = testing::testRenderer();
  auto planned = renderer->Prepare(kCtx, picture, page, translation);
  ASSERT_TRUE(planned.ok()) << planned.error().Message();
  expectPlanInvariants(*planned, page);
  ASSERT_EQ(planned->Blocks.size(), 2u);
  // The text colour stays as sampled (the sign's white against the street around the block).
  const RenderBlock& first = planned->Blocks[0];
  EXPECT_TRUE(IsNearlyWhite(first.Foreground))
      << int(first.Foreground.R) << "," << int(first.Foreground.G) << ","
      << int(first.Foreground.B);
  EXPECT_LT(Luminance(first.Background), 0.35)
      << int(first.Background.R) << "," << int(first.Background.G) << ","
      << int(first.Background.B);

  imaging::RGBAImage drawn = picture;
  ASSERT_TRUE(renderer->Draw(kCtx, drawn, *planned).ok());
  int lines = 0;
  for (const RenderBlock& b : planned->Blocks) {
    for (const RenderLineLayout& l : b.LineLayouts) {
      const OCRBox ink{l.X, l.BaselineY - b.Ascent, l.Width, b.LineHeight};
      auto ring = SampleBackground(kCtx, drawn, ink, 16, 16, 4096);
      ASSERT_TRUE(ring.ok());
      // The colour the line was drawn in: the darkest or lightest pixel of its ink box.
      RenderColor darkest{255, 255, 255, 255};
      RenderColor lightest{0, 0, 0, 255};
      for (int64_t y = ink.Y; y < boxBottom(ink); ++y) {
        for (int64_t x = ink.X; x < boxRight(ink); ++x) {
          const uint8_t* p = drawn.At(static_cast<int>(x), static_cast<int>(y));
          const RenderColor c{p[0], p[1], p[2], 255};
          darkest = Luminance(c) < Luminance(darkest) ? c : darkest;
          lightest = Luminance(c) > Luminance(lightest) ? c : lightest;
        }
      }
      const double contrast =
          std::max(ContrastRatio(darkest, ring->Color), ContrastRatio(lightest, ring->Color));
      EXPECT_GE(contrast, 3) << b.ID << " " << l.Text;
      ++lines;
    }
  }
  EXPECT_GE(lines, 3);
  fs::create_directories(QV_RENDER_OUTPUT);
  auto png = imaging::EncodePNG(drawn);
  ASSERT_TRUE(png.ok());
  base::testing::WriteFile(fs::path(QV_RENDER_OUTPUT) / "street-sign.png",
                           std::string(png->begin(), png->end()));
}

// One paragraph of lines of one word each, as the recogniser reads a dialog's labels.
ocr::OCRParagraph labelParagraph(int64_t n,
                                 const std::vector<std::pair<std::string, OCRBox>>& lines) {
  ocr::OCRParagraph paragraph;
  paragraph.ID = fmt::format("p1-b{}-par1", n);
  paragraph.Confidence = 95;
  std::vector<OCRBox> boxes;
  for (const auto& [text, box] : lines) {
    ocr::OCRLine line;
    line.ID = fmt::format("{}-l{}", paragraph.ID, paragraph.Lines.size() + 1);
    ocr::OCRWord word;
    word.ID = line.ID + "-w1";
    word.Text = text;
    word.Box = box;
    word.Confidence = 95;
    word.Accepted = word.Detected = word.Recognized = word.TextAccepted = word.CleanupSafe = true;
    word.DetectorConfidence = 90;
    word.RecognizerConfidence = 95;
    word.SemanticStatus = "semantic_source";
    const auto x0 = static_cast<double>(box.X);
    const auto y0 = static_cast<double>(box.Y);
    const auto x1 = static_cast<double>(boxRight(box));
    const auto y1 = static_cast<double>(boxBottom(box));
    word.Polygon = {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
    line.Text = text;
    line.Confidence = 95;
    line.Box = box;
    line.Words = {word};
    paragraph.Text += (paragraph.Lines.empty() ? "" : "\n") + text;
    paragraph.Lines.push_back(std::move(line));
    boxes.push_back(box);
  }
  paragraph.Box = ocr::unionBoxes(boxes);
  return paragraph;
}

// The recognition of a dialog whose paragraphs are these labels, numbered in order.
ocr::OCRPage labelPage(const imaging::RGBAImage& picture,
                       const std::vector<std::vector<std::pair<std::string, OCRBox>>>& paragraphs) {
  ocr::OCRPage page;
  page.SchemaVersion = 1;
  page.Image = {picture.Width(), picture.Height(), "image/png"};
  page.Diagnostics.Backend = "paddleocr";
  for (size_t i = 0; i < paragraphs.size(); ++i) {
    page.Paragraphs.push_back(labelParagraph(static_cast<int64_t>(i + 1), paragraphs[i]));
    for (const ocr::OCRLine& line : page.Paragraphs.back().Lines) {
      page.Words.push_back(line.Words[0]);
    }
  }
  return page;
}

// The check boxes and radio buttons of a real GTK dialog, 5 px before their labels, and the
// recogniser's boxes of those labels (some take the control in, some begin in its middle):
// longer translations are set after the controls and never over them, whatever the alignment.
TEST(PrepareTest, TranslationsStayOffTheControlsBesideTheirLabels) {
  using label = std::pair<std::string, OCRBox>;
  const struct {
    const char* picture;
    std::vector<std::vector<label>> paragraphs;
    std::vector<OCRBox> controls;
  } cases[] = {
      {"checkbox.png",
       {{{"Display \"tip of the day\" dialog", {15, 5, 233, 24}}},
        {{"Show splash screen", {34, 33, 149, 21}}},
        {{"Perform account list setup on new file", {27, 58, 275, 22}}},
        {{"Enable horizontal grid lines on table displays", {33, 110, 280, 22}}}},
       {{16, 8, 16, 16}, {16, 34, 16, 16}, {16, 60, 16, 16}, {16, 112, 16, 16}}},
      {"radio.png",
       {{{"Never", {15, 5, 67, 22}}}, {{"For", {16, 37, 49, 21}}}, {{"Forever", {14, 68, 81, 22}}}},
       {{16, 6, 16, 16}, {16, 38, 16, 16}, {16, 70, 16, 16}}},
      // The recogniser may read two choices as the lines of one paragraph.
      {"radio.png",
       {{{"Never", {15, 5, 67, 22}}, {"For", {16, 37, 49, 21}}}},
       {{16, 6, 16, 16}, {16, 38, 16, 16}}},
  };
  for (const auto& c : cases) {
    auto decoded = imaging::testing::ReadPicture(fs::path(QV_RENDER_GOLDEN) / c.picture);
    ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
    const imaging::RGBAImage& picture = *decoded;
    const ocr::OCRPage page = labelPage(picture, c.paragraphs);
    std::map<std::string, std::string> texts;
    for (const ocr::OCRParagraph& paragraph : page.Paragraphs) {
      std::string text;
      for (const ocr::OCRLine& line : paragraph.Lines) {
        text += (text.empty() ? "" : "\n") + ("Garden " + line.Text + " window");
      }
      texts[paragraph.ID] = text;
    }
    auto renderer = testing::testRenderer();
    auto planned = renderer->Prepare(kCtx, picture, page, translationOf(page, texts));
    ASSERT_TRUE(planned.ok()) << planned.error().Message();
    expectPlanInvariants(*planned, page);
    ASSERT_EQ(planned->Blocks.size(), c.paragraphs.size()) << c.picture;
    for (const RenderBlock& b : planned->Blocks) {
      for (const OCRBox& control : c.controls) {
        EXPECT_EQ(boxIntersectionArea(b.TextBox, control), 0) << b.ID << " " << b.SourceText;
        for (const RenderLineLayout& l : b.LineLayouts) {
          const OCRBox line{l.X, l.BaselineY - b.Ascent, l.Width, b.LineHeight};
          EXPECT_EQ(boxIntersectionArea(line, control), 0) << b.ID << " " << l.Text;
        }
      }
    }
  }
}

// The check-box labels of a real GTK dialog (testdata/checkbox.png), one list at one size in
// the source, as the recogniser boxes them, with Spanish translations of different lengths.
// Measured alone, each label gets a size of its own (its box's height and its text's width
// give slightly different estimates), and each translation would be fitted to the largest size
// its box allows. As siblings they are drawn at one size, the largest at which each of them
// fits, and not above it. A translation that fits only far below the others' size (below 0.8
// of their median) leaves the group: it is set alone, reduced from its preferred size with the
// flags and the warning of a reduced block, and the others keep their one size.
TEST(PrepareTest, SiblingLabelsAreDrawnAtOneSize) {
  auto decoded = imaging::testing::ReadPicture(fs::path(QV_RENDER_GOLDEN) / "checkbox.png");
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  const imaging::RGBAImage& picture = *decoded;
  const ocr::OCRPage page = labelPage(
      picture, {{{"Display \"tip of the day\" dialog", {15, 5, 233, 24}}},
                {{"Show splash screen", {34, 33, 149, 21}}},
                {{"Perform account list setup on new file", {27, 58, 275, 22}}},
                {{"Enable horizontal grid lines on table displays", {33, 110, 280, 22}}}});
  const std::vector<std::string> spanish = {
      "Mostrar el diálogo «consejo del día»", "Mostrar la bienvenida",
      "Configurar la lista de cuentas", "Ver líneas de cuadrícula"};
  const std::string tooLong =
      "Activar las líneas horizontales de la cuadrícula en todas las tablas, en todos los "
      "registros abiertos y en cada una de las vistas de informes del libro";
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::set<std::string> alone;  // ids of the blocks that leave the group
  };
  const Case cases[] = {
      {"one group", spanish, {}},
      {"one leaves", {spanish[0], spanish[1], spanish[2], tooLong}, {"p1-b4-par1"}},
  };
  auto renderer = testing::testRenderer();
  for (const Case& c : cases) {
    std::map<std::string, std::string> texts;
    for (size_t i = 0; i < c.texts.size(); ++i) {
      texts[page.Paragraphs[i].ID] = c.texts[i];
    }
    auto planned = renderer->Prepare(kCtx, picture, page, translationOf(page, texts));
    ASSERT_TRUE(planned.ok()) << planned.error().Message();
    expectPlanInvariants(*planned, page);
    ASSERT_EQ(planned->Blocks.size(), page.Paragraphs.size()) << c.name;
    std::set<double> groupSizes;
    double measuredLow = 1e9;
    double measuredHigh = 0;
    for (const RenderBlock& b : planned->Blocks) {
      const FontStyleEstimate& e = b.FontEstimate;
      const double measured = e.InitialFontSize > 0 ? e.InitialFontSize : e.FontSize;
      measuredLow = std::min(measuredLow, measured);
      measuredHigh = std::max(measuredHigh, measured);
      if (c.alone.count(b.ID) > 0) {
        continue;
      }
      groupSizes.insert(b.FontSize);
      // Set at the group's size from the start: not reduced, no larger.
      EXPECT_EQ(b.PreferredFontSize, b.FontSize) << c.name << " " << b.ID;
      EXPECT_FALSE(b.FontReduced) << c.name << " " << b.ID;
    }
    // The labels measured alone differ; drawn, the group has one size.
    EXPECT_GT(measuredHigh, measuredLow) << c.name;
    ASSERT_EQ(groupSizes.size(), 1u) << c.name;
    const double groupSize = *groupSizes.begin();
    for (const RenderBlock& b : planned->Blocks) {
      if (c.alone.count(b.ID) == 0) {
        continue;
      }
      EXPECT_LT(b.FontSize, 0.8 * groupSize) << c.name << " " << b.ID;
      EXPECT_TRUE(b.FontReduced) << b.ID;
      EXPECT_TRUE(b.EmergencyShrink) << b.ID;
      EXPECT_NE(b.FallbackReason.find("emergency_font_reduction"), std::string::npos)
          << b.FallbackReason;
      EXPECT_NE(b.Warning.find("font_size_below_preferred_range"), std::string::npos) << b.Warning;
      EXPECT_EQ(b.PreferredFontSize, b.FontEstimate.FontSize) << b.ID;
    }
  }
}

// A bullet list of a real dialog (testdata/bullets.png), one size in the source, as the
// recogniser boxes it: line boxes 15 to 18 px high, 1 to 3 px apart, so that only the lowest
// line's box may grow. With the text paddings the lines boxed 15 px high hold the translation
// only at 8.5 points, two thirds of the size at which it fills its row; measured at the group's
// preferred size, their boxes do not even grow (the room below is measured with that size's
// line step). As siblings every line is drawn at one size, the size at which the text fills its
// row: the lines whose boxes are too tight for the paddings are set without them, inside their
// own source boxes, none reduced and none over another's line.
TEST(PrepareTest, SiblingsBoxedCloseTogetherKeepTheirGroupSize) {
  auto decoded = imaging::testing::ReadPicture(fs::path(QV_RENDER_GOLDEN) / "bullets.png");
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  const imaging::RGBAImage& picture = *decoded;
  const ocr::OCRPage page =
      labelPage(picture, {{{"Initial indexing may need considerable time", {24, 6, 345, 18}}},
                          {{"Subsequent startups will be fast", {32, 25, 251, 15}}},
                          {{"Full functionality will be available", {25, 42, 265, 16}}},
                          {{"Thumbnail galleries will be fast", {25, 61, 248, 15}}}});
  const std::vector<std::string> spanish = {
      "La indexación inicial puede tardar", "Los inicios siguientes serán rápidos",
      "Todas las funciones disponibles", "Las miniaturas serán rápidas"};
  std::map<std::string, std::string> texts;
  for (size_t i = 0; i < page.Paragraphs.size(); ++i) {
    texts[page.Paragraphs[i].ID] = spanish[i];
  }
  auto renderer = testing::testRenderer();
  auto planned = renderer->Prepare(kCtx, picture, page, translationOf(page, texts));
  ASSERT_TRUE(planned.ok()) << planned.error().Message();
  expectPlanInvariants(*planned, page);
  ASSERT_EQ(planned->Blocks.size(), page.Paragraphs.size());
  std::set<double> sizes;
  for (const RenderBlock& b : planned->Blocks) {
    sizes.insert(b.FontSize);
    EXPECT_EQ(b.PreferredFontSize, b.FontSize) << b.ID;
    EXPECT_FALSE(b.FontReduced) << b.ID << " " << b.FallbackReason;
    EXPECT_FALSE(b.EmergencyShrink) << b.ID;
    EXPECT_TRUE(b.Warning.empty()) << b.ID << " " << b.Warning;
    // The lines stay on their own rows: inside the source box where it cannot grow.
    for (const RenderLineLayout& l : b.LineLayouts) {
      const int64_t top = l.BaselineY - b.Ascent;
      EXPECT_GE(top, b.SourceBox.Y - 1) << b.ID;
      if (b.ID != "p1-b4-par1") {
        EXPECT_LE(top + b.LineHeight, boxBottom(b.SourceBox) + 1) << b.ID;
      }
    }
  }
  ASSERT_EQ(sizes.size(), 1u);
  // Not the size that the 15 px boxes allow with the paddings.
  EXPECT_GE(*sizes.begin(), 11.0);
}

// A notice put up in a photograph of a street (testdata/street.png, a crop of a photo montage
// of Debian's fotoxx-common): a red header strip with "NOTICE" in white over a white panel with
// "DOUBLE" and "PARKING" in dark red, the first word of the panel a few pixels under the strip,
// each word a block. The 16 pixel ring round "DOUBLE" lies mostly in the strip and the street;
// its median is a dark red blend that the word does not stand on, and with the strip's rows in
// it the block went to the fill as a varied surround, which blended the strip's red into the
// panel where the word was. The block takes the panel's white it stands on, with the variance
// of the panel, so it is filled solid; the header's word likewise takes the strip's red, and
// the last word the panel's white with the panel's variance.
struct streetNotice {
  imaging::RGBAImage picture;
  ocr::OCRPage page;
  OCRBox panel;
};

streetNotice makeStreetNotice() {
  auto street = imaging::testing::ReadPicture(fs::path(QV_RENDER_GOLDEN) / "street.png");
  EXPECT_TRUE(street.ok()) << street.error().Message();
  streetNotice n{*street, {}, {20, 58, 84, 52}};
  const OCRBox header{20, 30, 84, 28};
  fill(n.picture, n.panel, {248, 248, 244, 255});
  fill(n.picture, header, {176, 28, 36, 255});
  fontCache& fonts = testing::sharedFonts();
  testing::syntheticPage heading =
      testing::drawPage(fonts, n.picture.Width(), n.picture.Height(), {0, 0, 0, 0},
                        {{"", {"NOTICE"}, 30, 36, 15, {255, 255, 255, 255}}});
  testing::syntheticPage body =
      testing::drawPage(fonts, n.picture.Width(), n.picture.Height(), {0, 0, 0, 0},
                        {{"", {"DOUBLE"}, 26, 61, 16, {150, 22, 30, 255}},
                         {"", {"PARKING"}, 26, 86, 13, {150, 22, 30, 255}}});
  overlay(n.picture, heading.picture);
  overlay(n.picture, body.picture);
  n.page = heading.page;
  for (ocr::OCRParagraph p : body.page.Paragraphs) {
    p.ID = "p1-b1-par" + std::to_string(n.page.Paragraphs.size() + 1);
    for (ocr::OCRLine& l : p.Lines) {
      l.ID = p.ID + "-l1";
    }
    n.page.Words.insert(n.page.Words.end(), p.Lines[0].Words.begin(), p.Lines[0].Words.end());
    n.page.Paragraphs.push_back(p);
  }
  return n;
}

TEST(PrepareTest, AWordUnderAColouredHeaderTakesThePanelItStandsOn) {
  const streetNotice n = makeStreetNotice();
  const OCRBox word = n.page.Paragraphs[1].Box;
  const OCRBox cleanup = ExpandBox(word, {4, 3}, n.picture.Width(), n.picture.Height());
  auto ring = SampleBackground(kCtx, n.picture, cleanup, 16, 16, 4096);
  ASSERT_TRUE(ring.ok());
  {
    fs::create_directories(QV_RENDER_OUTPUT);
    auto png = imaging::EncodePNG(n.picture);
    ASSERT_TRUE(png.ok());
    base::testing::WriteFile(fs::path(QV_RENDER_OUTPUT) / "street-notice.png",
                             std::string(png->begin(), png->end()));
  }
  // The ring alone: a colour of neither the strip nor the panel, from a varied surround.
  EXPECT_GT(colorDistance(ring->Color, {248, 248, 244, 255}), 0.1)
      << int(ring->Color.R) << "," << int(ring->Color.G) << "," << int(ring->Color.B);
  EXPECT_GT(ring->Variance, 25);

  auto renderer = testing::testRenderer();
  auto planned = renderer->Prepare(kCtx, n.picture, n.page,
                                   translationOf(n.page, {{"p1-b1-par1", "AVISO"},
                                                          {"p1-b1-par2", "DOBLE"},
                                                          {"p1-b1-par3", "ESTACIONAMIENTO"}}));
  ASSERT_TRUE(planned.ok()) << planned.error().Message();
  expectPlanInvariants(*planned, n.page);
  ASSERT_EQ(planned->Blocks.size(), 3u);
  for (const RenderBlock& b : planned->Blocks) {
    SCOPED_TRACE(b.SourceText);
    const bool heading = b.SourceText == "NOTICE";
    const RenderColor surface =
        heading ? RenderColor{176, 28, 36, 255} : RenderColor{248, 248, 244, 255};
    EXPECT_LE(colorDistance(b.Background, surface), 0.03)
        << int(b.Background.R) << "," << int(b.Background.G) << "," << int(b.Background.B);
    // "PARKING"'s ring has the panel's white as its colour, but the street below the panel
    // gave it the variance of a varied surround.
    EXPECT_EQ(b.CleanupMode, "solid");
  }
}

// Random crowded pages, some framed, with translations longer than their sources: every plan
// keeps the invariants, also the blocks set by the locality fallback.
TEST(PrepareTest, RandomPagesKeepTheInvariants) {
  const std::vector<std::string> english = {"Open", "File",   "Save", "settings", "Exit",  "door",
                                            "Keep", "closed", "at",   "all",      "times", "Print",
                                            "Help", "window", "OK",   "Cancel",   "staff", "only"};
  const std::vector<std::string> russian = {
      "Открыть", "Файл",     "Сохранить", "настройки", "Выход",   "дверь",
      "Держите", "закрытой", "всегда",    "Печать",    "Справка", "окно",
      "Отмена",  "только",   "для",       "персонала", "запасный"};
  std::mt19937 random(23);
  auto pick = [&](const std::vector<std::string>& words, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      text += (i > 0 ? " " : "") + words[random() % words.size()];
    }
    return text;
  };
  auto renderer = testing::testRenderer();
  int blocks = 0;
  int locality = 0;
  for (int round = 0; round < 24; ++round) {
    const int width = 120 + static_cast<int>(random() % 400);
    const int height = 90 + static_cast<int>(random() % 300);
    std::vector<testing::pageParagraph> paragraphs;
    std::map<std::string, std::string> texts;
    const int count = 2 + static_cast<int>(random() % 8);
    for (int p = 0; p < count; ++p) {
      testing::pageParagraph paragraph;
      paragraph.size = 9 + static_cast<double>(random() % 16);
      const int lines = 1 + static_cast<int>(random() % 2);
      for (int l = 0; l < lines; ++l) {
        paragraph.lines.push_back(pick(english, 1 + static_cast<int>(random() % 3)));
      }
      paragraph.x = static_cast<int64_t>(random() % static_cast<unsigned>(width * 3 / 4));
      paragraph.y = static_cast<int64_t>(random() % static_cast<unsigned>(height * 3 / 4));
      paragraphs.push_back(paragraph);
      texts["p1-b1-par" + std::to_string(p + 1)] =
          pick(russian, 2 + static_cast<int>(random() % 4));
    }
    testing::syntheticPage drawn =
        testing::drawPage(testing::sharedFonts(), width, height, {250, 250, 250, 255}, paragraphs);
    // A frame round some paragraphs makes a container they must stay inside.
    if (round % 2 == 0 && !drawn.page.Paragraphs.empty()) {
      const OCRBox around = ExpandBox(drawn.page.Paragraphs[0].Box, {6, 4}, width, height);
      frame(drawn.picture, around, {40, 40, 40, 255});
    }
    const TranslationDocument translation = translationOf(drawn.page, texts);
    auto planned = renderer->Prepare(kCtx, drawn.picture, drawn.page, translation);
    ASSERT_TRUE(planned.ok()) << planned.error().Message();
    SCOPED_TRACE(round);
    expectPlanInvariants(*planned, drawn.page);
    for (const RenderBlock& b : planned->Blocks) {
      ++blocks;
      locality += b.FallbackReason.rfind("local_", 0) == 0 ? 1 : 0;
    }
  }
  // The pages are crowded enough for the locality fallback to set some of the blocks.
  EXPECT_GT(blocks, 40);
  EXPECT_GT(locality, 5);
}

// Font sizes the settings accept, however large, plan a page in bounded time and memory: the
// size searches always move on, end at the largest face, and stop when the job is cancelled.
TEST(PrepareTest, AnyFontSizeRangePlans) {
  continuedPage c = makeContinued();
  const struct {
    double minimum;
    double maximum;
  } ranges[] = {{1e20, 1e20}, {1e17, 1e17}, {1e17, 1e20}, {4503599627370496.0, 4503599627370497.0},
                {7, 7},       {0.25, 1}};
  for (const auto& row : ranges) {
    RenderConfig config = DefaultRenderConfig();
    config.MinimumFontSize = row.minimum;
    config.MaximumFontSize = row.maximum;
    auto renderer = testing::testRenderer(config);
    auto planned = renderer->Prepare(kCtx, c.drawn.picture, c.drawn.page, c.translation);
    ASSERT_TRUE(planned.ok()) << row.minimum << " " << planned.error().Message();
    expectPlanInvariants(*planned, c.drawn.page);
    EXPECT_LE(renderer->fonts().size(), maximumCachedFaces);
    imaging::RGBAImage drawn = c.drawn.picture;
    EXPECT_TRUE(renderer->Draw(kCtx, drawn, *planned).ok()) << row.minimum;
  }

  // A range of thousands of sizes keeps the cache bounded.
  RenderConfig wide = DefaultRenderConfig();
  wide.MaximumFontSize = 400;
  auto renderer = testing::testRenderer(wide);
  auto planned = renderer->Prepare(kCtx, c.drawn.picture, c.drawn.page, c.translation);
  ASSERT_TRUE(planned.ok()) << planned.error().Message();
  EXPECT_EQ(renderer->fonts().size(), maximumCachedFaces);

  // A range that would take hours is given up when the job is cancelled.
  RenderConfig endless = DefaultRenderConfig();
  endless.MaximumFontSize = 1e17;
  auto slow = testing::testRenderer(endless);
  const base::Context soon = base::Context::WithTimeout(kCtx, std::chrono::milliseconds(300));
  auto cancelled = slow->Prepare(soon, c.drawn.picture, c.drawn.page, c.translation);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_FALSE(IsFontError(cancelled.error())) << cancelled.error().Message();
  EXPECT_LE(slow->fonts().size(), maximumCachedFaces);
}

TEST(PrepareTest, TextsTheFontCannotSetOrMeasure) {
  auto renderer = testing::testRenderer();
  fontCache& fonts = testing::sharedFonts();
  testing::syntheticPage p =
      testing::drawPage(fonts, 600, 300, {250, 250, 250, 255},
                        {{"", {"Hello there"}, 40, 40, 20}, {"", {"Good morning"}, 40, 150, 20}});
  // A Greek translation cannot be set; one with invalid UTF-8 is set with replacement
  // characters, its widths held at their limits instead of overflowing.
  TranslationDocument t = translationOf(
      p.page, {{"p1-b1-par1", "Καλημέρα"}, {"p1-b1-par2", "Доброе \xff\xfe утро \xc3"}});
  auto planned = renderer->Prepare(kCtx, p.picture, p.page, t);
  ASSERT_TRUE(planned.ok()) << planned.error().Message();
  ASSERT_FALSE(planned->SkippedBlocks.empty());
  EXPECT_EQ(planned->SkippedBlocks[0].Reason, "unsupported_script_or_glyph");
  expectPlanInvariants(*planned, p.page);
  ASSERT_EQ(planned->Blocks.size(), 1u);
  for (const std::string& line : planned->Blocks[0].Lines) {
    EXPECT_TRUE(base::IsValidUTF8(line));
  }
  EXPECT_LT(planned->Blocks[0].TextWidth, 600);
}

}  // namespace
}  // namespace quorvanta::render
