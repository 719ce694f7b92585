/*
 * Runs the cleanup pass on drawn pages and stored pictures, then checks the pixels it changed
 * against what it reports about them. Builders draw lettering, plan blocks over it and wrap them
 * in a document whose metrics already balance; Clean then gets that document with an engine that
 * repaints, fails, cancels or echoes its input. The final cleanup mask is the common yardstick:
 * pixels outside it must equal the source, and the statistics must equal counts taken from the
 * masks. Fates and warnings are compared in order, because a later event overrules an earlier one.
 * The last tests call the region, lettering, warning and fill helpers directly.
 */
#include "cleanup/cleanup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/files.h"
#include "cleanup/mask.h"
#include "cleanup/regions.h"
#include "cleanup/testing/lettering.h"
#include "imaging/codec.h"
#include "imaging/testing/pictures.h"
#include "render/color.h"
#include "render/geometry.h"

namespace quorvanta::cleanup {
namespace {

namespace fs = std::filesystem;
using imaging::GrayImage;
using imaging::Rect;
using imaging::RGBAImage;
using render::RenderBlock;
using render::RenderDocument;
using testing::drawnText;
using testing::plannedBlock;
using testing::rgba;

// A program folder with the real ONNX Runtime library and one stand-in LaMa model.
class programDir {
 public:
  // Builds the folder layout that NewEngine is pointed at: the runtime library is linked, the
  // model is copied under the name ModelPath gives. Both parent folders are created first, since
  // neither create_symlink nor copy_file makes missing parents.
  explicit programDir(const std::string& model) : dir_("qv-cleanup") {
    fs::create_directories(dir_.path() / "runtime" / "onnx");
    fs::create_symlink(QV_ONNXRUNTIME_LIBRARY, dir_.path() / "runtime/onnx/libonnxruntime.so");
    fs::create_directories(dir_.path() / "bin" / "inpaint");
    // copy_file without options refuses an existing target, so a test that wants another model in
    // this folder has to remove this one first.
    fs::copy_file(fs::path(QV_INPAINT_TESTDATA) / model, inpaint::ModelPath(dir_.path()));
  }
  [[nodiscard]] std::string path() const { return dir_.path().string(); }

