/*
 * Runs the clipboard manager against an in-memory desktop that plays the clipboard, the keyboard
 * and the program in front. Each test scripts how that program answers a copy or paste, with
 * delays, cancellations or refused keystrokes, then checks the returned text or error and what is
 * left on the clipboard. Most checks come down to one rule: the user's full set of formats is back
 * afterwards. The delays are chosen relative to the waits in the header, so changing those
 * constants can change what a test exercises.
 */
#include "clipboard/clipboard.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/memory/memory_desktop.h"

namespace quorvanta::clipboard {
namespace {

using platform::ClipboardContents;
using platform::memory::CopyBehavior;
using platform::memory::MemoryDesktop;
using std::chrono::milliseconds;

// Collects log lines for comparison; the mutex guards them because Print may be called while a
// test reads.
class Log final : public base::PrintLogger {
 public:
  void Print(std::string_view message) override {
    std::lock_guard lock(mu);
    lines.emplace_back(message);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A clipboard with a picture and rich text besides its text.
ClipboardContents UserClipboard() {
  ClipboardContents c = ClipboardContents::OfText("user text");
  c.Formats.push_back({.Name = "text/html", .Data = "<b>user text</b>"});
  // The length is given because the data contains a NUL byte: built from the bare literal, the
  // string would end after 4 of its 9 bytes.
  c.Formats.push_back({.Name = "image/png", .Data = std::string("\x89PNG\0data", 9)});
  return c;
}

// Formats must match in order as well as in name and data, so a restore that reorders them counts
// as a difference.
bool Same(const ClipboardContents& a, const ClipboardContents& b) {
  if (a.Formats.size() != b.Formats.size()) {
    return false;
  }
  for (size_t i = 0; i < a.Formats.size(); ++i) {
    if (a.Formats[i].Name != b.Formats[i].Name || a.Formats[i].Data != b.Formats[i].Data) {
      return false;
    }
  }
  return true;
}

// What a copy saved from the user's clipboard.
app::ClipboardSnapshot UserSnapshot() {
  // The text repeats the text format inside the contents, just as the manager's own snapshot does.
  return {"user text", true, std::make_shared<ClipboardContents>(UserClipboard())};
}

// The manager keeps references to the desktop and the log, so both are declared before it and
// outlive it. The desktop is passed twice, as clipboard and as keyboard.
struct Fixture {
  Fixture() {
    window = desktop.AddWindow();
    // The keystrokes need a window in front to answer them.
    desktop.SetForeground(window);
  }
  MemoryDesktop desktop;
  Log log;
  Manager manager{desktop, desktop, log};
  platform::WindowHandle window = 0;
};

TEST(CopySelectionTest, AnswersOfTheApplication) {
  struct Case {
    const char* name;
    CopyBehavior behavior;
    ClipboardContents before;
    std::string text;
    std::string error;
  };
  // Spelled out because the constant is private to the implementation file; a change of wording
  // there has to be repeated here.
  const std::string timeout =
      "failed to get selected text: the application did not handle Ctrl+C or no text is selected";
  // Delays are measured against the 400 ms wait used below: an answer after 300 ms is still taken,
  // one after 600 ms is not. White space and a picture do change the clipboard but never yield
  // usable text, so they time out like no answer at all.
  const Case cases[] = {
      {"prompt",
       {CopyBehavior::Kind::kText, "hello", milliseconds(0)},
       UserClipboard(),
       "hello",
       ""},
      {"late",
       {CopyBehavior::Kind::kText, " late \n", milliseconds(300)},
       UserClipboard(),
       " late \n",
       ""},
      {"same text as before",
       {CopyBehavior::Kind::kText, "user text", milliseconds(0)},
       UserClipboard(),
       "user text",
       ""},
      {"empty clipboard", {CopyBehavior::Kind::kText, "x", milliseconds(0)}, {}, "x", ""},
      {"never", {CopyBehavior::Kind::kNever, "", milliseconds(0)}, UserClipboard(), "", timeout},
      {"too late",
       {CopyBehavior::Kind::kText, "slow", milliseconds(600)},
       UserClipboard(),
       "",
       timeout},
      {"white space",
       {CopyBehavior::Kind::kText, " \t\n", milliseconds(0)},
       UserClipboard(),
       "",
       timeout},
      {"picture",
       {CopyBehavior::Kind::kNonText, "", milliseconds(0)},
       UserClipboard(),
       "",
       timeout},
  };
  for (const Case& c : cases) {
    // A fresh desktop for each case, so that a late answer from one cannot reach the next.
    Fixture f;
    f.desktop.SetClipboard(c.before);
    f.desktop.SetCopyBehavior(f.window, c.behavior);
    auto [copied, err] = f.manager.CopySelection(base::Context::Background(), milliseconds(400));
    if (c.error.empty()) {
      ASSERT_FALSE(err) << c.name << ": " << err->Message();
      EXPECT_EQ(copied.Text, c.text) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err->Message(), c.error) << c.name;
    }
    // Checked for failed copies too, because the snapshot is returned along with the error.
    EXPECT_EQ(copied.Snapshot.HasText, c.before.Text().has_value()) << c.name;
    EXPECT_TRUE(Same(f.desktop.ClipboardNow(), c.before)) << c.name << ": clipboard not restored";
  }
}

TEST(CopySelectionTest, CancelRestoresClipboard) {
  Fixture f;
  f.desktop.SetClipboard(UserClipboard());
  // A picture keeps the polling going without ever satisfying it, so only the cancellation at 60
  // ms can end the 5000 ms wait.
  f.desktop.SetCopyBehavior(f.window, {CopyBehavior::Kind::kNonText, "", milliseconds(0)});
  auto ctx = base::Context::WithCancel(base::Context::Background());
  f.desktop.After(milliseconds(60), [&] { ctx.Cancel(); });
  auto [copied, err] = f.manager.CopySelection(ctx, milliseconds(5000));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "context canceled");
  EXPECT_EQ(copied.Snapshot.Text, "user text");
  EXPECT_TRUE(Same(f.desktop.ClipboardNow(), UserClipboard()));
}

TEST(CopySelectionTest, KeystrokeAndClipboardFailures) {
  Fixture f;
  f.desktop.SetClipboard(UserClipboard());
  // One of the four events gets through, which must be reported as a failure together with the
  // counts.
  f.desktop.LimitKeyEvents(1);
  auto [copied, err] = f.manager.CopySelection(base::Context::Background(), milliseconds(400));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(),
            "simulate Ctrl+C: SendInput sent 1 of 4 events: the input was blocked by another "
            "thread");
  // Saving came before the keystroke, so the snapshot is filled despite the error.
  EXPECT_TRUE(copied.Snapshot.HasText);
  f.desktop.LimitKeyEvents(-1);

