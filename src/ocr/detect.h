// Text detection: the detector input built from a picture, and the regions extracted from the
// detector's text-probability map, in page coordinates.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "imaging/image.h"
#include "ocr/config.h"
#include "ocr/page.h"
#include "ocr/region.h"

namespace quorvanta::ocr {

// The bilinearly interpolated colour at (x, y), pixel centres at integer positions.
std::array<uint8_t, 4> bilinearColor(const imaging::RGBAImage& image, double x, double y);

// The part of the picture inside the box (a copy that keeps page coordinates).
imaging::RGBAImage cropImage(const imaging::RGBAImage& image, const OCRBox& box);

struct detectorInputData {
  std::vector<float> Data;  // planes blue, green, red of InputHeight x InputWidth
  detectorTransform Transform;
};

// The detector input size of a picture: its longer side near ResizeLong, both multiples of 32.
std::pair<int, int> detectorInputSize(int width, int height, const detectorConfig& config);

detectorInputData detectorInput(const imaging::RGBAImage& image, const detectorConfig& config);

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
