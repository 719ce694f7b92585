/*
 * Checks that server addresses settle into one normal form, and that blocking exchanges succeed,
 * stop at their limit or fail for the right reason against a real HTTP server on the loopback
 * interface. The server listens on its own thread; its handlers record each request under one
 * mutex and signal one condition variable, through which a test learns how far an exchange has
 * come before cancelling it. Handlers that hold back their answer stay parked until the server is
 * released, so release has to come before stopping and joining.
 */
#include "httpclient/client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/format.h"

namespace quorvanta::httpclient {
namespace {

// A server on 127.0.0.1 whose "/slow" answers only when released (or when it goes away).
class Server {
 public:
  // Routes are registered before the listening thread starts, and the constructor returns only
  // when the server runs, so a test can send right away. Handlers run on the library's threads,
  // which is why they touch shared state only under mu_.
  Server() {
    server_.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      Note(req);
      res.set_content("hello " + req.get_header_value("Authorization"), "text/plain");
    });
    server_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      Note(req);
      res.status = 201;
      res.set_content(req.body, "application/json");
    });
    server_.Get("/slow", [this](const httplib::Request& req, httplib::Response& res) {
      Note(req);
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    // The head and a first part of the body, then nothing until released.
    server_.Get("/stall", [this](const httplib::Request& req, httplib::Response& res) {
      Note(req);
      res.set_chunked_content_provider("text/plain",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         // The provider is called again with the number of body
                                         // bytes written so far: offset 0 sends the four bytes,
                                         // and the next call, with offset 4, waits.
                                         if (offset == 0) {
                                           sink.write("part", 4);
                                           {
                                             // Counted only after the write, so whoever sees the
                                             // new number knows that the head and "part" have gone
                                             // out.
                                             std::lock_guard<std::mutex> lock(mu_);
                                             ++heads_;
                                           }
                                           cv_.notify_all();
                                           return true;
                                         }
                                         std::unique_lock<std::mutex> lock(mu_);
                                         cv_.wait(lock, [this] { return released_; });
                                         return false;
                                       });
    });
    // Binding here, before the thread starts, fixes port_ for URL(); the system picks a free one.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() in the destructor needs a running loop to end, even if the test finishes at once.
    while (!server_.is_running()) {
      std::this_thread::yield();
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    // Parked handlers would otherwise never return, and the join below would wait for them. The
    // join in turn keeps the listening thread from using members that are being destroyed.
    Release();
    server_.stop();
    thread_.join();
  }

  [[nodiscard]] std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // The numbers of requests seen and of stalled answers whose head was sent.
  std::pair<size_t, size_t> Counts() {
    std::lock_guard<std::mutex> lock(mu_);
    return {requests_, heads_};
  }
  void WaitFor(std::pair<size_t, size_t> counts) {
    std::unique_lock<std::mutex> lock(mu_);
    // The counts are totals since the server began, and there is no time limit: a caller asks for
    // what it saw earlier plus what it expects.
    cv_.wait(lock, [&] { return requests_ >= counts.first && heads_ >= counts.second; });
  }
  std::set<int> Ports() {
    std::lock_guard<std::mutex> lock(mu_);
    return ports_;
  }
  std::vector<httplib::Headers> Headers() {
    std::lock_guard<std::mutex> lock(mu_);
    return headers_;
  }

 private:
  // Handlers call this first, before any wait, so a request counts as seen even while its answer
  // is held back.
  void Note(const httplib::Request& req) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++requests_;
      // The port at the client's end: requests over a kept connection repeat it and the set does
      // not grow.
      ports_.insert(req.remote_port);
      headers_.push_back(req.headers);
    }
    cv_.notify_all();
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards the flag, the counters, the ports and the headers below; a change to the flag or a
  // counter is followed by a notification on cv_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  size_t requests_ = 0;
  size_t heads_ = 0;
  std::set<int> ports_;
  std::vector<httplib::Headers> headers_;
};

using namespace std::string_literals;

// Every accepted address has a normal form that reads back as itself and holds no control
// character.
void expectStable(const std::string& text) {
  const std::optional<Address> address = ParseAddress(text);
  if (!address) {
    return;
  }
  const std::optional<Address> again = ParseAddress(address->URL);
  ASSERT_TRUE(again.has_value()) << base::Quote(text) << " -> " << base::Quote(address->URL);
  EXPECT_EQ(again->URL, address->URL) << base::Quote(text);
  EXPECT_EQ(again->Displayed, address->Displayed) << base::Quote(text);
  for (const char c : address->URL) {
    // Without the cast a signed char would make the bytes of UTF-8 letters, such as the two of ü,
    // negative and so smaller than 0x20.
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << base::Quote(text);
  }
}

