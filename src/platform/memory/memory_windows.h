// Web-view windows inside the process for tests of the window logic: every window is a record
// of what it was told (shown, placed, raised, framed, its page and evaluated scripts), a test
// calls a bound function with JSON arguments and reads the reply, and the pickers answer what
// the test scripted.
#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/view_loop.h"
#include "platform/webview.h"

namespace quorvanta::platform::memory {

class MemoryWindowSystem;

// What became of one window.
struct WindowRecord {
  WebViewOptions Options;
  bool Alive = true;
  bool Visible = true;  // a new window is shown
  bool Minimized = false;
  bool Maximized = false;
  bool Topmost = false;
  Point Position;
  int Width = 0;
  int Height = 0;
  bool Framed = false;
  FrameOptions Frame;
  std::string HTML;
  std::vector<std::string> Scripts;  // evaluated, in order
  int Raised = 0;                    // SetForeground calls
  std::vector<uint32_t> RaiseTimes;  // their input times, in order
  int Moves = 0;                     // BeginMove calls
  std::vector<uint32_t> Resizes;     // BeginResize edges
  bool IconSet = false;
  std::vector<std::pair<int, int>> IconSizes;  // width and height of the big and small picture
};

class MemoryWebView final : public WebView {
 public:
  MemoryWebView(MemoryWindowSystem* system, WindowHandle handle);
  ~MemoryWebView() override = default;
  MemoryWebView(const MemoryWebView&) = delete;
  MemoryWebView& operator=(const MemoryWebView&) = delete;

  [[nodiscard]] WindowHandle Handle() const override { return handle_; }
  base::Status Bind(const std::string& name, BoundFunction fn) override;
  base::Status SetFrame(FrameOptions options) override;
  void LoadHTML(const std::string& html) override;
  void Dispatch(std::function<void()> work) override;
  void Evaluate(const std::string& script) override;
  void Run() override;
  void Terminate() override;
  void Destroy() override;

  // The page calls a bound function; the future holds the reply once the loop has run it.
  std::future<Reply> Call(const std::string& name, base::Json args);
  [[nodiscard]] std::vector<std::string> Names() const { return loop_.Names(); }

 private:
  MemoryWindowSystem* system_;
  WindowHandle handle_;
  ViewLoop loop_;
};

class MemoryWindowSystem final : public WindowSystem {
 public:
  MemoryWindowSystem() = default;
  MemoryWindowSystem(const MemoryWindowSystem&) = delete;
  MemoryWindowSystem& operator=(const MemoryWindowSystem&) = delete;

  // --- scenario set-up -------------------------------------------------------------------

  // The next CreateWebView calls fail (no web view can be made).
  void FailCreate(bool fail);
  // CreateWebView waits from now on until ReleaseCreate; WaitCreateBlocked waits until a call
  // is waiting there.
  void BlockCreate();
  void ReleaseCreate();
  bool WaitCreateBlocked();
  // Binding this name fails with the message, in every window made from now on.
  void FailBind(std::string name, std::string message);
  // The next SetFrame fails with this message.
  void FailNextFrame(std::string message);
  // SetIcon fails with this message from now on (empty: succeeds).
  void FailIcon(std::string message);
  void SetCursor(std::optional<Point> cursor);
  // A monitor's work area; WorkAreaAt answers the one that holds the point, else the nearest.
  void AddWorkArea(Rect area);
  // The next picker answers this (or fails with the error).
  void ScriptPick(base::Result<PickResult> answer);

  // --- what happened ----------------------------------------------------------------------

  // The last view made for a window with this title, nullptr while there is none.
  std::shared_ptr<MemoryWebView> View(const std::string& title);
  // Waits (up to 10 s) until a window with this title exists and its page is loaded.
  std::shared_ptr<MemoryWebView> WaitForPage(const std::string& title);
  [[nodiscard]] WindowRecord Record(WindowHandle window) const;
  [[nodiscard]] WindowHandle Foreground() const;
  [[nodiscard]] int Created() const;
  // The owner windows and options of the pickers opened so far.
  [[nodiscard]] std::vector<std::pair<WindowHandle, FilePickOptions>> FilePicks() const;
  [[nodiscard]] std::vector<WindowHandle> FolderPicks() const;
  // Waits until the scripts evaluated in the window number at least `count`.
  std::vector<std::string> WaitForScripts(WindowHandle window, size_t count);

  // --- WindowSystem -----------------------------------------------------------------------
  base::Result<std::shared_ptr<WebView>> CreateWebView(const WebViewOptions& options) override;
  void ShowWindow(WindowHandle window, ShowCommand command) override;
  bool IsMinimized(WindowHandle window) override;
  bool IsMaximized(WindowHandle window) override;
  void SetForeground(WindowHandle window, uint32_t inputTime) override;
  void Place(WindowHandle window, Point position, int width, int height, bool topmost) override;
  void PostClose(WindowHandle window) override;
  void BeginMove(WindowHandle window) override;
  void BeginResize(WindowHandle window, uint32_t edge) override;
  base::Status SetIcon(WindowHandle window, const imaging::RGBAImage& big,
                       const imaging::RGBAImage& small) override;
  std::optional<Point> CursorPosition() override;
  std::optional<Rect> WorkAreaAt(Point point) override;
  base::Result<PickResult> PickFiles(WindowHandle owner, const FilePickOptions& options) override;
  base::Result<PickResult> PickFolder(WindowHandle owner, const std::string& title) override;
  // The pickers here answer at once; the owner's later ones answer "cancelled".
  void CloseDialogs(WindowHandle owner) override;

 private:
  friend class MemoryWebView;
  template <typename Fn>
  void Change(WindowHandle window, Fn fn);
  base::Result<PickResult> NextPick(WindowHandle owner);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  WindowHandle next_ = 0x5000;
  bool failCreate_ = false;
  bool blockCreate_ = false;
  int waitingCreates_ = 0;
  std::optional<std::string> failFrame_;
  std::map<std::string, std::string> failBind_;
  std::string failIcon_;
  std::optional<Point> cursor_ = Point{0, 0};
  std::vector<Rect> workAreas_;
  std::deque<std::pair<PickResult, std::optional<base::Error>>> picks_;
  std::vector<std::pair<WindowHandle, FilePickOptions>> filePicks_;
  std::vector<WindowHandle> folderPicks_;
  std::set<WindowHandle> dialogsClosed_;
  std::map<WindowHandle, WindowRecord> windows_;
  // Every view made, in order; kept so that a test's handle outlives the window's task.
  std::vector<std::shared_ptr<MemoryWebView>> views_;
  WindowHandle foreground_ = 0;
};

}  // namespace quorvanta::platform::memory
