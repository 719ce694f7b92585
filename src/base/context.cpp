/*
 * Implements cancellation scopes as a tree of shared State records, where copies of a Context
 * refer to the same record. A parent holds its children weakly, so it does not keep an unused
 * child alive. Cancelling is pushed down the tree at once, whereas a deadline is copied into each
 * child and noticed only when someone asks or waits. The mutex in each state guards its reason,
 * children and callbacks.
 */
#include "base/context.h"

#include <map>
#include <string>
#include <utility>

namespace quorvanta::base {

Error CancelledError() { return Error::OfKind(kCancelled, "context canceled"); }
Error DeadlineExceededError() {
  return Error::OfKind(kDeadlineExceeded, "context deadline exceeded");
}

namespace {
enum class Reason { kNone, kCancelled, kDeadline };
}  // namespace

struct Context::State {
  bool cancellable = true;
  std::optional<Clock::time_point> deadline;

  std::mutex mu;
  std::condition_variable cv;
  Reason reason = Reason::kNone;
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Starts at 1 because OnCancel() returns 0 when nothing was registered.
  uint64_t next_id = 1;
  // Immutable once the context is made; shared with the children.
  std::shared_ptr<const std::map<std::string, std::string>> labels;

  // Marks a passed deadline; caller holds mu.
  void CheckDeadlineLocked() {
    // The first reason stays, so a deadline that passes after a cancel changes nothing.
    if (reason == Reason::kNone && deadline && Clock::now() >= *deadline) {
      reason = Reason::kDeadline;
    }
  }

  void End(Reason why) {
    std::vector<std::weak_ptr<State>> kids;
    std::map<uint64_t, std::function<void()>> fns;
    {
      std::lock_guard<std::mutex> lock(mu);
      // A deadline that has already passed wins over this cancel. Nothing is passed down then, as
      // the children's deadlines are no later than this one.
      CheckDeadlineLocked();
      if (reason != Reason::kNone) {
        return;
      }
      reason = why;
      // Taken out under the lock but run after it is released, so a callback may use this context
      // again, for example to unregister. Emptying the lists also keeps a callback from running
      // twice.
      kids.swap(children);
      fns.swap(callbacks);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto child = weak.lock()) {
        child->End(why);
      }
    }
    for (auto& [id, fn] : fns) {
      fn();
    }
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> background = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(background);
}

Context Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  child->deadline = parent.state_->deadline;
  child->labels = parent.state_->labels;
  Reason inherited = Reason::kNone;
  {
    // The reason is read and the child registered under one lock, so a cancel on another thread is
    // either seen here or finds the child in the list.
    std::lock_guard<std::mutex> lock(parent.state_->mu);
    parent.state_->CheckDeadlineLocked();
    inherited = parent.state_->reason;
    if (inherited == Reason::kNone && parent.state_->cancellable) {
      // Drop children that are gone so long-lived parents do not grow without bound.
      auto& kids = parent.state_->children;
      std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
      kids.push_back(child);
    }
  }
  if (inherited != Reason::kNone) {
    child->reason = inherited;
  }
  return Context(child);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context child = WithCancel(parent);
  // A later deadline is ignored: two hours under a parent with one hour left stays at one hour.
  if (!child.state_->deadline || deadline < *child.state_->deadline) {
    child.state_->deadline = deadline;
  }
  return child;
}

Context Context::WithLabel(const Context& parent, const std::string& key, std::string value) {
  Context child = WithCancel(parent);
  // Copies the map before adding to it, because the parent and its other children share the old
  // one.
  auto labels = child.state_->labels
                    ? std::make_shared<std::map<std::string, std::string>>(*child.state_->labels)
                    : std::make_shared<std::map<std::string, std::string>>();
  (*labels)[key] = std::move(value);
  child.state_->labels = std::move(labels);
  return child;
}

std::string Context::Label(const std::string& key) const {
  if (!state_->labels) {
    return "";
  }
  auto it = state_->labels->find(key);
  return it == state_->labels->end() ? "" : it->second;
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::Cancel() const {
  if (state_->cancellable) {
    state_->End(Reason::kCancelled);
  }
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->CheckDeadlineLocked();
  switch (state_->reason) {
    case Reason::kCancelled:
      return CancelledError();
    case Reason::kDeadline:
      return DeadlineExceededError();
    case Reason::kNone:
      break;
  }
  return std::nullopt;
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::WaitUntil(Clock::time_point until) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  // Loops because a wait can wake early. The end of the context is checked before the time, so
  // true is returned when both have come.
  for (;;) {
    state_->CheckDeadlineLocked();
    if (state_->reason != Reason::kNone) {
      return true;
    }
    const auto now = Clock::now();
    if (now >= until) {
      return false;
    }
    auto wake = until;
    // Nobody notifies at a deadline, so the wait must wake itself for it.
    if (state_->deadline && *state_->deadline < wake) {
      wake = *state_->deadline;
    }
    if (wake == Clock::time_point::max()) {
      state_->cv.wait(lock);
    } else {
      state_->cv.wait_until(lock, wake);
    }
  }
}

bool Context::Wait() const {
  // Nothing would ever wake a wait on such a context.
  if (!state_->cancellable && !state_->deadline) {
    return false;
  }
  return WaitUntil(Clock::time_point::max());
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // After a passed deadline the callback is still stored, but End() returns early and does not
    // call it.
    if (state_->reason != Reason::kCancelled) {
      if (!state_->cancellable) {
        return 0;
      }
      const uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // Called without the lock, so that fn may use the context.
  fn();
  return 0;
}

void Context::Unregister(uint64_t id) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->callbacks.erase(id);
}

}  // namespace quorvanta::base
