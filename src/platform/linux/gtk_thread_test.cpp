// The GTK thread against a real X server.
#include "platform/linux/gtk_thread.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/testing/xserver.h"

namespace quorvanta::platform::linux_x11 {
namespace {

TEST(GtkThreadTest, RunsPostedWorkInOrderOnOneThreadUntilStopped) {
  testing::XServer server;
  ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start";
  setenv("DISPLAY", server.Display().c_str(), 1);

  // Work posted before the thread runs is refused, not kept.
  EXPECT_FALSE(GtkThread::Post([] {}));
  ASSERT_TRUE(GtkThread::Start().ok());
  ASSERT_TRUE(GtkThread::Start().ok());  // a second start returns the first result
  EXPECT_FALSE(GtkThread::OnThread());

  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::vector<std::thread> posters;
  posters.reserve(2);
  // Two posting threads: each one's items keep their order.
  for (int p = 0; p < 2; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(GtkThread::Post([&, p, i] {
          std::lock_guard lock(mu);
          order.push_back(p * 1000 + i);
          threads.push_back(std::this_thread::get_id());
        }));
      }
    });
  }
  for (auto& t : posters) {
    t.join();
  }
  std::atomic<bool> onThread{false};
  GtkWidget* made = nullptr;
  ASSERT_TRUE(GtkThread::Call([&] {
                onThread = GtkThread::OnThread();
                made = gtk_window_new(GTK_WINDOW_TOPLEVEL);
                // A call from the GTK thread itself runs at once.
                EXPECT_TRUE(GtkThread::Call([] {}).ok());
              }).ok());
  EXPECT_TRUE(onThread);
  ASSERT_NE(made, nullptr);
  ASSERT_TRUE(GtkThread::Call([&] { gtk_widget_destroy(made); }).ok());

  {
    std::lock_guard lock(mu);
    ASSERT_EQ(order.size(), 400u);
    int next[2] = {0, 0};
    for (int v : order) {
      int p = v / 1000;
      EXPECT_EQ(v % 1000, next[p]++);
    }
    for (const auto& id : threads) {
      EXPECT_EQ(id, threads.front());
    }
  }

  // Stop runs the work queued before it, then refuses new work for good.
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(GtkThread::Post([&] { ran++; }));
  }
  GtkThread::Stop();
  EXPECT_EQ(ran.load(), 50);
  EXPECT_FALSE(GtkThread::Post([] {}));
  EXPECT_FALSE(GtkThread::Call([] {}).ok());
  EXPECT_EQ(GtkThread::Start().error().Message(), "GTK thread has stopped");
  GtkThread::Stop();  // a second stop does nothing
}

// A long queue does not hold up the main loop: a source of the loop that becomes ready while the
// queue runs has its turn before the queue's last item, and the items keep their order.
TEST(GtkThreadTest, TheMainLoopsOtherSourcesRunWhileALongQueueDrains) {
  testing::XServer server;
  ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start";
  setenv("DISPLAY", server.Display().c_str(), 1);
  ASSERT_TRUE(GtkThread::Start().ok());

  constexpr int kItems = 400;
  struct Seen {
    std::mutex mu;
    std::vector<int> order;
    int whenFired = -1;  // how many items had run when the source ran
  } seen;
  // The thread is held while the items are posted, so that they wait in the queue together.
  std::mutex held;
  std::unique_lock hold(held);
  std::atomic<bool> holding{false};
  ASSERT_TRUE(GtkThread::Post([&] {
    holding = true;
    std::lock_guard wait(held);
  }));
  ASSERT_TRUE(testing::WaitFor([&] { return holding.load(); }));
  for (int i = 0; i < kItems; ++i) {
    ASSERT_TRUE(GtkThread::Post([&seen, i] {
      if (i == 0) {
        g_timeout_add(
            0,
            [](gpointer data) -> gboolean {
              auto* s = static_cast<Seen*>(data);
              std::lock_guard lock(s->mu);
              s->whenFired = static_cast<int>(s->order.size());
              return G_SOURCE_REMOVE;
            },
            &seen);
      }
      // Work that takes a while, as showing a window or loading a page does.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::lock_guard lock(seen.mu);
      seen.order.push_back(i);
    }));
  }
  hold.unlock();
  ASSERT_TRUE(GtkThread::Call([] {}).ok());  // after all of them
  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.order.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i) {
    EXPECT_EQ(seen.order[i], i);
  }
  EXPECT_GE(seen.whenFired, 1);
  EXPECT_LT(seen.whenFired, kItems) << "the source waited for the whole queue";
  GtkThread::Stop();
}

}  // namespace
}  // namespace quorvanta::platform::linux_x11
