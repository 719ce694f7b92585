/*
 * Translates text and pictures, and completes prompts, through the generate endpoint of an Ollama
 * server. Translate checks the request and the token budget, then lets TranslateLongText drive the
 * work through callbacks that lead by way of translateOnce and Complete to generate;
 * TranslateImage calls generate directly. generate holds a mutex for the whole exchange, so a
 * client has one request under way at a time. A completed exchange goes to parseResponse and a
 * failed one to exchangeError, so callers get either cleaned text or a readable error.
 */
#include "ollama/client.h"

#include <chrono>
#include <utility>

#include "base/format.h"
#include "base/http_status.h"
#include "base/json.h"
#include "translation/image.h"
#include "translation/request.h"

namespace quorvanta::ollama {
namespace {

// The keys of an answer that are read: "response" and "error", matched regardless of letter
// case; other keys are ignored.
struct generateResponse {
  std::string Response;
  std::string Error;
};

base::Result<generateResponse> decodeResponse(std::string_view body) {
  QV_ASSIGN_OR_RETURN(const base::Json value, base::Parse(body));
  generateResponse out;
  // A JSON null counts as an answer with both fields empty, so parseResponse decides what that
  // means; any other value that is not an object is a type error.
  if (value.is_null()) {
    return out;
  }
  if (!value.is_object()) {
    return base::TypeError(value, "", "generateResponse");
  }
  for (const auto& [key, field] : value.items()) {
    const std::string name = base::ToLowerASCII(key);
    if (name == "response") {
      QV_RETURN_IF_ERROR(base::DecodeString(field, "generateResponse.response", &out.Response));
    } else if (name == "error") {
      QV_RETURN_IF_ERROR(base::DecodeString(field, "generateResponse.error", &out.Error));
    }
  }
  return out;
}

// Turns the status and body into text or an error. With allowEmpty false, a success whose text is
// empty after cleaning is an error too.
base::Result<std::string> parseResponse(int status, std::string_view body, bool allowEmpty) {
  const bool success = status >= 200 && status <= 299;
  base::Result<generateResponse> decoded = decodeResponse(body);
  if (!decoded.ok()) {
    if (success) {
      return base::Error::Wrap(decoded.error(), "Ollama returned invalid JSON: {}",
                               decoded.error());
    }
    // The decoding error is dropped here because the status tells more than a parse failure of,
    // say, an HTML error page.
    return base::Error::Format("Ollama returned HTTP {} and an invalid response", status);
  }
  if (success) {
    // An error field wins over any text, even with a success status: HTTP 200 with both fields
    // filled fails with the error's message.
    if (!decoded->Error.empty()) {
      return base::Error(decoded->Error);
    }
    std::string text = translation::CleanResult(decoded->Response);
    if (text.empty() && !allowEmpty) {
      return base::Error("Ollama returned an empty translation");
    }
    return text;
  }
  // The message is the first of error, response and the status's standard text that is not blank.
  // It is a view into decoded, which must stay alive until the message is formatted.
  std::string_view message = base::TrimSpace(decoded->Error);
  if (message.empty()) {
    message = base::TrimSpace(decoded->Response);
  }
  if (message.empty()) {
    message = base::HTTPStatusText(status);
  }
  return base::Error::Format("Ollama returned HTTP {}: {}", status, message);
}

// The client's messages for a failed exchange: once the answer has begun it is a failure to
// read it; before, a time-out, the cancellation itself, or an unreachable server.
base::Error exchangeError(const base::Error& err, std::string_view displayedEndpoint) {
  using Reason = httpclient::TransferError::Reason;
  const auto* failed = err.As<httpclient::TransferError>();
  if (failed == nullptr) {
    return base::Error::Wrap(err, "create Ollama request: {}", err);
  }
  // Tested before the reason, so a time-out in the middle of the body is reported as a read
  // failure, not as a server that did not respond.
  if (failed->Answered) {
    return base::Error::Wrap(err, "read Ollama response: {}", err);
  }
  switch (failed->Why) {
    case Reason::kTimedOut:
      return base::Error("Ollama did not respond in time");
    case Reason::kCancelled:
      // Returns the cause itself, unwrapped, so that callers see the cancellation and not an
      // Ollama failure; a cancelled transfer must therefore carry a cause.
      return *err.Cause();
    case Reason::kFailed:
      break;
  }
  return base::Error::Wrap(err, "Ollama is unavailable at {}: {}", displayedEndpoint, err);
}

// Goes by the wording of the message, in lower case and anywhere in it, so the "Ollama returned
// HTTP ..." prefix from parseResponse does not matter.
bool isUnsupportedVisionError(const base::Error& err) {
  const std::string text = base::ToLower(err.Message());
  return text.find("does not support image") != std::string::npos ||
         text.find("image input is not supported") != std::string::npos;
}

}  // namespace

// The address is parsed before construction because the constructor has no way to return an error.
base::Result<std::unique_ptr<Client>> Client::New(const config::OllamaConfig& config,
                                                  int64_t maxInputCharacters) {
  const std::optional<httpclient::Address> address = httpclient::ParseAddress(config.BaseURL);
  if (!address) {
    return base::Error("invalid Ollama address");
  }
  return std::unique_ptr<Client>(new Client(config, maxInputCharacters, *address));
}

// Both endpoints get the same path: generate sends to endpoint_, while error messages show
// displayedEndpoint_.
Client::Client(const config::OllamaConfig& config, int64_t maxInputCharacters,
               const httpclient::Address& address)
    : endpoint_(address.URL + "/api/generate"),
      displayedEndpoint_(address.Displayed + "/api/generate"),
      model_(config.Model),
      keepAlive_(config.KeepAlive),
      numCtx_(config.NumCtx),
      numPredict_(config.NumPredict),
      temperature_(config.Temperature),
      maxInputCharacters_(maxInputCharacters),
      httpClient_(std::chrono::seconds(config.TimeoutSeconds)) {}

// Depends on both settings because Ollama's context window holds the prompt and the generated
// tokens together.
int64_t Client::inputTokenBudget() const {
  return translation::SafeInputTokenBudget(numCtx_, numPredict_);
}

int64_t Client::requestTokenEstimate(std::string_view text) {
  return translation::EstimateJSONStringTokens(text) + ollamaRequestTokenOverhead;
}

translation::RequestFit Client::requestFits(const translation::TranslateRequest& request) const {
  const int64_t estimate = requestTokenEstimate(request.Text);
  // An estimate equal to the budget still fits: with a budget of 3000, 3000 passes and 3001 does
  // not.
  return {estimate <= inputTokenBudget(), estimate};
}

translation::CompletionTokenBudget Client::CompletionBudget() {
  return {inputTokenBudget(), numPredict_, ollamaRequestTokenOverhead, "ollama.numCtx", numCtx_};
}

// Says yes whatever the model; a model that takes no pictures shows itself only when
// TranslateImage gets the server's error.
translation::ImageCapability Client::ImageCapability() { return {true, ""}; }

base::Result<translation::TranslateResult> Client::Translate(
    const base::Context& ctx, const translation::TranslateRequest& request) {
  QV_RETURN_IF_ERROR(translation::ValidateRequest(request, maxInputCharacters_));
  // The estimate for an empty text is what every request costs before its first character. If it
  // were 200 and minimumLineTokens 50, a budget of 250 would pass and 249 would be refused.
  const int64_t overhead = requestTokenEstimate("");
  const int64_t budget = inputTokenBudget();
  // With less room the text would be cut into scraps of a few characters, one request each.
  if (budget < overhead + translation::minimumLineTokens) {
    return translation::ContextTooSmall("ollama.numCtx", numCtx_, budget,
                                        overhead + translation::minimumLineTokens);
  }
  translation::LongTextOptions options;
  // The callbacks capture this, which is sound because options is local and used for this one
  // call.
  options.RequestFits = [this](const base::Context&, const translation::TranslateRequest& piece)
      -> base::Result<translation::RequestFit> { return requestFits(piece); };
  options.TranslateOnce = [this](const base::Context& c,
                                 const translation::TranslateRequest& piece) {
    return translateOnce(c, piece);
  };
  // A server error never means that the text was too long: it ends the translation.
  options.SuggestedChunkSize = [budget, overhead](std::string_view text, int64_t tokens) {
    return translation::SuggestedChunkRunes(text, tokens, budget, overhead);
  };
  // The mutex is taken anew for each piece, so another caller's request may run between two pieces
  // of a long text.
  QV_ASSIGN_OR_RETURN(std::string text, translation::TranslateLongText(ctx, request, options));
  translation::TranslateResult result;
  result.Text = std::move(text);
  return result;
}

base::Result<std::string> Client::translateOnce(const base::Context& ctx,
                                                const translation::TranslateRequest& request) {
  QV_ASSIGN_OR_RETURN(const std::string prompt,
                      translation::BuildPrompt(request.Text, request.Source, request.Target));
  return Complete(ctx, prompt);
}

// Refuses a blank prompt before any request is made, and treats an empty answer as an error.
base::Result<std::string> Client::Complete(const base::Context& ctx, const std::string& prompt) {
  if (base::TrimSpace(prompt).empty()) {
    return base::Error("model prompt is empty");
  }
  return generate(ctx, prompt, {}, false);
}

base::Result<translation::ImageTranslateResult> Client::TranslateImage(
    const base::Context& ctx, const translation::ImageTranslateRequest& request) {
  QV_ASSIGN_OR_RETURN(translation::ValidatedImage image,
                      translation::ValidateImageRequest(request));
  QV_ASSIGN_OR_RETURN(const std::string prompt,
                      translation::BuildImagePrompt(request.Source, request.Target));
  std::vector<std::string> images;
  // The base64 data is moved out, so image.DataBase64 must not be read after this.
  images.push_back(std::move(image.DataBase64));
  // Empty answers are allowed here, unlike for text, since a picture may hold nothing to
  // translate.
  base::Result<std::string> text = generate(ctx, prompt, images, true);
  if (!text.ok()) {
    if (isUnsupportedVisionError(text.error())) {
      return base::Error::Wrap(text.error(),
                               "the configured Ollama model {} does not support image input: {}",
                               base::Quote(model_), text.error());
    }
    // Other errors, cancellation included, pass through unchanged.
    return text.error();
  }
  translation::ImageTranslateResult result;
  result.Text = translation::NormalizeImageTranslation(*text);
  return result;
}

base::Result<std::string> Client::generate(const base::Context& ctx, const std::string& prompt,
                                           const std::vector<std::string>& images,
                                           bool allowEmpty) {
  // Held until the answer has been parsed. The mutex is not recursive, so nothing called from here
  // may enter generate again.
  const std::lock_guard<std::mutex> lock(requestMu_);
  base::Json request = base::Json::object();
  request["model"] = model_;
  request["prompt"] = prompt;
  if (!images.empty()) {
    request["images"] = images;
  }
  // Without this Ollama sends a series of JSON objects, while decodeResponse parses the body as a
  // single value.
  request["stream"] = false;
  // Left out when empty, so that the server's own default applies.
  if (!keepAlive_.empty()) {
    request["keep_alive"] = keepAlive_;
  }
  // num_ctx and num_predict are the same values that inputTokenBudget uses; sending others would
  // make the fit checks meaningless.
  request["options"] = {
      {"temperature", temperature_}, {"num_ctx", numCtx_}, {"num_predict", numPredict_}};
  const std::string body = base::Write(request);
  base::Result<httpclient::Response> answer = httpClient_.Send(
      ctx, {endpoint_, true, body, {"Content-Type: application/json"}, maxResponseBytes});
  if (!answer.ok()) {
    return exchangeError(answer.error(), displayedEndpoint_);
  }
  return parseResponse(answer->Status, answer->Body, allowEmpty);
}

}  // namespace quorvanta::ollama
