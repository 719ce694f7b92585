/*
 * Gives each paragraph geometry a parent region, in the same order as the input. The picture is
 * first reduced to running counts of luminance edges, so the share of edge pixels along any
 * stretch of a row or column costs two lookups. A search outwards from the paragraph uses them to
 * find a drawn frame, which is then classified by the neighbouring texts and boxes. Without a
 * frame the parent is a page half, and failing that the paragraph box with a margin. The Detection
 * string records which route was taken, and the border check later depends on it.
 */
#include "render/structure.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "base/format.h"
#include "render/geometry.h"

namespace quorvanta::render {

namespace {

// Luminance runs from 0 to 255, and a difference must exceed this step to count as an edge.
constexpr int kEdgeStep = 17;

// The first and last code point of a text (U+FFFD for none).
char32_t firstRune(std::string_view text) {
  size_t size = 1;
  return text.empty() ? U'\uFFFD' : base::DecodeRune(text, 0, &size);
}

// Code points vary in length, so the text is decoded from the front and the last result kept.
char32_t lastRune(std::string_view text) {
  char32_t last = U'\uFFFD';
  for (size_t pos = 0; pos < text.size();) {
    size_t size = 1;
    last = base::DecodeRune(text, pos, &size);
    pos += size;
  }
  return last;
}

// Case and outer spaces are ignored, but the whole text must match a heading later: " Warning "
// does, "Warning!" does not.
std::string upperTrimmed(std::string_view text) {
  std::string out;
  const std::string_view trimmed = base::TrimSpace(text);
  for (size_t pos = 0; pos < trimmed.size();) {
    size_t size = 1;
    const auto rune = static_cast<UChar32>(base::DecodeRune(trimmed, pos, &size));
    pos += size;
    base::AppendRune(out, static_cast<char32_t>(u_toupper(rune)));
  }
  return out;
}

// Spans are half-open, so 0-10 and 10-20 only touch and do not overlap.
bool spansOverlap(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
  return std::min(a1, b1) > std::max(a0, b0);
}

template <typename T>
void buildEdges(const imaging::RGBAImage& picture, std::unique_ptr<T[]>& horizontalCounts,
                std::unique_ptr<T[]>& verticalCounts) {
  const int64_t width = picture.Width();
  const int64_t height = picture.Height();
  // Each row gets an extra leading entry and the column table an extra first row. Both hold zeros,
  // so a count from the picture's edge needs no special case. The memory starts uninitialised, and
  // these zeros must be written before they are added to.
  horizontalCounts = std::make_unique_for_overwrite<T[]>(static_cast<size_t>((width + 1) * height));
  verticalCounts = std::make_unique_for_overwrite<T[]>(static_cast<size_t>(width * (height + 1)));
  T* horizontal = horizontalCounts.get();
  T* vertical = verticalCounts.get();
  std::fill(vertical, vertical + width, T{0});
  // Three rows of luminance: above, current and below.
  std::array<std::vector<int>, 3> rows;
  auto fill = [&](std::vector<int>& row, int64_t y) {
    row.resize(static_cast<size_t>(width));
    for (int64_t x = 0; x < width; ++x) {
      // The pixel bounds need not start at zero, so the minimum corner is added to each position.
      row[x] = structuralLuminance(picture.At(static_cast<int>(picture.Bounds.MinX + x),
                                              static_cast<int>(picture.Bounds.MinY + y)));
    }
  };
  if (height > 0) {
    fill(rows[1], 0);
  }
  for (int64_t y = 0; y < height; ++y) {
    const std::vector<int>& current = rows[1];
    if (y + 1 < height) {
      fill(rows[2], y + 1);
    }
    // At the picture's border a row is compared with itself, so the outer boundary makes no edge
    // of its own.
    const std::vector<int>& above = y > 0 ? rows[0] : current;
    const std::vector<int>& below = y + 1 < height ? rows[2] : current;
    T* rowCounts = horizontal + y * (width + 1);
    T* columnCounts = vertical + y * width;
    rowCounts[0] = 0;
    for (int64_t x = 0; x < width; ++x) {
      const int l = current[x];
      // A pixel counts if it differs from either neighbour, so both sides of a step are marked:
      // between rows of 200 and 100, each row has the edge.
      const bool horizontalEdge =
          std::abs(l - above[x]) > kEdgeStep || std::abs(l - below[x]) > kEdgeStep;
      const int left = x > 0 ? current[x - 1] : l;
      const int right = x + 1 < width ? current[x + 1] : l;
      const bool verticalEdge = std::abs(l - left) > kEdgeStep || std::abs(l - right) > kEdgeStep;
      // Entry x + 1 holds the number of edges in columns 0 to x. T must be able to hold the full
      // width, and in the column table the full height.
      rowCounts[x + 1] = static_cast<T>(rowCounts[x] + (horizontalEdge ? 1 : 0));
      // Column counts are kept row by row: entry (y, x) counts rows above y in column x.
      columnCounts[width + x] = static_cast<T>(columnCounts[x] + (verticalEdge ? 1 : 0));
    }
    // Rotates the buffers: current becomes above, below becomes current, and the old above row is
    // free to be overwritten by the next fill.
    std::swap(rows[0], rows[1]);
    std::swap(rows[1], rows[2]);
  }
}

// The first line from start towards limit whose share of edge pixels reaches 0.62.
template <typename Count>
int64_t findLine(int64_t start, int64_t limit, int64_t step, int64_t lines, int64_t a0, int64_t a1,
                 int64_t extent, Count count) {
  // The stretch is clipped to the picture first, because the count functions index the tables
  // without checks.
  const int64_t lo = std::max<int64_t>(0, a0);
  const int64_t hi = std::min(a1, extent);
  const double span = static_cast<double>(std::max<int64_t>(1, hi - lo));
  // The limit itself is still examined. The step must not be zero, or a line that fails would be
  // tested forever; the rectangle search passes -1 or 1.
  for (int64_t line = start; line >= 0 && line < lines; line += step) {
    if ((step < 0 && line < limit) || (step > 0 && line > limit)) {
      return -1;
    }
    const int64_t edges = hi > lo ? count(line, lo, hi) : 0;
    // Over 80 pixels, 50 edges give 0.625 and make a line, while 49 give about 0.61 and do not.
    if (static_cast<double>(edges) / span >= 0.62) {
      return line;
    }
  }
  return -1;
}

}  // namespace

// Channels are widened to 16 bits and multiplied by alpha, so transparent pixels come out black.
// Opaque white gives 65535 per channel and 255 at the end; white at alpha 128 gives 32896 and then
// 128.
int structuralLuminance(const uint8_t* rgba) {
  const int a = rgba[3];
  const int r = rgba[0] * 257 * a / 255;
  const int g = rgba[1] * 257 * a / 255;
  const int b = rgba[2] * 257 * a / 255;
  return ((299 * r + 587 * g + 114 * b) / 1000) / 256;
}

structuralEdgeMap::structuralEdgeMap(const imaging::RGBAImage& picture)
    : width_(picture.Width()), height_(picture.Height()) {
  // A count cannot exceed the width or height, so 16 bits suffice up to 65535. One larger side
  // switches both tables to 32 bits, and the lookups must follow the same flag.
  wide_ = width_ > 65535 || height_ > 65535;
  if (wide_) {
    buildEdges(picture, horizontal32_, vertical32_);
  } else {
    buildEdges(picture, horizontal16_, vertical16_);
  }
}

// Counts edges in columns x0 up to but not including x1. The caller must keep 0 <= x0 <= x1 <=
// width. With running counts 0, 0, 1, 2, 2 the stretch from 1 to 3 gives 2 - 0 = 2.
int64_t structuralEdgeMap::rowEdges(int64_t y, int64_t x0, int64_t x1) const {
  const size_t row = static_cast<size_t>(y * (width_ + 1));
  if (wide_) {
    return static_cast<int64_t>(horizontal32_[row + x1]) - horizontal32_[row + x0];
  }
  return static_cast<int64_t>(horizontal16_[row + x1]) - horizontal16_[row + x0];
}

int64_t structuralEdgeMap::columnEdges(int64_t x, int64_t y0, int64_t y1) const {
  // The stride is the plain width here, because the extra entries of this table form a row, not a
  // column.
  const auto at = [&](int64_t y) { return static_cast<size_t>(y * width_ + x); };
  if (wide_) {
    return static_cast<int64_t>(vertical32_[at(y1)]) - vertical32_[at(y0)];
  }
  return static_cast<int64_t>(vertical16_[at(y1)]) - vertical16_[at(y0)];
}

structuralEdgeMap newStructuralEdgeMap(const imaging::RGBAImage& picture) {
  return structuralEdgeMap(picture);
}

int64_t findHorizontal(const structuralEdgeMap& edges, int64_t start, int64_t limit, int64_t step,
                       int64_t x0, int64_t x1) {
  return findLine(start, limit, step, edges.height(), x0, x1, edges.width(),
                  [&](int64_t y, int64_t a, int64_t b) { return edges.rowEdges(y, a, b); });
}

// Same search with the axes exchanged: the lines are columns and the stretch runs over rows.
int64_t findVertical(const structuralEdgeMap& edges, int64_t start, int64_t limit, int64_t step,
                     int64_t y0, int64_t y1) {
  return findLine(start, limit, step, edges.width(), y0, y1, edges.height(),
                  [&](int64_t x, int64_t a, int64_t b) { return edges.columnEdges(x, a, b); });
}

// Looks for a frame around the base and returns it with its border pixels included, or false if a
// side is missing or the frame nearly fills the picture.
std::pair<OCRBox, bool> enclosingRectangle(const structuralEdgeMap& edges, const OCRBox& base,
                                           int64_t lineHeight) {
  if (boxEmpty(base)) {
    return {{}, false};
  }
  const int64_t width = edges.width();
  const int64_t height = edges.height();
  // The reach grows with the text but stops at a third of the picture. With lines of 20, a base
  // 300 wide and a picture 1200 wide it is 240; in a picture 600 wide it is 200.
  const int64_t searchX = std::min(std::max(12 * lineHeight, base.Width / 2), width / 3);
  const int64_t searchY = std::min(std::max(12 * lineHeight, 2 * base.Height), height / 3);
  const int64_t leftLimit = std::max<int64_t>(0, base.X - searchX);
  const int64_t rightLimit = std::min(width - 1, boxRight(base) + searchX);
  const int64_t topLimit = std::max<int64_t>(0, base.Y - searchY);
  const int64_t bottomLimit = std::min(height - 1, boxBottom(base) + searchY);
  const auto leftFrom = [&](int64_t x) {
    return findVertical(edges, x, leftLimit, -1, base.Y, boxBottom(base));
  };
  const auto rightFrom = [&](int64_t x) {
    return findVertical(edges, x, rightLimit, 1, base.Y, boxBottom(base));
  };
  const auto topFrom = [&](int64_t y) {
    return findHorizontal(edges, y, topLimit, -1, base.X, boxRight(base));
  };
  const auto bottomFrom = [&](int64_t y) {
    return findHorizontal(edges, y, bottomLimit, 1, base.X, boxRight(base));
  };
  // Each search starts at the first pixel outside the base. The right and bottom edges are already
  // exclusive, so they need no + 1. A base at the left border starts at -1 and finds nothing.
  int64_t left = leftFrom(base.X - 1);
  int64_t right = rightFrom(boxRight(base));
  int64_t top = topFrom(base.Y - 1);
  int64_t bottom = bottomFrom(boxBottom(base));
  // Each side is looked for along the base alone, where the stroke of a letter beside the text
  // is as much a vertical line as a frame's border: a letter of a list row's first column and
  // the bar of the highlighted row above it made a "cell" of the rest of a dialog, and the stem
  // of a button label's first letter stood for the button's left border. A frame's sides are
  // lines along the whole frame; a side that is not is passed, and the search goes on beyond
  // it. The sides only move outwards, so the search ends.
  const auto line = [](int64_t found, int64_t span) {
    return static_cast<double>(found) / static_cast<double>(std::max<int64_t>(1, span)) >= 0.62;
  };
  for (;;) {
    if (left < 0 || right < 0 || top < 0 || bottom < 0) {
      return {{}, false};
    }
    const int64_t w = right - left + 1;
    const int64_t h = bottom - top + 1;
    // Frames this large are taken as no parent at all. In a 1000 × 800 picture, 850 × 700 covers
    // about 0.74 of the area and is rejected; a width of 940 is rejected whatever the height.
    if (static_cast<double>(w * h) / static_cast<double>(std::max<int64_t>(1, width * height)) >
            0.72 ||
        100 * w >= 94 * width || 100 * h >= 94 * height) {
      return {{}, false};
    }
    // The sides are inclusive positions while the counts take exclusive ends, hence the + 1.
    const bool leftLine = line(edges.columnEdges(left, top, bottom + 1), h);
    const bool rightLine = line(edges.columnEdges(right, top, bottom + 1), h);
    const bool topLine = line(edges.rowEdges(top, left, right + 1), w);
    const bool bottomLine = line(edges.rowEdges(bottom, left, right + 1), w);
    if (leftLine && rightLine && topLine && bottomLine) {
      return {{left, top, w, h}, true};
    }
    // Sides that passed stay put but are measured again in the next round, because moving another
    // side changes their length.
    left = leftLine ? left : leftFrom(left - 1);
    right = rightLine ? right : rightFrom(right + 1);
    top = topLine ? top : topFrom(top - 1);
    bottom = bottomLine ? bottom : bottomFrom(bottom + 1);
  }
}

// The first matching rule wins, so the order matters: warnings come before table cells, and cells
// before panels.
std::string classifyStructuralRectangle(size_t own, const OCRBox& bounds, int64_t lineHeight,
                                        const std::vector<ocr::OCRParagraph>& paragraphs,
                                        const std::vector<SourceTextGeometry>& geometries) {
  const std::string heading = upperTrimmed(paragraphs[own].Text);
  if (heading == "DANGER" || heading == "WARNING" || heading == "NOTE") {
    return "warning_header";
  }
  const OCRBox& ownBox = geometries[own].Bounds;
  for (size_t i = 0; i < paragraphs.size() && i < geometries.size(); ++i) {
    if (i == own) {
      continue;
    }
    const std::string text = upperTrimmed(paragraphs[i].Text);
    if (text != "DANGER" && text != "WARNING") {
      continue;
    }
    const OCRBox& g = geometries[i].Bounds;
    // The heading must end at or above this paragraph, at most two line heights away, and overlap
    // the rectangle sideways. NOTE is a header itself but does not make the text below it a
    // warning body.
    if (ownBox.Y >= boxBottom(g) && ownBox.Y - boxBottom(g) <= 2 * lineHeight &&
        spansOverlap(g.X, boxRight(g), bounds.X, boxRight(bounds))) {
      return "warning_body";
    }
  }
  int64_t contained = 0;
  int64_t adjacent = 0;
  for (size_t k = 0; k < geometries.size(); ++k) {
    if (k == own) {
      continue;
    }
    const OCRBox& g = geometries[k].Bounds;
    // A box fully inside the rectangle counts as content and is skipped for adjacency, so no
    // neighbour is counted twice.
    if (g.X >= bounds.X && g.Y >= bounds.Y && boxRight(g) <= boxRight(bounds) &&
        boxBottom(g) <= boxBottom(bounds)) {
      ++contained;
      continue;
    }
    // The sideways gap, or 0 when the boxes overlap in X. With lines of 10, a box starting 30
    // pixels to the right is adjacent if it also shares rows, since the limit is 40.
    const int64_t distance = std::max<int64_t>({0, g.X - boxRight(ownBox), ownBox.X - boxRight(g)});
    if (spansOverlap(g.Y, boxBottom(g), ownBox.Y, boxBottom(ownBox)) &&
        distance <= 4 * lineHeight) {
      ++adjacent;
    }
  }
  if (adjacent > 0) {
    return "table_cell";
  }
  if (contained >= 3) {
    return "ui_panel";
  }
  // With lines of 20, a height of 60 is still a control row and 61 a bounded region.
  return bounds.Height > 3 * lineHeight ? "bounded_region" : "control_row";
}

// A split needs evidence on both sides: one box ending left of the middle and one starting right
// of it. A base that crosses the middle belongs to neither half.
documentColumn inferDocumentColumn(const OCRBox& base,
                                   const std::vector<SourceTextGeometry>& geometries, int64_t width,
                                   int64_t height) {
  const int64_t middle = width / 2;
  bool left = false;
  bool right = false;
  for (const SourceTextGeometry& g : geometries) {
    left |= boxRight(g.Bounds) < middle;
    right |= g.Bounds.X > middle;
  }
  if (!left || !right) {
    return {};
  }
  if (boxRight(base) <= middle) {
    return {{0, 0, middle, height}, 1, true};
  }
  // The right half takes the odd pixel: a width of 1001 splits into 500 and 501.
  if (base.X >= middle) {
    return {{middle, 0, width - middle, height}, 2, true};
  }
  return {};
}

StructuralParent newStructuralParent(const std::string& type, const OCRBox& bounds,
                                     const std::string& detection, int64_t width, int64_t height) {
  const OCRBox clipped = ClampBox(bounds, width, height);
  StructuralParent parent;
  // The ID is built from the clipped box, so paragraphs in the same rectangle with the same type
  // get equal IDs, for example table_cell-10-20-100-40.
  parent.ID =
      fmt::format("{}-{}-{}-{}-{}", type, clipped.X, clipped.Y, clipped.Width, clipped.Height);
  parent.Type = type;
  parent.Bounds = clipped;
  parent.Detection = detection;
  parent.MaximumLocalExpansion = clipped;
  return parent;
}

std::vector<StructuralParent> inferStructuralParents(
    const imaging::RGBAImage& picture, const std::vector<ocr::OCRParagraph>& paragraphs,
    const std::vector<SourceTextGeometry>& geometries) {
  // Built once and shared by all paragraphs, because it reads every pixel.
  const structuralEdgeMap edges(picture);
  const int64_t width = picture.Width();
  const int64_t height = picture.Height();
  std::vector<StructuralParent> parents;
  parents.reserve(geometries.size());
  for (size_t i = 0; i < geometries.size(); ++i) {
    const OCRBox& b = geometries[i].Bounds;
    const int64_t lines =
        i < paragraphs.size() ? static_cast<int64_t>(paragraphs[i].Lines.size()) : 0;
    // An average: a box 60 high with 3 lines gives 20. Without lines the whole height counts as
    // one line. The floor of 1 keeps the search distances above zero.
    const int64_t lineHeight = std::max<int64_t>(1, b.Height / std::max<int64_t>(1, lines));
    if (auto [rectangle, found] = enclosingRectangle(edges, b, lineHeight); found) {
      const std::string type =
          classifyStructuralRectangle(i, rectangle, lineHeight, paragraphs, geometries);
      StructuralParent parent =
          newStructuralParent(type, rectangle, "stable_border_rectangle", width, height);
      if (type == "table_cell") {
        parent.SourceCell = parent.ID;
      }
      // Each branch adds exactly one parent and then leaves the round, which keeps the result
      // aligned with the geometries.
      parents.push_back(std::move(parent));
      continue;
    }
    if (documentColumn column = inferDocumentColumn(b, geometries, width, height); column.found) {
      StructuralParent parent =
          newStructuralParent("document_column", column.box, "ocr_column_cluster", width, height);
      parent.SourceColumn = column.column;
      parents.push_back(std::move(parent));
      continue;
    }
    // The last resort leaves three line heights of room on each side.
    const OCRBox local = ExpandBox(b, {3 * lineHeight, 3 * lineHeight}, width, height);
    parents.push_back(
        newStructuralParent("local_text_region", local, "source_text_cluster", width, height));
  }
  return parents;
}

// Counts the pixels of the box outside the bounds. A 100 × 20 box with 90 columns inside gives
// 2000 - 1800 = 200.
int64_t containmentViolationPixels(const OCRBox& box, const OCRBox& bounds) {
  return std::max<int64_t>(
      0, saturatingSub(saturatingMul(box.Width, box.Height), boxIntersectionArea(box, bounds)));
}

bool overlapsContainerBorder(const OCRBox& box, const StructuralParent& parent) {
  // Columns and local regions have no drawn border that could be covered.
  if (parent.Detection != "stable_border_rectangle") {
    return false;
  }
  const OCRBox& p = parent.Bounds;
  if (containmentViolationPixels(box, p) > 0) {
    return true;
  }
  // The margin is one percent of the shorter side, at least 1. A 400 × 250 frame has a margin of
  // 2, so a box starting 2 pixels in is clear and one starting 1 pixel in overlaps.
  const int64_t margin = std::max<int64_t>(1, std::min(p.Width, p.Height) / 100);
  return !(box.X >= p.X + margin && box.Y >= p.Y + margin &&
           boxRight(box) <= boxRight(p) - margin && boxBottom(box) <= boxBottom(p) - margin);
}

// Tells whether a single-line paragraph carries on the sentence of the one before it in the list.
// Wording is tested first, then position, using the original OCR boxes rather than converted
// geometry.
bool detachedPaddleContinuation(const std::vector<ocr::OCRParagraph>& paragraphs, size_t own) {
  if (own == 0 || own >= paragraphs.size() || paragraphs[own].Lines.size() != 1) {
    return false;
  }
  const ocr::OCRParagraph& current = paragraphs[own];
  const ocr::OCRParagraph& previous = paragraphs[own - 1];
  const std::string_view text = base::TrimSpace(current.Text);
  const std::string_view before = base::TrimSpace(previous.Text);
  if (text.empty() || before.empty() || !u_islower(static_cast<UChar32>(firstRune(text)))) {
    return false;
  }
  const char32_t end = lastRune(before);
  // These marks close the earlier text. A comma or a plain letter at its end leaves the sentence
  // open.
  if (end == U'.' || end == U'!' || end == U'?' || end == U':' || end == U';') {
    return false;
  }
  const int64_t previousLines = std::max<int64_t>(1, static_cast<int64_t>(previous.Lines.size()));
  const int64_t height = std::max(previous.Box.Height / previousLines, current.Box.Height);
  const int64_t gap = current.Box.Y - boxBottom(previous.Box);
  return gap <= height / 3 && std::llabs(current.Box.X - previous.Box.X) <= height;
}

}  // namespace quorvanta::render
