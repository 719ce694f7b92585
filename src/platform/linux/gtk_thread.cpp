#include "platform/linux/gtk_thread.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace quorvanta::platform::linux_x11 {
namespace {

enum class Phase { kIdle, kStarting, kRunning, kFailed, kStopped };

struct State {
  std::mutex mu;
  std::condition_variable changed;
  Phase phase = Phase::kIdle;
  std::optional<base::Error> startError;
  std::deque<std::function<void()>> queue;
  bool wakeScheduled = false;
  std::thread thread;
  std::thread::id threadId;
};

State& state() {
  static auto* s = new State();  // never destroyed: Post may race with process exit
  return *s;
}

// One run of the queue takes at most this long before the main loop's other sources (X events,
// the session bus, WebKit's messages) have their turn: a long queue delays them by a slice, never
// by all of it.
constexpr gint64 kDrainSliceMicros = 10000;

// Runs what is queued so far, in order, for up to one slice; what is left stays first in the
// queue for the next run. Work posted meanwhile schedules another run.
gboolean drainQueue(gpointer /*unused*/) {
  State& s = state();
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(s.mu);
    work.swap(s.queue);
    s.wakeScheduled = false;
  }
  const gint64 until = g_get_monotonic_time() + kDrainSliceMicros;
  while (!work.empty() && g_get_monotonic_time() < until) {
    std::function<void()> item = std::move(work.front());
    work.pop_front();
    item();
  }
  if (work.empty()) {
    return G_SOURCE_REMOVE;
  }
  std::lock_guard lock(s.mu);
  for (auto& item : s.queue) {
    work.push_back(std::move(item));
  }
  s.queue.swap(work);
  if (s.wakeScheduled) {
    return G_SOURCE_REMOVE;  // a post meanwhile scheduled the next run
  }
  s.wakeScheduled = true;
  return G_SOURCE_CONTINUE;
}

void threadMain() {
  State& s = state();
  // GTK takes the display from $DISPLAY; without one gtk_init_check fails.
  const bool ok = gtk_init_check(nullptr, nullptr) != FALSE;
  {
    std::lock_guard lock(s.mu);
    if (!ok) {
      s.phase = Phase::kFailed;
      const char* display = g_getenv("DISPLAY");
      s.startError = base::Error::Format("open display: cannot open display {}",
                                         display != nullptr ? display : "(DISPLAY is not set)");
    } else {
      s.phase = Phase::kRunning;
      if (!s.queue.empty() && !s.wakeScheduled) {
        s.wakeScheduled = true;
        g_idle_add(drainQueue, nullptr);
      }
    }
  }
  s.changed.notify_all();
  if (ok) {
    gtk_main();
    // What was queued before Stop still runs, however long it takes.
    bool left = true;
    while (left) {
      drainQueue(nullptr);
      std::lock_guard lock(s.mu);
      left = !s.queue.empty();
    }
  }
}

}  // namespace

base::Status GtkThread::Start() {
  State& s = state();
  std::unique_lock lock(s.mu);
  if (s.phase == Phase::kIdle) {
    s.phase = Phase::kStarting;
    s.thread = std::thread(threadMain);
    s.threadId = s.thread.get_id();
  }
  s.changed.wait(lock, [&] { return s.phase != Phase::kStarting; });
  switch (s.phase) {
    case Phase::kRunning:
      return {};
    case Phase::kFailed:
      return *s.startError;
    default:
      return base::Error("GTK thread has stopped");
  }
}

bool GtkThread::Post(std::function<void()> work) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.phase != Phase::kRunning) {
    return false;
  }
  s.queue.push_back(std::move(work));
  if (!s.wakeScheduled) {
    s.wakeScheduled = true;
    // g_idle_add is safe from any thread: it wakes the default main context.
    g_idle_add(drainQueue, nullptr);
  }
  return true;
}

base::Status GtkThread::Call(const std::function<void()>& work) {
  if (OnThread()) {
    work();
    return {};
  }
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  // The work is held by reference: this call waits until it has run or has been dropped.
  const bool posted = Post([done, &work] {
    work();
    {
      std::lock_guard lock(done->mu);
      done->done = true;
    }
    done->cv.notify_all();
  });
  if (!posted) {
    return base::Error("GTK thread is not running");
  }
  std::unique_lock lock(done->mu);
  done->cv.wait(lock, [&] { return done->done; });
  return {};
}

bool GtkThread::OnThread() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.phase != Phase::kIdle && std::this_thread::get_id() == s.threadId;
}

void GtkThread::Stop() {
  State& s = state();
  std::thread thread;
  {
    std::lock_guard lock(s.mu);
    if (s.phase == Phase::kRunning) {
      // Queued behind the work already posted, so that work still runs.
      s.queue.emplace_back([] { gtk_main_quit(); });
      if (!s.wakeScheduled) {
        s.wakeScheduled = true;
        g_idle_add(drainQueue, nullptr);
      }
    }
    if (s.phase == Phase::kRunning || s.phase == Phase::kFailed) {
      s.phase = Phase::kStopped;
      thread = std::move(s.thread);
    } else if (s.phase == Phase::kIdle) {
      s.phase = Phase::kStopped;
    }
  }
  s.changed.notify_all();
  if (thread.joinable()) {
    thread.join();
  }
}

}  // namespace quorvanta::platform::linux_x11
