// A small blocking HTTP client over libcurl for the loopback model server: one connection that
// is kept alive between exchanges, an overall time-out per exchange, a cap on the body read,
// and cancellation through the caller's context.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace quorvanta::localmodel {

// The exchange did not finish within the client's time-out.
inline constexpr base::ErrorKind kHttpTimeout{"http time-out"};
// The answer's head arrived, but reading its body failed.
inline constexpr base::ErrorKind kHttpBodyRead{"http body read"};

struct HttpResponse {
  int Status = 0;
  std::string Body;       // at most the limit + 1 bytes
  bool TooLarge = false;  // the body went past the limit; Body is cut there
};

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // GET when body is empty and post is false, else POST with a JSON body. Fails with the
  // context's error when it ends first, with kHttpTimeout after the time-out, and with the
  // transport's message otherwise. Not safe for concurrent use.
  base::Result<HttpResponse> Send(const base::Context& ctx, const std::string& url, bool post,
                                  std::string_view body, const std::string& bearer,
                                  size_t bodyLimit);

 private:
  void* handle_;
  std::chrono::milliseconds timeout_;
};

}  // namespace quorvanta::localmodel
