#include "translation/longtext.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "base/format.h"
#include "translation/request.h"
#include "translation/runes.h"

namespace quorvanta::translation {
namespace {

bool IsSpaceRune(char32_t r) { return u_isUWhiteSpace(static_cast<UChar32>(r)) != 0; }

bool IsLineBreak(char32_t r) { return r == '\n' || r == '\r'; }

// The end of the line break that starts at i (a carriage return and line feed pair counts as
// one), or i when there is none.
size_t LineBreakEnd(std::u32string_view chars, size_t i) {
  if (i >= chars.size() || !IsLineBreak(chars[i])) {
    return i;
  }
  if (chars[i] == '\r' && i + 1 < chars.size() && chars[i + 1] == '\n') {
    return i + 2;
  }
  return i + 1;
}

// The position right after the last blank line (two line breaks with only spaces or tabs
// between them) that ends within the limit; 0 when there is none.
size_t lastParagraphBoundary(std::u32string_view chars, size_t limit) {
  size_t last = 0;
  size_t i = 0;
  while (i < limit) {
    const size_t first_end = LineBreakEnd(chars, i);
    if (first_end == i) {
      ++i;
      continue;
    }
    size_t j = first_end;
    while (j < limit && (chars[j] == ' ' || chars[j] == '\t')) {
      ++j;
    }
    const size_t second_end = LineBreakEnd(chars, j);
    if (second_end == j) {
      i = first_end;
      continue;
    }
    if (second_end <= limit) {
      last = second_end;
    }
    i = second_end;
  }
  return last;
}

// The position right after the last line break that ends within the limit.
size_t lastLineBoundary(std::u32string_view chars, size_t limit) {
  size_t last = 0;
  size_t i = 0;
  while (i < limit) {
    const size_t end = LineBreakEnd(chars, i);
    if (end == i) {
      ++i;
      continue;
    }
    if (end <= limit) {
      last = end;
    }
    i = end;
  }
  return last;
}

bool IsSentenceEnd(char32_t r) {
  return r == '.' || r == '!' || r == '?' || r == 0x3002 || r == 0xFF01 || r == 0xFF1F;
}

bool IsClosing(char32_t r) {
  return r == '"' || r == '\'' || r == ')' || r == ']' || r == '}' || r == 0x00BB || r == 0x2019 ||
         r == 0x201D;
}

// The position after the last sentence end (with its closing quotes and brackets) within the
// limit that is followed by white space; the white space begins the next piece.
size_t lastSentenceBoundary(std::u32string_view chars, size_t limit) {
  size_t last = 0;
  for (size_t i = 0; i < limit; ++i) {
    if (!IsSentenceEnd(chars[i])) {
      continue;
    }
    size_t j = i + 1;
    while (j < limit && IsClosing(chars[j])) {
      ++j;
    }
    if (j == chars.size() || IsSpaceRune(chars[j])) {
      last = j;
    }
  }
  return last;
}

// The position right after the white space that ends the first word beyond the limit; 0 when
// the rest of the text is one word.
size_t nextWhitespaceBoundary(std::u32string_view chars, size_t limit) {
  for (size_t i = limit; i < chars.size(); ++i) {
    if (IsSpaceRune(chars[i])) {
      return i + 1;
    }
  }
  return 0;
}

size_t semanticCut(std::u32string_view chars, size_t limit) {
  if (limit >= chars.size()) {
    return chars.size();
  }
  for (auto boundary :
       {lastParagraphBoundary, lastLineBoundary, lastSentenceBoundary, lastWhitespaceBoundary}) {
    const size_t cut = boundary(chars, limit);
    if (cut > 0) {
      return cut;
    }
  }
  // No boundary within the limit: the first word is longer than the limit. It stays whole
  // unless it is all that is left.
  const size_t after_word = nextWhitespaceBoundary(chars, limit);
  return after_word > 0 ? after_word : limit;
}

struct OuterWhitespace {
  std::string_view leading;
  std::string_view core;
  std::string_view trailing;
};

OuterWhitespace outerWhitespace(std::string_view text) {
  const std::string_view core = base::TrimSpace(text);
  if (core.empty()) {
    return {text, {}, {}};
  }
  const auto begin = static_cast<size_t>(core.data() - text.data());
  return {text.substr(0, begin), core, text.substr(begin + core.size())};
}

class LongTextTranslator {
 public:
  LongTextTranslator(const base::Context& ctx, const TranslateRequest& request,
                     const LongTextOptions& options)
      : ctx_(ctx), request_(request), options_(options) {}

  base::Result<std::string> Run() {
    QV_ASSIGN_OR_RETURN(const RequestFit fit, options_.RequestFits(ctx_, request_));
    if (!fit.Fits) {
      return Chunk(request_.Text, 0, fit.Tokens == 0 ? -1 : fit.Tokens, std::nullopt);
    }
    base::Result<std::string> answer = options_.TranslateOnce(ctx_, request_);
    if (answer.ok()) {
      return CleanResultForSource(*answer, request_.Text);
    }
    std::optional<base::Error> overflow = Overflow(answer.error());
    if (!overflow) {
      return answer.error();
    }
    return Chunk(request_.Text, 0, 0, overflow);
  }

 private:
  std::optional<base::Error> Overflow(const base::Error& err) const {
    if (!options_.ContextOverflow) {
      return std::nullopt;
    }
    return options_.ContextOverflow(err);
  }