 private:
  base::testing::TempDir dir_;
};

// Loads the named test model through the real NewEngine. Returns null after recording a failure,
// so a caller must check the pointer before it passes *engine on.
std::unique_ptr<inpaint::Engine> standInEngine(const std::string& model) {
  // The folder object ends with this function, while the engine it was loaded from lives on in the
  // caller.
  programDir dir(model);
  auto engine = inpaint::NewEngine(dir.path());
  if (!engine.ok()) {
    // ASSERT macros return without a value and so cannot be used in a function that returns one;
    // the failure is recorded and null is handed back instead.
    ADD_FAILURE() << engine.error().Message();
    return nullptr;
  }
  // The engine is held by a unique_ptr, so it has to be moved out of the result; it cannot be
  // copied.
  return std::move(engine).value();
}

// An engine for blocks that never reach inpainting, or whose calls end the job.
class unusedEngine : public inpaint::Engine {
 public:
  base::Status Close() override { return base::Ok(); }
  // Always fails, and with an ordinary inference message even when it has just cancelled the
  // context. A caller that passed this error on, or took it for one block's failure, would
  // therefore differ visibly from one that looks at the context.
  base::Result<inpaint::Result> Inpaint(const base::Context& ctx, const RGBAImage& source,
                                        const GrayImage& mask) override {
    calls++;
    if (cancel) {
      cancel->Cancel();
    }
    return base::Error("run LaMa inference: terminated");
  }
  // Stays 0 as long as the model is not reached, which the tests without neural work assert.
  int calls = 0;
  // Not owned; null means that no call cancels anything. When set, the context must outlive the
  // calls.
  const base::Context* cancel = nullptr;
};

// Keeps a picture for looking at. A failed encoding ends this helper but not the test that called
// it, because ASSERT_TRUE returns from the function it stands in.
void savePicture(const RGBAImage& picture, const std::string& name) {
  fs::create_directories(QV_TEST_OUTPUT);
  auto png = imaging::EncodePNG(picture);
  ASSERT_TRUE(png.ok());
  std::ofstream(fs::path(QV_TEST_OUTPUT) / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
}

// A block over one word of a real picture, its box as the recogniser gave it: one word
// region, the cleanup box grown as planning grows it.
RenderBlock wordBlock(const RGBAImage& picture, const std::string& id, const ocr::OCRBox& word) {
  // Mode, background and foreground stay unset here: the callers fill them in before Clean, as
  // each of them tests a different source for these values.
  RenderBlock block;
  block.ID = id;
  block.SourceBox = word;
  block.CleanupBox = render::ExpandBox(word, {4, 3}, picture.Width(), picture.Height());
  block.CleanupRegions = {{"word", word, word.Height}};
  // The geometry repeats the block's id and the word level, since documentOf copies it on its own
  // into the document's list of geometries.
  block.SourceGeometry.ID = id;
  block.SourceGeometry.Level = "word";
  block.SourceGeometry.Regions = {word};
  return block;
}

// Wraps blocks in a document as it would stand before cleanup, with one geometry and one fate per
// block in the same order, and counts that balance.
RenderDocument documentOf(std::vector<RenderBlock> blocks) {
  RenderDocument doc;
  doc.SchemaVersion = 1;
  doc.Blocks = std::move(blocks);
  // Walks doc.Blocks and not the parameter, which was emptied by the move above.
  for (const RenderBlock& b : doc.Blocks) {
    doc.SourceGeometries.push_back(b.SourceGeometry);
    render::BlockFate fate;
    fate.ID = b.ID;
    // One event is there from the start, so whatever cleanup adds comes after it: a cleaned block
    // ends with two events, one that failed after being accepted with three.
    fate.Events.push_back({"render", "ready", "", ""});
    doc.BlockFates.push_back(fate);
  }
  // Translated, rendered and normally rendered counts all equal the number of blocks, which makes
  // the document pass the metrics check at the end of Clean. A test that wants an imbalance
  // changes them afterwards.
  const auto n = static_cast<int64_t>(doc.Blocks.size());
  doc.PipelineMetrics.TranslatedUniqueBlocks = n;
  doc.PipelineMetrics.RenderedBlocks = n;
  doc.PipelineMetrics.NormalRenderedBlocks = n;
  doc.CleanupDiagnostics.SafeBlocks = n;
  return doc;
}

// Paper with a soft diagonal texture.
void paintTexture(RGBAImage& picture, const Rect& rect) {
  for (int y = rect.MinY; y < rect.MaxY; y++) {
    for (int x = rect.MinX; x < rect.MaxX; x++) {
      // Multiplying before dividing keeps the integer result from collapsing to 0. The remainder
      // runs from 0 to 23, so v runs from 150 to 163: at x + y = 12 it is 150 + 168 / 24 = 157.
      // The pattern repeats every 24 pixels along a row or column.
      auto v = static_cast<uint8_t>(150 + 14 * ((x + y) % 24) / 24);
      testing::fillRect(picture, {x, y, x + 1, y + 1}, {v, static_cast<uint8_t>(v + 10), 200, 255});
    }
  }
}

// A page with a solid block on a flat background and a neural block on a textured one.
struct page {
  RGBAImage picture;
  // The drawn texts are kept beside the picture because their coverage tells later which pixels
  // belonged to glyphs.
  drawnText solidText;
  drawnText neuralText;
  RenderDocument document;
};

// Splits the page at x = 320: flat paper and the solid block on the left, texture and the neural
// block on the right. The tests rely on that border to tell the two blocks' pixels apart, and on
// the solid block coming first in the document.
page twoBlockPage() {
  page p;
  p.picture = RGBAImage::New(640, 240);
  // Paper first, texture second, lettering last: each step paints over what is there, so another
  // order would hide the words or the texture.
  testing::fillRect(p.picture, p.picture.Bounds, {246, 244, 238, 255});
  paintTexture(p.picture, Rect{320, 0, 640, 240});
  p.solidText = testing::drawText(QV_TEST_FONT, p.picture.Bounds, "Solid fill here", 30, 110, 28);
  p.neuralText = testing::drawText(QV_TEST_FONT, p.picture.Bounds, "Neural words", 360, 140, 30);
  testing::paintCoverage(p.picture, p.solidText.coverage, {20, 20, 24, 255});
  testing::paintCoverage(p.picture, p.neuralText.coverage, {15, 15, 60, 255});
  // The blocks are planned once the lettering is on the picture, as plannedBlock is handed the
  // picture itself.
  p.document = documentOf({plannedBlock(p.picture, "p1-b1-par1", p.solidText, "solid"),
                           plannedBlock(p.picture, "p1-b1-par2", p.neuralText, "neural")});
  return p;
}

// Solid glyph pixels (coverage of at least half) that still hold their source colour.
double remainingGlyphShare(const drawnText& text, const RGBAImage& source,
                           const RGBAImage& cleaned) {
  // Walks the bounds of the drawn coverage and compares all four channels exactly, so a pixel
  // altered by a single level already counts as gone. With 500 glyph pixels of which 4 are
  // unchanged the share is 0.008, which passes a limit of 0.01.
  int64_t glyph = 0;
  int64_t kept = 0;
  const Rect r = nonZeroBounds(text.coverage);
  for (int y = r.MinY; y < r.MaxY; y++) {
    for (int x = r.MinX; x < r.MaxX; x++) {
      // Faintly covered edge pixels are mostly paper, and a cleanup may rightly leave them or give
      // them their old colour again; they would blur the measure.
      if (text.coverage.Get(x, y) < 128) {
        continue;
      }
      glyph++;
      kept += std::equal(source.At(x, y), source.At(x, y) + 4, cleaned.At(x, y)) ? 1 : 0;
    }
  }
  // Without any glyph pixel the share is 1.0, so a text that failed to draw makes the "lettering
  // is gone" checks fail instead of passing with nothing measured.
  return glyph == 0 ? 1.0 : static_cast<double>(kept) / static_cast<double>(glyph);
}

// Counts the pixels that differ from the source in any channel although the mask does not hold
// them. Zero means that the mask accounts for the whole change. Both pictures need the same size
// and bounds that start at (0, 0).
int64_t changedOutside(const RGBAImage& source, const RGBAImage& cleaned, const GrayImage& mask) {
  int64_t changed = 0;
  for (int y = 0; y < source.Height(); y++) {
    for (int x = 0; x < source.Width(); x++) {
      if (!mask.IsSet(x, y) &&
          !std::equal(source.At(x, y), source.At(x, y) + 4, cleaned.At(x, y))) {
        changed++;
      }
    }
  }
  return changed;
}

// The pointer leads into the document's own list and is valid while that list is unchanged. It is
// null for an unknown id; callers that dereference it at once rely on documentOf having made a
// fate for each block.
const render::BlockFate* fateOf(const RenderDocument& doc, const std::string& id) {
  for (const render::BlockFate& f : doc.BlockFates) {
    if (f.ID == id) {
      return &f;
    }
  }
  return nullptr;
}

// Joins code and block id in document order, so comparing with a list checks number, order and
// owner of the warnings at once. A warning without a block gives "code@".
std::vector<std::string> warningCodes(const RenderDocument& doc) {
  std::vector<std::string> codes;
  codes.reserve(doc.Warnings.size());
  for (const render::RenderWarning& w : doc.Warnings) {
    codes.push_back(w.Code + "@" + w.BlockID);
  }
  return codes;
}

// The statistics agree with the masks they were counted from.
void expectStatsMatchMasks(const CleanupStats& stats) {
  // Counts the diagnostic masks afresh instead of trusting the sums. The document must have region
  // pixels: with none the ratio below would be 0 / 0, a NaN that equals nothing.
  const CleanupDiagnostics& d = stats.Diagnostics;
  EXPECT_EQ(stats.OCRRegionPixels, countMask(d.OCRRegions));
  EXPECT_EQ(stats.CandidatePixels, countMask(d.CandidateMask));
  EXPECT_EQ(stats.FinalCleanupPixels, countMask(d.FinalCleanupMask));
  EXPECT_EQ(stats.ProtectedGraphicsPixels, countMask(d.ProtectedMask));
  EXPECT_DOUBLE_EQ(stats.CleanupPixelRatio,
                   static_cast<double>(stats.FinalCleanupPixels) / stats.OCRRegionPixels);
  // Rejected components have no count in a mask, so the total is checked against the blocks' own
  // entries. A block without an entry adds nothing to either side.
  int64_t rejected = 0;
  for (const CleanupBlockStats& b : stats.Blocks) {
    rejected += b.RejectedComponents;
  }
  EXPECT_EQ(stats.RejectedComponents, rejected);
}

// The plain case from end to end: both removal methods succeed on one page, and pixels,
// statistics, fates and metrics must tell the same story.
TEST(CleanTest, RemovesSolidAndNeuralLetteringUnderTheFinalMaskOnly) {
  page p = twoBlockPage();
  auto engine = standInEngine("fill.onnx");
  // A fatal check, since the pointer is dereferenced in the next call.
  ASSERT_NE(engine, nullptr);
  cleanupOutcome out;
  base::Status status = Clean(base::Context::Background(), *engine, p.picture, p.document, out);
  ASSERT_TRUE(status.ok()) << status.error().Message();
  savePicture(p.picture, "clean-source.png");
  savePicture(out.Image, "clean-result.png");

  // The limit leaves room for a few glyph pixels that the mask misses; it does not ask for a
  // perfect mask.
  EXPECT_LT(remainingGlyphShare(p.solidText, p.picture, out.Image), 0.01);
  EXPECT_LT(remainingGlyphShare(p.neuralText, p.picture, out.Image), 0.01);
  EXPECT_EQ(changedOutside(p.picture, out.Image, out.Stats.Diagnostics.FinalCleanupMask), 0);

  // Solid pixels take the block's background colour; neural ones the model's fill colour.
  const RenderBlock& solid = out.Document.Blocks[0];
  const RenderBlock& neural = out.Document.Blocks[1];
  const render::RenderColor bg = solid.Background;
  // Counts the masked pixels in the left half, which belong to the solid block alone, for
  // comparison with that block's own entry further down.
  int64_t solidPixels = 0;
  for (int y = 0; y < 240; y++) {
    for (int x = 0; x < 320; x++) {
      if (out.Stats.Diagnostics.FinalCleanupMask.IsSet(x, y)) {
        const uint8_t* px = out.Image.At(x, y);
        // A solid fill blends nothing, so all four channels must match exactly, alpha included.
        EXPECT_TRUE(px[0] == bg.R && px[1] == bg.G && px[2] == bg.B && px[3] == bg.A);
        solidPixels++;
      }
    }
  }
  // The stand-in model paints (200, 40, 90) where its mask is set; resampling softens only
  // the mask's edges.
  int64_t neuralPixels = 0;
  int64_t painted = 0;
  for (int y = 0; y < 240; y++) {
    for (int x = 320; x < 640; x++) {
      if (out.Stats.Diagnostics.FinalCleanupMask.IsSet(x, y)) {
        const uint8_t* px = out.Image.At(x, y);
        neuralPixels++;
        // The summed distance must stay under 40. Paper of (155, 165, 200) is 45 + 125 + 110 = 280
        // away from the model's colour, so a pixel counts as painted while less than a seventh of
        // such paper is mixed into it.
        painted += std::abs(px[0] - 200) + std::abs(px[1] - 40) + std::abs(px[2] - 90) < 40 ? 1 : 0;
      }
    }
  }
  // Four fifths must be painted, which leaves the rest for the softened edges. The strict
  // comparison also fails when the mask holds no neural pixel at all, as 0 is not greater than 0.
  EXPECT_GT(painted, neuralPixels * 8 / 10);

  EXPECT_EQ(out.Stats.UniformRegions, 1);
  EXPECT_EQ(out.Stats.NeuralRegions, 1);
  EXPECT_EQ(out.Stats.NeuralClusters, 1);
  ASSERT_EQ(out.Stats.Blocks.size(), 2u);
  EXPECT_EQ(out.Stats.Blocks[0].FinalCleanupPixels, solidPixels);
  // The two entries add up to the total, so no pixel is counted for both blocks.
  EXPECT_EQ(out.Stats.Blocks[0].FinalCleanupPixels + out.Stats.Blocks[1].FinalCleanupPixels,
            out.Stats.FinalCleanupPixels);
  expectStatsMatchMasks(out.Stats);

  EXPECT_EQ(solid.Status, "renderable");
  EXPECT_EQ(neural.Status, "renderable");
  EXPECT_TRUE(out.Document.Warnings.empty());
  // The last event is the outcome that holds; its final field names the method that removed the
  // lettering.
  EXPECT_EQ(fateOf(out.Document, solid.ID)->Events.back(),
            (render::BlockFateEvent{"cleanup", "cleaned", "", "solid"}));
  EXPECT_EQ(fateOf(out.Document, neural.ID)->Events.back(),
            (render::BlockFateEvent{"cleanup", "cleaned", "", "neural"}));
  EXPECT_EQ(out.Document.PipelineMetrics.RenderedBlocks, 2);
  EXPECT_EQ(out.Document.PipelineMetrics.CleanupFallbackBlocks, 0);
  EXPECT_EQ(out.Document.PipelineMetrics.HardFailedBlocks, 0);
}

// A model that fails during inference costs one block, not the picture: Clean still succeeds, the
// solid fill stands, and the neural block goes on to be drawn over its untouched lettering.
TEST(CleanTest, FailedInpaintingDrawsOverTheNeuralBlockAndReportsNothingRemoved) {
  page p = twoBlockPage();
  auto engine = standInEngine("failing.onnx");
  ASSERT_NE(engine, nullptr);
  cleanupOutcome out;
  base::Status status = Clean(base::Context::Background(), *engine, p.picture, p.document, out);
  ASSERT_TRUE(status.ok()) << status.error().Message();

  const RenderBlock& solid = out.Document.Blocks[0];
  const RenderBlock& neural = out.Document.Blocks[1];
  EXPECT_EQ(solid.Status, "renderable");
  EXPECT_LT(remainingGlyphShare(p.solidText, p.picture, out.Image), 0.01);
  EXPECT_EQ(neural.Status, "renderable_cleanup_fallback");
  EXPECT_EQ(neural.Warning, "cleanup_failed_rendered_anyway");
  // Exactly 1.0, since a failed inference must not leave even a partly pasted result behind.
  EXPECT_DOUBLE_EQ(remainingGlyphShare(p.neuralText, p.picture, out.Image), 1.0);
  // Fatal, because the entries are indexed next.
  ASSERT_EQ(out.Document.Warnings.size(), 2u);
  EXPECT_EQ(out.Document.Warnings[0].Code, "cleanup_failed_rendered_anyway");
  EXPECT_EQ(out.Document.Warnings[1].Code, "original_text_may_remain");
  EXPECT_EQ(out.Document.Warnings[1].BlockID, neural.ID);
  const auto& events = fateOf(out.Document, neural.ID)->Events;
  // The size is unsigned: with fewer than two events, size() - 2 would wrap round to a huge index.
  ASSERT_GE(events.size(), 2u);
  // The earlier "cleaned" event is kept as history and overruled by the one after it. Code that
  // reads a fate has to take the last cleanup event, not search for this one.
  EXPECT_EQ(events[events.size() - 2],
            (render::BlockFateEvent{"cleanup", "cleaned", "", "neural"}));
  EXPECT_EQ(events.back(), (render::BlockFateEvent{"cleanup", "rendered_anyway", "inpaint_failed",
                                                   "draw_over_original"}));
  EXPECT_EQ(out.Document.CleanupDiagnostics.FailedRenderedBlocks, 1);
  EXPECT_EQ(out.Document.PipelineMetrics.CleanupFallbackBlocks, 1);

  // What is still there is not reported as removed.
  EXPECT_EQ(out.Stats.FinalCleanupPixels, out.Stats.Blocks[0].FinalCleanupPixels);
  // An empty rectangle means that no pixel is set in the right half. The failed block's pixels
  // were taken out of the final mask again, or the mask would claim a removal that did not happen.
  EXPECT_EQ(nonZeroBoundsWithin(out.Stats.Diagnostics.FinalCleanupMask, Rect{320, 0, 640, 240}),
            Rect{});
  EXPECT_EQ(changedOutside(p.picture, out.Image, out.Stats.Diagnostics.FinalCleanupMask), 0);
  expectStatsMatchMasks(out.Stats);
}

// The real engine, keeping every picture it is given, except that the call numbered failOn
// (from 1) fails as an inference would.
class failingCall : public inpaint::Engine {
 public:
  // Keeps a reference, so the real engine must outlive this one. Calls are numbered from 1, which
  // makes 0 a number that never comes up: such an engine fails nothing and merely records.
  failingCall(inpaint::Engine& real, int failOn) : real_(real), failOn_(failOn) {}
  // Copies of the pictures as they arrive, in call order, including the one whose call then fails.
  std::vector<RGBAImage> inputs;
  base::Status Close() override { return real_.Close(); }
  base::Result<inpaint::Result> Inpaint(const base::Context& ctx, const RGBAImage& source,
                                        const GrayImage& mask) override {
    inputs.push_back(source);
    // The count is raised before the comparison, so the first call is number 1. A failing call
    // does not reach the real engine.
    if (++calls_ == failOn_) {
      return base::Error("run LaMa inference: output has an unexpected shape");
    }
    return real_.Inpaint(ctx, source, mask);
  }

 private:
  inpaint::Engine& real_;
  int failOn_;
  int calls_ = 0;
};

// Masked neural pixels that still show the source.
int64_t unchangedUnderMask(const RGBAImage& source, const RGBAImage& cleaned, const GrayImage& mask,
                           const Rect& area) {
  // The counterpart of changedOutside: that one finds changes the mask does not hold, this one
  // finds masked pixels without a change. When both are zero on an area, the mask is exactly the
  // set of changed pixels there.
  int64_t unchanged = 0;
  for (int y = area.MinY; y < area.MaxY; y++) {
    for (int x = area.MinX; x < area.MaxX; x++) {
      if (mask.IsSet(x, y) && std::equal(source.At(x, y), source.At(x, y) + 4, cleaned.At(x, y))) {
        unchanged++;
      }
    }
  }
  return unchanged;
}

// Failure is contained per cluster. Two neural blocks lie far enough apart to be sent separately,
// and losing the second must not undo the first or the solid fill.
TEST(CleanTest, OneFailingClusterLeavesTheOtherClustersAndTheSolidFills) {
  RGBAImage picture = RGBAImage::New(700, 420);
  testing::fillRect(picture, picture.Bounds, {246, 244, 238, 255});
  const Rect textured{320, 0, 700, 420};
  paintTexture(picture, textured);
  drawnText solidText = testing::drawText(QV_TEST_FONT, picture.Bounds, "Plain paper", 30, 80, 28);
  drawnText top = testing::drawText(QV_TEST_FONT, picture.Bounds, "Upper words", 360, 80, 30);
  drawnText bottom = testing::drawText(QV_TEST_FONT, picture.Bounds, "Lower words", 360, 360, 30);
  // Goes over pointers, as a braced list of the texts themselves would copy their coverage images.
  for (const drawnText* t : {&solidText, &top, &bottom}) {
    testing::paintCoverage(picture, t->coverage, {15, 15, 40, 255});
  }
  RenderDocument doc = documentOf({plannedBlock(picture, "p1-b1-par1", solidText, "solid"),
                                   plannedBlock(picture, "p1-b1-par2", top, "neural"),
                                   plannedBlock(picture, "p1-b1-par3", bottom, "neural")});
  auto real = standInEngine("fill.onnx");
  ASSERT_NE(real, nullptr);
  // Clusters go from the top down: the lower block's cluster is the second call.
  failingCall engine(*real, 2);
  cleanupOutcome out;
  base::Status status = Clean(base::Context::Background(), engine, picture, doc, out);
  ASSERT_TRUE(status.ok()) << status.error().Message();

  // The rest of the test depends on this number: with both blocks in one cluster, call 2 would not
  // come and nothing would fail.
  EXPECT_EQ(out.Stats.NeuralClusters, 2);
  EXPECT_LT(remainingGlyphShare(solidText, picture, out.Image), 0.01);
  // The upper block was repainted before the failure, and its result must survive it.
  EXPECT_LT(remainingGlyphShare(top, picture, out.Image), 0.01);
  EXPECT_DOUBLE_EQ(remainingGlyphShare(bottom, picture, out.Image), 1.0);
  EXPECT_EQ(out.Document.Blocks[0].Status, "renderable");
  EXPECT_EQ(out.Document.Blocks[1].Status, "renderable");
  EXPECT_EQ(out.Document.Blocks[2].Status, "renderable_cleanup_fallback");
  EXPECT_EQ(warningCodes(out.Document),
            (std::vector<std::string>{"cleanup_failed_rendered_anyway@p1-b1-par3",
                                      "original_text_may_remain@p1-b1-par3"}));
  // The final mask holds exactly the neural pixels the model repainted.
  const GrayImage& removed = out.Stats.Diagnostics.FinalCleanupMask;
  EXPECT_EQ(unchangedUnderMask(picture, out.Image, removed, textured), 0);
  // From y = 240 down the right side holds the lower block alone, so an empty rectangle shows that
  // its failed pixels left the final mask.
  EXPECT_EQ(nonZeroBoundsWithin(removed, Rect{320, 240, 700, 420}), Rect{});
  EXPECT_EQ(changedOutside(picture, out.Image, removed), 0);
  expectStatsMatchMasks(out.Stats);
  // The block's own entry still tells what its mask held.
  EXPECT_GT(out.Stats.Blocks[2].FinalCleanupPixels, 0);
}

// Guards the order inside Clean: what the model receives must be cut from the source, not from the
// copy that solid fills are painted into. Two blocks side by side make the difference visible, as
// the neighbour's lettering falls within the crop.
TEST(CleanTest, TheModelSeesTheSourceNotTheSolidFillsBesideIt) {
  RGBAImage picture = RGBAImage::New(640, 200);
  testing::fillRect(picture, picture.Bounds, {246, 244, 238, 255});
  // A colour found nowhere else on the page, so that an exact match identifies this lettering.
  const rgba redInk{200, 10, 10, 255};
  drawnText solidText = testing::drawText(QV_TEST_FONT, picture.Bounds, "Red words", 40, 110, 28);
  testing::paintCoverage(picture, solidText.coverage, redInk);
  // The textured paper begins a few pixels after the red lettering, well inside the margin
  // that the neural block's crop takes around its mask.
  const int end = static_cast<int>(solidText.lineBox.X + solidText.lineBox.Width);
  // The texture replaces everything from 6 pixels past the red line onward. It is painted after
  // the red words but starts beyond them, so it cuts none of them off.
  paintTexture(picture, Rect{end + 6, 0, 640, 200});
  drawnText neuralText =
      testing::drawText(QV_TEST_FONT, picture.Bounds, "Textured", end + 16, 110, 28);
  testing::paintCoverage(picture, neuralText.coverage, {15, 15, 40, 255});
  RenderDocument doc = documentOf({plannedBlock(picture, "p1-b1-par1", solidText, "solid"),
                                   plannedBlock(picture, "p1-b1-par2", neuralText, "neural")});
  auto real = standInEngine("fill.onnx");
  ASSERT_NE(real, nullptr);
  // Failing call 0 never happens; the wrapper is here to record the crop.
  failingCall engine(*real, 0);
  cleanupOutcome out;
  base::Status status = Clean(base::Context::Background(), engine, picture, doc, out);
  ASSERT_TRUE(status.ok()) << status.error().Message();

  // The crop is the untouched source around the neural mask, red lettering included.
  ASSERT_EQ(engine.inputs.size(), 1u);
  const RGBAImage& crop = engine.inputs[0];
  // Rebuilds the crop's place from the result: the bounds of the removed neural pixels, grown by
  // the context padding within the picture. The search starts at the texture so that the red
  // block's pixels do not widen it.
  const Rect neuralMask =
      nonZeroBoundsWithin(out.Stats.Diagnostics.FinalCleanupMask, Rect{end + 6, 0, 640, 200});
  const Rect context = expandRectangle(neuralMask, neuralContextPadding, picture.Bounds);
  // The crop has its own origin, so its pixel (x, y) is the picture's pixel (context.MinX + x,
  // context.MinY + y). Equal sizes are needed before the loop compares the two.
  ASSERT_EQ(crop.Bounds, (Rect{0, 0, context.Width(), context.Height()}));
  int64_t differing = 0;
  int64_t red = 0;
  for (int y = 0; y < crop.Height(); y++) {
    for (int x = 0; x < crop.Width(); x++) {
      const uint8_t* px = crop.At(x, y);
      differing += std::equal(px, px + 4, picture.At(context.MinX + x, context.MinY + y)) ? 0 : 1;
      // Counts fully covered red pixels; the mixed colours at the letters' edges do not match.
      red += std::equal(redInk.begin(), redInk.end(), px) ? 1 : 0;
    }
  }
  EXPECT_EQ(differing, 0);
  // Without this the equality above would prove little: a crop that missed the red words would
  // match the source whether or not they had been filled.
  EXPECT_GT(red, 20);
  EXPECT_LT(remainingGlyphShare(solidText, picture, out.Image), 0.01);
  EXPECT_LT(remainingGlyphShare(neuralText, picture, out.Image), 0.01);
  EXPECT_EQ(out.Stats.Blocks[0].FinalCleanupPixels + out.Stats.Blocks[1].FinalCleanupPixels,
            out.Stats.FinalCleanupPixels);
}

// A block can be spread over several clusters and thus fail several times, yet it must be marked,
// warned about and counted a single time.
TEST(CleanTest, ABlockWhoseClustersAllFailIsMarkedOnce) {
  // One line of lettering wider than a cluster's context window: two clusters.
  RGBAImage picture = RGBAImage::New(1500, 160);
  paintTexture(picture, picture.Bounds);
  drawnText text = testing::drawText(
      QV_TEST_FONT, picture.Bounds,
      "a long line of lettering on textured paper that runs across the page", 20, 90, 36);
  testing::paintCoverage(picture, text.coverage, {15, 15, 40, 255});
  // Guards the set-up: if the font drew the line narrower, it might fit one cluster and the test
  // would no longer cover repeated failure.
  ASSERT_GT(text.lineBox.Width, 1100);
  RenderDocument doc = documentOf({plannedBlock(picture, "p1-b1-par1", text, "neural")});
  auto engine = standInEngine("failing.onnx");
  ASSERT_NE(engine, nullptr);
  cleanupOutcome out;
  base::Status status = Clean(base::Context::Background(), *engine, picture, doc, out);
  ASSERT_TRUE(status.ok()) << status.error().Message();

  EXPECT_EQ(out.Stats.NeuralClusters, 2);
  // With no solid block and no successful inference the result must equal the source byte for
  // byte.
  EXPECT_EQ(out.Image.Pix, picture.Pix);
  EXPECT_EQ(out.Document.Blocks[0].Warning, "cleanup_failed_rendered_anyway");
  // One pair of warnings for two failed clusters; a mark set per failure would give four entries.
  EXPECT_EQ(warningCodes(out.Document),
            (std::vector<std::string>{"cleanup_failed_rendered_anyway@p1-b1-par1",
                                      "original_text_may_remain@p1-b1-par1"}));
  // The initial event, the acceptance and one fallback. The second failure adds no event.
  EXPECT_EQ(fateOf(out.Document, "p1-b1-par1")->Events.size(), 3u);
  EXPECT_EQ(out.Document.CleanupDiagnostics.FailedRenderedBlocks, 1);
  EXPECT_EQ(out.Stats.FinalCleanupPixels, 0);
  expectStatsMatchMasks(out.Stats);
}

// Covers both moments at which a job can be cancelled: before any work and in the middle of an
// inference. In both, Clean must return an error with an empty picture, so that no half-cleaned
// result is taken for a finished one.
TEST(CleanTest, CancellationEndsTheCallWithTheContextsError) {
  page p = twoBlockPage();
  unusedEngine engine;
  cleanupOutcome out;

  base::Context before = base::Context::WithCancel(base::Context::Background());
  before.Cancel();
  base::Status status = Clean(before, engine, p.picture, p.document, out);
  ASSERT_FALSE(status.ok());
  // Checked by kind and not by text, so that added context in the message would not matter.
  EXPECT_TRUE(status.error().Is(base::kCancelled));
  EXPECT_TRUE(out.Image.Empty());

  // Cancelled while the model runs: the failure is the job's end, not a block's fallback.
  base::Context during = base::Context::WithCancel(base::Context::Background());
  engine.cancel = &during;
  status = Clean(during, engine, p.picture, p.document, out);
  ASSERT_FALSE(status.ok());
  // The engine reported "run LaMa inference: terminated", but the context's state takes precedence
  // over the engine's own words.
  EXPECT_EQ(status.error().Message(), base::CancelledError().Message());
  // The same engine served both calls, so a count of 1 also shows that the call cancelled
  // beforehand never reached the model.
  EXPECT_EQ(engine.calls, 1);
  EXPECT_TRUE(out.Image.Empty());
  // A cancelled block is not a failed block. Counting it would record a fallback that was never
  // decided.
  EXPECT_EQ(out.Document.CleanupDiagnostics.FailedRenderedBlocks, 0);
}

// A flat page with lettering at known places, for the outcomes that need no model.
struct flatPage {
  RGBAImage picture;
  drawnText first;
  drawnText second;
};

// Two lines of the same grey ink on even paper, 70 pixels apart, so that their masks do not meet.
// Solid fills suffice here, and the tests can use an engine that must not be called.
flatPage lettersOnPaper() {
  flatPage p;
  p.picture = RGBAImage::New(400, 160);
  testing::fillRect(p.picture, p.picture.Bounds, {250, 250, 250, 255});
  p.first = testing::drawText(QV_TEST_FONT, p.picture.Bounds, "first words", 20, 50, 26);
  p.second = testing::drawText(QV_TEST_FONT, p.picture.Bounds, "second line", 20, 120, 26);
  testing::paintCoverage(p.picture, p.first.coverage, {30, 30, 30, 255});
  testing::paintCoverage(p.picture, p.second.coverage, {30, 30, 30, 255});
  return p;
}

// Runs Clean once per row and compares everything it decides about a block. The rows differ from
// one another in as little as possible, so each shows which single property tips the outcome.
TEST(CleanTest, BlockOutcomes) {
  flatPage p = lettersOnPaper();
  const RenderBlock first = plannedBlock(p.picture, "a", p.first, "solid");
  const RenderBlock second = plannedBlock(p.picture, "b", p.second, "solid");
  // Word regions over empty paper: too few text pixels to trust.
  RenderBlock blank = first;
  blank.ID = "c";
  for (render::CleanupRegion& r : blank.CleanupRegions) {
    // Moves the word boxes 110 pixels down, away from the lettering they were planned for and onto
    // bare paper.
    r.Box.Y += 80 + 30;
  }
  // The copied word boxes still lie over the first line, where this block no longer is, so they
  // are dropped from its geometry.
  blank.SourceGeometry.Regions.clear();
  blank.SourceGeometry.ID = "c";

  struct Case {
    const char* name;
    std::vector<RenderBlock> blocks;
    std::vector<std::string> wantStatus;
    std::vector<std::string> wantWarnings;
    // One entry per block, in document order, as with wantStatus.
    std::vector<render::BlockFateEvent> wantLastEvents;
    int64_t wantFailed;
    int64_t wantConservative;
    // Can be smaller than the number of blocks: one whose pixels were all claimed by an earlier
    // block gets no entry, while one refused for low confidence does.
    size_t wantStatsEntries;
    // Geometries of paragraphs that are not among the blocks. They are appended to the document's
    // list and can block the conservative region.
    std::vector<render::SourceTextGeometry> otherGeometries;
  };
  RenderBlock unsafeBlank = blank;
  // The mark from planning does not decide here: the expected outcome is the same as for the
  // unmarked block.
  unsafeBlank.CleanupSafe = false;
  RenderBlock neuralBlank = blank;
  // The conservative region is for solid blocks; with neural mode the same blank boxes end in
  // drawing over the source.
  neuralBlank.CleanupMode = "neural";
  RenderBlock lineBlank = blank;
  // Line boxes also cover the gaps between words, and for them the conservative region is not
  // used.
  lineBlank.SourceGeometry.Level = "line";
  // Words of another paragraph that overlap the blank block's word boxes.
  render::SourceTextGeometry overlapping;
  overlapping.ID = "e";
  overlapping.Level = "word";
  overlapping.Regions.push_back(blank.CleanupRegions.back().Box);
  // A shift of 5 pixels makes the boxes overlap without being equal, so the check must find a
  // partial touch and not an identical box.
  overlapping.Regions.back().X += 5;
  // The same lettering under another id. Blocks claim pixels in document order, so the first takes
  // them all and this one has nothing left to remove.
  RenderBlock twice = first;
  twice.ID = "d";
  twice.SourceGeometry.ID = "d";
  const render::BlockFateEvent cleanedSolid{"cleanup", "cleaned", "", "solid"};
  const Case cases[] = {
      {"two blocks",
       {first, second},
       {"renderable", "renderable"},
       {},
       {cleanedSolid, cleanedSolid},
       0,
       0,
       2,
       {}},
      {"the same lettering twice",
       {first, twice},
       {"renderable", "renderable_cleanup_fallback"},
       {"text_mask_overlap@d", "cleanup_failed_rendered_anyway@d", "original_text_may_remain@d"},
       {cleanedSolid, {"cleanup", "rendered_anyway", "text_mask_overlap", "draw_over_original"}},
       1,
       0,
       1,
       {}},
      {"low confidence, conservative region",
       {blank},
       {"renderable"},
       {"cleanup_fallback_used@c"},
       {{"cleanup", "fallback", "text_mask_low_confidence", "conservative_solid_region"}},
       0,
       1,
       1,
       {}},
      {"low confidence, marked unsafe by OCR, conservative region",
       {unsafeBlank},
       {"renderable"},
       {"cleanup_fallback_used@c"},
       {{"cleanup", "fallback", "text_mask_low_confidence", "conservative_solid_region"}},
       0,
       1,
       1,
       {}},
      {"low confidence, neural",
       {neuralBlank},
       {"renderable_cleanup_fallback"},
       {"text_mask_low_confidence@c", "cleanup_failed_rendered_anyway@c",
        "original_text_may_remain@c"},
       {{"cleanup", "rendered_anyway", "text_mask_low_confidence", "draw_over_original"}},
       1,
       0,
       1,
       {}},
      {"low confidence, line geometry",
       {lineBlank},
       {"renderable_cleanup_fallback"},
       {"text_mask_low_confidence@c", "cleanup_failed_rendered_anyway@c",
        "original_text_may_remain@c"},
       {{"cleanup", "rendered_anyway", "text_mask_low_confidence", "draw_over_original"}},
       1,
       0,
       1,
       {}},
      {"conservative region touching another paragraph's words",
       {blank},
       {"renderable_cleanup_fallback"},
       {"text_mask_low_confidence@c", "cleanup_failed_rendered_anyway@c",
        "original_text_may_remain@c"},
       {{"cleanup", "rendered_anyway", "text_mask_low_confidence", "draw_over_original"}},
       1,
       0,
       1,
       {overlapping}},
  };
  // Engine, outcome and document are made anew for each row, so no count or warning carries over
  // into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unusedEngine engine;
    cleanupOutcome out;
    RenderDocument doc = documentOf(c.blocks);
    doc.SourceGeometries.insert(doc.SourceGeometries.end(), c.otherGeometries.begin(),
                                c.otherGeometries.end());
    base::Status status = Clean(base::Context::Background(), engine, p.picture, doc, out);
    ASSERT_TRUE(status.ok()) << status.error().Message();
    // Holds for the neural row too: a refused mask is settled before any inference.
    EXPECT_EQ(engine.calls, 0);
    // Fatal, as the loop indexes three lists by the same number.
    ASSERT_EQ(out.Document.Blocks.size(), c.blocks.size());
    for (size_t i = 0; i < c.blocks.size(); i++) {
      EXPECT_EQ(out.Document.Blocks[i].Status, c.wantStatus[i]) << i;
      EXPECT_EQ(fateOf(out.Document, c.blocks[i].ID)->Events.back(), c.wantLastEvents[i]) << i;
    }
    EXPECT_EQ(warningCodes(out.Document), c.wantWarnings);
    EXPECT_EQ(out.Document.CleanupDiagnostics.FailedRenderedBlocks, c.wantFailed);
    EXPECT_EQ(out.Document.CleanupDiagnostics.ConservativeFallbackBlocks, c.wantConservative);
    // Both ways out count as a fallback: with one failed and no conservative block the metric is
    // 1, and with one conservative and no failed block it is 1 as well.
    EXPECT_EQ(out.Document.PipelineMetrics.CleanupFallbackBlocks,
              c.wantFailed + c.wantConservative);
    EXPECT_EQ(out.Stats.Blocks.size(), c.wantStatsEntries);
    EXPECT_EQ(changedOutside(p.picture, out.Image, out.Stats.Diagnostics.FinalCleanupMask), 0);
    expectStatsMatchMasks(out.Stats);
  }
}

// The conservative region holds the block's word boxes (less what is claimed) in a mask bounded
// by them, not one the size of the picture: many such blocks wait for the fills together.
// An inpainting that gives its input back: the masked pixels keep their lettering.
class unchangedEngine : public inpaint::Engine {
 public:
  base::Status Close() override { return base::Ok(); }
  base::Result<inpaint::Result> Inpaint(const base::Context& ctx, const RGBAImage& source,
                                        const GrayImage& mask) override {
    // Reports success with a copy of the crop. Unlike a failing engine it returns no error to
    // react to, so the pixels alone can show that the lettering is still there.
    return inpaint::Result{source, {}};
  }
};

// A neural block whose removal left its words where they were is not reported cleaned: it is
// drawn over its lettering with the warnings of a refused mask, after its "cleaned" event,
// while the solid block beside it stays cleaned.
TEST(CleanTest, ABlockWhoseLetteringStaysIsNotReportedCleaned) {
  page p = twoBlockPage();
  unchangedEngine engine;
  cleanupOutcome out;
  ASSERT_TRUE(Clean(base::Context::Background(), engine, p.picture, p.document, out).ok());
  EXPECT_LT(remainingGlyphShare(p.solidText, p.picture, out.Image), 0.01);
  // The masked pixels were pasted back as they came, which keeps practically every glyph pixel at
  // its source colour.
  EXPECT_GT(remainingGlyphShare(p.neuralText, p.picture, out.Image), 0.99);
  ASSERT_EQ(out.Document.Blocks.size(), 2U);
  // Compared with the status it came in with, so the check says that Clean left it alone whatever
  // that status was.
  EXPECT_EQ(out.Document.Blocks[0].Status, p.document.Blocks[0].Status);
  EXPECT_EQ(out.Document.Blocks[1].Status, render::blockStatusCleanupFallback);
  EXPECT_EQ(out.Document.Blocks[1].Warning, "cleanup_failed_rendered_anyway");
  // Three warnings, where a failed inference gives two: the first names the cause, as it does for
  // a mask that was refused from the start.
  EXPECT_EQ(warningCodes(out.Document),
            (std::vector<std::string>{"text_mask_low_confidence@p1-b1-par2",
                                      "cleanup_failed_rendered_anyway@p1-b1-par2",
                                      "original_text_may_remain@p1-b1-par2"}));
  const render::BlockFate* solid = fateOf(out.Document, "p1-b1-par1");
  ASSERT_NE(solid, nullptr);
  EXPECT_EQ(solid->Events.back(), (render::BlockFateEvent{"cleanup", "cleaned", "", "solid"}));
  const render::BlockFate* neural = fateOf(out.Document, "p1-b1-par2");
  ASSERT_NE(neural, nullptr);
  ASSERT_GE(neural->Events.size(), 2U);
  EXPECT_EQ(neural->Events[neural->Events.size() - 2],
            (render::BlockFateEvent{"cleanup", "cleaned", "", "neural"}));
  EXPECT_EQ(neural->Events.back(),
            (render::BlockFateEvent{"cleanup", "rendered_anyway", "text_mask_low_confidence",
                                    "draw_over_original"}));
  EXPECT_EQ(out.Document.CleanupDiagnostics.FailedRenderedBlocks, 1);
  EXPECT_EQ(out.Document.PipelineMetrics.CleanupFallbackBlocks, 1);
}

// Labels of real pictures (a table heading, a context-menu item and a dialog's title) removed
// by the shipped model leave no grey ghost of their letters, which stayed readable: every
// removed pixel ends up as light as the paper round the label.
TEST(CleanTest, NeuralRemovalLeavesNoGhostOfTheLetters) {
  programDir dir("fill.onnx");
  // The constructor placed a small test model here. It must go first, because copy_file does not
  // overwrite an existing file.
  fs::remove(inpaint::ModelPath(dir.path()));
  fs::copy_file(QV_SHIPPED_LAMA, inpaint::ModelPath(dir.path()));
  auto engine = inpaint::NewEngine(dir.path());
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  const struct {
    const char* picture;
    ocr::OCRBox word;
  } cases[] = {
      {"en-gnucash-loan-table.png", {456, 0, 27, 14}},
      {"zh-files-contextmenu.png", {36, 166, 121, 15}},
      {"zh-files-login-dialog.png", {39, 11, 62, 20}},
  };
  for (const auto& c : cases) {
    auto decoded = imaging::testing::ReadPicture(fs::path(QV_EVALUATION_PICTURES) / c.picture);
    ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
    const RGBAImage& picture = *decoded;
    RenderBlock block = wordBlock(picture, "p1-b1-par1", c.word);
    // Set by hand so that the label goes to the model even where its surround would allow a plain
    // fill.
    block.CleanupMode = "neural";
    auto background = render::SampleBackground(base::Context::Background(), picture,
                                               block.CleanupBox, 16, 16, 4096);
    ASSERT_TRUE(background.ok());
    // The background has to be known before the foreground is sampled, since SampleForeground
    // takes it as an argument.
    block.Background = background->Color;
    auto foreground =
        render::SampleForeground(base::Context::Background(), picture, c.word, block.Background);
    ASSERT_TRUE(foreground.ok());
    block.Foreground = *foreground;
    cleanupOutcome out;
    ASSERT_TRUE(
        Clean(base::Context::Background(), **engine, picture, documentOf({block}), out).ok());
    // Keeps the test from passing idly: had the mask been refused, no pixel would be removed and
    // darkest would stay at 255.
    ASSERT_EQ(out.Stats.NeuralRegions, 1) << c.picture;
    const GrayImage& removed = out.Stats.Diagnostics.FinalCleanupMask;
    // Both are minima and start at the highest level. If no light pixel were found outside the
    // mask, paper would stay at 255, which makes the final check stricter, not looser.
    int paper = 255;
    int darkest = 255;
    auto grey = [](const uint8_t* p) { return (p[0] + p[1] + p[2]) / 3; };
    for (int y = static_cast<int>(c.word.Y); y < c.word.Y + c.word.Height; y++) {
      for (int x = static_cast<int>(c.word.X); x < c.word.X + c.word.Width; x++) {
        // Looks at the word's box alone. Removed pixels give the darkest result; pixels left alone
        // and lighter than 200 give the darkest shade still taken for paper, which shuts out dark
        // lines and remains of other drawing.
        if (removed.IsSet(x, y)) {
          darkest = std::min(darkest, grey(out.Image.At(x, y)));
        } else if (grey(picture.At(x, y)) > 200) {
          paper = std::min(paper, grey(picture.At(x, y)));
        }
      }
    }
    // The darkest removed pixel may be at most 12 levels below the darkest paper: with paper down
    // to 240 it must reach 228. One ghosted pixel is enough to fail, where an average would hide
    // it.
    EXPECT_GE(darkest, paper - 12) << c.picture;
  }
}

// A solid block whose label stands on a button face in a dialog (testdata/button.png, from a
// gnote help picture): planning sampled the dialog's white round the button as the block's
// background. The removed letters take the colour of the face they stood on, not the dialog's
// white, which left white letter shapes on the grey face.
TEST(CleanTest, ASolidFillTakesTheSurfaceOfItsRegion) {
  auto decoded = imaging::testing::ReadPicture(fs::path(QV_CLEANUP_TESTDATA) / "button.png");
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  const RGBAImage& picture = *decoded;
  const ocr::OCRBox label{42, 59, 169, 20};
  RenderBlock block = wordBlock(picture, "p1-b1-par1", label);
  block.CleanupMode = "solid";
  // The wrong colour on purpose: the white that planning found round the button. A fill that took
  // it over unchanged is what the test is meant to catch.
  block.Background = {254, 254, 254, 255};
  block.Foreground = {0, 0, 0, 255};
  unusedEngine engine;
  cleanupOutcome out;
  ASSERT_TRUE(Clean(base::Context::Background(), engine, picture, documentOf({block}), out).ok());
  ASSERT_EQ(out.Stats.UniformRegions, 1);
  const GrayImage& removed = out.Stats.Diagnostics.FinalCleanupMask;
  // Gathers the green level of the face from the label's box, using pixels that were not removed
  // and are lighter than 200, so that dark letter edges do not count as face.
  std::vector<int> face;
  for (int y = static_cast<int>(label.Y); y < label.Y + label.Height; y++) {
    for (int x = static_cast<int>(label.X); x < label.X + label.Width; x++) {
      if (!removed.IsSet(x, y) && picture.At(x, y)[1] > 200) {
        face.push_back(picture.At(x, y)[1]);
      }
    }
  }
  // Fatal: with an empty list the median below would read past its end.
  ASSERT_FALSE(face.empty());
  std::sort(face.begin(), face.end());
  // The median is not moved by a few stray light or half-dark pixels, as a mean or an extreme
  // would be.
  const int surface = face[face.size() / 2];
  int64_t filled = 0;
  int64_t off = 0;
  for (int y = static_cast<int>(label.Y); y < label.Y + label.Height; y++) {
    for (int x = static_cast<int>(label.X); x < label.X + label.Width; x++) {
      if (removed.IsSet(x, y)) {
        filled++;
        // Up to 6 levels of difference are allowed. If the face were at 240, a fill with the
        // sampled 254 would be 14 off and counted.
        off += std::abs(out.Image.At(x, y)[1] - surface) > 6 ? 1 : 0;
      }
    }
  }
  // Makes sure there was something to judge; with nothing filled, the count of wrong pixels would
  // be 0 as well.
  ASSERT_GT(filled, 300);
  EXPECT_EQ(off, 0) << "face " << surface;
}

// White labels on the highlighted (blue) row of a real list and black ones on the white row
// under it (testdata/row.png, from the log viewer's help picture). The 16 pixel ring round a
// highlighted label reaches above and below the row into the white list, and was sampled as
// the label's background: the block went to the fill as a varied surround, the fill blended
// the white into the row and left a white blur where the letters were. Each label takes the
// surface it stands on (the row's blue, the list's white), with that surface's variance, so it
// is filled solid in that colour and nothing of its letters stays.
TEST(CleanTest, LabelsOnAHighlightedRowAreFilledWithTheRow) {
  auto decoded = imaging::testing::ReadPicture(fs::path(QV_CLEANUP_TESTDATA) / "row.png");
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  const RGBAImage& picture = *decoded;
  const render::RenderColor blue{0, 129, 255, 255};
  const render::RenderColor white{255, 255, 255, 255};
  const struct {
    const char* text;
    ocr::OCRBox word;
    render::RenderColor surface;
  } cases[] = {
      {"信息, highlighted", {10, 21, 35, 24}, blue},
      {"字体管理器, highlighted", {276, 22, 76, 22}, blue},
      {"信息", {11, 58, 32, 22}, white},
      {"字体管理器", {276, 58, 76, 23}, white},
  };
  // The blocks are sampled one by one and then cleaned together in one document, as neighbours in
  // a list would be.
  std::vector<RenderBlock> blocks;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The id is taken from the number of blocks so far, giving par1 to par4, so each block's fate
    // can be found again.
    RenderBlock block = wordBlock(picture, "p1-b1-par" + std::to_string(blocks.size() + 1), c.word);
    auto background = render::SampleLetteringBackground(base::Context::Background(), picture,
                                                        block.CleanupBox, 16, 16, 4096);
    ASSERT_TRUE(background.ok());
    // The sampler has to find the surface itself; without this check, a fault in sampling would
    // show up later as a fault in the fill.
    EXPECT_LE(render::colorDistance(background->Color, c.surface), 0.03);
    // A low variance shows that the sample did not mix two surfaces: pixels from both the blue row
    // and the white list would spread far wider.
    EXPECT_LE(background->Variance, 25);
    block.Background = background->Color;
    block.CleanupMode = "solid";
    auto foreground =
        render::SampleForeground(base::Context::Background(), picture, c.word, block.Background);
    ASSERT_TRUE(foreground.ok());
    block.Foreground = *foreground;
    blocks.push_back(block);
  }
  // The ring alone gives a highlighted label the list's white.
  auto ring = render::SampleBackground(base::Context::Background(), picture, blocks[0].CleanupBox,
                                       16, 16, 4096);
  ASSERT_TRUE(ring.ok());
  // Shows that the picture really poses the problem: sampled from the ring, the colour is far from
  // the row's blue, so the two samplers disagree here.
  EXPECT_GT(render::colorDistance(ring->Color, blue), 0.3);