TEST(AddressTest, NormalFormsReadBackAsThemselves) {
  struct Case {
    std::string text;
    std::optional<std::string> url;  // nullopt: refused
  };
  // The s suffix on the texts with a NUL keeps the bytes behind it; a plain literal would end
  // there when turned into a std::string.
  const Case cases[] = {
      {"http://127.0.0.1:11434", "http://127.0.0.1:11434"},
      {"  http://host:1/ollama/// \n", "http://host:1/ollama"},
      {"HTTPS://[::1]:11434", "https://[::1]:11434"},
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a b", "http://h/a%20b"},
      // Removing the dot segments leaves slashes that a second reading would take off.
      {"http://h//a/..", "http://h"},
      {"http://h/a/b/..", "http://h/a"},
      {"http://h/a/..//", "http://h"},
      // A NUL byte cut the text for libcurl, which then saw another address.
      {"http://127.0.0.1:11434\0.evil.example"s, std::nullopt},
      {"http://127.0.0.1:11434/\0"s, std::nullopt},
      {"http://h/a\x7f", std::nullopt},
      {"http://h/a\x1b[0m", std::nullopt},
      {"http://h/\xc2\x85/x", std::nullopt},  // NEL, a C1 control character
      {"http://h/a\tb", std::nullopt},
      // White space in the host, which trimming took off the end of the normal form.
      {"http://h\u2000#", std::nullopt},
      {"http://h\u2000", "http://h"},  // trailing white space is trimmed first
      {"http://h\u00a0x", std::nullopt},
      {"http://h\xff", std::nullopt},
      {"http://ho st:1", std::nullopt},
      {"http://:11434", std::nullopt},
      {"http:///path", std::nullopt},
      {"http://h?", "http://h"},  // an empty query, as an empty fragment, is none
      {"http://h?a", std::nullopt},
      {"ftp://h", std::nullopt},
      {"http://b\u00fccher.example", "http://b\u00fccher.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.text));
    const std::optional<Address> address = ParseAddress(c.text);
    // Ends the test on a mismatch, since *c.url below is valid only if both sides hold a value.
    ASSERT_EQ(address.has_value(), c.url.has_value()) << (address ? address->URL : "");
    if (address) {
      EXPECT_EQ(address->URL, *c.url);
    }
    expectStable(c.text);
  }

  // Addresses put together from the pieces that broke the normal form, with a fixed seed.
  const std::string pieces[] = {
      "http://",  "https://", "h",   "127.0.0.1", "[::1]", ":1", ":",  "/",      "//",
      ".",        "..",       "/..", "/.",        "a",     "#",  "?",  "@",      "u:p@",
      "%2e",      "%2F",      "%00", "\0"s,       "\x7f",  " ",  "\t", "\u2000", "\u00a0",
      "\xc2\x85", "\xff",     "\\",  "%",         "~",     "[",  "]"};
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  // A linear congruential generator, wrapping modulo 2^64, so each run builds the same texts. The
  // upper 31 bits are returned because the low ones have short periods: the lowest merely
  // alternates.
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>(state >> 33);
  };
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    // Even rounds start with a host in place; odd rounds take a bare scheme, one of the first two
    // pieces, so the one to six pieces that follow must supply the host.
    std::string text = i % 2 == 0 ? "http://h" : pieces[next() % 2];
    const size_t count = 1 + next() % 6;
    for (size_t k = 0; k < count; ++k) {
      text += pieces[next() % std::size(pieces)];
    }
    accepted += ParseAddress(text).has_value() ? 1 : 0;
    expectStable(text);
  }
  EXPECT_GT(accepted, 100);  // the table reaches accepted addresses, not only refusals
}

