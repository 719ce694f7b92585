/*
 * Implements in-process windows whose whole effect is a record per handle, so that tests can drive
 * window logic and then read what happened. Creating a web view makes a handle, a record and a
 * view; the view sends page and frame changes to that record, while bindings, posted work and page
 * calls go through its own loop. The system's one mutex guards the records and the scripted
 * failures and answers, and one condition variable wakes the waiting test helpers. Failures,
 * blocks and picker answers must be scripted before the call they are meant to affect. Records and
 * views stay after a window is destroyed, so a test can still inspect them.
 */
#include "platform/memory/memory_windows.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace quorvanta::platform::memory {

// The view keeps a plain pointer to the system and uses its mutex and records, so the system must
// outlive calls on the view.
MemoryWebView::MemoryWebView(MemoryWindowSystem* system, WindowHandle handle)
    : system_(system), handle_(handle) {}

// The scripted failure is looked up at each call, so it also affects views that already exist. The
// lock is released before the loop gets the function.
base::Status MemoryWebView::Bind(const std::string& name, BoundFunction fn) {
  {
    std::lock_guard lock(system_->mu_);
    auto it = system_->failBind_.find(name);
    if (it != system_->failBind_.end()) {
      return base::Error(it->second);
    }
  }
  return loop_.Bind(name, std::move(fn));
}

base::Status MemoryWebView::SetFrame(FrameOptions options) {
  std::lock_guard lock(system_->mu_);
  // A scripted frame failure is used up by the first call that meets it, in whichever window; the
  // next call succeeds. Being optional, it also fails with an empty message.
  if (system_->failFrame_) {
    std::string message = std::move(*system_->failFrame_);
    system_->failFrame_.reset();
    return base::Error(std::move(message));
  }
  WindowRecord& r = system_->windows_[handle_];
  r.Framed = true;
  r.Frame = std::move(options);
  return base::Ok();
}

void MemoryWebView::LoadHTML(const std::string& html) {
  // Change wakes WaitForPage, which wants non-empty HTML.
  system_->Change(handle_, [&](WindowRecord& r) { r.HTML = html; });
}

void MemoryWebView::Dispatch(std::function<void()> work) { loop_.Dispatch(std::move(work)); }

void MemoryWebView::Evaluate(const std::string& script) {
  system_->Change(handle_, [&](WindowRecord& r) { r.Scripts.push_back(script); });
}

void MemoryWebView::Run() { loop_.Run(); }

void MemoryWebView::Terminate() { loop_.Terminate(); }

// The record stays with Alive false, which makes Change ignore later updates. The mutex is not
// recursive, so the foreground is cleared under a second lock, after Change has released its own.
void MemoryWebView::Destroy() {
  system_->Change(handle_, [](WindowRecord& r) {
    r.Alive = false;
    r.Visible = false;
  });
  std::lock_guard lock(system_->mu_);
  if (system_->foreground_ == handle_) {
    system_->foreground_ = 0;
  }
}

std::future<Reply> MemoryWebView::Call(const std::string& name, base::Json args) {
  // The promise is shared because a std::function must be copyable and a promise can only be
  // moved.
  auto promise = std::make_shared<std::promise<Reply>>();
  std::future<Reply> reply = promise->get_future();
  loop_.Call(name, std::move(args), [promise](const Reply& r) { promise->set_value(r); });
  return reply;
}

// --- set-up ------------------------------------------------------------------------------

void MemoryWindowSystem::FailCreate(bool fail) {
  std::lock_guard lock(mu_);
  failCreate_ = fail;
}

// Wakes nobody, since setting the flag can only make a creation wait, not let one go on.
void MemoryWindowSystem::BlockCreate() {
  std::lock_guard lock(mu_);
  blockCreate_ = true;
}

void MemoryWindowSystem::ReleaseCreate() {
  {
    std::lock_guard lock(mu_);
    blockCreate_ = false;
  }
  changed_.notify_all();
}

bool MemoryWindowSystem::WaitCreateBlocked() {
  std::unique_lock lock(mu_);
  // False means that no creation was waiting within 10 seconds.
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waitingCreates_ > 0; });
}

void MemoryWindowSystem::FailBind(std::string name, std::string message) {
  std::lock_guard lock(mu_);
  failBind_[std::move(name)] = std::move(message);
}

void MemoryWindowSystem::FailNextFrame(std::string message) {
  std::lock_guard lock(mu_);
  failFrame_ = std::move(message);
}

void MemoryWindowSystem::FailIcon(std::string message) {
  std::lock_guard lock(mu_);
  failIcon_ = std::move(message);
}

void MemoryWindowSystem::SetCursor(std::optional<Point> cursor) {
  std::lock_guard lock(mu_);
  cursor_ = cursor;
}