  unusedEngine engine;
  cleanupOutcome out;
  ASSERT_TRUE(Clean(base::Context::Background(), engine, picture, documentOf(blocks), out).ok());
  for (size_t i = 0; i < blocks.size(); i++) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(fateOf(out.Document, blocks[i].ID)->Events.back(),
              (render::BlockFateEvent{"cleanup", "cleaned", "", "solid"}));
    const ocr::OCRBox& w = cases[i].word;
    // Looks at the whole word box, masked or not, so letter remains outside the mask count just
    // like a wrong fill inside it.
    int64_t off = 0;
    for (int y = static_cast<int>(w.Y); y < w.Y + w.Height; y++) {
      for (int x = static_cast<int>(w.X); x < w.X + w.Width; x++) {
        const uint8_t* p = out.Image.At(x, y);
        // Compares colour with alpha set to 255, the value the expected surfaces carry. The limit
        // of 0.1 lets fine shading pass but not white on the blue row.
        off += render::colorDistance({p[0], p[1], p[2], 255}, cases[i].surface) > 0.1 ? 1 : 0;
      }
    }
    EXPECT_EQ(off, 0);
  }
}

// What counts as lettering left in place, on one line of words on paper beside a check box
// that the mask keeps as graphics.
TEST(CleanTest, LetteringThatStaysAfterRemoval) {
  // Each case starts from the same source and applies its own removal by hand, so letteringStays
  // is tested without a mask builder or an engine having a say.
  RGBAImage source = RGBAImage::New(400, 80);
  const rgba paper{240, 240, 238, 255};
  testing::fillRect(source, source.Bounds, paper);
  const Rect box{12, 28, 26, 54};
  testing::fillRect(source, box, {90, 90, 90, 255});
  // Filling the inside with paper leaves a frame 2 pixels thick, whose strong edges look like
  // lettering to a test based on edges.
  testing::fillRect(source, {box.MinX + 2, box.MinY + 2, box.MaxX - 2, box.MaxY - 2}, paper);
  GrayImage graphics = GrayImage::New(source.Bounds);
  fillMaskRectangle(graphics, box);
  const drawnText left = testing::drawText(QV_TEST_FONT, source.Bounds, "Show hidden", 34, 50, 22);
  const drawnText right = testing::drawText(QV_TEST_FONT, source.Bounds, "files", 250, 50, 22);
  testing::paintCoverage(source, left.coverage, {30, 30, 30, 255});
  testing::paintCoverage(source, right.coverage, {30, 30, 30, 255});
  RenderBlock block = plannedBlock(source, "a", left, "neural");
  // Replaces the planned regions by two: the first spans x 8 to 208 and holds the check box and
  // the left words, the second spans x 244 to 304 and holds the right word. The regions are judged
  // separately, so one of them can stay while the other is gone.
  block.CleanupRegions = {{"word", {8, 26, 200, 30}, 22}, {"word", {244, 26, 60, 30}, 22}};

  auto erase = [&](RGBAImage& picture, const drawnText& text) {
    // Grown by 2 pixels to take in the soft rims of the letters, whose remains would otherwise
    // still form edges.
    const GrayImage grown = dilateMask(text.coverage, 2);
    for (int y = 0; y < picture.Height(); y++) {
      for (int x = 0; x < picture.Width(); x++) {
        if (grown.IsSet(x, y)) {
          testing::fillRect(picture, {x, y, x + 1, y + 1}, paper);
        }
      }
    }
  };
  const struct {
    const char* name;
    std::function<void(RGBAImage&)> clean;
    bool stays;
  } cases[] = {
      {"nothing removed", [](RGBAImage&) {}, true},
      {"all words removed, the check box kept",
       [&](RGBAImage& c) {
         erase(c, left);
         erase(c, right);
       },
       false},
      {"one region's words kept", [&](RGBAImage& c) { erase(c, left); }, true},
      {"a few pixels of each letter changed",
       [&](RGBAImage& c) {
         // Clears one pixel in five of the solid glyph area. The start column y % 5 shifts from
         // row to row, which spreads the holes instead of cutting stripes. Well over half of the
         // edges survive, so the words still count as staying.
         for (int y = 0; y < c.Height(); y++) {
           for (int x = (y % 5); x < c.Width(); x += 5) {
             if (left.coverage.Get(x, y) > 200 || right.coverage.Get(x, y) > 200) {
               testing::fillRect(c, {x, y, x + 1, y + 1}, paper);
             }
           }
         }
       },
       true},
      {"words kept under a slight shift of every level",
       [&](RGBAImage& c) {
         // Adds 6 levels everywhere, capped at 255. Paper goes from 240 to 246 and ink from 30 to
         // 36, a change of about 0.024, well within the 0.1 that a kept edge allows; the steps
         // between them are as large as before.
         for (uint8_t& v : c.Pix) {
           v = static_cast<uint8_t>(std::min(255, v + 6));
         }
       },
       true},
      {"words removed into a soft gradient",
       [&](RGBAImage& c) {
         // The gradient starts 2 pixels beyond the check box and leaves it alone. Its 50 levels
         // are spread over the whole rectangle, so no neighbouring pixels come near a step of 0.1,
         // about 25 levels.
         erase(c, left);
         erase(c, right);
         testing::fillGradient(c, {box.MaxX + 2, 20, 400, 60}, {250, 250, 250, 255},
                               {200, 200, 200, 255});
       },
       false},
  };
  for (const auto& c : cases) {
    RGBAImage cleaned = source;
    c.clean(cleaned);
    auto stays = letteringStays(base::Context::Background(), source, cleaned, block, graphics);
    ASSERT_TRUE(stays.ok()) << c.name;
    EXPECT_EQ(*stays, c.stays) << c.name;
  }
  // The check box is graphics only because the mask kept it so.
  RGBAImage cleaned = source;
  erase(cleaned, left);
  erase(cleaned, right);
  // Narrowed to x 8 to 48 so that the frame's edges make up most of what is judged. In the wide
  // region the many erased letter edges would outweigh them.
  block.CleanupRegions = {{"word", {8, 26, 40, 30}, 22}};
  // The same cleaned picture with an empty graphics mask: the frame's surviving edges now count as
  // lettering and turn the answer round.
  auto withBox = letteringStays(base::Context::Background(), source, cleaned, block,
                                GrayImage::New(source.Bounds));
  ASSERT_TRUE(withBox.ok());
  EXPECT_TRUE(*withBox);
}

