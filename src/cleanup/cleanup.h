// Block cleanup: removes the source lettering of every planned block from a copy of the
// picture before the translation is drawn. Each block's safe text mask is built from the
// untouched source, loses the pixels earlier blocks claimed, and is removed by a solid fill
// with the block's background colour or, for neural blocks, by inpainting the clusters that
// gather the masked pixels of all neural blocks. A block whose lettering cannot be removed
// safely stays in the document, marked as drawn over its source, with its warnings and fate.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cleanup/graphics.h"
#include "cleanup/text_mask.h"
#include "imaging/image.h"
#include "inpaint/engine.h"
#include "ocr/page.h"
#include "render/document.h"

namespace quorvanta::cleanup {

// The picture-wide diagnostic masks, each with the source's bounds.
struct CleanupDiagnostics {
  imaging::GrayImage OCRRegions;          // every block's region mask
  imaging::GrayImage CandidateMask;       // every block's text pixels
  imaging::GrayImage StrictTextCoreMask;  // every block's accepted components
  imaging::GrayImage FringeRecoveryMask;  // every block's recovered fringe
  imaging::GrayImage RejectedMask;        // every block's protected lines and rejected components
  imaging::GrayImage ProtectedMask;       // every block's protected pixels
  imaging::GrayImage FinalCleanupMask;    // the pixels actually removed
};

struct CleanupBlockStats {
  std::string ID;
  std::string OCRLevel;
  ocr::OCRBox Region;
  int64_t RegionPixels = 0;
  int64_t CandidatePixels = 0;
  int64_t FinalCleanupPixels = 0;
  int64_t ProtectedPixels = 0;
  int64_t RejectedComponents = 0;
  double CleanupPixelRatio = 0;
  std::string CleanupMode;
  bool ConservativeFallback = false;
  std::vector<CleanupComponentRejection> Rejections;
};

struct CleanupStats {
  int64_t UniformRegions = 0;  // blocks removed by a solid fill
  int64_t NeuralRegions = 0;   // accepted neural blocks
  int64_t NeuralClusters = 0;  // clusters sent to inpainting
  int64_t OCRRegionPixels = 0;
  int64_t CandidatePixels = 0;
  int64_t FinalCleanupPixels = 0;
  int64_t ProtectedGraphicsPixels = 0;
  int64_t RejectedComponents = 0;
  int64_t SuspiciousBlocks = 0;  // accepted blocks removing more than the suspicious share
  double CleanupPixelRatio = 0;  // FinalCleanupPixels ÷ OCRRegionPixels
  std::chrono::nanoseconds Preprocessing{0};
  std::chrono::nanoseconds Inference{0};
  std::chrono::nanoseconds Postprocessing{0};
  std::vector<CleanupBlockStats> Blocks;
  CleanupDiagnostics Diagnostics;
};

// What Clean returns. On error Image is empty and Document and Stats are as far as the call got.
struct cleanupOutcome {
  imaging::RGBAImage Image;
  render::RenderDocument Document;
  CleanupStats Stats;
};

// Removes the lettering of every block of the document from a copy of source, whose bounds
// start at (0, 0). Fails only on cancellation, an empty source, an unknown cleanup mode, a
// mask-builder failure that is no refusal, or inconsistent pipeline metrics.
base::Status Clean(const base::Context& ctx, inpaint::Engine& engine,
                   const imaging::RGBAImage& source, const render::RenderDocument& document,
                   cleanupOutcome& out);

// The comma-separated warning list with the code added unless one item equals it.
std::string appendWarningCode(std::string_view existing, std::string_view code);
// "text_mask_low_confidence", "text_mask_unsafe" or the empty text.
std::string textMaskRejectionCode(const base::Error& err);

CleanupDiagnostics newCleanupDiagnostics(const imaging::Rect& bounds);
CleanupBlockStats cleanupBlockStats(const render::RenderBlock& block, const maskBuildResult& built,
                                    int64_t finalPixels);
// The word boxes of a solid word-level block, as one mask less the claimed pixels, when none
// of them touches another block's words; false when there is no such region.
bool conservativeSolidRegionMask(const imaging::Rect& imageBounds, const render::RenderBlock& block,
                                 const std::vector<render::SourceTextGeometry>& geometries,
                                 const imaging::GrayImage& claimed, imaging::GrayImage& region);
// Sets every pixel of target under the mask to the colour, all four channels.
base::Status solidCleanup(const base::Context& ctx, imaging::RGBAImage& target,
                          const imaging::GrayImage& mask, const render::RenderColor& color);

// Whether the removal left the block's lettering in place: in one of its regions (or its source
// box, when it has none) half or more of the source's edges (luminance steps of 0.1 or more
// across a pixel) are still there in the cleaned picture, at pixels within 0.1 of their
// source. Pixels set in graphics, what the mask kept as graphics on purpose, are not looked at.
base::Result<bool> letteringStays(const base::Context& ctx, const imaging::RGBAImage& source,
                                  const imaging::RGBAImage& cleaned,
                                  const render::RenderBlock& block,
                                  const imaging::GrayImage& graphics);

// A copy with its bounds starting at (0, 0).
imaging::RGBAImage cloneNRGBA(const imaging::RGBAImage& source);

}  // namespace quorvanta::cleanup
