#include "httpclient/client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace quorvanta::httpclient {
namespace {

// A server on 127.0.0.1 whose "/slow" answers only when released (or when it goes away).
class Server {
 public:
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
                                         if (offset == 0) {
                                           sink.write("part", 4);
                                           {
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
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) {
      std::this_thread::yield();
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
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
  void Note(const httplib::Request& req) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++requests_;
      ports_.insert(req.remote_port);
      headers_.push_back(req.headers);
    }
    cv_.notify_all();
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  size_t requests_ = 0;
  size_t heads_ = 0;
  std::set<int> ports_;
  std::vector<httplib::Headers> headers_;
};

// A port on which nobody listens.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

  auto cut = client.Send(ctx, {server.URL("/echo"), true, body, {}, 5});
  ASSERT_TRUE(cut.ok()) << cut.error().Message();
  EXPECT_EQ(cut->Body, R"({"a":)");
  EXPECT_TRUE(cut->TooLarge);

  EXPECT_EQ(server.Ports().size(), 1u) << "one connection for all exchanges";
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
