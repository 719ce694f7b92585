// The origin-target tracker: remembers the window and control a selection came from, tells
// whether they are still there, and brings them back to the front before a paste.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "app/quick.h"
#include "platform/desktop.h"

namespace quorvanta::window {

inline constexpr std::chrono::milliseconds originActivationPoll{15};
inline constexpr std::chrono::milliseconds originActivationTimeout{600};

// The terminal emulators, by the names in their windows' WM_CLASS. A terminal copies nothing on
// Ctrl+C (it interrupts the program running in it, as it does on Ctrl+Shift+C in some), and
// whatever is typed or pasted into it goes to that program, a line break running a command, so
// quick translation sends such a window no keys. A window is a terminal's when either part of its
// class, the instance or the class name, is one of these, in any case: xterm's windows are
// "xterm" and "XTerm" (its UTF-8 launcher uxterm makes "UXTerm"), GNOME Terminal's are
// "gnome-terminal-server" and "Gnome-terminal", st's "st-256color" and "St". Every other
// window, an editor with a terminal panel among them, is copied from and pasted into by keys.
inline constexpr std::array<std::string_view, 20> kTerminalClasses = {
    "xterm",
    "UXTerm",
    "URxvt",
    "gnome-terminal-server",
    "konsole",
    "xfce4-terminal",
    "lxterminal",
    "mate-terminal",
    "tilix",
    "terminator",
    "kitty",
    "Alacritty",
    "org.wezfurlong.wezterm",
    "st",
    "qterminal",
    "sakura",
    "terminology",
    "guake",
    "tilda",
    "yakuake",
};

// Whether a window of this class is a terminal emulator's (see kTerminalClasses).
bool IsTerminal(const platform::WindowClass& windowClass);

class OriginTargetManager final : public app::OriginTargets {
 public:
  explicit OriginTargetManager(platform::Windows& windows);

  base::Result<app::OriginTarget> Capture() override;
  bool Exists(const app::OriginTarget& target) override;
  bool IsActive(const app::OriginTarget& target) override;
  base::Status Activate(const base::Context& ctx, const app::OriginTarget& target) override;
  [[nodiscard]] std::string String() const;

 private:
  bool owned(platform::WindowHandle handle, const app::OriginTarget& target);

  platform::Windows& windows_;
};

}  // namespace quorvanta::window
