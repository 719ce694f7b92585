/*
 * Implements the mask operations as loops over raw pixel rows. nonZeroBoundsWithin is the base:
 * the whole-mask operations use it to narrow their loops, and its zero rectangle for a mask
 * without set pixels makes those loops run no times. Positions are picture coordinates throughout,
 * so masks with different bounds combine without conversion, and components found in one mask can
 * be written to or tested against another.
 */
#include "cleanup/mask.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace quorvanta::cleanup {

using imaging::GrayImage;
using imaging::Point;
using imaging::Rect;

namespace {

constexpr uint8_t kSet = 255;

// Returns a pointer to pixel (x, y), which the caller then indexes relative to that x. The
// arguments are y first, then x, and the position must lie inside the mask's bounds.
const uint8_t* row(const GrayImage& mask, int y, int x) {
  return mask.Pix.data() + mask.Offset(x, y);
}
uint8_t* row(GrayImage& mask, int y, int x) { return mask.Pix.data() + mask.Offset(x, y); }

// Rect grown by radius on every side, clipped to bounds.
Rect grow(const Rect& rect, int radius, const Rect& bounds) {
  return Rect{rect.MinX - radius, rect.MinY - radius, rect.MaxX + radius, rect.MaxY + radius}
      .Intersect(bounds);
}

}  // namespace

void fillMaskRectangle(GrayImage& mask, const Rect& rect) {
  Rect r = rect.Intersect(mask.Bounds);
  // Stops empty and inverted rectangles before their width is cast to size_t for memset, where a
  // negative value would become a huge length.
  if (r.Empty()) {
    return;
  }
  for (int y = r.MinY; y < r.MaxY; y++) {
    std::memset(row(mask, y, r.MinX), kSet, static_cast<size_t>(r.Width()));
  }
}

void mergeMask(GrayImage& target, const GrayImage& source) {
  if (target.Empty() || source.Empty()) {
    return;
  }
  // Limiting the search to the target's bounds gives a rectangle inside both masks, so both row
  // pointers hold for its full width.
  Rect r = nonZeroBoundsWithin(source, target.Bounds);
  for (int y = r.MinY; y < r.MaxY; y++) {
    const uint8_t* s = row(source, y, r.MinX);
    uint8_t* t = row(target, y, r.MinX);
    for (int i = 0; i < r.Width(); i++) {
      if (s[i] != 0) {
        t[i] = kSet;
      }
    }
  }
}

GrayImage subtractMask(const GrayImage& source, const GrayImage& excluded) {
  GrayImage result = GrayImage::New(source.Bounds);
  Rect r = nonZeroBounds(source);
  for (int y = r.MinY; y < r.MaxY; y++) {
    const uint8_t* s = row(source, y, r.MinX);
    uint8_t* t = row(result, y, r.MinX);
    for (int i = 0; i < r.Width(); i++) {
      // The excluded mask may have other bounds than the source, so it is read through IsSet,
      // where a position outside counts as unset, and not through a row pointer.
      if (s[i] != 0 && !excluded.IsSet(r.MinX + i, y)) {
        t[i] = kSet;
      }
    }
  }
  return result;
}

int64_t countMask(const GrayImage& mask) {
  Rect r = nonZeroBounds(mask);
  int64_t count = 0;
  for (int y = r.MinY; y < r.MaxY; y++) {
    const uint8_t* s = row(mask, y, r.MinX);
    for (int i = 0; i < r.Width(); i++) {
      count += s[i] != 0 ? 1 : 0;
    }
  }
  return count;
}

