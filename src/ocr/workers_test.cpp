#include "ocr/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvanta::ocr {
namespace {

// What the items saw: which were begun and how many ran at the end.
struct items {
  explicit items(size_t n) : begun(n) {}
  std::vector<std::atomic<bool>> begun;
  std::atomic<int> running{0};
  std::atomic<int> ended{0};
  [[nodiscard]] size_t beganBelow(size_t n) const {
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
      count += begun[i].load() ? 1 : 0;
    }
    return count;
  }
};

// An item's work that throws, whatever it throws.
struct thrower {
  const char* name;
  void (*raise)();
  std::string message;
};

const thrower throwers[] = {
    {"bad_alloc", [] { throw std::bad_alloc(); }, "recognition worker failed: std::bad_alloc"},
    {"runtime_error", [] { throw std::runtime_error("tensor too large"); },
     "recognition worker failed: tensor too large"},
    {"not an exception", [] { throw 42; }, "recognition worker failed: unknown exception"},
};

TEST(WorkersTest, AnExceptionBecomesTheFailureOfItsItem) {
  for (const thrower& t : throwers) {
    for (const size_t workers : {size_t{1}, size_t{4}}) {
      SCOPED_TRACE(std::string(t.name) + " on " + std::to_string(workers) + " workers");
      constexpr size_t kItems = 64;
      constexpr size_t kFailing = 20;
      items seen(kItems);
      base::Status status =
          onWorkersUntilFailure(kItems, workers, [&](size_t, size_t i) -> base::Status {
            seen.begun[i] = true;
            ++seen.running;
            struct leave {
              items& s;
              ~leave() {
                --s.running;
                ++s.ended;
              }
            } on{seen};
            if (i == kFailing) {
              t.raise();
            }
            return base::Ok();
          });
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().Message(), t.message);
      // Every item before it ran; on one worker, none after it (on several, those that the
      // others had begun before it failed).
      EXPECT_EQ(seen.beganBelow(kFailing), kFailing);
      if (workers == 1) {
        EXPECT_EQ(seen.beganBelow(kItems), kFailing + 1);
      }
      // Every worker has been joined: nothing runs any more.
      EXPECT_EQ(seen.running.load(), 0);
      EXPECT_EQ(seen.ended.load(), static_cast<int>(seen.beganBelow(kItems)));
    }
  }
}

// Worker 0 is the calling thread: its exception, too, comes back as the call's failure once the
// other workers have ended.
TEST(WorkersTest, AnExceptionOnTheCallingThread) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> running{0};
  base::Status status = onWorkersUntilFailure(16, 4, [&](size_t worker, size_t) -> base::Status {
    ++running;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --running;
    if (std::this_thread::get_id() == caller) {
      EXPECT_EQ(worker, 0u);
      throw std::bad_alloc();
    }
    return base::Ok();
  });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Message(), "recognition worker failed: std::bad_alloc");
  EXPECT_EQ(running.load(), 0);
}

// The first failure in item order is the call's, whichever came first in time: item 3 fails
// only once item 7 has thrown.
TEST(WorkersTest, TheFirstFailureInItemOrderWins) {
  std::mutex mu;
  std::condition_variable cv;
  bool thrown = false;
  base::Status status = onWorkersUntilFailure(12, 4, [&](size_t, size_t i) -> base::Status {
    if (i == 7) {
      {
        std::lock_guard lock(mu);
        thrown = true;
      }
      cv.notify_all();
      throw std::runtime_error("later item");
    }
    if (i == 3) {
      std::unique_lock lock(mu);
      // Bounded only against a machine that starts no thread: then item 7 never runs.
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return thrown; });
      return base::Error("earlier item");
    }
    return base::Ok();
  });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Message(), "earlier item");
  EXPECT_TRUE(thrown);
}

}  // namespace
}  // namespace quorvanta::ocr
