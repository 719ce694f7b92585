// Checks of translation requests and language pairs, the plain-translation prompt, and the
// clean-up of model answers. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "translation/types.h"

namespace quorvanta::translation {

// A well-formed language code: 1 to 20 ASCII characters, a letter first, then letters, digits
// and "-". Syntax only.
bool validLanguageCode(std::string_view code);

// The checks of a text request: non-blank text of at most `max_characters` code points and a
// valid language pair.
base::Status ValidateRequest(const TranslateRequest& request, int64_t max_characters);

// Source and target must be non-blank well-formed codes; the source may be "auto", the target
// may not.
base::Status ValidateLanguagePair(std::string_view source, std::string_view target);

// The plain-translation prompt for a text; the text goes in as one JSON string.
base::Result<std::string> BuildPrompt(std::string_view text, std::string_view source,
                                      std::string_view target);

// Clean-up of a plain translation answer: trimmed, one leading label removed, line breaks
// normalised.
std::string CleanResult(std::string_view answer);

// CleanResult followed by NormalizeModelTranslation with the source text.
std::string CleanResultForSource(std::string_view answer, std::string_view source_text);

// Real line endings become line feeds, and visible escaped line breaks become real ones where
// the answer evidently meant them.
std::string NormalizeModelTranslation(std::string_view text, std::string_view source_text);

// The normalisation of texts read from pictures and of block translations.
std::string NormalizeImageTranslation(std::string_view text);

}  // namespace quorvanta::translation