GrayImage dilateMask(const GrayImage& source, int radius) {
  if (radius <= 0) {
    // The copy keeps pixel values other than 255, whereas the path below writes only 255.
    return source;
  }
  GrayImage result = GrayImage::New(source.Bounds);
  Rect set = nonZeroBounds(source);
  // Must come before grow: with radius 2 the zero rectangle would become {-2, -2, 2, 2} and no
  // longer be empty.
  if (set.Empty()) {
    return result;
  }
  // A square is a horizontal run dilated vertically: spread every row first, then spread the
  // spread rows down the columns.
  Rect out = grow(set, radius, source.Bounds);
  // Already has the final width but only the source's rows; the second pass adds the rows above
  // and below.
  GrayImage rows = GrayImage::New(Rect{out.MinX, set.MinY, out.MaxX, set.MaxY});
  for (int y = set.MinY; y < set.MaxY; y++) {
    const uint8_t* s = row(source, y, set.MinX);
    uint8_t* t = row(rows, y, out.MinX);
    int covered = out.MinX;  // first column not yet written in this row
    for (int x = set.MinX; x < set.MaxX; x++) {
      if (s[x - set.MinX] == 0) {
        continue;
      }
      // Starting at covered writes each column at most once, whatever the radius. With radius 1
      // and set pixels at 4 and 5, the first writes columns 3 to 5 and the second only column 6.
      int from = std::max(covered, x - radius);
      int to = std::min(out.MaxX, x + radius + 1);
      if (from < to) {
        std::memset(t + (from - out.MinX), kSet, static_cast<size_t>(to - from));
        covered = to;
      }
    }
  }
  for (int y = set.MinY; y < set.MaxY; y++) {
    const uint8_t* s = row(rows, y, out.MinX);
    int from = std::max(out.MinY, y - radius);
    int to = std::min(out.MaxY, y + radius + 1);
    for (int ty = from; ty < to; ty++) {
      uint8_t* t = row(result, ty, out.MinX);
      for (int i = 0; i < out.Width(); i++) {
        // Bands of nearby source rows overlap in the result, so they are combined with OR; plain
        // assignment would erase what an earlier row set.
        t[i] |= s[i];
      }
    }
  }
  return result;
}

GrayImage dilateMaskConstrained(const GrayImage& source, int radius, const GrayImage& allowed,
                                const GrayImage& protectedMask) {
  // The limits are applied after the full dilation, not at each step, so growth can appear beyond
  // a thin protected line: with radius 2, a pixel at column 0 still sets column 2 when column 1 is
  // protected. Source pixels themselves are removed too where they break the limits.
  GrayImage result = dilateMask(source, radius);
  Rect r = nonZeroBounds(result);
  for (int y = r.MinY; y < r.MaxY; y++) {
    uint8_t* t = row(result, y, r.MinX);
    for (int i = 0; i < r.Width(); i++) {
      int x = r.MinX + i;
      if (t[i] != 0 && (!allowed.IsSet(x, y) || protectedMask.IsSet(x, y))) {
        t[i] = 0;
      }
    }
  }
  return result;
}

Rect nonZeroBoundsWithin(const GrayImage& mask, const Rect& rect) {
  Rect r = rect.Intersect(mask.Bounds);
  Rect found;
  bool any = false;
  for (int y = r.MinY; y < r.MaxY; y++) {
    const uint8_t* s = row(mask, y, r.MinX);
    const uint8_t* end = s + r.Width();
    const uint8_t* first = std::find_if(s, end, [](uint8_t v) { return v != 0; });
    if (first == end) {
      continue;
    }
    const uint8_t* last = end - 1;
    // Needs no lower limit, because the row is known to hold a set pixel at first.
    while (*last == 0) {
      last--;
    }
    int minX = r.MinX + static_cast<int>(first - s);
    int maxX = r.MinX + static_cast<int>(last - s) + 1;
    if (!any) {
      found = Rect{minX, y, maxX, y + 1};
      any = true;
    } else {
      found.MinX = std::min(found.MinX, minX);
      found.MaxX = std::max(found.MaxX, maxX);
      // Rows are visited downwards, so the latest row with a set pixel is the lowest, and MinY
      // stays as the first one set it.
      found.MaxY = y + 1;
    }
  }
  return found;
}

Rect nonZeroBounds(const GrayImage& mask) { return nonZeroBoundsWithin(mask, mask.Bounds); }

