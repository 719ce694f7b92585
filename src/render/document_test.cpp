/*
 * Fixes the JSON form of the two document types by marshalling values built by hand and comparing
 * the whole text with golden files. The fixtures are plain data, with no picture, font or network
 * behind them, so a difference comes from the marshalling, the helpers that record block fates, or
 * the fixture itself. Related entries share IDs and copied values, which keeps each filled
 * document consistent. Changing a fixture value means writing the golden files again.
 */
#include "render/document.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/testing/files.h"
#include "render/translation_document.h"

namespace quorvanta::render {
namespace {

// Compares with a file of testdata/; QV_UPDATE_GOLDEN=1 writes the file instead.
void expectGolden(const std::string& name, const std::string& text) {
  const std::filesystem::path path = std::filesystem::path(QV_RENDER_GOLDEN) / name;
  // Only the presence of the variable counts, so an empty value or 0 also switches to writing.
  // Such a run compares nothing and its golden checks cannot fail.
  if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) {
    base::testing::WriteFile(path, text);
    return;
  }
  // A mismatch does not end the test, so a test with two golden files still reports on the second.
  EXPECT_EQ(text, base::testing::ReadFile(path)) << name;
}

// The document a picture without drawable blocks gets.
RenderDocument startedDocument() {
  RenderDocument d;
  d.SchemaVersion = 1;
  d.SourceFile = "scan.png";
  d.ImageWidth = 800;
  d.ImageHeight = 600;
  // The last two numbers agree with the sizes before them: 800 / 400 = 2 and 600 / 300 = 2.
  d.Transform = {800, 600, 400, 300, 2, 2};
  return d;
}

TEST(RenderDocumentTest, EmptyDocumentJSON) {
  RenderDocument d = startedDocument();
  expectGolden("empty.render.json", MarshalRenderDocument(d));
}

TEST(RenderDocumentTest, FilledDocumentJSON) {
  RenderDocument d = startedDocument();
  d.OCRBackend = "paddleocr";
  // Kept as a variable because the block below copies its ID, type, bounds and other fields, and
  // the two must agree.
  StructuralParent parent{"local_text_region-10-20-300-80",
                          "local_text_region",
                          {10, 20, 300, 80},
                          "source_text_cluster",
                          0,
                          "",
                          {10, 20, 300, 80}};
  d.StructuralParents = {parent};
  // The boxes fit together: the words span 40 to 130 and 140 to 240, which gives the outer box its
  // x of 40 and width of 200.
  SourceTextGeometry geometry{"p1-b1-par1",
                              {40, 50, 200, 24},
                              {{40, 50, 90, 24}, {140, 50, 100, 24}},
                              {{40, 50, 200, 24}},
                              {{{{40, 50}, {130, 50}, {130, 74}, {40, 74}}}},
                              "word"};
  // The second geometry has an ID and nothing else, which pins how empty lists, boxes and strings
  // are written.
  d.SourceGeometries = {geometry, SourceTextGeometry{"p1-b1-par2", {}, {}, {}, {}, ""}};
  d.Collisions = {
      {"p1-b1-par1", "p1-b1-par2", {50, 55, 10, 5}, 0.25, 0.125, "aabb_only", "kept_both"}};

  RenderBlock b;
  b.ID = "p1-b1-par1";
  // The characters <, > and & are ones that JSON writers may escape, so the golden file fixes the
  // choice made here.
  b.SourceText = "Keep <out> & away";
  b.TranslatedText = "Не подходить";
  b.SourceBox = {40, 50, 200, 24};
  b.SourcePolygon = {{{40, 50}, {130, 50}, {130, 74}, {40, 74}}};
  b.SourceGeometry = geometry;
  // The source box grown by 4 pixels at the left and right and 3 above and below: 40 - 4 = 36, 200
  // + 8 = 208, 50 - 3 = 47, 24 + 6 = 30.
  b.CleanupBox = {36, 47, 208, 30};
  b.CleanupRegions = {{"word", {40, 50, 90, 24}, 24}};
  b.TextBox = {40, 50, 200, 24};
  b.StructuralParentID = parent.ID;
  b.StructuralParentType = parent.Type;
  b.StructuralParentBounds = parent.Bounds;
  b.StructuralParentDetection = parent.Detection;
  b.MaximumLocalExpansion = parent.MaximumLocalExpansion;
  b.ReadabilityRisk = "low";
  b.SourceWords = {{"Keep", {40, 50, 90, 24}}};
  b.SourceLines = {{"p1-b1-par1-l1", "Keep <out> & away", {40, 50, 200, 24}, 200, 24}};
  b.SourceLineHeights = {24};
  b.SourceLineWidths = {200};
  b.FontEstimate = {"regular",
                    20.25,
                    24,
                    true,
                    "local_line_geometry_outlier",
                    0,
                    0.812,
                    {{"p1-b1-par1-l1", "Keep <out> & away", 24, 200, 21.5, 20.5, 0.057, 0.77}}};
  b.Background = {250, 250, 245, 255};
  b.Foreground = {20, 20, 20, 255};
  b.CleanupMode = std::string(cleanupModeSolid);
  b.CleanupSafe = true;
  b.CleanupSafetyKnown = true;
  // The four sizes keep the order minimum, chosen, preferred, maximum, and the ratio set further
  // down follows from them: 17.5 / 20.25 is about 0.864.
  b.FontSize = 17.5;
  b.PreferredFontSize = 20.25;
  b.MinimumFontSize = 17.25;
  b.MaximumFontSize = 21.25;
  b.LineSpacing = 1.15;
  b.Lines = {"Не подходить"};
  b.LineLayouts = {{"Не подходить", 42, 67, 118}};
  b.SourceLineCount = 1;
  b.LineHeight = 21;
  b.LineStep = 24;
  b.Ascent = 17;
  b.TextWidth = 118;
  b.TextHeight = 21;
  b.TranslatedLineCount = 1;
  b.Alignment = "left";
  b.VerticalAlign = "middle";
  b.FontReduced = true;
  b.LayoutScore = 16.421;
  b.FontReductionRatio = 0.864;
  b.VisualRiskSeverity = "low";
  b.FallbackReason = "font_reduced";
  b.Status = std::string(blockStatusRenderable);
  b.Warning = "minimum_font_size,font_size_below_preferred_range";
  d.Blocks = {b};

  SkippedRenderBlock dup;
  dup.ID = "p1-b1-par2";
  dup.Stage = "deduplication";
  dup.Reason = "duplicate_ocr_detection";
  dup.SourceText = "Keep out";
  dup.OCRConfidence = 91.5;
  dup.SourceBox = {42, 51, 198, 23};
  dup.TranslationText = "Не подходить";
  dup.ConflictingBlockID = "p1-b1-par1";
  dup.DuplicateOf = "p1-b1-par1";
  dup.ParagraphOverlapRatio = 0.97;
  dup.TextRegionOverlapRatio = 0.9;
  dup.CollisionClass = "duplicate";
  dup.Decision = "skipped";
  d.DeduplicatedBlocks = {dup};
  // Sets three fields and leaves the rest at their defaults, in contrast to the nearly full entry
  // above.
  SkippedRenderBlock unknown;
  unknown.ID = "stray";
  unknown.Stage = "layout";
  unknown.Reason = "unknown_block_id";
  d.SkippedBlocks = {unknown};
  d.Warnings = {{"minimum_font_size", "p1-b1-par1"}, {"cleanup_unsafe", ""}};
  // The calls for the two IDs are interleaved, so the helper has to find an existing record again:
  // four events must end up in two fates.
  appendBlockFate(d, "p1-b1-par1", {"ocr", "grouped", "", "paddleocr"});
  appendBlockFate(d, "p1-b1-par2", {"ocr", "grouped", "", "paddleocr"});
  appendBlockFate(d, "p1-b1-par1", {"render", "ready", "", ""});
  appendBlockFate(d, "p1-b1-par2",
                  {"deduplication", "deduplicated", "duplicate_ocr_detection", "p1-b1-par1"});
  setBlockDuplicateOf(d, "p1-b1-par2", "p1-b1-par1");
  // An ID without a fate must not gain one, which the count of two below confirms.
  setBlockDuplicateOf(d, "nobody", "p1-b1-par1");
  // Must stop the test on failure, since the next line indexes the list.
  ASSERT_EQ(d.BlockFates.size(), 2u);
  EXPECT_EQ(d.BlockFates[0].Events.size(), 2u);
  // These counters are set by hand, not counted from the lists above.
  d.PipelineMetrics.RenderedBlocks = 1;
  d.PipelineMetrics.TranslatedUniqueBlocks = 2;
  d.PipelineMetrics.DeduplicatedBlocks = 1;
  d.LayoutDiagnostics.RenderableBlocks = 1;
  d.LayoutDiagnostics.MaximumExpansionRatio = 0.5;
  d.CleanupDiagnostics.SafeBlocks = 1;
  d.CleanupDiagnostics.FailedRenderedBlocks = 1;
  expectGolden("filled.render.json", MarshalRenderDocument(d));
}

TEST(TranslationDocumentTest, EmptyAndFilledJSON) {
  TranslationDocument none{1, "scan.png", "auto", "ru", "no_text", {}, ""};
  expectGolden("empty.translation.json", MarshalTranslationDocument(none));

  TranslationDocument filled{1, "scan.png", "en", "ru", "partial", {}, "translation failed"};
  // The second part has an empty translation although the block's status is "translated", so both
  // forms of a part appear.
  TranslatedBlock split{
      "p1-b1-par1",
      "Keep <out> & away",
      "Не подходить",
      91.25,
      {10, 20, 300, 40},
      "translated",
      {{"p1-b1-par1-part-1", "Keep out", "Не подходить"}, {"p1-b1-par1-part-2", "& away", ""}}};
  // Pairs a whole-number 77 with the 91.25 above, and has no translation and no parts.
  TranslatedBlock failed{"p1-b1-par2", "Exit", "", 77, {10, 80, 60, 20}, "failed", {}};
  filled.Blocks = {split, failed};
  expectGolden("filled.translation.json", MarshalTranslationDocument(filled));
}

}  // namespace
}  // namespace quorvanta::render
