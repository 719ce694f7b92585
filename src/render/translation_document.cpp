/*
 * Turns a translation document into JSON, with one overload per level: the document converts its
 * blocks, and each block its parts. Values are written as they stand, without checking statuses or
 * confidences. MarshalTranslationDocument then renders the finished tree as text.
 */
#include "render/translation_document.h"

namespace quorvanta::render {

using base::Json;

Json ToJson(const TranslatedPart& part) {
  Json out = Json::object();
  out["id"] = part.ID;
  out["sourceText"] = part.SourceText;
  out["translatedText"] = part.TranslatedText;
  return out;
}

Json ToJson(const TranslatedBlock& block) {
  Json out = Json::object();
  out["id"] = block.ID;
  out["sourceText"] = block.SourceText;
  out["translatedText"] = block.TranslatedText;
  out["confidence"] = block.Confidence;
  out["box"] = ocr::ToJson(block.Box);
  out["status"] = block.Status;
  // Left out rather than written as [] when there are no parts, so a reader must treat the key as
  // optional, unlike "blocks".
  if (!block.Parts.empty()) {
    Json parts = Json::array();
    for (const TranslatedPart& part : block.Parts) {
      parts.push_back(ToJson(part));
    }
    out["parts"] = std::move(parts);
  }
  return out;
}

Json ToJson(const TranslationDocument& document) {
  Json out = Json::object();
  out["schemaVersion"] = document.SchemaVersion;
  out["sourceFile"] = document.SourceFile;
  out["source"] = document.Source;
  out["target"] = document.Target;
  out["status"] = document.Status;
  Json blocks = Json::array();
  for (const TranslatedBlock& block : document.Blocks) {
    blocks.push_back(ToJson(block));
  }
  out["blocks"] = std::move(blocks);
  // A document without a message carries no "error" key, so its presence alone signals a failure
  // text.
  if (!document.Error.empty()) {
    out["error"] = document.Error;
  }
  return out;
}

std::string MarshalTranslationDocument(const TranslationDocument& document) {
  std::string out = base::Write(ToJson(document), {.indent = 2, .escape_html = false});
  out += '\n';
  return out;
}

}  // namespace quorvanta::render
