// The safe text mask of one planned block: exactly the pixels of its source lettering, with
// their anti-aliased edges, and nothing of the frames, rules, underlines or pictures beside it.
// The builder works region by region on the untouched source: text pixels by colour inside a
// slightly enlarged search rectangle, line graphics taken out, components that are not
// lettering rejected, the accepted core grown into its fringe and dilated a little without
// entering protected pixels, and the selected area checked against a limit. A block whose
// mask cannot be trusted is refused with one of two fixed errors.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cleanup/graphics.h"
#include "cleanup/mask_config.h"
#include "imaging/image.h"
#include "ocr/page.h"
#include "render/color.h"
#include "render/document.h"

namespace quorvanta::cleanup {

// Refusals: too little text-like material, or a mask that would remove more than lettering.
inline constexpr base::ErrorKind kTextMaskLowConfidence{"text mask confidence is too low"};
inline constexpr base::ErrorKind kTextMaskUnsafe{"text mask is unsafe"};
const base::Error& errTextMaskLowConfidence();
const base::Error& errTextMaskUnsafe();

// What the builder made of one block. All seven masks have the bounds of the union of the
// regions' search rectangles.
// The pixels of one region that took its own surface colour (its final mask) with that colour,
// which a solid fill gives them in place of the block's background.
struct regionFill {
  imaging::GrayImage mask;
  render::RenderColor color;
};

struct maskBuildResult {
  imaging::GrayImage mask;           // the final cleanup mask; empty unless the build succeeded
  imaging::GrayImage regionMask;     // the region rectangles
  imaging::GrayImage candidateMask;  // every text pixel found
  imaging::GrayImage strictTextCoreMask;  // the accepted components
  imaging::GrayImage fringeRecoveryMask;  // the fringe recovered around them
  imaging::GrayImage rejectedMask;        // protected lines and rejected components, undilated
  imaging::GrayImage protectedMask;       // the protected pixels after their padding
  std::vector<CleanupComponentRejection> rejections;  // in the order found
  ocr::OCRBox regionBox;                              // the union of the region boxes
  std::string ocrLevel;                               // the level all regions share, or "mixed"
  bool conservativeFallback = false;                  // a region fell back to its undilated form
  std::vector<regionFill> ownSurfaces;  // the regions on a surface of their own, in order
};

// Builds the block's mask into result. A refusal wraps errTextMaskLowConfidence or
// errTextMaskUnsafe and leaves the diagnostics as far as the build got; cancellation and
// "source cleanup regions are outside the image" leave result empty.
base::Status buildSafeTextMask(const base::Context& ctx, const imaging::RGBAImage& source,
                               const render::RenderBlock& block, const cleanupMaskConfig& config,
                               maskBuildResult& result);

// Per-region parameters.
int cleanupTextHeight(const render::CleanupRegion& region);
render::CleanupPadding cleanupSearchPadding(const render::CleanupRegion& region,
                                            const cleanupMaskConfig& config);
int cleanupDilationRadius(const render::CleanupRegion& region, const cleanupMaskConfig& config);
int cleanupFringeDistance(const render::CleanupRegion& region, const cleanupMaskConfig& config);
double cleanupAreaLimit(const render::CleanupRegion& region, const cleanupMaskConfig& config);
int cleanupProtectionPadding(const render::CleanupRegion& region, const cleanupMaskConfig& config);

// minimum when maximum < minimum, else value limited to [minimum, maximum].
int clampInt(int value, int minimum, int maximum);

// Pixel tests; a pixel is four bytes R, G, B, A.
using render::colorDistanceSquared;
double colorDelta(const render::RenderColor& left, const render::RenderColor& right);
bool isTextPixel(const render::RenderColor& pixel, const render::RenderColor& foreground,
                 const render::RenderColor& background);
bool isPossibleTextFringe(const render::RenderColor& pixel, const render::RenderColor& foreground,
                          const render::RenderColor& background, double minimumBackgroundDelta);

// Breadth-first growth from the core into neighbouring pixels whose colour lies on the way
// from the background towards the text colour, at most maxDistance steps; the core itself is
// not in the result.
base::Result<imaging::GrayImage> recoverTextFringe(
    const base::Context& ctx, const imaging::RGBAImage& source,
    const imaging::GrayImage& strictCore, const imaging::GrayImage& allowed,
    const imaging::GrayImage& protectedMask, const render::RenderColor& foreground,
    const render::RenderColor& background, int maxDistance, double backgroundDelta);

// Fills the enclosed counters and gaps of a word mask: open components that reach no edge of
// the mask, are no larger than the limits and keep a pixel away from protected pixels.
imaging::GrayImage fillEnclosedWordMaskHoles(const imaging::GrayImage& mask,
                                             const imaging::GrayImage& allowed,
                                             const imaging::GrayImage& protectedMask,
                                             int textHeight, double maximumAreaHeightRatio);

}  // namespace quorvanta::cleanup
