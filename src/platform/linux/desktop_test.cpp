// Quick translation on a real X11 desktop (Xvfb, with openbox where a window manager matters)
// against other programs in processes of their own: a GTK entry window, our plain X client
// qv_x_peer and xclip, as the clipboard's owners and readers, the origin windows and the
// clipboard manager.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/hotkey_controller.h"
#include "app/testing/fakes.h"
#include "base/format.h"
#include "base/testing/files.h"
#include "clipboard/clipboard.h"
#include "hotkeys/hotkeys.h"
#include "platform/linux/gtk_thread.h"
#include "platform/linux/key_repeat.h"
#include "platform/linux/x11_client.h"
#include "platform/linux/x11_desktop.h"
#include "platform/linux/x11_errors.h"
#include "window/origin_target.h"

// Last: Xlib defines macros (None, Status) that other headers use as names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include "platform/linux/testing/xserver.h"

namespace quorvanta::platform::linux_x11 {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using testing::Child;
using testing::WaitFor;
using testing::XServer;

const base::Context kBackground = base::Context::Background();

std::string EntryWindowPath() {
  const char* path = std::getenv("QV_ENTRY_WINDOW");
  return path != nullptr ? path : "qv_entry_window";
}

std::string PeerPath() {
  const char* path = std::getenv("QV_X_PEER");
  return path != nullptr ? path : "qv_x_peer";
}

// A program of the desktop, started with qv_x_peer's arguments.
std::unique_ptr<Child> Peer(const XServer& server, std::vector<std::string> args) {
  args.insert(args.begin(), PeerPath());
  return std::make_unique<Child>(args, server.Env());
}

bool Said(Child& child, const std::string& prefix) {
  return WaitFor([&] {
    for (const auto& line : child.Lines()) {
      if (line.rfind(prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  });
}

// The clipboard as another program reads it: one line per format with its type, item size and
// bytes ("OWNER none" for an empty clipboard).
std::vector<std::string> ReadClipboard(const XServer& server) {
  auto reader = Peer(server, {"read"});
  if (!Said(*reader, "DONE")) {
    return {"no answer"};
  }
  std::vector<std::string> formats;
  for (const auto& line : reader->Lines()) {
    if (line.rfind("DATA ", 0) == 0 || line.rfind("OWNER ", 0) == 0) {
      formats.push_back(line);
    }
  }
  return formats;
}

// The user's clipboard, held by another program: text in two forms, rich text, a picture large
// enough to travel incrementally, a list of atoms and 16-bit numbers.
const std::vector<std::string> kUserOffers = {
    "UTF8_STRING", "UTF8_STRING", "8",  "text:the user's own text",
    "TEXT",        "STRING",      "8",  "text:the user's own text",
    "text/html",   "text/html",   "8",  "text:<b>the user's own text</b>",
    "image/png",   "image/png",   "8",  "bytes:300000",
    "x-qv/atoms",  "ATOM",        "32", "atoms:UTF8_STRING,TEXT",
    "x-qv/shorts", "INTEGER",     "16", "ints:1,2,65535"};

std::unique_ptr<Child> UserClipboardOwner(const XServer& server) {
  std::vector<std::string> args = {"own"};
  args.insert(args.end(), kUserOffers.begin(), kUserOffers.end());
  auto owner = Peer(server, args);
  return Said(*owner, "READY") ? std::move(owner) : nullptr;
}

const std::string kNotInFront = "the source window is no longer in front; text was not pasted";

// A desktop with the quick-translation controller behind the real hotkeys Ctrl+Win+X (show) and
// Ctrl+Win+R (replace); the user's clipboard is held by another program.
class QuickTranslationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<XServer>();
    ASSERT_FALSE(server_->Display().empty()) << "Xvfb did not start";
    auto opened = X11Desktop::Connect(server_->Display().c_str());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    desktop_ = std::move(opened).value();
    ASSERT_TRUE(server_->WaitForWindowManager()) << "openbox did not start";
    owner_ = UserClipboardOwner(*server_);
    ASSERT_NE(owner_, nullptr) << "the clipboard owner did not start";
    userClipboard_ = ReadClipboard(*server_);
    ASSERT_EQ(userClipboard_.size(), kUserOffers.size() / 4);

    clip_ = std::make_unique<clipboard::Manager>(*desktop_, *desktop_, log_);
    targets_ = std::make_unique<window::OriginTargetManager>(*desktop_);
    controller_ = std::make_unique<app::HotkeyController>(
        root_, app::QuickTranslationSettings{"ru", "en", "en", kCopyWait}, translator_, identifier_,
        *clip_, *targets_, popup_, log_);
    popup_.handler = controller_.get();
    keys_ = std::make_unique<hotkeys::Manager>(
        *desktop_, *desktop_, hotkeys::Parse("Ctrl+Win+X").value(),
        hotkeys::Parse("Ctrl+Win+R").value(),
        [this](const hotkeys::Press&) { controller_->ShowTranslation(); },
        [this](const hotkeys::Press&) { controller_->ReplaceSelection(); });
    ASSERT_TRUE(keys_->Start().ok());
  }
  // As at shutdown: the root context ends first, so that no press task waits on an unanswered
  // translation.
  void TearDown() override {
    root_.Cancel();
    if (keys_) {
      keys_->Close();
    }
    if (controller_) {
      controller_->Close();
    }
  }

  // Starts an entry window holding `text`, all of it selected, and waits until the window
  // manager has brought it to the front; its handle, 0 when it failed.
  WindowHandle OpenEntry(const std::string& text) {
    entries_.push_back(
        std::make_unique<Child>(std::vector<std::string>{EntryWindowPath(), text}, server_->Env()));
    Child& entry = *entries_.back();
    if (!entry.Running() || !WaitFor([&] { return !entry.Last("READY ").empty(); })) {
      return 0;
    }
    WindowHandle window = std::stoul(entry.Last("READY "));
    return Front(window) ? window : 0;
  }
  Child& Entry(size_t index) { return *entries_[index]; }

  // Brings the window to the front and waits until it has the keyboard focus.
  bool Front(WindowHandle window) {
    return WaitFor([&] {
      if (desktop_->ForegroundWindow() != window) {
        desktop_->ActivateWindow(window);
        return false;
      }
      auto origin = targets_->Capture();
      return origin.ok() && targets_->IsActive(*origin) && origin->Window == window;
    });
  }

  void Press(uint32_t key) {
    desktop_->SendKeyEvents({{kVkControl, false},
                             {kVkLWin, false},
                             {key, false},
                             {key, true},
                             {kVkLWin, true},
                             {kVkControl, true}});
  }

  // Translation request `index`, once the controller has made it.
  translation::TranslateRequest Request(size_t index) {
    EXPECT_TRUE(WaitFor([&] { return translator_.Calls() > index; }))
        << "no translation request " << index << "; log: " << LogText();
    return translator_.Request(index);
  }

  std::string LogText() {
    std::string text;
    for (const auto& line : log_.Lines()) {
      text += line + "\n";
    }
    return text;
  }

  // Whether another program reads back exactly the user's clipboard: every format, with its
  // type, item size and bytes.
  bool UserClipboardIsBack() { return ReadClipboard(*server_) == userClipboard_; }

  static constexpr milliseconds kCopyWait{5000};

  // Declared first so that it goes last, after every client of it.
  std::unique_ptr<XServer> server_;
  std::unique_ptr<X11Desktop> desktop_;
  std::unique_ptr<Child> owner_;
  std::vector<std::string> userClipboard_;
  std::vector<std::unique_ptr<Child>> entries_;
  base::Context root_ = base::Context::WithCancel(base::Context::Background());
  app::testing::Log log_;
  app::testing::ScriptedTranslator translator_;
  language::LanguageIdentifier identifier_ =
      app::testing::FixedIdentifier({{"Hello world", {"en", 0.99, true, "classifier"}}});
  app::testing::RecordingPopup popup_;
  std::unique_ptr<clipboard::Manager> clip_;
  std::unique_ptr<window::OriginTargetManager> targets_;
  std::unique_ptr<app::HotkeyController> controller_;
  std::unique_ptr<hotkeys::Manager> keys_;
};

TEST_F(QuickTranslationTest, ShowThenReplacePastesIntoTheOrigin) {
  WindowHandle entry = OpenEntry("Hello world");
  ASSERT_NE(entry, 0u) << "the entry window did not come to the front";

  Press('X');
  auto request = Request(0);
  EXPECT_EQ(request.Text, "Hello world");
  EXPECT_EQ(request.Target, "ru");
  translator_.AnswerText(0, "Привет мир");
  ASSERT_TRUE(WaitFor([&] { return popup_.Last().TranslatedText == "Привет мир"; }))
      << popup_.Last().Error;
  EXPECT_TRUE(UserClipboardIsBack());

  Press('R');
  ASSERT_TRUE(WaitFor([&] { return Entry(0).Last("TEXT ") == "Привет мир"; }))
      << "entry text: " << Entry(0).Last("TEXT ") << " popup: " << popup_.Last().Error;
  ASSERT_TRUE(WaitFor([&] { return popup_.LastKind() == "hide"; }));
  EXPECT_TRUE(UserClipboardIsBack());
}

TEST_F(QuickTranslationTest, ReplaceWithoutPopupCopiesTranslatesAndPastes) {
  WindowHandle entry = OpenEntry("Hello world");
  ASSERT_NE(entry, 0u) << "the entry window did not come to the front";

  Press('R');
  auto request = Request(0);
  EXPECT_EQ(request.Text, "Hello world");
  EXPECT_EQ(request.Source, "en");
  EXPECT_EQ(request.Target, "ru");
  translator_.AnswerText(0, "Привет мир");
  ASSERT_TRUE(WaitFor([&] {
    return log_.Has("replace hotkey translation completed: source=en target=ru chars=11 ");
  })) << LogText();
  ASSERT_TRUE(WaitFor([&] { return Entry(0).Last("TEXT ") == "Привет мир"; }))
      << "entry text: " << Entry(0).Last("TEXT ");
  EXPECT_TRUE(UserClipboardIsBack());
  EXPECT_TRUE(popup_.Calls().empty()) << "popup: " << popup_.Last().Error;
}

TEST_F(QuickTranslationTest, ReplaceRefusesWhenAnotherWindowCameToTheFront) {
  WindowHandle source = OpenEntry("Hello world");
  ASSERT_NE(source, 0u) << "the source window did not come to the front";
  WindowHandle other = OpenEntry("Other window");
  ASSERT_NE(other, 0u) << "the other window did not come to the front";
  ASSERT_TRUE(Front(source)) << "the window manager did not activate the source window";

  // The selection is copied; while it is translated the user switches to the other window.
  Press('R');
  ASSERT_EQ(Request(0).Text, "Hello world");
  ASSERT_TRUE(Front(other)) << "the window manager did not activate the other window";
  translator_.AnswerText(0, "Привет мир");
  ASSERT_TRUE(WaitFor([&] { return popup_.Last().Error == kNotInFront; }))
      << "popup: " << popup_.Last().Error << "\nlog: " << LogText();
  EXPECT_TRUE(log_.Has("replace hotkey failed: " + kNotInFront));
  EXPECT_TRUE(UserClipboardIsBack());

  // The next replace works in the window now in front; the refused translation never reached
  // either window.
  Press('R');
  ASSERT_EQ(Request(1).Text, "Other window");
  translator_.AnswerText(1, "Anderes Fenster");
  ASSERT_TRUE(WaitFor([&] { return Entry(1).Last("TEXT ") == "Anderes Fenster"; }))
      << "other window text: " << Entry(1).Last("TEXT ") << "\nlog: " << LogText();
  EXPECT_TRUE(Entry(0).Last("TEXT ").empty())
      << "source window changed to " << Entry(0).Last("TEXT ");
  EXPECT_FALSE(Entry(1).Printed("TEXT Привет мир"));
  EXPECT_TRUE(WaitFor([&] { return UserClipboardIsBack(); }));
}

// GTK hands the keyboard focus on from its top-level window to a focus window inside it a moment
// after the window manager gave it; the source window stays the one in front through that, and a
// window of another program in front ends it.
TEST_F(QuickTranslationTest, TheFocusMovingInsideTheSourceWindowKeepsItInFront) {
  WindowHandle entry = OpenEntry("Hello world");
  ASSERT_NE(entry, 0u) << "the entry window did not come to the front";
  auto origin = targets_->Capture();
  ASSERT_TRUE(origin.ok()) << origin.error().Message();
  EXPECT_EQ(origin->Window, entry);
  EXPECT_EQ(origin->Focus, entry);

  Display* display = XOpenDisplay(server_->Display().c_str());
  ASSERT_NE(display, nullptr);
  Window focus = 0;
  int revert = 0;
  // The hand-over comes a moment after the window manager's focus; on a loaded machine it may
  // not have come yet when the window is first seen in front.
  EXPECT_TRUE(WaitFor([&] {
    XGetInputFocus(display, &focus, &revert);
    return focus != entry;
  })) << "GTK kept the focus on its top-level window";
  EXPECT_TRUE(targets_->IsActive(*origin));
  // As the window manager does when it activates the window again.
  XSetInputFocus(display, entry, RevertToParent, CurrentTime);
  XSync(display, False);
  EXPECT_TRUE(targets_->IsActive(*origin));
  XSetInputFocus(display, focus, RevertToParent, CurrentTime);
  XSync(display, False);
  EXPECT_TRUE(targets_->IsActive(*origin));
  XCloseDisplay(display);

  WindowHandle other = OpenEntry("Other window");
  ASSERT_NE(other, 0u) << "the other window did not come to the front";
  EXPECT_FALSE(targets_->IsActive(*origin));
}

// A plain X program as the origin: its window has no _NET_WM_PID, it offers its selection only as
// Latin-1 STRING, and it fetches what it pastes 400 ms after Ctrl+V.
TEST_F(QuickTranslationTest, PlainXProgramWithoutPidLatin1AndSlowToPaste) {
  auto program =
      Peer(*server_, {"window", "--pid=none", "--copy=STRING:Grüße aus Köln", "--paste-delay=400"});
  ASSERT_TRUE(Said(*program, "READY "));
  WindowHandle window = std::stoul(program->Last("READY "));
  ASSERT_TRUE(Front(window)) << "the program's window did not come to the front";
  auto origin = targets_->Capture();
  ASSERT_TRUE(origin.ok()) << origin.error().Message();
  EXPECT_EQ(origin->ProcessID, static_cast<uint32_t>(program->Pid()));

  Press('X');
  EXPECT_EQ(Request(0).Text, "Grüße aus Köln");
  translator_.AnswerText(0, "Greetings from Cologne");
  ASSERT_TRUE(WaitFor([&] { return popup_.Last().TranslatedText == "Greetings from Cologne"; }))
      << popup_.Last().Error;
  EXPECT_TRUE(UserClipboardIsBack());

  // The user's clipboard comes back only once the program has fetched the translation.
  Press('R');
  ASSERT_TRUE(Said(*program, "PASTED")) << LogText();
  EXPECT_EQ(program->Last("PASTED "), "Greetings from Cologne");
  ASSERT_TRUE(WaitFor([&] { return popup_.LastKind() == "hide"; })) << LogText();
  EXPECT_TRUE(UserClipboardIsBack());
}

// --- Terminals ---------------------------------------------------------------------------------

std::string RecorderPath() {
  const char* path = std::getenv("QV_TTY_RECORDER");
  return path != nullptr ? path : "qv_tty_recorder";
}

// Runs a tool to its end (bounded by timeout(1)); its exit status.
int RunTool(const XServer& server, std::vector<std::string> args) {
  args.insert(args.begin(), {"timeout", "60"});
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> env = server.Env();
  for (char** e = environ; *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A terminal emulator of Debian and how it is told to run a program.
struct TerminalEmulator {
  std::string name;
  std::vector<std::string> command;  // the program's arguments follow
};

void PrintTo(const TerminalEmulator& terminal, std::ostream* out) { *out << terminal.name; }

const TerminalEmulator kTerminals[] = {
    {"xterm", {"xterm", "-e"}},
    // A VTE terminal (GTK); its own instance, with no other lxterminal asked to open the window.
    {"lxterminal", {"lxterminal", "--no-remote", "-e"}},
};

// What the user selects: the recorder shows it on every row of the terminal.
const std::string kLine = "Where is the train station?";
const std::string kNoSelection =
    "failed to get selected text: the application did not handle Ctrl+C or no text is selected";
const std::string kTerminalRefusal =
    "the source window is a terminal; the translation was not pasted";

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// A real terminal emulator in front, with our recorder as the program in its foreground, on the
// desktop of QuickTranslationTest (the user's clipboard held by another program).
class TerminalTest : public QuickTranslationTest,
                     public ::testing::WithParamInterface<TerminalEmulator> {
 protected:
  void SetUp() override {
    QuickTranslationTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    display_ = XOpenDisplay(server_->Display().c_str());
    ASSERT_NE(display_, nullptr);
    record_ = dir_.path() / "record";
    std::vector<std::string> args = GetParam().command;
    args.insert(args.end(), {RecorderPath(), record_.string(), kLine});
    std::vector<std::string> env = server_->Env();
    env.push_back("XDG_CONFIG_HOME=" + (dir_.path() / "config").string());
    terminal_ = std::make_unique<Child>(args, env);
    ASSERT_TRUE(WaitFor([&] { return Received().has_value(); }))
        << GetParam().name << " did not start the recorder";
    ASSERT_TRUE(WaitFor([&] {
      window_ = desktop_->ForegroundWindow();
      return window_ != 0 &&
             desktop_->Identity(window_).ProcessID == static_cast<uint32_t>(terminal_->Pid());
    })) << GetParam().name
        << "'s window did not come to the front";
    ASSERT_TRUE(Front(window_));
  }
  void TearDown() override {
    QuickTranslationTest::TearDown();
    if (display_ != nullptr) {
      XCloseDisplay(display_);
    }
  }

  // Every line the recorder wrote.
  std::vector<std::string> Recorded() {
    std::vector<std::string> lines;
    std::string all = base::testing::ReadFile(record_);
    for (size_t begin = 0; begin < all.size();) {
      size_t end = all.find('\n', begin);
      if (end == std::string::npos) {
        break;  // a line still being written
      }
      lines.push_back(all.substr(begin, end - begin));
      begin = end + 1;
    }
    return lines;
  }

  // What reached the program in the terminal since it was ready, but for resizes (a window
  // manager may size the terminal as it places it); nullopt before it is ready.
  std::optional<std::vector<std::string>> Received() {
    std::vector<std::string> lines = Recorded();
    auto ready = std::find(lines.begin(), lines.end(), "READY");
    if (ready == lines.end()) {
      return std::nullopt;
    }
    std::vector<std::string> received;
    std::copy_if(ready + 1, lines.end(), std::back_inserter(received),
                 [](const std::string& line) { return line != "SIGNAL WINCH"; });
    return received;
  }

  // Whether nothing but our own probes reached the program in the terminal: a key typed now,
  // which the terminal sends after everything that came before it, arrives as its one byte with
  // nothing else before it.
  ::testing::AssertionResult NothingReachedTheProgram() {
    desktop_->SendKeyEvents({{'Q', false}, {'Q', true}});
    ++probes_;
    const std::vector<std::string> expected(probes_, "BYTE 71");
    std::vector<std::string> got;
    if (WaitFor([&] {
          got = Received().value_or(std::vector<std::string>{});
          return static_cast<size_t>(std::count(got.begin(), got.end(), "BYTE 71")) >= probes_;
        }) &&
        got == expected) {
      return ::testing::AssertionSuccess();
    }
    std::string text;
    for (const auto& line : got) {
      text += line + "; ";
    }
    return ::testing::AssertionFailure() << "the program in the terminal received: " << text;
  }

  // The client that holds PRIMARY, 0 when none does.
  unsigned long PrimaryClient() {
    Window owner = XGetSelectionOwner(display_, XInternAtom(display_, "PRIMARY", False));
    return owner == None ? 0 : ClientOf(display_, owner).Base;
  }
  unsigned long TerminalClient() { return ClientOf(display_, window_).Base; }

  // The PRIMARY selection's UTF-8 text as another program reads it; nullopt when it offers none.
  std::optional<std::string> PrimaryText() {
    auto reader = Peer(*server_, {"read", "--selection=PRIMARY"});
    if (!Said(*reader, "DONE")) {
      return std::nullopt;
    }
    const std::string prefix = "DATA UTF8_STRING UTF8_STRING 8 ";
    for (const auto& line : reader->Lines()) {
      if (line.rfind(prefix, 0) == 0) {
        return Unhex(line.substr(prefix.size()));
      }
    }
    return std::nullopt;
  }

  // A point of the terminal's screen, `rowsDown` rows of text below its middle.
  std::vector<std::string> At(int rowsDown) {
    XWindowAttributes at{};
    XGetWindowAttributes(display_, window_, &at);
    return {"mousemove", "--window", std::to_string(window_), std::to_string(at.width / 3),
            std::to_string(at.height / 2 + rowsDown * 20)};
  }

  // Selects one line of the screen with a triple click, as a user does; the selected text as
  // another program reads it. A click that the terminal took for less (a loaded machine may
  // space the clicks out) is made again.
  std::optional<std::string> SelectLine() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::vector<std::string> click = {"xdotool"};
      for (auto& arg : At(0)) {
        click.push_back(arg);
      }
      click.insert(click.end(), {"click", "--repeat", "3", "--delay", "40", "1"});
      if (RunTool(*server_, click) != 0) {
        continue;
      }
      std::optional<std::string> text;
      if (WaitFor([&] {
            if (PrimaryClient() != TerminalClient()) {
              return false;
            }
            text = PrimaryText();
            return text && text->find(kLine) != std::string::npos;
          }) &&
          base::TrimSpace(*text) == kLine) {
        return text;
      }
    }
    return std::nullopt;
  }

  void Click(int rowsDown) {
    std::vector<std::string> click = {"xdotool"};
    for (auto& arg : At(rowsDown)) {
      click.push_back(arg);
    }
    click.insert(click.end(), {"click", "1"});
    ASSERT_EQ(RunTool(*server_, click), 0);
  }

  base::testing::TempDir dir_{"qv-terminal"};
  std::filesystem::path record_;
  std::unique_ptr<Child> terminal_;
  WindowHandle window_ = 0;
  Display* display_ = nullptr;
  size_t probes_ = 0;
};

// The show hotkey reads the terminal's own selection without a key and without the clipboard;
// the replace hotkey, with the popup and without it, types nothing into the terminal.
TEST_P(TerminalTest, SelectionIsReadAndNothingIsTyped) {
  auto selected = SelectLine();
  ASSERT_TRUE(selected) << "a triple click did not select a line of " << GetParam().name;
  auto origin = targets_->Capture();
  ASSERT_TRUE(origin.ok()) << origin.error().Message();
  EXPECT_TRUE(origin->Terminal);

  Press('X');
  ASSERT_TRUE(WaitFor([&] { return popup_.LastKind() == "show"; })) << LogText();
  EXPECT_TRUE(NothingReachedTheProgram());
  EXPECT_EQ(popup_.Last().Error, "");
  EXPECT_EQ(Request(0).Text, *selected);
  translator_.AnswerText(0, "Где вокзал?");
  ASSERT_TRUE(WaitFor([&] { return popup_.Last().TranslatedText == "Где вокзал?"; }))
      << popup_.Last().Error;

  // The replace hotkey with the popup open, and the popup's Replace button.
  Press('R');
  ASSERT_TRUE(WaitFor([&] { return popup_.Last().Error == kTerminalRefusal; })) << LogText();
  EXPECT_EQ(popup_.LastKind(), "update");
  EXPECT_EQ(popup_.Last().TranslatedText, "Где вокзал?");
  controller_->ReplaceSelection();
  EXPECT_EQ(popup_.Last().Error, kTerminalRefusal);
  EXPECT_TRUE(NothingReachedTheProgram());

  // Without the popup: refused before anything is copied.
  popup_.Hide();
  Press('R');
  ASSERT_TRUE(WaitFor([&] { return popup_.LastKind() == "show"; })) << LogText();
  EXPECT_EQ(popup_.Last(), (app::PopupState{"", "", "", "", false, kTerminalRefusal}));
  EXPECT_TRUE(NothingReachedTheProgram());
  EXPECT_EQ(translator_.Calls(), 1u);

  // The user's clipboard was never taken from its owner.
  EXPECT_FALSE(owner_->Printed("LOST"));
  EXPECT_TRUE(UserClipboardIsBack());
}

// PRIMARY is what a middle click in the terminal would paste: after a click that clears the
// terminal's highlight, what PRIMARY then holds is translated when the terminal still holds it
// (xterm and lxterminal both keep the line, and a middle click still pastes it); once another
// program holds it, the terminal has no selection to give.
TEST_P(TerminalTest, ClearedSelectionIsWhatPrimaryHolds) {
  ASSERT_TRUE(SelectLine()) << "a triple click did not select a line of " << GetParam().name;
  // A click a moment later, as a user's, which the terminal does not take for a fourth click of
  // the triple click (xterm counts clicks 250 ms apart as one, GTK 400 ms).
  std::this_thread::sleep_for(milliseconds(1000));
  Click(2);
  std::optional<std::string> held;
  if (PrimaryClient() == TerminalClient()) {
    held = PrimaryText();
  }
  Press('X');
  if (held && !base::TrimSpace(*held).empty()) {
    EXPECT_EQ(Request(0).Text, *held);
    translator_.AnswerText(0, "Где вокзал?");
    EXPECT_TRUE(WaitFor([&] { return popup_.Last().TranslatedText == "Где вокзал?"; }));
  } else {
    EXPECT_TRUE(WaitFor([&] { return popup_.Last().Error == kNoSelection; })) << LogText();
  }
  RecordProperty("primary_after_click", held ? "held by the terminal: " + *held : "not held");
  const size_t calls = translator_.Calls();
  popup_.Hide();

  // Another program takes PRIMARY.
  base::testing::WriteFile(dir_.path() / "other.txt", "Text of another program");
  Child xclip(
      {"xclip", "-quiet", "-selection", "primary", "-i", (dir_.path() / "other.txt").string()},
      server_->Env());
  ASSERT_TRUE(WaitFor([&] {
    return PrimaryClient() != 0 && PrimaryClient() != TerminalClient() &&
           PrimaryText() == "Text of another program";
  }));
  Press('X');
  ASSERT_TRUE(WaitFor([&] { return popup_.LastKind() == "show"; })) << LogText();
  EXPECT_EQ(popup_.Last(), (app::PopupState{"ru", "en", "", "", false, kNoSelection}));
  EXPECT_EQ(translator_.Calls(), calls);
  EXPECT_TRUE(log_.Has("show hotkey clipboard error: " + kNoSelection));

  EXPECT_TRUE(NothingReachedTheProgram());
  EXPECT_FALSE(owner_->Printed("LOST"));
  EXPECT_TRUE(UserClipboardIsBack());
}

INSTANTIATE_TEST_SUITE_P(Terminals, TerminalTest, ::testing::ValuesIn(kTerminals),
                         [](const auto& info) { return info.param.name; });

// GTK started in this process, as in the program once its windows exist: GDK then owns the
// process-wide X error handler, yet errors are still caught on our own connections and on GDK's.
TEST(DesktopTest, XErrorsAreCaughtWithGtkLoaded) {
  XServer server;
  ASSERT_FALSE(server.Display().empty());
  auto desktop = X11Desktop::Connect(server.Display().c_str());
  ASSERT_TRUE(desktop.ok()) << desktop.error().Message();
  setenv("DISPLAY", server.Display().c_str(), 1);
  ASSERT_TRUE(GtkThread::Start().ok());

  // Another program holds the show combination.
  Child grabber({PeerPath(), "grab", "ctrl+super+x"}, server.Env());
  ASSERT_TRUE(WaitFor([&] { return grabber.Printed("READY"); }));
  hotkeys::Manager taken(
      **desktop, **desktop, hotkeys::Parse("Ctrl+Win+X").value(),
      hotkeys::Parse("Ctrl+Win+R").value(), [](const hotkeys::Press&) {},
      [](const hotkeys::Press&) {});
  auto started = taken.Start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().Message(),
            "register Ctrl+Win+X: hotkey is already registered or unavailable: BadAccess "
            "(attempt to access private resource denied)");
  hotkeys::Manager other(
      **desktop, **desktop, hotkeys::Parse("Ctrl+Win+Y").value(),
      hotkeys::Parse("Ctrl+Win+R").value(), [](const hotkeys::Press&) {},
      [](const hotkeys::Press&) {});
  EXPECT_TRUE(other.Start().ok());
  other.Close();

  // On GDK's connection, on the GTK thread: a request naming no window.
  int code = 0;
  ASSERT_TRUE(GtkThread::Call([&] {
                Display* gdk = gdk_x11_display_get_xdisplay(gdk_display_get_default());
                ErrorTrap trap(gdk);
                XMapWindow(gdk, 0);
                code = trap.Code();
              }).ok());
  EXPECT_EQ(code, BadWindow);
  GtkThread::Stop();
}

// Without a window manager, and whatever a window claims in _NET_WM_PID, the X server tells which
// program a window belongs to; the window in front is the top-level window with the focus.
TEST(DesktopTest, WindowIdentityComesFromTheXServer) {
  XServer server(false);
  ASSERT_FALSE(server.Display().empty());
  auto desktop = X11Desktop::Connect(server.Display().c_str());
  ASSERT_TRUE(desktop.ok()) << desktop.error().Message();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::unique_ptr<Child> program;
    std::vector<WindowHandle> windows;
  };
  Case cases[] = {
      {"no _NET_WM_PID", {"window", "--pid=none"}, nullptr, {}},
      {"a wrong _NET_WM_PID", {"window", "--pid=1"}, nullptr, {}},
      {"two windows", {"window", "--windows=2"}, nullptr, {}},
  };
  for (Case& c : cases) {
    c.program = Peer(server, c.args);
    ASSERT_TRUE(Said(*c.program, "READY ")) << c.name;
    std::string ids = c.program->Last("READY ");
    for (size_t pos = 0; pos < ids.size();) {
      size_t end = ids.find(' ', pos);
      c.windows.push_back(std::stoul(ids.substr(pos, end - pos)));
      pos = end == std::string::npos ? ids.size() : end + 1;
    }
  }
  for (Case& c : cases) {
    for (WindowHandle window : c.windows) {
      WindowIdentity identity = (*desktop)->Identity(window);
      EXPECT_EQ(identity.ProcessID, static_cast<uint32_t>(c.program->Pid())) << c.name;
      EXPECT_EQ(identity.ThreadID, (*desktop)->Identity(c.windows.front()).ThreadID) << c.name;
      EXPECT_NE(identity.ThreadID, 0u) << c.name;
    }
  }
  EXPECT_NE((*desktop)->Identity(cases[0].windows[0]).ThreadID,
            (*desktop)->Identity(cases[1].windows[0]).ThreadID);