void MemoryWindowSystem::AddWorkArea(Rect area) {
  std::lock_guard lock(mu_);
  workAreas_.push_back(area);
}

// Answers queue up in order, each as a pair: a result with no error, or an empty result with the
// error.
void MemoryWindowSystem::ScriptPick(base::Result<PickResult> answer) {
  std::lock_guard lock(mu_);
  if (answer.ok()) {
    picks_.emplace_back(std::move(answer).value(), std::nullopt);
  } else {
    picks_.emplace_back(PickResult{}, answer.error());
  }
}

// --- inspection --------------------------------------------------------------------------

std::shared_ptr<MemoryWebView> MemoryWindowSystem::View(const std::string& title) {
  std::lock_guard lock(mu_);
  // Searches from the newest view back, so of two windows with the same title the later one is
  // found, even if it has been destroyed.
  for (auto it = views_.rbegin(); it != views_.rend(); ++it) {
    if (windows_[(*it)->Handle()].Options.Title == title) {
      return *it;
    }
  }
  return nullptr;
}

std::shared_ptr<MemoryWebView> MemoryWindowSystem::WaitForPage(const std::string& title) {
  std::unique_lock lock(mu_);
  std::shared_ptr<MemoryWebView> found;
  // The condition runs with the lock held. After 10 seconds without a match, the result is null.
  changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    for (auto it = views_.rbegin(); it != views_.rend(); ++it) {
      const WindowRecord& r = windows_[(*it)->Handle()];
      if (r.Options.Title == title && r.Alive && !r.HTML.empty()) {
        found = *it;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Returns a copy. An unknown handle gives a default record, in which Alive and Visible are true.
WindowRecord MemoryWindowSystem::Record(WindowHandle window) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(window);
  return it != windows_.end() ? it->second : WindowRecord{};
}

WindowHandle MemoryWindowSystem::Foreground() const {
  std::lock_guard lock(mu_);
  return foreground_;
}

int MemoryWindowSystem::Created() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(views_.size());
}

std::vector<std::pair<WindowHandle, FilePickOptions>> MemoryWindowSystem::FilePicks() const {
  std::lock_guard lock(mu_);
  return filePicks_;
}

std::vector<WindowHandle> MemoryWindowSystem::FolderPicks() const {
  std::lock_guard lock(mu_);
  return folderPicks_;
}

// After 10 seconds it returns what is there, which may be fewer than count.
std::vector<std::string> MemoryWindowSystem::WaitForScripts(WindowHandle window, size_t count) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, std::chrono::seconds(10),
                    [&] { return windows_[window].Scripts.size() >= count; });
  return windows_[window].Scripts;
}

// Runs fn on a living window's record with the mutex held, so fn must not call a method that locks
// it. Unknown and destroyed windows are ignored without waking anyone.
template <typename Fn>
void MemoryWindowSystem::Change(WindowHandle window, Fn fn) {
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(window);
    if (it == windows_.end() || !it->second.Alive) {
      return;
    }
    fn(it->second);
  }
  changed_.notify_all();
}

// --- WindowSystem ------------------------------------------------------------------------

base::Result<std::shared_ptr<WebView>> MemoryWindowSystem::CreateWebView(
    const WebViewOptions& options) {
  std::unique_lock lock(mu_);
  // Counted and announced before the wait, so that WaitCreateBlocked can see this call while it is
  // held.
  ++waitingCreates_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !blockCreate_; });
  --waitingCreates_;
  // Read after the wait, so a test can block a creation, choose failure, and then release it. A
  // failed creation uses up no handle.
  if (failCreate_) {
    return base::Error("create web view: no web view runtime");
  }
  WindowHandle handle = next_++;
  WindowRecord& r = windows_[handle];
  r.Options = options;
  // A size of zero or less takes the default: width 0 becomes 640, while 800 stays 800.
  r.Width = options.Width > 0 ? options.Width : 640;
  r.Height = options.Height > 0 ? options.Height : 480;
  auto view = std::make_shared<MemoryWebView>(this, handle);
  views_.push_back(view);
  foreground_ = handle;
  changed_.notify_all();
  return std::shared_ptr<WebView>(view);
}

void MemoryWindowSystem::ShowWindow(WindowHandle window, ShowCommand command) {
  Change(window, [&](WindowRecord& r) {
    switch (command) {
      case ShowCommand::kHide:
        r.Visible = false;
        break;
      case ShowCommand::kShow:
      case ShowCommand::kShowNoActivate:
        r.Visible = true;
        break;
      case ShowCommand::kMinimize:
        r.Minimized = true;
        break;
      case ShowCommand::kMaximize:
        r.Visible = true;
        r.Minimized = false;
        r.Maximized = true;
        break;
      case ShowCommand::kRestore:
        r.Visible = true;
        // Restoring undoes one state at a time. A window maximized and then minimized comes back
        // maximized on the first restore, and only the second clears Maximized.
        if (r.Minimized) {
          r.Minimized = false;
        } else {
          r.Maximized = false;
        }
        break;
    }
  });
}

