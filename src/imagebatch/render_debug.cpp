/*
 * Draws pictures that show how one image went through text cleanup and rendering, and writes them
 * with the render document as JSON beside each other in the job's debug folder.
 * renderDebugArtifacts builds a table of stage name, file suffix and write function, then runs the
 * rows in order and turns failures into error entries. The three view writers copy a base picture,
 * draw masks, boxes and labels on the copy, and hand it to the PNG helper. Drawing order matters
 * throughout, because later strokes cover earlier ones.
 */
#include "imagebatch/render_debug.h"

#include <cmath>
#include <functional>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "imagebatch/files.h"
#include "imagebatch/media.h"
#include "imagebatch/output.h"

namespace quorvanta::imagebatch {
namespace {

constexpr debugColor regionGreen{32, 200, 96, 255};
constexpr debugColor wordGreen{32, 210, 96, 255};
constexpr debugColor lineMagenta{220, 64, 220, 255};
constexpr debugColor sourceRed{255, 48, 48, 255};
constexpr debugColor cleanupAmber{255, 190, 32, 255};
constexpr debugColor textBlue{32, 128, 255, 255};
constexpr debugColor regionViolet{180, 96, 255, 255};

// Moves a label two pixels in from the corner of its box and narrows the value to int. The sum is
// made in 64 bits and clamped before the cast, so 10 gives 12 while 5000000000 gives 1073741823
// instead of wrapping. Halving the int limits leaves the drawing code room to add to the
// coordinate without overflow.
int labelCoordinate(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v + 2, INT32_MIN / 2, INT32_MAX / 2));
}

// Rounds to a whole number, an exact half to the even neighbour.
std::string wholeNumber(double v) { return fmt::format("{:.0f}", std::nearbyint(v)); }

// Fixes the encoder extension to ".png", so the format does not depend on the path the caller
// built; the quality is merely passed through.
base::Status writeDebugPNG(const base::Context& ctx, const imaging::RGBAImage& image,
                           const std::string& path, int jpegQuality) {
  return atomicEncodeNativeImage(ctx, image, path, ".png", jpegQuality);
}

// The mask as an opaque grey picture; an empty mask gives an all-zero picture of the bounds.
imaging::RGBAImage maskPicture(const imaging::GrayImage& mask, const imaging::Rect& bounds) {
  imaging::RGBAImage picture =
      imaging::RGBAImage::New(imaging::Rect::FromSize(bounds.Width(), bounds.Height()));
  // The picture starts at 0,0 while the mask is read at the same spot shifted by the bounds, so
  // with MinX = 5 picture column 0 shows mask column 5. Taking the size from the bounds and not
  // from the mask keeps the mask pictures aligned with the source.
  for (int y = 0; y < picture.Height(); ++y) {
    for (int x = 0; x < picture.Width(); ++x) {
      const uint8_t v = mask.Get(x + bounds.MinX, y + bounds.MinY);
      uint8_t* p = picture.At(x, y);
      p[0] = v;
      p[1] = v;
      p[2] = v;
      p[3] = 255;
    }
  }
  return picture;
}

}  // namespace

void overlayMask(imaging::RGBAImage& target, const imaging::GrayImage& mask, debugColor colour) {
  // Coordinates are shared by both images, so the intersection is what keeps target.At inside the
  // picture when the mask is larger or shifted. An empty intersection skips both loops.
  const imaging::Rect area = target.Bounds.Intersect(mask.Bounds);
  const int a = colour.A;
  for (int y = area.MinY; y < area.MaxY; ++y) {
    for (int x = area.MinX; x < area.MaxX; ++x) {
      if (!mask.IsSet(x, y)) {
        continue;
      }
      uint8_t* p = target.At(x, y);
      // A weighted mean in integers, rounded down. The weights a and 255 - a add up to 255, so the
      // result cannot exceed 255 and the cast loses nothing. With weight 144, colour value 190
      // over 0 gives 27360 / 255 = 107.
      p[0] = static_cast<uint8_t>((colour.R * a + p[0] * (255 - a)) / 255);
      p[1] = static_cast<uint8_t>((colour.G * a + p[1] * (255 - a)) / 255);
      p[2] = static_cast<uint8_t>((colour.B * a + p[2] * (255 - a)) / 255);
    }
  }
}

std::string layoutLabel(const render::RenderBlock& block) {
  // Both flags can apply, and then the order is fixed as "-E-R". With neither set the label ends
  // after the score.
  std::string flags;
  if (block.BoxExpanded) {
    flags += "-E";
  }
  if (block.FontReduced) {
    flags += "-R";
  }
  return fmt::format("{}-P{}-F{}-L{}-S{}{}", block.ID, wholeNumber(block.PreferredFontSize),
                     wholeNumber(block.FontSize), block.Lines.size(),
                     wholeNumber(block.LayoutScore), flags);
}

