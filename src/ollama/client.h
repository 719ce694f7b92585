// The client of a user-run Ollama server: text translation (long texts in pieces that fit the
// model's context, measured locally), picture translation with the picture sent to the model,
// and raw prompt completion for the structured block protocol. One request is with the server
// at a time; the client may be shared by any number of workers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "httpclient/client.h"
#include "translation/longtext.h"
#include "translation/structured.h"
#include "translation/types.h"

namespace quorvanta::ollama {

// Tokens of the context assumed for the prompt template and the request framing beside the
// text.
inline constexpr int64_t ollamaRequestTokenOverhead = 256;

// The most of an answer's body that is read.
inline constexpr size_t maxResponseBytes = 4194304;

class Client final : public translation::Translator,
                     public translation::VisionTranslator,
                     public translation::RawCompleter,
                     public translation::CompletionBudgetProvider,
                     public translation::ProviderNamer {
 public:
  // Fails with "invalid Ollama address" for a base address that is not an http(s) address
  // with a host and without query or fragment.
  static base::Result<std::unique_ptr<Client>> New(const config::OllamaConfig& config,
                                                   int64_t maxInputCharacters);

  base::Result<translation::TranslateResult> Translate(
      const base::Context& ctx, const translation::TranslateRequest& request) override;
  base::Result<std::string> Complete(const base::Context& ctx, const std::string& prompt) override;
  base::Result<translation::ImageTranslateResult> TranslateImage(
      const base::Context& ctx, const translation::ImageTranslateRequest& request) override;
  translation::ImageCapability ImageCapability() override;
  std::string ProviderName() override { return "ollama"; }
  translation::CompletionTokenBudget CompletionBudget() override;

  // The generation endpoint as messages and logs show it: any user name and password of the
  // configured address are replaced by "xxxxx".
  [[nodiscard]] const std::string& Endpoint() const { return displayedEndpoint_; }

  // The fit test of the long-text splitter: the request's estimate against the input budget.
  [[nodiscard]] translation::RequestFit requestFits(
      const translation::TranslateRequest& request) const;
  // Tokens of a request: the bytes of its text as a JSON string literal, plus the overhead.
  [[nodiscard]] static int64_t requestTokenEstimate(std::string_view text);
  // Prompt tokens the model takes beside the reserved answer and a safety margin.
  [[nodiscard]] int64_t inputTokenBudget() const;

 private:
  Client(const config::OllamaConfig& config, int64_t maxInputCharacters,
         const httpclient::Address& address);

  base::Result<std::string> translateOnce(const base::Context& ctx,
                                          const translation::TranslateRequest& request);
  // One HTTP exchange; returns the cleaned answer.
  base::Result<std::string> generate(const base::Context& ctx, const std::string& prompt,
                                     const std::vector<std::string>& images, bool allowEmpty);

  std::string endpoint_;
  std::string displayedEndpoint_;
  std::string model_;
  std::string keepAlive_;
  int64_t numCtx_;
  int64_t numPredict_;
  double temperature_;
  int64_t maxInputCharacters_;
  httpclient::Client httpClient_;
  std::mutex requestMu_;  // held for one whole exchange
};

}  // namespace quorvanta::ollama