bool MemoryWindowSystem::IsMinimized(WindowHandle window) { return Record(window).Minimized; }

bool MemoryWindowSystem::IsMaximized(WindowHandle window) { return Record(window).Maximized; }

void MemoryWindowSystem::SetForeground(WindowHandle window, uint32_t inputTime) {
  // Set inside the callback, which runs only for a living window, so a destroyed one cannot become
  // the foreground.
  bool alive = false;
  Change(window, [&](WindowRecord& r) {
    ++r.Raised;
    r.RaiseTimes.push_back(inputTime);
    alive = true;
  });
  if (alive) {
    std::lock_guard lock(mu_);
    foreground_ = window;
  }
}

void MemoryWindowSystem::Place(WindowHandle window, Point position, int width, int height,
                               bool topmost) {
  Change(window, [&](WindowRecord& r) {
    r.Position = position;
    r.Width = width;
    r.Height = height;
    r.Topmost = topmost;
    r.Visible = true;
  });
}

// The handler is copied under the lock but dispatched after it is released, so that the loop is
// not entered with the mutex held.
void MemoryWindowSystem::PostClose(WindowHandle window) {
  std::shared_ptr<MemoryWebView> view;
  std::function<void()> onClose;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(window);
    if (it == windows_.end() || !it->second.Alive) {
      return;
    }
    onClose = it->second.Frame.OnClose;
    for (const auto& v : views_) {
      if (v->Handle() == window) {
        view = v;
      }
    }
  }
  if (onClose) {
    view->Dispatch(onClose);
  } else {
    // Without a close handler, closing ends the view's loop. The captured pointer keeps the view
    // alive until the work has run.
    view->Dispatch([view] { view->Terminate(); });
  }
}

void MemoryWindowSystem::BeginMove(WindowHandle window) {
  Change(window, [](WindowRecord& r) { ++r.Moves; });
}

void MemoryWindowSystem::BeginResize(WindowHandle window, uint32_t edge) {
  Change(window, [&](WindowRecord& r) { r.Resizes.push_back(edge); });
}

base::Status MemoryWindowSystem::SetIcon(WindowHandle window, const imaging::RGBAImage& big,
                                         const imaging::RGBAImage& small) {
  {
    std::lock_guard lock(mu_);
    // A scripted failure returns before the record changes. Otherwise the result is Ok even for a
    // destroyed window, whose record stays as it was.
    if (!failIcon_.empty()) {
      return base::Error(failIcon_);
    }
  }
  Change(window, [&](WindowRecord& r) {
    r.IconSet = true;
    r.IconSizes = {{big.Width(), big.Height()}, {small.Width(), small.Height()}};
  });
  return base::Ok();
}

std::optional<Point> MemoryWindowSystem::CursorPosition() {
  std::lock_guard lock(mu_);
  return cursor_;
}

std::optional<Rect> MemoryWindowSystem::WorkAreaAt(Point point) {
  std::lock_guard lock(mu_);
  std::optional<size_t> i = NearestRect(workAreas_, point);
  if (!i) {
    return std::nullopt;
  }
  return workAreas_[*i];
}

// The caller must already hold the mutex. A closed owner gets "cancelled" without using up an
// answer, so the scripted one remains for another owner's picker.
base::Result<PickResult> MemoryWindowSystem::NextPick(WindowHandle owner) {
  if (picks_.empty() || dialogsClosed_.count(owner) != 0) {
    return PickResult{{}, true};
  }
  // Moved out before pop_front destroys the entry.
  auto [picked, error] = std::move(picks_.front());
  picks_.pop_front();
  if (error) {
    return *error;
  }
  return picked;
}

base::Result<PickResult> MemoryWindowSystem::PickFiles(WindowHandle owner,
                                                       const FilePickOptions& options) {
  std::lock_guard lock(mu_);
  // Recorded before the answer is chosen, so cancelled and failed pickers are listed too.
  filePicks_.emplace_back(owner, options);
  return NextPick(owner);
}

base::Result<PickResult> MemoryWindowSystem::PickFolder(WindowHandle owner,
                                                        const std::string& title) {
  std::lock_guard lock(mu_);
  folderPicks_.push_back(owner);
  return NextPick(owner);
}

void MemoryWindowSystem::CloseDialogs(WindowHandle owner) {
  std::lock_guard lock(mu_);
  // Nothing removes an owner from this set, so its pickers stay cancelled; closing twice changes
  // nothing.
  dialogsClosed_.insert(owner);
}

}  // namespace quorvanta::platform::memory
