/*
 * Copies and pastes by simulating Ctrl+C and Ctrl+V while borrowing the system clipboard. A copy
 * saves the clipboard's contents, sends the keystroke, polls the sequence number until text
 * arrives, then puts the saved contents back and hands them to the caller as a snapshot. A paste
 * takes such a snapshot, places the new text, sends the keystroke, waits until the text has been
 * fetched and restores the snapshot. Clipboard reads and writes on these paths retry while another
 * program holds the clipboard; the terminal selection and the hand-off bypass that retry.
 */
#include "clipboard/clipboard.h"

#include <vector>

#include "base/format.h"

namespace quorvanta::clipboard {

namespace {

constexpr const char* kNoSelection =
    "failed to get selected text: the application did not handle Ctrl+C or no text is selected";

// Runs a clipboard operation, retrying while another program holds the clipboard.
template <typename Op>
auto WithRetry(const base::Context& ctx, Op op) -> decltype(op()) {
  // With 25 attempts and a 12 ms pause after each refusal, the last included, a clipboard that
  // stays busy costs about 300 ms before the error.
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    auto result = op();
    // Only the busy error is worth another try; success and every other error go back to the
    // caller at once.
    if (result.ok() || !result.error().Is(platform::kClipboardBusy)) {
      return result;
    }
    if (ctx.WaitFor(kOpenRetryDelay)) {
      return *ctx.Err();
    }
  }
  return base::Error("clipboard is busy with another application");
}

}  // namespace

Manager::Manager(platform::Clipboard& clipboard, platform::Keyboard& keyboard,
                 base::PrintLogger& logger)
    : clipboard_(clipboard), keyboard_(keyboard), logger_(logger) {}

base::Result<app::ClipboardSnapshot> Manager::snapshot(const base::Context& ctx,
                                                       base::Clock::time_point deadline) {
  // The deadline is a fixed point in time, so retries do not extend it.
  QV_ASSIGN_OR_RETURN(platform::ClipboardData contents,
                      WithRetry(ctx, [&] { return clipboard_.ReadAll(ctx, deadline); }));
  app::ClipboardSnapshot snapshot;
  // HasText tells a clipboard without text from one whose text is empty, which Text alone cannot.
  if (auto text = contents->Text()) {
    snapshot.Text = std::move(*text);
    snapshot.HasText = true;
  }
  // Moving the contents empties the local pointer, so this has to follow the text lookup above.
  snapshot.Contents = std::move(contents);
  return snapshot;
}

base::Status Manager::write(const base::Context& ctx, platform::ClipboardData contents) {
  return WithRetry(ctx, [&] { return clipboard_.Write(ctx, contents); });
}

// The whole saved content goes back, pictures and rich text included; a clipboard that was
// empty is left empty, and one that could not be saved keeps what the copy or paste left on it.
void Manager::restoreBestEffort(const app::ClipboardSnapshot& snapshot) {
  // Null means nothing was saved; contents with no formats are not null and are written back,
  // which empties the clipboard.
  if (!snapshot.Contents) {
    return;
  }
  // The background context lets the restore run even when the caller's context has just been
  // cancelled. A failure is only logged, so it cannot replace the result of the copy or paste.
  if (auto s = write(base::Context::Background(), snapshot.Contents); !s.ok()) {
    logger_.Printf("clipboard restore failed: {}", s.error());
  }
}

base::Status Manager::sendShortcut(uint32_t virtualKey) {
  // The flag marks a release: Ctrl goes down first and up last, so that the key is pressed and
  // released while Ctrl is held.
  const std::vector<platform::KeyEvent> events = {{platform::kVkControl, false},
                                                  {virtualKey, false},
                                                  {virtualKey, true},
                                                  {platform::kVkControl, true}};
  platform::SendResult sent = keyboard_.SendKeyEvents(events);
  // A partial send counts as a failure, since the shortcut needs all four events.
  if (sent.Sent < static_cast<int>(events.size())) {
    base::Error cause = sent.SystemError.value_or(base::Error("unknown error"));
    return base::Error::Wrap(cause, "SendInput sent {} of {} events: {}", sent.Sent, events.size(),
                             cause);
  }
  return base::Ok();
}

