// The desktop as quick translation sees it: windows with their focus and class, keyboard state
// and synthesized keystrokes, the clipboard with its change counter, the selection the user made
// last, and system-wide hotkeys. Each notion has
// an in-process backend (platform/memory) and an X11 backend (platform/linux).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace quorvanta::platform {

// A window or control handle; 0 names none.
using WindowHandle = uintptr_t;

// Virtual-key codes of the keys the program presses or waits for.
inline constexpr uint32_t kVkTab = 0x09;
inline constexpr uint32_t kVkEnter = 0x0D;
inline constexpr uint32_t kVkShift = 16;
inline constexpr uint32_t kVkControl = 17;
inline constexpr uint32_t kVkMenu = 18;  // Alt
inline constexpr uint32_t kVkEscape = 0x1B;
inline constexpr uint32_t kVkSpace = 0x20;
inline constexpr uint32_t kVkC = 67;
inline constexpr uint32_t kVkV = 86;
inline constexpr uint32_t kVkLWin = 91;
inline constexpr uint32_t kVkRWin = 92;
inline constexpr uint32_t kVkF1 = 0x70;

// Owner of a window: its thread and process; zeros when the handle names no window.
struct WindowIdentity {
  uint32_t ThreadID = 0;
  uint32_t ProcessID = 0;
};

// A window's program class, as X11's WM_CLASS holds it: the instance name and the class name
// (xterm's windows hold "xterm" and "XTerm").
struct WindowClass {
  std::string Instance;
  std::string Class;

  bool operator==(const WindowClass&) const = default;
};

// Windows, focus and activation.
class Windows {
 public:
  virtual ~Windows() = default;
  // The active top-level window, 0 when none.
  virtual WindowHandle ForegroundWindow() = 0;
  virtual bool WindowExists(WindowHandle window) = 0;
  virtual WindowIdentity Identity(WindowHandle window) = 0;
  // The control with the keyboard focus in the input state of a window's thread; nullopt when
  // it cannot be read. 0 when the thread has no focused control.
  virtual std::optional<WindowHandle> FocusedWindow(WindowHandle window) = 0;
  // Asks the system to bring the window to the front; false when it refuses.
  virtual bool ActivateWindow(WindowHandle window) = 0;
  // The program class of a top-level window; nullopt when it cannot be read.
  virtual std::optional<WindowClass> ClassOf(WindowHandle window) = 0;
};

struct KeyEvent {
  uint32_t VirtualKey = 0;
  bool Up = false;
};

// The outcome of one batch of synthesized key events.
struct SendResult {
  int Sent = 0;
  std::optional<base::Error> SystemError;  // why fewer than all were sent
};

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Whether the key is held down at this moment.
  virtual bool KeyDown(uint32_t virtualKey) = 0;
  // Sends the events, in order, to whatever window has the keyboard focus.
  virtual SendResult SendKeyEvents(const std::vector<KeyEvent>& events) = 0;
};

// The clipboard's text formats, in the order of preference: UTF-8 first, then Latin-1
// ("STRING", and "TEXT" in whichever of the two its owner sends).
inline constexpr std::string_view kTextFormat = "UTF8_STRING";
inline constexpr std::array<std::string_view, 4> kTextFormats = {
    "UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT"};
// The most a saved clipboard keeps, all formats together.
inline constexpr size_t kMaxClipboardBytes = size_t{64} << 20;

// One format (target) of the clipboard exactly as its owner offered it: the data's type and the
// size of its items, so that it is offered again the same way.
struct ClipboardFormat {
  std::string Name;  // such as "UTF8_STRING" or "image/png"
  std::string
      Data;  // the items; 16- and 32-bit items as 2 and 4 bytes each, in the machine's order
  std::string Type{};  // such as "STRING" or "ATOM"; empty: the same as Name
  int ItemBits = 8;    // 8, 16 or 32
};

// The plain text (UTF-8) a format holds: UTF-8 and Latin-1 text types are read, everything
// else is no text.
std::optional<std::string> PlainText(const ClipboardFormat& format);

