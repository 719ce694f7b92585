// Translation of all paragraphs of one picture through the structured block protocol. Blocks
// that cannot or did not get a translation of their own join the failed set; only a model call
// that failed, or a cancellation, comes back as an error that ends the job.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "ocr/page.h"
#include "translation/structured.h"

namespace quorvanta::imagebatch {

// The completer the job service builds its translator on. A block translator that the
// provider offers is wrapped so that an empty answer for one block fails that block alone
// instead of counting as a failed model call.
std::unique_ptr<translation::RawCompleter> guardBlockAnswers(translation::RawCompleter* completer);

struct pageTranslation {
  std::vector<translation::TranslatedTextBlock> Blocks;
  int Chunks = 0;
  std::set<std::string> Failed;  // ids of the paragraphs without a translation
  // A cancellation, a completion error, or another error of the whole picture.
  base::Status Status;
};

// One block per paragraph. Paragraphs that a model cannot be asked about (blank text, no id, an
// id used twice) fail without a request. A structured answer that stays invalid for the whole
// picture is retried paragraph by paragraph.
pageTranslation translatePage(const base::Context& ctx,
                              const translation::StructuredTranslator& translator,
                              const std::string& source, const std::string& target,
                              const ocr::OCRPage& page);

}  // namespace quorvanta::imagebatch
