// Text detection: the detector input built from a picture, and the regions extracted from the
// detector's text-probability map, in page coordinates.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "ocr/config.h"
#include "ocr/page.h"
#include "ocr/region.h"

namespace quorvanta::ocr {

// An 8-bit RGBA picture (not premultiplied). Its bounds may start anywhere: a part of a
// picture keeps the coordinates of the whole and shares its pixels.
struct rgbaImage {
  std::shared_ptr<const std::vector<uint8_t>> Pixels;
  int Stride = 0;  // bytes per row of Pixels; pixel (x, y) starts at y * Stride + x * 4
  int MinX = 0;    // bounds: MinX <= x < MaxX, MinY <= y < MaxY
  int MinY = 0;
  int MaxX = 0;
  int MaxY = 0;

  [[nodiscard]] int Width() const { return MaxX - MinX; }
  [[nodiscard]] int Height() const { return MaxY - MinY; }
  [[nodiscard]] const uint8_t* At(int x, int y) const {
    return Pixels->data() + static_cast<size_t>(y) * Stride + static_cast<size_t>(x) * 4;
  }
};

// A blank picture of the size, bounds from (0, 0).
rgbaImage newRGBAImage(int width, int height);
// Writable pixel access of a picture made by newRGBAImage.
uint8_t* mutablePixel(rgbaImage& image, int x, int y);

// The bilinearly interpolated colour at (x, y), pixel centres at integer positions.
std::array<uint8_t, 4> bilinearColor(const rgbaImage& image, double x, double y);

// The part of the picture inside the box; it shares the pixels and keeps page coordinates.
rgbaImage cropImage(const rgbaImage& image, const OCRBox& box);

struct detectorInputData {
  std::vector<float> Data;  // planes blue, green, red of InputHeight x InputWidth
  detectorTransform Transform;
};

detectorInputData detectorInput(const rgbaImage& image, const detectorConfig& config);

// The regions of one probability map (height rows of width values), in page coordinates,
// in the raster order of their seeds.
std::vector<paddleRegion> detectorRegions(const float* map, int width, int height,
                                          const detectorTransform& transform,
                                          const detectorConfig& config);

// The oriented rectangle of a component (pixel indices y * mapWidth + x), grown by the unclip
// rule, in detector-input pixels.
paddlePolygon componentQuad(const std::vector<int>& pixels, int mapWidth, double scaleX,
                            double scaleY, double unclip);

paddlePoint sourcePoint(const detectorTransform& transform, paddlePoint point);
paddleRegion sourceRegion(const paddlePolygon& polygon, const detectorTransform& transform);
OCRBox polygonBox(const paddlePolygon& polygon, int width, int height);

}  // namespace quorvanta::ocr
