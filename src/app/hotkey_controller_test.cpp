/*
 * Drives the controller on a simulated desktop, with the clipboard and origin managers in between,
 * a scripted translator that is answered by request number, and a popup that records its calls.
 * Tests press a hotkey, answer the request and compare popup states, log lines and pasted text.
 * Translations of a session end on a worker thread, so their effects are awaited with Eventually.
 * Replacements run on the calling thread and can be checked on return, but a one-step replacement
 * blocks until its translation is answered and so gets a thread of its own.
 */
#include "app/hotkey_controller.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/testing/fakes.h"
#include "clipboard/clipboard.h"
#include "platform/memory/memory_desktop.h"
#include "window/origin_target.h"

namespace quorvanta::app {
namespace {

using platform::ClipboardContents;
using platform::memory::CopyBehavior;
using platform::memory::MemoryDesktop;
using std::chrono::milliseconds;
using testing::Eventually;

// Compared as a whole message, so it must match the wording of the copy's error exactly.
const std::string kNoSelection =
    "failed to get selected text: the application did not handle Ctrl+C or no text is selected";
// Repeats the controller's text, whose constant is local to its source file.
const std::string kTerminalRefusal =
    "the source window is a terminal; the translation was not pasted";

// Two formats, so that a restore which brought back only the text would be noticed.
ClipboardContents UserClipboard() {
  ClipboardContents c = ClipboardContents::OfText("user text");
  c.Formats.push_back({.Name = "image/png", .Data = "\x89PNG"});
  return c;
}

// The desktop's clipboard, noting which contents were read in whole and which were written.
class RecordingClipboard final : public platform::Clipboard {
 public:
  // Notes the addresses of the contents, not the contents, so that a test can tell a shared object
  // from an equal copy. The addresses are for comparing only.
  explicit RecordingClipboard(MemoryDesktop& desktop) : desktop_(desktop) {}

  uint64_t SequenceNumber() override { return desktop_.SequenceNumber(); }
  base::Result<std::optional<std::string>> ReadText(const base::Context& ctx,
                                                    base::Clock::time_point deadline) override {
    return desktop_.ReadText(ctx, deadline);
  }
  base::Result<platform::ClipboardData> ReadAll(const base::Context& ctx,
                                                base::Clock::time_point deadline) override {
    auto all = desktop_.ReadAll(ctx, deadline);
    // A failed read has no contents to note.
    if (all.ok()) {
      std::lock_guard lock(mu_);
      reads_.push_back(all->get());
    }
    return all;
  }
  base::Status Write(const base::Context& ctx, platform::ClipboardData contents) override {
    {
      std::lock_guard lock(mu_);
      // The address is noted before the contents are moved into the desktop's Write.
      writes_.push_back(contents.get());
    }
    return desktop_.Write(ctx, std::move(contents));
  }
  uint64_t DeliveriesToFocus() override { return desktop_.DeliveriesToFocus(); }
  base::Status HandOff(const base::Context& ctx) override { return desktop_.HandOff(ctx); }
  base::Result<std::optional<std::string>> PrimaryTextOf(
      const base::Context& ctx, platform::WindowHandle window,
      base::Clock::time_point deadline) override {
    return desktop_.PrimaryTextOf(ctx, window, deadline);
  }

  // Returns a copy of the list made under the lock, so the caller can go through it while other
  // threads add to it.
  std::vector<const ClipboardContents*> Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  std::vector<const ClipboardContents*> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  MemoryDesktop& desktop_;
  std::mutex mu_;
  std::vector<const ClipboardContents*> reads_;
  std::vector<const ClipboardContents*> writes_;
};

// The wired-up controller with the pair ru and en, the fallback fr and a copy wait of 800 ms. The
// editor is in front and the user's clipboard is filled before a test begins.
struct Fixture {
  explicit Fixture(base::Context root = base::Context::Background())
      : controller(std::move(root), {"ru", "en", "fr", milliseconds(800)}, translator, identifier,
                   clip, targets, popup, log) {
    editor = desktop.AddWindow(10);
    other = desktop.AddWindow(20);
    desktop.SetForeground(editor);
    desktop.SetClipboard(UserClipboard());
    // Lets the popup report back: hiding it ends the session, as several tests rely on.
    popup.handler = &controller;
  }
  // A delay keeps the copy running for a while, so that a test can act in the middle of it.
  void Select(const std::string& text, milliseconds delay = milliseconds(0)) {
    desktop.SetCopyBehavior(editor, {CopyBehavior::Kind::kText, text, delay});
  }
  // A shown session whose translation finished with `text`.
  void Translated(const std::string& selection, const std::string& text) {
    Select(selection);
    // Taken before the show, so it is the number of the request this show will make, also when
    // earlier ones exist. A failed assertion leaves this helper but not the test that called it.
    size_t index = translator.Calls();
    controller.ShowTranslation();
    translator.AnswerText(index, text);
    ASSERT_TRUE(Eventually([&] { return popup.Last().TranslatedText == text; }));
  }
  // Goes through all recorded calls, so a text that was shown and then replaced is found too.
  bool PopupEverShowed(const std::string& text) {
    for (const auto& call : popup.Calls()) {
      if (call.state.TranslatedText == text) {
        return true;
      }
    }
    return false;
  }
  // Compares the number of formats and the text; both would differ if a selection or a translation
  // had been left on the clipboard.
  bool ClipboardIsUsers() {
    auto now = desktop.ClipboardNow();
    return now.Formats.size() == 2 && *now.Text() == "user text";
  }

