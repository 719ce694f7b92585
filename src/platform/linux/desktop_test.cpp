// Quick translation on a real X11 desktop: Xvfb with openbox, and our GTK entry window as the
// application whose selection is copied and replaced.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/hotkey_controller.h"
#include "app/testing/fakes.h"
#include "clipboard/clipboard.h"
#include "hotkeys/hotkeys.h"
#include "platform/linux/gtk_thread.h"
#include "platform/linux/x11_desktop.h"
#include "platform/linux/x11_errors.h"
#include "window/origin_target.h"

// Last: Xlib defines macros (None, Status) that other headers use as names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include "platform/linux/testing/xserver.h"

extern char** environ;

namespace quorvanta::platform::linux_x11 {
namespace {

using std::chrono::milliseconds;

using testing::Child;
using testing::WaitFor;
using testing::XServer;

std::string EntryWindowPath() {
  const char* path = std::getenv("QV_ENTRY_WINDOW");
  return path != nullptr ? path : "qv_entry_window";
}

std::string PeerPath() {
  const char* path = std::getenv("QV_X_PEER");
  return path != nullptr ? path : "qv_x_peer";
}

// What the user had on the clipboard: a text, rich text and a picture.
ClipboardContents UserClipboard() {
  ClipboardContents c = ClipboardContents::OfText("the user's own text");
  c.Formats.push_back({"text/html", "<b>the user's own text</b>"});
  c.Formats.push_back({"image/png", std::string("\x89PNG\r\n\x1a\n picture bytes")});
  return c;
}

std::map<std::string, std::string> ByName(const ClipboardContents& contents) {
  std::map<std::string, std::string> formats;
  for (const auto& f : contents.Formats) {
    formats[f.Name] = f.Data;
  }
  return formats;
}

// Whether another client reads back exactly the user's clipboard, every format of it.
bool HoldsUserClipboard(X11Desktop& reader) {
  auto contents = reader.ReadAll(base::Context::Background());
  return contents.ok() && ByName(*contents) == ByName(UserClipboard());
}

const std::string kNotInFront = "the source window is no longer in front; text was not pasted";

// A desktop with the quick-translation controller behind the real hotkeys Ctrl+Win+X (show) and
// Ctrl+Win+R (replace); the user's clipboard is held by another client.
class QuickTranslationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<XServer>();
    ASSERT_FALSE(server_->Display().empty()) << "Xvfb did not start";
    auto opened = X11Desktop::Connect(server_->Display().c_str());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    desktop_ = std::move(opened).value();
    ASSERT_TRUE(server_->WaitForWindowManager()) << "openbox did not start";
    auto user = X11Desktop::Connect(server_->Display().c_str());
    ASSERT_TRUE(user.ok()) << user.error().Message();
    user_ = std::move(user).value();
    ASSERT_TRUE(user_->Write(base::Context::Background(), UserClipboard()).ok());

    clip_ = std::make_unique<clipboard::Manager>(*desktop_, *desktop_, log_);
    targets_ = std::make_unique<window::OriginTargetManager>(*desktop_);
    controller_ = std::make_unique<app::HotkeyController>(
        root_, app::QuickTranslationSettings{"ru", "en", "en", kCopyWait}, translator_, identifier_,
        *clip_, *targets_, popup_, log_);
    popup_.handler = controller_.get();
    keys_ = std::make_unique<hotkeys::Manager>(
        *desktop_, *desktop_, hotkeys::Parse("Ctrl+Win+X").value(),
        hotkeys::Parse("Ctrl+Win+R").value(), [this] { controller_->ShowTranslation(); },
        [this] { controller_->ReplaceSelection(); });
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

  bool UserClipboardIsBack() { return HoldsUserClipboard(*user_); }

  static constexpr milliseconds kCopyWait{5000};

  // Declared first so that it goes last, after every client of it.
  std::unique_ptr<XServer> server_;
  std::unique_ptr<X11Desktop> desktop_;
  std::unique_ptr<X11Desktop> user_;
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
      hotkeys::Parse("Ctrl+Win+R").value(), [] {}, [] {});
  auto started = taken.Start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().Message(),
            "register Ctrl+Win+X: hotkey is already registered or unavailable: BadAccess "
            "(attempt to access private resource denied)");
  hotkeys::Manager other(
      **desktop, **desktop, hotkeys::Parse("Ctrl+Win+Y").value(),
      hotkeys::Parse("Ctrl+Win+R").value(), [] {}, [] {});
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

TEST(DesktopTest, LargeClipboardRoundTrip) {
  XServer server;
  ASSERT_FALSE(server.Display().empty());
  auto owner = X11Desktop::Connect(server.Display().c_str());
  auto reader = X11Desktop::Connect(server.Display().c_str());
  ASSERT_TRUE(owner.ok() && reader.ok());
  ClipboardContents big = ClipboardContents::OfText("caption");
  std::string picture(3 << 20, '\0');
  for (size_t i = 0; i < picture.size(); ++i) {
    picture[i] = static_cast<char>(i * 7);
  }
  big.Formats.push_back({"image/png", picture});
  ASSERT_TRUE((*owner)->Write(base::Context::Background(), big).ok());
  auto got = (*reader)->ReadAll(base::Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->Formats.size(), 2u);
  EXPECT_EQ(*got->Text(), "caption");
  EXPECT_EQ(got->Formats[1].Data, picture);  // sent incrementally

  // An empty clipboard is restored as empty.
  ASSERT_TRUE((*reader)->Write(base::Context::Background(), {}).ok());
  auto empty = (*owner)->ReadAll(base::Context::Background());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Formats.empty());
}

}  // namespace
}  // namespace quorvanta::platform::linux_x11
