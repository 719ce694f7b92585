/*
 * Works out how a block's source lines were aligned, places fitted text lines in a box and tests
 * boxes for overlap. Source geometry passes through TransformBox first, so alignment and
 * diagnostics are computed in source pixels. The alignment strings chooseAlignment returns are
 * values positionTextLines understands: "middle" selects vertical centring, while "top" takes the
 * padded path. The functions keep no state between calls.
 */
#include "render/layout.h"

#include <algorithm>
#include <cmath>

#include "render/typography.h"

namespace quorvanta::render {

std::vector<RenderLineLayout> positionTextLines(const TextFitResult& fit, const OCRBox& box,
                                                const std::string& alignment,
                                                const std::string& verticalAlign,
                                                int64_t horizontalPadding,
                                                int64_t verticalPadding) {
  // "middle" ignores the vertical padding and splits the spare height: Y 50, Ascent 12, Height 60
  // and TextHeight 34 give a first baseline of 50 + 12 + 13 = 75. Text taller than the box makes
  // the spare height negative and moves the baseline up.
  int64_t y = verticalAlign == "middle"
                  ? saturatingAdd(saturatingAdd(box.Y, fit.Ascent),
                                  saturatingSub(box.Height, fit.TextHeight) / 2)
                  : saturatingAdd(saturatingAdd(box.Y, verticalPadding), fit.Ascent);
  std::vector<RenderLineLayout> lines;
  lines.reserve(fit.Lines.size());
  for (size_t i = 0; i < fit.Lines.size(); ++i) {
    // A line without a measured width counts as 0 wide, so a short LineWidths is never read past
    // its end.
    const int64_t width = i < fit.LineWidths.size() ? fit.LineWidths[i] : 0;
    int64_t x = saturatingAdd(box.X, horizontalPadding);
    if (alignment == "right") {
      x = saturatingSub(saturatingSub(boxRight(box), horizontalPadding), width);
    } else if (alignment == "center") {
      // Centring ignores the horizontal padding. A line wider than the box gets a negative offset
      // and sticks out on both sides.
      x = saturatingAdd(box.X, saturatingSub(box.Width, width) / 2);
    }
    lines.push_back({fit.Lines[i], x, y, width});
    y = saturatingAdd(y, fit.LineStep);
  }
  return lines;
}

double valueSpread(const std::vector<double>& values) {
  if (values.empty()) {
    return 0;
  }
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return *high - *low;
}

int64_t medianBoxHeight(const std::vector<OCRBox>& boxes) {
  std::vector<double> heights;
  heights.reserve(boxes.size());
  for (const OCRBox& box : boxes) {
    heights.push_back(static_cast<double>(box.Height));
  }
  return roundToInt(median(std::move(heights)));
}

std::pair<std::string, std::string> chooseAlignment(const ocr::OCRParagraph& paragraph,
                                                    const CoordinateTransform& transform,
                                                    const OCRBox& container) {
  // Lines that scale to nothing are left out, as their edges would distort the spreads below. The
  // fallback to the paragraph's box keeps the list non-empty, which boxes.front() and
  // medianBoxHeight rely on.
  std::vector<OCRBox> boxes;
  for (const ocr::OCRLine& line : paragraph.Lines) {
    const OCRBox box = TransformBox(line.Box, transform);
    if (!boxEmpty(box)) {
      boxes.push_back(box);
    }
  }
  if (boxes.empty()) {
    boxes.push_back(TransformBox(paragraph.Box, transform));
  }
  auto centre = [](const OCRBox& b) {
    return static_cast<double>(b.X) + 0.5 * static_cast<double>(b.Width);
  };
  if (boxes.size() == 1) {
    const OCRBox& box = boxes.front();
    // The tolerance is the line height or 3 % of the container width, whichever is larger: height
    // 20 in a container 400 wide gives max(20, 12) = 20, so a centre 15 pixels off still counts as
    // centred.
    const double tolerance =
        std::max(static_cast<double>(box.Height),
                 static_cast<double>(roundToInt(0.03 * static_cast<double>(container.Width))));
    if (std::fabs(centre(box) - centre(container)) <= tolerance) {
      return {"center", "middle"};
    }
    const double leftMargin = static_cast<double>(box.X - container.X);
    const double rightMargin = static_cast<double>(boxRight(container) - boxRight(box));
    // The left margin must exceed the right by more than the tolerance; a smaller difference falls
    // through to "left".
    if (leftMargin > rightMargin + tolerance) {
      return {"right", "middle"};
    }
    return {"left", "middle"};
  }
  std::vector<double> lefts;
  std::vector<double> rights;
  std::vector<double> centres;
  for (const OCRBox& box : boxes) {
    lefts.push_back(static_cast<double>(box.X));
    rights.push_back(static_cast<double>(boxRight(box)));
    centres.push_back(centre(box));
  }
  // Several lines are compared with each other, not with the container. Half the median height
  // sets the tolerance, and the floor of 2 keeps tiny text from demanding nearly exact edges.
  const double tolerance = static_cast<double>(std::max<int64_t>(2, medianBoxHeight(boxes) / 2));
  const double left = valueSpread(lefts);
  const double right = valueSpread(rights);
  const double middle = valueSpread(centres);
  // Both edges must be ragged for "center". Lines of equal width at the same X have matching
  // centres too, and they should end up as "left".
  if (middle <= tolerance && left > tolerance && right > tolerance) {
    return {"center", "top"};
  }
  if (right <= tolerance && left > tolerance) {
    return {"right", "top"};
  }
  return {"left", "top"};
}

sourceLayout sourceLayoutDiagnostics(const ocr::OCRParagraph& paragraph,
                                     const CoordinateTransform& transform) {
  sourceLayout out;
  // Empty lines are kept here, unlike in chooseAlignment, so lines, heights and widths share the
  // index of paragraph.Lines. gaps has one entry fewer: entry i - 1 belongs to line i.
  for (size_t i = 0; i < paragraph.Lines.size(); ++i) {
    const ocr::OCRLine& line = paragraph.Lines[i];
    const OCRBox box = TransformBox(line.Box, transform);
    out.lines.push_back({line.ID, line.Text, box, box.Width, box.Height});
    out.heights.push_back(box.Height);
    out.widths.push_back(box.Width);
    if (i > 0) {
      // The gap is negative when lines overlap: a top of 13 under a bottom of 15 gives -2.
      out.gaps.push_back(box.Y - boxBottom(out.lines[i - 1].Box));
    }
    for (const ocr::OCRWord& word : line.Words) {
      out.words.push_back({word.Text, TransformBox(word.Box, transform)});
    }
  }
  return out;
}

// own is an index into boxes; a value matching no index, such as -1, compares the candidate with
// the whole list.
bool hasAmbiguousOverlap(const OCRBox& candidate, const std::vector<OCRBox>& boxes, int64_t own) {
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (static_cast<int64_t>(i) == own) {
      continue;
    }
    const int64_t smaller = std::min(boxArea(candidate), boxArea(boxes[i]));
    const int64_t overlap = boxIntersectionArea(candidate, boxes[i]);
    // Skipping empty boxes also keeps the division below from dividing by 0.
    if (smaller <= 0 || overlap <= 0) {
      continue;
    }
    // Dividing by the smaller area makes a small box wholly inside a large one score 1, however
    // little of the large one it covers.
    if (static_cast<double>(overlap) / static_cast<double>(smaller) >= 0.35) {
      return true;
    }
  }
  return false;
}

// No entry is skipped here, so a non-empty box that is itself in the list counts as a hit.
bool intersectsAny(const OCRBox& box, const std::vector<OCRBox>& boxes) {
  return std::any_of(boxes.begin(), boxes.end(),
                     [&](const OCRBox& other) { return boxIntersectionArea(box, other) > 0; });
}

}  // namespace quorvanta::render
