// The part of a web view that every backend shares: the table of bound functions and the UI
// thread's queue, which holds dispatched work and the page's calls in the order they came and
// runs them one at a time on the thread that runs the loop.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/webview.h"

namespace quorvanta::platform {

class ViewLoop {
 public:
  // Adds a function to the table; see WebView::Bind.
  base::Status Bind(const std::string& name, BoundFunction fn);
  // The bound names, in binding order.
  [[nodiscard]] std::vector<std::string> Names() const;

  // Queues work; see WebView::Dispatch.
  void Dispatch(std::function<void()> work);
  // Queues a page call: on the UI thread the function runs with the arguments and `answer`
  // receives its reply. A name without a function is answered with an error; a call that
  // arrives after the loop has ended is never answered.
  void Call(const std::string& name, base::Json args, std::function<void(const Reply&)> answer);

  // Runs the queue on the calling thread until Terminate; then drops what is left.
  void Run();
  // Ends Run after the item that is running.
  void Terminate();

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool terminated_ = false;
  bool ended_ = false;
  std::vector<std::string> names_;
  std::map<std::string, BoundFunction> functions_;
};

// A reply as the page's side of the bridge reads it: {"ok":true,"value":...} or
// {"ok":false,"error":"..."}; text that is not valid UTF-8 is written with U+FFFD.
std::string EncodeReply(const Reply& reply);

// The index of the rectangle that holds the point, else of the nearest one; nullopt for none.
std::optional<size_t> NearestRect(const std::vector<Rect>& rects, Point point);

// Whether a name can be bound: a JavaScript identifier of ASCII letters, digits, "_" and "$".
bool ValidBindingName(const std::string& name);

}  // namespace quorvanta::platform
