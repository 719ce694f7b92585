/*
 * Turns the paragraphs of a picture into translation blocks, asks for them in one call and sorts
 * the outcome into translated blocks, failed ids or a status that ends the job. If the joint
 * answer is a protocol error, the same blocks are sent again one at a time. The completer wrappers
 * sit beneath the translator: completions pass through unchanged, while a blank per-block answer
 * becomes an error. The wrappers keep plain pointers to what they wrap, so the wrapped completer
 * must outlive them.
 */
#include "imagebatch/translate.h"

#include <map>

#include "base/format.h"
#include "translation/request.h"

namespace quorvanta::imagebatch {
namespace {

using translation::BatchBlockTranslator;
using translation::RawCompleter;
using translation::TranslatedTextBlock;
using translation::TranslationBlock;

class guardedBlocks final : public BatchBlockTranslator {
 public:
  explicit guardedBlocks(BatchBlockTranslator* inner) : inner_(inner) {}
  base::Result<translation::TranslateResult> Translate(
      const base::Context& ctx, const translation::TranslateRequest& request) override {
    base::Result<translation::TranslateResult> result = inner_->Translate(ctx, request);
    // The normalized and trimmed text serves this test alone: an answer of " \n" trims to nothing
    // and becomes an error, while an accepted result goes back as the inner translator gave it.
    if (result.ok() &&
        base::TrimSpace(translation::NormalizeImageTranslation(result->Text)).empty()) {
      return translation::NewBlockTranslationError(
          base::Error("model returned an empty translation"));
    }
    return result;
  }

 private:
  BatchBlockTranslator* inner_;
};

class guardedCompleter : public RawCompleter, public translation::BatchBlockTranslationProvider {
 public:
  explicit guardedCompleter(RawCompleter* inner) : inner_(inner) {}
  base::Result<std::string> Complete(const base::Context& ctx, const std::string& prompt) override {
    return inner_->Complete(ctx, prompt);
  }
  // The wrapper has this interface whatever it wraps, so a null return, not a failed cast, says
  // that there is no block translation. The wrapped translator is kept while the inner pointer
  // stays the same; a new pointer replaces it and destroys the one handed out before.
  translation::BatchBlockTranslator* BatchBlockTranslator() override {
    auto* provider = dynamic_cast<translation::BatchBlockTranslationProvider*>(inner_);
    translation::BatchBlockTranslator* blocks =
        provider ? provider->BatchBlockTranslator() : nullptr;
    if (blocks == nullptr) {
      return nullptr;
    }
    if (guarded_ == nullptr || guardedFor_ != blocks) {
      guarded_ = std::make_unique<guardedBlocks>(blocks);
      guardedFor_ = blocks;
    }
    return guarded_.get();
  }

 protected:
  RawCompleter* inner_;

 private:
  translation::BatchBlockTranslator* guardedFor_ = nullptr;
  std::unique_ptr<guardedBlocks> guarded_;
};

class guardedBudgetCompleter final : public guardedCompleter,
                                     public translation::CompletionBudgetProvider {
 public:
  explicit guardedBudgetCompleter(RawCompleter* inner) : guardedCompleter(inner) {}
  // The cast is not checked: inner_ must be a budget provider, which guardBlockAnswers tests
  // before it picks this class.
  translation::CompletionTokenBudget CompletionBudget() override {
    return dynamic_cast<translation::CompletionBudgetProvider*>(inner_)->CompletionBudget();
  }
};

bool isCancellation(const base::Error& err) { return err.Is(base::kCancelled); }

}  // namespace

std::unique_ptr<RawCompleter> guardBlockAnswers(RawCompleter* completer) {
  if (completer == nullptr) {
    return nullptr;
  }
  // A caller finds the budget by a cast, so a completer without one must get a wrapper that lacks
  // the interface too.
  if (dynamic_cast<translation::CompletionBudgetProvider*>(completer) != nullptr) {
    return std::make_unique<guardedBudgetCompleter>(completer);
  }
  return std::make_unique<guardedCompleter>(completer);
}

pageTranslation translatePage(const base::Context& ctx,
                              const translation::StructuredTranslator& translator,
                              const std::string& source, const std::string& target,
                              const ocr::OCRPage& page) {
  pageTranslation out;
  std::map<std::string, int> uses;
  for (const ocr::OCRParagraph& p : page.Paragraphs) {
    // Counted before any block is built, so that both paragraphs of a shared id fail, not just the
    // second.
    ++uses[p.ID];
  }
  std::vector<TranslationBlock> blocks;
  for (const ocr::OCRParagraph& p : page.Paragraphs) {
    if (p.ID.empty() || uses[p.ID] > 1 || base::TrimSpace(p.Text).empty()) {
      out.Failed.insert(p.ID);
      continue;
    }
    TranslationBlock block{p.ID, p.Text, {}};
    for (const ocr::OCRLine& line : p.Lines) {
      block.Lines.push_back(line.Text);
    }
    blocks.push_back(std::move(block));
  }

  translation::StructuredTranslation whole = translator.Translate(ctx, source, target, blocks);
  out.Chunks = whole.Requests;
  if (whole.Status.ok()) {
    out.Blocks = std::move(whole.Blocks);
    return out;
  }
  const base::Error& err = whole.Status.error();
  if (const auto* partial = err.As<translation::PartialTranslationError>(); partial != nullptr) {
    out.Failed.insert(partial->FailedBlockIDs.begin(), partial->FailedBlockIDs.end());
    out.Blocks = std::move(whole.Blocks);
    return out;
  }
  if (err.As<translation::ProtocolError>() == nullptr) {
    out.Status = err;
    return out;
  }
  // The answer for the whole picture stayed invalid: one request per paragraph, in order.
  for (const TranslationBlock& block : blocks) {
    // Asked before each request, so a cancellation between two paragraphs sends nothing more.
    if (std::optional<base::Error> done = ctx.Err()) {
      out.Blocks.clear();
      out.Status = *done;
      return out;
    }
    translation::StructuredTranslation one = translator.Translate(ctx, source, target, {block});
    out.Chunks += one.Requests;
    if (one.Status.ok()) {
      for (TranslatedTextBlock& b : one.Blocks) {
        out.Blocks.push_back(std::move(b));
      }
      continue;
    }
    const base::Error& blockErr = one.Status.error();
    if (blockErr.As<translation::CompletionError>() != nullptr || isCancellation(blockErr)) {
      // Paragraphs translated so far are dropped: a job that ends in an error returns no partial
      // page. Other errors cost only this paragraph.
      out.Blocks.clear();
      out.Status = blockErr;
      return out;
    }
    out.Failed.insert(block.ID);
  }
  return out;
}

}  // namespace quorvanta::imagebatch
