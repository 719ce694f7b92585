#include "cleanup/text_mask.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "cleanup/mask.h"
#include "render/color.h"
#include "render/controls.h"
#include "render/geometry.h"

namespace quorvanta::cleanup {

using imaging::GrayImage;
using imaging::Point;
using imaging::Rect;
using imaging::RGBAImage;
using render::CleanupRegion;
using render::RenderColor;

namespace {

constexpr int kRowPollInterval = 32;
constexpr int kGrowthPollInterval = 1024;
constexpr std::string_view kLevelMixed = "mixed";
// The least share of a search rectangle near its median colour for that colour to be taken
// for the surface the region's lettering stands on, and the luminance difference from it of
// a lettering pixel (the one the block's text colour is sampled with).
constexpr double kSurfaceShare = 0.6;
constexpr double kLetteringContrast = 0.2;
// The share of a word's search rectangle beside its text pixels that, when off the background,
// makes the surface a texture rather than a plain surface with graphics on it.
constexpr double kTextureShare = 0.5;
// The text height from which a texture's letters are drawn in strokes wide enough (about a tenth
// of the height, 2 px) to show the lettering's own colour inside them; smaller lettering on a
// photo is blurred through, its pixels spread from the surface to the ink.
constexpr int kInkStrokeTextHeight = 20;

int roundInt(double v) { return static_cast<int>(std::round(v)); }

RenderColor pixelAt(const RGBAImage& image, int x, int y) {
  const uint8_t* p = image.At(x, y);
  return RenderColor{p[0], p[1], p[2], p[3]};
}

// The region rectangle and search rectangle of a region kept by the first pass.
struct keptRegion {
  const CleanupRegion* region;
  ocr::OCRBox box;  // clipped to the picture
  Rect search;
};

Rect searchRectangle(const ocr::OCRBox& box, const CleanupRegion& region,
                     const cleanupMaskConfig& config, const RGBAImage& source) {
  ocr::OCRBox grown =
      render::ExpandBox(box, cleanupSearchPadding(region, config), source.Width(), source.Height());
  return boxRect(grown).Intersect(source.Bounds);
}

std::optional<base::Error> cancelled(const base::Context& ctx) {
  return ctx.Done() ? ctx.Err() : std::nullopt;
}

struct referenceColors {
  RenderColor foreground;
  RenderColor background;
  bool own = false;  // taken from the region itself, not the block
};

// The colours a region's text pixels are told apart by. A block's colours are sampled around
// and inside the whole block, and they need not describe each region's lettering: where the
// block spans surfaces of different colours (a coloured header strip over a white sign) its
// text colour can be the very surface one region's letters stand on, so the text test selects
// the surface, the big surface component is rejected and only the enclosed counters of the
// letters pass; where the sampled text colour was not readable against the background, the
// text colour is the contrast fallback (white text said for black letters on mid grey), and
// the letters are no text pixels at all. Either way the words stay while the block is
// reported cleaned. The block's background need not be the surface of each region either: a
// button's label was sampled against the dialog round the button, so the button face stood off
// that background like graphics, its rows were protected as lines and the lettering on it with
// them. A region whose lettering the block's colours do not select, or whose surface the
// block's background would take for graphics, takes its colours from itself: its surface is
// the median of its search rectangle, which lettering covers the lesser part of, and its text
// colour the median of the pixels of its box that stand off that surface, as the block's text
// colour is sampled. A region without a clear surface (a dense pattern) or without lettering
// against it keeps the block's colours.
base::Result<referenceColors> regionColors(const base::Context& ctx, const RGBAImage& source,
                                           const ocr::OCRBox& box, const Rect& search,
                                           const render::RenderBlock& block,
                                           const cleanupMaskConfig& config) {
  const referenceColors colors{block.Foreground, block.Background};
  QV_ASSIGN_OR_RETURN(std::vector<RenderColor> sample,
                      render::collectRingPixels(ctx, source, ocr::OCRBox{}, rectBox(search),
                                                render::maximumBackgroundSamples));
  if (sample.empty()) {
    return colors;
  }
  const RenderColor surface = render::medianColor(sample);
  const double surfaceLuminance = render::Luminance(surface);
  auto offSurface = [&](const RenderColor& c) {
    return c.A != 0 && std::abs(render::Luminance(c) - surfaceLuminance) >= kLetteringContrast;
  };
  const auto onSurface = std::count_if(sample.begin(), sample.end(),
                                       [&](const RenderColor& c) { return !offSurface(c); });
  if (static_cast<double>(onSurface) < kSurfaceShare * static_cast<double>(sample.size())) {
    return colors;
  }
  std::vector<RenderColor> lettering;
  uint64_t seen = 0;
  for (int y = box.Y; y < box.Y + box.Height; y++) {
    for (int x = box.X; x < box.X + box.Width; x++) {
      const RenderColor pixel = pixelAt(source, x, y);
      if (offSurface(pixel)) {
        render::appendReservoir(lettering, pixel, ++seen, render::maximumForegroundSamples);
      }
    }
  }
  const auto needed =
      static_cast<uint64_t>(std::max<int64_t>(2, int64_t{box.Width} * box.Height / 1000));
  if (seen < needed) {
    return colors;
  }
  const RenderColor text = render::medianColor(lettering);
  const bool ownSurface = colorDelta(surface, block.Background) >= config.GraphicsBackgroundDelta;
  if (!ownSurface && isTextPixel(text, block.Foreground, block.Background)) {
    return colors;
  }
  return referenceColors{text, surface, true};
}

// The lettering's own colour among a texture's text pixels: the median of the half of them that
// stands farthest from the background (the rest are the letters' edges and the surface's parts
// nearest the text colour). Pixels farther from it than two fifths of its distance to the
// background are taken off the mask. Nothing is returned, and the mask is left, when it is empty.
std::optional<RenderColor> keepToInk(const RGBAImage& source, GrayImage& mask,
                                     const RenderColor& background) {
  const Rect& b = mask.Bounds;
  std::vector<std::pair<double, RenderColor>> inked;
  for (int y = b.MinY; y < b.MaxY; y++) {
    for (int x = b.MinX; x < b.MaxX; x++) {
      if (mask.IsSet(x, y)) {
        const RenderColor pixel = pixelAt(source, x, y);
        inked.emplace_back(colorDistanceSquared(pixel, background), pixel);
      }
    }
  }
  if (inked.empty()) {
    return std::nullopt;
  }
  const auto half = static_cast<std::ptrdiff_t>(inked.size() / 2);
  std::nth_element(inked.begin(), inked.begin() + half, inked.end(),
                   [](const auto& l, const auto& r) { return l.first < r.first; });
  std::vector<RenderColor> far;
  far.reserve(inked.size() - static_cast<size_t>(half));
  for (auto it = inked.begin() + half; it != inked.end(); ++it) {
    far.push_back(it->second);
  }
  const RenderColor ink = render::medianColor(far);
  const double reach = 0.16 * colorDistanceSquared(ink, background);
  for (int y = b.MinY; y < b.MaxY; y++) {
    for (int x = b.MinX; x < b.MaxX; x++) {
      if (mask.IsSet(x, y) && colorDistanceSquared(pixelAt(source, x, y), ink) > reach) {
        mask.Set(x, y, 0);
      }
    }
  }
  return ink;
}

}  // namespace

const base::Error& errTextMaskLowConfidence() {
  static const base::Error error =
      base::Error::OfKind(kTextMaskLowConfidence, std::string(kTextMaskLowConfidence.name));
  return error;
}

const base::Error& errTextMaskUnsafe() {
  static const base::Error error =
      base::Error::OfKind(kTextMaskUnsafe, std::string(kTextMaskUnsafe.name));
  return error;
}

int clampInt(int value, int minimum, int maximum) {
  if (maximum < minimum) {
    return minimum;
  }
  return std::clamp(value, minimum, maximum);
}

int cleanupTextHeight(const CleanupRegion& region) {
  if (region.TextHeight >= 1) {
    return static_cast<int>(region.TextHeight);
  }
  return std::max(1, static_cast<int>(region.Box.Height));
}

render::CleanupPadding cleanupSearchPadding(const CleanupRegion& region,
                                            const cleanupMaskConfig& config) {
  const double th = cleanupTextHeight(region);
  if (region.Level == kLevelLine) {
    return {clampInt(roundInt(0.06 * th), 1, std::min(config.HorizontalPaddingMax, 3)),
            clampInt(roundInt(0.05 * th), 1, std::min(config.VerticalPaddingMax, 2))};
  }
  if (region.Level == kLevelWord) {
    return {clampInt(roundInt(0.1 * th), config.HorizontalPaddingMin, config.HorizontalPaddingMax),
            clampInt(roundInt(0.08 * th), config.VerticalPaddingMin, config.VerticalPaddingMax)};
  }
  return {1, 1};
}

int cleanupDilationRadius(const CleanupRegion& region, const cleanupMaskConfig& config) {
  const int th = cleanupTextHeight(region);
  int radius = config.DilationMin;
  if (region.Level == kLevelLine) {
    radius = th > 24 ? 2 : config.DilationMin;
  } else if (region.Level == kLevelWord) {
    radius = th > 40 ? 3 : th > 12 ? 2 : config.DilationMin;
  }
  return clampInt(radius, config.DilationMin, config.DilationMax);
}

int cleanupFringeDistance(const CleanupRegion& region, const cleanupMaskConfig& config) {
  const int th = cleanupTextHeight(region);
  if (region.Level == kLevelLine) {
    return th <= 24 ? 1 : std::min(config.FringeMaxDistance, 2);
  }
  if (region.Level == kLevelWord) {
    return clampInt(static_cast<int>(std::ceil(0.08 * th)), 2, config.FringeMaxDistance);
  }
  return 0;
}

double cleanupAreaLimit(const CleanupRegion& region, const cleanupMaskConfig& config) {
  if (region.Level == kLevelLine) {
    return std::min(config.WordMaxCleanupAreaRatio, config.MaxCleanupAreaRatio + 0.05);
  }
  if (region.Level == kLevelWord) {
    return config.WordMaxCleanupAreaRatio;
  }
  return config.MaxCleanupAreaRatio;
}

int cleanupProtectionPadding(const CleanupRegion& region, const cleanupMaskConfig& config) {
  return region.Level == kLevelWord ? 0 : config.ProtectedPadding;
}

double colorDelta(const RenderColor& left, const RenderColor& right) {
  return left.A == 0 ? 0 : render::colorDistance(left, right);
}

bool isTextPixel(const RenderColor& pixel, const RenderColor& foreground,
                 const RenderColor& background) {
  // The distance test first: it is cheap and fails for most background pixels.
  return pixel.A != 0 &&
         6 * colorDistanceSquared(pixel, background) >=
             5 * colorDistanceSquared(pixel, foreground) &&
         std::abs(render::Luminance(pixel) - render::Luminance(background)) >= 0.045;
}

bool isPossibleTextFringe(const RenderColor& pixel, const RenderColor& foreground,
                          const RenderColor& background, double minimumBackgroundDelta) {
  if (pixel.A == 0 || colorDelta(pixel, background) < minimumBackgroundDelta) {
    return false;
  }
  const double p[3] = {static_cast<double>(pixel.R) - background.R,
                       static_cast<double>(pixel.G) - background.G,
                       static_cast<double>(pixel.B) - background.B};
  const double d[3] = {static_cast<double>(foreground.R) - background.R,
                       static_cast<double>(foreground.G) - background.G,
                       static_cast<double>(foreground.B) - background.B};
  const double dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  if (dd == 0) {
    return false;
  }
  const double pd = p[0] * d[0] + p[1] * d[1] + p[2] * d[2];
  const double t = pd / dd;
  if (t < 0.015 || t > 1.2) {
    return false;
  }
  const double pp = p[0] * p[0] + p[1] * p[1] + p[2] * p[2];
  return pd * pd >= 0.35 * dd * pp;
}

base::Result<GrayImage> recoverTextFringe(const base::Context& ctx, const RGBAImage& source,
                                          const GrayImage& strictCore, const GrayImage& allowed,
                                          const GrayImage& protectedMask,
                                          const RenderColor& foreground,
                                          const RenderColor& background, int maxDistance,
                                          double backgroundDelta) {
  const Rect& b = strictCore.Bounds;
  GrayImage recovered = GrayImage::New(b);
  if (maxDistance <= 0 || b.Empty()) {
    return recovered;
  }
  const size_t width = static_cast<size_t>(b.Width());
  auto index = [&](int x, int y) {
    return static_cast<size_t>(y - b.MinY) * width + static_cast<size_t>(x - b.MinX);
  };
  std::vector<int> distance(width * static_cast<size_t>(b.Height()), -1);
  std::vector<Point> queue;
  queue.reserve(static_cast<size_t>(countMask(strictCore)));
  for (int y = b.MinY; y < b.MaxY; y++) {
    for (int x = b.MinX; x < b.MaxX; x++) {
      if (strictCore.IsSet(x, y)) {
        distance[index(x, y)] = 0;
        queue.push_back({x, y});
      }
    }
  }
  static constexpr Point kNeighbours[] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0},
                                          {1, 0},   {-1, 1}, {0, 1},  {1, 1}};
  for (size_t head = 0; head < queue.size(); head++) {
    if (head % kGrowthPollInterval == 0) {
      if (auto err = cancelled(ctx)) {
        return *err;
      }
    }
    const Point p = queue[head];
    const int d = distance[index(p.X, p.Y)];
    if (d >= maxDistance) {
      continue;
    }
    for (const Point& n : kNeighbours) {
      const int x = p.X + n.X;
      const int y = p.Y + n.Y;
      if (!b.Contains(x, y) || !allowed.IsSet(x, y) || protectedMask.IsSet(x, y) ||
          distance[index(x, y)] != -1 || !source.Bounds.Contains(x, y) ||
          !isPossibleTextFringe(pixelAt(source, x, y), foreground, background, backgroundDelta)) {
        continue;
      }
      distance[index(x, y)] = d + 1;
      recovered.Set(x, y, 255);
      queue.push_back({x, y});
    }
  }
  return recovered;
}

