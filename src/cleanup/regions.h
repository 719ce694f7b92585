// Neural cleanup regions: the final masks of the neural blocks are cut into tiles of bounded
// size, nearby tiles are gathered into clusters whose context window the inpainting engine
// takes in one call, and the engine's result is composited back under the mask only.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "imaging/image.h"

namespace quorvanta::cleanup {

inline constexpr int maximumRegionDimension = 768;     // tile side
inline constexpr int neuralContextPadding = 48;        // context margin around a cluster
inline constexpr int maximumClusterDimension = 1024;   // largest side of a context window
inline constexpr int64_t maximumClusterArea = 786432;  // largest area of a context window
inline constexpr int maximumClusterGap = 120;          // farthest two tiles of a cluster may be

// One tile: the block mask it was cut from (shared) and the tight bounds of that mask's set
// pixels inside the tile.
struct maskedRegion {
  std::shared_ptr<const imaging::GrayImage> mask;
  imaging::Rect bounds;
};

// Tile positions in the order they joined, and the union of their bounds (without margin).
struct regionCluster {
  std::vector<size_t> indices;
  imaging::Rect bounds;
};

// The tiles of a block mask, row by row from the top-left of its set pixels.
std::vector<maskedRegion> splitMaskedRegion(const std::shared_ptr<const imaging::GrayImage>& mask);

// Clusters in creation order; tiles are taken top to bottom, left to right by their corner.
std::vector<regionCluster> clusterMaskedRegions(const std::vector<maskedRegion>& tiles,
                                                const imaging::Rect& imageBounds);

// The Euclidean gap between two rectangles, rounded up; 0 when they touch or overlap.
int rectangleDistance(const imaging::Rect& left, const imaging::Rect& right);

// The rectangle grown by padding on every side, clipped to bounds.
imaging::Rect expandRectangle(const imaging::Rect& value, int padding, const imaging::Rect& bounds);

// A copy of the part of the source inside bounds, with its origin at (0, 0).
imaging::RGBAImage cropNRGBA(const imaging::RGBAImage& source, const imaging::Rect& bounds);

// The cluster's block masks, whole, drawn into a mask of cropBounds' size with origin (0, 0).
imaging::GrayImage clusterMask(const std::vector<maskedRegion>& tiles, const regionCluster& cluster,
                               const imaging::Rect& cropBounds);

// Replaces every target pixel (offset + p) whose mask pixel p is set by the restored pixel p,
// all four channels; nothing else is touched.
void compositeMasked(imaging::RGBAImage& target, const imaging::RGBAImage& restored,
                     const imaging::GrayImage& mask, imaging::Point offset);

}  // namespace quorvanta::cleanup
