/*
 * Turns the OCR boxes of a paragraph into clipped picture pixels and keeps the finest non-empty
 * level as its regions. Those regions and the word polygons feed the overlap ratio, which,
 * together with the baseline test, decides which pairs of candidates are compared as text. For
 * such a pair, reading order picks the later one, and matching tokens in both source and
 * translation allow its repeated start to be cut in place. The layout base is chosen separately,
 * from the bounds, the line boxes and the protected boxes.
 */
#include "render/source_geometry.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "render/layout.h"
#include "render/text.h"
#include "render/typography.h"

namespace quorvanta::render {

namespace {

// Only exact duplicates are dropped. Boxes that merely overlap are all kept, so regionArea counts
// their shared pixels more than once.
void appendUniqueBox(std::vector<OCRBox>& boxes, const OCRBox& box) {
  if (boxEmpty(box) || std::find(boxes.begin(), boxes.end(), box) != boxes.end()) {
    return;
  }
  boxes.push_back(box);
}

OCRBox converted(const OCRBox& box, const CoordinateTransform& transform, int64_t width,
                 int64_t height) {
  return ClampBox(TransformBox(box, transform), width, height);
}

// Corners stay fractional and may lie outside the picture, unlike the boxes, which go through
// ClampBox.
OCRPolygon transformPolygon(const OCRPolygon& polygon, const CoordinateTransform& transform) {
  OCRPolygon out = polygon;
  for (OCRPoint& p : out) {
    p.X *= transform.ScaleX;
    p.Y *= transform.ScaleY;
  }
  return out;
}

double polygonArea(const std::vector<OCRPoint>& points) {
  return std::fabs(polygonSignedArea(points));
}

double polygonArea(const OCRPolygon& polygon) {
  return polygonArea(std::vector<OCRPoint>(polygon.begin(), polygon.end()));
}

int64_t regionArea(const SourceTextGeometry& geometry) {
  int64_t area = 0;
  for (const OCRBox& box : geometry.Regions) {
    area = saturatingAdd(area, saturatingMul(box.Width, box.Height));
  }
  return area;
}

}  // namespace

// The bounds are converted first because each word is tested against them. Level stays at its
// default when words, lines and paragraph box all leave nothing inside the picture.
SourceTextGeometry sourceTextGeometry(const ocr::OCRParagraph& paragraph,
                                      const CoordinateTransform& transform, int64_t width,
                                      int64_t height) {
  SourceTextGeometry g;
  g.ID = paragraph.ID;
  g.Bounds = converted(paragraph.Box, transform, width, height);
  for (const ocr::OCRLine& line : paragraph.Lines) {
    const OCRBox lineBox = converted(line.Box, transform, width, height);
    appendUniqueBox(g.LineRegions, lineBox);
    for (const ocr::OCRWord& word : line.Words) {
      if (!word.Accepted) {
        continue;
      }
      const OCRBox box = converted(word.Box, transform, width, height);
      // A word must share pixels with the paragraph and with its own line. A line box with no
      // width after clipping waives the second test, but empty bounds reject every word and lead
      // to the line fallback.
      if (boxIntersectionArea(box, g.Bounds) > 0 &&
          (lineBox.Width < 1 || boxIntersectionArea(box, lineBox) > 0)) {
        appendUniqueBox(g.Regions, box);
        // This does not depend on whether the box was new, so Regions and Polygons may differ in
        // length and must not be paired by index.
        if (polygonValid(word.Polygon)) {
          g.Polygons.push_back(transformPolygon(word.Polygon, transform));
        }
      }
    }
  }
  if (!g.Regions.empty()) {
    g.Level = "word";
  } else {
    for (const ocr::OCRLine& line : paragraph.Lines) {
      appendUniqueBox(g.Regions, converted(line.Box, transform, width, height));
    }
    if (!g.Regions.empty()) {
      g.Level = "line";
    }
  }
  if (g.Regions.empty() && !boxEmpty(g.Bounds)) {
    g.Regions = {g.Bounds};
    g.Level = "paragraph";
  }
  // With empty bounds the regions can only have come from lines, since no word passes the test
  // above. Their union gives later steps a usable box.
  if (g.Bounds.Width < 1 || g.Bounds.Height < 1) {
    g.Bounds = unionOCRBoxes(g.Regions);
  }
  return g;
}

double smallerBoxOverlapRatio(const OCRBox& left, const OCRBox& right) {
  // The floor of 1 keeps the division defined when either box is empty; the ratio is then 0.
  const int64_t smaller = std::max<int64_t>(1, std::min(boxArea(left), boxArea(right)));
  return roundMetric(static_cast<double>(boxIntersectionArea(left, right)) /
                     static_cast<double>(smaller));
}

// Shoelace sum; the modulo joins the last corner to the first. The sign tells the winding, which
// the clipping below relies on: corners (0,0), (1,0), (1,1), (0,1) give +1, and the reverse order
// gives -1.
double polygonSignedArea(const std::vector<OCRPoint>& points) {
  double sum = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const OCRPoint& a = points[i];
    const OCRPoint& b = points[(i + 1) % points.size()];
    sum += a.X * b.Y - a.Y * b.X;
  }
  return sum / 2;
}