base::Status writeCleanupDebug(const base::Context& ctx, const imaging::RGBAImage& source,
                               const render::RenderDocument& document,
                               const cleanup::CleanupDiagnostics& diagnostics,
                               const std::string& path, int jpegQuality) {
  // Drawing happens on a copy because the caller goes on using the source for later debug files.
  imaging::RGBAImage canvas = cleanup::cloneNRGBA(source);
  // The order of the layers is the order of blending, so a later mask dominates where masks
  // overlap. A red value of 200 under the candidate mask becomes 215, and the final mask on top
  // then takes it to (64 * 192 + 215 * 63) / 255 = 101. The entries hold pointers, so no mask is
  // copied.
  const std::pair<const imaging::GrayImage*, debugColor> layers[] = {
      {&diagnostics.CandidateMask, {255, 210, 32, 72}},
      {&diagnostics.StrictTextCoreMask, {255, 190, 32, 144}},
      {&diagnostics.FringeRecoveryMask, {180, 96, 255, 160}},
      {&diagnostics.RejectedMask, {255, 96, 32, 144}},
      {&diagnostics.ProtectedMask, {32, 220, 255, 176}},
      {&diagnostics.FinalCleanupMask, {64, 220, 96, 192}},
  };
  for (const auto& [mask, colour] : layers) {
    overlayMask(canvas, *mask, colour);
  }
  // Outlines come after the masks so that no layer tints them.
  for (const render::RenderBlock& block : document.Blocks) {
    // Cancellation is looked at once per block and returns before anything is written, so a
    // cancelled call leaves no half-drawn picture.
    if (std::optional<base::Error> err = ctx.Err()) {
      return *err;
    }
    for (const render::CleanupRegion& region : block.CleanupRegions) {
      drawBox(canvas, region.Box, regionGreen, 1);
    }
  }
  return writeDebugPNG(ctx, canvas, path, jpegQuality);
}

base::Status writeLayoutDebug(const base::Context& ctx, const imaging::RGBAImage& rendered,
                              const render::RenderDocument& document, const std::string& path,
                              int jpegQuality) {
  imaging::RGBAImage canvas = cleanup::cloneNRGBA(rendered);
  for (const render::RenderBlock& block : document.Blocks) {
    if (std::optional<base::Error> err = ctx.Err()) {
      return *err;
    }
    // Goes from the finest boxes to the coarsest: words, lines, then the block's own three boxes.
    // Where edges coincide the later one stays visible, so a text box equal to the source box
    // shows blue and hides the red.
    for (const render::SourceWordLayout& word : block.SourceWords) {
      drawBox(canvas, word.Box, wordGreen, 1);
    }
    for (const render::SourceLineLayout& line : block.SourceLines) {
      drawBox(canvas, line.Box, lineMagenta, 1);
    }
    drawBox(canvas, block.SourceBox, sourceRed, 2);
    drawBox(canvas, block.CleanupBox, cleanupAmber, 2);
    drawBox(canvas, block.TextBox, textBlue, 2);
    // The label is drawn last within its block, but a following block can still draw over it.
    drawLabel(canvas, labelCoordinate(block.TextBox.X), labelCoordinate(block.TextBox.Y),
              layoutLabel(block), textBlue);
  }
  return writeDebugPNG(ctx, canvas, path, jpegQuality);
}

base::Status writeRenderCandidatesDebug(const base::Context& ctx, const imaging::RGBAImage& source,
                                        const render::RenderDocument& document,
                                        const std::string& path, int jpegQuality) {
  imaging::RGBAImage canvas = cleanup::cloneNRGBA(source);
  // Geometries go first, as the background for the decisions made from them: amber for the bounds
  // and violet for the regions inside. The boxes of placed and skipped blocks are then drawn over
  // these.
  for (const render::SourceTextGeometry& geometry : document.SourceGeometries) {
    if (std::optional<base::Error> err = ctx.Err()) {
      return *err;
    }
    drawBox(canvas, geometry.Bounds, cleanupAmber, 1);
    for (const ocr::OCRBox& region : geometry.Regions) {
      drawBox(canvas, region, regionViolet, 1);
    }
  }
  for (const render::RenderBlock& block : document.Blocks) {
    if (std::optional<base::Error> err = ctx.Err()) {
      return *err;
    }
    drawBox(canvas, block.TextBox, wordGreen, 2);
    drawLabel(canvas, labelCoordinate(block.TextBox.X), labelCoordinate(block.TextBox.Y), block.ID,
              wordGreen);
  }
  // A skipped block is placed by its source box, and its label joins the ID and the reason with a
  // dash, so the picture itself tells why the block was left out.
  for (const render::SkippedRenderBlock& skipped : document.SkippedBlocks) {
    if (std::optional<base::Error> err = ctx.Err()) {
      return *err;
    }
    drawBox(canvas, skipped.SourceBox, sourceRed, 2);
    drawLabel(canvas, labelCoordinate(skipped.SourceBox.X), labelCoordinate(skipped.SourceBox.Y),
              skipped.ID + "-" + skipped.Reason, sourceRed);
  }
  return writeDebugPNG(ctx, canvas, path, jpegQuality);
}

