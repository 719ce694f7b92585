// A signal that fires once, by closing it, and that any number of threads wait for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvanta::base {

class Signal {
 public:
  // Fires the signal; later calls do nothing more.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  [[nodiscard]] bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Waits until the signal is closed or the time comes; true when closed.
  bool WaitUntil(std::chrono::steady_clock::time_point until) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, until, [&] { return closed_; });
  }
  // Waits until the signal is closed.
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace quorvanta::base
