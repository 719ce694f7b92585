/*
 * Checks server addresses with libcurl's URL parser and runs one POST at a time on a multi handle
 * that lives as long as the client. Post sets up a fresh easy handle, then alternates
 * curl_multi_perform and curl_multi_poll until the transfer has a result, the context ends or
 * libcurl fails. OnBody and OnHeader run inside curl_multi_perform and write to a Transfer on
 * Post's stack, so the easy handle has to leave the multi handle before Post returns. Whether the
 * answer's headers had arrived decides which error a failed exchange becomes.
 */
#include "ollama/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "base/format.h"

namespace quorvanta::ollama {
namespace {

using CurlURL = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// One part of a parsed address; nullopt when the address has none.
std::optional<std::string> URLPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) {
    return std::nullopt;
  }
  // libcurl allocates the part, so it is copied and then given back with curl_free.
  std::string out(value);
  curl_free(value);
  return out;
}

// The whole address in normal form, without the "/" that stands for an empty path.
std::optional<std::string> WholeURL(CURLU* url) {
  std::optional<std::string> whole = URLPart(url, CURLUPART_URL);
  if (whole && !whole->empty() && whole->back() == '/') {
    whole->pop_back();
  }
  return whole;
}

// What one exchange shares with libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  std::string* body = nullptr;
  size_t limit = 0;
  bool truncated = false;    // the answer went past the limit and was cut there
  bool headersDone = false;  // the answer's status line and headers have arrived
};

// Any return value other than n makes libcurl end the transfer with CURLE_WRITE_ERROR; Post tells
// a deliberate cut from a real failure by the truncated flag. With a limit of 10 and 8 bytes held,
// a block of 5 adds 2 bytes and sets the flag, while a block of 2 fills the body exactly and does
// not.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The min keeps the unsigned subtraction from wrapping.
  const size_t room = t->limit - std::min(t->body->size(), t->limit);
  if (n > room) {
    t->body->append(data, room);
    t->truncated = true;
    return 0;  // stop reading: the rest is not wanted
  }
  t->body->append(data, n);
  return n;
}

// libcurl passes one header line per call, and a blank line closes each header block. After a 100
// block the flag stays false; the blank line of the following 200 block sets it.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->headersDone = status >= 200;  // interim 1xx answers are followed by the real one
  }
  return size * count;
}

// After the headers, the deadline error is wrapped as the cause even when libcurl's own time-out
// fired, so both kinds of time-out look alike to the caller.
base::Error TimedOut(bool headersDone) {
  if (headersDone) {
    const base::Error cause = base::DeadlineExceededError();
    return base::Error::Wrap(cause, "read Ollama response: {}", cause);
  }
  return base::Error("Ollama did not respond in time");
}

base::Error CreateFailed(std::string_view reason) {
  const base::Error cause{std::string(reason)};
  return base::Error::Wrap(cause, "create Ollama request: {}", cause);
}

}  // namespace

base::Result<ServerAddress> ParseServerAddress(std::string_view text) {
  const base::Error invalid("invalid Ollama address");
  std::string_view s = base::TrimSpace(text);
  while (!s.empty() && s.back() == '/') {
    s.remove_suffix(1);
  }
  // The scheme must be followed by an authority: "http:/host" and "http:///path" have no host.
  const size_t colon = s.find(':');
  // The second substr is reached only when "//" was found, so its start cannot lie past the end.
  // "localhost:11434" is refused because "11" follows its colon.
  if (colon == std::string_view::npos || s.substr(colon + 1, 2) != "//" ||
      s.substr(colon + 3, 1) == "/") {
    return invalid;
  }
  // libcurl's parser would also take other schemes it supports, such as ftp.
  const std::string scheme = base::ToLowerASCII(s.substr(0, colon));
  if (scheme != "http" && scheme != "https") {
    return invalid;
  }
  // A path may hold spaces and other characters outside the URL syntax: they are sent
  // percent-encoded.
  CurlURL url(curl_url(), curl_url_cleanup);
  // The view need not end in a null character, hence the temporary string; libcurl keeps its own
  // copy.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(s).c_str(),
                           CURLU_ALLOW_SPACE | CURLU_URLENCODE) != CURLUE_OK) {
    return invalid;
  }
  const std::optional<std::string> host = URLPart(url.get(), CURLUPART_HOST);
  const std::optional<std::string> query = URLPart(url.get(), CURLUPART_QUERY);
  const std::optional<std::string> fragment = URLPart(url.get(), CURLUPART_FRAGMENT);
  const std::optional<std::string> user = URLPart(url.get(), CURLUPART_USER);
  const std::optional<std::string> password = URLPart(url.get(), CURLUPART_PASSWORD);
  // CURLU_ALLOW_SPACE holds for the whole address, so spaces in the credentials have to be refused
  // separately. Parts are read without decoding: a literal space is found, "%20" passes.
  const auto hasSpace = [](const std::optional<std::string>& part) {
    return part && part->find(' ') != std::string::npos;
  };
  if (!host || host->empty() || (query && !query->empty()) || (fragment && !fragment->empty()) ||
      hasSpace(user) || hasSpace(password)) {
    return invalid;
  }
  std::optional<std::string> whole = WholeURL(url.get());
  if (!whole) {
    return invalid;
  }
  ServerAddress address{*whole, *whole};
  if (user || password) {
    CurlURL shown(curl_url_dup(url.get()), curl_url_cleanup);
    if (!shown || curl_url_set(shown.get(), CURLUPART_USER, "xxxxx", 0) != CURLUE_OK ||
        curl_url_set(shown.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK) {
      return invalid;
    }
    std::optional<std::string> displayed = WholeURL(shown.get());
    if (!displayed) {
      return invalid;
    }
    address.Displayed = std::move(*displayed);
  }
  return address;
}

