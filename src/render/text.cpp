/*
 * Breaks text into lines that fit a width and finds the largest font size at which the lines fit a
 * box. FitText sets the size range, then calls measureFit for each size it tries; that wraps the
 * text through WrapText and compares the resulting block with the box inside its padding. WrapText
 * treats each source line as a paragraph, fills its lines greedily and then evens out the last
 * two. Widths come from measure in whole pixels, and sizes move in steps of a quarter.
 */
#include "render/text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.h"

namespace quorvanta::render {

namespace {

// *size is set whatever the answer, since callers advance by it. A U+FFFD of size 1 marks a byte
// that could not be decoded, which counts as part of a word.
bool isSpaceAt(std::string_view text, size_t pos, size_t* size) {
  const char32_t rune = base::DecodeRune(text, pos, size);
  return !(rune == 0xFFFD && *size == 1) && u_isUWhiteSpace(static_cast<UChar32>(rune));
}

// |a − b| of two widths that are never negative.
int64_t widthGap(int64_t a, int64_t b) { return a >= b ? a - b : b - a; }

std::string joinWords(const std::vector<std::string_view>& words, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) {
      out += ' ';
    }
    out += words[i];
  }
  return out;
}

}  // namespace

// Sizes snap to quarters: 10.1 becomes 10.0 here and 10.25 in roundFontSizeUp.
double roundFontSize(double size) { return std::round(size * 4) * 0.25; }
double roundFontSizeUp(double size) { return std::ceil(size * 4) * 0.25; }

// Invalid UTF-8 gets the largest width there is, so it fails the width test in wrapParagraph and
// goes to splitLongWord, which re-encodes the bad bytes as U+FFFD.
int64_t measure(Face& face, std::string_view text) {
  if (!base::IsValidUTF8(text)) {
    return std::numeric_limits<int64_t>::max();
  }
  return ceilPixels(face.StringAdvance(text));
}

