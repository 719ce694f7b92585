#include "ocr/call_gate.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace quorvanta::ocr {
namespace {

// Waits (without bound on time: a hang is the failure) until the gate has `n` waiting calls.
void waitForWaitingCalls(callGate& gate, size_t n) {
  while (gate.WaitingCalls() != n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(CallGateTest, InferencesOfOneCallRunSideBySide) {
  callGate gate;
  const int call = 0;
  gate.Enter(&call);
  gate.Enter(&call);  // does not wait for the first
  gate.Leave();
  gate.Leave();
  const int other = 0;
  gate.Enter(&other);  // the gate is free again
  gate.Leave();
  EXPECT_EQ(gate.WaitingCalls(), 0u);
}

TEST(CallGateTest, TurnsPassInTheOrderAskedOnceTheRunningInferencesEnd) {
  callGate gate;
  const int a = 0;
  const int b = 0;
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(mu);
    order.push_back(what);
  };

  gate.Enter(&a);
  std::thread second([&] {
    callGateEntry entry(gate, &b);
    note("b");
  });
  waitForWaitingCalls(gate, 1);
  // Another call waits: a further inference of the call whose turn it is waits behind it.
  std::thread third([&] {
    callGateEntry entry(gate, &a);
    note("a again");
  });
  waitForWaitingCalls(gate, 2);
  note("a ends");
  gate.Leave();
  second.join();
  third.join();
  EXPECT_EQ(order, (std::vector<std::string>{"a ends", "b", "a again"}));
  EXPECT_EQ(gate.WaitingCalls(), 0u);
}

// A one-way signal between the threads of a test.
class flag {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_; });
  }
  // Whether it was set within a bound so generous that missing it means a hang.
  bool WaitLong() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Polls until the condition holds; false after a bound so generous that missing it means a hang.
template <typename Condition>
bool eventually(const Condition& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Call x holds the turn; two threads of call a wait for theirs. The gate's test hook holds a's
// second thread after it has taken its place and before it waits, as when the first, woken with
// it, enters, runs and leaves before the second has taken the gate's lock again. What the tests
// share lives as long as its threads: a thread that hangs is left behind with it.
struct lateSibling {
  callGate gate;
  const int x = 0;
  const int a = 0;
  std::atomic<int> queuedOfA{0};
  flag secondQueued;
  flag releaseSecond;
  flag firstDone;
  flag secondDone;
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::thread> threads;

  lateSibling() {
    gate.OnQueued([this](callGate::call who) {
      if (who == &a && queuedOfA.fetch_add(1) == 1) {
        secondQueued.Set();
        releaseSecond.Wait();
      }
    });
  }
  void note(const std::string& what) {
    std::lock_guard lock(mu);
    order.push_back(what);
  }
  std::vector<std::string> noted() {
    std::lock_guard lock(mu);
    return order;
  }
  // Starts a thread that enters the gate as `who`, runs body and leaves; done is set after.
  void start(const std::shared_ptr<lateSibling>& self, const int* who, std::function<void()> body,
             flag* done) {
    threads.emplace_back([self, who, body = std::move(body), done] {
      {
        callGateEntry entry(self->gate, who);
        body();
      }
      done->Set();
    });
  }
  // x enters; a's first thread waits, its second is held before it waits.
  void queueA(const std::shared_ptr<lateSibling>& self, std::function<void()> second) {
    gate.Enter(&x);
    start(
        self, &a, [this] { note("a"); }, &firstDone);
    ASSERT_TRUE(eventually([&] { return queuedOfA.load() == 1; }));
    start(self, &a, std::move(second), &secondDone);
    ASSERT_TRUE(secondQueued.WaitLong());
  }
  // Joins every thread; false (leaving them behind) when one does not end.
  bool joined(std::initializer_list<flag*> done) {
    for (flag* f : done) {
      if (!f->WaitLong()) {
        for (std::thread& t : threads) {
          t.detach();
        }
        return false;
      }
    }
    for (std::thread& t : threads) {
      t.join();
    }
    return true;
  }
};

TEST(CallGateTest, AThreadWokenLateEntersBeforeTheTurnPassesOn) {
  auto s = std::make_shared<lateSibling>();
  const int c = 0;
  flag cDone;
  ASSERT_NO_FATAL_FAILURE(s->queueA(s, [&s = *s] { s.note("a, woken late"); }));
  s->start(
      s, &c, [&s = *s] { s.note("c"); }, &cDone);
  waitForWaitingCalls(s->gate, 2);
  s->gate.Leave();  // a's turn: its first thread enters and leaves while c waits
  ASSERT_TRUE(s->firstDone.WaitLong());
  s->releaseSecond.Set();
  ASSERT_TRUE(s->joined({&s->secondDone, &cDone}))
      << "a thread of a waits for a turn that has passed on";
  EXPECT_EQ(s->noted(), (std::vector<std::string>{"a", "a, woken late", "c"}));
  EXPECT_EQ(s->gate.WaitingCalls(), 0u);
}

TEST(CallGateTest, NoCallEntersBesideAThreadWokenLate) {
  auto s = std::make_shared<lateSibling>();
  const int closing = 0;
  flag inside;
  flag leave;
  flag closeDone;
  ASSERT_NO_FATAL_FAILURE(s->queueA(s, [&s = *s, &inside, &leave] {
    s.note("a, woken late, enters");
    inside.Set();
    leave.Wait();
    s.note("a, woken late, leaves");
  }));
  s->gate.Leave();  // a's turn; its first thread enters and leaves, and nothing else waits
  ASSERT_TRUE(s->firstDone.WaitLong());
  s->releaseSecond.Set();
  ASSERT_TRUE(inside.WaitLong());
  // A newcomer, as Close, which releases the session, waits while a's inference runs.
  s->start(
      s, &closing, [&s = *s] { s.note("close"); }, &closeDone);
  ASSERT_TRUE(eventually([&] { return s->noted().size() == 3 || s->gate.WaitingCalls() == 1; }));
  EXPECT_EQ(s->noted().back(), "a, woken late, enters") << "a newcomer entered beside a";
  leave.Set();
  ASSERT_TRUE(s->joined({&s->secondDone, &closeDone}));
  EXPECT_EQ(s->noted(), (std::vector<std::string>{"a", "a, woken late, enters",
                                                  "a, woken late, leaves", "close"}));
}

// Runs the calling thread, and the threads it starts, on two of the CPUs this process may use
// (one when it may use only one), so that few threads run at once and many wait.
class onTwoCPUs {
 public:
  onTwoCPUs() {
    CPU_ZERO(&old_);
    if (::sched_getaffinity(0, sizeof(old_), &old_) != 0) {
      return;
    }
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &old_)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    }
    pinned_ = ::sched_setaffinity(0, sizeof(two), &two) == 0;
  }
  ~onTwoCPUs() {
    if (pinned_) {
      ::sched_setaffinity(0, sizeof(old_), &old_);
    }
  }
  onTwoCPUs(const onTwoCPUs&) = delete;
  onTwoCPUs& operator=(const onTwoCPUs&) = delete;

 private:
  cpu_set_t old_;
  bool pinned_ = false;
};

