// Translation of texts longer than a model's context: the text is sent whole when it fits and
// otherwise cut at the most natural boundary (paragraph, line, sentence, word), translated
// piece by piece and joined again. The provider drives it through LongTextOptions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "translation/types.h"

namespace quorvanta::translation {

// Pieces are split at most this many levels deep; deeper pieces are sent whole.
inline constexpr int maxChunkSplitDepth = 16;

// Whether a request's prompt fits the model's input budget. Tokens is the measured or
// estimated number of prompt tokens, or 0 when not measured.
struct RequestFit {
  bool Fits = false;
  int64_t Tokens = 0;
};

// The hooks with which a provider lets TranslateLongText drive its model.
struct LongTextOptions {
  // Whether the request fits; an error ends the translation.
  std::function<base::Result<RequestFit>(const base::Context&, const TranslateRequest&)>
      RequestFits;
  // One model request for the request's text; returns the raw answer.
  std::function<base::Result<std::string>(const base::Context&, const TranslateRequest&)>
      TranslateOnce;
  // May be empty. Returns an error when the given error means the model's context overflowed.
  std::function<std::optional<base::Error>(const base::Error&)> ContextOverflow;
  // The piece size in characters for splitting the text, given its measured tokens.
  std::function<int64_t(std::string_view text, int64_t tokens)> SuggestedChunkSize;
};

// The tokens of text beside the prompt that a model's input budget must hold at the least: a
// short line. With less, splitting would only cut the text into useless scraps.
inline constexpr int64_t minimumLineTokens = 64;

// "<setting> <context_size> is too small: ..." for a context whose input budget cannot hold the
// prompt and one line of text.
base::Error ContextTooSmall(std::string_view setting, int64_t context_size, int64_t input_budget,
                            int64_t needed);

// Translates the request's text, in pieces where it does not fit. Requests run one after
// another; the first failing piece ends the translation.
base::Result<std::string> TranslateLongText(const base::Context& ctx,
                                            const TranslateRequest& request,
                                            const LongTextOptions& options);

// Characters per piece for a text measured at `measured_tokens` (0: not measured) against an
// input budget of which `request_overhead` tokens go to the prompt around the text.
int64_t SuggestedChunkRunes(std::string_view text, int64_t measured_tokens, int64_t input_budget,
                            int64_t request_overhead);

// The input token budget of a context of `context_size` tokens of which `tokens_to_generate`
// are reserved for the answer, with a safety margin; at least 1.
int64_t SafeInputTokenBudget(int64_t context_size, int64_t tokens_to_generate);

// The position right after the last white-space character among the first `limit` code points
// of chars; 0 when there is none.
size_t lastWhitespaceBoundary(std::u32string_view chars, size_t limit);

// Splits a text into pieces of at most `max_characters` code points at natural boundaries; a
// word is not cut when the text holds white space, so a piece that holds the first word whole
// may be longer. The pieces joined give the text back (invalid UTF-8 comes back as U+FFFD).
std::vector<std::string> SplitText(std::string_view text, int64_t max_characters);

}  // namespace quorvanta::translation