// Checks bounds and content of the region with boxes small against a 4000 by 3000 picture. One box
// is partly claimed and one runs over the picture's corner.
TEST(CleanTest, ConservativeRegionIsBoundedByItsWordBoxes) {
  const Rect picture{0, 0, 4000, 3000};
  RenderBlock block;
  block.ID = "w";
  block.CleanupMode = "solid";
  block.SourceGeometry.Level = "word";
  block.CleanupRegions = {{"word", {100, 200, 60, 20}, 20},
                          {"word", {170, 205, 40, 18}, 18},
                          {"word", {3990, 2990, 30, 30}, 30}};
  GrayImage claimed = GrayImage::New(picture);
  // Takes the left 10 of the first box's 60 columns over its full height.
  fillMaskRectangle(claimed, {100, 200, 110, 220});
  GrayImage region;
  ASSERT_TRUE(conservativeSolidRegionMask(picture, block, {}, claimed, region));
  // Spans from the first box's corner to the picture's end: the third box would reach 4020 by 3020
  // and is cut at the picture's edge.
  EXPECT_EQ(region.Bounds, (Rect{100, 200, 4000, 3000}));
  // The first box keeps 50 of 60 columns, the second is whole, and of the third 10 by 10 pixels
  // lie inside the picture: 1000 + 720 + 100 = 1820.
  EXPECT_EQ(countMask(region), 50 * 20 + 40 * 18 + 10 * 10);
  EXPECT_FALSE(region.IsSet(105, 210));
  // A rectangle's upper bound is exclusive, so column 110 is the first one that was not claimed.
  EXPECT_TRUE(region.IsSet(110, 210));
  EXPECT_TRUE(region.IsSet(3999, 2999));

  block.CleanupRegions.pop_back();
  ASSERT_TRUE(conservativeSolidRegionMask(picture, block, {}, claimed, region));
  // Without the corner box the bounds end where the second box does: 170 + 40 = 210 across and 205
  // + 18 = 223 down. The region passed in still holds the earlier result, which must be replaced
  // and not added to.
  EXPECT_EQ(region.Bounds, (Rect{100, 200, 210, 223}));
  // At most 2530 bytes against the 12 million of a mask for the whole picture. The size_t keeps
  // the comparison unsigned on both sides.
  EXPECT_LE(region.Pix.size(), size_t{110} * 23);
}

