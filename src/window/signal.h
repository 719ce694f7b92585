// A one-shot signal: closed once, waited for by anyone. A window's task closes its done signal
// after its clean-up, so that whoever waits never sees a half-cleaned window.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

namespace quorvanta::window {

class DoneSignal {
 public:
  static std::shared_ptr<DoneSignal> Make() { return std::make_shared<DoneSignal>(); }

  // Closes the signal; later calls do nothing.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
  }
  [[nodiscard]] bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace quorvanta::window