  Display* display = XOpenDisplay(server.Display().c_str());
  ASSERT_NE(display, nullptr);
  XSetInputFocus(display, cases[0].windows[0], RevertToPointerRoot, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  window::OriginTargetManager targets(**desktop);
  auto origin = targets.Capture();
  ASSERT_TRUE(origin.ok()) << origin.error().Message();
  EXPECT_EQ(origin->Window, cases[0].windows[0]);
  EXPECT_EQ(origin->ProcessID, static_cast<uint32_t>(cases[0].program->Pid()));
  EXPECT_TRUE(targets.Exists(*origin));
}

TEST(DesktopTest, PartlyFailedKeystrokesReleaseTheirKeys) {
  XServer server(false);
  ASSERT_FALSE(server.Display().empty());
  auto desktop = X11Desktop::Connect(server.Display().c_str());
  ASSERT_TRUE(desktop.ok()) << desktop.error().Message();
  constexpr uint32_t kNoSuchKey = 0xE9;
  SendResult sent = (*desktop)->SendKeyEvents(
      {{kVkControl, false}, {kNoSuchKey, false}, {kNoSuchKey, true}, {kVkControl, true}});
  EXPECT_EQ(sent.Sent, 1);
  ASSERT_TRUE(sent.SystemError);
  EXPECT_EQ(sent.SystemError->Message(), "no key code for virtual key 233");
  EXPECT_FALSE((*desktop)->KeyDown(kVkControl));
}

// A hotkey held down fires once, however many presses the keyboard's auto-repeat adds.
TEST(DesktopTest, HeldHotkeyFiresOnce) {
  XServer server(false);
  ASSERT_FALSE(server.Display().empty());
  auto desktop = X11Desktop::Connect(server.Display().c_str());
  ASSERT_TRUE(desktop.ok()) << desktop.error().Message();
  // The keyboard repeats a held key after 20 ms, every 10 ms.
  Display* display = XOpenDisplay(server.Display().c_str());
  ASSERT_NE(display, nullptr);
  ASSERT_TRUE(XkbSetAutoRepeatRate(display, XkbUseCoreKbd, 20, 10));
  XSync(display, False);
  XCloseDisplay(display);

  std::atomic<int> shows{0};
  hotkeys::Manager keys(
      **desktop, **desktop, hotkeys::Parse("Ctrl+Win+X").value(),
      hotkeys::Parse("Ctrl+Win+R").value(), [&](const hotkeys::Press&) { ++shows; },
      [](const hotkeys::Press&) {});
  ASSERT_TRUE(keys.Start().ok());
  for (int held = 1; held <= 2; ++held) {
    (*desktop)->SendKeyEvents({{kVkControl, false}, {kVkLWin, false}, {'X', false}});
    std::this_thread::sleep_for(milliseconds(200));  // held long enough for many repeats
    (*desktop)->SendKeyEvents({{'X', true}, {kVkLWin, true}, {kVkControl, true}});
    ASSERT_TRUE(WaitFor([&] { return shows.load() >= held; }));
  }
  keys.Close();  // waits for every press still running
  EXPECT_EQ(shows.load(), 2);
}

// With file descriptors running out, connecting to the desktop and opening its hotkeys either
// works or fails with an error (the hotkeys' wake-up pipe among what can fail), and the desktop
// always closes.
TEST(DesktopTest, RunningOutOfFileDescriptors) {
  XServer server(false);
  ASSERT_FALSE(server.Display().empty());
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 1024);  // keeps the filling short
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  std::vector<std::string> outcomes;
  // Enough steps that the last one connects whatever Xlib opens on the side (a connection, the
  // clipboard's wake-up event and the hotkeys' pipe need about six).
  for (int spare = 1; spare <= 10; ++spare) {
    std::vector<int> filler;
    while (true) {
      int fd = fcntl(null, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        break;
      }
      filler.push_back(fd);
    }
    for (int i = 0; i < spare && !filler.empty(); ++i) {
      close(filler.back());
      filler.pop_back();
    }
    std::string outcome = "connected";
    {
      auto desktop = X11Desktop::Connect(server.Display().c_str());
      if (!desktop.ok()) {
        outcome = desktop.error().Message();
      } else if (auto hotkeys = (*desktop)->Open(); !hotkeys.ok()) {
        outcome = hotkeys.error().Message();
      }
    }
    for (int fd : filler) {
      close(fd);
    }
    outcomes.push_back(outcome);
  }
  close(null);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  std::string all;
  for (const auto& outcome : outcomes) {
    all += outcome + "; ";
  }
  EXPECT_NE(std::find(outcomes.begin(), outcomes.end(), "cannot create the hotkey wake-up pipe"),
            outcomes.end())
      << all;
  EXPECT_EQ(outcomes.back(), "connected") << all;
}

