/*
 * Estimates the font size and line step of a paragraph in a picture by setting its recognised text
 * at candidate sizes and comparing the result with the recognised boxes. sourceGeometry first
 * turns the paragraph into lines with transformed boxes and a trust weight for their widths.
 * EstimateSourceTypography then scores each size with sourceLineCandidateError, blends the
 * paragraph's best size with the lines' own best sizes, and lowers size and confidence for very
 * short texts. Errors are relative differences, where 0 is a perfect match.
 */
#include "render/typography.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "render/text.h"

namespace quorvanta::render {

// Keeps three decimals, so 0.12345 becomes 0.123. NaN, infinity and values whose thousandfold
// overflows come back unchanged.
double roundMetric(double value) {
  const double scaled = std::round(value * 1000);
  if (!std::isfinite(scaled)) {
    return value;
  }
  return scaled / 1000;
}

// The difference relative to the larger magnitude: 8 against 10 gives 0.2. The floor of 1 in the
// divisor prevents division by zero and keeps differences between tiny values small. For values
// that are not negative the result lies between 0 and 1.
double normalizedDifference(double left, double right) {
  return std::fabs(left - right) / std::max({1.0, std::fabs(left), std::fabs(right)});
}

// From five values on, a fifth of them, rounded down, is dropped at each end, so one outlier
// cannot steer the mean: 0.1, 0.1, 0.2, 0.3, 0.9 gives 0.2. No values give 1, the worst relative
// error.
double trimmedMean(const std::vector<double>& values) {
  if (values.empty()) {
    return 1;
  }
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const size_t trim = sorted.size() >= 5 ? sorted.size() / 5 : 0;
  double sum = 0;
  for (size_t i = trim; i < sorted.size() - trim; ++i) {
    sum += sorted[i];
  }
  return sum / static_cast<double>(sorted.size() - 2 * trim);
}

// Needs at least one value, which the callers here ensure beforehand. An even count averages the
// middle two, so 1, 2, 4, 9 gives 3. The argument is a copy, so sorting leaves the caller's order
// alone.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::vector<std::string> nonEmptyTextLines(std::string_view value) {
  const std::string normalized = base::NormalizeLineEndings(value);
  std::vector<std::string> lines;
  size_t start = 0;
  // The comparison includes the size itself, so the piece after the last line feed is examined
  // too. Kept lines are not trimmed; only blank ones are dropped.
  while (start <= normalized.size()) {
    size_t end = normalized.find('\n', start);
    if (end == std::string::npos) {
      end = normalized.size();
    }
    std::string_view piece(normalized.data() + start, end - start);
    if (!base::TrimSpace(piece).empty()) {
      lines.emplace_back(piece);
    }
    start = end + 1;
  }
  return lines;
}

// Leaves out only the plain space U+0020; tabs and other white space still count.
int64_t contentRunes(std::string_view text) {
  int64_t count = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t size = 1;
    if (base::DecodeRune(text, pos, &size) != U' ') {
      ++count;
    }
    pos += size;
  }
  return count;
}

int64_t inkHeight(Face& face, std::string_view text) {
  const InkBounds bounds = face.BoundString(text);
  // Bounds are in 1/64 pixel, and adding 63 before the shift rounds up: 65/64 of a pixel becomes
  // 2.
  return (bounds.MaxY - bounds.MinY + 63) >> 6;
}

