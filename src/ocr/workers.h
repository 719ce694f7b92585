// Work shared out over a few threads: the detector passes of a page and the regions of a
// recognition, each item on a thread of its own as it comes free.
#pragma once

#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvanta::ocr {

// Calls fn(worker, i) for every i below n on up to `workers` threads, the calling thread being
// worker 0; each worker takes the next i (in increasing order) as it is free. Returns when every
// call has returned. Where no thread can be started, fewer workers share the calls.
template <typename Fn>
void onWorkers(size_t n, size_t workers, const Fn& fn) {
  std::atomic<size_t> next{0};
  auto work = [&](size_t worker) {
    for (size_t i = next++; i < n; i = next++) {
      fn(worker, i);
    }
  };
  std::vector<std::thread> threads;
  for (size_t worker = 1; worker < std::min(n, workers); ++worker) {
    try {
      threads.emplace_back(work, worker);
    } catch (const std::system_error&) {
      break;
    }
  }
  work(0);
  for (std::thread& thread : threads) {
    thread.join();
  }
}

// As onWorkers with fn(worker, i) answering whether item i succeeded, but once an item has
// failed no later item is begun. Returns the first item that failed (n when none did): every
// item before it ran and succeeded, as when the items run one after another.
template <typename Fn>
size_t onWorkersUntilFailure(size_t n, size_t workers, const Fn& fn) {
  std::atomic<size_t> first{n};
  onWorkers(n, workers, [&](size_t worker, size_t i) {
    if (i > first.load()) {
      return;
    }
    if (!fn(worker, i)) {
      size_t seen = first.load();
      while (i < seen && !first.compare_exchange_weak(seen, i)) {
      }
    }
  });
  return first.load();
}

}  // namespace quorvanta::ocr
