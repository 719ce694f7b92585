// Work shared out over a few threads: the detector passes of a page and the regions of a
// recognition, each item on a thread of its own as it comes free.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace quorvanta::ocr {

// The error of an item whose work threw: "recognition worker failed: <what()>".
inline base::Error workerFailure(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return base::Error(std::string("recognition worker failed: ") + e.what());
  } catch (...) {
    return base::Error("recognition worker failed: unknown exception");
  }
}

// Calls fn(worker, i), which returns a base::Status, for every i below n on up to `workers`
// threads, the calling thread being worker 0; each worker takes the next i (in increasing order)
// as it comes free. An item fails when fn returns an error or throws, and once one has failed no
// later item is begun. Returns the failure of the first item that failed (an exception as
// "recognition worker failed: <what()>"), or success; every item before it ran and succeeded, as
// when the items run one after another. Every thread has been joined when it returns, whatever
// the items did. Where no thread can be started, fewer workers share the items.
template <typename Fn>
base::Status onWorkersUntilFailure(size_t n, size_t workers, const Fn& fn) {
  std::atomic<size_t> next{0};
  std::atomic<size_t> first{n};  // the first item that failed so far
  std::mutex mu;                 // guards the failure of item `first`
  std::optional<base::Error> failure;
  std::exception_ptr thrown;
  auto fail = [&](size_t i, std::optional<base::Error> error, std::exception_ptr exception) {
    std::lock_guard lock(mu);
    if (i < first.load()) {
      first.store(i);
      failure = std::move(error);
      thrown = std::move(exception);
    }
  };
  auto work = [&](size_t worker) {
    for (size_t i = next++; i < n && i < first.load(); i = next++) {
      try {
        base::Status status = fn(worker, i);
        if (!status.ok()) {
          fail(i, status.error(), nullptr);
        }
      } catch (...) {
        fail(i, std::nullopt, std::current_exception());
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t worker = 1; worker < std::min(n, workers); ++worker) {
    try {
      threads.emplace_back(work, worker);
    } catch (...) {  // no further thread (the vector is as it was)
      break;
    }
  }
  work(0);
  for (std::thread& thread : threads) {
    thread.join();
  }
  if (first.load() == n) {
    return base::Ok();
  }
  return thrown ? workerFailure(thrown) : *failure;
}

}  // namespace quorvanta::ocr