std::vector<sourceLineGeometry> sourceGeometry(const ocr::OCRParagraph& paragraph,
                                               const CoordinateTransform& transform) {
  std::vector<sourceLineGeometry> lines;
  for (const ocr::OCRLine& line : paragraph.Lines) {
    sourceLineGeometry geometry;
    geometry.id = line.ID;
    geometry.text = std::string(base::TrimSpace(line.Text));
    geometry.box = TransformBox(line.Box, transform);
    // Invalid UTF-8 would measure as the largest int64_t and spoil the width comparison at every
    // size.
    if (geometry.text.empty() || !base::IsValidUTF8(geometry.text)) {
      continue;
    }
    std::vector<double> heights;
    for (const ocr::OCRWord& word : line.Words) {
      std::string_view text = base::TrimSpace(word.Text);
      const OCRBox box = TransformBox(word.Box, transform);
      // Skipping drops a word's text and box together, so wordTexts and wordBoxes stay paired by
      // index.
      if (text.empty() || boxEmpty(box)) {
        continue;
      }
      geometry.wordTexts.emplace_back(text);
      geometry.wordBoxes.push_back(box);
      heights.push_back(static_cast<double>(box.Height));
    }
    if (!heights.empty()) {
      geometry.medianWordHeight = median(heights);
    }
    if (boxEmpty(geometry.box) && !geometry.wordBoxes.empty()) {
      geometry.box = unionLayoutBoxes(geometry.wordBoxes);
    }
    if (boxEmpty(geometry.box)) {
      continue;
    }
    const auto runes = static_cast<int64_t>(base::RuneCount(geometry.text));
    // With no word boxes to back it up, the line's width hardly counts and the height decides the
    // size.
    if (geometry.wordBoxes.empty()) {
      geometry.widthWeight = 0.01;
    } else {
      const double words = static_cast<double>(std::min<size_t>(geometry.wordBoxes.size(), 4));
      // More words and characters make the width more reliable: 3 words and 15 characters give 0.6
      // + 0.15 + 0.15 = 0.9.
      geometry.widthWeight = std::min(1.0, 0.6 + 0.05 * words + static_cast<double>(runes) / 100);
      const double averageCharWidth = static_cast<double>(geometry.box.Width) /
                                      static_cast<double>(std::max<int64_t>(runes, 1));
      const auto height = static_cast<double>(geometry.box.Height);
      // A few characters in a very wide box say little about the font size. Four characters in a
      // box of 100 by 10 average 25 pixels each, above 1.5 * 10, so the weight drops to 0.08.
      if (runes <= 4 && averageCharWidth > 1.5 * height) {
        geometry.widthWeight = 0.08;
      } else if (runes <= 8 && averageCharWidth > 1.2 * height) {
        geometry.widthWeight = std::min(geometry.widthWeight, 0.25);
      }
    }
    lines.push_back(std::move(geometry));
  }
  if (!lines.empty()) {
    return lines;
  }
  // With no usable line, the whole paragraph stands in as one. Its height is shared among its
  // non-blank text lines, so 90 pixels over three lines give 30, with at least 1 kept after the
  // integer division. The width is that of the whole paragraph, hence the tiny weight.
  sourceLineGeometry fallback;
  fallback.text = std::string(base::TrimSpace(paragraph.Text));
  fallback.box = TransformBox(paragraph.Box, transform);
  if (fallback.text.empty() || boxEmpty(fallback.box)) {
    return lines;
  }
  const auto count = static_cast<int64_t>(nonEmptyTextLines(fallback.text).size());
  fallback.box.Height = std::max<int64_t>(1, fallback.box.Height / std::max<int64_t>(1, count));
  fallback.widthWeight = 0.01;
  lines.push_back(std::move(fallback));
  return lines;
}

namespace {

// measure and inkHeight of one text in one pass over its glyphs.
struct textMetrics {
  int64_t width = 0;
  int64_t inkHeight = 0;
};

// Follows measure in giving invalid UTF-8 the largest width, so both agree on what never fits.
textMetrics measureWithInk(Face& face, std::string_view text) {
  int64_t advance = 0;
  const InkBounds ink = face.BoundString(text, &advance);
  return {base::IsValidUTF8(text) ? ceilPixels(advance) : std::numeric_limits<int64_t>::max(),
          (ink.MaxY - ink.MinY + 63) >> 6};
}

}  // namespace