GrayImage fillEnclosedWordMaskHoles(const GrayImage& mask, const GrayImage& allowed,
                                    const GrayImage& protectedMask, int textHeight,
                                    double maximumAreaHeightRatio) {
  GrayImage result = mask;
  const Rect& b = mask.Bounds;
  GrayImage open = GrayImage::New(b);
  for (int y = b.MinY; y < b.MaxY; y++) {
    for (int x = b.MinX; x < b.MaxX; x++) {
      if (allowed.IsSet(x, y) && !mask.IsSet(x, y) && !protectedMask.IsSet(x, y)) {
        open.Set(x, y, 255);
      }
    }
  }
  const GrayImage protectedMargin = dilateMask(protectedMask, 1);
  const int64_t maximumArea = std::max<int64_t>(
      1, static_cast<int64_t>(std::ceil(double(textHeight) * textHeight * maximumAreaHeightRatio)));
  for (const maskComponent& hole : connectedComponents(open)) {
    const Rect& h = hole.bounds;
    if (h.MinX == b.MinX || h.MinY == b.MinY || h.MaxX == b.MaxX || h.MaxY == b.MaxY ||
        static_cast<int64_t>(hole.pixels.size()) > maximumArea || h.Width() > textHeight ||
        h.Height() > textHeight || componentTouchesMask(hole, protectedMargin)) {
      continue;
    }
    setComponent(result, hole);
  }
  return result;
}