// A port on which nobody listens.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port zero makes the system choose a free one. The socket is never told to listen, so the port
  // accepts nobody even before it is closed.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(ClientTest, ExchangesKeepTheirConnection) {
  Server server;
  Client client(std::chrono::seconds(10));
  const base::Context ctx = base::Context::Background();
  auto hello =
      client.Send(ctx, {server.URL("/hello"), false, {}, {"Authorization: Bearer k"}, 100});
  ASSERT_TRUE(hello.ok()) << hello.error().Message();
  EXPECT_EQ(hello->Status, 200);
  EXPECT_EQ(hello->Body, "hello Bearer k");
  EXPECT_FALSE(hello->TooLarge);

  const std::string body = R"({"a":"0123456789"})";
  auto echo =
      client.Send(ctx, {server.URL("/echo"), true, body, {"Content-Type: application/json"}, 100});
  ASSERT_TRUE(echo.ok()) << echo.error().Message();
  EXPECT_EQ(echo->Status, 201);
  EXPECT_EQ(echo->Body, body);

  // Of the 18 bytes echoed, five are kept and the exchange still succeeds. It comes last, so no
  // later request depends on whether a connection survives being cut short.
  auto cut = client.Send(ctx, {server.URL("/echo"), true, body, {}, 5});
  ASSERT_TRUE(cut.ok()) << cut.error().Message();
  EXPECT_EQ(cut->Body, R"({"a":)");
  EXPECT_TRUE(cut->TooLarge);

  EXPECT_EQ(server.Ports().size(), 1u) << "one connection for all exchanges";
  // libcurl sends an Accept header of its own unless told otherwise, so its absence has to be
  // checked at the receiving end.
  for (const httplib::Headers& headers : server.Headers()) {
    EXPECT_EQ(headers.count("Accept"), 0u);
    EXPECT_EQ(headers.count("Expect"), 0u);
  }
}

TEST(ClientTest, FailuresSayWhyAndWhetherTheAnswerHadBegun) {
  using Reason = TransferError::Reason;
  Server server;
  const int closed = ClosedPort();
  struct Case {
    std::string name;
    std::string url;
    std::chrono::milliseconds timeout;
    bool cancel;  // the caller cancels once the server has the request
    Reason why;
    bool answered;
    std::string message;  // empty: any
  };
  const Case cases[] = {
      {"no answer in time", server.URL("/slow"), std::chrono::milliseconds(200), false,
       Reason::kTimedOut, false, "context deadline exceeded"},
      // Long enough for the head to arrive on a busy machine.
      {"body stalls", server.URL("/stall"), std::chrono::milliseconds(1500), false,
       Reason::kTimedOut, true, "context deadline exceeded"},
      {"cancelled while waiting", server.URL("/slow"), std::chrono::minutes(10), true,
       Reason::kCancelled, false, "context canceled"},
      {"cancelled while reading", server.URL("/stall"), std::chrono::minutes(10), true,
       Reason::kCancelled, true, "context canceled"},
      {"nobody listens", "http://127.0.0.1:" + std::to_string(closed) + "/",
       std::chrono::seconds(10), false, Reason::kFailed, false, ""},
  };
  for (const Case& c : cases) {
    // The time-out is fixed at construction, so each case needs its own client.
    Client client(c.timeout);
    base::Context ctx = base::Context::WithCancel(base::Context::Background());
    std::thread canceller;
    if (c.cancel) {
      // Once the server has the request, and for a stalled answer once its head is out.
      const std::pair<size_t, size_t> seen = server.Counts();
      const bool stalls = c.url.find("/stall") != std::string::npos;
      canceller = std::thread([&server, &ctx, seen, stalls] {
        server.WaitFor({seen.first + 1, seen.second + (stalls ? 1 : 0)});
        ctx.Cancel();
      });
    }
    auto response = client.Send(ctx, {c.url, false, {}, {}, 100});
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable would end the program. The thread also refers to ctx, which
    // lives only for this round.
    if (canceller.joinable()) {
      canceller.join();
    }
    ASSERT_FALSE(response.ok()) << c.name;
    const auto* failed = response.error().As<TransferError>();
    ASSERT_NE(failed, nullptr) << c.name << ": " << response.error().Message();
    EXPECT_EQ(failed->Why, c.why) << c.name;
    EXPECT_EQ(failed->Answered, c.answered) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(response.error().Message(), c.message) << c.name;
    }
    // For the refused connection both comparisons expect false: it wraps neither context error.
    EXPECT_EQ(response.error().Is(base::kCancelled), c.why == Reason::kCancelled) << c.name;
    EXPECT_EQ(response.error().Is(base::kDeadlineExceeded), c.why == Reason::kTimedOut) << c.name;
  }

  // A context that has ended sends nothing.
  base::Context ended = base::Context::WithCancel(base::Context::Background());
  ended.Cancel();
  Client client(std::chrono::seconds(1));
  auto nothing = client.Send(ended, {server.URL("/hello"), false, {}, {}, 100});
  ASSERT_FALSE(nothing.ok());
  EXPECT_TRUE(nothing.error().Is(base::kCancelled));
}

}  // namespace
}  // namespace quorvanta::httpclient