void renderDebugArtifacts(const base::Context& ctx, jobService& service, batchJob& job,
                          const JobFileReport& report, const imaging::RGBAImage& source,
                          const imaging::RGBAImage& cleaned, const imaging::RGBAImage& rendered,
                          const render::RenderDocument& document,
                          const cleanup::CleanupStats& stats) {
  // Outside a debug job this returns before any path is built, so nothing is written and no error
  // is added.
  if (!job.request.Debug) {
    return;
  }
  const int quality = static_cast<int>(job.report.Configuration.JPEGQuality);
  // The local name hides the namespace only for plain uses. Before "::" the language looks for
  // namespaces and types, so base::Status further down still means the namespace.
  const std::string base = job.layout.Debug + "/" + sideFileStem(report);
  const cleanup::CleanupDiagnostics& masks = stats.Diagnostics;
  // The returned function runs after this lambda has ended, so it refers to the caller's image and
  // takes the quality by value. Pass it an image that lives until the loop below is done, not a
  // temporary.
  auto picture = [&](const imaging::RGBAImage& image) {
    return [&ctx, &image, quality](const std::string& path) {
      return writeDebugPNG(ctx, image, path, quality);
    };
  };
  // The mask is turned into a picture only when its row is written, so the expanded mask pictures
  // do not all sit in memory together. Its size comes from the source, which also covers a mask
  // that was never filled.
  auto mask = [&](const imaging::GrayImage& m) {
    return [&ctx, &m, &source, quality](const std::string& path) {
      return writeDebugPNG(ctx, maskPicture(m, source.Bounds), path, quality);
    };
  };
  // The first text becomes the stage of an error entry and the second is appended to the path
  // stem, giving for example "scan.02.layout.png". The rejected mask has no row of its own and
  // shows in the cleanup overlay alone.
  const std::vector<
      std::tuple<std::string, std::string, std::function<base::Status(const std::string&)>>>
      artifacts = {
          {"debug_original", ".original.png", picture(source)},
          {"debug_candidate_mask", ".candidate-mask.png", mask(masks.CandidateMask)},
          {"debug_strict_text_core_mask", ".strict-text-core-mask.png",
           mask(masks.StrictTextCoreMask)},
          {"debug_fringe_recovery_mask", ".fringe-recovery-mask.png",
           mask(masks.FringeRecoveryMask)},
          {"debug_protected_mask", ".protected-graphics-mask.png", mask(masks.ProtectedMask)},
          {"debug_final_mask", ".final-cleanup-mask.png", mask(masks.FinalCleanupMask)},
          {"debug_cleanup_overlay", ".cleanup-overlay.png",
           [&](const std::string& path) {
             return writeCleanupDebug(ctx, source, document, masks, path, quality);
           }},
          {"debug_cleaned", ".cleaned.png", picture(cleaned)},
          {"debug_final", ".final.png", picture(rendered)},
          {"debug_layout", ".layout.png",
           [&](const std::string& path) {
             return writeLayoutDebug(ctx, rendered, document, path, quality);
           }},
          {"debug_render_candidates", ".render-candidates.png",
           [&](const std::string& path) {
             return writeRenderCandidatesDebug(ctx, source, document, path, quality);
           }},
          {"debug_render_json", ".render.json",
           [&](const std::string& path) {
             // This write takes no context, so the document is written even when the job is
             // already cancelled.
             return atomicWriteJSON(path, render::ToJson(document));
           }},
      };
  for (const auto& [stage, suffix, write] : artifacts) {
    const base::Status written = write(base + suffix);
    // Cancellation moves on to the next row instead of leaving the loop, which is how the JSON
    // document at the end is still reached. Other failures do not stop the remaining rows either.
    if (written.ok() || written.error().Is(base::kCancelled)) {
      continue;
    }
    // The entry carries the message after safeMessage, since it ends up in the job's error list,
    // while the log line below gets the full one.
    job.errors.push_back({report.SourceFile, stage, safeMessage(written.error()), true});
    service.logf("image batch debug output warning: id={} name={} stage={} error={}", job.status.ID,
                 report.SourceFile, stage, written.error().Message());
  }
}

}  // namespace quorvanta::imagebatch