// Collects the faults that end the whole call, unlike a refused mask, which is settled within its
// block. The messages are compared in full because they name the block and the cause.
TEST(CleanTest, PictureFailures) {
  flatPage p = lettersOnPaper();
  unusedEngine engine;
  cleanupOutcome out;
  RenderBlock block = plannedBlock(p.picture, "p1-b1-par1", p.first, "solid");

  RenderBlock cased = block;
  // Modes are matched with their exact case; an unknown one is an error and does not fall back to
  // a default.
  cased.CleanupMode = "Solid";
  base::Status status =
      Clean(base::Context::Background(), engine, p.picture, documentOf({cased}), out);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Message(), "block p1-b1-par1 has unknown cleanup mode \"Solid\"");
  EXPECT_TRUE(out.Image.Empty());

  RenderBlock outside = block;
  for (render::CleanupRegion& r : outside.CleanupRegions) {
    // Puts the regions past the right edge of the 400 pixel wide picture. No text can be looked
    // for there, which is an error and not a case of low confidence.
    r.Box.X += 1000;
  }
  status = Clean(base::Context::Background(), engine, p.picture, documentOf({outside}), out);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Message(),
            "build text mask for block p1-b1-par1: source cleanup regions are outside the image");

  status = Clean(base::Context::Background(), engine, RGBAImage{}, documentOf({block}), out);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Message(), "cleanup source image is nil");

  // Metrics that do not add up fail the picture.
  RenderDocument unbalanced = documentOf({block});
  // Three blocks are said to be translated, while one rendered and five passed through make six
  // accounted outcomes.
  unbalanced.PipelineMetrics.TranslatedUniqueBlocks = 3;
  unbalanced.PipelineMetrics.PassthroughBlocks = 5;
  status = Clean(base::Context::Background(), engine, p.picture, unbalanced, out);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Message(),
            "invalid pipeline metrics: translated unique blocks 3 != accounted outcomes 6");
}

