// The HTTP side of the Ollama client over libcurl: the server address checked and written in
// its normal form (with a form that hides any user name and password), and one POST exchange
// at a time that ends early when the caller's context ends, with an overall time-out and a cap
// on the answer read.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace quorvanta::ollama {

// A checked server address.
struct ServerAddress {
  std::string URL;        // normal form, credentials included, without a trailing "/"
  std::string Displayed;  // the same with the user name and password replaced by "xxxxx"
};

// Parses an http or https address with a host and without query or fragment; surrounding
// white space and trailing slashes are dropped. Fails with "invalid Ollama address".
base::Result<ServerAddress> ParseServerAddress(std::string_view text);

struct HttpAnswer {
  int Status = 0;
  std::string Body;  // at most the read limit; whatever follows is not read
};

class HttpClient {
 public:
  // timeout covers connecting, sending and reading the whole answer; zero means none.
  static base::Result<std::unique_ptr<HttpClient>> New(std::chrono::seconds timeout);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // POSTs a JSON body to url. Failures: "Ollama did not respond in time" (the time-out or the
  // caller's deadline passed before the answer's head), the context's cancellation error,
  // "read Ollama response: %w" (the answer broke off, timed out or was cancelled after its
  // head),
  // "Ollama is unavailable at %s: %w" (with displayed_url), "create Ollama request: %w".
  // Not safe for concurrent use.
  base::Result<HttpAnswer> Post(const base::Context& ctx, const std::string& url,
                                std::string_view displayed_url, const std::string& body,
                                size_t read_limit);

 private:
  struct Multi;
  HttpClient(std::shared_ptr<Multi> multi, std::chrono::seconds timeout);

  std::shared_ptr<Multi> multi_;
  std::chrono::seconds timeout_;
};

}  // namespace quorvanta::ollama
