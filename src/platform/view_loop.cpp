/*
 * Takes work from any thread and runs it one item at a time on the thread that calls Run. One
 * mutex guards the queue, the function table and the flags; it is released while an item runs, so
 * work may itself bind, dispatch or terminate. Page calls go through Dispatch and so keep their
 * place among other work. Termination is final: a later Run returns without running anything.
 */
#include "platform/view_loop.h"

#include <climits>
#include <cstdint>
#include <utility>

#include "base/format.h"

namespace quorvanta::platform {

bool ValidBindingName(const std::string& name) {
  if (name.empty() || base::IsASCIIDigit(name[0])) {
    return false;
  }
  for (char c : name) {
    const bool ok = base::IsASCIILetter(c) || base::IsASCIIDigit(c) || c == '_' || c == '$';
    if (!ok) {
      return false;
    }
  }
  return true;
}

std::string EncodeReply(const Reply& reply) {
  if (reply.ok()) {
    return base::Write(base::Json{{"ok", true}, {"value", *reply}});
  }
  return base::Write(base::Json{{"ok", false}, {"error", reply.error().Message()}});
}

std::optional<size_t> NearestRect(const std::vector<Rect>& rects, Point point) {
  std::optional<size_t> nearest;
  int64_t best = INT64_MAX;
  for (size_t i = 0; i < rects.size(); ++i) {
    const Rect& r = rects[i];
    // Right and Bottom lie outside the rectangle, hence the + 1: with Left 0 and Right 100, x = 99
    // gives 0, x = 100 gives 1 and x = -5 gives 5.
    const int64_t dx = point.X < r.Left     ? int64_t{r.Left} - point.X
                       : point.X >= r.Right ? int64_t{point.X} - r.Right + 1
                                            : 0;
    const int64_t dy = point.Y < r.Top       ? int64_t{r.Top} - point.Y
                       : point.Y >= r.Bottom ? int64_t{point.Y} - r.Bottom + 1
                                             : 0;
    // The strict comparison keeps the earlier rectangle when two are equally near.
    if (dx * dx + dy * dy < best) {
      best = dx * dx + dy * dy;
      nearest = i;
    }
  }
  return nearest;
}

base::Status ViewLoop::Bind(const std::string& name, BoundFunction fn) {
  if (!fn) {
    return base::Error::Format("bind {}: not a function", name);
  }
  if (!ValidBindingName(name)) {
    return base::Error::Format("bind {}: not a valid function name", name);
  }
  std::lock_guard lock(mu_);
  // Binding a name again replaces its function but keeps its place in the order.
  if (functions_.count(name) == 0) {
    names_.push_back(name);
  }
  functions_[name] = std::move(fn);
  return base::Ok();
}

std::vector<std::string> ViewLoop::Names() const {
  std::lock_guard lock(mu_);
  return names_;
}

void ViewLoop::Dispatch(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    if (ended_) {
      return;
    }
    queue_.push_back(std::move(work));
  }
  changed_.notify_one();
}

void ViewLoop::Call(const std::string& name, base::Json args,
                    std::function<void(const Reply&)> answer) {
  Dispatch([this, name, args = std::move(args), answer = std::move(answer)] {
    BoundFunction fn;
    {
      std::lock_guard lock(mu_);
      auto it = functions_.find(name);
      if (it != functions_.end()) {
        // The copy lets the function run without the lock and stay alive if it is bound anew
        // meanwhile.
        fn = it->second;
      }
    }
    if (!fn) {
      answer(base::Error::Format("{} is not a bound function", name));
      return;
    }
    answer(fn(args));
  });
}

void ViewLoop::Run() {
  std::unique_lock lock(mu_);
  while (!terminated_) {
    changed_.wait(lock, [&] { return terminated_ || !queue_.empty(); });
    while (!terminated_ && !queue_.empty()) {
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // whatever it holds goes before the next item
      lock.lock();
    }
  }
  // Set under the lock that also empties the queue, so a concurrent Dispatch is either dropped
  // here or turned away.
  ended_ = true;
  // Declared after the lock and destroyed once it is released, so destructors of dropped work may
  // call into the loop without a deadlock.
  std::deque<std::function<void()>> dropped;
  dropped.swap(queue_);
  lock.unlock();
}

void ViewLoop::Terminate() {
  {
    std::lock_guard lock(mu_);
    terminated_ = true;
  }
  changed_.notify_all();
}

}  // namespace quorvanta::platform