// Ends the process with a message when a round is not done within a bound so generous that
// missing it means the gate hangs (its threads could not be joined).
class watchdog {
 public:
  explicit watchdog(std::string what)
      : thread_([this, what = std::move(what)] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return done_; })) {
            std::fprintf(stderr, "the call gate hangs: %s\n", what.c_str());
            std::abort();
          }
        }) {}
  ~watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  watchdog(const watchdog&) = delete;
  watchdog& operator=(const watchdog&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// What the threads inside the gate see: which call is inside, and how many of its inferences.
struct inside {
  std::mutex mu;
  const void* who = nullptr;
  int count = 0;
  int overlaps = 0;  // an inference entered beside one of another call (Close included)

  void enter(const void* call) {
    std::lock_guard lock(mu);
    if (count > 0 && who != call) {
      ++overlaps;
    }
    who = call;
    ++count;
  }
  void leave() {
    std::lock_guard lock(mu);
    --count;
  }
};

// One round: several calls of several threads, each thread a few inferences of random length
// (none at all for half of them), and Close's turn at a random moment among them.
void runRound(uint32_t seed) {
  std::mt19937 random(seed);
  auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  callGate gate;
  inside seen;
  const int calls = 2 + below(3);
  std::vector<int> identities(static_cast<size_t>(calls) + 1);
  const void* close = &identities.back();
  struct plan {
    const void* who;
    std::vector<int> microseconds;  // one inference each; 0: none at all
  };
  std::vector<plan> plans;
  for (int c = 0; c < calls; ++c) {
    const int threads = 1 + below(4);
    for (int t = 0; t < threads; ++t) {
      plan p{&identities[static_cast<size_t>(c)], {}};
      const int inferences = 1 + below(6);
      for (int i = 0; i < inferences; ++i) {
        p.microseconds.push_back(below(2) == 0 ? 0 : below(1000));
      }
      plans.push_back(std::move(p));
    }
  }
  const int closeAfter = below(2000);
  std::vector<std::thread> threads;
  threads.reserve(plans.size() + 1);
  for (const plan& p : plans) {
    threads.emplace_back([&gate, &seen, &p] {
      for (int length : p.microseconds) {
        callGateEntry entry(gate, p.who);
        seen.enter(p.who);
        if (length > 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(length));
        }
        seen.leave();
      }
    });
  }
  threads.emplace_back([&gate, &seen, close, closeAfter] {
    std::this_thread::sleep_for(std::chrono::microseconds(closeAfter));
    callGateEntry entry(gate, close);
    seen.enter(close);
    seen.leave();
  });
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(seen.overlaps, 0) << "seed " << seed;
  EXPECT_EQ(seen.count, 0);
  EXPECT_EQ(gate.WaitingCalls(), 0u);
}

TEST(CallGateTest, KeepsItsPromisesUnderRandomInterleavings) {
  const onTwoCPUs pinned;
  // Bounded in time: the rounds of each seed stop after a second.
  for (const uint32_t seed : {1u, 2u, 3u}) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (uint32_t round = 0; round < 40 && std::chrono::steady_clock::now() < until; ++round) {
      const uint32_t roundSeed = seed * 1000 + round;
      const watchdog guard("seed " + std::to_string(roundSeed));
      runRound(roundSeed);
    }
  }
}

}  // namespace
}  // namespace quorvanta::ocr