bool polygonValid(const OCRPolygon& polygon) { return polygonArea(polygon) > 0.5; }

// Solves for t, the position along a to b. For (0,0)-(2,2) and (0,2)-(2,0) the denominator is -8
// and the numerator -4, so t is 0.5 and the result (1,1). A denominator near zero would blow t up,
// hence the early return.
OCRPoint lineIntersection(OCRPoint a, OCRPoint b, OCRPoint c, OCRPoint d) {
  const double dx1 = b.X - a.X;
  const double dy1 = b.Y - a.Y;
  const double dx2 = d.X - c.X;
  const double dy2 = d.Y - c.Y;
  const double denominator = dx1 * dy2 - dy1 * dx2;
  if (std::fabs(denominator) < 1e-9) {
    return b;
  }
  const double t = ((c.X - a.X) * dy2 - (c.Y - a.Y) * dx2) / denominator;
  return {a.X + dx1 * t, a.Y + dy1 * t};
}

// Cuts the subject by each clip edge in turn. For squares of side 2 at (0,0) and (1,1), the edge y
// = 1 leaves a 2 × 1 strip, the edge x = 1 halves it, and the area is 1.
double convexPolygonIntersectionArea(const OCRPolygon& subject, const OCRPolygon& clip) {
  const double orientation = polygonSignedArea(std::vector<OCRPoint>(clip.begin(), clip.end()));
  std::vector<OCRPoint> output(subject.begin(), subject.end());
  std::vector<OCRPoint> input;
  for (size_t i = 0; i < 4; ++i) {
    if (output.empty()) {
      return 0;
    }
    const OCRPoint a = clip[i];
    const OCRPoint b = clip[(i + 1) % 4];
    // The winding of the clip decides which side of an edge is inside, so either corner order
    // works. The tolerance keeps points lying on the edge, as when a polygon is clipped by itself.
    auto inside = [&](const OCRPoint& p) {
      const double cross = (p.Y - a.Y) * (b.X - a.X) - (p.X - a.X) * (b.Y - a.Y);
      return orientation >= 0 ? cross >= -1e-7 : cross <= 1e-7;
    };
    input.swap(output);
    output.clear();
    // Starting from the last corner covers the closing edge. The emptiness check above must come
    // first, because back() needs an element.
    OCRPoint previous = input.back();
    for (const OCRPoint& current : input) {
      if (inside(current)) {
        if (!inside(previous)) {
          output.push_back(lineIntersection(previous, current, a, b));
        }
        output.push_back(current);
      } else if (inside(previous)) {
        output.push_back(lineIntersection(previous, current, a, b));
      }
      previous = current;
    }
  }
  return output.size() < 3 ? 0 : polygonArea(output);
}

