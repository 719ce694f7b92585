#include "httpclient/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "base/format.h"

namespace quorvanta::httpclient {
namespace {

using CurlURL = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

void globalInit() {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One part of a parsed address; nullopt when the address has none.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) {
    return std::nullopt;
  }
  std::string out(value);
  curl_free(value);
  return out;
}

// The whole address in normal form, without trailing slashes: neither the "/" that stands for
// an empty path nor those that removing dot segments leaves ("/a/.." is "/"), which a second
// reading would drop.
std::optional<std::string> wholeURL(CURLU* url) {
  std::optional<std::string> whole = urlPart(url, CURLUPART_URL);
  while (whole && !whole->empty() && whole->back() == '/') {
    whole->pop_back();
  }
  return whole;
}

// C0 and C1 control characters and DEL, which no part of an address may hold: libcurl reads
// the text only up to a NUL.
bool hasControl(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(text, pos, &size);
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F)) {
      return true;
    }
    pos += size;
  }
  return false;
}

// A host of letters, digits, the characters URLs allow in one, and printable non-ASCII
// characters (no Unicode white space, which trimming would take off the end of a normal form).
bool validHost(std::string_view host) {
  for (size_t pos = 0; pos < host.size();) {
    const char c = host[pos];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (!base::IsASCIILetter(c) && !base::IsASCIIDigit(c) &&
          std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(c) == std::string_view::npos) {
        return false;
      }
      ++pos;
      continue;
    }
    if (!base::ValidRuneAt(host, pos)) {
      return false;
    }
    size_t size = 0;
    if (!base::IsPrintable(base::DecodeRune(host, pos, &size))) {
      return false;
    }
    pos += size;
  }
  return !host.empty();
}

// What one exchange shares with libcurl's callbacks.
struct transfer {
  CURL* easy = nullptr;
  std::string* body = nullptr;
  size_t limit = 0;
  bool tooLarge = false;  // the answer went past the limit and was cut there
  bool answered = false;  // the answer's status line and headers have arrived
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  const size_t n = size * count;
  const size_t room = t->limit - std::min(t->body->size(), t->limit);
  if (n > room) {
    t->body->append(data, room);
    t->tooLarge = true;
    return 0;  // stop reading: the rest is not wanted
  }
  t->body->append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->answered = status >= 200;  // interim 1xx answers are followed by the real one
  }
  return size * count;
}

base::Error transferError(TransferError::Reason why, bool answered, std::string message,
                          const std::optional<base::Error>& cause) {
  if (cause) {
    return base::Error::Typed(TransferError{why, answered}, std::move(message), *cause);
  }
  return base::Error::Typed(TransferError{why, answered}, std::move(message));
}

base::Error timedOut(bool answered) {
  const base::Error cause = base::DeadlineExceededError();
  return transferError(TransferError::Reason::kTimedOut, answered, cause.Message(), cause);
}

base::Error createFailed(std::string_view reason) { return base::Error(std::string(reason)); }

}  // namespace

namespace {

std::optional<Address> parseOnce(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (hasControl(s)) {
    return std::nullopt;
  }
  while (!s.empty() && s.back() == '/') {
    s.remove_suffix(1);
  }
  // The scheme must be followed by an authority: "http:/host" and "http:///path" have no host.
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.substr(colon + 1, 2) != "//" ||
      s.substr(colon + 3, 1) == "/") {
    return std::nullopt;
  }
  const std::string scheme = base::ToLowerASCII(s.substr(0, colon));
  if (scheme != "http" && scheme != "https") {
    return std::nullopt;
  }
  CurlURL url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(s).c_str(),
                           CURLU_ALLOW_SPACE | CURLU_URLENCODE) != CURLUE_OK) {
    return std::nullopt;
  }
  const std::optional<std::string> host = urlPart(url.get(), CURLUPART_HOST, CURLU_URLDECODE);
  const std::optional<std::string> query = urlPart(url.get(), CURLUPART_QUERY);
  const std::optional<std::string> fragment = urlPart(url.get(), CURLUPART_FRAGMENT);
  const std::optional<std::string> user = urlPart(url.get(), CURLUPART_USER);
  const std::optional<std::string> password = urlPart(url.get(), CURLUPART_PASSWORD);
  const auto hasSpace = [](const std::optional<std::string>& part) {
    return part && part->find(' ') != std::string::npos;
  };
  if (!host || !validHost(*host) || (query && !query->empty()) ||
      (fragment && !fragment->empty()) || hasSpace(user) || hasSpace(password)) {
    return std::nullopt;
  }
  std::optional<std::string> whole = wholeURL(url.get());
  if (!whole) {
    return std::nullopt;
  }
  Address address{*whole, *whole};
  if (user || password) {
    CurlURL shown(curl_url_dup(url.get()), curl_url_cleanup);
    if (!shown || curl_url_set(shown.get(), CURLUPART_USER, "xxxxx", 0) != CURLUE_OK ||
        curl_url_set(shown.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK) {
      return std::nullopt;
    }
    std::optional<std::string> displayed = wholeURL(shown.get());
    if (!displayed) {
      return std::nullopt;
    }
    address.Displayed = std::move(*displayed);
  }
  return address;
}

}  // namespace

