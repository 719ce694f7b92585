// The closing summaries of a render document: layout risk counts and maxima, and the account
// of every OCR region and translated block, checked for consistency.
#pragma once

#include <string_view>

#include "base/result.h"
#include "ocr/page.h"
#include "render/document.h"
#include "render/translation_document.h"

namespace quorvanta::render {

// A fit placed by the locality-preserving fallback.
bool isLocalityFallback(std::string_view fallbackReason);

LayoutDiagnostics summarizeLayoutDiagnostics(const RenderDocument& document,
                                             int64_t translationBlocks);
PipelineMetrics calculatePipelineMetrics(const RenderDocument& document, const ocr::OCRPage& page,
                                         const TranslationDocument& translation);
base::Status validatePipelineMetrics(const PipelineMetrics& metrics);

}  // namespace quorvanta::render
