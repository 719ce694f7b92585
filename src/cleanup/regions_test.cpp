/*
 * Checks the region functions on hand-placed rectangles whose expected results can be worked out
 * on paper. filledMask builds the input masks, and tileBounds and clusterTiles reduce tiles and
 * clusters to plain rectangles, so that whole results compare in one step, order included. The
 * last test runs the full path in the order the functions depend on: context window, crop, cluster
 * mask, composite. It reuses the window's corner as the offset back into the page.
 */
#include "cleanup/regions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "cleanup/mask.h"
#include "cleanup/testing/masks.h"

namespace quorvanta::cleanup {
namespace {

using imaging::GrayImage;
using imaging::Point;
using imaging::Rect;
using imaging::RGBAImage;

std::shared_ptr<const GrayImage> filledMask(const Rect& bounds, const std::vector<Rect>& set) {
  auto mask = std::make_shared<GrayImage>(GrayImage::New(bounds));
  for (const Rect& r : set) {
    fillMaskRectangle(*mask, r);
  }
  return mask;
}

std::vector<Rect> tileBounds(const std::vector<maskedRegion>& tiles) {
  std::vector<Rect> out;
  out.reserve(tiles.size());
  for (const maskedRegion& t : tiles) {
    out.push_back(t.bounds);
  }
  return out;
}

const Rect kPage{0, 0, 4000, 3000};

TEST(RegionsTest, SplitCutsTheSetPixelsIntoTightTiles) {
  EXPECT_TRUE(splitMaskedRegion(filledMask(kPage, {})).empty());
  EXPECT_TRUE(splitMaskedRegion(nullptr).empty());

  auto strip = filledMask(kPage, {{100, 200, 1700, 300}});
  auto tiles = splitMaskedRegion(strip);
  // The grid steps 768 pixels from x = 100, so the cuts fall at 868 and 1636 and the last tile
  // keeps the remaining 64 columns.
  EXPECT_EQ(
      tileBounds(tiles),
      (std::vector<Rect>{{100, 200, 868, 300}, {868, 200, 1636, 300}, {1636, 200, 1700, 300}}));
  for (const maskedRegion& t : tiles) {
    EXPECT_EQ(t.mask, strip);  // shared, not copied
  }

  // Tiles without set pixels are left out, and each tile is tight around its pixels.
  auto corners = splitMaskedRegion(filledMask(kPage, {{0, 0, 10, 10}, {1000, 1000, 1010, 1005}}));
  // The set pixels span 1010 by 1005, which makes four grid cells; the two off the diagonal hold
  // no set pixel and give no tile.
  EXPECT_EQ(tileBounds(corners), (std::vector<Rect>{{0, 0, 10, 10}, {1000, 1000, 1010, 1005}}));
}

TEST(RegionsTest, RectangleDistance) {
  struct Case {
    Rect a, b;
    int want;
  };
  const Case cases[] = {
      {{0, 0, 10, 10}, {5, 5, 20, 20}, 0},   // overlapping
      {{0, 0, 10, 10}, {10, 0, 20, 10}, 0},  // touching
      {{0, 0, 10, 10}, {130, 0, 140, 10}, 120}, {{0, 0, 10, 10}, {13, 14, 20, 20}, 5},  // 3, 4, 5
      {{0, 0, 10, 10}, {11, 11, 20, 20}, 2},   // √2 rounds up
      {{50, 50, 60, 60}, {0, 0, 10, 10}, 57},  // either order
  };
  // Each pair is measured both ways round, because the function takes the larger of two signed
  // differences per axis and must not depend on which rectangle comes first.
  for (const Case& c : cases) {
    EXPECT_EQ(rectangleDistance(c.a, c.b), c.want);
    EXPECT_EQ(rectangleDistance(c.b, c.a), c.want);
  }
}

TEST(RegionsTest, ExpandRectangleClipsToTheBounds) {
  EXPECT_EQ(expandRectangle({100, 100, 200, 150}, 48, kPage), (Rect{52, 52, 248, 198}));
  // The top would be 20 - 48 = -28 and the bottom 2990 + 48 = 3038, so both are cut to the page,
  // while the right edge keeps its full margin at 248.
  EXPECT_EQ(expandRectangle({10, 20, 200, 2990}, 48, kPage), (Rect{0, 0, 248, 3000}));
  EXPECT_EQ(expandRectangle({10, 20, 20, 30}, -3, kPage), (Rect{13, 23, 17, 27}));
}

// Turns tile positions back into rectangles, so results from differently ordered tile lists can be
// compared. On the way it checks that each cluster's stored bounds equal the union of its members.
std::vector<std::vector<Rect>> clusterTiles(const std::vector<maskedRegion>& tiles,
                                            const std::vector<regionCluster>& clusters) {
  std::vector<std::vector<Rect>> out;
  for (const regionCluster& c : clusters) {
    std::vector<Rect> members;
    Rect united;
    for (size_t i : c.indices) {
      members.push_back(tiles[i].bounds);
      united = united.Union(tiles[i].bounds);
    }
    EXPECT_EQ(c.bounds, united);
    out.push_back(members);
  }
  return out;
}

TEST(RegionsTest, ClustersRespectTheGapAndTheContextLimits) {
  // The strip of three tiles: the first two cannot share a context window, the third joins
  // the second.
  auto strip = splitMaskedRegion(filledMask(kPage, {{100, 200, 1700, 300}}));
  // Tiles one and two together span x = 100 to 1636, or 1632 pixels with the margins, over the
  // limit of 1024. The third is 768 pixels from the first, beyond the gap, but with the second it
  // spans 868 to 1700, or 928 with the margins.
  EXPECT_EQ(
      clusterTiles(strip, clusterMaskedRegions(strip, kPage)),
      (std::vector<std::vector<Rect>>{{strip[0].bounds}, {strip[1].bounds, strip[2].bounds}}));

  struct Case {
    const char* name;
    std::vector<Rect> pieces;
    size_t wantClusters;
  };
  // The diagonal pair is 72 pixels apart across and 70 down, which rounds up to 101. The pair that
  // is too wide has its left margin cut off by the page and still reaches 1000 + 48 = 1048. In the
  // last case 928 * 928 = 861184 exceeds the area limit of 786432.
  const Case cases[] = {
      {"120 apart", {{100, 100, 150, 130}, {270, 100, 300, 130}}, 1},
      {"121 apart", {{100, 100, 150, 130}, {271, 100, 300, 130}}, 2},
      {"diagonal within 120", {{100, 100, 150, 130}, {222, 200, 300, 230}}, 1},
      // Close, but together wider than a context window may be.
      {"too wide together", {{0, 100, 700, 130}, {780, 100, 1000, 130}}, 2},
      // Under each side limit, over the area limit (928 × 928 with the margin).
      {"too large together", {{100, 100, 932, 600}, {100, 700, 932, 932}}, 2},
  };
  for (const Case& c : cases) {
    std::vector<maskedRegion> tiles;
    for (const Rect& r : c.pieces) {
      tiles.push_back({filledMask(kPage, {r}), r});
    }
    EXPECT_EQ(clusterMaskedRegions(tiles, kPage).size(), c.wantClusters) << c.name;
  }
}

TEST(RegionsTest, ClusteringFollowsTheTilesCornersNotTheirListOrder) {
  // An empty mask is enough here, because clustering reads only the bounds of the tiles.
  auto mask = filledMask(kPage, {});
  std::vector<Rect> pieces = {{500, 100, 540, 130},
                              {100, 100, 150, 130},
                              {2000, 90, 2010, 95},
                              {180, 140, 260, 170},
                              {100, 100, 120, 110}};
  std::vector<maskedRegion> tiles;
  tiles.reserve(pieces.size());
  for (const Rect& r : pieces) {
    tiles.push_back({mask, r});
  }
  auto reference = clusterTiles(tiles, clusterMaskedRegions(tiles, kPage));
  // By corner the order is pieces 2, 1, 4, 0, 3. Piece 0 is 350 pixels from the cluster of 1 and 4
  // and starts its own; piece 3, taken last, still joins the earlier cluster, 30 pixels away
  // across and 10 down.
  EXPECT_EQ(reference, (std::vector<std::vector<Rect>>{
                           {pieces[2]}, {pieces[1], pieces[4], pieces[3]}, {pieces[0]}}));
  std::vector<maskedRegion> reversed(tiles.rbegin(), tiles.rend());
  auto got = clusterTiles(reversed, clusterMaskedRegions(reversed, kPage));
  // Same clusters; the two tiles with one corner keep their list order.
  EXPECT_EQ(got, (std::vector<std::vector<Rect>>{
                     {pieces[2]}, {pieces[4], pieces[1], pieces[3]}, {pieces[0]}}));
}

// Gives neighbouring pixels different values in all four channels, so a crop that is shifted by a
// pixel or loses alpha shows up. The bytes wrap, so the pattern repeats every 256 pixels.
RGBAImage patterned(const Rect& bounds) {
  RGBAImage image = RGBAImage::New(bounds);
  for (int y = bounds.MinY; y < bounds.MaxY; y++) {
    for (int x = bounds.MinX; x < bounds.MaxX; x++) {
      uint8_t* p = image.At(x, y);
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(x ^ y);
      p[3] = static_cast<uint8_t>(x * 7 + y);
    }
  }
  return image;
}

TEST(RegionsTest, CropMaskAndCompositeAtThePictureEdge) {
  const Rect page{0, 0, 300, 200};
  RGBAImage source = patterned(page);
  // One block near the right edge, with set pixels in a second place too.
  auto block = filledMask(page, {{260, 20, 290, 40}, {200, 190, 205, 195}});
  std::vector<maskedRegion> tiles = {{block, Rect{260, 20, 290, 40}}};
  regionCluster cluster{{0}, tiles[0].bounds};
  Rect context = expandRectangle(cluster.bounds, neuralContextPadding, page);
  EXPECT_EQ(context, (Rect{212, 0, 300, 88}));

  RGBAImage crop = cropNRGBA(source, context);
  EXPECT_EQ(crop.Bounds, (Rect{0, 0, 88, 88}));
  for (Point p : {Point{0, 0}, Point{87, 87}, Point{50, 30}}) {
    EXPECT_TRUE(std::equal(crop.At(p.X, p.Y), crop.At(p.X, p.Y) + 4, source.At(p.X + 212, p.Y)));
  }

  GrayImage mask = clusterMask(tiles, cluster, context);
  EXPECT_EQ(mask.Bounds, crop.Bounds);
  // The block's corner (260, 20) less the window's corner (212, 0) gives (48, 20). The second
  // patch begins at x = 200, left of the window, and so does not appear.
  EXPECT_EQ(nonZeroBounds(mask), (Rect{48, 20, 78, 40}));
  EXPECT_EQ(countMask(mask), 30 * 20);

  // The whole block mask counts, also its pixels outside the tile, where the crop has them.
  Rect low{190, 150, 300, 200};
  // This window starts at y = 150, below the tile, and sees only the second patch of 5 by 5
  // pixels.
  EXPECT_EQ(countMask(clusterMask(tiles, cluster, low)), 25);

  RGBAImage restored = RGBAImage::New(crop.Bounds);
  std::fill(restored.Pix.begin(), restored.Pix.end(), uint8_t{9});
  RGBAImage target = source;
  compositeMasked(target, restored, mask, Point{context.MinX, context.MinY});
  for (int y = 0; y < page.MaxY; y++) {
    for (int x = 0; x < page.MaxX; x++) {
      bool inside = Rect{260, 20, 290, 40}.Contains(x, y);
      // The restored picture has one value throughout, so its first pixel stands for any of them.
      const uint8_t* want = inside ? restored.At(0, 0) : source.At(x, y);
      // ASSERT stops at the first wrong pixel; a shifted composite would otherwise report a
      // failure for each of many pixels.
      ASSERT_TRUE(std::equal(want, want + 4, target.At(x, y))) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace quorvanta::cleanup