  // Held for as many attempts as the manager makes, so every one of them is refused.
  f.desktop.HoldClipboard(kOpenAttempts);
  auto [busy, busyErr] = f.manager.CopySelection(base::Context::Background(), milliseconds(400));
  ASSERT_TRUE(busyErr);
  EXPECT_EQ(busyErr->Message(), "save clipboard: clipboard is busy with another application");

  // A holder that lets go before the last attempt is waited out.
  f.desktop.HoldClipboard(kOpenAttempts - 1);
  // With 25 attempts, 24 are refused and the last one succeeds.
  EXPECT_TRUE(f.manager.WriteText("copied from a page").ok());
  EXPECT_EQ(f.desktop.ClipboardNow().Text(), "copied from a page");
}

TEST(PasteTextTest, PastesAndRestores) {
  Fixture f;
  f.desktop.SetClipboard(UserClipboard());
  auto bg = base::Context::Background();
  ASSERT_TRUE(f.manager.PasteText(bg, "Hallo", UserSnapshot(), nullptr).ok());
  EXPECT_EQ(f.desktop.Pasted(f.window), std::vector<std::string>{"Hallo"});
  // The order matters: the paste received the translation, and only then did the old contents
  // return.
  EXPECT_TRUE(Same(f.desktop.ClipboardNow(), UserClipboard()));

  // An empty clipboard comes back empty; one that was never saved keeps the translation.
  app::ClipboardSnapshot empty{"", false, std::make_shared<ClipboardContents>()};
  ASSERT_TRUE(f.manager.PasteText(bg, "Hallo", empty, nullptr).ok());
  EXPECT_TRUE(f.desktop.ClipboardNow().Formats.empty());
  ASSERT_TRUE(f.manager.PasteText(bg, "Hallo", {}, nullptr).ok());
  EXPECT_EQ(f.desktop.ClipboardNow().Text(), "Hallo");
}

// The user's clipboard comes back once the program in front has fetched the translation, however
// long it takes for that (up to the bound), and not before.
TEST(PasteTextTest, RestoresOnceThePasterFetched) {
  Fixture f;
  f.desktop.SetClipboard(UserClipboard());
  // 400 ms lies well inside the 1000 ms bound, so the fetch and not the timeout ends the wait.
  f.desktop.SetPasteDelay(f.window, milliseconds(400));
  ASSERT_TRUE(
      f.manager.PasteText(base::Context::Background(), "Hallo", UserSnapshot(), nullptr).ok());
  EXPECT_EQ(f.desktop.Pasted(f.window), std::vector<std::string>{"Hallo"});
  EXPECT_TRUE(Same(f.desktop.ClipboardNow(), UserClipboard()));

  // A program that never fetches within the bound finds the user's clipboard back.
  f.desktop.SetPasteDelay(f.window, kPasteFetchWait * 3);
  ASSERT_TRUE(
      f.manager.PasteText(base::Context::Background(), "Hallo", UserSnapshot(), nullptr).ok());
  // The fetch is due after 3000 ms, but the call gives up after about 1000 ms and still reports
  // success.
  EXPECT_TRUE(Same(f.desktop.ClipboardNow(), UserClipboard()));
  // The single entry is from the first paste; the second has not been fetched yet.
  EXPECT_EQ(f.desktop.Pasted(f.window).size(), 1u);
}

TEST(HandOffTest, ToTheClipboardManagerOrSaysThereIsNone) {
  Fixture f;
  // The clipboard of another program is not this program's to hand over.
  f.desktop.SetClipboard(UserClipboard());
  f.manager.HandOff();
  // Nothing to hand over is a success and leaves no log line.
  EXPECT_TRUE(f.log.lines.empty());

  ASSERT_TRUE(f.manager.WriteText("copied from a page").ok());
  f.manager.HandOff();
  EXPECT_EQ(f.log.lines,
            std::vector<std::string>{
                "clipboard not handed over: no clipboard manager is running, so what the program "
                "holds on the clipboard ends with it"});
  EXPECT_FALSE(f.desktop.HandedOff());

  f.desktop.SetClipboardManager(true);
  f.manager.HandOff();
  ASSERT_TRUE(f.desktop.HandedOff());
  EXPECT_EQ(f.desktop.HandedOff()->Text(), "copied from a page");
  // Still the one line from before, since a successful hand-off logs nothing.
  EXPECT_EQ(f.log.lines.size(), 1u);
}

TEST(PasteTextTest, Failures) {
  Fixture f;
  f.desktop.SetClipboard(UserClipboard());
  app::ClipboardSnapshot snapshot = UserSnapshot();
  auto bg = base::Context::Background();

  // The blank check comes first, so the clipboard is not written at all.
  EXPECT_EQ(f.manager.PasteText(bg, " \n", snapshot, nullptr).error().Message(),
            "an empty translation will not be pasted");

  f.desktop.FailNextClipboardWrite("no memory");
  EXPECT_EQ(f.manager.PasteText(bg, "Hallo", snapshot, nullptr).error().Message(),
            "put translation on the clipboard: no memory");

  auto refused = f.manager.PasteText(bg, "Hallo", snapshot,
                                     [] { return base::Status(base::Error("not in front")); });
  EXPECT_EQ(refused.error().Message(), "not in front");
  // The refusal came before the keystroke, so the window received nothing.
  EXPECT_TRUE(f.desktop.Pasted(f.window).empty());
  EXPECT_TRUE(Same(f.desktop.ClipboardNow(), UserClipboard()));

  f.desktop.LimitKeyEvents(0);
  EXPECT_EQ(f.manager.PasteText(bg, "Hallo", snapshot, nullptr).error().Message(),
            "simulate Ctrl+V: SendInput sent 0 of 4 events: the input was blocked by another "
            "thread");
  // The translation was already on the clipboard when the keystrokes failed, so it had to be taken
  // off again.
  EXPECT_TRUE(Same(f.desktop.ClipboardNow(), UserClipboard()));
  f.desktop.LimitKeyEvents(-1);

  // Cancelled while the program in front has not fetched the translation yet.
  f.desktop.SetPasteDelay(f.window, kPasteFetchWait * 3);
  auto ctx = base::Context::WithCancel(bg);
  // The cancellation at 20 ms falls into the wait for a fetch that is due only after 3000 ms.
  f.desktop.After(milliseconds(20), [&] { ctx.Cancel(); });
  EXPECT_EQ(f.manager.PasteText(ctx, "Hallo", snapshot, nullptr).error().Message(),
            "context canceled");
  EXPECT_TRUE(Same(f.desktop.ClipboardNow(), UserClipboard()));
}

TEST(PasteTextTest, RestoreFailureIsLogged) {
  Fixture f;
  app::ClipboardSnapshot snapshot = UserSnapshot();
  // Busy from the restore on: the paste's own write and keystrokes go through first.
  f.desktop.SetPasteDelay(f.window, milliseconds(100));
  // 50 ms lies between the keystrokes and the fetch at 100 ms, so all 25 attempts of the restore
  // meet a held clipboard. The paste itself still succeeds, and the log alone shows the failure.
  f.desktop.After(milliseconds(50), [&] { f.desktop.HoldClipboard(kOpenAttempts); });
  EXPECT_TRUE(f.manager.PasteText(base::Context::Background(), "Hallo", snapshot, nullptr).ok());
  std::lock_guard lock(f.log.mu);
  EXPECT_EQ(f.log.lines,
            std::vector<std::string>{
                "clipboard restore failed: clipboard is busy with another application"});
}

}  // namespace
}  // namespace quorvanta::clipboard