base::Status buildSafeTextMask(const base::Context& ctx, const RGBAImage& source,
                               const render::RenderBlock& block, const cleanupMaskConfig& config,
                               maskBuildResult& result) {
  result = maskBuildResult{};
  std::vector<CleanupRegion> regions = block.CleanupRegions;
  if (regions.empty()) {
    const ocr::OCRBox& box = block.SourceBox.Width > 0 && block.SourceBox.Height > 0
                                 ? block.SourceBox
                                 : block.CleanupBox;
    regions.push_back(CleanupRegion{std::string(kLevelParagraph), box, box.Height});
  }

  std::vector<keptRegion> kept;
  Rect maskBounds;
  for (const CleanupRegion& region : regions) {
    ocr::OCRBox box = render::ClampBox(region.Box, source.Width(), source.Height());
    if (box.Width <= 0 || box.Height <= 0) {
      continue;
    }
    Rect search = searchRectangle(box, region, config, source);
    kept.push_back({&region, box, search});
    maskBounds = maskBounds.Union(search);
  }
  if (kept.empty()) {
    return base::Error("source cleanup regions are outside the image");
  }

  GrayImage finalMask = GrayImage::New(maskBounds);
  result.regionMask = GrayImage::New(maskBounds);
  result.candidateMask = GrayImage::New(maskBounds);
  result.strictTextCoreMask = GrayImage::New(maskBounds);
  result.fringeRecoveryMask = GrayImage::New(maskBounds);
  result.rejectedMask = GrayImage::New(maskBounds);
  result.protectedMask = GrayImage::New(maskBounds);

  for (const keptRegion& k : kept) {
    const CleanupRegion& region = *k.region;
    if (result.ocrLevel.empty()) {
      result.ocrLevel = region.Level;
    } else if (result.ocrLevel != region.Level) {
      result.ocrLevel = kLevelMixed;
    }
    result.regionBox = unionOCRBox(result.regionBox, k.box);
    const Rect regionRect = boxRect(k.box);
    fillMaskRectangle(result.regionMask, regionRect);

    const Rect& s = k.search;
    const bool word = region.Level == kLevelWord;
    auto colors = regionColors(ctx, source, k.box, s, block, config);
    if (!colors.ok()) {
      result = maskBuildResult{};
      return colors.error();
    }
    const RenderColor foreground = colors->foreground;
    const RenderColor background = colors->background;
    GrayImage allowed = GrayImage::New(s);
    fillMaskRectangle(allowed, s);
    GrayImage candidate = GrayImage::New(s);
    GrayImage graphicsCandidate = GrayImage::New(s);
    int64_t offSurface = 0;  // pixels off the background that are no text pixels
    for (int y = s.MinY; y < s.MaxY; y++) {
      if ((y - s.MinY) % kRowPollInterval == 0) {
        if (auto err = cancelled(ctx)) {
          result = maskBuildResult{};
          return *err;
        }
      }
      for (int x = s.MinX; x < s.MaxX; x++) {
        const RenderColor pixel = pixelAt(source, x, y);
        const bool text = isTextPixel(pixel, foreground, background);
        if (text) {
          candidate.Set(x, y, 255);
          result.candidateMask.Set(x, y, 255);
        }
        if (text || (word && colorDelta(pixel, background) >= config.GraphicsBackgroundDelta)) {
          graphicsCandidate.Set(x, y, 255);
          offSurface += text ? 0 : 1;
        }
      }
    }
    // Off the background, beside the lettering, are the graphics of a plain surface: frame and
    // table lines, icons. Where most of the rectangle's other pixels are off it, the surface is
    // a texture (bricks, a photo): its pixels run through the whole rectangle, the line test
    // took rows and columns of it for lines, and the letters' pixels on them were protected and
    // stayed as stripes through the removed words. There only lettering is looked at for lines.
    const int64_t searchPixels = int64_t{s.Width()} * s.Height();
    const bool texture =
        word && static_cast<double>(offSurface) >
                    kTextureShare * static_cast<double>(searchPixels - countMask(candidate));
    if (texture) {
      graphicsCandidate = candidate;
    }

    const int textHeight = cleanupTextHeight(region);
    const GrayImage lineProtection =
        detectProtectedLinePixels(graphicsCandidate, textHeight, config);
    mergeMask(result.rejectedMask, lineProtection);
    for (const maskComponent& line : connectedComponents(lineProtection)) {
      const int w = line.bounds.Width();
      const int h = line.bounds.Height();
      std::string_view reason = w >= 2 * h   ? kHorizontalGraphics
                                : h >= 2 * w ? kVerticalGraphics
                                             : kGraphicsLineNetwork;
      result.rejections.push_back(componentRejection(line, std::string(reason)));
    }

    // A check box, radio button or icon just before a word's lettering (its box often takes
    // it in) is graphics: it stays, and the planner sets the translation after it.
    GrayImage protection = lineProtection;
    if (word) {
      if (const auto control = render::findLeadingControl(source, region.Box, background)) {
        const Rect kept = boxRect(control->box);
        // The lettering begins after the control: what stands before it in its rows (a tree's
        // expander) is graphics too.
        const Rect grown = Rect{s.MinX, kept.MinY - 1, kept.MaxX + 1, kept.MaxY + 1}.Intersect(s);
        fillMaskRectangle(protection, grown);
        fillMaskRectangle(result.rejectedMask, grown);
        CleanupComponentRejection r;
        r.Box = control->box;
        r.Width = control->box.Width;
        r.Height = control->box.Height;
        r.Area = r.Width * r.Height;
        r.AspectRatio = static_cast<double>(std::max(r.Width, r.Height)) /
                        static_cast<double>(std::max<int64_t>(1, std::min(r.Width, r.Height)));
        r.FillRatio = 1;
        r.Reason = std::string(kDetachedGraphics);
        result.rejections.push_back(std::move(r));
      }
    }
    GrayImage componentCandidates = subtractMask(candidate, protection);
    // On a texture the text colour (the block's, often the contrast fallback, or the median of a
    // region's pixels off its surface) also selects the surface's own light or dark parts next
    // to the letters: the mortar joint along a caption's ascenders, joined to them, went into
    // the mask and the fill blurred it. There the text pixels keep to the lettering's own
    // colour, and its edges are recovered towards it.
    RenderColor fringeForeground = foreground;
    if (texture && textHeight >= kInkStrokeTextHeight) {
      if (const auto ink = keepToInk(source, componentCandidates, background)) {
        fringeForeground = *ink;
      }
    }
    GrayImage strictCore = GrayImage::New(s);
    GrayImage localProtected = GrayImage::New(s);
    mergeMask(localProtected, protection);
    auto reject = [&](const maskComponent& component, std::string reason) {
      setComponent(result.rejectedMask, component);
      setComponent(localProtected, component);
      result.rejections.push_back(componentRejection(component, std::move(reason)));
    };
    std::vector<maskComponent> accepted;
    // On a texture, the surface's own specks in the text colour (the light grains of a brick or
    // of a photo) pass the pixel test around the letters; each was masked and dilated, and the
    // fill blurred the wall beside the word. A component smaller than a stroke's square is no
    // lettering there; it is left as it is, neither masked nor protected.
    const auto speck = static_cast<size_t>(std::max(4.0, std::pow(textHeight / 12.0, 2)));
    for (maskComponent& component : connectedComponents(componentCandidates)) {
      if (texture && component.pixels.size() < speck) {
        continue;
      }
      std::string reason =
          rejectComponent(component, regionRect, s, region.Level, textHeight, config);
      if (reason.empty()) {
        accepted.push_back(std::move(component));
        continue;
      }
      reject(component, std::move(reason));
    }
    // A word's box may take in the control or icon beside it; it is graphics, not lettering.
    const std::vector<bool> detached =
        word ? detachedEndGraphics(accepted, textHeight) : std::vector<bool>(accepted.size());
    for (size_t i = 0; i < accepted.size(); i++) {
      if (detached[i]) {
        reject(accepted[i], std::string(kDetachedGraphics));
      } else {
        setComponent(strictCore, accepted[i]);
      }
    }

    localProtected = dilateMask(localProtected, cleanupProtectionPadding(region, config));
    mergeMask(result.protectedMask, localProtected);
    mergeMask(result.strictTextCoreMask, strictCore);

    auto fringe = recoverTextFringe(
        ctx, source, strictCore, allowed, localProtected, fringeForeground, background,
        cleanupFringeDistance(region, config), config.FringeBackgroundDelta);
    if (!fringe.ok()) {
      result = maskBuildResult{};
      return fringe.error();
    }
    mergeMask(result.fringeRecoveryMask, *fringe);

    GrayImage grown = strictCore;
    mergeMask(grown, *fringe);

    GrayImage regionFinal = dilateMaskConstrained(grown, cleanupDilationRadius(region, config),
                                                  allowed, localProtected);
    if (word) {
      regionFinal = fillEnclosedWordMaskHoles(regionFinal, allowed, localProtected, textHeight,
                                              config.WordMaxHoleAreaHeightRatio);
    }
    const int64_t searchArea = std::max<int64_t>(1, int64_t{s.Width()} * s.Height());
    const double limit = cleanupAreaLimit(region, config);
    int64_t selected = countMask(regionFinal);
    if (static_cast<double>(selected) / static_cast<double>(searchArea) > limit) {
      result.conservativeFallback = true;
      regionFinal = subtractMask(grown, localProtected);
      if (word) {
        regionFinal = fillEnclosedWordMaskHoles(regionFinal, allowed, localProtected, textHeight,
                                                config.WordMaxHoleAreaHeightRatio);
      }
      selected = countMask(regionFinal);
      if (selected > 0 && static_cast<double>(selected) / static_cast<double>(searchArea) > limit) {
        return base::Error::Wrap(errTextMaskUnsafe(), "{}: selected {} of {} local pixels",
                                 errTextMaskUnsafe().Message(), selected, searchArea);
      }
    }
    // Lettering covers a fraction of its box. Text pixels over more of the search rectangle
    // than even the mask may take are the surface the letters stand on, in the text colour:
    // what passed the component tests are the enclosed counters of the letters, not their
    // strokes, and removing them would leave the words as they are.
    if (const int64_t found = countMask(candidate);
        selected > 0 && static_cast<double>(found) / static_cast<double>(searchArea) > limit) {
      return base::Error::Wrap(errTextMaskUnsafe(), "{}: selected {} of {} local pixels",
                               errTextMaskUnsafe().Message(), found, searchArea);
    }
    if (colors->own && countMask(regionFinal) > 0) {
      result.ownSurfaces.push_back({regionFinal, background});
    }
    mergeMask(finalMask, regionFinal);
  }

  const int64_t regionArea = countMask(result.regionMask);
  const int64_t candidates = countMask(result.candidateMask);
  if (candidates < std::max<int64_t>(2, regionArea / 1000)) {
    return base::Error::Wrap(errTextMaskLowConfidence(), "{}: selected {} of {} pixels",
                             errTextMaskLowConfidence().Message(), candidates, regionArea);
  }
  if (countMask(finalMask) > 0) {
    result.mask = std::move(finalMask);
    return base::Ok();
  }
  const base::Error& sentinel =
      static_cast<double>(candidates) / static_cast<double>(std::max<int64_t>(1, regionArea)) >
              config.MaxCleanupAreaRatio
          ? errTextMaskUnsafe()
          : errTextMaskLowConfidence();
  return base::Error::Wrap(sentinel, "{}: no text-like components survived validation",
                           sentinel.Message());
}

}  // namespace quorvanta::cleanup
