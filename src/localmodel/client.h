// The HTTP client of the local llama-server: the three model profiles with their prompts and
// request bodies, one exchange at a time with the per-start access key, token counting for the
// long-text splitter, and picture translation through recognised text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "httpclient/client.h"
#include "language/language.h"
#include "translation/longtext.h"
#include "translation/structured.h"
#include "translation/types.h"

namespace quorvanta::localmodel {

// The server reported that a request exceeded its context (HTTP 400).
struct ContextOverflowError {
  static constexpr base::ErrorKind kKind{"ContextOverflowError"};
  int StatusCode = 400;
  int64_t RequestedTokens = 0;  // 0 when the message does not state it
  int64_t AvailableTokens = 0;
  std::string Message;
};

// Marks a problem with the content of a successful chat answer (as opposed to a transport or
// HTTP failure). It wraps the error that tells the problem and has that error's text.
struct modelResponseError {
  static constexpr base::ErrorKind kKind{"modelResponseError"};
};
inline constexpr const base::ErrorKind& kModelResponseError = modelResponseError::kKind;

// What the client needs of the OCR engine.
using ImageTextExtractor = translation::ImageTextExtractor;

inline constexpr int64_t defaultLocalContextSize = 2048;
inline constexpr size_t maxResponseBytes = 4194304;
inline constexpr size_t tokenCountResponseLimit = 65536;

class Client;

// The per-block translator of the generic profile: an unusable answer fails only its block.
class genericBatchBlockTranslator final : public translation::BatchBlockTranslator {
 public:
  explicit genericBatchBlockTranslator(Client* client) : client_(client) {}
  base::Result<translation::TranslateResult> Translate(
      const base::Context& ctx, const translation::TranslateRequest& request) override;

 private:
  Client* client_;
};

// Translator, VisionTranslator, RawCompleter, and the per-block translator of the
// TranslateGemma profiles (its Translate serves both roles).
class Client final : public translation::Translator,
                     public translation::VisionTranslator,
                     public translation::RawCompleter,
                     public translation::BatchBlockTranslator,
                     public translation::BatchBlockTranslationProvider,
                     public translation::ProviderNamer,
                     public translation::ExplicitSourceLanguageRequirer {
 public:
  // A client with the profile "translategemma"; the runtime then sets the configured one.
  static std::unique_ptr<Client> newClient(std::string_view baseAddress, std::string apiKey,
                                           int64_t contextSize, int64_t numPredict,
                                           double temperature, int64_t maxInputCharacters,
                                           std::chrono::milliseconds requestTimeout);

  void SetProfile(std::string profile) { profile_ = std::move(profile); }
  void SetImageTextExtractor(std::shared_ptr<ImageTextExtractor> extractor) {
    imageTextExtractor_ = std::move(extractor);
  }
  void SetLanguageIdentifier(std::shared_ptr<const language::LanguageIdentifier> identifier) {
    languageIdentifier_ = std::move(identifier);
  }
  [[nodiscard]] const std::string& Profile() const { return profile_; }

  base::Result<std::string> Complete(const base::Context& ctx, const std::string& prompt) override;
  base::Result<translation::TranslateResult> Translate(
      const base::Context& ctx, const translation::TranslateRequest& request) override;
  translation::ImageCapability ImageCapability() override;
  base::Result<translation::ImageTranslateResult> TranslateImage(
      const base::Context& ctx, const translation::ImageTranslateRequest& request) override;

  // By profile: the generic block translator, the client itself for the TranslateGemma
  // profiles, none for any other profile.
  translation::BatchBlockTranslator* BatchBlockTranslator() override;

  std::string ProviderName() override { return "local"; }
  bool RequiresExplicitSourceLanguage() override;

  // One translation request for one piece of text, by profile.
  base::Result<std::string> translateOnce(const base::Context& ctx,
                                          const translation::TranslateRequest& request);
  // The input token budget of the server's context after the answer and a safety margin.
  [[nodiscard]] int64_t inputTokenBudget() const;
  // Whether a request fits the budget, asking the server for the exact count when needed.
  base::Result<translation::RequestFit> requestFits(const base::Context& ctx,
                                                    const translation::TranslateRequest& request);

 private:
  Client() : genericBlocks_(this) {}

  // Tokens assumed for the prompt and framing beside the text.
  [[nodiscard]] int64_t requestOverhead() const;
  base::Status validateProfileRequest(const translation::TranslateRequest& request) const;
  base::Result<std::string> translateDocument(const base::Context& ctx,
                                              const translation::TranslateRequest& request);
  base::Result<std::string> translationPayload(const translation::TranslateRequest& request) const;
  base::Result<int64_t> countInputTokens(const base::Context& ctx, const std::string& body);
  base::Result<std::string> completePayload(const base::Context& ctx, const std::string& body);
  base::Result<std::string> completeRaw(const base::Context& ctx, const std::string& prompt);
  // Sends one request (the caller holds requestMu_); sending failures classified for the user.
  // A POST of a JSON body with the server's key.
  [[nodiscard]] httpclient::Request post(const std::string& url, const std::string& body,
                                         size_t limit) const;
  base::Result<httpclient::Response> exchange(const base::Context& ctx, const std::string& url,
                                              const std::string& body, size_t limit);
  [[nodiscard]] std::string marshalChatRequest(const std::string& prompt) const;
  [[nodiscard]] std::string marshalTranslateGemmaRequest(
      const translation::TranslateRequest& request) const;

  std::string endpoint_;
  std::string tokenCountEndpoint_;
  std::string rawEndpoint_;
  std::string rawTokenEndpoint_;
  std::string apiKey_;
  std::string model_ = "local-model";
  std::string profile_ = "translategemma";
  int64_t contextSize_ = 0;
  int64_t numPredict_ = 0;
  double temperature_ = 0;
  int64_t maxInputCharacters_ = 0;
  std::unique_ptr<httpclient::Client> httpClient_;
  std::shared_ptr<ImageTextExtractor> imageTextExtractor_;
  std::shared_ptr<const language::LanguageIdentifier> languageIdentifier_;
  std::mutex requestMu_;
  genericBatchBlockTranslator genericBlocks_;
};

// Turn the server's answers into text or into the errors above.
base::Result<translation::TranslateResult> ParseChatResponse(int status, std::string_view body);
base::Result<translation::TranslateResult> ParseRawCompletionResponse(int status,
                                                                      std::string_view body);

// The generic profile's prompt, and the TranslateGemma turn prompt.
std::string buildGenericPrompt(const translation::TranslateRequest& request);
base::Result<std::string> renderTranslateGemmaCanonicalPrompt(std::string_view source,
                                                              std::string_view target,
                                                              std::string_view text);
// A ContextOverflowError when the status and message say the context was exceeded.
std::optional<base::Error> parseContextOverflowError(int status, const std::string& message);

}  // namespace quorvanta::localmodel
