/*
 * Tells drawn graphics such as rules, frames and controls apart from lettering, with most limits
 * scaled by the text height. One function works on a whole mask and returns the pixels that belong
 * to lines. The others work on connected components: one judges a single component and gives a
 * rejection reason, one compares the components of a row with each other, and one packs a
 * component's measurements and reason into a record. They share no state, so each result depends
 * on the arguments alone.
 */
#include "cleanup/graphics.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorvanta::cleanup {

using imaging::GrayImage;
using imaging::Rect;

namespace {

int ceilInt(double v) { return static_cast<int>(std::ceil(v)); }

double ratio(int64_t value, int64_t divisor) {
  // A divisor below 1 counts as 1, so an empty box gives a finite number: 5 over 0 yields 5.
  return static_cast<double>(value) / static_cast<double>(std::max<int64_t>(1, divisor));
}

}  // namespace

// Works in two passes: long runs are first gathered in a provisional mask, then its connected
// components are judged by shape. Only components that pass reach the result; an empty mask comes
// back blank.
GrayImage detectProtectedLinePixels(const GrayImage& candidate, int textHeight,
                                    const cleanupMaskConfig& config) {
  const int th = std::max(1, textHeight);
  const int minimumHorizontal = ceilInt(th * config.HorizontalLengthHeightRatio);
  const int minimumVertical = ceilInt(th * config.VerticalLengthHeightRatio);
  const int minimumAspectLength = ceilInt(config.LineAspectRatio);
  const Rect& b = candidate.Bounds;
  GrayImage provisional = GrayImage::New(b);
  GrayImage result = GrayImage::New(b);
  if (b.Empty()) {
    return result;
  }

  for (int y = b.MinY; y < b.MaxY; y++) {
    // The header does not advance x; each branch below must do so, or the loop would not end.
    for (int x = b.MinX; x < b.MaxX;) {
      if (!candidate.IsSet(x, y)) {
        x++;
        continue;
      }
      int start = x;
      while (x < b.MaxX && candidate.IsSet(x, y)) {
        x++;
      }
      int length = x - start;
      bool spansRow = start == b.MinX && x == b.MaxX;
      // A run across the full row is excused from the text height limit, but not from the aspect
      // length.
      if (length >= minimumAspectLength && (length >= minimumHorizontal || spansRow)) {
        std::memset(provisional.Pix.data() + provisional.Offset(start, y), 255,
                    static_cast<size_t>(length));
      }
    }
  }
  // A vertical run counts only when it runs through the whole column; its length limits then
  // say whether the region is tall enough for that to mean a line.
  const int height = b.Height();
  if (height >= minimumVertical && height >= minimumAspectLength) {
    for (int x = b.MinX; x < b.MaxX; x++) {
      bool full = true;
      for (int y = b.MinY; y < b.MaxY && full; y++) {
        full = candidate.IsSet(x, y);
      }
      if (full) {
        fillMaskRectangle(provisional, Rect{x, b.MinY, x + 1, b.MaxY});
      }
    }
  }

  for (const maskComponent& component : connectedComponents(provisional)) {
    int w = component.bounds.Width();
    int h = component.bounds.Height();
    int longer = std::max(w, h);
    int shorter = std::max(1, std::min(w, h));
    double aspect = static_cast<double>(longer) / shorter;
    double fill = ratio(static_cast<int64_t>(component.pixels.size()), int64_t{w} * h);
    // Crossing lines join into one component whose aspect may be near 1, so sparse fill admits
    // them instead. A one-pixel outline of 40 by 40 has 156 of 1600 pixels, a fill of about 0.1.
    bool networkLike = longer >= std::max(6, textHeight) && fill <= 0.35;
    if (aspect >= config.LineAspectRatio || networkLike) {
      setComponent(result, component);
    }
  }
  return result;
}

// An empty string means the component is accepted. The order of tests matters: the line tests
// precede the word exemption, so a rule inside a word box is still rejected, while the size and
// fill tests after it are skipped for exempted components.
std::string rejectComponent(const maskComponent& component, const Rect& ocrBounds,
                            const Rect& searchBounds, std::string_view level, int textHeight,
                            const cleanupMaskConfig& config) {
  const Rect& c = component.bounds;
  Rect overlap = c.Intersect(ocrBounds);
  if (overlap.Empty()) {
    return std::string(kOutsideOCRRegion);
  }
  const int th = std::max(1, textHeight);
  const double thf = th;
  const int w = c.Width();
  const int h = c.Height();
  const int64_t pixels = static_cast<int64_t>(component.pixels.size());
  // Text height 12 gives a limit of 3 pixels; heights up to 10 give 2.
  const int thinLimit = std::max(2, ceilInt(0.2 * thf));
  const bool spansWidth = c.MinX == searchBounds.MinX && c.MaxX == searchBounds.MaxX;
  const bool spansHeight = c.MinY == searchBounds.MinY && c.MaxY == searchBounds.MaxY;
  const bool longHorizontal = w >= ceilInt(config.HorizontalLengthHeightRatio * thf) || spansWidth;
  // Unlike the horizontal case, length alone is not enough here: the component must also touch
  // both the top and bottom of the search bounds.
  const bool longVertical = h >= ceilInt(config.VerticalLengthHeightRatio * thf) && spansHeight;

  if (h <= thinLimit && ratio(w, h) >= config.LineAspectRatio && longHorizontal) {
    return std::string(kHorizontalGraphics);
  }
  if (w <= thinLimit && ratio(h, w) >= config.LineAspectRatio && longVertical) {
    return std::string(kVerticalGraphics);
  }
  const int64_t area = int64_t{w} * h;
  // At least half of the component's box must lie in the OCR box. A 10 by 20 box with a 10 by 10
  // overlap just qualifies, as 2 * 100 equals 200.
  if (level == kLevelWord && 2 * int64_t{overlap.Width()} * overlap.Height() >= area &&
      !spansWidth && !spansHeight && h <= 1.5 * thf) {
    return {};
  }
  if (h > config.MaxComponentHeightRatio * thf ||
      static_cast<double>(pixels) > thf * thf * config.MaxComponentAreaHeightRatio) {
    return std::string(kComponentTooLarge);
  }
  const double fill = ratio(pixels, area);
  // Paragraphs get the tighter width limit: at text height 20, sparse shapes fail beyond 40 pixels
  // instead of 60.
  const double factor = level == kLevelParagraph ? 2 : 3;
  if (w > factor * thf && fill < 0.2) {
    return std::string(kComplexGraphics);
  }
  if ((spansWidth || spansHeight) && std::max(w, h) > th && fill < 0.35) {
    return std::string(kComponentExtendsOutsideOCR);
  }
  return {};
}