// The fields are views into the text, so the caller must keep that string alive and unchanged
// while using them. A start of npos means the scan is between fields.
std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = std::string_view::npos;
  for (size_t pos = 0; pos < text.size();) {
    size_t size = 1;
    if (isSpaceAt(text, pos, &size)) {
      if (start != std::string_view::npos) {
        fields.push_back(text.substr(start, pos - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += size;
  }
  if (start != std::string_view::npos) {
    fields.push_back(text.substr(start));
  }
  return fields;
}

bool isPunctuationToken(std::string_view token, std::u32string_view set) {
  // Without this test an empty token would pass the loop below and count as punctuation.
  if (token.empty()) {
    return false;
  }
  for (size_t pos = 0; pos < token.size();) {
    size_t size = 1;
    const char32_t rune = base::DecodeRune(token, pos, &size);
    if (set.find(rune) == std::u32string_view::npos) {
      return false;
    }
    pos += size;
  }
  return true;
}

// Glues detached punctuation to its neighbour so that no line break can fall between them. With
// "(" in the opening set, "( a b" gives "(a" and "b": once "a" is attached, the word is no longer
// all opening punctuation and takes nothing more.
std::vector<std::string> layoutWords(std::string_view paragraph) {
  std::vector<std::string> words;
  for (std::string_view token : splitFields(paragraph)) {
    if (!words.empty() && isPunctuationToken(token, closingPunctuation)) {
      words.back() += token;
    } else if (!words.empty() && isPunctuationToken(words.back(), openingPunctuation)) {
      words.back() += token;
    } else {
      words.emplace_back(token);
    }
  }
  return words;
}

// Works on code points, so a cut never lands inside a multi-byte character. Each round finds the
// longest fitting prefix by bisection, which relies on a longer prefix not being narrower.
std::vector<std::string> splitLongWord(Face& face, std::string_view word, int64_t maximumWidth) {
  std::u32string runes;
  for (size_t pos = 0; pos < word.size();) {
    size_t size = 1;
    runes += base::DecodeRune(word, pos, &size);
    pos += size;
  }
  auto encode = [&](size_t start, size_t count) {
    std::string out;
    for (size_t i = start; i < start + count; ++i) {
      base::AppendRune(out, runes[i]);
    }
    return out;
  };
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < runes.size()) {
    const int64_t remaining = static_cast<int64_t>(runes.size() - start);
    int64_t low = 1;
    int64_t high = remaining;
    int64_t best = 0;
    while (low <= high) {
      const int64_t middle = low + (high - low) / 2;
      if (measure(face, encode(start, static_cast<size_t>(middle))) <= maximumWidth) {
        best = middle;
        low = middle + 1;
      } else {
        high = middle - 1;
      }
    }
    // One character is taken even when it is too wide, otherwise the loop would never advance.
    // Such a piece exceeds maximumWidth, and measureFit then reports that the text does not fit.
    const size_t take = best > 0 ? static_cast<size_t>(best) : 1;
    pieces.push_back(encode(start, take));
    start += take;
  }
  return pieces;
}

std::vector<std::string> wrapParagraph(Face& face, std::string_view paragraph,
                                       int64_t maximumWidth) {
  std::vector<std::string> lines;
  std::string current;
  for (const std::string& word : layoutWords(paragraph)) {
    std::string candidate = current;
    if (!candidate.empty()) {
      candidate += ' ';
    }
    candidate += word;
    if (measure(face, candidate) <= maximumWidth) {
      current = std::move(candidate);
      continue;
    }
    if (!current.empty()) {
      lines.push_back(std::move(current));
    }
    // The word did not fit after the current line, so it starts a new one. A word that fits alone
    // comes back as a single piece; of a longer one, the last piece stays open for the next word
    // to join.
    std::vector<std::string> pieces = splitLongWord(face, word, maximumWidth);
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
      lines.push_back(std::move(pieces[i]));
    }
    current = pieces.empty() ? std::string() : std::move(pieces.back());
  }
  if (!current.empty()) {
    lines.push_back(std::move(current));
  }
  return lines;
}

// Moves words from the end of the last line but one to the front of the last, leaving the number
// of lines as it is. Widths 100 and 30 qualify, as 30 is below 45; if one word makes them 70 and
// 58, the gap falls from 70 to 12 and the next pass stops.
std::vector<std::string> balanceLastLine(Face& face, std::vector<std::string> lines,
                                         int64_t maximumWidth) {
  if (lines.size() < 2) {
    return lines;
  }
  while (true) {
    std::string& previous = lines[lines.size() - 2];
    std::string& last = lines.back();
    const std::vector<std::string_view> words = splitFields(previous);
    if (words.size() < 2) {
      break;
    }
    const int64_t previousWidth = measure(face, previous);
    const int64_t lastWidth = measure(face, last);
    if (static_cast<double>(lastWidth) >= 0.45 * static_cast<double>(previousWidth)) {
      break;
    }
    // The words are views into previous, so both candidates are built as separate strings before
    // previous is overwritten.
    std::string candidatePrevious = joinWords(words, words.size() - 1);
    std::string candidateLast = std::string(words.back()) + " " + last;
    const int64_t candidateLastWidth = measure(face, candidateLast);
    // The gap must shrink strictly and the last line must still fit; a tie keeps the earlier
    // break.
    if (candidateLastWidth > maximumWidth ||
        widthGap(measure(face, candidatePrevious), candidateLastWidth) >=
            widthGap(previousWidth, lastWidth)) {
      break;
    }
    previous = std::move(candidatePrevious);
    last = std::move(candidateLast);
  }
  return lines;
}

base::Result<std::vector<std::string>> WrapText(const base::Context& ctx, Face& face,
                                                std::string_view text, int64_t maximumWidth) {
  if (std::optional<base::Error> err = ctx.Err()) {
    return *err;
  }
  const std::string normalized = base::NormalizeLineEndings(text);
  std::vector<std::string> lines;
  // Blank text or no width yields an empty list, not an error.
  if (base::TrimSpace(normalized).empty() || maximumWidth <= 0) {
    return lines;
  }
  size_t start = 0;
  // The bound includes the end of the text so that a trailing newline yields its empty last line:
  // "a\n" gives "a" and "".
  while (start <= normalized.size()) {
    size_t end = normalized.find('\n', start);
    if (end == std::string::npos) {
      end = normalized.size();
    }
    if (std::optional<base::Error> err = ctx.Err()) {
      return *err;
    }
    const std::string_view paragraph(normalized.data() + start, end - start);
    if (base::TrimSpace(paragraph).empty()) {
      lines.emplace_back();
    } else {
      for (std::string& line :
           balanceLastLine(face, wrapParagraph(face, paragraph, maximumWidth), maximumWidth)) {
        lines.push_back(std::move(line));
      }
    }
    start = end + 1;
  }
  return lines;
}

// The minimum wins over a smaller maximum or preferred size, and a preferred size of zero or less
// means the maximum. Rounding the minimum up keeps it from dropping below the request: 7.1 becomes
// 7.25.
std::pair<double, double> normalizedFontRange(const TextFitRequest& request) {
  double minimum = std::max(0.25, request.MinFontSize);
  const double maximum = std::max(minimum, request.MaxFontSize);
  double preferred = request.PreferredFontSize > 0 ? request.PreferredFontSize : maximum;
  preferred = std::max(minimum, std::min(maximum, preferred));
  minimum = roundFontSizeUp(minimum);
  preferred = std::max(minimum, roundFontSize(preferred));
  return {minimum, preferred};
}

base::Result<TextFitResult> measureFit(const base::Context& ctx, fontCache& fonts,
                                       const TextFitRequest& request, double size) {
  QV_ASSIGN_OR_RETURN(std::shared_ptr<Face> face, fonts.face(size));
  const int64_t availableWidth =
      saturatingSub(request.Width, saturatingMul(2, request.HorizontalPad));
  QV_ASSIGN_OR_RETURN(std::vector<std::string> lines,
                      WrapText(ctx, *face, request.Text, availableWidth));
  TextFitResult result;
  result.FontSize = size;
  result.LineHeight = std::max<int64_t>(1, ceilPixels(face->Ascent() + face->Descent()));
  result.LineStep = std::max(
      result.LineHeight,
      roundToInt(std::ceil(static_cast<double>(ceilPixels(face->Height())) * request.LineSpacing)));
  // A known source line step replaces the font's own spacing and scales with the size: a step of
  // 30 at preferred size 20 becomes 15 at size 10, but not less than the line height.
  if (request.SourceLineStep > 0 && request.PreferredFontSize > 0) {
    result.LineStep = std::max(
        result.LineHeight, roundToInt(request.SourceLineStep * size / request.PreferredFontSize));
  }
  // The last line adds only its height, not a full step: three lines of height 20 and step 25 take
  // 20 + 2 * 25 = 70.
  if (!lines.empty()) {
    result.TextHeight = saturatingAdd(
        result.LineHeight, saturatingMul(static_cast<int64_t>(lines.size()) - 1, result.LineStep));
  }
  result.LineWidths.reserve(lines.size());
  for (const std::string& line : lines) {
    result.LineWidths.push_back(measure(*face, line));
    result.TextWidth = std::max(result.TextWidth, result.LineWidths.back());
  }
  result.Lines = std::move(lines);
  result.Ascent = ceilPixels(face->Ascent());
  result.Descent = ceilPixels(face->Descent());
  result.Fits =
      !result.Lines.empty() && result.TextWidth <= availableWidth &&
      result.TextHeight <= saturatingSub(request.Height, saturatingMul(2, request.VerticalPad));
  result.Overflow = !result.Fits;
  return result;
}

base::Result<TextFitResult> FitText(const base::Context& ctx, fontCache& fonts,
                                    const TextFitRequest& request) {
  if (std::optional<base::Error> err = ctx.Err()) {
    return *err;
  }
  const std::pair<double, double> range = normalizedFontRange(request);
  const double minimum = range.first;
  const double preferred = range.second;
  TextFitResult result;
  // Blank text returns before measureFit, which would count a result without lines as overflow.
  if (base::TrimSpace(request.Text).empty()) {
    result.PreferredFontSize = preferred;
    result.MinimumFontSize = minimum;
    return result;
  }
  // The padding uses up the box, so overflow is reported without opening a face.
  if (request.Width <= saturatingMul(2, request.HorizontalPad) ||
      request.Height <= saturatingMul(2, request.VerticalPad)) {
    result.FontSize = preferred;
    result.PreferredFontSize = preferred;
    result.MinimumFontSize = minimum;
    result.Overflow = true;
    return result;
  }
  auto finish = [&](TextFitResult r) {
    r.PreferredFontSize = preferred;
    r.MinimumFontSize = minimum;
    return r;
  };
  QV_ASSIGN_OR_RETURN(TextFitResult atPreferred, measureFit(ctx, fonts, request, preferred));
  if (atPreferred.Fits) {
    return finish(std::move(atPreferred));
  }
  // The search counts in quarter sizes and leaves out the preferred one, which has just failed.
  // From 8 to 12 it covers 32 to 47 and tries 39 first, which is 9.75. It relies on text that fits
  // at one size also fitting at smaller ones.
  const int64_t minimumUnit = roundToInt(std::ceil(4 * minimum));
  int64_t low = minimumUnit;
  int64_t high = roundToInt(std::floor(4 * preferred)) - 1;
  std::optional<TextFitResult> best;
  std::optional<TextFitResult> atMinimum;
  while (low <= high) {
    if (std::optional<base::Error> err = ctx.Err()) {
      return *err;
    }
    const int64_t middle = low + (high - low) / 2;
    QV_ASSIGN_OR_RETURN(TextFitResult fit,
                        measureFit(ctx, fonts, request, static_cast<double>(middle) / 4));
    // Copied before fit may be moved into best, so that the fallback below need not lay out the
    // minimum size again.
    if (middle == minimumUnit) {
      atMinimum = fit;
    }
    if (fit.Fits) {
      best = std::move(fit);
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  if (best) {
    TextFitResult r = finish(std::move(*best));
    r.FontReduced = preferred > r.FontSize;
    r.FallbackReason = "font_reduced";
    return r;
  }
  // Reached without a measurement when preferred equals minimum, because the range is then empty.
  // Otherwise a search in which nothing fits ends at the minimum.
  if (!atMinimum) {
    QV_ASSIGN_OR_RETURN(atMinimum, measureFit(ctx, fonts, request, minimum));
  }
  // The overflowing result keeps its lines and measurements at the minimum size, so the caller
  // still has a layout.
  TextFitResult r = finish(std::move(*atMinimum));
  r.Overflow = true;
  r.FontReduced = preferred > minimum;
  r.FallbackReason = "minimum_size_overflow";
  return r;
}

}  // namespace quorvanta::render