std::optional<Address> ParseAddress(std::string_view text) {
  std::optional<Address> address = parseOnce(text);
  // The normal form must read back as itself; one that would read as another address (another
  // host, another path) is refused.
  if (!address) {
    return std::nullopt;
  }
  const std::optional<Address> again = parseOnce(address->URL);
  if (!again || again->URL != address->URL) {
    return std::nullopt;
  }
  return address;
}

// The multi handle keeps the connections between exchanges; a cancellation wakes its wait.
struct Client::Multi {
  CURLM* handle = nullptr;
  Multi() : handle(curl_multi_init()) {}
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;
  ~Multi() { curl_multi_cleanup(handle); }
};

Client::Client(std::chrono::milliseconds timeout) : timeout_(timeout) {
  globalInit();
  multi_ = std::make_shared<Multi>();
}

Client::~Client() = default;

base::Result<Response> Client::Send(const base::Context& ctx, const Request& request) {
  if (std::optional<base::Error> err = ctx.Err()) {
    return err->Is(base::kDeadlineExceeded)
               ? timedOut(false)
               : transferError(TransferError::Reason::kCancelled, false, err->Message(), err);
  }
  if (multi_->handle == nullptr) {
    return createFailed("curl_multi_init failed");
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) {
    return createFailed("curl_easy_init failed");
  }
  curl_slist* list = nullptr;
  std::vector<std::string> headers = request.Headers;
  headers.emplace_back("Accept:");
  headers.emplace_back("Expect:");
  for (const std::string& header : headers) {
    curl_slist* longer = curl_slist_append(list, header.c_str());
    if (longer == nullptr) {
      curl_slist_free_all(list);
      return createFailed("out of memory");
    }
    list = longer;
  }
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(
      list, curl_slist_free_all);

  auto timeout = std::max(std::chrono::milliseconds(0), timeout_);
  const std::optional<base::Clock::time_point> deadline = ctx.Deadline();
  if (deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now());
    const auto capped = std::max(std::chrono::milliseconds(1), left);
    timeout = timeout.count() > 0 ? std::min(timeout, capped) : capped;
  }

  Response response;
  transfer t{easy.get(), &response.Body, request.BodyLimit};
  std::array<char, CURL_ERROR_SIZE> error_text{};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // servers are always reached directly
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
  if (request.Post) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.Body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text.data());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));

  CURLM* multi = multi_->handle;
  if (CURLMcode added = curl_multi_add_handle(multi, e); added != CURLM_OK) {
    return createFailed(curl_multi_strerror(added));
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
    if (result || ctx.Done()) {
      break;
    }
    auto wait = std::chrono::milliseconds(1000);
    if (deadline) {
      wait = std::clamp(
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now()) +
              std::chrono::milliseconds(1),
          std::chrono::milliseconds(0), wait);
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  ctx.Unregister(wake);
  curl_multi_remove_handle(multi, e);

  if (result && (*result == CURLE_OK || (*result == CURLE_WRITE_ERROR && t.tooLarge))) {
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    response.Status = static_cast<int>(status);
    response.TooLarge = t.tooLarge;
    return response;
  }
  const std::optional<base::Error> ended = ctx.Err();
  if ((result && *result == CURLE_OPERATION_TIMEDOUT) ||
      (ended && ended->Is(base::kDeadlineExceeded))) {
    return timedOut(t.answered);
  }
  if (ended) {
    return transferError(TransferError::Reason::kCancelled, t.answered, ended->Message(), ended);
  }
  if (failure.empty()) {
    failure = error_text[0] != '\0' ? std::string(error_text.data()) : curl_easy_strerror(*result);
  }
  return transferError(TransferError::Reason::kFailed, t.answered, failure, std::nullopt);
}

}  // namespace quorvanta::httpclient