// The returned flags follow the order of the input, not the sorted order. Only the leftmost and
// rightmost groups can be flagged.
std::vector<bool> detachedEndGraphics(const std::vector<maskComponent>& accepted, int textHeight) {
  std::vector<bool> detached(accepted.size(), false);
  const int th = std::max(1, textHeight);
  const int gap = std::max(3, ceilInt(0.25 * th));
  std::vector<size_t> order(accepted.size());
  for (size_t i = 0; i < order.size(); i++) {
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return accepted[a].bounds.MinX < accepted[b].bounds.MinX;
  });
  // Groups of components in left-to-right order: [first, last) of `order`, and their extent.
  struct group {
    size_t first;
    size_t last;
    int minX;
    int maxX;
  };
  std::vector<group> groups;
  for (size_t k = 0; k < order.size(); k++) {
    const Rect& b = accepted[order[k]].bounds;
    // The gap is measured from the group's furthest right edge, so a small mark inside a wide
    // shape does not make the next component look detached.
    if (groups.empty() || b.MinX - groups.back().maxX >= gap) {
      groups.push_back({k, k + 1, b.MinX, b.MaxX});
    } else {
      groups.back().last = k + 1;
      groups.back().maxX = std::max(groups.back().maxX, b.MaxX);
    }
  }
  if (groups.size() < 2) {
    return detached;
  }
  // A control is one shape, or a shape with its mark inside it (a radio button's dot, a check
  // box's tick); letters stand side by side, so a short word at the end of a label ("file")
  // is lettering.
  auto oneShape = [&](const group& g) {
    if (g.last - g.first == 1) {
      return true;
    }
    if (g.last - g.first != 2) {
      return false;
    }
    const Rect& a = accepted[order[g.first]].bounds;
    const Rect& b = accepted[order[g.first + 1]].bounds;
    // Both directions are tested because components with equal left edges may be sorted either way
    // round.
    return a.Intersect(b) == b || a.Intersect(b) == a;
  };
  auto flag = [&](const group& end, int restWidth) {
    if (!oneShape(end)) {
      return;
    }
    const int width = end.maxX - end.minX;
    int minY = accepted[order[end.first]].bounds.MinY;
    int maxY = accepted[order[end.first]].bounds.MaxY;
    for (size_t k = end.first; k < end.last; k++) {
      minY = std::min(minY, accepted[order[k]].bounds.MinY);
      maxY = std::max(maxY, accepted[order[k]].bounds.MaxY);
    }
    // Narrow marks (a digit one, a full stop, a letter l) are lettering set apart by a space.
    const int least = ceilInt(0.5 * th);
    // At text height 20, a group must be 10 to 20 pixels wide and at least 10 high, and the rest
    // of the row at least twice as wide as the group.
    if (width <= th && 2 * width <= restWidth && width >= least && maxY - minY >= least) {
      for (size_t k = end.first; k < end.last; k++) {
        detached[order[k]] = true;
      }
    }
  };
  // With two groups, each is the other's rest; the doubling rule then lets at most one be flagged.
  flag(groups.front(), groups.back().maxX - groups[1].minX);
  flag(groups.back(), groups[groups.size() - 2].maxX - groups.front().minX);
  return detached;
}

CleanupComponentRejection componentRejection(const maskComponent& component, std::string reason) {
  CleanupComponentRejection r;
  r.Box = rectBox(component.bounds);
  r.Width = component.bounds.Width();
  r.Height = component.bounds.Height();
  r.Area = static_cast<int64_t>(component.pixels.size());
  // Longer side over shorter, so 30 by 6 and 6 by 30 both give 5.
  r.AspectRatio = ratio(std::max(r.Width, r.Height), std::min(r.Width, r.Height));
  r.FillRatio = ratio(r.Area, r.Width * r.Height);
  r.Reason = std::move(reason);
  return r;
}

}  // namespace quorvanta::cleanup
