// The structured block protocol: translates the numbered text blocks of one picture and hands
// every translation back under its block's ID. With a provider that translates one block per
// request the blocks go one by one; otherwise they are packed into as few JSON prompts as fit
// the model, and the model's JSON answer is validated (with one repair request).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "translation/types.h"

namespace quorvanta::translation {

struct TranslationBlock {
  std::string ID;
  std::string Text;
  // The block's lines, used when the block must be split to fit the model.
  std::vector<std::string> Lines;
};

struct TranslatedTextPart {
  std::string ID;  // the block's ID, "-part-" and the part number
  std::string SourceText;
  std::string TranslatedText;
};

struct TranslatedTextBlock {
  std::string ID;
  std::string Text;
  // Filled only for a block that was split to fit the model.
  std::vector<TranslatedTextPart> Parts;
};

// A model request failed, the context ended, or a per-block translation came back empty. The
// error's message is Err's, and it wraps Err.
struct CompletionError {
  static constexpr base::ErrorKind kKind{"CompletionError"};
  base::Error Err;
};

// The model's structured answer stayed invalid after one repair request.
struct ProtocolError {
  static constexpr base::ErrorKind kKind{"ProtocolError"};
  base::Error Err;
};

// Raised by a per-block translator: this one block failed, the others may continue.
struct BlockTranslationError {
  static constexpr base::ErrorKind kKind{"BlockTranslationError"};
  base::Error Err;
};

// Some blocks failed in per-block mode; the others are translated.
struct PartialTranslationError {
  static constexpr base::ErrorKind kKind{"PartialTranslationError"};
  std::vector<std::string> FailedBlockIDs;
  base::Error Err;  // the failed blocks' errors joined
};

// A block that cannot be sent: an empty ID, a blank text, or an ID that another block (or a
// part of a split block) has too. Refused before any request; the batch fails that block alone.
struct InvalidBlockError {
  static constexpr base::ErrorKind kKind{"InvalidBlockError"};
  size_t Index = 0;  // the block's position in the input list
  std::string ID;
};

base::Error NewCompletionError(const base::Error& err);
base::Error NewProtocolError(const base::Error& err);
base::Error NewBlockTranslationError(const base::Error& err);
base::Error NewPartialTranslationError(std::vector<std::string> failed_block_ids,
                                       const base::Error& err);

// Translates the text of one block.
class BatchBlockTranslator {
 public:
  virtual ~BatchBlockTranslator() = default;
  virtual base::Result<TranslateResult> Translate(const base::Context& ctx,
                                                  const TranslateRequest& request) = 0;
};

// Offered by a completer that can translate one block per request; returns nullptr when it
// cannot for its current model.
class BatchBlockTranslationProvider {
 public:
  virtual ~BatchBlockTranslationProvider() = default;
  virtual translation::BatchBlockTranslator* BatchBlockTranslator() = 0;
};

// The token limits of a completer's model, for completers whose context is small enough that
// the prompt size in characters says too little.
struct CompletionTokenBudget {
  int64_t InputTokens = 0;      // prompt tokens the model takes
  int64_t OutputTokens = 0;     // tokens the model may generate
  int64_t RequestOverhead = 0;  // tokens assumed for the template and the fixed instructions
  // The setting of the context size and its value, named when the prompt and one line of text
  // do not fit.
  std::string ContextSetting;
  int64_t ContextSize = 0;
};

// Offered by a completer that knows its model's token limits.
class CompletionBudgetProvider {
 public:
  virtual ~CompletionBudgetProvider() = default;
  virtual CompletionTokenBudget CompletionBudget() = 0;
};

// Tokens of a text estimated at one per byte of its JSON string literal (quotes included,
// HTML-safe escapes).
int64_t EstimateJSONStringTokens(std::string_view text);

// A block as it is shown to the model. JSON keys "id" and "text".
struct promptBlock {
  std::string ID;
  std::string Text;
};

// What Translate returns: the translated blocks in input order and the number of model
// requests. With a PartialTranslationError in Status, Blocks holds the successful blocks;
// with any other error it is empty.
struct StructuredTranslation {
  std::vector<TranslatedTextBlock> Blocks;
  int Requests = 0;
  base::Status Status;
};

class StructuredTranslator {
 public:
  // Use NewStructuredTranslator.
  StructuredTranslator(RawCompleter* completer, int64_t max_input_characters);

  // Translates the blocks from source to target.
  StructuredTranslation Translate(const base::Context& ctx, std::string_view source,
                                  std::string_view target,
                                  const std::vector<TranslationBlock>& blocks) const;

  [[nodiscard]] RawCompleter* Completer() const { return completer_; }
  [[nodiscard]] int64_t MaxInputCharacters() const { return maxInputCharacters_; }
  [[nodiscard]] int64_t MaxResponseBytes() const { return maxResponseBytes_; }

 private:
  RawCompleter* completer_;
  int64_t maxInputCharacters_;
  int64_t maxResponseBytes_;
};

// A translator over a completer (not owned; it must outlive the translator) with the input
// limit in characters; answers may have eight times as many bytes.
base::Result<StructuredTranslator> NewStructuredTranslator(RawCompleter* completer,
                                                           int64_t max_input_characters);

// The prompt that asks for the translation of the blocks as one JSON answer.
base::Result<std::string> BuildStructuredPrompt(std::string_view source, std::string_view target,
                                                const std::vector<promptBlock>& blocks);

// The structured prompt preceded by the instruction to repair a broken answer.
base::Result<std::string> BuildRepairPrompt(std::string_view source, std::string_view target,
                                            const std::vector<promptBlock>& blocks);

// Checks a model answer against the blocks asked for; returns each block's translation.
base::Result<std::map<std::string, std::string>> ValidateStructuredResponse(
    std::string_view answer, const std::vector<promptBlock>& expected, int64_t max_bytes);

}  // namespace quorvanta::translation
