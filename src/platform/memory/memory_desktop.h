// A deterministic desktop inside the process: windows with focused controls, a clipboard with
// a change counter, the selection the user made last (PRIMARY), a keyboard, hotkeys, and
// applications that answer Ctrl+C and Ctrl+V the way
// real ones do (at once, late, never, or with data that is not text).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"

namespace quorvanta::platform::memory {

// How an application answers Ctrl+C.
struct CopyBehavior {
  enum class Kind {
    kText,     // puts Text on the clipboard after Delay
    kNever,    // does nothing
    kNonText,  // puts a picture (no text) on the clipboard after Delay
  };
  Kind What = Kind::kText;
  std::string Text;
  std::chrono::milliseconds Delay{0};
};

class MemoryDesktop final : public Desktop {
 public:
  MemoryDesktop();
  ~MemoryDesktop() override;
  MemoryDesktop(const MemoryDesktop&) = delete;
  MemoryDesktop& operator=(const MemoryDesktop&) = delete;

  // --- scenario set-up -------------------------------------------------------------------

  // A new top-level window of a new thread in process `pid` with one focused control. Returns
  // the window; Control(window) is its control.
  WindowHandle AddWindow(uint32_t pid = 100);
  // A further control in the window (not focused).
  WindowHandle AddControl(WindowHandle window);
  [[nodiscard]] WindowHandle Control(WindowHandle window) const;
  void CloseWindow(WindowHandle window);
  void DestroyControl(WindowHandle control);
  void SetForeground(WindowHandle window);
  void SetFocus(WindowHandle window, WindowHandle control);
  // The thread's focus can no longer be read.
  void SetFocusUnreadable(WindowHandle window, bool unreadable);
  // Whether activation requests for the window are accepted, how long the window takes to come
  // to the front, and which control its thread focuses then (0: the one it had).
  void SetActivation(WindowHandle window, bool accept, std::chrono::milliseconds delay,
                     WindowHandle focusOnActivate = 0);
  void SetCopyBehavior(WindowHandle window, CopyBehavior behavior);
  // How long the window takes to fetch the clipboard after Ctrl+V.
  void SetPasteDelay(WindowHandle window, std::chrono::milliseconds delay);
  // The window's program class (none by default: it cannot be read).
  void SetClass(WindowHandle window, WindowClass windowClass);
  // The text the user selected last is `text`, held by `owner` (a window or a control); 0: nothing
  // holds the selection.
  void SetPrimary(WindowHandle owner, std::string text = "");
  // The texts the window received through Ctrl+V, in order.
  [[nodiscard]] std::vector<std::string> Pasted(WindowHandle window) const;
  // Activation requests made so far.
  [[nodiscard]] int ActivationRequests() const;

  // Another program puts this on the clipboard.
  void SetClipboard(ClipboardContents contents);
  [[nodiscard]] ClipboardContents ClipboardNow() const;
  // Whether a clipboard manager runs, and what it was handed.
  void SetClipboardManager(bool running);
  [[nodiscard]] std::optional<ClipboardContents> HandedOff() const;
  // The next `attempts` clipboard operations fail as busy.
  void HoldClipboard(int attempts);
  // The next write fails with this message.
  void FailNextClipboardWrite(std::string message);

  void PressKey(uint32_t virtualKey);
  void ReleaseKey(uint32_t virtualKey);
  // Sends at most this many events per call from now on (-1: all).
  void LimitKeyEvents(int max);
  [[nodiscard]] std::vector<KeyEvent> SentKeys() const;

  // Presses a registered hotkey at this system time: the source that registered it reports the
  // press.
  bool FireHotkey(uint32_t modifiers, uint32_t virtualKey, uint32_t time = 0);
  // Marks a combination as taken by another program.
  void TakeHotkey(uint32_t modifiers, uint32_t virtualKey);

  // Runs `fn` on the desktop's own thread after `delay`.
  void After(std::chrono::milliseconds delay, std::function<void()> fn);

  // --- Windows ---------------------------------------------------------------------------
  WindowHandle ForegroundWindow() override;
  bool WindowExists(WindowHandle window) override;
  WindowIdentity Identity(WindowHandle window) override;
  std::optional<WindowHandle> FocusedWindow(WindowHandle window) override;
  bool ActivateWindow(WindowHandle window) override;
  std::optional<WindowClass> ClassOf(WindowHandle window) override;

  // --- Keyboard --------------------------------------------------------------------------
  bool KeyDown(uint32_t virtualKey) override;
  SendResult SendKeyEvents(const std::vector<KeyEvent>& events) override;

  // --- Clipboard -------------------------------------------------------------------------
  uint64_t SequenceNumber() override;
  base::Result<std::optional<std::string>> ReadText(const base::Context& ctx,
                                                    base::Clock::time_point deadline) override;
  base::Result<ClipboardData> ReadAll(const base::Context& ctx,
                                      base::Clock::time_point deadline) override;
  base::Status Write(const base::Context& ctx, ClipboardData contents) override;
  uint64_t DeliveriesToFocus() override;
  base::Status HandOff(const base::Context& ctx) override;
  base::Result<std::optional<std::string>> PrimaryTextOf(const base::Context& ctx,
                                                         WindowHandle window,
                                                         base::Clock::time_point deadline) override;

  // --- Hotkeys ---------------------------------------------------------------------------
  base::Result<std::unique_ptr<HotkeySource>> Open() override;

 private:
  class Source;
  struct Win {
    uint32_t Thread = 0;
    uint32_t Process = 0;
    bool Alive = true;
    WindowHandle Focus = 0;
    bool FocusUnreadable = false;
    bool AcceptActivation = true;
    std::chrono::milliseconds ActivationDelay{0};
    WindowHandle FocusOnActivate = 0;
    CopyBehavior Copy;
    std::chrono::milliseconds PasteDelay{0};
    std::vector<std::string> Pasted;
    uint64_t Fetched = 0;  // pastes of what the program put on the clipboard
    std::optional<WindowClass> Class;
  };
  struct Ctl {
    WindowHandle Window = 0;
    bool Alive = true;
  };
  struct Timed {
    std::chrono::steady_clock::time_point When;
    std::function<void()> Fn;
  };

  WindowIdentity IdentityLocked(WindowHandle window) const;
  void SetClipboardLocked(ClipboardData contents, bool ours);
  void PasteLocked(WindowHandle window);
  bool BusyLocked();
  void OnChordLocked(uint32_t key);
  void RunTimers();

  mutable std::mutex mu_;
  WindowHandle nextHandle_ = 0x1000;
  uint32_t nextThread_ = 1;
  std::map<WindowHandle, Win> windows_;
  std::map<WindowHandle, Ctl> controls_;
  WindowHandle foreground_ = 0;
  int activationRequests_ = 0;

  ClipboardData clipboard_ = std::make_shared<ClipboardContents>();
  bool ours_ = false;  // the program put the clipboard's content there
  uint64_t sequence_ = 1;
  bool manager_ = false;
  WindowHandle primaryOwner_ = 0;
  std::string primary_;
  std::optional<ClipboardContents> handedOff_;
  int busyAttempts_ = 0;
  std::optional<std::string> failWrite_;

  std::set<uint32_t> down_;
  int keyLimit_ = -1;
  std::vector<KeyEvent> sent_;

  std::set<std::pair<uint32_t, uint32_t>> taken_;
  std::set<Source*> sources_;

  std::condition_variable timersChanged_;
  std::deque<Timed> timers_;
  bool stopping_ = false;
  std::thread timerThread_;
};

}  // namespace quorvanta::platform::memory
