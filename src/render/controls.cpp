#include "render/controls.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "render/color.h"

namespace quorvanta::render {

namespace {

// The colour distance of a pixel from a colour, from 0 (equal) to 1 (black and white).
double distance(const uint8_t* p, const RenderColor& c) {
  return colorDistance({p[0], p[1], p[2], 255}, c);
}

// The pixel at (x, y) of the picture, counted from its top-left corner as boxes are.
const uint8_t* pixel(const imaging::RGBAImage& picture, int64_t x, int64_t y) {
  return picture.At(static_cast<int>(picture.Bounds.MinX + x),
                    static_cast<int>(picture.Bounds.MinY + y));
}

// Ink: a pixel that stands off the background by this distance.
constexpr double kInkDelta = 0.12;

// The mean colour of the ink in columns [x0, x1) and rows [y0, y1) that stands off the
// background by at least `share` of the farthest ink there: the cores of the strokes, without
// the anti-aliased edges that blend into the background.
RenderColor meanInk(const imaging::RGBAImage& picture, const RenderColor& background, int64_t x0,
                    int64_t x1, int64_t y0, int64_t y1, double share) {
  double farthest = 0;
  for (int64_t y = y0; y < y1; ++y) {
    for (int64_t x = x0; x < x1; ++x) {
      farthest = std::max(farthest, distance(pixel(picture, x, y), background));
    }
  }
  const double least = std::max(kInkDelta, share * farthest);
  double sum[3] = {0, 0, 0};
  int64_t n = 0;
  for (int64_t y = y0; y < y1; ++y) {
    for (int64_t x = x0; x < x1; ++x) {
      const uint8_t* p = pixel(picture, x, y);
      if (distance(p, background) >= least) {
        for (int c = 0; c < 3; ++c) {
          sum[c] += p[c];
        }
        ++n;
      }
    }
  }
  const auto d = static_cast<double>(std::max<int64_t>(1, n));
  return {static_cast<uint8_t>(std::lround(sum[0] / d)),
          static_cast<uint8_t>(std::lround(sum[1] / d)),
          static_cast<uint8_t>(std::lround(sum[2] / d)), 255};
}

// Runs of ink columns closer than this belong together (the strokes of one letter or shape).
constexpr int64_t kRunGap = 3;
// At most this share of a control's ink may come near the text colour (its anti-aliased edge).
constexpr double kTextLikeShare = 0.05;
// Or at most this share of the lettering's own share.
constexpr double kTextLikeRatio = 0.5;
// A pictogram reaches this many pixels, or this share of the line height, above the lettering
// after it and below its baseline.
constexpr int64_t kPictogramMargin = 2;
constexpr double kPictogramMarginShare = 0.1;
// The baseline ends the last row that holds this share of the ink of the fullest row.
constexpr double kBaselineShare = 0.3;
// A solid shape: at least this share of its box stands off the background by this distance.
constexpr double kSolidInkDelta = 0.25;
constexpr double kSolidFill = 0.62;

}  // namespace

std::optional<leadingControl> findLeadingControl(const imaging::RGBAImage& picture,
                                                 const OCRBox& line,
                                                 const RenderColor& background) {
  const int64_t pictureWidth = picture.Width();
  const int64_t pictureHeight = picture.Height();
  const int64_t th = line.Height;
  if (th < 8 || line.Width <= 0) {
    return std::nullopt;
  }
  const int64_t x0 = std::max<int64_t>(0, line.X - th);
  const int64_t x1 = std::min<int64_t>(pictureWidth, line.X + std::min(line.Width, 2 * th));
  const int64_t lineEnd = std::min<int64_t>(pictureWidth, line.X + line.Width);
  const int64_t y0 = std::max<int64_t>(0, line.Y);
  const int64_t y1 = std::min<int64_t>(pictureHeight, line.Y + th);
  if (x1 <= x0 || y1 <= y0) {
    return std::nullopt;
  }
  // Ink columns, then runs of them.
  std::vector<bool> column(static_cast<size_t>(x1 - x0), false);
  for (int64_t x = x0; x < x1; ++x) {
    for (int64_t y = y0; y < y1 && !column[static_cast<size_t>(x - x0)]; ++y) {
      column[static_cast<size_t>(x - x0)] = distance(pixel(picture, x, y), background) >= kInkDelta;
    }
  }
  struct run {
    int64_t first;
    int64_t last;  // exclusive
  };
  std::vector<run> runs;
  for (int64_t x = x0; x < x1; ++x) {
    if (!column[static_cast<size_t>(x - x0)]) {
      continue;
    }
    if (runs.empty() || x - runs.back().last >= kRunGap) {
      runs.push_back({x, x + 1});
    } else {
      runs.back().last = x + 1;
    }
  }
  if (runs.size() < 2) {
    return std::nullopt;
  }
  const auto least = static_cast<int64_t>(std::ceil(0.4 * static_cast<double>(th)));
  // A control begins no later than half a line height into the box; a pictogram (below) no
  // later than one line height, after a tree's expander.
  for (size_t i = 0; i + 1 < runs.size() && runs[i].first <= line.X + th; ++i) {
    const run& shape = runs[i];
    const int64_t width = shape.last - shape.first;
    const bool early = shape.first <= line.X + th / 2;
    // A run that starts at the left end of the searched columns may go on beyond them.
    if ((shape.first == x0 && x0 > 0) || width < least || width > th ||
        runs[i + 1].first - shape.last > th) {
      continue;
    }
    // The text colour: the cores of the strokes after the run (a sampled text colour may have
    // taken in the control's own colour).
    const RenderColor text = meanInk(picture, background, runs[i + 1].first, x1, y0, y1, 0.75);
    // How much of the ink of the line's lettering after the run comes near its own colour (the
    // share that anti-aliasing and a lossy codec leave of its cores).
    int64_t textInk = 0;
    int64_t textCores = 0;
    std::vector<int64_t> rowInk(static_cast<size_t>(y1 - y0), 0);
    for (int64_t y = y0; y < y1; ++y) {
      for (int64_t x = runs[i + 1].first; x < lineEnd; ++x) {
        const uint8_t* p = pixel(picture, x, y);
        if (distance(p, background) < kInkDelta) {
          continue;
        }
        ++rowInk[static_cast<size_t>(y - y0)];
        ++textInk;
        textCores += distance(p, text) < kControlColourDelta ? 1 : 0;
      }
    }
    int64_t top = y1;
    int64_t bottom = y0;
    int64_t ink = 0;
    int64_t solid = 0;
    int64_t textLike = 0;
    for (int64_t y = y0; y < y1; ++y) {
      for (int64_t x = shape.first; x < shape.last; ++x) {
        const uint8_t* p = pixel(picture, x, y);
        const double off = distance(p, background);
        if (off < kInkDelta) {
          continue;
        }
        top = std::min(top, y);
        bottom = std::max(bottom, y + 1);
        ++ink;
        solid += off >= kSolidInkDelta ? 1 : 0;
        textLike += distance(p, text) < kControlColourDelta ? 1 : 0;
      }
    }
    const int64_t height = bottom - top;
    if (height < least || height > th ||
        std::abs(width - height) * 10 > 4 * std::max(width, height)) {
      continue;
    }
    // Its colour stands apart from the lettering's: hardly any of its pixels come near the text
    // colour, or far fewer than of the lettering's own pixels (a grey frame that a lossy codec
    // darkened in places).
    const double lettering =
        static_cast<double>(textCores) / static_cast<double>(std::max<int64_t>(1, textInk));
    const bool ownColour =
        static_cast<double>(textLike) <=
        std::max(kTextLikeShare, kTextLikeRatio * lettering) * static_cast<double>(ink);
    // A pictogram in the text colour (a list's icons, drawn in black like their labels) stands
    // out by its shape: square within a fifth, reaching above every letter after it (capitals
    // and ascenders included) and below their baseline, as a letter of the line does not.
    // The lettering's top is its first inked row; its baseline the end of its last row that
    // holds a good part of the ink of its fullest row (descenders hold little).
    const int64_t fullest = *std::max_element(rowInk.begin(), rowInk.end());
    int64_t textTop = y1;
    int64_t baseline = y0;
    for (int64_t y = y0; y < y1; ++y) {
      const int64_t n = rowInk[static_cast<size_t>(y - y0)];
      if (n > 0) {
        textTop = std::min(textTop, y);
      }
      if (fullest > 0 && static_cast<double>(n) >= kBaselineShare * static_cast<double>(fullest)) {
        baseline = y + 1;
      }
    }
    const int64_t margin = std::max<int64_t>(
        kPictogramMargin, std::lround(kPictogramMarginShare * static_cast<double>(th)));
    const bool squareWithinFifth = std::abs(width - height) * 10 <= 2 * std::max(width, height);
    const bool pictogram =
        squareWithinFifth && top + margin <= textTop && bottom >= baseline + margin;
    // Or a solid square as tall as the lettering (a CJK label's icon, whose characters fill
    // the line as the icon does) that stands apart from the lettering after it: its gap to the
    // label is a quarter of the line height or more and at least twice every gap between the
    // runs that follow. A bold capital fills its box as solidly, but lies as close to the next
    // letter as the letters lie to each other.
    const int64_t gap = runs[i + 1].first - shape.last;
    int64_t followingGap = 0;
    for (size_t k = i + 1; k + 1 < runs.size(); ++k) {
      followingGap = std::max(followingGap, runs[k + 1].first - runs[k].last);
    }
    const bool apart = gap >= std::max<int64_t>(kRunGap + 1, th / 4) && gap >= 2 * followingGap;
    const bool block =
        squareWithinFifth &&
        static_cast<double>(solid) >= kSolidFill * static_cast<double>(width * height) && apart;
    // Or a shape OCR left out of the line: no more than half of it lies in the line's box, and
    // the lettering the box holds begins after a gap (an icon before a list label, its right
    // edge cut by the box).
    const bool outside = 2 * (shape.last - line.X) <= width && gap >= kRunGap + 1;
    // Or an outline pictogram that stands apart as the solid square does, square within a
    // fifth and taller than the lettering after it: it reaches above its top and down to its
    // baseline (an icon drawn in thin strokes before a CJK label, whose characters fill the
    // line without descenders). A capital starting a label is no taller than the lettering
    // after it, whose capitals and ascenders reach as high.
    const bool tall = squareWithinFifth && top < textTop && bottom >= baseline &&
                      height >= baseline - textTop + kPictogramMargin && apart;
    if ((early && ownColour) || pictogram || (early && (block || tall)) || outside) {
      return leadingControl{{shape.first, top, width, height}, runs[i + 1].first};
    }
  }
  return std::nullopt;
}

}  // namespace quorvanta::render
