// Source typography: for one OCR paragraph, the quarter-point size at which the typesetting
// font covers the same ink as the source lines, with the source line step and a confidence.
// Also the small numeric and text helpers that the layout code shares.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "ocr/page.h"
#include "render/font.h"
#include "render/geometry.h"

namespace quorvanta::render {

struct IndividualFontEstimate {
  std::string LineID;  // empty for a paragraph's fallback line
  std::string Text;
  int64_t SourceInkHeight = 0;
  int64_t SourceLineWidth = 0;
  double MedianWordHeight = 0;
  double EstimatedSize = 0;
  double NormalizedError = 0;
  double WidthWeight = 0;
};

struct FontStyleEstimate {
  std::string Style;
  double FontSize = 0;
  double InitialFontSize = 0;  // set by typography normalisation
  bool Normalized = false;
  std::string NormalizationReason;
  double LineStep = 0;
  double Confidence = 0;
  std::vector<IndividualFontEstimate> IndividualEstimates;
};

// One source line prepared for measuring, in source pixels.
struct sourceLineGeometry {
  std::string id;
  std::string text;  // trimmed, valid UTF-8, never empty
  OCRBox box;        // width and height at least 1
  std::vector<OCRBox> wordBoxes;
  std::vector<std::string> wordTexts;
  double medianWordHeight = 0;
  double widthWeight = 0;
};

// round(value × 1000) ÷ 1000, halves away from zero; a value too large to scale stays as it is.
double roundMetric(double value);
// |left − right| ÷ max(1, |left|, |right|).
double normalizedDifference(double left, double right);
// The mean without the lowest and highest fifth (count ÷ 5 each, from five values on); 1 for
// none.
double trimmedMean(const std::vector<double>& values);
// The middle value, or the mean of the two middle values; only for a non-empty list.
double median(std::vector<double> values);
// The smallest box holding all boxes; the zero box for none.
inline OCRBox unionLayoutBoxes(const std::vector<OCRBox>& boxes) { return unionOCRBoxes(boxes); }
// The lines of the text (CR LF and CR read as LF) that are not blank, untrimmed.
std::vector<std::string> nonEmptyTextLines(std::string_view value);
// The number of code points of the text without its U+0020 spaces.
int64_t contentRunes(std::string_view text);

// The estimate of one paragraph with the configured minimum and maximum font sizes. Fails with
// the context's error or a font error.
base::Result<FontStyleEstimate> EstimateSourceTypography(const base::Context& ctx, fontCache& fonts,
                                                         const ocr::OCRParagraph& paragraph,
                                                         const CoordinateTransform& transform,
                                                         double minimum, double maximum);

std::vector<sourceLineGeometry> sourceGeometry(const ocr::OCRParagraph& paragraph,
                                               const CoordinateTransform& transform);
double sourceLineCandidateError(Face& face, const sourceLineGeometry& line);
double observedSourceLineStep(const std::vector<sourceLineGeometry>& lines);
double capShortRunFontSize(double size, double minimum, int64_t contentRunes,
                           const std::vector<sourceLineGeometry>& lines);

// The height of the text's ink in whole pixels at the face.
int64_t inkHeight(Face& face, std::string_view text);

}  // namespace quorvanta::render
