// The translation document: the translation of every OCR paragraph of one picture, written as
// the ".translation.json" side file and handed to block planning in memory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "ocr/page.h"

namespace quorvanta::render {

struct TranslatedPart {
  std::string ID;
  std::string SourceText;
  std::string TranslatedText;
};

struct TranslatedBlock {
  std::string ID;  // the OCR paragraph's id
  std::string SourceText;
  std::string TranslatedText;  // empty when the block has none
  double Confidence = 0;
  ocr::OCRBox Box;     // OCR coordinates
  std::string Status;  // "translated" or "failed"
  std::vector<TranslatedPart> Parts;
};

struct TranslationDocument {
  int64_t SchemaVersion = 0;
  std::string SourceFile;
  std::string Source;
  std::string Target;
  std::string Status;  // "translated", "partial", "failed", "cancelled" or "no_text"
  std::vector<TranslatedBlock> Blocks;
  std::string Error;  // safe message of the failure
};

base::Json ToJson(const TranslatedPart& part);
base::Json ToJson(const TranslatedBlock& block);
base::Json ToJson(const TranslationDocument& document);

// The ".translation.json" text: two-space indentation, <, > and & unescaped, a final line
// feed; "blocks" is [] when there are none.
std::string MarshalTranslationDocument(const TranslationDocument& document);

}  // namespace quorvanta::render
