/*
 * Finds text regions in an image by way of a detector model. The image is resampled into a
 * normalized planar tensor, and a transform records how it was scaled. The model's score map is
 * thresholded and grouped into connected components, each of which becomes a rotated, enlarged
 * quad that the same transform maps back to page coordinates. The transform therefore needs its
 * offsets and page size before regions are extracted. The engine methods at the end run this
 * chain, preparing the input outside the gate and using the session inside it.
 */
#include "ocr/detect.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/format.h"
#include "ocr/engine.h"
#include "ocr/session.h"

namespace quorvanta::ocr {

// Positions outside the image are clamped, so they repeat the edge pixel. The maximum bounds are
// exclusive and the image must not be empty, as clamp needs a low end no greater than the high
// one.
std::array<uint8_t, 4> bilinearColor(const imaging::RGBAImage& image, double x, double y) {
  x = std::clamp(x, static_cast<double>(image.Bounds.MinX),
                 static_cast<double>(image.Bounds.MaxX - 1));
  y = std::clamp(y, static_cast<double>(image.Bounds.MinY),
                 static_cast<double>(image.Bounds.MaxY - 1));
  int x0 = static_cast<int>(std::floor(x));
  int y0 = static_cast<int>(std::floor(y));
  // In the last column or row the neighbour is the pixel itself, which keeps the reads within
  // bounds.
  int x1 = std::min(x0 + 1, image.Bounds.MaxX - 1);
  int y1 = std::min(y0 + 1, image.Bounds.MaxY - 1);
  double dx = x - x0;
  double dy = y - y0;
  // The four weights sum to 1: dx 0.25 and dy 0.5 give 0.375, 0.125, 0.125 and 0.375.
  double w00 = (1 - dx) * (1 - dy);
  double w10 = dx * (1 - dy);
  double w11 = dx * dy;
  double w01 = (1 - dx) * dy;
  const uint8_t* p00 = image.At(x0, y0);
  const uint8_t* p10 = image.At(x1, y0);
  const uint8_t* p11 = image.At(x1, y1);
  const uint8_t* p01 = image.At(x0, y1);
  std::array<uint8_t, 4> out{};
  for (int c = 0; c < 4; ++c) {
    // Adding 0.5 before truncating rounds to the nearest value; as a weighted mean of bytes the
    // result still fits a byte.
    out[c] = static_cast<uint8_t>(
        std::trunc(p00[c] * w00 + p10[c] * w10 + p11[c] * w11 + p01[c] * w01 + 0.5));
  }
  return out;
}

// Box corners are summed in 64 bits and clamped to the int range, since a plain cast to the int
// bounds could change a large value's sign.
imaging::RGBAImage cropImage(const imaging::RGBAImage& image, const OCRBox& box) {
  const auto clamp = [](int64_t v) {
    return static_cast<int>(
        std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  };
  return image.SubImage(
      {clamp(box.X), clamp(box.Y), clamp(box.X + box.Width), clamp(box.Y + box.Height)});
}

// Scales the longer side to about ResizeLong, then rounds each side to a multiple of 32, with 32
// as the minimum. For 1600 x 1000 and 960 the scale is 0.6: the width becomes 960, and the height
// 600 / 32 = 18.75 rounds to 19, giving 608. The sides round separately, so the horizontal and
// vertical scales can differ slightly.
std::pair<int, int> detectorInputSize(int width, int height, const detectorConfig& config) {
  double scale = static_cast<double>(config.ResizeLong) / std::max(width, height);
  return {std::max(32, 32 * static_cast<int>(std::round(width * scale / 32))),
          std::max(32, 32 * static_cast<int>(std::round(height * scale / 32)))};
}

detectorInputData detectorInput(const imaging::RGBAImage& image, const detectorConfig& config) {
  int w = image.Width();
  int h = image.Height();
  auto [input_w, input_h] = detectorInputSize(w, h, config);

  detectorInputData out;
  size_t plane = static_cast<size_t>(input_w) * input_h;
  out.Data.resize(plane * 3);
  // (channel / 255 - mean) / std of every channel value, computed once per pass.
  std::array<std::array<float, 256>, 3> normalized{};
  for (int c = 0; c < 3; ++c) {
    for (int v = 0; v < 256; ++v) {
      normalized[c][v] = (static_cast<float>(v) / 255.0F - config.Mean[c]) / config.Std[c];
    }
  }
  double step_x = static_cast<double>(w) / input_w;
  double step_y = static_cast<double>(h) / input_h;
  // The planes lie one after another as blue, green, red, although px holds red first. Entry 0 of
  // Mean and Std thus applies to blue.
  float* blue = out.Data.data();
  float* green = blue + plane;
  float* red = green + plane;
  for (int y = 0; y < input_h; ++y) {
    // Maps pixel centres to pixel centres: with 64 source rows and 32 input rows the step is 2,
    // and row 0 samples at 0.5, midway between source rows 0 and 1. When enlarging, the first
    // position falls below the image and bilinearColor clamps it.
    double sy = image.Bounds.MinY + (y + 0.5) * step_y - 0.5;
    size_t row = static_cast<size_t>(y) * input_w;
    for (int x = 0; x < input_w; ++x) {
      std::array<uint8_t, 4> px =
          bilinearColor(image, image.Bounds.MinX + (x + 0.5) * step_x - 0.5, sy);
      blue[row + x] = normalized[0][px[2]];
      green[row + x] = normalized[1][px[1]];
      red[row + x] = normalized[2][px[0]];
    }
  }
  // Offsets and page size are not known here; detectPass fills them in.
  detectorTransform& t = out.Transform;
  t.SourceWidth = w;
  t.SourceHeight = h;
  t.InputWidth = input_w;
  t.InputHeight = input_h;
  // Taken from the rounded input size, not from ResizeLong, so that mapping back undoes the
  // resampling that was really done.
  t.ScaleX = static_cast<double>(input_w) / w;
  t.ScaleY = static_cast<double>(input_h) / h;
  return out;
}

// Fits a rectangle along the component's main axis, enlarges it and returns its corners in
// detector input coordinates. The pixels are indices into the map, row by row, and there must be
// at least one because the centre divides by their number.
paddlePolygon componentQuad(const std::vector<int>& pixels, int mapWidth, double scaleX,
                            double scaleY, double unclip) {
  double n = static_cast<double>(pixels.size());
  double cx = 0;
  double cy = 0;
  for (int index : pixels) {
    const int x = index % mapWidth;
    const int y = index / mapWidth;
    cx += x + 0.5;
    cy += y + 0.5;
  }
  cx /= n;
  cy /= n;
  double sxx = 0;
  double sxy = 0;
  double syy = 0;
  for (int index : pixels) {
    const int x = index % mapWidth;
    const int y = index / mapWidth;
    double dx = x + 0.5 - cx;
    double dy = y + 0.5 - cy;
    sxx += dx * dx;
    sxy += dx * dy;
    syy += dy * dy;
  }
  // Direction of greatest spread of the pixel centres. A horizontal run has sxy 0 and sxx above
  // syy, which gives angle 0; for a vertical run the difference is negative and the result is a
  // quarter turn. atan2 also copes with sxx equal to syy, where a division would not.
  double theta = std::atan2(2 * sxy, sxx - syy) / 2;
  double c = std::cos(theta);
  double s = std::sin(theta);
  double min_u = INFINITY;
  double max_u = -INFINITY;
  double min_v = INFINITY;
  double max_v = -INFINITY;
  for (int index : pixels) {
    const int x = index % mapWidth;
    const int y = index / mapWidth;
    double dx = x + 0.5 - cx;
    double dy = y + 0.5 - cy;
    double u = dx * c + dy * s;
    // u runs along the main axis and v across it, both relative to the centre.
    double v = -dx * s + dy * c;
    min_u = std::min(min_u, u);
    max_u = std::max(max_u, u);
    min_v = std::min(min_v, v);
    max_v = std::max(max_v, v);
  }
  // The extents run between pixel centres, so one pixel is added: ten pixels in a row span 9 but
  // are 10 wide.
  double bw = max_u - min_u + 1;
  double bh = max_v - min_v + 1;
  double perimeter = std::max(2 * (bw + bh), 1.0);
  // Margin by which every side moves outwards, proportional to area over perimeter. A 20 x 5 box
  // with ratio 1.5 gets 1.5 * 100 / 50 = 3.
  double p = unclip * bw * bh / perimeter;
  const double corners[4][2] = {{min_u - p, min_v - p},
                                {max_u + p, min_v - p},
                                {max_u + p, max_v + p},
                                {min_u - p, max_v + p}};
  paddlePolygon quad{};
  for (int i = 0; i < 4; ++i) {
    double u = corners[i][0];
    double v = corners[i][1];
    // Rotates back and adds the centre before scaling, because unequal scales would distort the
    // rectangle if applied in rotated coordinates.
    quad[i] = {(u * c - v * s + cx) * scaleX, (u * s + v * c + cy) * scaleY};
  }
  return quad;
}

// Takes a point from detector input to page coordinates: padding comes off first, in input pixels,
// and the offset is added last, in page pixels. With scale 0.5, no padding and offset 100, x = 40
// becomes 100 + 80 = 180. The result is clamped to the page.
paddlePoint sourcePoint(const detectorTransform& t, paddlePoint point) {
  // A scale of 0 means it was not set, so it is derived from the sizes.
  double scale_x = t.ScaleX != 0 ? t.ScaleX : static_cast<double>(t.InputWidth) / t.SourceWidth;
  double scale_y = t.ScaleY != 0 ? t.ScaleY : static_cast<double>(t.InputHeight) / t.SourceHeight;
  // An original size of 0 means that the source image is itself the page.
  double page_w = t.OriginalWidth > 0 ? t.OriginalWidth : t.SourceWidth;
  double page_h = t.OriginalHeight > 0 ? t.OriginalHeight : t.SourceHeight;
  double x = t.OffsetX + (point.X - t.PaddingLeft) / scale_x;
  double y = t.OffsetY + (point.Y - t.PaddingTop) / scale_y;
  return {std::clamp(x, 0.0, page_w), std::clamp(y, 0.0, page_h)};
}

// Rounds outwards so that the box covers the polygon: x from 10.2 to 19.1 gives X 10 and width 10.
// Each far edge is held between the near edge and the page limit, so width and height are never
// negative.
OCRBox polygonBox(const paddlePolygon& polygon, int width, int height) {
  double min_x = polygon[0].X;
  double max_x = polygon[0].X;
  double min_y = polygon[0].Y;
  double max_y = polygon[0].Y;
  for (const paddlePoint& p : polygon) {
    min_x = std::min(min_x, p.X);
    max_x = std::max(max_x, p.X);
    min_y = std::min(min_y, p.Y);
    max_y = std::max(max_y, p.Y);
  }
  int64_t x0 = std::clamp<int64_t>(static_cast<int64_t>(std::floor(min_x)), 0, width);
  int64_t y0 = std::clamp<int64_t>(static_cast<int64_t>(std::floor(min_y)), 0, height);
  int64_t x1 =
      std::min<int64_t>(std::max<int64_t>(static_cast<int64_t>(std::ceil(max_x)), x0), width);
  int64_t y1 =
      std::min<int64_t>(std::max<int64_t>(static_cast<int64_t>(std::ceil(max_y)), y0), height);
  return {x0, y0, x1 - x0, y1 - y0};
}

paddleRegion sourceRegion(const paddlePolygon& polygon, const detectorTransform& t) {
  paddleRegion region;
  for (int i = 0; i < 4; ++i) {
    region.Polygon[i] = sourcePoint(t, polygon[i]);
  }
  // Must follow the same page rule as sourcePoint, or the box would be clamped to other limits
  // than its polygon.
  int page_w = t.OriginalWidth > 0 ? t.OriginalWidth : t.SourceWidth;
  int page_h = t.OriginalHeight > 0 ? t.OriginalHeight : t.SourceHeight;
  region.Box = polygonBox(region.Polygon, page_w, page_h);
  return region;
}

namespace {

// Mean of the map over an upright rectangle whose end coordinates are inclusive. Pixels below the
// threshold count too, so a thin diagonal component scores lower than its own pixels would. A
// rectangle wholly outside the map scores 0.
float detectorBoxScore(const float* map, int width, int height, int x0, int y0, int x1, int y1) {
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, width - 1);
  y1 = std::min(y1, height - 1);
  if (x1 < x0 || y1 < y0) {
    return 0;
  }
  double sum = 0;
  for (int y = y0; y <= y1; ++y) {
    const float* row = map + static_cast<size_t>(y) * width;
    for (int x = x0; x <= x1; ++x) {
      sum += row[x];
    }
  }
  return static_cast<float>(sum / (static_cast<double>(x1 - x0 + 1) * (y1 - y0 + 1)));
}

}  // namespace

// Seeds are tried row by row, so regions come out in the order of their first pixel, not by score.
// The map must hold width * height values.
std::vector<paddleRegion> detectorRegions(const float* map, int width, int height,
                                          const detectorTransform& transform,
                                          const detectorConfig& config) {
  std::vector<paddleRegion> regions;
  std::vector<uint8_t> visited(static_cast<size_t>(width) * height, 0);
  std::vector<int> component;
  const float threshold = config.Threshold;
  // The map may differ in size from the model input; these factors lead from map to input
  // coordinates, and the transform leads on to the page.
  const double scale_x = static_cast<double>(transform.InputWidth) / width;
  const double scale_y = static_cast<double>(transform.InputHeight) / height;
  for (int seed = 0; seed < width * height; ++seed) {
    if (visited[seed] != 0 || map[seed] < threshold) {
      continue;
    }
    // Breadth-first fill; the component list doubles as the queue.
    component.clear();
    component.push_back(seed);
    visited[seed] = 1;
    int min_x = seed % width;
    int max_x = min_x;
    int min_y = seed / width;
    int max_y = min_y;
    for (size_t head = 0; head < component.size(); ++head) {
      int index = component[head];
      int x = index % width;
      int y = index / width;
      min_x = std::min(min_x, x);
      max_x = std::max(max_x, x);
      min_y = std::min(min_y, y);
      max_y = std::max(max_y, y);
      // Only side neighbours connect, so components touching at a corner stay separate.
      const int neighbours[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
      for (const auto& n : neighbours) {
        if (n[0] < 0 || n[0] >= width || n[1] < 0 || n[1] >= height) {
          continue;
        }
        int next = n[1] * width + n[0];
        if (visited[next] == 0 && map[next] >= threshold) {
          // Marked when queued, not when taken out, so that a pixel reached from two neighbours
          // enters the list once.
          visited[next] = 1;
          component.push_back(next);
        }
      }
    }
    // Specks under 3 map pixels in either direction are dropped before the costlier scoring and
    // fitting.
    if (max_x - min_x + 1 < 3 || max_y - min_y + 1 < 3) {
      continue;
    }
    // Scored on the component's own bounds, before the quad is enlarged; the margin would pull the
    // mean down.
    float score = detectorBoxScore(map, width, height, min_x, min_y, max_x, max_y);
    if (component.size() < 3 || score < config.BoxThreshold) {
      continue;
    }
    paddleRegion region = sourceRegion(
        componentQuad(component, width, scale_x, scale_y, config.UnclipRatio), transform);
    region.DetectorConfidence = score;
    if (region.Box.Width > 1 && region.Box.Height > 1) {
      regions.push_back(std::move(region));
    }
    // Counts kept regions only. Once the limit is reached, components further down the map are not
    // examined, even if they would score higher.
    if (config.MaxCandidates > 0 && static_cast<int>(regions.size()) >= config.MaxCandidates) {
      break;
    }
  }
  return regions;
}

}  // namespace quorvanta::ocr

// The engine's detector passes, which drive the region extraction above.

namespace quorvanta::ocr {

base::Result<paddleDetection> PaddleEngine::detect(const base::Context& ctx,
                                                   const imaging::RGBAImage& image, int offsetX,
                                                   int offsetY, int pageWidth, int pageHeight) {
  const int call = 0;  // a pass of its own
  // The address of a local differs from that of every other live object, so it can identify this
  // call for as long as it runs.
  return detectPass(ctx, image, offsetX, offsetY, pageWidth, pageHeight, &call);
}

base::Result<paddleDetection> PaddleEngine::detectPass(const base::Context& ctx,
                                                       const imaging::RGBAImage& image, int offsetX,
                                                       int offsetY, int pageWidth, int pageHeight,
                                                       callGate::call who) {
  detectorInputData input = detectorInput(image, detectorConfig_);
  // A reference, so the values set below also reach input.Transform. They must be in place before
  // detectorRegions maps points to the page.
  detectorTransform& transform = input.Transform;
  transform.OffsetX = offsetX;
  transform.OffsetY = offsetY;
  transform.OriginalWidth = pageWidth;
  transform.OriginalHeight = pageHeight;
  // The input is prepared before the gate so that callers can build theirs concurrently; the
  // tensor wraps it only once the session is known to be alive (after Close the runtime may be
  // unloaded). The passes of one call run side by side under the gate.
  callGateEntry gate(detectorGate_, who);
  if (!detector_ || detector_->Session == nullptr) {
    return base::Error("PaddleOCR engine is closed");
  }
  // The dimensions match the planar layout of detectorInput: one image, three planes, then rows
  // and columns.
  base::Result<ortValue> tensor = floatTensor(input.Data.data(), input.Data.size(),
                                              {1, 3, transform.InputHeight, transform.InputWidth});
  if (!tensor.ok()) {
    return base::Error::Wrap(tensor.error(), "create PaddleOCR detector tensor: {}",
                             tensor.error());
  }
  base::Result<ortValue> output = runSession(ctx, *detector_, *tensor);
  if (!output.ok()) {
    return base::Error::Wrap(output.error(), "PaddleOCR detector inference failed: {}",
                             output.error());
  }
  QV_ASSIGN_OR_RETURN(std::vector<int64_t> shape, output->Shape());
  // Expects one image with one score plane. Zero sizes are refused because detectorRegions divides
  // by both.
  if (shape.size() != 4 || shape[0] != 1 || shape[1] != 1 || shape[2] <= 0 || shape[3] <= 0) {
    return base::Error::Format("PaddleOCR model output has unexpected shape [{}]",
                               fmt::join(shape, " "));
  }
  paddleDetection detection;
  // The shape lists height before width, while detectorRegions takes width first.
  detection.Regions = detectorRegions(output->Data(), static_cast<int>(shape[3]),
                                      static_cast<int>(shape[2]), transform, detectorConfig_);
  detection.Transform = transform;
  return detection;
}

base::Result<paddlePageDetection> PaddleEngine::detectPage(const base::Context& ctx,
                                                           const imaging::RGBAImage& picture,
                                                           const paddleDocumentProfile& profile) {
  return readPasses(ctx, picture, profile, nullptr, nullptr);
}

}  // namespace quorvanta::ocr
