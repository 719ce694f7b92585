/*
 * Cuts a mask into tiles, gathers the tiles into clusters and carries pixels between the picture
 * and a cluster's window. A cluster refers to its tiles by position, so clusterMask must get the
 * same tile vector that clusterMaskedRegions saw. The window comes from expandRectangle on the
 * cluster's bounds; cropNRGBA and clusterMask must both be given that one rectangle, because each
 * moves its corner to (0, 0) and compositeMasked adds the corner back as the offset.
 */
#include "cleanup/regions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "cleanup/mask.h"

namespace quorvanta::cleanup {

using imaging::GrayImage;
using imaging::Point;
using imaging::Rect;
using imaging::RGBAImage;

std::vector<maskedRegion> splitMaskedRegion(const std::shared_ptr<const GrayImage>& mask) {
  std::vector<maskedRegion> tiles;
  if (!mask) {
    return tiles;
  }
  Rect b = nonZeroBounds(*mask);
  if (b.Empty()) {
    return tiles;
  }
  tiles.reserve(static_cast<size_t>(b.Width() / maximumRegionDimension + 1) *
                static_cast<size_t>(b.Height() / maximumRegionDimension + 1));
  // The grid starts at the corner of the set pixels, not at multiples of 768, so a small mask that
  // straddles such a multiple still yields one tile.
  for (int y = b.MinY; y < b.MaxY; y += maximumRegionDimension) {
    for (int x = b.MinX; x < b.MaxX; x += maximumRegionDimension) {
      Rect tile{x, y, std::min(x + maximumRegionDimension, b.MaxX),
                std::min(y + maximumRegionDimension, b.MaxY)};
      Rect t = nonZeroBoundsWithin(*mask, tile);
      if (!t.Empty()) {
        tiles.push_back({mask, t});
      }
    }
  }
  return tiles;
}

int rectangleDistance(const Rect& left, const Rect& right) {
  int64_t dx = std::max(left.MinX - right.MaxX, right.MinX - left.MaxX);
  int64_t dy = std::max(left.MinY - right.MaxY, right.MinY - left.MaxY);
  dx = std::max<int64_t>(0, dx);
  dy = std::max<int64_t>(0, dy);
  return static_cast<int>(std::ceil(std::sqrt(static_cast<double>(dx * dx + dy * dy))));
}

Rect expandRectangle(const Rect& value, int padding, const Rect& bounds) {
  int x0 = value.MinX - padding;
  int y0 = value.MinY - padding;
  int x1 = value.MaxX + padding;
  int y1 = value.MaxY + padding;
  // A negative padding larger than half a side crosses the edges: 10 to 20 with padding -8 gives
  // 18 and 12, which min and max put back in order as 12 to 18.
  return Rect{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)}.Intersect(
      bounds);
}

std::vector<regionCluster> clusterMaskedRegions(const std::vector<maskedRegion>& tiles,
                                                const Rect& imageBounds) {
  std::vector<size_t> order(tiles.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Rect& ra = tiles[a].bounds;
    const Rect& rb = tiles[b].bounds;
    return ra.MinY != rb.MinY ? ra.MinY < rb.MinY : ra.MinX < rb.MinX;
  });
  std::vector<regionCluster> clusters;
  for (size_t position : order) {
    const Rect& tile = tiles[position].bounds;
    bool joined = false;
    // A tile joins the first cluster that can take it, not the nearest, and clusters are not
    // merged afterwards. The gap is measured to the cluster's united bounds, so a tile may lie
    // farther than the limit from each single member.
    for (regionCluster& cluster : clusters) {
      if (rectangleDistance(cluster.bounds, tile) > maximumClusterGap) {
        continue;
      }
      Rect united = cluster.bounds.Union(tile);
      Rect context = expandRectangle(united, neuralContextPadding, imageBounds);
      if (context.Width() > maximumClusterDimension || context.Height() > maximumClusterDimension ||
          int64_t{context.Width()} * context.Height() > maximumClusterArea) {
        continue;
      }
      cluster.indices.push_back(position);
      cluster.bounds = united;
      joined = true;
      break;
    }
    if (!joined) {
      // A tile that starts a cluster is not checked against the limits. A full tile from
      // splitMaskedRegion meets them: 768 + 2 * 48 = 864 a side, and 864 * 864 = 746496 is below
      // 786432.
      clusters.push_back({{position}, tile});
    }
  }
  return clusters;
}

RGBAImage cropNRGBA(const RGBAImage& source, const Rect& bounds) {
  RGBAImage crop = RGBAImage::New(bounds.Width(), bounds.Height());
  Rect inside = bounds.Intersect(source.Bounds);
  for (int y = inside.MinY; y < inside.MaxY; y++) {
    std::memcpy(crop.At(inside.MinX - bounds.MinX, y - bounds.MinY), source.At(inside.MinX, y),
                static_cast<size_t>(inside.Width()) * 4);
  }
  return crop;
}

GrayImage clusterMask(const std::vector<maskedRegion>& tiles, const regionCluster& cluster,
                      const Rect& cropBounds) {
  GrayImage mask = GrayImage::New(cropBounds.Width(), cropBounds.Height());
  for (size_t position : cluster.indices) {
    const GrayImage& source = *tiles[position].mask;
    Rect r = nonZeroBoundsWithin(source, cropBounds);
    for (int y = r.MinY; y < r.MaxY; y++) {
      const uint8_t* s = source.Pix.data() + source.Offset(r.MinX, y);
      uint8_t* t = mask.Pix.data() + mask.Offset(r.MinX - cropBounds.MinX, y - cropBounds.MinY);
      for (int i = 0; i < r.Width(); i++) {
        // Zero pixels are skipped rather than copied, so a later mask cannot erase what an earlier
        // one set; drawing a mask shared by several tiles again changes nothing.
        if (s[i] != 0) {
          t[i] = 255;
        }
      }
    }
  }
  return mask;
}

void compositeMasked(RGBAImage& target, const RGBAImage& restored, const GrayImage& mask,
                     Point offset) {
  Rect r = nonZeroBounds(mask);
  for (int y = r.MinY; y < r.MaxY; y++) {
    for (int x = r.MinX; x < r.MaxX; x++) {
      int tx = offset.X + x;
      int ty = offset.Y + y;
      if (!mask.IsSet(x, y) || !restored.Bounds.Contains(x, y) || !target.Bounds.Contains(tx, ty)) {
        continue;
      }
      std::memcpy(target.At(tx, ty), restored.At(x, y), 4);
    }
  }
}

}  // namespace quorvanta::cleanup