  MemoryDesktop desktop;
  testing::Log log;
  RecordingClipboard clipboard{desktop};
  clipboard::Manager clip{clipboard, desktop, log};
  window::OriginTargetManager targets{desktop};
  testing::ScriptedTranslator translator;
  // Texts without an entry, such as the question marks used below, count as unrecognized.
  language::LanguageIdentifier identifier = testing::FixedIdentifier({
      {"Привет мир", {"ru", 0.99, true, "script"}},
      {"Hello world", {"en", 0.99, true, "classifier"}},
      {"Hallo Welt", {"de", 0.95, true, "classifier"}},
      {"Bonjour", {"fr", 0.95, true, "classifier"}},
  });
  testing::RecordingPopup popup;
  // Declared after the objects it refers to and so destroyed before them: its destructor waits for
  // workers that still use them.
  HotkeyController controller;
  platform::WindowHandle editor = 0;
  platform::WindowHandle other = 0;
};

// Text in one language of the pair goes to the other one; everything else goes to the fallback.
// French is outside the pair and equals the fallback, so it goes from fr to fr.
TEST(ShowTranslationTest, DirectionRules) {
  struct Case {
    std::string text;
    PopupState shown;
    std::string requestSource;
  };
  // A state lists source, target, detected language, translated text, loading and error, in this
  // order.
  const Case cases[] = {
      {"Привет мир", {"ru", "en", "ru", "", true, ""}, "ru"},
      {"Hello world", {"en", "ru", "en", "", true, ""}, "en"},
      {"???", {"auto", "fr", "", "", true, ""}, "auto"},
      {"Hallo Welt", {"de", "fr", "de", "", true, ""}, "de"},
      {"Bonjour", {"fr", "fr", "fr", "", true, ""}, "fr"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.Select(c.text);
    f.controller.ShowTranslation(4242);
    // No waiting is needed: the show returns only after the popup has been shown.
    EXPECT_EQ(f.popup.Calls().at(0).kind, "show") << c.text;
    // Raised with the focus, for the hotkey press.
    EXPECT_EQ(f.popup.Calls().at(0).raise, (Raise{4242, true})) << c.text;
    EXPECT_EQ(f.popup.Last(), c.shown) << c.text;
    auto request = f.translator.Request(0);
    EXPECT_EQ(request.Text, c.text);
    EXPECT_EQ(request.Source, c.requestSource) << c.text;
    EXPECT_EQ(request.Target, c.shown.Target) << c.text;
    // The answer names no detected language, so the one from before the request stays and only the
    // text and the loading flag change.
    f.translator.Answer(0, translation::TranslateResult{"done", "", ""});
    PopupState finished = c.shown;
    finished.TranslatedText = "done";
    finished.Loading = false;
    EXPECT_TRUE(Eventually([&] { return f.popup.Last() == finished; })) << c.text;
    EXPECT_TRUE(f.ClipboardIsUsers());
    // The line is written after the popup's update, so seeing the update does not mean that it is
    // there yet.
    EXPECT_TRUE(Eventually(
        [&] { return f.log.Has("quick translation completed: source=" + c.shown.Source); }));
  }
}

// An unrecognized source leaves the detected language empty, which makes the translator's own
// detection visible: uk appears in the first case, while the source stays auto.
TEST(ShowTranslationTest, TranslationOutcomes) {
  struct Case {
    base::Result<translation::TranslateResult> answer;
    PopupState finished;
    std::string logged;
  };
  // Ends before the duration, which differs from run to run.
  const std::string failed = "quick translation failed: source=auto target=fr chars=3 duration=";
  const Case cases[] = {
      {translation::TranslateResult{"Bonjour", "uk", "fr"},
       {"auto", "fr", "uk", "Bonjour", false, ""},
       "quick translation completed: source=auto target=fr chars=3 duration="},
      {translation::TranslateResult{" \n\t", "", ""},
       {"auto", "fr", "", "", false, "received an empty translation"},
       failed},
      {base::Error("model server is not responding"),
       {"auto", "fr", "", "", false, "model server is not responding"},
       failed},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.Select("???");
    f.controller.ShowTranslation();
    f.translator.Answer(0, c.answer);
    EXPECT_TRUE(Eventually([&] { return f.popup.Last() == c.finished; })) << c.finished.Error;
    // The result arrives as an update, so the popup is not raised a second time.
    EXPECT_EQ(f.popup.LastKind(), "update");
    EXPECT_TRUE(Eventually([&] { return f.log.Has(c.logged); })) << c.logged;
    if (!c.finished.Error.empty()) {
      const std::string suffix = " error=" + c.finished.Error;
      bool withError = false;
      // The duration stands between the known parts, so a line has to match by its beginning and
      // its end.
      for (const auto& line : f.log.Lines()) {
        withError = withError || (line.rfind(c.logged, 0) == 0 && line.ends_with(suffix));
      }
      EXPECT_TRUE(withError) << suffix;
    }
  }
}

// A failed copy still leaves a session, with the configured pair as its direction. The steps below
// show what it answers to a replace and to a target change.
TEST(ShowTranslationTest, FailedCopyShowsFailedSession) {
  Fixture f;
  f.desktop.SetCopyBehavior(f.editor, {CopyBehavior::Kind::kNever, "", milliseconds(0)});
  f.controller.ShowTranslation(77);
  EXPECT_EQ(f.popup.LastKind(), "show");
  EXPECT_EQ(f.popup.Calls().back().raise, (Raise{77, true}));
  EXPECT_EQ(f.popup.Last(), (PopupState{"ru", "en", "", "", false, kNoSelection}));
  EXPECT_TRUE(f.log.Has("show hotkey clipboard error: " + kNoSelection));
  EXPECT_TRUE(f.ClipboardIsUsers());

  // This press finds the failed session and is refused; without a session it would have tried to
  // copy again.
  f.controller.ReplaceSelection();
  EXPECT_EQ(f.popup.Last().Error, "the last translation failed: " + kNoSelection);

  // A target change translates the (empty) source text.
  ASSERT_TRUE(f.controller.ChangeQuickTranslationTarget("de").ok());
  EXPECT_EQ(f.translator.Request(0).Text, "");
  f.translator.Answer(0, base::Error("text is empty"));
  EXPECT_TRUE(Eventually([&] { return f.popup.Last().Error == "text is empty"; }));
}

// With no window in front there is nothing to copy from, so the show ends before any request and
// hides what an earlier one may have left.
TEST(ShowTranslationTest, OriginCaptureFailureHidesPopup) {
  Fixture f;
  f.desktop.SetForeground(0);
  f.controller.ShowTranslation();
  EXPECT_EQ(f.popup.LastKind(), "hide");
  EXPECT_TRUE(
      f.log.Has("show hotkey origin target error: failed to determine the active source window"));
  EXPECT_EQ(f.translator.Calls(), 0u);
}

// Outdates a running request in three ways: by a new show, by a target change and by hiding the
// popup. None of the late answers may appear.
TEST(ShowTranslationTest, StaleResultsNeverReachThePopup) {
  Fixture f;
  f.Select("Hello world");
  f.controller.ShowTranslation();
  // The result is not used; the call makes sure that the request is running before it is outdated.
  f.translator.Request(0);
  // A new show replaces the session; the first request is cancelled.
  f.Select("Привет мир");
  f.controller.ShowTranslation();
  f.translator.Request(1);
  // Both requests are the first of their session, so only the session id tells this late answer
  // from a current one.
  f.translator.AnswerText(0, "old show");
  // A target change replaces the request of the current session.
  ASSERT_TRUE(f.controller.ChangeQuickTranslationTarget("de").ok());
  EXPECT_EQ(f.popup.Last(), (PopupState{"ru", "de", "ru", "", true, ""}));
  // Here the session is the same, and the request generation has moved from 1 to 2.
  f.translator.AnswerText(1, "old target");
  EXPECT_EQ(f.translator.Request(2).Target, "de");
  f.translator.AnswerText(2, "Hallo Welt");
  ASSERT_TRUE(Eventually([&] { return f.popup.Last().TranslatedText == "Hallo Welt"; }));

  // Hidden popup: the session ends and its running request is dropped.
  ASSERT_TRUE(f.controller.ChangeQuickTranslationTarget("fr").ok());
  f.translator.Request(3);
  f.popup.Hide();
  f.translator.AnswerText(3, "after hide");
  // Waits for the workers, so no update can follow and the checks for absent texts are final.
  f.controller.Close();

  EXPECT_FALSE(f.PopupEverShowed("old show"));
  EXPECT_FALSE(f.PopupEverShowed("old target"));
  EXPECT_FALSE(f.PopupEverShowed("after hide"));
  // A cancelled request may end with an error instead of a text, and that must not show up either.
  for (const auto& call : f.popup.Calls()) {
    EXPECT_EQ(call.state.Error, "");
  }
}

// While the copy runs there is no session yet, so ending the translation has to work through the
// show generation alone.
TEST(ShowTranslationTest, HideDuringCopyDropsTheSelection) {
  Fixture f;
  f.Select("Hello world", milliseconds(150));
  std::thread show([&] { f.controller.ShowTranslation(); });
  // The first sent key shows that the other thread holds the busy flag and has begun to copy.
  // Pressing earlier could let this thread win instead.
  ASSERT_TRUE(Eventually([&] { return !f.desktop.SentKeys().empty(); }));
  // A second press while the first copies is ignored.
  f.controller.ShowTranslation();
  EXPECT_TRUE(f.log.Has("show hotkey ignored: previous selection capture is still running"));
  // A replace press while the show copies is refused without a popup change.
  f.controller.ReplaceSelection();
  EXPECT_TRUE(
      f.log.Has("linked replace rejected: quick translation selection capture is still running"));
  f.controller.EndQuickTranslation();
  // The copy still finishes and restores the clipboard; the checks must wait for that.
  show.join();
  EXPECT_TRUE(f.popup.Calls().empty());
  EXPECT_EQ(f.translator.Calls(), 0u);
  EXPECT_TRUE(f.ClipboardIsUsers());
}

// A terminal window in front, of a program of its own; Ctrl+C there would copy (it must not be
// sent).
platform::WindowHandle Terminal(Fixture& f) {
  platform::WindowHandle terminal = f.desktop.AddWindow(30);
  // The window class is what makes this window count as a terminal.
  f.desktop.SetClass(terminal, {"xterm", "XTerm"});
  f.desktop.SetCopyBehavior(terminal, {CopyBehavior::Kind::kText, "copied by Ctrl+C"});
  f.desktop.SetForeground(terminal);
  return terminal;
}

// Stricter than comparing the contents: a copy followed by a restore would leave them equal but
// would be recorded as a read and writes.
bool ClipboardUntouched(Fixture& f) {
  return f.clipboard.Reads().empty() && f.clipboard.Writes().empty() && f.ClipboardIsUsers();
}

// In a terminal the show hotkey sends no key and leaves the clipboard alone: the text is the
// selection the terminal itself holds, and any other is no selection.
TEST(ShowTranslationTest, TerminalSelectionIsReadWithoutKeys) {
  struct Case {
    const char* name;
    int owner;  // 0 none, 1 the terminal's window, 2 a control of it, 3 another program's window
    std::string primary;
    std::string error;
  };
  const Case cases[] = {
      {"held by the terminal", 1, "Hello world\n", ""},
      {"held by the terminal's own client", 2, "Hello world", ""},
      {"held by another program", 3, "Hello world", kNoSelection},
      {"held by none", 0, "", kNoSelection},
      {"blank", 1, " \n", kNoSelection},
  };
  for (const Case& c : cases) {
    Fixture f;
    platform::WindowHandle terminal = Terminal(f);
    // The owner number of a case is the index into this list, so the order must follow the comment
    // on that field. The editor serves as the other program's window.
    const platform::WindowHandle owners[] = {0, terminal, f.desktop.AddControl(terminal), f.editor};
    f.desktop.SetPrimary(owners[c.owner], c.primary);
    f.controller.ShowTranslation();
    EXPECT_TRUE(f.desktop.SentKeys().empty()) << c.name;
    EXPECT_TRUE(ClipboardUntouched(f)) << c.name;
    EXPECT_EQ(f.popup.LastKind(), "show") << c.name;
    if (c.error.empty()) {
      // The text goes out as the terminal holds it, with its final line break.
      EXPECT_EQ(f.translator.Request(0).Text, c.primary) << c.name;
      EXPECT_TRUE(f.popup.Last().Loading) << c.name;
      EXPECT_EQ(f.popup.Last().Error, "") << c.name;
    } else {
      // The same state as after a failed copy elsewhere: the configured pair, no text and the
      // error.
      EXPECT_EQ(f.popup.Last(), (PopupState{"ru", "en", "", "", false, c.error})) << c.name;
      EXPECT_TRUE(f.log.Has("show hotkey clipboard error: " + c.error)) << c.name;
      EXPECT_EQ(f.translator.Calls(), 0u) << c.name;
    }
  }
}

// Nothing is typed into a terminal: the replace hotkey and the popup's button refuse a session
// from a terminal and keep it, and the one-step form refuses before it copies anything.
TEST(ReplaceTest, TerminalIsNeverPastedInto) {
  Fixture f;
  platform::WindowHandle terminal = Terminal(f);
  f.desktop.SetPrimary(terminal, "Hello world");
  f.controller.ShowTranslation();
  // Refused while the translation runs, too.
  f.controller.ReplaceSelection(12);
  // The terminal is named and not the running translation, because it is checked first; a finished
  // translation would not help here.
  EXPECT_EQ(f.popup.Last(), (PopupState{"en", "ru", "en", "", true, kTerminalRefusal}));
  f.translator.AnswerText(0, "Привет мир");
  ASSERT_TRUE(Eventually([&] { return f.popup.Last().TranslatedText == "Привет мир"; }));
  f.controller.ReplaceSelection(13);
  f.controller.ReplaceSelection();  // the popup's Replace button
  // Refusals of a session only update the popup, which is already shown, and do not raise it
  // again.
  EXPECT_EQ(f.popup.LastKind(), "update");
  EXPECT_EQ(f.popup.Last(), (PopupState{"en", "ru", "en", "Привет мир", false, kTerminalRefusal}));
  EXPECT_TRUE(f.log.Has("linked replace rejected: " + kTerminalRefusal));
  // The session is kept: another target is translated.
  ASSERT_TRUE(f.controller.ChangeQuickTranslationTarget("de").ok());
  EXPECT_EQ(f.translator.Request(1).Target, "de");
  f.translator.AnswerText(1, "Hallo Welt");
  ASSERT_TRUE(Eventually([&] { return f.popup.Last().TranslatedText == "Hallo Welt"; }));
  EXPECT_TRUE(f.desktop.Pasted(terminal).empty());

  // Hiding ends the session, so the next press takes the one-step form. Its error comes with empty
  // languages and as a new show, raised for that press.
  f.popup.Hide();
  f.controller.ReplaceSelection(14);
  EXPECT_EQ(f.popup.LastKind(), "show");
  EXPECT_EQ(f.popup.Last(), (PopupState{"", "", "", "", false, kTerminalRefusal}));
  EXPECT_EQ(f.popup.Calls().back().raise, (Raise{14, true}));
  EXPECT_TRUE(f.log.Has("replace hotkey failed: " + kTerminalRefusal));
  // The two are the show and the change to de; the refused presses asked for nothing.
  EXPECT_EQ(f.translator.Calls(), 2u);
  EXPECT_TRUE(f.desktop.SentKeys().empty());
  EXPECT_TRUE(f.desktop.Pasted(terminal).empty());
  EXPECT_TRUE(ClipboardUntouched(f));
  // The refusals come before the origin would be brought to the front.
  EXPECT_EQ(f.desktop.ActivationRequests(), 0);
}

// Follows the checks in their order: language, session, origin, then whether anything changes. The
// first two calls fail on the language although there is no session either.
TEST(ChangeTargetTest, Rules) {
  Fixture f;
  EXPECT_EQ(f.controller.ChangeQuickTranslationTarget("auto").error().Message(),
            "unsupported target language \"auto\"");
  EXPECT_EQ(f.controller.ChangeQuickTranslationTarget("xx").error().Message(),
            "unsupported target language \"xx\"");
  EXPECT_EQ(f.controller.ChangeQuickTranslationTarget("de").error().Message(),
            "no active quick translation session");

  f.Select("Hello world");
  f.controller.ShowTranslation();
  f.translator.Request(0);
  // Choosing the target already loading, or already translated, asks for nothing more; the
  // page, which shows loading since the choice, still gets the state back.
  ASSERT_TRUE(f.controller.ChangeQuickTranslationTarget("ru").ok());
  // One call is the show, the other the state sent back for the repeated choice.
  ASSERT_EQ(f.popup.Calls().size(), 2u);
  EXPECT_EQ(f.popup.LastKind(), "update");
  EXPECT_TRUE(f.popup.Last().Loading);
  f.translator.AnswerText(0, "Привет мир");
  ASSERT_TRUE(Eventually([&] { return !f.popup.Last().Loading; }));
  // Counted afresh, so that exactly one more call can be expected below.
  size_t pushed = f.popup.Calls().size();
  ASSERT_TRUE(f.controller.ChangeQuickTranslationTarget("ru").ok());
  EXPECT_EQ(f.translator.Calls(), 1u);
  ASSERT_EQ(f.popup.Calls().size(), pushed + 1);
  EXPECT_EQ(f.popup.LastKind(), "update");
  EXPECT_EQ(f.popup.Last().TranslatedText, "Привет мир");
  EXPECT_FALSE(f.popup.Last().Loading);

  f.desktop.CloseWindow(f.editor);
  EXPECT_EQ(f.controller.ChangeQuickTranslationTarget("de").error().Message(),
            "source window is no longer available; the quick translation session has ended");
  EXPECT_EQ(f.popup.LastKind(), "hide");
  EXPECT_TRUE(
      f.log.Has("quick translation target change failed: source window is no longer "
                "available; the quick translation session has ended"));
  // The call before ended the session, so the same request now fails for another reason.
  EXPECT_EQ(f.controller.ChangeQuickTranslationTarget("de").error().Message(),
            "no active quick translation session");
}

TEST(ControllerTest, CloseCancelsRunningTranslation) {
  Fixture f;
  f.Select("Hello world");
  f.controller.ShowTranslation();
  f.translator.Request(0);
  f.controller.Close();  // returns once the cancelled task has ended
  // A second call has to return as well; the fixture's destructor makes yet another one.
  f.controller.Close();
  // The cancelled worker finds the controller closed and leaves without an update.
  EXPECT_EQ(f.popup.Calls().size(), 1u);  // only the loading state
  EXPECT_EQ(f.controller.ChangeQuickTranslationTarget("de").error().Message(),
            "no active quick translation session");
  // After Close a show returns before it captures or copies anything, so the number of requests
  // stays at one.
  f.controller.ShowTranslation();
  EXPECT_EQ(f.translator.Calls(), 1u);
}

// The paste has to go to the window of the show, wherever the user is by now, and has to give back
// the clipboard of that time.
TEST(ReplaceTest, LinkedReplacementPastesIntoOrigin) {
  Fixture f;
  f.Translated("Hello world", "Привет мир");
  // The user moves on: another window in front and something else on the clipboard.
  f.desktop.SetForeground(f.other);
  f.desktop.SetClipboard(ClipboardContents::OfText("copied meanwhile"));
  // The editor comes to the front only after 40 ms, so the replacement has to wait for it before
  // pasting.
  f.desktop.SetActivation(f.editor, true, milliseconds(40));
  f.controller.ReplaceSelection();
  EXPECT_EQ(f.desktop.Pasted(f.editor), std::vector<std::string>{"Привет мир"});
  EXPECT_TRUE(f.desktop.Pasted(f.other).empty());
  EXPECT_TRUE(f.ClipboardIsUsers());  // the clipboard as it was at the show
  EXPECT_EQ(f.popup.LastKind(), "hide");
  // The count is the length of the source: Hello world has 11 characters, its translation 10.
  EXPECT_TRUE(f.log.Has("linked replace completed: source=en target=ru chars=11 duration="));
  // No session any more: the next press runs the one-step form.
  f.Select("Hallo Welt");
  std::thread replace([&] { f.controller.ReplaceSelection(); });
  f.translator.AnswerText(1, "Bonjour le monde");
  replace.join();
  // The list grows over the whole test, so both pastes are in it.
  EXPECT_EQ(f.desktop.Pasted(f.editor),
            (std::vector<std::string>{"Привет мир", "Bonjour le monde"}));
}

// The user's clipboard, saved at the show, travels to the restores after the copy and after the
// paste as the one object read, never copied on the way.
TEST(ReplaceTest, SavedClipboardIsSharedNotCopied) {
  Fixture f;
  f.Translated("Hello world", "Привет мир");
  f.controller.ReplaceSelection();
  ASSERT_EQ(f.desktop.Pasted(f.editor), std::vector<std::string>{"Привет мир"});
  EXPECT_TRUE(f.ClipboardIsUsers());
  auto reads = f.clipboard.Reads();
  // Only the show reads the clipboard; the replacement uses what was saved then.
  ASSERT_EQ(reads.size(), 1u);
  auto writes = f.clipboard.Writes();
  ASSERT_EQ(writes.size(), 3u);  // restore after the copy, the translation, restore after the paste
  // Addresses are compared, so an equal copy would fail here.
  EXPECT_EQ(writes[0], reads[0]);
  EXPECT_NE(writes[1], reads[0]);
  EXPECT_EQ(writes[2], reads[0]);
}

// Takes one session through loading, failure, a new target, success and a closed window, and
// checks at each stage which refusal a replace press gets.
TEST(ReplaceTest, ChecksInOrder) {
  Fixture f;
  f.Select("Hello world");
  f.controller.ShowTranslation();
  f.controller.ReplaceSelection();
  EXPECT_EQ(f.popup.Last(), (PopupState{"en", "ru", "en", "", true,
                                        "translation for the selected language is still in "
                                        "progress"}));
  EXPECT_TRUE(
      f.log.Has("linked replace rejected: translation for the selected language is "
                "still in progress"));
  f.translator.Answer(0, base::Error("model failed"));
  ASSERT_TRUE(Eventually([&] { return !f.popup.Last().Loading; }));
  EXPECT_EQ(f.popup.Last().Error, "model failed");  // the refusal's message is gone
  // The message quotes the translation's own error, which is stored apart from the one on display.
  f.controller.ReplaceSelection();
  EXPECT_EQ(f.popup.Last().Error, "the last translation failed: model failed");

  // The new request clears the failure, so the next refusal is about loading again.
  ASSERT_TRUE(f.controller.ChangeQuickTranslationTarget("de").ok());
  f.controller.ReplaceSelection();
  EXPECT_EQ(f.popup.Last().Error, "translation for the selected language is still in progress");
  f.translator.AnswerText(1, "Hallo Welt");
  ASSERT_TRUE(Eventually([&] { return f.popup.Last().TranslatedText == "Hallo Welt"; }));

  f.desktop.CloseWindow(f.editor);
  // The translation is ready, but the origin is checked before everything else and its loss ends
  // the session.
  f.controller.ReplaceSelection();
  EXPECT_EQ(f.popup.LastKind(), "hide");
  // The message came with an update just before the popup was hidden.
  EXPECT_EQ(f.popup.Last().Error,
            "source window is no longer available; the quick translation session has ended");
  EXPECT_TRUE(f.desktop.SentKeys().size() == 4);  // only the show's Ctrl+C
}

// A failed activation clears the replacing mark and keeps the translation, so the second press
// pastes without asking the translator again.
TEST(ReplaceTest, ActivationFailureKeepsSession) {
  Fixture f;
  f.Translated("Hello world", "Привет мир");
  f.desktop.SetForeground(f.other);
  f.desktop.SetActivation(f.editor, false, milliseconds(0));
  f.controller.ReplaceSelection();
  EXPECT_EQ(f.popup.Last().Error,
            "failed to restore focus to the source field: Windows rejected activation of the "
            "source window");
  EXPECT_TRUE(f.log.Has("linked replace failed: failed to restore focus"));
  f.desktop.SetActivation(f.editor, true, milliseconds(0));
  f.controller.ReplaceSelection();
  EXPECT_EQ(f.desktop.Pasted(f.editor), std::vector<std::string>{"Привет мир"});
}

// The slow activation holds the first replacement between its checks and its paste, and everything
// pressed meanwhile must leave it alone.
TEST(ReplaceTest, SecondPressDuringLinkedReplacement) {
  Fixture f;
  f.Translated("Hello world", "Привет мир");
  f.desktop.SetForeground(f.other);
  f.desktop.SetActivation(f.editor, true, milliseconds(250));
  std::thread replace([&] { f.controller.ReplaceSelection(); });
  // Once activation is requested, the busy flag and the session's replacing mark are both set.
  ASSERT_TRUE(Eventually([&] { return f.desktop.ActivationRequests() == 1; }));
  f.controller.ReplaceSelection(900);
  EXPECT_EQ(f.popup.LastKind(), "show");
  EXPECT_EQ(f.popup.Last(),
            (PopupState{"", "", "", "", false, "hotkey replacement is already in progress"}));
  // Shown without the focus: the origin, activated for the paste, keeps it.
  EXPECT_EQ(f.popup.Calls().back().raise, (Raise{900, false}));
  // This refusal comes from the session's replacing mark; the second press above was stopped by
  // the busy flag.
  EXPECT_EQ(f.controller.ChangeQuickTranslationTarget("de").error().Message(),
            "selection replacement is already in progress");
  replace.join();
  EXPECT_EQ(f.desktop.Pasted(f.editor), std::vector<std::string>{"Привет мир"});
  // Success hides the popup, and with it the error that the second press had shown.
  EXPECT_EQ(f.popup.LastKind(), "hide");
}

// The popup is hidden after 30 ms of an activation that takes 150 ms. The check after the
// activation finds no session and stops before the paste.
TEST(ReplaceTest, SessionEndedDuringActivationPastesNothing) {
  Fixture f;
  f.Translated("Hello world", "Привет мир");
  f.desktop.SetForeground(f.other);
  f.desktop.SetActivation(f.editor, true, milliseconds(150));
  f.desktop.After(milliseconds(30), [&] { f.popup.Hide(); });
  f.controller.ReplaceSelection();
  EXPECT_TRUE(f.desktop.Pasted(f.editor).empty());
}

// Without a session one press copies, translates and pastes. A failure at any point must leave the
// source text as it was.
TEST(ReplaceTest, OneStepForm) {
  struct Case {
    const char* name;
    std::string answer;
    bool switchAway;  // another window comes to the front before the paste
    std::string error;
  };
  const Case cases[] = {
      {"pasted", "Hello world!", false, ""},
      {"blank translation", "  ", false,
       "received an empty translation; the source text was not changed"},
      {"origin left the front", "Hello world!", true,
       "the source window is no longer in front; text was not pasted"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.Select("Привет мир");
    std::thread replace([&] { f.controller.ReplaceSelection(); });
    // Once the request is there, the origin has been captured and the selection copied.
    auto request = f.translator.Request(0);
    EXPECT_EQ(request.Source, "ru") << c.name;
    EXPECT_EQ(request.Target, "en") << c.name;
    if (c.switchAway) {
      // Switched while the translation is pending, so only the guard handed to the paste can
      // notice it.
      f.desktop.SetForeground(f.other);
    }
    f.translator.AnswerText(0, c.answer);
    replace.join();
    EXPECT_TRUE(f.ClipboardIsUsers()) << c.name;
    EXPECT_TRUE(f.desktop.Pasted(f.other).empty()) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(f.desktop.Pasted(f.editor), std::vector<std::string>{c.answer}) << c.name;
      // A successful one-step replacement does not open the popup.
      EXPECT_TRUE(f.popup.Calls().empty()) << c.name;
      EXPECT_TRUE(f.log.Has(
          "replace hotkey translation completed: source=ru target=en chars=10 duration="));
    } else {
      EXPECT_TRUE(f.desktop.Pasted(f.editor).empty()) << c.name;
      // Languages and text are empty because the error belongs to no session.
      EXPECT_EQ(f.popup.Last(), (PopupState{"", "", "", "", false, c.error})) << c.name;
      EXPECT_TRUE(f.log.Has("replace hotkey failed: " + c.error)) << c.name;
    }
  }
}

// The capture fails first, so neither a key nor a request goes out, and the error is raised for
// the press that caused it.
TEST(ReplaceTest, OneStepWithNoWindowInFrontSendsNothing) {
  Fixture f;
  f.desktop.SetForeground(0);
  f.controller.ReplaceSelection(31);
  EXPECT_EQ(f.popup.Last(),
            (PopupState{"", "", "", "", false, "failed to determine the active source window"}));
  EXPECT_EQ(f.popup.Calls().back().raise, (Raise{31, true}));
  EXPECT_TRUE(f.log.Has("replace hotkey failed: failed to determine the active source window"));
  EXPECT_TRUE(f.desktop.SentKeys().empty());
  EXPECT_EQ(f.translator.Calls(), 0u);
  EXPECT_TRUE(f.ClipboardIsUsers());
}

// The application answers the copy with something other than text, which is reported like a
// missing selection. The user's clipboard must come back even so.
TEST(ReplaceTest, OneStepCopyFailure) {
  Fixture f;
  f.desktop.SetCopyBehavior(f.editor, {CopyBehavior::Kind::kNonText, "", milliseconds(0)});
  f.controller.ReplaceSelection();
  EXPECT_EQ(f.popup.Last().Error, kNoSelection);
  EXPECT_EQ(f.translator.Calls(), 0u);
  EXPECT_TRUE(f.ClipboardIsUsers());
}

}  // namespace
}  // namespace quorvanta::app

namespace quorvanta::app {
namespace {

// Source, target and loading are written even when empty or false; an empty detected language,
// text or error is left out.
TEST(PopupStateTest, Json) {
  EXPECT_EQ(
      base::Write(ToJson(PopupState{"en", "ru", "en", "Привет", false, ""})),
      R"({"source":"en","target":"ru","detectedLanguage":"en","translatedText":"Привет","loading":false})");
  EXPECT_EQ(base::Write(ToJson(PopupState{"", "", "", "", false, "busy"})),
            R"({"source":"","target":"","loading":false,"error":"busy"})");
}

}  // namespace
}  // namespace quorvanta::app
