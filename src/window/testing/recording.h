// A window system that passes everything to another one and records the page calls of every
// window it made, so that a test sees when a page has loaded and what it asked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/webview.h"

namespace quorvanta::window::testing {

struct PageCall {
  platform::WindowHandle Window = 0;
  std::string Name;
  base::Json Args;
};

// Hands out wrapped views whose bound functions note each call before running it. The lock guards
// the calls, titles and views, not the system behind. The views point back here without owning, so
// this object must outlive any page call, and the real system must outlive this object.
class RecordingWindowSystem final : public platform::WindowSystem {
 public:
  explicit RecordingWindowSystem(platform::WindowSystem& real) : real_(real) {}

  // Waits (up to 60 s) until the window with this title has made a call of this name, and
  // returns the window; 0 when it did not.
  platform::WindowHandle WaitForCall(const std::string& title, const std::string& name) {
    std::unique_lock lock(mu_);
    platform::WindowHandle found = 0;
    // The condition is tested before the first sleep and scans from the oldest call, so a call
    // made earlier counts at once. To wait for a second call of the same name, this is not enough:
    // it would return for the first.
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const PageCall& call : calls_) {
        // A lookup of an unknown handle adds an empty title, which is why even this read needs the
        // lock.
        if (call.Name == name && titles_[call.Window] == title) {
          found = call.Window;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The view of the last window made with this title.
  std::shared_ptr<platform::WebView> View(const std::string& title) {
    // Gives the recording wrapper, not the view behind it, so functions bound through it are
    // recorded too.
    std::lock_guard lock(mu_);
    auto it = views_.find(title);
    return it != views_.end() ? it->second : nullptr;
  }
  std::vector<PageCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  base::Result<std::shared_ptr<platform::WebView>> CreateWebView(
      const platform::WebViewOptions& options) override {
    // Called without the lock, so a slow creation does not hold up the recording of other windows'
    // calls. A failure is passed on and leaves no trace here.
    auto made = real_.CreateWebView(options);
    if (!made.ok()) {
      return made;
    }
    auto view = std::make_shared<View_>(this, std::move(made).value());
    std::lock_guard lock(mu_);
    // Noted before the caller gets the view and can bind anything, so a recorded call finds its
    // window's title.
    titles_[view->Handle()] = options.Title;
    // A second window with the same title replaces the first here, while titles_ keeps both
    // handles; WaitForCall can therefore return the older window when View returns the newer.
    views_[options.Title] = view;
    return std::shared_ptr<platform::WebView>(view);
  }
  void ShowWindow(platform::WindowHandle w, platform::ShowCommand c) override {
    real_.ShowWindow(w, c);
  }
  bool IsMinimized(platform::WindowHandle w) override { return real_.IsMinimized(w); }
  bool IsMaximized(platform::WindowHandle w) override { return real_.IsMaximized(w); }
  void SetForeground(platform::WindowHandle w, uint32_t inputTime) override {
    real_.SetForeground(w, inputTime);
  }
  void Place(platform::WindowHandle w, platform::Point p, int width, int height,
             bool topmost) override {
    real_.Place(w, p, width, height, topmost);
  }
  void PostClose(platform::WindowHandle w) override { real_.PostClose(w); }
  void BeginMove(platform::WindowHandle w) override { real_.BeginMove(w); }
  void BeginResize(platform::WindowHandle w, uint32_t edge) override { real_.BeginResize(w, edge); }
  base::Status SetIcon(platform::WindowHandle w, const imaging::RGBAImage& big,
                       const imaging::RGBAImage& small) override {
    return real_.SetIcon(w, big, small);
  }
  std::optional<platform::Point> CursorPosition() override { return real_.CursorPosition(); }
  std::optional<platform::Rect> WorkAreaAt(platform::Point p) override {
    return real_.WorkAreaAt(p);
  }
  base::Result<platform::PickResult> PickFiles(platform::WindowHandle owner,
                                               const platform::FilePickOptions& o) override {
    return real_.PickFiles(owner, o);
  }
  base::Result<platform::PickResult> PickFolder(platform::WindowHandle owner,
                                                const std::string& title) override {
    return real_.PickFolder(owner, title);
  }
  void CloseDialogs(platform::WindowHandle owner) override { real_.CloseDialogs(owner); }

 private:
  // As a nested class it may call the private Record of its system.
  class View_ final : public platform::WebView {
   public:
    View_(RecordingWindowSystem* system, std::shared_ptr<platform::WebView> real)
        : system_(system), real_(std::move(real)) {}
    [[nodiscard]] platform::WindowHandle Handle() const override { return real_->Handle(); }
    base::Status Bind(const std::string& name, platform::BoundFunction fn) override {
      // Holds a bare pointer to the wrapper, which must therefore live as long as the page can
      // call. The creator's reference keeps it, as does views_ until another window takes the
      // title.
      return real_->Bind(name, [this, name, fn = std::move(fn)](const base::Json& args) {
        // Recorded before the function runs: a test woken by WaitForCall may find the handler's
        // work not yet done and has to wait for its effects separately.
        system_->Record({real_->Handle(), name, args});
        return fn(args);
      });
    }
    // Passed on unwrapped, so a close that comes through the frame does not show up among the
    // calls.
    base::Status SetFrame(platform::FrameOptions o) override {
      return real_->SetFrame(std::move(o));
    }
    void LoadHTML(const std::string& html) override { real_->LoadHTML(html); }
    void Dispatch(std::function<void()> work) override { real_->Dispatch(std::move(work)); }
    void Evaluate(const std::string& script) override { real_->Evaluate(script); }
    void Run() override { real_->Run(); }
    void Terminate() override { real_->Terminate(); }
    void Destroy() override { real_->Destroy(); }

   private:
    RecordingWindowSystem* system_;
    std::shared_ptr<platform::WebView> real_;
  };

  void Record(PageCall call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    // Notified after the lock is released, so a woken waiter can take it straight away. All
    // waiters are woken because each may look for a different title and name.
    cv_.notify_all();
  }

  platform::WindowSystem& real_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PageCall> calls_;
  std::map<platform::WindowHandle, std::string> titles_;
  std::map<std::string, std::shared_ptr<View_>> views_;
};

}  // namespace quorvanta::window::testing