  TranslateRequest PieceRequest(std::string_view text) const {
    return TranslateRequest{std::string(text), request_.Source, request_.Target};
  }

  static std::string Wrap(const OuterWhitespace& parts, std::string_view translated) {
    std::string out;
    out.reserve(parts.leading.size() + translated.size() + parts.trailing.size());
    out.append(parts.leading).append(translated).append(parts.trailing);
    return out;
  }

  base::Result<std::string> TranslateCore(const OuterWhitespace& parts) {
    QV_ASSIGN_OR_RETURN(const std::string answer,
                        options_.TranslateOnce(ctx_, PieceRequest(parts.core)));
    return Wrap(parts, CleanResultForSource(answer, parts.core));
  }

  // Translates one piece: whole when it fits, else split further. `tokens` is the measured
  // count of a text known not to fit (-1: not measured), 0 when the fit is still to be asked;
  // `cause` is the overflow of a request that was expected to fit.
  base::Result<std::string> Chunk(std::string_view text, int depth, int64_t tokens,
                                  std::optional<base::Error> cause) {
    if (std::optional<base::Error> done = ctx_.Err()) {
      return *done;
    }
    const OuterWhitespace parts = outerWhitespace(text);
    if (parts.core.empty()) {
      return std::string(text);
    }
    if (!cause && tokens == 0) {
      QV_ASSIGN_OR_RETURN(const RequestFit fit,
                          options_.RequestFits(ctx_, PieceRequest(parts.core)));
      if (fit.Fits) {
        base::Result<std::string> answer = options_.TranslateOnce(ctx_, PieceRequest(parts.core));
        if (answer.ok()) {
          return Wrap(parts, CleanResultForSource(*answer, parts.core));
        }
        cause = Overflow(answer.error());
        if (!cause) {
          return answer.error();
        }
      } else {
        tokens = fit.Tokens;
      }
    }
    const size_t core_runes = base::RuneCount(parts.core);
    if (depth < maxChunkSplitDepth && core_runes >= 2) {
      const int64_t size = options_.SuggestedChunkSize(parts.core, std::max<int64_t>(tokens, 0));
      const std::vector<std::string> pieces = SplitText(parts.core, size);
      if (pieces.size() >= 2) {
        std::string joined;
        for (const std::string& piece : pieces) {
          QV_ASSIGN_OR_RETURN(const std::string translated,
                              Chunk(piece, depth + 1, 0, std::nullopt));
          joined += translated;
        }
        return Wrap(parts, joined);
      }
    }
    if (cause) {
      return *cause;
    }
    return TranslateCore(parts);
  }

  const base::Context& ctx_;
  const TranslateRequest& request_;
  const LongTextOptions& options_;
};

}  // namespace

base::Result<std::string> TranslateLongText(const base::Context& ctx,
                                            const TranslateRequest& request,
                                            const LongTextOptions& options) {
  return LongTextTranslator(ctx, request, options).Run();
}

base::Error ContextTooSmall(std::string_view setting, int64_t context_size, int64_t input_budget,
                            int64_t needed) {
  return base::Error::Format(
      "{} {} is too small: it leaves {} input tokens, and the prompt with one line of text "
      "needs {}",
      setting, context_size, input_budget, needed);
}

int64_t SuggestedChunkRunes(std::string_view text, int64_t measured_tokens, int64_t input_budget,
                            int64_t request_overhead) {
  const auto n = static_cast<int64_t>(base::RuneCount(text));
  if (n < 2) {
    return 1;
  }
  const auto bytes = static_cast<int64_t>(text.size());
  const int64_t source_budget = input_budget - request_overhead;
  int64_t size = 0;
  if (measured_tokens > input_budget) {
    size = (input_budget * n / measured_tokens) * 9 / 10;
  } else if (measured_tokens == 0 && source_budget >= 1 && source_budget < bytes) {
    size = (source_budget * n / bytes) * 9 / 10;
  } else {
    size = n / 2;
  }
  if (size < 1) {
    size = 1;
  }
  if (size >= n) {
    size = n / 2;
  }
  return size;
}

int64_t SafeInputTokenBudget(int64_t context_size, int64_t tokens_to_generate) {
  const int64_t reserved = std::min(std::max<int64_t>(tokens_to_generate, 1), context_size / 2);
  const int64_t margin = std::min(std::max<int64_t>(context_size / 16, 32), context_size / 4);
  return std::max<int64_t>(context_size - reserved - margin, 1);
}

std::vector<std::string> SplitText(std::string_view text, int64_t max_characters) {
  std::vector<std::string> pieces;
  if (text.empty()) {
    return pieces;
  }
  const std::u32string runes = DecodeRunes(text);
  const auto limit = static_cast<size_t>(std::max<int64_t>(max_characters, 1));
  std::u32string_view rest(runes);
  while (rest.size() > limit) {
    const size_t cut = semanticCut(rest, limit);
    pieces.push_back(EncodeRunes(rest.substr(0, cut)));
    rest.remove_prefix(cut);
  }
  if (!rest.empty()) {
    pieces.push_back(EncodeRunes(rest));
  }
  return pieces;
}

size_t lastWhitespaceBoundary(std::u32string_view chars, size_t limit) {
  for (size_t i = limit; i > 0; --i) {
    if (IsSpaceRune(chars[i - 1])) {
      return i;
    }
  }
  return 0;
}

}  // namespace quorvanta::translation
