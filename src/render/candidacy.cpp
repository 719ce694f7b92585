/*
 * Decides whether a recognised paragraph gets its translation drawn, which picture regions its
 * source text occupies, and how far boxes overlap. The skip reason comes from an ordered chain of
 * checks that ends with the noise and passthrough tests, both of which work on counts of letters,
 * digits and code points. Cleanup regions are gathered from the finest level that yields a usable
 * box. The overlap ratios are relative to the smaller box, so covering a small box completely
 * weighs as much as covering a large one.
 */
#include "render/candidacy.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "base/format.h"
#include "render/typography.h"

namespace quorvanta::render {

namespace {

// Counts are in code points, not bytes; an undecodable byte adds to runes only.
struct textCounts {
  int64_t letters = 0;
  int64_t digits = 0;
  int64_t runes = 0;
  bool space = false;
};

textCounts countText(std::string_view text) {
  textCounts c;
  for (size_t pos = 0; pos < text.size();) {
    size_t size = 1;
    const char32_t rune = base::DecodeRune(text, pos, &size);
    // A real U+FFFD takes three bytes in UTF-8, so a length of one tells a decoding failure from
    // that character.
    const bool invalid = rune == 0xFFFD && size == 1;
    pos += size;
    ++c.runes;
    const auto r = static_cast<UChar32>(rune);
    c.letters += !invalid && u_isalpha(r) ? 1 : 0;
    c.digits += !invalid && u_isdigit(r) ? 1 : 0;
    c.space |= !invalid && u_isUWhiteSpace(r);
  }
  return c;
}

// Folding maps one code point to one, so "ß" does not match "ss".
std::u32string folded(std::string_view text) {
  std::u32string out;
  for (size_t pos = 0; pos < text.size();) {
    size_t size = 1;
    const auto rune = static_cast<UChar32>(base::DecodeRune(text, pos, &size));
    pos += size;
    out += static_cast<char32_t>(u_foldCase(rune, U_FOLD_CASE_DEFAULT));
  }
  return out;
}

}  // namespace

// The order is part of the result, since the first failing check names the reason. An empty status
// passes as translated, but any other spelling, even "Translated", fails.
std::string initialRenderCandidateReason(const ocr::OCRParagraph& paragraph,
                                         const TranslatedBlock& translation, bool found,
                                         const OCRBox& sourceBox) {
  if (base::TrimSpace(paragraph.ID).empty()) {
    return "missing_block_id";
  }
  if (base::TrimSpace(paragraph.Text).empty()) {
    return "empty_source_text";
  }
  if (!found) {
    return "missing_translation";
  }
  if (!translation.Status.empty() && translation.Status != "translated") {
    return "translation_not_successful";
  }
  if (base::TrimSpace(translation.TranslatedText).empty()) {
    return "empty_translation";
  }
  if (boxEmpty(sourceBox)) {
    return "invalid_or_outside_box";
  }
  if (paragraphNonSemanticOCRNoise(paragraph)) {
    return "non_semantic_ocr_noise";
  }
  // "**" translated as "**" would pass this test too; the noise check before it decides which
  // reason is reported.
  if (translationPassthrough(paragraph.Text, translation.TranslatedText)) {
    return "passthrough_no_translation_needed";
  }
  return "";
}

bool paragraphNonSemanticOCRNoise(const ocr::OCRParagraph& paragraph) {
  const std::string_view text = base::TrimSpace(paragraph.Text);
  if (text.empty()) {
    return true;
  }
  const textCounts c = countText(text);
  for (const ocr::OCRLine& line : paragraph.Lines) {
    for (const ocr::OCRWord& word : line.Words) {
      // One word marked as semantic keeps the whole paragraph, whatever its length or confidence;
      // only blank text is rejected before this.
      if (word.SemanticStatus == "semantic_source") {
        return false;
      }
    }
  }
  // Symbols alone are noise up to three code points: "**" goes, "<-->" stays. A lone letter or
  // digit is noise only below confidence 70.
  if (c.letters == 0 && c.digits == 0) {
    return c.runes <= 3;
  }
  return c.runes == 1 && paragraph.Confidence < 70;
}

bool translationPassthrough(std::string_view source, std::string_view translated) {
  const std::string_view s = base::TrimSpace(source);
  const std::string_view t = base::TrimSpace(translated);
  if (s.empty() || folded(s) != folded(t)) {
    return false;
  }
  const textCounts c = countText(s);
  // An unchanged text is still drawn when it has a space, no digits and more than two letters:
  // "Hello world" is drawn, "Room 12" is not.
  return c.digits > 0 || c.letters <= 2 || !c.space;
}

void appendCleanupRegion(std::vector<CleanupRegion>& regions, const std::string& level,
                         const OCRBox& box, const CoordinateTransform& transform, int64_t width,
                         int64_t height) {
  // Duplicates are compared after mapping and clamping, so boxes that differ only outside the
  // picture become one region. The first one added keeps its level.
  const OCRBox mapped = ClampBox(TransformBox(box, transform), width, height);
  if (boxEmpty(mapped)) {
    return;
  }
  for (const CleanupRegion& region : regions) {
    if (region.Box == mapped) {
      return;
    }
  }
  regions.push_back({level, mapped, mapped.Height});
}

std::vector<CleanupRegion> cleanupRegionsFor(const ocr::OCRParagraph& paragraph,
                                             const CoordinateTransform& transform, int64_t width,
                                             int64_t height) {
  std::vector<CleanupRegion> regions;
  for (const ocr::OCRLine& line : paragraph.Lines) {
    for (const ocr::OCRWord& word : line.Words) {
      if (word.Accepted) {
        appendCleanupRegion(regions, "word", word.Box, transform, width, height);
      }
    }
  }
  // Levels are never mixed. Accepted words that all lie outside the picture leave the list empty,
  // and the lines get their turn.
  if (!regions.empty()) {
    return regions;
  }
  for (const ocr::OCRLine& line : paragraph.Lines) {
    appendCleanupRegion(regions, "line", line.Box, transform, width, height);
  }
  if (!regions.empty()) {
    return regions;
  }
  appendCleanupRegion(regions, "paragraph", paragraph.Box, transform, width, height);
  if (regions.size() == 1) {
    int64_t lines = static_cast<int64_t>(paragraph.Lines.size());
    if (lines == 0) {
      lines = static_cast<int64_t>(nonEmptyTextLines(paragraph.Text).size());
    }
    // The paragraph's height is shared among its lines: 90 pixels over 3 lines gives 30. Both
    // lower bounds of 1 matter, for a text without lines and for a box lower than its line count.
    regions[0].TextHeight =
        std::max<int64_t>(1, regions[0].Box.Height / std::max<int64_t>(1, lines));
  }
  return regions;
}

double newIndependentSourceOverlapRatio(const OCRBox& source, const OCRBox& placed,
                                        const std::vector<OCRBox>& protect) {
  double best = 0;
  for (const OCRBox& p : protect) {
    // Only the amount of covered area is compared, so overlap that the source box already had
    // costs nothing.
    const int64_t fresh =
        saturatingSub(boxIntersectionArea(placed, p), boxIntersectionArea(source, p));
    if (fresh <= 0) {
      continue;
    }
    const int64_t smaller = std::max<int64_t>(1, std::min(boxArea(p), boxArea(placed)));
    best = std::max(best, static_cast<double>(fresh) / static_cast<double>(smaller));
  }
  return best;
}

double maximumBoxOverlapRatio(const OCRBox& box, const std::vector<OCRBox>& others) {
  double best = 0;
  for (const OCRBox& o : others) {
    const int64_t area = boxIntersectionArea(box, o);
    if (area <= 0) {
      continue;
    }
    const int64_t smaller = std::max<int64_t>(1, std::min(boxArea(o), boxArea(box)));
    best = std::max(best, static_cast<double>(area) / static_cast<double>(smaller));
  }
  return best;
}

}  // namespace quorvanta::render
