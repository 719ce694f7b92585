/*
 * Estimates the plain colour behind a text block and a readable colour for its text, from a
 * bounded set of picture pixels. The collectors walk a ring, a box or a coarse grid, drop
 * transparent pixels and pass the rest through a reservoir, and the sample is then reduced to a
 * median, a variance and a count. Background sampling tries the ring first, then the grid, then a
 * fixed light grey; the lettering variant filters that ring by the box's own median. Boxes are
 * clamped to the picture before pixels are read, and a context error ends a collection early.
 */
#include "render/color.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quorvanta::render {

namespace {

// The linear value of each 8-bit sRGB level, so luminance costs no power per pixel.
const std::array<double, 256>& linearLevels() {
  // Built on the first call and shared afterwards; an 8-bit channel is always a valid index into
  // its 256 entries.
  static const std::array<double, 256> levels = [] {
    std::array<double, 256> out{};
    for (int i = 0; i < 256; ++i) {
      const double v = i / 255.0;
      // Level 10 (0.0392) takes the linear branch and level 11 (0.0431) is the first to take the
      // power.
      out[i] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    return out;
  }();
  return levels;
}

// The surface a block's lettering stands on: the median of its box, which the lettering covers
// the lesser part of, when at least this share of the box lies within this colour distance of it.
constexpr double kLetteringSurfaceShare = 0.5;
// For two greys this is 25.5 levels: 25 apart counts as near, 26 as off the surface.
constexpr double kLetteringSurfaceDistance = 0.1;

// Takes the picture's own coordinates, bounds offset included; box coordinates go through
// pictureGrid.
RenderColor pixelAt(const imaging::RGBAImage& picture, int64_t x, int64_t y) {
  const uint8_t* p = picture.At(static_cast<int>(x), static_cast<int>(y));
  return {p[0], p[1], p[2], p[3]};
}

// The picture's pixels in box coordinates: the box is relative to the picture's top-left pixel.
struct pictureGrid {
  // Held by reference, so a grid must not outlive its picture.
  const imaging::RGBAImage& picture;
  [[nodiscard]] int64_t width() const { return picture.Width(); }
  [[nodiscard]] int64_t height() const { return picture.Height(); }
  [[nodiscard]] RenderColor at(int64_t x, int64_t y) const {
    return pixelAt(picture, picture.Bounds.MinX + x, picture.Bounds.MinY + y);
  }
};

}  // namespace

// Alpha plays no part, so a fully transparent white still gives 1; callers that care test alpha
// themselves.
double Luminance(RenderColor c) {
  const std::array<double, 256>& l = linearLevels();
  return 0.2126 * l[c.R] + 0.7152 * l[c.G] + 0.0722 * l[c.B];
}

// The divisor is sqrt(3 * 255 * 255), the distance from black to white, which scales the result to
// 0 to 1.
double colorDistance(RenderColor left, RenderColor right) {
  return std::sqrt(colorDistanceSquared(left, right)) / 441.67295593006367;
}

// The order of the arguments does not matter. The 0.05 keeps the divisor above zero for black:
// black on white gives 1.05 / 0.05 = 21.
double ContrastRatio(RenderColor foreground, RenderColor background) {
  const double a = Luminance(foreground);
  const double b = Luminance(background);
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

bool IsNearlyWhite(RenderColor color) { return color.A != 0 && Luminance(color) >= 0.88; }

// Keeps at most maximum colours of a stream of unknown length. The caller counts seen from 1, this
// colour included; it is the divisor below, so it must not be 0 once the sample is full.
void appendReservoir(std::vector<RenderColor>& sample, RenderColor color, uint64_t seen,
                     size_t maximum) {
  if (sample.size() < maximum) {
    sample.push_back(color);
    return;
  }
  // A multiplicative hash of the count stands in for a random number; the unsigned product wraps
  // by design. With maximum 4, the fifth colour hashes to index 4 and is dropped, the sixth to
  // index 2 and replaces that entry.
  const uint64_t index = ((seen * 0x9E3779B97F4A7C15ULL) >> 32) % seen;
  if (index < maximum) {
    sample[index] = color;
  }
}

// Reads outer minus inner row by row. Outer must already lie within the picture, as pixels are
// fetched without a bounds check here, and maximum must not be negative because it is cast to
// size_t.
base::Result<std::vector<RenderColor>> collectRingPixels(const base::Context& ctx,
                                                         const imaging::RGBAImage& picture,
                                                         const OCRBox& inner, const OCRBox& outer,
                                                         int64_t maximum) {
  const pictureGrid grid{picture};
  std::vector<RenderColor> sample;
  const int64_t ring = std::max<int64_t>(0, saturatingSub(boxArea(outer), boxArea(inner)));
  sample.reserve(static_cast<size_t>(std::min(maximum, ring)));
  uint64_t seen = 0;
  for (int64_t y = outer.Y; y < boxBottom(outer); ++y) {
    // Tests the row's position in the picture, not the rows done, so a low box such as rows 100 to
    // 120 is read without a check.
    if (y % 32 == 0) {
      if (std::optional<base::Error> err = ctx.Err()) {
        return *err;
      }
    }
    const bool innerRow = y >= inner.Y && y < boxBottom(inner);
    for (int64_t x = outer.X; x < boxRight(outer); ++x) {
      if (innerRow && x >= inner.X && x < boxRight(inner)) {
        // Jumps over the inner box in one step: the loop's own increment then lands on the first
        // column right of it.
        x = boxRight(inner) - 1;
        continue;
      }
      const RenderColor color = grid.at(x, y);
      if (color.A == 0) {
        continue;
      }
      appendReservoir(sample, color, ++seen, static_cast<size_t>(maximum));
    }
  }
  return sample;
}

// Samples the whole picture on a square grid, including the box itself, with a step chosen to give
// roughly maximum points.
base::Result<std::vector<RenderColor>> collectGlobalPixels(const base::Context& ctx,
                                                           const imaging::RGBAImage& picture,
                                                           int64_t maximum) {
  const pictureGrid grid{picture};
  std::vector<RenderColor> sample;
  sample.reserve(static_cast<size_t>(maximum));
  const int64_t cells = grid.width() * grid.height() / std::max<int64_t>(1, maximum);
  // Rounding down makes the grid slightly too dense rather than too thin, and the reservoir takes
  // up the excess: 400 x 400 with maximum 4096 gives 39 cells, step 6 and 67 x 67 = 4489 points.
  const int64_t step =
      std::max<int64_t>(1, static_cast<int64_t>(std::sqrt(static_cast<double>(cells))));
  uint64_t seen = 0;
  for (int64_t y = 0; y < grid.height(); y += step) {
    if (std::optional<base::Error> err = ctx.Err()) {
      return *err;
    }
    for (int64_t x = 0; x < grid.width(); x += step) {
      const RenderColor color = grid.at(x, y);
      if (color.A == 0) {
        continue;
      }
      appendReservoir(sample, color, ++seen, static_cast<size_t>(maximum));
    }
  }
  return sample;
}

// Each channel is taken by itself, so the result may be a colour that no pixel has. An empty
// sample gives all zeros, so callers test for that first.
RenderColor medianColor(const std::vector<RenderColor>& sample) {
  // Counting sort per channel: the value at position n / 2 of the sorted channel.
  std::array<std::array<uint32_t, 256>, 4> counts{};
  for (const RenderColor& c : sample) {
    ++counts[0][c.R];
    ++counts[1][c.G];
    ++counts[2][c.B];
    ++counts[3][c.A];
  }
  const size_t position = sample.size() / 2;
  std::array<uint8_t, 4> out{};
  for (size_t channel = 0; channel < 4; ++channel) {
    size_t below = 0;
    for (int value = 0; value < 256; ++value) {
      below += counts[channel][value];
      // Strictly greater, so an even count yields the upper middle value: for 10 and 200 the
      // position is 1, and only 200 brings the running count to 2.
      if (below > position) {
        out[channel] = static_cast<uint8_t>(value);
        break;
      }
    }
  }
  return {out[0], out[1], out[2], out[3]};
}

// The mean squared deviation from m, which is the median here and not the mean, averaged over R, G
// and B.
double colorVariance(const std::vector<RenderColor>& sample, RenderColor m) {
  if (sample.empty()) {
    return 0;
  }
  double sum = 0;
  for (const RenderColor& c : sample) {
    const double r = static_cast<double>(c.R) - m.R;
    const double g = static_cast<double>(c.G) - m.G;
    const double b = static_cast<double>(c.B) - m.B;
    sum += (r * r + g * g + b * b) / 3;
  }
  return sum / static_cast<double>(sample.size());
}

namespace {

// The colour, variance and count of a non-empty sample: its median, snapped to white when the
// sample is nearly all light and even.
void describeSample(const std::vector<RenderColor>& sample, BackgroundSample& result) {
  RenderColor median = medianColor(sample);
  // Taken before the snap below, so the variance describes the real pixels and not the whitened
  // colour.
  result.Variance = colorVariance(sample, median);
  result.Count = static_cast<int64_t>(sample.size());
  int64_t light = 0;
  for (const RenderColor& c : sample) {
    light += Luminance(c) >= 0.82 ? 1 : 0;
  }
  // The median alone could hide a dark minority, so four fifths of the pixels must be light too
  // and the spread must stay below 15 levels squared.
  if (IsNearlyWhite(median) &&
      static_cast<double>(light) / static_cast<double>(result.Count) >= 0.8 &&
      result.Variance < 225) {
    // Only channels below 240 are raised: {252, 246, 236} becomes {252, 246, 240}.
    median.R = std::max<uint8_t>(median.R, 240);
    median.G = std::max<uint8_t>(median.G, 240);
    median.B = std::max<uint8_t>(median.B, 240);
  }
  result.Color = median;
}

// SampleBackground; `ring`, when given, receives the ring's pixels that the sample was taken
// from (left empty for a fallback sample).
base::Result<BackgroundSample> sampleRing(const base::Context& ctx,
                                          const imaging::RGBAImage& picture, const OCRBox& box,
                                          int64_t ringWidth, int64_t minimumSamples,
                                          int64_t maximumSamples, std::vector<RenderColor>* ring) {
  // A maximum of 0 or less must stop here, since the collectors cast it to size_t.
  if (picture.Empty() || ringWidth <= 0 || maximumSamples <= 0) {
    return base::Error("invalid background sample request");
  }
  const OCRBox inner = ClampBox(box, picture.Width(), picture.Height());
  if (boxEmpty(inner)) {
    return base::Error("cleanup box is outside the image");
  }
  // Clipping to the picture thins the ring at its edges: a 10 x 10 box in a corner with ring width
  // 16 keeps 26 * 26 - 100 = 576 pixels.
  const OCRBox outer = ExpandBox(inner, {ringWidth, ringWidth}, picture.Width(), picture.Height());
  QV_ASSIGN_OR_RETURN(std::vector<RenderColor> sample,
                      collectRingPixels(ctx, picture, inner, outer, maximumSamples));
  BackgroundSample result;
  result.Fallback = static_cast<int64_t>(sample.size()) < minimumSamples;
  if (result.Fallback) {
    // The few ring pixels are discarded, not merged with the grid's.
    QV_ASSIGN_OR_RETURN(sample, collectGlobalPixels(ctx, picture, maximumSamples));
  }
  if (sample.empty()) {
    result.Color = {245, 245, 245, 255};
    // Needed when minimumSamples is 0 or less: an empty ring then does not count as too thin
    // above.
    result.Fallback = true;
    return result;
  }
  describeSample(sample, result);
  // The move comes last because describeSample still reads the sample.
  if (ring != nullptr && !result.Fallback) {
    *ring = std::move(sample);
  }
  return result;
}

}  // namespace

base::Result<BackgroundSample> SampleBackground(const base::Context& ctx,
                                                const imaging::RGBAImage& picture,
                                                const OCRBox& box, int64_t ringWidth,
                                                int64_t minimumSamples, int64_t maximumSamples) {
  return sampleRing(ctx, picture, box, ringWidth, minimumSamples, maximumSamples, nullptr);
}

base::Result<BackgroundSample> SampleLetteringBackground(const base::Context& ctx,
                                                         const imaging::RGBAImage& picture,
                                                         const OCRBox& box, int64_t ringWidth,
                                                         int64_t minimumSamples,
                                                         int64_t maximumSamples) {
  std::vector<RenderColor> around;
  QV_ASSIGN_OR_RETURN(BackgroundSample ring, sampleRing(ctx, picture, box, ringWidth,
                                                        minimumSamples, maximumSamples, &around));
  // The ring's pixels were not handed over in this case, so there is nothing to filter.
  if (ring.Fallback) {
    return ring;
  }
  const OCRBox inner = ClampBox(box, picture.Width(), picture.Height());
  // An empty inner box cuts nothing out, so the ring collector reads the whole box.
  QV_ASSIGN_OR_RETURN(std::vector<RenderColor> own,
                      collectRingPixels(ctx, picture, OCRBox{}, inner, maximumSamples));
  if (own.empty()) {
    return ring;
  }
  const RenderColor surface = medianColor(own);
  auto offSurface = [&](const RenderColor& c) {
    return colorDistance(c, surface) > kLetteringSurfaceDistance;
  };
  // Counted before the erase, which shrinks the vector the share is measured against.
  const auto boxPixels = static_cast<double>(own.size());
  std::erase_if(own, offSurface);
  if (static_cast<double>(own.size()) < kLetteringSurfaceShare * boxPixels) {
    return ring;
  }
  const size_t ringPixels = around.size();
  std::erase_if(around, offSurface);
  // Nothing was erased, so the ring already shows this surface alone and its first result stands.
  if (around.size() == ringPixels) {
    return ring;
  }
  const bool foreign = colorDistance(ring.Color, surface) > kLetteringSurfaceDistance;
  std::vector<RenderColor>* sample = nullptr;
  // Ring pixels are preferred, as the box's own may include the soft edges of letters. With a
  // minimum of 16, 20 matching ring pixels are enough; 10 are not.
  if (static_cast<int64_t>(around.size()) >= minimumSamples) {
    sample = &around;
  } else if (foreign && static_cast<int64_t>(own.size()) >= minimumSamples) {
    sample = &own;
  } else {
    return ring;
  }
  // Starts afresh, so Fallback stays false and Count is that of the filtered pixels.
  BackgroundSample result;
  describeSample(*sample, result);
  return result;
}

// A box outside the picture is no error here: it leaves the sample empty and the fallback is
// returned.
base::Result<RenderColor> SampleForeground(const base::Context& ctx,
                                           const imaging::RGBAImage& picture, const OCRBox& box,
                                           RenderColor background) {
  const pictureGrid grid{picture};
  const OCRBox clipped = ClampBox(box, picture.Width(), picture.Height());
  std::vector<RenderColor> sample;
  sample.reserve(static_cast<size_t>(std::min(boxArea(clipped), maximumForegroundSamples)));
  const double backgroundLuminance = Luminance(background);
  uint64_t seen = 0;
  for (int64_t y = clipped.Y; y < boxBottom(clipped); ++y) {
    if (y % 32 == 0) {
      if (std::optional<base::Error> err = ctx.Err()) {
        return *err;
      }
    }
    for (int64_t x = clipped.X; x < boxRight(clipped); ++x) {
      const RenderColor color = grid.at(x, y);
      // Leaves out the background and the faint edges of strokes, which would pull the median
      // towards the background.
      if (color.A == 0 || std::fabs(Luminance(color) - backgroundLuminance) < 0.2) {
        continue;
      }
      appendReservoir(sample, color, ++seen, maximumForegroundSamples);
    }
  }
  const RenderColor fallback =
      backgroundLuminance < 0.35 ? RenderColor{255, 255, 255, 255} : RenderColor{0, 0, 0, 255};
  if (sample.empty()) {
    return fallback;
  }
  const RenderColor median = medianColor(sample);
  // A median of grey 128 on white has a ratio of 1.05 / 0.266 = 3.9, so black is returned instead.
  return ContrastRatio(median, background) < 4.5 ? fallback : median;
}

}  // namespace quorvanta::render