std::vector<maskComponent> connectedComponents(const GrayImage& mask) {
  std::vector<maskComponent> components;
  // Components cannot reach beyond the set pixels' rectangle, so the flags cover only that.
  Rect scan = nonZeroBounds(mask);
  if (scan.Empty()) {
    return components;
  }
  const int width = scan.Width();
  std::vector<uint8_t> visited(static_cast<size_t>(width) * static_cast<size_t>(scan.Height()));
  auto index = [&](int x, int y) {
    return static_cast<size_t>(y - scan.MinY) * static_cast<size_t>(width) +
           static_cast<size_t>(x - scan.MinX);
  };
  // This order decides the order of the pixels within a component, since neighbours are queued as
  // they are listed.
  static constexpr Point kNeighbours[] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0},
                                          {1, 0},   {-1, 1}, {0, 1},  {1, 1}};
  for (int y = scan.MinY; y < scan.MaxY; y++) {
    const uint8_t* s = row(mask, y, scan.MinX);
    for (int x = scan.MinX; x < scan.MaxX; x++) {
      if (s[x - scan.MinX] == 0 || visited[index(x, y)] != 0) {
        continue;
      }
      maskComponent component;
      component.bounds = Rect{x, y, x + 1, y + 1};
      visited[index(x, y)] = 1;
      // The pixel list doubles as the queue: points are appended when queued and processed in
      // that order, which is the order a separate queue would dequeue them.
      component.pixels.push_back({x, y});
      for (size_t head = 0; head < component.pixels.size(); head++) {
        // Copied, not referenced: the push_back below can reallocate the list and leave a
        // reference dangling.
        Point p = component.pixels[head];
        component.bounds = component.bounds.Union(Rect{p.X, p.Y, p.X + 1, p.Y + 1});
        for (const Point& d : kNeighbours) {
          int nx = p.X + d.X;
          int ny = p.Y + d.Y;
          // Contains has to be tested first, because index is valid only inside scan.
          if (!scan.Contains(nx, ny) || visited[index(nx, ny)] != 0 || !mask.IsSet(nx, ny)) {
            continue;
          }
          // Marked when queued, not when processed; otherwise a pixel next to several queued ones
          // would enter the list more than once.
          visited[index(nx, ny)] = 1;
          component.pixels.push_back({nx, ny});
        }
      }
      components.push_back(std::move(component));
    }
  }
  return components;
}

void setComponent(GrayImage& mask, const maskComponent& component) {
  for (const Point& p : component.pixels) {
    mask.Set(p.X, p.Y, kSet);
  }
}

bool componentTouchesMask(const maskComponent& component, const GrayImage& mask) {
  return std::any_of(component.pixels.begin(), component.pixels.end(),
                     [&](const Point& p) { return mask.IsSet(p.X, p.Y); });
}

ocr::OCRBox unionOCRBox(const ocr::OCRBox& left, const ocr::OCRBox& right) {
  // A box with no extent is dropped whole, so its position cannot stretch the union. When both
  // have none, right is returned.
  if (left.Width <= 0 || left.Height <= 0) {
    return right;
  }
  if (right.Width <= 0 || right.Height <= 0) {
    return left;
  }
  int64_t minX = std::min(left.X, right.X);
  int64_t minY = std::min(left.Y, right.Y);
  int64_t maxX = std::max(left.X + left.Width, right.X + right.Width);
  int64_t maxY = std::max(left.Y + left.Height, right.Y + right.Height);
  return ocr::OCRBox{minX, minY, maxX - minX, maxY - minY};
}

// The far edges are summed in the box's 64-bit type and then narrowed, so the coordinates must fit
// an int.
Rect boxRect(const ocr::OCRBox& box) {
  return Rect{static_cast<int>(box.X), static_cast<int>(box.Y), static_cast<int>(box.X + box.Width),
              static_cast<int>(box.Y + box.Height)};
}

// Far edges become extents: {5, 5, 25, 15} gives a box at (5, 5) of 20 × 10.
ocr::OCRBox rectBox(const Rect& rect) {
  return ocr::OCRBox{rect.MinX, rect.MinY, rect.Width(), rect.Height()};
}

}  // namespace quorvanta::cleanup
