// Records and interfaces of text and picture translation shared by the providers, the job
// service, the quick-translation controller and the batch jobs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace quorvanta::translation {

// JSON keys "text", "source", "target".
struct TranslateRequest {
  std::string Text;
  std::string Source;  // a language code or "auto"
  std::string Target;
};

// JSON keys "text", "detectedLanguage", "targetLanguage" (the last two left out when empty).
struct TranslateResult {
  std::string Text;
  std::string DetectedLanguage;
  std::string TargetLanguage;
};

// JSON keys "dataBase64", "mediaType", "source", "target". The default language pair is filled
// by the job service from the settings and never serialised.
struct ImageTranslateRequest {
  std::string DataBase64;
  std::string MediaType;
  std::string Source;
  std::string Target;
  std::string DefaultLanguageFirst;
  std::string DefaultLanguageSecond;
};

// The same JSON keys as TranslateResult.
using ImageTranslateResult = TranslateResult;

// Whether a provider can translate pictures, and why not. Not serialised.
struct ImageCapability {
  bool Supported = false;
  std::string Reason;
};

// A checked PNG or JPEG picture.
struct ValidatedImage {
  std::vector<uint8_t> Data;
  std::string DataBase64;
  std::string MediaType;  // "image/png" or "image/jpeg"
  int64_t ByteLength = 0;
  int Width = 0;
  int Height = 0;
};

class Translator {
 public:
  virtual ~Translator() = default;
  virtual base::Result<TranslateResult> Translate(const base::Context& ctx,
                                                  const TranslateRequest& request) = 0;
};

class VisionTranslator {
 public:
  virtual ~VisionTranslator() = default;
  virtual translation::ImageCapability ImageCapability() = 0;
  virtual base::Result<ImageTranslateResult> TranslateImage(
      const base::Context& ctx, const ImageTranslateRequest& request) = 0;
};

// Completes a raw prompt into text; required by the structured block protocol.
class RawCompleter {
 public:
  virtual ~RawCompleter() = default;
  virtual base::Result<std::string> Complete(const base::Context& ctx,
                                             const std::string& prompt) = 0;
};

// Offered by providers that cannot translate from "auto".
class ExplicitSourceLanguageRequirer {
 public:
  virtual ~ExplicitSourceLanguageRequirer() = default;
  virtual bool RequiresExplicitSourceLanguage() = 0;
};

// Offered by providers that tell their name for log lines ("local", "ollama").
class ProviderNamer {
 public:
  virtual ~ProviderNamer() = default;
  virtual std::string ProviderName() = 0;
};

// Plain-text recognition of a picture, as the local model provider uses the OCR engine to
// translate pictures.
class ImageTextExtractor {
 public:
  virtual ~ImageTextExtractor() = default;
  virtual translation::ImageCapability Capability() = 0;
  // The picture's text as one string, paragraphs separated by a blank line.
  virtual base::Result<std::string> Recognize(const base::Context& ctx, const ValidatedImage& image,
                                              const std::string& source) = 0;
};

}  // namespace quorvanta::translation
