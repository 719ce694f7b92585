// A stand-in for an Ollama server for the tests of the packages that talk to one: no real
// Ollama can run here.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvanta::ollama::testing {

// What the fake server saw of one request.
struct SeenRequest {
  std::string Body;
  std::string ContentType;
  std::string Authorization;
  bool HasAccept = false;
  bool HasExpect = false;
};

// A stand-in for an Ollama server on 127.0.0.1 that answers "/api/generate" through a handler.
// A handler may hold its answer back until the test releases it (or the server goes away).
class FakeOllama {
 public:
  // The handler gets the request, the answer to fill, and the request's number from 0.
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, size_t)>;

  explicit FakeOllama(Handler handler) : handler_(std::move(handler)) {
    server_.set_keep_alive_timeout(1);
    server_.set_tcp_nodelay(true);
    server_.Post("/api/generate", [this](const httplib::Request& req, httplib::Response& res) {
      size_t index = 0;
      {
        const std::lock_guard<std::mutex> lock(mu_);
        index = seen_.size();
        seen_.push_back({req.body, req.get_header_value("Content-Type"),
                         req.get_header_value("Authorization"), req.has_header("Accept"),
                         req.has_header("Expect")});
        maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
      }
      cv_.notify_all();
      handler_(req, res, index);
      const std::lock_guard<std::mutex> lock(mu_);
      --inFlight_;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the server runs would be missed and leave it listening.
    while (!server_.is_running()) {
      std::this_thread::yield();
    }
  }
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;
  ~FakeOllama() {
    Release();
    server_.stop();
    thread_.join();
  }

  [[nodiscard]] std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Called by a handler: waits until Release.
  void Hold() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return released_; });
  }
  void Release() {
    {
      const std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  void WaitForRequests(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return seen_.size() >= n; });
  }
  // Called by a handler once the head of a stalled answer and its first part are sent.
  void MarkHeadSent() {
    {
      const std::lock_guard<std::mutex> lock(mu_);
      headSent_ = true;
    }
    cv_.notify_all();
  }
  void WaitForHeadSent() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return headSent_; });
  }
  std::vector<SeenRequest> Seen() {
    const std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  int MaxInFlight() {
    const std::lock_guard<std::mutex> lock(mu_);
    return maxInFlight_;
  }

 private:
  Handler handler_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SeenRequest> seen_;
  bool released_ = false;
  bool headSent_ = false;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
};

}  // namespace quorvanta::ollama::testing