double sourceGeometryOverlapRatio(const SourceTextGeometry& left, const SourceTextGeometry& right) {
  double intersection = 0;
  double leftArea = 0;
  double rightArea = 0;
  // Both sides must use the same measure, so polygons on one side alone are ignored in favour of
  // the regions.
  if (!left.Polygons.empty() && !right.Polygons.empty()) {
    for (const OCRPolygon& l : left.Polygons) {
      for (const OCRPolygon& r : right.Polygons) {
        intersection += convexPolygonIntersectionArea(l, r);
      }
    }
    for (const OCRPolygon& p : left.Polygons) {
      leftArea += polygonArea(p);
    }
    for (const OCRPolygon& p : right.Polygons) {
      rightArea += polygonArea(p);
    }
  } else {
    for (const OCRBox& l : left.Regions) {
      for (const OCRBox& r : right.Regions) {
        intersection += static_cast<double>(boxIntersectionArea(l, r));
      }
    }
    leftArea = static_cast<double>(regionArea(left));
    rightArea = static_cast<double>(regionArea(right));
  }
  // Shapes that overlap within one side are counted once per pair and can push the sum above the
  // smaller area, hence the cap at 1. The divisor floor makes two empty geometries give 0.
  return roundMetric(std::min(1.0, intersection / std::max(1.0, std::min(leftArea, rightArea))));
}

std::vector<std::string> collisionTokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  for (size_t pos = 0; pos < text.size();) {
    size_t size = 1;
    const auto rune = static_cast<UChar32>(base::DecodeRune(text, pos, &size));
    pos += size;
    const UChar32 lower = u_tolower(rune);
    if (u_isalpha(lower) || u_isdigit(lower)) {
      base::AppendRune(current, static_cast<char32_t>(lower));
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next token is
      // collected.
      current.clear();
    }
  }
  if (!current.empty()) {
    tokens.push_back(std::move(current));
  }
  return tokens;
}

int64_t suffixPrefixTokenOverlap(const std::vector<std::string>& left,
                                 const std::vector<std::string>& right) {
  // Trying the longest length first makes the first match the answer.
  for (size_t k = std::min(left.size(), right.size()); k > 0; --k) {
    if (std::equal(left.end() - static_cast<ptrdiff_t>(k), left.end(), right.begin())) {
      return static_cast<int64_t>(k);
    }
  }
  return 0;
}

int64_t suffixPrefixTokenOverlap(std::string_view left, std::string_view right) {
  return suffixPrefixTokenOverlap(collisionTokens(left), collisionTokens(right));
}

// Heights 20 and 10 allow a difference of 10 / 2 + 1 = 6, so bottoms at 20 and 19 match while 20
// and 30 do not.
bool baselineCompatible(const OCRBox& a, const OCRBox& b) {
  const int64_t difference = std::llabs(boxBottom(a) - boxBottom(b));
  return difference <= std::max<int64_t>(1, std::min(a.Height, b.Height)) / 2 + 1;
}

// Boxes whose centres differ by no more than half the smaller height count as one row and are
// ordered by X. This tolerance is not transitive, so the relation orders a pair, not a whole list.
bool boxReadingOrder(const OCRBox& a, const OCRBox& b) {
  const int64_t ca = a.Y + a.Height / 2;
  const int64_t cb = b.Y + b.Height / 2;
  const int64_t half = std::max<int64_t>(1, std::min(a.Height, b.Height)) / 2;
  if (std::llabs(ca - cb) > half) {
    return a.Y < b.Y;
  }
  return a.X < b.X;
}

