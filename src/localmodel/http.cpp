/*
 * Runs one blocking HTTP exchange at a time on a curl handle that the client owns from constructor
 * to destructor. Send sets up the request and gives curl a Transfer from its own stack; during
 * curl_easy_perform, OnData fills the response body through it and OnProgress watches the context.
 * Send then sorts curl's result code into a response or an error.
 */
#include "localmodel/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace quorvanta::localmodel {
namespace {

struct Transfer {
  const base::Context* ctx;
  std::string* body;
  size_t limit;
  bool tooLarge = false;
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // One byte past the limit is kept, which tells an overlong body from one of exactly the limit.
  // With limit 10 and 8 bytes held, room is 11 - 8 = 3, so a chunk of 5 adds 3 and the size
  // becomes 11.
  const size_t room = t->limit + 1 - std::min(t->body->size(), t->limit + 1);
  t->body->append(data, std::min(n, room));
  if (t->body->size() > t->limit) {
    t->tooLarge = true;
    return 0;  // stop reading: the answer is refused anyway
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero result makes curl abort the transfer; Send then finds the context's error.
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

}  // namespace

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  handle_ = curl_easy_init();
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

base::Result<HttpResponse> HttpClient::Send(const base::Context& ctx, const std::string& url,
                                            bool post, std::string_view body,
                                            const std::string& bearer, size_t bodyLimit) {
  if (auto err = ctx.Err()) {
    return *err;
  }
  CURL* curl = static_cast<CURL*>(handle_);
  if (curl == nullptr) {
    return base::Error("create HTTP client: curl_easy_init failed");
  }
  auto timeout = timeout_;
  if (auto deadline = ctx.Deadline()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now());
    // Curl takes 0 as no time-out at all, so a deadline already passed becomes 1 ms. With a
    // time-out of 2000 ms and 300 ms left, 300 is used.
    timeout = std::max(std::chrono::milliseconds(1), std::min(timeout, left));
  }
  HttpResponse response;
  Transfer transfer{&ctx, &response.Body, bodyLimit};
  curl_slist* headers = nullptr;
  const std::string auth = "Authorization: Bearer " + bearer;
  headers = curl_slist_append(headers, auth.c_str());
  if (post) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
  }
  headers = curl_slist_append(headers, "Expect:");

  // Clears the options of the previous exchange but keeps the open connection for reuse.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // Curl calls OnProgress only when this is switched off.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  if (post) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // Curl does not copy these bytes, so body must outlive the perform call; the size is set apart
    // because a string_view need not end in a null.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response.Status = static_cast<int>(status);
  response.TooLarge = transfer.tooLarge;
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && transfer.tooLarge)) {
    return response;
  }
  // Checked before the time-out code, because the context's deadline may be what shortened the
  // time-out.
  if (auto err = ctx.Err()) {
    return *err;
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return base::Error::OfKind(kHttpTimeout,
                               fmt::format("{} {}: timed out", post ? "Post" : "Get", url));
  }
  if (status != 0) {
    return base::Error::OfKind(kHttpBodyRead, curl_easy_strerror(rc));
  }
  return base::Error::Format("{} {}: {}", post ? "Post" : "Get", url, curl_easy_strerror(rc));
}

}  // namespace quorvanta::localmodel
