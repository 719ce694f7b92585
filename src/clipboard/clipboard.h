// The clipboard manager: copies the selection of the window in front and pastes a text into it
// by synthesized keystrokes, keeping the user's clipboard (every format it held) out of harm's
// way while it does so.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "app/quick.h"
#include "base/context.h"
#include "base/print_logger.h"
#include "platform/desktop.h"

namespace quorvanta::clipboard {

inline constexpr std::chrono::milliseconds kCopyPoll{20};
// After the paste keystrokes the user's clipboard is put back once the program in front has
// fetched the translation, or after this long. (Windows programs read the clipboard while they
// handle the keystroke, so a fixed 180 ms pause does there; an X program asks the clipboard's
// owner afterwards, and a slow one would otherwise paste the user's old clipboard.)
inline constexpr std::chrono::milliseconds kPasteFetchWait{1000};
inline constexpr std::chrono::milliseconds kPastePoll{10};
inline constexpr int kOpenAttempts = 25;
inline constexpr std::chrono::milliseconds kOpenRetryDelay{12};

class Manager final : public app::SelectionIO {
 public:
  Manager(platform::Clipboard& clipboard, platform::Keyboard& keyboard, base::PrintLogger& logger);

  std::pair<app::CopiedSelection, std::optional<base::Error>> CopySelection(
      const base::Context& ctx, std::chrono::milliseconds wait) override;
  // A terminal copies nothing on Ctrl+C (it interrupts the program running in it): its selection
  // is the PRIMARY selection it holds, read from it directly.
  std::pair<app::CopiedSelection, std::optional<base::Error>> CopyTerminalSelection(
      const base::Context& ctx, std::chrono::milliseconds wait,
      platform::WindowHandle terminal) override;
  base::Status PasteText(const base::Context& ctx, const std::string& text,
                         const app::ClipboardSnapshot& previous,
                         const app::PasteGuard& guard) override;
  // Puts the text on the clipboard, with no keystroke and no restore.
  base::Status WriteText(const std::string& text);
  // Before the program ends or starts again: hands what it holds on the clipboard to the
  // running clipboard manager, so that the user's clipboard outlives the program. The outcome
  // is logged.
  void HandOff();

 private:
  base::Result<app::ClipboardSnapshot> snapshot(const base::Context& ctx,
                                                base::Clock::time_point deadline);
  base::Status write(const base::Context& ctx, platform::ClipboardData contents);
  void restoreBestEffort(const app::ClipboardSnapshot& snapshot);
  base::Status sendShortcut(uint32_t virtualKey);

  platform::Clipboard& clipboard_;
  platform::Keyboard& keyboard_;
  base::PrintLogger& logger_;
};

}  // namespace quorvanta::clipboard