std::set<int64_t> normalizeCandidateContinuations(std::vector<renderCandidate>& candidates) {
  std::set<int64_t> trimmed;
  for (size_t i = 0; i < candidates.size(); ++i) {
    for (size_t j = i + 1; j < candidates.size(); ++j) {
      renderCandidate* first = &candidates[i];
      renderCandidate* second = &candidates[j];
      // Pairs that neither overlap nor share a baseline are skipped before any text is split.
      if (sourceGeometryOverlapRatio(first->geometry, second->geometry) == 0 &&
          !baselineCompatible(first->geometry.Bounds, second->geometry.Bounds)) {
        continue;
      }
      renderCandidate* earlier = first;
      renderCandidate* later = second;
      if (boxReadingOrder(second->geometry.Bounds, first->geometry.Bounds)) {
        std::swap(earlier, later);
      }
      const std::vector<std::string> earlierTokens = collisionTokens(earlier->paragraph->Text);
      const std::vector<std::string> laterTokens = collisionTokens(later->paragraph->Text);
      const int64_t sourceOverlap = suffixPrefixTokenOverlap(earlierTokens, laterTokens);
      if (sourceOverlap < 2) {
        continue;
      }
      const auto shorter = static_cast<double>(
          std::max<size_t>(1, std::min(earlierTokens.size(), laterTokens.size())));
      // Two shared tokens can be chance in long texts, so the repeat must also cover 0.35 of the
      // shorter one. Three shared tokens of a four-token text give 0.75 and pass.
      if (static_cast<double>(sourceOverlap) / shorter < 0.35) {
        continue;
      }
      // This reads the current translations, so a cut made for one pair is seen by the pairs that
      // follow.
      const int64_t targetOverlap = suffixPrefixTokenOverlap(earlier->translation.TranslatedText,
                                                             later->translation.TranslatedText);
      if (targetOverlap < 2) {
        continue;
      }
      const std::vector<std::string_view> words = splitFields(later->translation.TranslatedText);
      // At least one word must remain after the cut, so a translation that is nothing but the
      // repeat is left whole.
      if (static_cast<int64_t>(words.size()) <= targetOverlap) {
        continue;
      }
      std::string rest;
      for (size_t w = static_cast<size_t>(targetOverlap); w < words.size(); ++w) {
        rest += (rest.empty() ? "" : " ") + std::string(words[w]);
      }
      // The words are views into this text, so the remainder is built completely before it is
      // replaced.
      later->translation.TranslatedText = std::move(rest);
      trimmed.insert(later->index);
    }
  }
  return trimmed;
}

OCRBox safeTranslationBase(const SourceTextGeometry& geometry, const std::vector<OCRBox>& protect) {
  const OCRBox base = geometry.Bounds;
  if (!intersectsAny(base, protect)) {
    return base;
  }
  const std::vector<OCRBox>& candidates =
      geometry.LineRegions.empty() ? geometry.Regions : geometry.LineRegions;
  OCRBox best;
  for (const OCRBox& candidate : candidates) {
    // Best starts empty, so a candidate without area cannot win, and the first of equally large
    // boxes is kept.
    if (!intersectsAny(candidate, protect) && boxArea(candidate) > boxArea(best)) {
      best = candidate;
    }
  }
  if (boxEmpty(best)) {
    return base;
  }
  if (geometry.LineRegions.size() < 2) {
    return best;
  }
  int64_t lineHeight = base.Height;
  for (const OCRBox& line : geometry.LineRegions) {
    lineHeight = std::min(lineHeight, line.Height);
  }
  int64_t top = base.Y;
  int64_t bottom = boxBottom(base);
  for (const OCRBox& p : protect) {
    if (boxIntersectionArea(base, p) <= 0) {
      continue;
    }
    // A protected box starting at or above the base pushes the top down; one reaching its bottom
    // pulls the bottom up. One lying strictly between moves neither, so the shaved box still
    // touches it and is rejected below.
    if (p.Y <= base.Y) {
      top = std::max(top, boxBottom(p));
    } else if (boxBottom(p) >= boxBottom(base)) {
      bottom = std::min(bottom, p.Y);
    }
  }
  const int64_t height = bottom - top;
  const OCRBox shaved{base.X, top, base.Width, height};
  // Shaving must cost less than half of the lowest line. With 20-pixel lines, losing 2 gives 4 <
  // 20 and passes, while losing 10 gives 20 and falls back to the free line.
  if (height <= 0 || 2 * (base.Height - height) >= lineHeight || intersectsAny(shaved, protect)) {
    return best;
  }
  return shaved;
}

}  // namespace quorvanta::render
