// The one HTTP client of the program, over libcurl: server addresses checked and written in
// their normal form, and blocking exchanges with an overall time-out, a cap on the answer read,
// connections kept for the next exchange, and cancellation through the caller's context, which
// ends a waiting exchange at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace quorvanta::httpclient {

// A checked server address.
struct Address {
  std::string URL;        // normal form, credentials included, without a trailing "/"
  std::string Displayed;  // the same with any user name and password replaced by "xxxxx"
};

// An http or https address with a host and without query or fragment; surrounding white space
// and trailing slashes are dropped, and a path may hold spaces (sent percent-encoded). Nothing
// for any other text, for a text with control characters, and for one whose normal form would
// not read back as itself: the normal form of a normal form is always that form.
std::optional<Address> ParseAddress(std::string_view text);

// Why an exchange failed, and whether the answer had begun.
struct TransferError {
  static constexpr base::ErrorKind kKind{"TransferError"};
  enum class Reason {
    kCancelled,  // the context was cancelled; the error wraps the context's error
    kTimedOut,   // the time-out or the context's deadline passed; wraps the deadline error
    kFailed,     // the connection or the transfer failed; the message is libcurl's
  };
  Reason Why = Reason::kFailed;
  bool Answered = false;  // the answer's status line and headers had arrived
};

struct Request {
  std::string URL;
  bool Post = false;                 // POST with Body, else GET
  std::string_view Body;             // must stay valid during Send
  std::vector<std::string> Headers;  // "Name: value"; no Accept or Expect header is sent
  size_t BodyLimit = 0;              // the most bytes of the answer that are read
};

struct Response {
  int Status = 0;
  std::string Body;       // at most the limit
  bool TooLarge = false;  // more followed; reading stopped at the limit
};

class Client {
 public:
  // timeout covers connecting, sending and reading the whole answer; zero means none.
  explicit Client(std::chrono::milliseconds timeout);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // One exchange. Failures of the transfer are TransferErrors; a request that cannot be made
  // fails with libcurl's reason. Not safe for concurrent use.
  base::Result<Response> Send(const base::Context& ctx, const Request& request);

 private:
  struct Multi;
  std::shared_ptr<Multi> multi_;
  std::chrono::milliseconds timeout_;
};

}  // namespace quorvanta::httpclient
