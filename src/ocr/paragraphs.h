// Grouping the page's words (one detected line each, in reading order) into paragraphs: a
// greedy spatial merge guarded against swallowing neighbours, a split at text-flow breaks, and
// the dissolution of groups that look like user-interface controls; then column-aware order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "ocr/page.h"

namespace quorvanta::ocr {

inline constexpr std::string_view kMergeSemanticBoundary = "semantic_boundary";
inline constexpr std::string_view kMergeLayoutNeighborConflict = "layout_neighbor_conflict";
inline constexpr std::string_view kMergeForeignRegionIntrusion = "foreign_region_intrusion";

// The paragraphs of the words, numbered and in column-aware order. Every refused merge is
// appended to *diagnostics unless it is null. Ends with the context's error once it is done.
base::Result<std::vector<OCRParagraph>> buildPaddleParagraphsWithDiagnostics(
    const base::Context& ctx, const std::vector<OCRWord>& words,
    std::vector<OCRParagraphMergeDiagnostic>* diagnostics);

// How well the current line continues under the previous one: (score, acceptable); a lower
// score is better.
std::pair<double, bool> spatialParagraphPairAffinity(const OCRBox& previous, const OCRBox& current);

// Whether the current line starts a new paragraph after the previous one.
bool paddleSemanticBreak(std::string_view previousText, std::string_view currentText,
                         const OCRBox& previous, const OCRBox& current);

// Whether the foreign box intrudes into the tentative paragraph box without touching a member:
// (intrudes, share of the foreign area inside the tentative box).
std::pair<bool, double> foreignRegionIntrudes(const OCRBox& tentative,
                                              const std::vector<OCRBox>& members,
                                              const OCRBox& foreign);

// A refused merge of the current line under the previous one.
OCRParagraphMergeDiagnostic mergeDiagnostic(const OCRBox& previous, const OCRBox& current,
                                            std::string_view reason);

// Orders the paragraphs column by column, top to bottom, and renumbers them; fewer than two
// are returned as they are.
std::vector<OCRParagraph> columnAwareParagraphOrder(std::vector<OCRParagraph> paragraphs);

// Sets the identifiers, numbers, texts, confidences and boxes of the paragraph's lines and words
// from its page, block and paragraph numbers and the lines' numbers.
void normalizeOCRParagraph(OCRParagraph& paragraph);

// The middle of the values (mean of the two middle ones for an even count); not for an empty
// list.
double medianOCRMeasurements(std::vector<double> values);

}  // namespace quorvanta::ocr