// Height counts for 35% and width for 65%, the latter scaled by the line's trust weight. Ink 20
// against 25 and width 90 against 100 at weight 0.9 give 0.35 * 0.2 + 0.65 * 0.1 * 0.9 = 0.1285.
// From two words on, a quarter of the error comes from the words' own boxes.
double sourceLineCandidateError(Face& face, const sourceLineGeometry& line) {
  auto difference = [](int64_t predicted, int64_t observed) {
    return normalizedDifference(static_cast<double>(predicted), static_cast<double>(observed));
  };
  const textMetrics whole = measureWithInk(face, line.text);
  const double score = 0.35 * difference(whole.inkHeight, line.box.Height) +
                       0.65 * difference(whole.width, line.box.Width) * line.widthWeight;
  if (line.wordBoxes.size() < 2) {
    return score;
  }
  std::vector<double> words;
  words.reserve(line.wordBoxes.size());
  for (size_t i = 0; i < line.wordBoxes.size(); ++i) {
    const textMetrics word = measureWithInk(face, line.wordTexts[i]);
    words.push_back(0.35 * difference(word.inkHeight, line.wordBoxes[i].Height) +
                    0.65 * difference(word.width, line.wordBoxes[i].Width));
  }
  return 0.75 * score + 0.25 * trimmedMean(words);
}

// Measures between box centres, so boxes of unequal height still compare: centres at 20 and 55
// give 35. Neighbours on the same row or out of order add no step, and 0 means none was found.
double observedSourceLineStep(const std::vector<sourceLineGeometry>& lines) {
  std::vector<double> steps;
  for (size_t i = 1; i < lines.size(); ++i) {
    const double earlier = static_cast<double>(lines[i - 1].box.Y) +
                           0.5 * static_cast<double>(lines[i - 1].box.Height);
    const double later =
        static_cast<double>(lines[i].box.Y) + 0.5 * static_cast<double>(lines[i].box.Height);
    if (later > earlier) {
      steps.push_back(later - earlier);
    }
  }
  return steps.empty() ? 0 : median(steps);
}

// Holds texts of at most 8 characters to a multiple of their median height, because their widths
// are weak evidence. Four characters 20 pixels high are capped at 1.35 * 20 = 27. The minimum wins
// over the cap.
double capShortRunFontSize(double size, double minimum, int64_t runes,
                           const std::vector<sourceLineGeometry>& lines) {
  if (runes > 8 || lines.empty()) {
    return size;
  }
  std::vector<double> heights;
  for (const sourceLineGeometry& line : lines) {
    const double height =
        line.medianWordHeight > 0 ? line.medianWordHeight : static_cast<double>(line.box.Height);
    if (height > 0) {
      heights.push_back(height);
    }
  }
  if (heights.empty()) {
    return size;
  }
  const double factor = runes <= 4 ? 1.35 : 1.6;
  return roundFontSize(std::max(minimum, std::min(size, factor * median(heights))));
}

