// The renderer's text engine: widths of texts in whole pixels, line breaking into a pixel
// width, and the largest quarter-point size at which a text fits a box.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "render/font.h"
#include "render/geometry.h"

namespace quorvanta::render {

struct TextFitRequest {
  std::string Text;
  int64_t Width = 0;
  int64_t Height = 0;
  double MinFontSize = 0;
  double MaxFontSize = 0;
  double PreferredFontSize = 0;  // 0 or less stands for the maximum
  double LineSpacing = 0;        // multiple of the face's line height, at least 1
  double SourceLineStep = 0;     // source baseline distance at the preferred size; 0 for none
  int64_t HorizontalPad = 0;
  int64_t VerticalPad = 0;
};

struct TextFitResult {
  double FontSize = 0;
  double PreferredFontSize = 0;
  double MinimumFontSize = 0;
  std::vector<std::string> Lines;
  std::vector<int64_t> LineWidths;
  int64_t TextWidth = 0;
  int64_t TextHeight = 0;
  int64_t LineHeight = 0;
  int64_t LineStep = 0;
  int64_t Ascent = 0;
  int64_t Descent = 0;
  bool Fits = false;
  bool Overflow = false;
  bool FontReduced = false;
  // Filled by block placement.
  bool BoxExpanded = false;
  bool EmergencyShrink = false;
  double Score = 0;
  double FontReductionRatio = 0;
  double ExpansionRatio = 0;
  double AnchorDisplacement = 0;
  double LineStepRatio = 0;
  std::string FallbackReason;
};

// Closing and opening punctuation, which sticks to the neighbouring word.
inline constexpr std::u32string_view closingPunctuation = U".,;:!?%)]}»”";
inline constexpr std::u32string_view openingPunctuation = U"([{«“";

// Nearest quarter point (halves away from zero) and the next quarter point at or above.
double roundFontSize(double size);
double roundFontSizeUp(double size);

// 26.6 pixels rounded up to whole pixels.
inline int64_t ceilPixels(int64_t value26_6) { return saturatingAdd(value26_6, 63) >> 6; }

// The pixel width of the text set on one line. Text that is not valid UTF-8 measures as the
// largest int64_t, so it never fits; every sum with such a width saturates.
int64_t measure(Face& face, std::string_view text);

// The lines of the text no wider than maximumWidth where words allow; blank paragraphs stay as
// empty lines. Fails only with the context's error.
base::Result<std::vector<std::string>> WrapText(const base::Context& ctx, Face& face,
                                                std::string_view text, int64_t maximumWidth);

// The text wrapped and measured at exactly one size.
base::Result<TextFitResult> measureFit(const base::Context& ctx, fontCache& fonts,
                                       const TextFitRequest& request, double size);

// The largest quarter-point size from the minimum up to the preferred size at which the text
// fits the box inside its paddings, or the minimum size marked as overflowing.
base::Result<TextFitResult> FitText(const base::Context& ctx, fontCache& fonts,
                                    const TextFitRequest& request);

// (minimum, preferred) of the request, each a quarter point.
std::pair<double, double> normalizedFontRange(const TextFitRequest& request);

// Parts of the line breaker.
std::vector<std::string> layoutWords(std::string_view paragraph);
bool isPunctuationToken(std::string_view token, std::u32string_view set);
std::vector<std::string> wrapParagraph(Face& face, std::string_view paragraph,
                                       int64_t maximumWidth);
std::vector<std::string> splitLongWord(Face& face, std::string_view word, int64_t maximumWidth);
std::vector<std::string> balanceLastLine(Face& face, std::vector<std::string> lines,
                                         int64_t maximumWidth);

// The text split at runs of Unicode white space.
std::vector<std::string_view> splitFields(std::string_view text);

}  // namespace quorvanta::render
