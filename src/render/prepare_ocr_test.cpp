// Planning a picture read by the real OCR models: only what every plan must keep is checked.
#include <gtest/gtest.h>

#include <set>

#include "imaging/codec.h"
#include "ocr/engine.h"
#include "render/metrics.h"
#include "render/renderer.h"
#include "render/testing/fixtures.h"
#include "render/testing/page.h"
#include "translation/image.h"

namespace quorvanta::render {
namespace {

// Runs one drawn sign through the whole planning path: the picture is encoded to PNG, read by the
// engine, paired paragraph by paragraph with Russian text, and handed to Prepare. The recognised
// page feeds both the translation and the final checks, so paragraph IDs tie the stages together.
// What the models read may vary, so the checks cover box geometry and the accounting of
// paragraphs, not exact wording or positions.
TEST(PrepareOCRTest, PlansWhatTheRecogniserRead) {
  testing::syntheticPage drawn =
      testing::drawPage(testing::sharedFonts(), 900, 520, {250, 250, 248, 255},
                        {
                            {"", {"FIRE EXTINGUISHER"}, 60, 40, 34},
                            {"", {"Pull the pin and aim", "at the base of the fire"}, 60, 140, 22},
                            {"", {"Call the service desk"}, 520, 150, 20},
                            {"", {"Room 214"}, 520, 330, 24},
                            {"", {"Keep the area clear", "at all times"}, 60, 330, 22},
                        });
  auto png = imaging::EncodePNG(drawn.picture);
  ASSERT_TRUE(png.ok());
  auto image = translation::ValidateImageData(*png, "image/png");
  ASSERT_TRUE(image.ok()) << image.error().Message();
  auto engine = ocr::PaddleEngine::NewPaddleEngine(QV_APP_DIR, std::chrono::seconds(0), nullptr);
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  auto page = (*engine)->RecognizeStructured(base::Context::Background(), *image, "en");
  ASSERT_TRUE(page.ok()) << page.error().Message();
  // Five text areas are drawn, but the engine decides how lines group into paragraphs, so a lower
  // bound is checked instead of an exact count.
  ASSERT_GE(page->Paragraphs.size(), 3u);
  EXPECT_TRUE((*engine)->Close().ok());

  TranslationDocument translation;
  translation.SchemaVersion = 1;
  translation.SourceFile = "extinguisher.png";
  translation.Status = "translated";
  const std::vector<std::string> russian = {"ОГНЕТУШИТЕЛЬ", "Выдерните чеку и направьте на огонь",
                                            "Позвоните в службу поддержки", "Комната 214",
                                            "Не загромождайте проход"};
  for (size_t i = 0; i < page->Paragraphs.size(); ++i) {
    const ocr::OCRParagraph& p = page->Paragraphs[i];
    TranslatedBlock b;
    b.ID = p.ID;
    b.SourceText = p.Text;
    // The modulo keeps the index valid when more than five paragraphs are found: the sixth (i = 5)
    // takes the first string again. Strings go by position, so one need not translate the text it
    // is paired with.
    b.TranslatedText = russian[i % russian.size()];
    b.Confidence = p.Confidence;
    b.Box = p.Box;
    b.Status = "translated";
    translation.Blocks.push_back(b);
  }

  auto renderer = testing::testRenderer();
  auto planned = renderer->Prepare(base::Context::Background(), drawn.picture, *page, translation);
  ASSERT_TRUE(planned.ok()) << planned.error().Message();
  const RenderDocument& d = *planned;
  EXPECT_EQ(d.OCRBackend, page->Diagnostics.Backend);
  EXPECT_FALSE(d.Blocks.empty());
  std::set<std::string> accounted;
  for (size_t i = 0; i < d.Blocks.size(); ++i) {
    const RenderBlock& b = d.Blocks[i];
    // Clamping leaves a box unchanged only when it already lies within the picture.
    EXPECT_EQ(ClampBox(b.TextBox, d.ImageWidth, d.ImageHeight), b.TextBox) << b.ID;
    EXPECT_FALSE(boxEmpty(b.TextBox)) << b.ID;
    // Comparing with earlier blocks only tests each pair once. Boxes may touch, since a shared
    // edge has no area: one spanning x 0 to 100 and another starting at 100 pass.
    for (size_t j = 0; j < i; ++j) {
      EXPECT_EQ(boxIntersectionArea(b.TextBox, d.Blocks[j].TextBox), 0)
          << b.ID << " and " << d.Blocks[j].ID;
    }
    accounted.insert(b.ID);
  }
  for (const auto* list : {&d.SkippedBlocks, &d.DeduplicatedBlocks}) {
    for (const SkippedRenderBlock& s : *list) {
      EXPECT_FALSE(s.Reason.empty()) << s.ID;
      accounted.insert(s.ID);
    }
  }
  for (const ocr::OCRParagraph& p : page->Paragraphs) {
    // A set counts an ID as 0 or 1, so 1 means the paragraph was drawn, skipped or deduplicated,
    // and 0 means the plan lost it without a record.
    EXPECT_EQ(accounted.count(p.ID), 1u) << p.ID;
  }
  EXPECT_TRUE(validatePipelineMetrics(d.PipelineMetrics).ok());
}

}  // namespace
}  // namespace quorvanta::render
