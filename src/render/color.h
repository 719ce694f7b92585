// Colour sampling: the background colour around a block (with its variance, which chooses
// between a solid fill and inpainting) and a readable text colour inside it, plus relative
// luminance and contrast ratio. Samples are bounded and chosen without a random source, so the
// same picture and box always give the same result.
#pragma once

#include <cstdint>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "imaging/image.h"
#include "render/document.h"

namespace quorvanta::render {

struct BackgroundSample {
  RenderColor Color;
  double Variance = 0;  // squared 8-bit levels, against the colour before the near-white snap
  int64_t Count = 0;
  bool Fallback = false;  // the ring was too thin and the whole picture was sampled
};

// The values block planning passes to SampleBackground.
inline constexpr int64_t backgroundSampleWidth = 16;
inline constexpr int64_t minimumBackgroundSamples = 16;
inline constexpr int64_t maximumBackgroundSamples = 4096;
inline constexpr int64_t maximumForegroundSamples = 4096;

// Relative luminance of R, G and B in [0, 1] (sRGB, as in WCAG).
double Luminance(RenderColor color);
// (lighter + 0.05) / (darker + 0.05), at least 1.
double ContrastRatio(RenderColor foreground, RenderColor background);
// The squared distance of the R, G and B values (alpha ignored); inline, as the mask tests
// call it for every pixel.
inline double colorDistanceSquared(RenderColor left, RenderColor right) {
  const double dr = static_cast<double>(left.R) - right.R;
  const double dg = static_cast<double>(left.G) - right.G;
  const double db = static_cast<double>(left.B) - right.B;
  return dr * dr + dg * dg + db * db;
}
// The same as a share of the distance from black to white: 0 (equal) to 1.
double colorDistance(RenderColor left, RenderColor right);
// Not transparent and of luminance 0.88 or more.
bool IsNearlyWhite(RenderColor color);

// The median colour of the ring of ringWidth pixels around the box (clipped to the picture),
// or of a grid over the whole picture when the ring gives fewer than minimumSamples pixels.
base::Result<BackgroundSample> SampleBackground(const base::Context& ctx,
                                                const imaging::RGBAImage& picture,
                                                const OCRBox& box, int64_t ringWidth,
                                                int64_t minimumSamples, int64_t maximumSamples);

// The background of the lettering in the box. SampleBackground's ring may reach into surfaces
// other than the one the lettering stands on (the coloured header strip over a sign's first
// line, the dialog round a button, the rows round a highlighted one): its colour is then theirs
// or a blend, its variance that of several surfaces, and the block was filled from the other
// surface, which left a patch or a blur where the letters were. When the box has a surface of
// its own (the median of its pixels, half of them or more near it), the sample (colour,
// variance, count) is taken from the ring's pixels near that surface alone; when the ring has
// fewer than minimumSamples of them and its colour is not the surface's, from the box's own
// surface pixels. Otherwise, and when every ring pixel is near the surface, it is the ring's.
base::Result<BackgroundSample> SampleLetteringBackground(const base::Context& ctx,
                                                         const imaging::RGBAImage& picture,
                                                         const OCRBox& box, int64_t ringWidth,
                                                         int64_t minimumSamples,
                                                         int64_t maximumSamples);

// The median of the box's pixels that differ from the background by 0.2 in luminance, or
// black (light background) or white (dark background) when that is not readable.
base::Result<RenderColor> SampleForeground(const base::Context& ctx,
                                           const imaging::RGBAImage& picture, const OCRBox& box,
                                           RenderColor background);

// Steps of the samplers.
void appendReservoir(std::vector<RenderColor>& sample, RenderColor color, uint64_t seen,
                     size_t maximum);
base::Result<std::vector<RenderColor>> collectRingPixels(const base::Context& ctx,
                                                         const imaging::RGBAImage& picture,
                                                         const OCRBox& inner, const OCRBox& outer,
                                                         int64_t maximum);
base::Result<std::vector<RenderColor>> collectGlobalPixels(const base::Context& ctx,
                                                           const imaging::RGBAImage& picture,
                                                           int64_t maximum);
RenderColor medianColor(const std::vector<RenderColor>& sample);
double colorVariance(const std::vector<RenderColor>& sample, RenderColor median);

}  // namespace quorvanta::render
