// The gate of a model session: the inferences of one recognition call run side by side on the
// session, while the inferences of other calls wait for their turn. Turns go to the calls in the
// order they asked; once another call waits, the call whose turn it is starts no further
// inference, and the turn passes when its running inferences have ended. So concurrent calls
// interleave a few inferences at a time, and a call alone never waits for its own slowest
// inference before starting the next.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace quorvanta::ocr {

class callGate {
 public:
  // A call's identity at the gate: every inference of one call enters with the same one.
  using call = const void*;

  // Waits for the call's turn and counts one running inference.
  void Enter(call who) {
    std::unique_lock lock(mu_);
    if (owner_ == nullptr && waiting_.empty()) {
      owner_ = who;
      turn_ = next_++;
    } else if (owner_ != who || !waiting_.empty()) {
      uint64_t ticket = 0;
      bool queued = false;
      for (const entry& e : waiting_) {
        if (e.Who == who) {
          ticket = e.Ticket;
          queued = true;
          break;
        }
      }
      if (!queued) {
        ticket = next_++;
        waiting_.push_back({who, ticket});
      }
      handed_.wait(lock, [&] { return turn_ == ticket; });
    }
    ++running_;
  }

  // The calls waiting for their turn.
  [[nodiscard]] size_t WaitingCalls() {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }

  // Ends one inference of the call whose turn it is; the last one passes the turn on.
  void Leave() {
    std::lock_guard lock(mu_);
    if (--running_ > 0) {
      return;
    }
    if (waiting_.empty()) {
      owner_ = nullptr;
      return;
    }
    owner_ = waiting_.front().Who;
    turn_ = waiting_.front().Ticket;
    waiting_.pop_front();
    handed_.notify_all();
  }

 private:
  struct entry {
    call Who;
    uint64_t Ticket;
  };
  std::mutex mu_;
  std::condition_variable handed_;
  call owner_ = nullptr;  // the call whose turn it is
  uint64_t turn_ = 0;     // the ticket of the current turn
  uint64_t next_ = 1;
  int running_ = 0;  // inferences of the current turn still running
  std::deque<entry> waiting_;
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
