// Counts running workers so that a close can wait for all of them. Workers that run detached
// hold the group through a shared_ptr, so it outlives their final Done.
#pragma once

#include <condition_variable>
#include <mutex>

namespace quorvanta::base {

class WaitGroup {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) {
      done_.notify_all();
    }
  }
  // Returns when every Add has been matched by a Done.
  void Wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  int running_ = 0;
};

}  // namespace quorvanta::base
