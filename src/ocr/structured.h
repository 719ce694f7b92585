// The OCR engine as the batch image jobs hold it: a capability check and recognition of one
// picture into a structured page.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "ocr/page.h"
#include "translation/types.h"

namespace quorvanta::ocr {

// The backend name the engine writes into every page's diagnostics.
inline constexpr std::string_view kPaddleBackendName = "paddleocr";

class StructuredOCR {
 public:
  virtual ~StructuredOCR() = default;
  // Whether every file recognition needs is present; examines files only and never fails.
  virtual translation::ImageCapability Capability() = 0;
  // Recognises the picture; on cancellation the error is, or wraps, the context's error.
  virtual base::Result<OCRPage> RecognizeStructured(const base::Context& ctx,
                                                    const translation::ValidatedImage& image,
                                                    const std::string& source) = 0;
};

// Offered by engines that can check a source language before a job starts; callers look for
// it with dynamic_cast.
class SourceValidator {
 public:
  virtual ~SourceValidator() = default;
  // "auto" or a language code; an error says why recognition cannot run for it.
  virtual base::Status ValidateSource(const std::string& source) = 0;
};

}  // namespace quorvanta::ocr