// With nothing to clean the call still returns a full copy of the picture and settles the metrics.
TEST(CleanTest, EmptyDocumentGivesAnExactCopy) {
  flatPage p = lettersOnPaper();
  unusedEngine engine;
  cleanupOutcome out;
  RenderDocument doc = documentOf({});
  doc.PipelineMetrics.TranslatedUniqueBlocks = 5;
  doc.PipelineMetrics.DeduplicatedBlocks = 1;
  doc.PipelineMetrics.PassthroughBlocks = 1;
  // A planning warning without a block id counts for no block.
  doc.Warnings.push_back({"cleanup_fallback_used", ""});
  ASSERT_TRUE(Clean(base::Context::Background(), engine, p.picture, doc, out).ok());
  EXPECT_EQ(out.Image.Bounds, p.picture.Bounds);
  EXPECT_EQ(out.Image.Pix, p.picture.Pix);
  EXPECT_EQ(out.Document.PipelineMetrics.RenderedBlocks, 0);
  EXPECT_EQ(out.Document.PipelineMetrics.CleanupFallbackBlocks, 0);
  // What is left of the translated blocks once the others are accounted for: 5 translated, less 1
  // deduplicated, 1 passed through and 0 rendered.
  EXPECT_EQ(out.Document.PipelineMetrics.HardFailedBlocks, 3);
  EXPECT_EQ(out.Document.Warnings.size(), 1u);
  EXPECT_TRUE(out.Document.BlockFates.empty());
}

