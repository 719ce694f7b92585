/*
 * Holds three workers back on a shared future to check that Wait also covers a fourth, counted by
 * Add before Run starts it.
 */
#include "base/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace quorvanta::base {
namespace {

TEST(DetachedWorkersTest, WaitCoversWorkersCountedBeforeTheyStart) {
  DetachedWorkers workers;
  std::atomic<int> ended = 0;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 3; ++i) {
    workers.Go([&ended, released] {
      released.wait();
      ++ended;
    });
  }
  workers.Add();  // counted now, started only after the others are released
  std::thread starter([&] {
    // The three may all end before Run is reached; without the earlier Add the count could hit
    // zero and Wait return with ended at 3.
    release.set_value();
    workers.Run([&ended] { ++ended; });
  });
  workers.Wait();
  EXPECT_EQ(ended, 4);
  starter.join();
}

}  // namespace
}  // namespace quorvanta::base
