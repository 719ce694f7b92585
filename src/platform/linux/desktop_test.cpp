// Quick translation on a real X11 desktop: Xvfb with openbox, and our GTK entry window as the
// application whose selection is copied and replaced.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/hotkey_controller.h"
#include "app/testing/fakes.h"
#include "clipboard/clipboard.h"
#include "hotkeys/hotkeys.h"
#include "platform/linux/x11_desktop.h"
#include "window/origin_target.h"

// Last: Xlib defines macros (None, Status) that other headers use as names.
#include <X11/Xlib.h>

extern char** environ;

namespace quorvanta::platform::linux_x11 {
namespace {

using app::testing::Eventually;
using std::chrono::milliseconds;

// A child process whose standard output is collected line by line.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<std::string> envStrings = env;
    for (char** e = environ; *e != nullptr; ++e) {
      envStrings.emplace_back(*e);
    }
    std::vector<char*> envp;
    envp.reserve(envStrings.size() + 1);
    for (auto& e : envStrings) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    fd_ = out[0];
    reader_ = std::thread([this] {
      std::string line;
      char c = 0;
      while (read(fd_, &c, 1) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        std::lock_guard lock(mu_);
        lines_.push_back(line);
        line.clear();
      }
    });
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    reader_.join();
    close(fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] bool Running() const { return pid_ > 0; }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The last line that starts with the prefix, without it.
  std::string Last(const std::string& prefix) {
    auto lines = Lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->rfind(prefix, 0) == 0) {
        return it->substr(prefix.size());
      }
    }
    return "";
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Xvfb on a free display number, with openbox so that active-window hints exist.
class XServer {
 public:
  XServer() {
    int fds[2];
    if (pipe(fds) != 0) {
      return;
    }
    std::string fd = std::to_string(fds[1]);
    xvfb_ =
        std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", fd, "-screen", "0",
                                                         "1024x768x24", "-nolisten", "tcp"},
                                std::vector<std::string>{});
    close(fds[1]);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') {
      number += c;
    }
    close(fds[0]);
    if (number.empty()) {
      return;
    }
    display_ = ":" + number;
    env_ = {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
            "NO_AT_BRIDGE=1", "GDK_BACKEND=x11"};
    openbox_ = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"}, env_);
  }
  [[nodiscard]] const std::string& Display() const { return display_; }
  // Waits until the window manager announces itself on the root window.
  bool WaitForWindowManager() {
    ::Display* d = XOpenDisplay(display_.c_str());
    if (d == nullptr) {
      return false;
    }
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    bool found = Eventually([&] {
      int count = 0;
      Atom* props = XListProperties(d, DefaultRootWindow(d), &count);
      bool has = false;
      for (int i = 0; i < count; ++i) {
        has = has || props[i] == check;
      }
      if (props != nullptr) {
        XFree(props);
      }
      return has;
    });
    XCloseDisplay(d);
    return found;
  }
  [[nodiscard]] const std::vector<std::string>& Env() const { return env_; }

 private:
  std::string display_;
  std::vector<std::string> env_;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> openbox_;
};

std::string EntryWindowPath() {
  const char* path = std::getenv("QV_ENTRY_WINDOW");
  return path != nullptr ? path : "qv_entry_window";
}

ClipboardContents UserClipboard() {
  ClipboardContents c = ClipboardContents::OfText("the user's own text");
  c.Formats.push_back({"image/png", std::string("\x89PNG\r\n\x1a\n picture bytes")});
  return c;
}

bool HoldsUserClipboard(X11Desktop& reader) {
  auto contents = reader.ReadAll(base::Context::Background());
  if (!contents.ok() || contents->Text() == nullptr || *contents->Text() != "the user's own text") {
    return false;
  }
  for (const auto& f : contents->Formats) {
    if (f.Name == "image/png") {
      return f.Data == UserClipboard().Formats[1].Data;
    }
  }
  return false;
}

TEST(DesktopTest, HotkeyCopiesTranslatesAndPastesBack) {
  XServer server;
  ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start";
  auto opened = X11Desktop::Connect(server.Display().c_str());
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  X11Desktop& desktop = **opened;
  ASSERT_TRUE(server.WaitForWindowManager()) << "openbox did not start";

  // The user's clipboard is held by another client: text and a picture.
  auto user = X11Desktop::Connect(server.Display().c_str());
  ASSERT_TRUE(user.ok());
  ASSERT_TRUE((*user)->Write(base::Context::Background(), UserClipboard()).ok());

  Child entry({EntryWindowPath(), "Hello world"}, server.Env());
  ASSERT_TRUE(entry.Running());
  ASSERT_TRUE(Eventually([&] { return !entry.Last("READY ").empty(); }));
  WindowHandle entryWindow = std::stoul(entry.Last("READY "));
  ASSERT_TRUE(Eventually([&] { return desktop.ForegroundWindow() == entryWindow; }))
      << "the window manager did not activate the entry window";

  app::testing::Log log;
  clipboard::Manager clip(desktop, desktop, log);
  window::OriginTargetManager targets(desktop);
  app::testing::ScriptedTranslator translator;
  auto identifier =
      app::testing::FixedIdentifier({{"Hello world", {"en", 0.99, true, "classifier"}}});
  app::testing::RecordingPopup popup;
  app::HotkeyController controller(base::Context::Background(), {"ru", "en", "en"}, translator,
                                   identifier, clip, targets, popup, log);
  popup.handler = &controller;
  hotkeys::Manager keys(
      desktop, desktop, hotkeys::Parse("Ctrl+Win+X").value(), hotkeys::Parse("Ctrl+Win+R").value(),
      [&] { controller.ShowTranslation(); }, [&] { controller.ReplaceSelection(); });
  ASSERT_TRUE(keys.Start().ok());

  auto press = [&](uint32_t key) {
    desktop.SendKeyEvents({{kVkControl, false},
                           {kVkLWin, false},
                           {key, false},
                           {key, true},
                           {kVkLWin, true},
                           {kVkControl, true}});
  };
  press('X');
  auto request = translator.Request(0);
  EXPECT_EQ(request.Text, "Hello world");
  EXPECT_EQ(request.Target, "ru");
  translator.AnswerText(0, "Привет мир");
  ASSERT_TRUE(Eventually([&] { return popup.Last().TranslatedText == "Привет мир"; }))
      << popup.Last().Error;
  EXPECT_TRUE(HoldsUserClipboard(**user));

  press('R');
  ASSERT_TRUE(Eventually([&] { return entry.Last("TEXT ") == "Привет мир"; }))
      << "entry text: " << entry.Last("TEXT ") << " popup: " << popup.Last().Error;
  ASSERT_TRUE(Eventually([&] { return popup.LastKind() == "hide"; }));
  EXPECT_TRUE(HoldsUserClipboard(**user));
  keys.Close();
  controller.Close();
}

TEST(DesktopTest, TakenHotkeyIsReported) {
  XServer server;
  ASSERT_FALSE(server.Display().empty());
  auto first = X11Desktop::Connect(server.Display().c_str());
  auto second = X11Desktop::Connect(server.Display().c_str());
  ASSERT_TRUE(first.ok() && second.ok());
  auto a = (*first)->Open();
  auto b = (*second)->Open();
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE((*a)->Register(1, 2 | 8, 'X').ok());
  auto taken = (*b)->Register(1, 2 | 8, 'X');
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().Message(), "BadAccess (attempt to access private resource denied)");
  EXPECT_TRUE((*b)->Register(2, 2 | 8, 'R').ok());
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
