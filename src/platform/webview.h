// Web-view windows as the program's windows need them: a top-level window holding one web view
// that shows a built-in page, with named functions bound into the page, scripts evaluated in it
// and a loop that runs the window's own work; and the window-system calls that the windows make
// on window handles from any thread (show, hide, place, raise, the frame's move and resize, the
// cursor, the monitor's work area, file and folder pickers).
//
// Every web view has one UI thread: the thread that created it. Its loop (Run) runs there the
// work dispatched to the view and the page's calls of bound functions, one at a time in the
// order they came, so a slow function holds up only its own window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "imaging/image.h"
#include "platform/desktop.h"

namespace quorvanta::platform {

struct WebViewOptions {
  std::string Title;
  int Width = 0;  // outer size in pixels; 0 gives 640 × 480
  int Height = 0;
  bool Debug = false;     // developer tools and the page's default context menu
  bool AutoFocus = true;  // the keyboard focus follows the window into the page
  bool Center = true;     // centred on the primary monitor, else where the system puts it
  // A local file dropped on the page reaches its drop event as a File of at most this many
  // bytes plus one (enough for the page to refuse a larger one by its size); 0 leaves dropped
  // files to the backend's own handling.
  int64_t MaxDroppedFileBytes = 0;
};

// The answer of a bound function: a JSON value that resolves the page's promise, or an error
// whose text rejects it.
using Reply = base::Result<base::Json>;
// A bound function; it receives the page's arguments as a JSON array.
using BoundFunction = std::function<Reply(const base::Json& args)>;

// The frame of a window without the system's decorations: the page draws the title bar and
// the resize edges and calls the frame operations itself.
struct FrameOptions {
  int MinWidth = 0;  // 0 or less: no minimum
  int MinHeight = 0;
  bool Resizable = true;
  // What a close request (the window manager's close, Alt+F4, PostClose) does, on the window's
  // UI thread; none: the window is destroyed.
  std::function<void()> OnClose;
};

class WebView {
 public:
  virtual ~WebView() = default;

  // The native window, 0 when there is none.
  [[nodiscard]] virtual WindowHandle Handle() const = 0;
  // Makes a global function of that name in every document loaded afterwards; the page's call
  // returns a promise. Fails for an empty function or a name that is not a plain identifier.
  virtual base::Status Bind(const std::string& name, BoundFunction fn) = 0;
  // Frames the window (once, before the page is loaded).
  virtual base::Status SetFrame(FrameOptions options) = 0;
  // Starts loading the document text; returns at once.
  virtual void LoadHTML(const std::string& html) = 0;
  // Queues work for the UI thread; callable from any thread. Work queued before Run starts runs
  // once it starts; work queued after Run has ended never runs.
  virtual void Dispatch(std::function<void()> work) = 0;
  // Runs a script in the page without waiting for it. UI thread only.
  virtual void Evaluate(const std::string& script) = 0;
  // The loop of the UI thread; returns once Terminate was called or the window was destroyed.
  virtual void Run() = 0;
  // Ends the loop. UI thread only (other threads dispatch it).
  virtual void Terminate() = 0;
  // Destroys the window and its page. UI thread only, after the loop.
  virtual void Destroy() = 0;
};

// kShowNoActivate shows the window in front but leaves the keyboard focus where it is.
enum class ShowCommand { kHide, kShow, kShowNoActivate, kMinimize, kMaximize, kRestore };

struct Point {
  int X = 0;
  int Y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
  bool operator==(const Rect&) const = default;
};

// Resize edges by the codes the pages send.
inline constexpr uint32_t kEdgeLeft = 10;
inline constexpr uint32_t kEdgeRight = 11;
inline constexpr uint32_t kEdgeTop = 12;
inline constexpr uint32_t kEdgeTopLeft = 13;
inline constexpr uint32_t kEdgeTopRight = 14;
inline constexpr uint32_t kEdgeBottom = 15;
inline constexpr uint32_t kEdgeBottomLeft = 16;
inline constexpr uint32_t kEdgeBottomRight = 17;

// What a picker answers: the chosen paths, or none when the user cancelled.
struct PickResult {
  std::vector<std::string> Paths;
  bool Cancelled = false;
};

struct FilePickOptions {
  std::string Title;
  std::string FilterName;               // "Images (*.png;...)"
  std::vector<std::string> Extensions;  // ".png", ...; matched regardless of letter case
  bool Multiple = false;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // A new window with its web view, made on the calling thread, which becomes the view's UI
  // thread. The window is shown, like a new top-level window on the desktop. The view is shared
  // so that other threads may still hold it while its window task ends; once destroyed, it
  // does nothing.
  virtual base::Result<std::shared_ptr<WebView>> CreateWebView(const WebViewOptions& options) = 0;

  // The calls below take a window handle, may come from any thread, never wait for the
  // window's thread and do nothing for a handle that names no window.
  virtual void ShowWindow(WindowHandle window, ShowCommand command) = 0;
  [[nodiscard]] virtual bool IsMinimized(WindowHandle window) = 0;
  [[nodiscard]] virtual bool IsMaximized(WindowHandle window) = 0;
  // Brings the window to the front with the keyboard focus. `inputTime` is the time of the
  // user's input that asked for it (the X server's, as its events carry it), which the window
  // manager weighs against the user's later input elsewhere; 0 when the request answers no
  // input of the user's.
  virtual void SetForeground(WindowHandle window, uint32_t inputTime) = 0;
  // Moves and sizes the window (outer size) and shows it; `topmost` keeps it above other
  // windows, else it is raised once.
  virtual void Place(WindowHandle window, Point position, int width, int height, bool topmost) = 0;
  // Asks for the window's close request (FrameOptions::OnClose).
  virtual void PostClose(WindowHandle window) = 0;
  // Start moving or resizing the window with the mouse button that is held in its page.
  virtual void BeginMove(WindowHandle window) = 0;
  virtual void BeginResize(WindowHandle window, uint32_t edge) = 0;
  // Sets the window's icon: a large and a small picture of it, for the window switcher and
  // the title.
  virtual base::Status SetIcon(WindowHandle window, const imaging::RGBAImage& big,
                               const imaging::RGBAImage& small) = 0;

  // The mouse pointer on the screen, nullopt when it cannot be read.
  virtual std::optional<Point> CursorPosition() = 0;
  // The work area (the monitor without panels) of the monitor nearest to the point.
  virtual std::optional<Rect> WorkAreaAt(Point point) = 0;

  // Modal pickers owned by the window; they block the calling thread (a window's UI thread)
  // until the user has chosen.
  virtual base::Result<PickResult> PickFiles(WindowHandle owner,
                                             const FilePickOptions& options) = 0;
  virtual base::Result<PickResult> PickFolder(WindowHandle owner, const std::string& title) = 0;
  // Ends the pickers the window owns, each answering as cancelled, and makes every later one
  // answer so at once: for a window that is being closed while a picker holds its thread.
  virtual void CloseDialogs(WindowHandle owner) = 0;
};

}  // namespace quorvanta::platform