TEST(CleanTest, WarningListsAndRejectionCodes) {
  struct Case {
    std::string_view existing, code, want;
  };
  // Items are compared whole. A longer code that ends in the same letters is no match, and neither
  // is an item with a space after the comma, so in both cases the code is appended.
  const Case cases[] = {
      {"", "cleanup_fallback_used", "cleanup_fallback_used"},
      {"minimum_font_size,cleanup_fallback_used", "cleanup_fallback_used",
       "minimum_font_size,cleanup_fallback_used"},
      {"xcleanup_fallback_used", "cleanup_fallback_used",
       "xcleanup_fallback_used,cleanup_fallback_used"},
      {"minimum_font_size, cleanup_fallback_used", "cleanup_fallback_used",
       "minimum_font_size, cleanup_fallback_used,cleanup_fallback_used"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(appendWarningCode(c.existing, c.code), c.want);
  }
  // The refusal is recognised through the added context, so callers may wrap the error. An error
  // that merely reads like one gets no code, as the last check shows.
  EXPECT_EQ(textMaskRejectionCode(base::Error::Wrap(errTextMaskUnsafe(), "build: {}", "x")),
            "text_mask_unsafe");
  EXPECT_EQ(textMaskRejectionCode(errTextMaskLowConfidence()), "text_mask_low_confidence");
  EXPECT_EQ(textMaskRejectionCode(base::Error("text mask is unsafe")), "");
}

TEST(CleanTest, CloneAndSolidFill) {
  // Bounds away from the origin, so that a copy which kept them, or read pixels by the wrong
  // offset, would show.
  RGBAImage source = RGBAImage::New(Rect{5, 7, 9, 10});
  for (size_t i = 0; i < source.Pix.size(); i++) {
    // The 4 by 3 pixels take 48 bytes, so each byte gets its own value and a misplaced pixel
    // cannot pass unnoticed.
    source.Pix[i] = static_cast<uint8_t>(i);
  }
  RGBAImage copy = cloneNRGBA(source);
  EXPECT_EQ(copy.Bounds, (Rect{0, 0, 4, 3}));
  EXPECT_EQ(copy.Pix, source.Pix);

  // The mask neither starts at the target's origin nor ends at its edge, so the fill must go by
  // coordinates and stay within both. Set are the two pixels (3, 1) and (3, 2).
  GrayImage mask = GrayImage::New(Rect{2, 1, 10, 10});
  fillMaskRectangle(mask, {3, 1, 4, 3});
  // An alpha of 0 shows that the fourth channel is written like the others and not kept or
  // blended.
  ASSERT_TRUE(solidCleanup(base::Context::Background(), copy, mask, {1, 2, 3, 0}).ok());
  for (int y = 0; y < 3; y++) {
    for (int x = 0; x < 4; x++) {
      const uint8_t* px = copy.At(x, y);
      if (x == 3 && y < 3 && y >= 1) {
        EXPECT_TRUE(px[0] == 1 && px[1] == 2 && px[2] == 3 && px[3] == 0);
      } else {
        // The copy's pixel (x, y) came from (x + 5, y + 7) in the source, so this checks both the
        // move to the origin and that the fill left the rest alone.
        EXPECT_TRUE(std::equal(px, px + 4, source.At(x + 5, y + 7)));
      }
    }
  }
  base::Context cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled.Cancel();
  base::Status status = solidCleanup(cancelled, copy, mask, {9, 9, 9, 9});
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().Is(base::kCancelled));
}

}  // namespace
}  // namespace quorvanta::cleanup
