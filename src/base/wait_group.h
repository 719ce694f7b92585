// Counts running workers so that a close can wait for all of them, and DetachedWorkers, which
// runs such workers on detached threads.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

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

// Workers on detached threads that a close waits for. Each worker holds the group, so that it
// outlives the worker's final Done even when its owner is gone by then.
class DetachedWorkers {
 public:
  // Counts a worker that Run starts later: called where the decision to start it is taken
  // (under the lock a close takes too), so that Wait cannot miss it.
  void Add() { group_->Add(); }
  // Starts a worker counted by an earlier Add.
  template <typename Work>
  void Run(Work work) {
    std::thread([group = group_, work = std::move(work)]() mutable {
      work();
      group->Done();
    }).detach();
  }
  // Counts and starts a worker.
  template <typename Work>
  void Go(Work work) {
    Add();
    Run(std::move(work));
  }
  // Returns when every worker counted has ended.
  void Wait() { group_->Wait(); }

 private:
  std::shared_ptr<WaitGroup> group_ = std::make_shared<WaitGroup>();
};

}  // namespace quorvanta::base