std::pair<app::CopiedSelection, std::optional<base::Error>> Manager::CopySelection(
    const base::Context& ctx, std::chrono::milliseconds wait) {
  app::CopiedSelection out;
  // Saving has the copy's wait as its budget: a format its owner is too slow to give is not
  // kept, rather than holding up the copy.
  auto saved = snapshot(ctx, base::Clock::now() + wait);
  if (!saved.ok()) {
    return {std::move(out), base::Error::Wrap(saved.error(), "save clipboard: {}", saved.error())};
  }
  out.Snapshot = std::move(saved).value();
  // Read after the save and before the keystroke, so that even an immediate copy shows up as a
  // change.
  uint64_t sequence = clipboard_.SequenceNumber();
  if (auto s = sendShortcut(platform::kVkC); !s.ok()) {
    return {std::move(out), base::Error::Wrap(s.error(), "simulate Ctrl+C: {}", s.error())};
  }
  // The wait starts afresh here, so time spent on saving does not shorten the application's time
  // to answer.
  auto deadline = base::Clock::now() + wait;
  auto tick = base::Clock::now();
  while (true) {
    // Ticks advance by fixed 20 ms steps from the start, so a slow read does not shift the later
    // ones.
    tick += kCopyPoll;
    if (tick > deadline) {
      if (ctx.WaitUntil(deadline)) {
        break;
      }
      restoreBestEffort(out.Snapshot);
      return {std::move(out), base::Error(kNoSelection)};
    }
    if (ctx.WaitUntil(tick)) {
      break;
    }
    // The number, not the text, reveals a copy, so copying the very text already on the clipboard
    // still counts.
    if (clipboard_.SequenceNumber() == sequence) {
      continue;
    }
    auto text = WithRetry(ctx, [&] { return clipboard_.ReadText(ctx, deadline); });
    // A failed read, a picture or blank text does not end the loop: sequence keeps its old value,
    // so each later tick reads again until the deadline. Trimming serves the test only; the text
    // is returned with its white space.
    if (text.ok() && text->has_value() && !base::TrimSpace(**text).empty()) {
      restoreBestEffort(out.Snapshot);
      out.Text = std::move(**text);
      return {std::move(out), std::nullopt};
    }
  }
  restoreBestEffort(out.Snapshot);
  return {std::move(out), *ctx.Err()};
}

// The terminal's PRIMARY selection is read only when the terminal's own client holds it: what
// a middle click in it would paste. A selection held by another program, none, an empty one and
// an owner that does not answer within the wait all fail as a copy that found no selection.
std::pair<app::CopiedSelection, std::optional<base::Error>> Manager::CopyTerminalSelection(
    const base::Context& ctx, std::chrono::milliseconds wait, platform::WindowHandle terminal) {
  app::CopiedSelection out;
  auto text = clipboard_.PrimaryTextOf(ctx, terminal, base::Clock::now() + wait);
  // Checked before the result, so that a cancelled read reports the cancellation and not a missing
  // selection.
  if (ctx.Done()) {
    return {std::move(out), *ctx.Err()};
  }
  if (!text.ok() || !text->has_value() || base::TrimSpace(**text).empty()) {
    return {std::move(out), base::Error(kNoSelection)};
  }
  out.Text = std::move(**text);
  return {std::move(out), std::nullopt};
}

base::Status Manager::PasteText(const base::Context& ctx, const std::string& text,
                                const app::ClipboardSnapshot& previous,
                                const app::PasteGuard& guard) {
  // Refused before the clipboard is touched, so there is nothing to restore.
  if (base::TrimSpace(text).empty()) {
    return base::Error("an empty translation will not be pasted");
  }
  if (auto s = write(ctx, std::make_shared<platform::ClipboardContents>(
                              platform::ClipboardContents::OfText(text)));
      !s.ok()) {
    return base::Error::Wrap(s.error(), "put translation on the clipboard: {}", s.error());
  }
  // The guard is optional and runs as the last step before the keystroke; its error is passed on
  // unwrapped.
  if (guard) {
    if (auto s = guard(); !s.ok()) {
      restoreBestEffort(previous);
      return s;
    }
  }
  // Counted before the keystroke, or a fetch that follows at once would already be in the count
  // and the loop would wait out its full second.
  uint64_t fetched = clipboard_.DeliveriesToFocus();
  if (auto s = sendShortcut(platform::kVkV); !s.ok()) {
    restoreBestEffort(previous);
    return base::Error::Wrap(s.error(), "simulate Ctrl+V: {}", s.error());
  }
  bool cancelled = false;
  auto deadline = base::Clock::now() + kPasteFetchWait;
  while (clipboard_.DeliveriesToFocus() == fetched && base::Clock::now() < deadline) {
    if (ctx.WaitFor(kPastePoll)) {
      cancelled = true;
      break;
    }
  }
  // Fetched, timed out or cancelled, the user's clipboard goes back. A timeout still ends in
  // success, as the keystrokes were sent.
  restoreBestEffort(previous);
  if (cancelled) {
    return *ctx.Err();
  }
  return base::Ok();
}

base::Status Manager::WriteText(const std::string& text) {
  return write(base::Context::Background(), std::make_shared<platform::ClipboardContents>(
                                                platform::ClipboardContents::OfText(text)));
}

void Manager::HandOff() {
  auto s = clipboard_.HandOff(base::Context::Background());
  if (s.ok()) {
    return;
  }
  // Having no clipboard manager gets its own message, which states the consequence instead of
  // reporting a failed operation.
  if (s.error().Is(platform::kNoClipboardManager)) {
    logger_.Print(
        "clipboard not handed over: no clipboard manager is running, so what the program holds "
        "on the clipboard ends with it");
    return;
  }
  logger_.Printf("clipboard hand-off failed: {}", s.error());
}

}  // namespace quorvanta::clipboard
