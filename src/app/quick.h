// Records and interfaces around quick translation: the clipboard snapshot, the origin window,
// the popup's state, and what the controller needs of the clipboard, the origin-window tracker,
// and the popup.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "language/language.h"
#include "platform/desktop.h"

namespace quorvanta::app {

// The user's clipboard as it was before a copy: its text, and everything it held so that the
// restore puts back pictures and rich text too. Copies share the contents.
struct ClipboardSnapshot {
  std::string Text;
  bool HasText = false;  // the clipboard offered text (possibly empty)
  // What is put back; nullptr when nothing was saved, and nothing is put back.
  platform::ClipboardData Contents;
};

// The window a selection came from and the control that had the keyboard focus in it.
struct OriginTarget {
  platform::WindowHandle Window = 0;
  platform::WindowHandle Focus = 0;
  uint32_t ThreadID = 0;
  uint32_t ProcessID = 0;
  // The window is a terminal emulator's: a keystroke there reaches the program running in it
  // (Ctrl+C interrupts it, pasted text with a line break runs as a command), so it is sent none.
  bool Terminal = false;

  bool operator==(const OriginTarget&) const = default;
};

// What the popup shows; JSON keys "source", "target", "detectedLanguage", "translatedText",
// "loading", "error".
struct PopupState {
  std::string Source;
  std::string Target;
  std::string DetectedLanguage;
  std::string TranslatedText;
  bool Loading = false;
  std::string Error;

  bool operator==(const PopupState&) const = default;
};

base::Json ToJson(const PopupState& state);

// Runs right before the paste keystrokes; an error stops the paste.
using PasteGuard = std::function<base::Status()>;

struct CopiedSelection {
  std::string Text;
  ClipboardSnapshot Snapshot;
};

class SelectionIO {
 public:
  virtual ~SelectionIO() = default;
  // Copies the selection of the window in front; the user's clipboard is back before it
  // returns. A failure carries the snapshot when one was taken.
  virtual std::pair<CopiedSelection, std::optional<base::Error>> CopySelection(
      const base::Context& ctx, std::chrono::milliseconds wait) = 0;
  // Reads the selection of a terminal window without a keystroke and without touching the
  // clipboard, within `wait`; the snapshot that comes back is empty.
  virtual std::pair<CopiedSelection, std::optional<base::Error>> CopyTerminalSelection(
      const base::Context& ctx, std::chrono::milliseconds wait,
      platform::WindowHandle terminal) = 0;
  // Pastes the text into the window in front and then restores the snapshot. `guard`, when
  // set, runs just before the paste keystrokes; its error cancels the paste.
  virtual base::Status PasteText(const base::Context& ctx, const std::string& text,
                                 const ClipboardSnapshot& previous, const PasteGuard& guard) = 0;
};

class OriginTargets {
 public:
  virtual ~OriginTargets() = default;
  virtual base::Status Activate(const base::Context& ctx, const OriginTarget& target) = 0;
  virtual base::Result<OriginTarget> Capture() = 0;
  virtual bool Exists(const OriginTarget& target) = 0;
  // The target's window is in front with its captured control focused.
  virtual bool IsActive(const OriginTarget& target) = 0;
};

// How a shown popup comes forward.
struct Raise {
  // The time of the key press the popup answers (the X server's, in milliseconds), 0 when
  // there is none: the window manager lets a window take the focus only for the user's latest
  // input.
  uint32_t InputTime = 0;
  // Take the keyboard focus. Without it the window in front keeps the focus: an error shown
  // while a replacement is about to paste into that window must not take the paste away.
  bool Activate = true;

  bool operator==(const Raise&) const = default;
};

class Popup {
 public:
  virtual ~Popup() = default;
  virtual void Hide() = 0;
  virtual void Show(const PopupState& state, const Raise& raise) = 0;
  virtual void Update(const PopupState& state) = 0;
};

class QuickTranslationHandler {
 public:
  virtual ~QuickTranslationHandler() = default;
  virtual base::Status ChangeQuickTranslationTarget(const std::string& target) = 0;
  virtual void EndQuickTranslation() = 0;
  virtual void ReplaceSelection() = 0;
};

}  // namespace quorvanta::app