// However a program offers its text, it is read as UTF-8.
TEST(DesktopTest, TextInEveryFormProgramsOffer) {
  XServer server(false);
  ASSERT_FALSE(server.Display().empty());
  auto desktop = X11Desktop::Connect(server.Display().c_str());
  ASSERT_TRUE(desktop.ok()) << desktop.error().Message();
  const std::string latin1 =
      "text:Gr\xFC\xDF"
      "e";
  struct Case {
    std::vector<std::string> offers;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {{"STRING", "STRING", "8", latin1}, "Grüße"},
      {{"TEXT", "STRING", "8", latin1}, "Grüße"},
      {{"text/plain;charset=utf-8", "text/plain;charset=utf-8", "8", "text:Grüße"}, "Grüße"},
      {{"STRING", "STRING", "8", "text:other", "UTF8_STRING", "UTF8_STRING", "8", "text:Grüße"},
       "Grüße"},
      {{"image/png", "image/png", "8", "bytes:10"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"own"};
    args.insert(args.end(), c.offers.begin(), c.offers.end());
    auto owner = Peer(server, args);
    ASSERT_TRUE(Said(*owner, "READY")) << c.offers[0];
    auto text = (*desktop)->ReadText(kBackground, base::Clock::now() + seconds(5));
    ASSERT_TRUE(text.ok()) << c.offers[0] << ": " << text.error().Message();
    EXPECT_EQ(*text, c.text) << c.offers[0];
    auto all = (*desktop)->ReadAll(kBackground, base::Clock::now() + seconds(5));
    ASSERT_TRUE(all.ok()) << c.offers[0];
    EXPECT_EQ((*all)->Text(), c.text) << c.offers[0];
  }
}

// A save of the clipboard keeps what its owner gave within the budget, the text first; an answer
// that comes after its request was given up is never taken for another format.
TEST(DesktopTest, SlowOwnerLeavesWhatArrivedInTime) {
  XServer server(false);
  ASSERT_FALSE(server.Display().empty());
  auto desktop = X11Desktop::Connect(server.Display().c_str());
  ASSERT_TRUE(desktop.ok()) << desktop.error().Message();
  auto owner = Peer(server, {"own", "image/png", "image/png", "8", "bytes:2000", "UTF8_STRING",
                             "UTF8_STRING", "8", "text:hello", "text/html", "text/html", "8",
                             "text:<b>hello</b>", "--slow", "image/png", "600"});
  ASSERT_TRUE(Said(*owner, "READY"));

  auto first = (*desktop)->ReadAll(kBackground, base::Clock::now() + milliseconds(300));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_EQ((*first)->Formats.size(), 1u);
  EXPECT_EQ((*first)->Formats[0].Name, "UTF8_STRING");
  EXPECT_EQ((*first)->Formats[0].Data, "hello");

  // The picture's late answer arrives while this read waits for the list of formats.
  auto second = (*desktop)->ReadAll(kBackground, base::Clock::now() + seconds(10));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  std::string picture;
  for (int i = 0; i < 2000; ++i) {
    picture += static_cast<char>(i * 7);
  }
  ASSERT_EQ((*second)->Formats.size(), 3u);
  EXPECT_EQ((*second)->Formats[0].Name, "image/png");
  EXPECT_EQ((*second)->Formats[0].Type, "image/png");
  EXPECT_EQ((*second)->Formats[0].Data, picture);
  EXPECT_EQ((*second)->Formats[1].Data, "hello");
  EXPECT_EQ((*second)->Formats[2].Data, "<b>hello</b>");
}

// Before the program ends it hands what it holds on the clipboard to the clipboard manager, which
// then offers it exactly as the user had it.
TEST(DesktopTest, ClipboardOutlivesTheProgramThroughTheClipboardManager) {
  XServer server(false);
  ASSERT_FALSE(server.Display().empty());
  auto owner = UserClipboardOwner(server);
  ASSERT_NE(owner, nullptr);
  const std::vector<std::string> before = ReadClipboard(server);
  ASSERT_EQ(before.size(), kUserOffers.size() / 4);
  app::testing::Log log;
  std::unique_ptr<Child> manager;
  {
    auto desktop = X11Desktop::Connect(server.Display().c_str());
    ASSERT_TRUE(desktop.ok()) << desktop.error().Message();
    clipboard::Manager clip(**desktop, **desktop, log);
    // As after a quick translation: the program holds the user's clipboard it restored.
    auto saved = (*desktop)->ReadAll(kBackground, base::Clock::now() + seconds(5));
    ASSERT_TRUE(saved.ok()) << saved.error().Message();
    ASSERT_TRUE((*desktop)->Write(kBackground, *saved).ok());
    ASSERT_TRUE(Said(*owner, "LOST"));
    owner.reset();

    clip.HandOff();
    EXPECT_EQ(log.Lines(), std::vector<std::string>{
                               "clipboard not handed over: no clipboard manager is running, so "
                               "what the program holds on the clipboard ends with it"});
    manager = Peer(server, {"manager"});
    ASSERT_TRUE(Said(*manager, "READY"));
    clip.HandOff();
    EXPECT_EQ(log.Lines().size(), 1u) << log.Lines().back();
    ASSERT_TRUE(Said(*manager, "SAVED "));
    EXPECT_EQ(manager->Last("SAVED "), std::to_string(before.size()));
  }
  EXPECT_EQ(ReadClipboard(server), before);
}

std::string Fnv(const std::string& bytes) {
  uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : bytes) {
    hash = (hash ^ c) * 1099511628211ULL;
  }
  return fmt::format("{:016x}", hash);
}