base::Result<FontStyleEstimate> EstimateSourceTypography(const base::Context& ctx, fontCache& fonts,
                                                         const ocr::OCRParagraph& paragraph,
                                                         const CoordinateTransform& transform,
                                                         double minimum, double maximum) {
  minimum = std::max(0.25, minimum);
  maximum = std::max(minimum, maximum);
  FontStyleEstimate estimate;
  estimate.Style = "regular";
  const std::vector<sourceLineGeometry> lines = sourceGeometry(paragraph, transform);
  if (lines.empty()) {
    estimate.FontSize = roundFontSize(minimum);
    return estimate;
  }

  // Every quarter point of the range, smallest first; ties keep the smaller size. The sizes are
  // counted in steps from the first, so a step always moves on however large the sizes are.
  // Sizes past the largest face measure as that face and so never do better than it: the
  // search ends there. One pass over the sizes finds the paragraph's best size and each
  // line's own best size, from the same measurements.
  const double first = roundFontSizeUp(minimum);
  // The extra 0.125 admits the quarter point nearest the maximum: a range of 7 to 7.2 tries both 7
  // and 7.25. A range of 7.1 to 7.1 starts at 7.25, past its end of 7.225, so no size is tried.
  const double last = std::min(maximum + 0.125, std::max(first, largestFaceSize));
  const double span = last - first;
  const int64_t sizes = span >= 0 ? static_cast<int64_t>(span / 0.25) + 1 : 0;
  double bestSize = minimum;
  double bestError = DBL_MAX;
  std::vector<double> lineErrors(lines.size());
  std::vector<double> lineBestSizes(lines.size());
  std::vector<double> lineBestErrors(lines.size(), DBL_MAX);
  for (int64_t step = 0; step < sizes; ++step) {
    if (std::optional<base::Error> err = ctx.Err()) {
      return *err;
    }
    const double size = first + 0.25 * static_cast<double>(step);
    QV_ASSIGN_OR_RETURN(std::shared_ptr<Face> face, fonts.face(size));
    for (size_t i = 0; i < lines.size(); ++i) {
      lineErrors[i] = sourceLineCandidateError(*face, lines[i]);
      if (lineErrors[i] < lineBestErrors[i]) {
        lineBestErrors[i] = lineErrors[i];
        lineBestSizes[i] = size;
      }
    }
    // From five lines on, the lines that match best and worst at this size are left out of its
    // score.
    const double error = trimmedMean(lineErrors);
    if (error < bestError) {
      bestError = error;
      bestSize = size;
    }
  }

  std::vector<double> lineSizes;
  for (size_t i = 0; i < lines.size(); ++i) {
    const sourceLineGeometry& line = lines[i];
    const double lineError = lineBestErrors[i];
    // DBL_MAX remains only when no size was tried; bestSize is then still the minimum.
    const double lineSize = lineError == DBL_MAX ? bestSize : lineBestSizes[i];
    lineSizes.push_back(lineSize);
    IndividualFontEstimate individual;
    individual.LineID = line.id;
    individual.Text = line.text;
    individual.SourceInkHeight = line.box.Height;
    individual.SourceLineWidth = line.box.Width;
    individual.MedianWordHeight = line.medianWordHeight;
    individual.EstimatedSize = roundFontSize(lineSize);
    // No size was measured: record the worst error a size can have, which keeps the document
    // writable.
    individual.NormalizedError = lineError == DBL_MAX ? 1 : roundMetric(lineError);
    individual.WidthWeight = roundMetric(line.widthWeight);
    estimate.IndividualEstimates.push_back(std::move(individual));
  }

  double size = bestSize;
  if (lines.size() >= 2) {
    // Averaging tempers the joint result with the lines' separate ones: 20 and a median of 22 give
    // 21. A single line has just one best size, so there is nothing to blend.
    size = (bestSize + median(lineSizes)) / 2;
  }
  size = roundFontSize(std::max(minimum, std::min(maximum, size)));
  // When no size was tried, bestError is still DBL_MAX and the clamp brings the confidence to 0.
  double confidence = std::max(0.0, std::min(1.0, 1 - bestError));
  if (lines.size() == 1) {
    confidence *= 0.75;
  }
  const double lineStep = observedSourceLineStep(lines);
  int64_t runes = 0;
  for (const sourceLineGeometry& line : lines) {
    runes += contentRunes(line.text);
  }
  size = capShortRunFontSize(size, minimum, runes, lines);
  // The reductions multiply: an error of 0.1 on a single line of four characters gives 0.9 * 0.75
  // * 0.45, recorded as 0.304.
  if (runes <= 4) {
    confidence *= 0.45;
  } else if (runes <= 8) {
    confidence *= 0.7;
  }
  estimate.FontSize = size;
  estimate.LineStep = roundMetric(lineStep);
  estimate.Confidence = roundMetric(confidence);
  return estimate;
}

}  // namespace quorvanta::render
