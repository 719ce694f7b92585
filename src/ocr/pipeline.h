// The page pipeline's building blocks: the tile grid, reading order and the mapping
// of cancellations and deadlines to the engine's messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "ocr/detect.h"
#include "ocr/engine.h"
#include "ocr/page.h"
#include "ocr/region.h"

namespace quorvanta::ocr {

// The largest number of tiles (columns x rows) of a tile grid.
inline constexpr int maximumTileGridCells = 8;

// The tile rectangles of a picture, in row-major order; none for pictures the full pass covers.
std::vector<OCRBox> paddleTileCrops(int width, int height, const paddleDocumentProfile& profile,
                                    const detectorTransform& full);
// (columns, rows) of the grid of `desired` tiles whose tiles are closest to square.
std::pair<int, int> tileGrid(int width, int height, int desired);

// Whether a comes before b in reading order: left to right within a line (centres within half
// the taller height), else top to bottom. Not transitive across lines that overlap in a chain.
bool readingOrderLess(const paddleRegion& a, const paddleRegion& b);
// Sorts regions into reading order (stable, and defined although the order is not transitive).
void sortPaddleRegions(std::vector<paddleRegion>& regions);

// The words of the recognised regions: duplicates and fragments merged, reading order, noise
// filtered; the counts and every region's fate go into the diagnostics.
std::vector<OCRWord> paddleWords(const std::vector<paddleRegion>& regions,
                                 OCRDiagnostics& diagnostics);
// The page of the words: paragraphs, the numbering copied back into the words, final counts.
base::Result<OCRPage> paddlePage(const base::Context& ctx, std::vector<OCRWord> words,
                                 OCRDiagnostics diagnostics, OCRImageInfo image);

// Turns a failure caused by the caller's cancellation or the pipeline's deadline into
// "OCR cancelled: ..." or "OCR timeout after ...: ...".
base::Error contextError(const base::Context& caller, const base::Context& pipeline,
                         const base::Error& err, std::chrono::nanoseconds timeout);

}  // namespace quorvanta::ocr
