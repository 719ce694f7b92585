// The gate of a model session: the inferences of one recognition call run side by side on the
// session, while the inferences of other calls wait for their turn.
//
// What it promises, whatever the order in which threads come and go:
// - Calls take turns in the order they asked.
// - The inferences of the call whose turn it is run side by side.
// - A call alone never waits for its own inferences: while no other call waits, a further
//   inference of the call whose turn it is enters at once.
// - Once another call waits, the call whose turn it is starts no further inference: its threads
//   that come later wait in a turn of their own, behind the waiting call.
// - A turn passes on only when every thread of that call that waited for it has entered and
//   left, so that no thread of a call is left waiting for a turn that has gone, and no other
//   call enters beside one of them (Close releases the session only in a turn of its own).
// So concurrent calls interleave a few inferences at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <utility>

namespace quorvanta::ocr {

class callGate {
 public:
  // A call's identity at the gate: every inference of one call enters with the same one.
  using call = const void*;

  // Waits for the call's turn and counts one running inference.
  void Enter(call who) {
    std::unique_lock lock(mu_);
    if (turns_.empty()) {
      turns_.push_back({who});
    }
    if (turns_.size() == 1 && turns_.front().Who == who) {
      ++turns_.front().Running;
      return;
    }
    // Another call holds the turn, or waits for it: wait in the call's own waiting turn, or in a
    // new one at the back.
    turn* mine = nullptr;
    for (auto it = std::next(turns_.begin()); it != turns_.end(); ++it) {
      if (it->Who == who) {
        mine = &*it;
        break;
      }
    }
    if (mine == nullptr) {
      mine = &turns_.emplace_back(turn{who});
    }
    ++mine->Waiting;
    if (queued_) {
      lock.unlock();
      queued_(who);
      lock.lock();
    }
    handed_.wait(lock, [&] { return &turns_.front() == mine; });
    --mine->Waiting;
    ++mine->Running;
  }

  // Ends one inference of the call whose turn it is. The turn passes on once none of its
  // inferences runs and none of its threads still waits to enter.
  void Leave() {
    std::lock_guard lock(mu_);
    turn& current = turns_.front();
    if (--current.Running > 0 || current.Waiting > 0) {
      return;
    }
    turns_.pop_front();
    if (!turns_.empty()) {
      handed_.notify_all();
    }
  }

  // The calls waiting for their turn.
  [[nodiscard]] size_t WaitingCalls() {
    std::lock_guard lock(mu_);
    return turns_.empty() ? 0 : turns_.size() - 1;
  }

  // For tests: called by each thread that has taken its place in a waiting turn, outside the
  // gate's lock, before it waits; a test holds a thread here to order what happens meanwhile.
  // Set it before the gate is used.
  void OnQueued(std::function<void(call)> hook) { queued_ = std::move(hook); }

 private:
  struct turn {
    call Who = nullptr;
    int Waiting = 0;  // threads waiting for this turn, or woken and not yet entered
    int Running = 0;  // inferences entered and not yet left
  };
  std::mutex mu_;
  std::condition_variable handed_;
  std::list<turn> turns_;  // the current turn first, then the waiting ones in the order asked
  std::function<void(call)> queued_;
};

// Holds one inference's place at a gate.
class callGateEntry {
 public:
  callGateEntry(callGate& gate, callGate::call who) : gate_(gate) { gate_.Enter(who); }
  ~callGateEntry() { gate_.Leave(); }
  callGateEntry(const callGateEntry&) = delete;
  callGateEntry& operator=(const callGateEntry&) = delete;

 private:
  callGate& gate_;
};

}  // namespace quorvanta::ocr