// Owned through a shared_ptr so that a cancellation callback can keep the handle alive too. The
// multi handle also holds libcurl's connection cache, which lets a later Post reuse a connection.
struct HttpClient::Multi {
  CURLM* handle = nullptr;
  Multi() : handle(curl_multi_init()) {}
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;
  ~Multi() { curl_multi_cleanup(handle); }
};

base::Result<std::unique_ptr<HttpClient>> HttpClient::New(std::chrono::seconds timeout) {
  // curl_global_init has to come before the handles are made; call_once also covers clients
  // created from several threads.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto multi = std::make_shared<Multi>();
  if (multi->handle == nullptr) {
    return base::Error("create Ollama HTTP client: curl_multi_init failed");
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(multi), timeout));
}

HttpClient::HttpClient(std::shared_ptr<Multi> multi, std::chrono::seconds timeout)
    : multi_(std::move(multi)), timeout_(timeout) {}

HttpClient::~HttpClient() = default;

base::Result<HttpAnswer> HttpClient::Post(const base::Context& ctx, const std::string& url,
                                          std::string_view displayed_url, const std::string& body,
                                          size_t read_limit) {
  // A context that has already ended stops the call before anything is sent.
  if (std::optional<base::Error> err = ctx.Err()) {
    return err->Is(base::kDeadlineExceeded) ? TimedOut(false) : *err;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) {
    return CreateFailed("curl_easy_init failed");
  }
  // Only the content type is sent; libcurl's own Accept and Expect headers are left out.
  curl_slist* list = nullptr;
  for (const char* header : {"Content-Type: application/json", "Accept:", "Expect:"}) {
    // On failure curl_slist_append returns null and leaves the old list allocated; assigning
    // straight to list would lose the pointer that must be freed.
    curl_slist* longer = curl_slist_append(list, header);
    if (longer == nullptr) {
      curl_slist_free_all(list);
      return CreateFailed("out of memory");
    }
    list = longer;
  }
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list,
                                                                            curl_slist_free_all);

  // A negative time-out becomes 0, which libcurl reads as no limit.
  auto timeout = std::max(std::chrono::milliseconds(0),
                          std::chrono::duration_cast<std::chrono::milliseconds>(timeout_));
  const std::optional<base::Clock::time_point> deadline = ctx.Deadline();
  if (deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now());
    // At least 1 ms, because a passed deadline would otherwise give 0 and lift the limit. A 30 s
    // time-out with 5 s left gives 5000 ms; no time-out with 5 s left gives 5000 ms as well.
    const auto capped = std::max(std::chrono::milliseconds(1), left);
    timeout = timeout.count() > 0 ? std::min(timeout, capped) : capped;
  }

  HttpAnswer answer;
  Transfer transfer{easy.get(), &answer.Body, read_limit};
  std::array<char, CURL_ERROR_SIZE> error_text{};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals, which do not suit a program with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // the server is always reached directly
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // libcurl does not copy these bytes, so body must stay unchanged until the transfer is over. The
  // explicit size lets it contain null characters.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text.data());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));

  CURLM* multi = multi_->handle;
  if (CURLMcode added = curl_multi_add_handle(multi, e); added != CURLM_OK) {
    return CreateFailed(curl_multi_strerror(added));
  }
  // A cancellation wakes the wait below at once; a deadline ends the wait by its time-out.
  const uint64_t wake = ctx.OnCancel([keep = multi_] { curl_multi_wakeup(keep->handle); });
  std::optional<CURLcode> result;
  std::string failure;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      failure = curl_multi_strerror(mc);
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        result = msg->data.result;
      }
    }
    // The messages are read first, so an exchange that finished just as the context ended still
    // counts as finished.
    if (result || ctx.Done()) {
      break;
    }
    auto wait = std::chrono::milliseconds(1000);
    if (deadline) {
      // The cast drops fractions of a millisecond; without the extra 1, the last part of a
      // millisecond would be spent polling with no wait. 250.7 ms left gives 251, and a deadline 5
      // ms past gives -4, raised to 0.
      wait = std::clamp(
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now()) +
              std::chrono::milliseconds(1),
          std::chrono::milliseconds(0), wait);
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  ctx.Unregister(wake);
  // Removing the handle stops an unfinished transfer, so no callback can reach transfer or answer
  // afterwards.
  curl_multi_remove_handle(multi, e);

  // An answer cut at the limit is a success. HTTP error statuses such as 404 or 500 are too: they
  // are returned in Status, not as errors.
  if (result && (*result == CURLE_OK || (*result == CURLE_WRITE_ERROR && transfer.truncated))) {
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    answer.Status = static_cast<int>(status);
    return answer;
  }
  const std::optional<base::Error> ended = ctx.Err();
  if ((result && *result == CURLE_OPERATION_TIMEDOUT) ||
      (ended && ended->Is(base::kDeadlineExceeded))) {
    return TimedOut(transfer.headersDone);
  }
  // Neither the context nor a multi call ended the loop in this case, so result holds a value. The
  // error buffer stays empty when libcurl has no detail to give.
  if (failure.empty() && !ended) {
    failure = error_text[0] != '\0' ? std::string(error_text.data()) : curl_easy_strerror(*result);
  }
  // A cancellation stays recognisable; once the answer has begun it is a failure to read it.
  const base::Error cause = ended ? *ended : base::Error(failure);
  if (transfer.headersDone) {
    return base::Error::Wrap(cause, "read Ollama response: {}", cause);
  }
  // A cancellation before the headers says nothing about the server, so it is returned as it is.
  if (ended) {
    return cause;
  }
  return base::Error::Wrap(cause, "Ollama is unavailable at {}: {}", displayed_url, cause);
}

}  // namespace quorvanta::ollama