// Everything the clipboard held at one moment; no formats means an empty clipboard.
struct ClipboardContents {
  std::vector<ClipboardFormat> Formats;

  // The plain text, from the first text format that has one; nullopt when there is none.
  [[nodiscard]] std::optional<std::string> Text() const;
  // Contents that hold only this text.
  static ClipboardContents OfText(std::string text);
};

// Clipboard contents are shared and never changed once made, so that a large clipboard is
// never copied on its way through the program.
using ClipboardData = std::shared_ptr<const ClipboardContents>;

// The error a clipboard operation returns while another client holds the clipboard.
inline constexpr base::ErrorKind kClipboardBusy{"clipboard busy"};
// The error of a hand-off when no clipboard manager runs.
inline constexpr base::ErrorKind kNoClipboardManager{"no clipboard manager"};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // A counter that changes whenever the clipboard's content changes.
  virtual uint64_t SequenceNumber() = 0;
  // The plain text on the clipboard, from whichever text format its owner offers; nullopt when
  // it offers none. Fails when the owner has not answered by the deadline.
  virtual base::Result<std::optional<std::string>> ReadText(const base::Context& ctx,
                                                            base::Clock::time_point deadline) = 0;
  // Every format the clipboard offers, up to kMaxClipboardBytes in all. Formats whose data has
  // not arrived by the deadline are left out; fails when not even their list has.
  virtual base::Result<ClipboardData> ReadAll(const base::Context& ctx,
                                              base::Clock::time_point deadline) = 0;
  // Replaces the clipboard's content by these formats; empty contents leave it empty.
  virtual base::Status Write(const base::Context& ctx, ClipboardData contents) = 0;
  // How many times the program that has the keyboard focus now has fetched data (more than the
  // list of formats) that this program put on the clipboard.
  virtual uint64_t DeliveriesToFocus() = 0;
  // Hands what this program holds on the clipboard to the running clipboard manager, so that it
  // outlives the program; nothing to do when the program holds nothing. Fails with
  // kNoClipboardManager when no manager runs.
  virtual base::Status HandOff(const base::Context& ctx) = 0;
  // The plain text of the PRIMARY selection (what the user selected last, what a middle click
  // pastes) when a window of `window`'s X client (its thread, in WindowIdentity's terms) holds
  // it; nullopt when nothing holds it, another client does, or it offers no text. The owner is
  // asked nothing unless it is that client. Fails when it has not answered by the deadline.
  virtual base::Result<std::optional<std::string>> PrimaryTextOf(
      const base::Context& ctx, WindowHandle window, base::Clock::time_point deadline) = 0;
};

// One thread's system-wide hotkeys: registered by the thread that reads their presses.
class HotkeySource {
 public:
  virtual ~HotkeySource() = default;

  enum class EventKind { kHotkey, kQuit, kFailure };
  struct Event {
    EventKind Kind = EventKind::kQuit;
    int ID = 0;
    // The system's time of the key press (the X server's, in milliseconds); 0 when unknown.
    uint32_t Time = 0;
  };

  // Registers a combination of modifier bits (1 Alt, 2 Control, 4 Shift, 8 Win; 0x4000 no
  // repeat) and a virtual key under an id. A combination that is taken or refused fails with
  // the system's reason.
  virtual base::Status Register(int id, uint32_t modifiers, uint32_t virtualKey) = 0;
  virtual void Unregister(int id) = 0;
  // Blocks until the next press of a registered hotkey, a quit request or a failure.
  virtual Event Next() = 0;
  // Makes Next return kQuit; callable from any thread.
  virtual void PostQuit() = 0;
};

// Opens the hotkey source of the calling thread.
class HotkeySystem {
 public:
  virtual ~HotkeySystem() = default;
  virtual base::Result<std::unique_ptr<HotkeySource>> Open() = 0;
};

// All of the desktop.
class Desktop : public Windows, public Keyboard, public Clipboard, public HotkeySystem {};

}  // namespace quorvanta::platform
