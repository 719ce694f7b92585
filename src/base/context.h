// Cancellation contexts: a tree of cancellable scopes with optional deadlines. Long loops ask
// Done() at fixed intervals and stop with Err(); timed waits use WaitUntil so that they also
// end when the context does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvanta::base {

inline constexpr ErrorKind kCancelled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};

// The errors a context ends with.
Error CancelledError();
Error DeadlineExceededError();

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child that ends when Cancel() is called on it or when its parent ends.
  static Context WithCancel(const Context& parent);
  // A child that also ends at the deadline (or the parent's, whichever is earlier).
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);

  // A child that ends with its parent and carries the text label `value` under `key` (for
  // example the invocation mode of a call); children inherit the labels of their parents.
  static Context WithLabel(const Context& parent, const std::string& key, std::string value);
  // The label under `key` carried by this context or its ancestors; empty when there is none.
  [[nodiscard]] std::string Label(const std::string& key) const;

  // Ends this context and its children with the cancelled error. Safe to call repeatedly and
  // from any thread; does nothing on Background().
  void Cancel() const;

  // Whether the context has ended (cancelled, deadline passed, or parent ended).
  [[nodiscard]] bool Done() const;
  // The error the context ended with: CancelledError() or DeadlineExceededError(); nullopt
  // while it runs.
  [[nodiscard]] std::optional<Error> Err() const;
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or the time comes. Returns true when the context ended.
  bool WaitUntil(Clock::time_point until) const;
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }
  // Blocks until the context ends (a context that can never end returns at once, false).
  bool Wait() const;

  // Calls `fn` once when the context is cancelled (on the cancelling thread, or at once if it
  // already was). Deadlines do not call it: a watcher that must react to a deadline waits with
  // WaitUntil. Returns an id for Unregister.
  uint64_t OnCancel(std::function<void()> fn) const;
  void Unregister(uint64_t id) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quorvanta::base