TEST(DesktopTest, LargeClipboardRoundTrip) {
  XServer server(false);
  ASSERT_FALSE(server.Display().empty());
  auto desktop = X11Desktop::Connect(server.Display().c_str());
  ASSERT_TRUE(desktop.ok()) << desktop.error().Message();
  std::string picture(3 << 20, '\0');
  for (size_t i = 0; i < picture.size(); ++i) {
    picture[i] = static_cast<char>(i * 7);
  }
  base::testing::TempDir dir("qv-desktop");
  base::testing::WriteFile(dir.path() / "picture.png", picture);

  // Another program offers a large picture: it arrives whole, in pieces.
  Child xclip({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i",
               (dir.path() / "picture.png").string()},
              server.Env());
  platform::ClipboardData got;
  ASSERT_TRUE(WaitFor([&] {
    auto all = (*desktop)->ReadAll(kBackground, base::Clock::now() + seconds(10));
    got = all.ok() ? *all : nullptr;
    return got && !got->Formats.empty();
  }));
  ASSERT_EQ(got->Formats.size(), 1u);
  EXPECT_EQ(got->Formats[0].Name, "image/png");
  EXPECT_TRUE(got->Formats[0].Data == picture);

  // This program offers it: another program reads it whole...
  ClipboardContents big = ClipboardContents::OfText("caption");
  big.Formats.push_back({.Name = "image/png", .Data = picture});
  ASSERT_TRUE(
      (*desktop)->Write(kBackground, std::make_shared<ClipboardContents>(std::move(big))).ok());
  EXPECT_EQ(
      ReadClipboard(server),
      (std::vector<std::string>{"DATA UTF8_STRING UTF8_STRING 8 63617074696f6e",
                                "DATA image/png image/png 8 size=3145728 fnv=" + Fnv(picture)}));
  // ...and a reader that gives up part-way leaves no transfer behind.
  auto quitter = Peer(server, {"read", "--abandon=image/png"});
  ASSERT_TRUE(Said(*quitter, "ABANDONED"));
  EXPECT_TRUE(WaitFor([&] { return (*desktop)->PendingTransfers() == 0; }));

  // An empty clipboard is restored as empty.
  ASSERT_TRUE((*desktop)->Write(kBackground, std::make_shared<ClipboardContents>()).ok());
  EXPECT_EQ(ReadClipboard(server), std::vector<std::string>{"OWNER none"});
}

// A held key is one press, whether the server repeats presses alone or release-press pairs.
TEST(KeyRepeatTest, HeldKeyIsOnePress) {
  KeyRepeatFilter keys;
  EXPECT_TRUE(keys.Press(53, 1000));
  EXPECT_FALSE(keys.Press(53, 1500));
  EXPECT_FALSE(keys.Press(53, 1530));
  keys.Release(53, 1600);

  EXPECT_TRUE(keys.Press(53, 2000));
  keys.Release(53, 2500);
  EXPECT_FALSE(keys.Press(53, 2500));
  keys.Release(53, 2530);
  EXPECT_FALSE(keys.Press(53, 2530));
  keys.Release(53, 2600);

  EXPECT_TRUE(keys.Press(53, 3000));
  EXPECT_TRUE(keys.Press(54, 3000));
}

}  // namespace
}  // namespace quorvanta::platform::linux_x11
