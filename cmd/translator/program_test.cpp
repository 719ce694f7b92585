// The built program as a user meets it: started from a temporary program folder laid out like
// build/app, on Xvfb with openbox and trayer as the tray host, with the real llama-server and
// the generated test model, and driven from outside (xdotool, other X clients, the log file,
// the process table).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/testing/files.h"
#include "config/config.h"
#include "imaging/codec.h"
#include "language/language.h"
#include "language/statistical.h"
#include "localmodel/client.h"
#include "localmodel/runtime.h"
#include "ocr/testing/text_image.h"
#include "translation/request.h"
#include "translation/types.h"

// Last: Xlib defines macros (None, Status) that other headers use as names.
#include "platform/linux/testing/status_notifier_host.h"
#include "testing/program.h"
#undef Status

namespace quorvanta {
namespace {

namespace fs = std::filesystem;
using base::testing::ReadFile;
using base::testing::WriteFile;
using platform::linux_x11::testing::Child;
using platform::linux_x11::testing::StatusNotifierHost;
using platform::linux_x11::testing::XServer;
using translator::testing::Alive;
using translator::testing::DescendantsOf;
using translator::testing::Geometry;
using translator::testing::ProcessesOf;
using translator::testing::ProcessName;
using translator::testing::ProcessStrings;
using translator::testing::Program;
using translator::testing::Screen;
using translator::testing::WaitFor;

constexpr const char* kUserClipboard = "the user's own text";

// Lowercase hex of the bytes, as qv_x_peer prints clipboard data.
std::string Hex(const std::string& bytes) {
  std::string hex;
  for (unsigned char c : bytes) {
    hex += fmt::format("{:02x}", c);
  }
  return hex;
}

constexpr const char* kLockMessage =
    "the portable version of Quorvanta is already running from this directory";

// Xvfb with openbox and trayer, and a program folder of the test's own.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.Display().empty()) << "Xvfb did not start";
    ASSERT_TRUE(server_.WaitForWindowManager()) << "openbox did not start";
    screen_ = std::make_unique<Screen>(server_.Display());
    ASSERT_TRUE(screen_->Open());
    StartTrayer();
    env_ = server_.Env();
    fs::create_directories(dir_ / "run");
    env_.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
    fs::copy_file(QV_APP_DIR "/quorvanta", dir_ / "quorvanta");
    fs::copy_file(QV_APP_DIR "/quorvanta.ico", dir_ / "quorvanta.ico");
  }

  void StartTrayer() {
    trayer_ = std::make_unique<Child>(
        std::vector<std::string>{"trayer", "--edge", "top", "--align", "left", "--widthtype",
                                 "request", "--height", "32", "--SetPartialStrut", "false"},
        server_.Env());
    ASSERT_TRUE(WaitFor([&] { return screen_->TrayHostRunning(); }));
  }
  void StopTrayer() {
    trayer_.reset();
    ASSERT_TRUE(WaitFor([&] { return !screen_->TrayHostRunning(); }));
  }

  // The local model: the real server and the test model.
  void AddLocalModel() {
    fs::create_directories(dir_ / "runtime/llama");
    fs::create_symlink(QV_APP_DIR "/runtime/llama/llama-server",
                       dir_ / "runtime/llama/llama-server");
    fs::create_directories(dir_ / "models");
    fs::copy_file(QV_TEST_MODEL, dir_ / "models/test-model.gguf");
  }

  // ONNX Runtime and the OCR models of the build's program folder.
  void AddONNXRuntime() {
    fs::create_directories(dir_ / "runtime/onnx");
    fs::create_symlink(QV_APP_DIR "/runtime/onnx/libonnxruntime.so",
                       dir_ / "runtime/onnx/libonnxruntime.so");
    fs::create_directories(dir_ / "bin");
    fs::create_directory_symlink(QV_APP_DIR "/bin/OCR", dir_ / "bin/OCR");
  }

  // Settings written before the start: the defaults changed by `change`, INFO lines on.
  void Configure(const std::function<void(config::Config&)>& change) {
    config::Config cfg = config::Default();
    cfg.Logs.LogLevel.Active = "info";
    change(cfg);
    ASSERT_TRUE(config::Save(dir_ / "config.json", cfg).ok());
  }

  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(dir_ / "logs/quorvanta.log"));
    for (std::string line; std::getline(in, line);) {
      // "[date time] [LEVEL] message"
      const size_t level = line.find("] [");
      lines.push_back(level == std::string::npos ? line : line.substr(level + 2));
    }
    return lines;
  }
  // What a failed close leaves to look at: the active window, the window's state, the log.
  std::string Diagnose(Window window) {
    std::string out = "active window: " + std::to_string(screen_->ActiveWindow()) +
                      " (the main window is " + std::to_string(window) + ", " +
                      (screen_->Iconic(window) ? "minimized" : "not minimized") + ")\nlog:\n";
    for (const std::string& line : LogLines()) {
      out += "  " + line + "\n";
    }
    return out;
  }
  bool Logged(const std::string& line) {
    for (const auto& l : LogLines()) {
      if (l == line) {
        return true;
      }
    }
    return false;
  }
  // The log lines that start with one of the prefixes, in the order written.
  std::vector<std::string> LinesStartingWith(const std::vector<std::string>& prefixes) {
    std::vector<std::string> found;
    for (const auto& l : LogLines()) {
      for (const auto& p : prefixes) {
        if (l.rfind(p, 0) == 0) {
          found.push_back(p);
        }
      }
    }
    return found;
  }

  void Xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child tool(argv, env_);
    ASSERT_TRUE(WaitFor([&] { return !Alive(tool.Pid()); }));
  }
  void ClickAt(int x, int y, const std::string& button, int repeat = 1) {
    Xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "--repeat",
             std::to_string(repeat), "--delay", "80", button});
  }
  // Right-clicks the tray icon and picks an item (0 Open, 1 Settings, 2 Quit).
  void ChooseFromTrayMenu(int item) {
    std::optional<Geometry> icon;
    ASSERT_TRUE(WaitFor([&] { return (icon = screen_->SettledTrayIcon()).has_value(); }));
    ClickAt(icon->x + icon->width / 2, icon->y + icon->height / 2, "3");
    std::optional<Geometry> menu;
    ASSERT_TRUE(WaitFor([&] { return (menu = screen_->PopupMenu()).has_value(); }));
    ClickAt(menu->x + menu->width / 2, menu->y + menu->height * (2 * item + 1) / 6, "1");
  }
  // Presses Return in the error box, which is then expected to go.
  void DismissErrorBox(Window box) {
    Xdotool({"windowactivate", "--sync", std::to_string(box), "key", "--clearmodifiers", "Return"});
    ASSERT_TRUE(WaitFor([&] { return !screen_->Shown("Quorvanta — Error").has_value(); }));
  }

  // The program's children (the model server, the web processes) while it runs.
  static std::set<pid_t> Helpers(Program& program) { return DescendantsOf(program.Pid()); }
  static std::optional<pid_t> Helper(Program& program, const std::string& name) {
    for (pid_t pid : DescendantsOf(program.Pid())) {
      if (ProcessName(pid) == name) {
        return pid;
      }
    }
    return std::nullopt;
  }
  static std::optional<pid_t> ModelServer(Program& program) {
    return Helper(program, "llama-server");
  }
  // A program of the desktop: the GTK entry window or the plain X client.
  std::unique_ptr<Child> Peer(const char* program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    auto peer = std::make_unique<Child>(args, env_);
    const bool ready = WaitFor([&] {
      const std::vector<std::string> lines = peer->Lines();
      return !lines.empty() && lines.front().rfind("READY", 0) == 0;
    });
    return ready ? std::move(peer) : nullptr;
  }
  // Every format of the clipboard as another client reads it, a line "DATA <target> <type>
  // <format> <bytes in hex>" each.
  std::vector<std::string> ClipboardData() {
    Child reader({QV_X_PEER, "read"}, env_);
    WaitFor([&] { return reader.Printed("DONE"); });
    std::vector<std::string> data;
    for (const std::string& line : reader.Lines()) {
      if (line.rfind("DATA ", 0) == 0) {
        data.push_back(line);
      }
    }
    return data;
  }
  // The clipboard's UTF8_STRING in hex as another client reads it.
  std::string ClipboardText() {
    Child reader({QV_X_PEER, "read"}, env_);
    WaitFor([&] { return reader.Printed("DONE"); });
    return reader.Last("DATA UTF8_STRING UTF8_STRING 8 ");
  }
  // The main window once its page is shown whole (the start-up window has the same title but not
  // the main window's size): the Translate button at the bottom left stands out from the
  // background, which the page's loading view is all over.
  std::optional<Window> MainWindow() {
    std::optional<Window> main;
    const config::Config defaults = config::Default();
    const bool shown = WaitFor([&] {
      main = screen_->Shown("Quorvanta");
      if (!main) {
        return false;
      }
      const Geometry at = screen_->GeometryOf(*main);
      return at.width == defaults.UI.MainWindowWidth &&
             screen_->Pixel(*main, 62, at.height - 33) != screen_->Pixel(*main, 0, at.height - 1);
    });
    return shown ? main : std::nullopt;
  }
  // The primary selection's text as another client reads it.
  std::string PrimarySelection() {
    Child reader({"sh", "-c", "xclip -o -selection primary; printf '\\nEND\\n'"}, env_);
    WaitFor([&] { return reader.Printed("END"); });
    std::vector<std::string> lines = reader.Lines();
    std::string text;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      text += (i > 0 ? "\n" : "") + lines[i];
    }
    return text;
  }
  // What the program's model server answers when asked for this translation with the settings
  // the program runs with. With an identifier, the source "auto" is first resolved as the
  // program's translation jobs resolve it, and a target equal to the source turned to the other
  // language of the default pair.
  static std::string ServerAnswer(pid_t server, const config::Config& cfg,
                                  translation::TranslateRequest request,
                                  const language::LanguageIdentifier* identifier = nullptr) {
    std::string port;
    const std::vector<std::string> args = ProcessStrings(server, "cmdline");
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--port") {
        port = args[i + 1];
      }
    }
    std::string key;
    const std::string prefix = std::string(localmodel::kAPIKeyVariable) + "=";
    for (const auto& e : ProcessStrings(server, "environ")) {
      if (e.rfind(prefix, 0) == 0) {
        key = e.substr(prefix.size());
      }
    }
    auto client = localmodel::Client::newClient(
        "http://127.0.0.1:" + port, key, cfg.LocalModel.ContextSize, cfg.Ollama.NumPredict,
        cfg.Ollama.Temperature, cfg.Limits.MaxInputCharacters,
        std::chrono::seconds(cfg.Ollama.TimeoutSeconds));
    client->SetProfile(cfg.LocalModel.Profile);
    if (identifier != nullptr) {
      request.Source = identifier->ResolveSource(request.Text, request.Source).first;
      if (request.Source == "auto" && client->RequiresExplicitSourceLanguage()) {
        request.Source = language::FallbackSourceLanguage(request.Text);
      }
      request.Target = language::NonCollidingTarget(request.Source, request.Target,
                                                    cfg.DefaultLanguagePair.First.Active,
                                                    cfg.DefaultLanguagePair.Second.Active);
    }
    auto answer = client->Translate(base::Context::Background(), request);
    return answer.ok() ? answer->Text : "error: " + answer.error().Message();
  }
  // The value of `key=` in the last log line that starts with the prefix.
  std::string LoggedValue(const std::string& prefix, const std::string& key) {
    std::string value;
    for (const auto& l : LogLines()) {
      const size_t at = l.find(" " + key + "=");
      if (l.rfind(prefix, 0) == 0 && at != std::string::npos) {
        const size_t begin = at + key.size() + 2;
        value = l.substr(begin, l.find(' ', begin) - begin);
      }
    }
    return value;
  }

  static bool AllEnded(const std::set<pid_t>& pids) {
    return WaitFor([&] {
      for (pid_t pid : pids) {
        if (Alive(pid)) {
          return false;
        }
      }
      return true;
    });
  }

  XServer server_;
  std::unique_ptr<Screen> screen_;
  std::unique_ptr<Child> trayer_;
  std::vector<std::string> env_;
  base::testing::TempDir tmp_{"qv-program"};
  fs::path dir_ = tmp_.path();
};

TEST_F(ProgramTest, FirstStartInAnEmptyFolderThenQuitFromTheTray) {
  // Nothing but the program: Ollama is the provider, ONNX Runtime is missing.
  {
    Program program(dir_, env_, "first");
    ASSERT_TRUE(WaitFor([&] { return screen_->TrayIcon().has_value(); })) << program.Err();
    const std::optional<Window> main = MainWindow();
    ASSERT_TRUE(main.has_value());
    EXPECT_TRUE(screen_->Centred(*main));
    // As the user sees it, kept in the tests' output folder.
    auto png = imaging::EncodePNG(screen_->Capture(*main));
    ASSERT_TRUE(png.ok()) << png.error().Message();
    fs::create_directories(QV_TEST_OUTPUT);
    WriteFile(fs::path(QV_TEST_OUTPUT) / "main-window.png", std::string(png->begin(), png->end()));
    // Both hotkeys are the program's: no other client can take them.
    EXPECT_FALSE(screen_->CanGrab(ControlMask | Mod4Mask, "x"));
    EXPECT_FALSE(screen_->CanGrab(ControlMask | Mod4Mask, "r"));
    EXPECT_TRUE(screen_->CanGrab(ControlMask | Mod4Mask, "q"));
    const std::set<pid_t> helpers = Helpers(program);
    EXPECT_FALSE(helpers.empty());  // the web processes
    ChooseFromTrayMenu(2);
    EXPECT_EQ(program.WaitForExit(), 0);
    EXPECT_EQ(program.Err(), "");
    EXPECT_TRUE(AllEnded(helpers));
  }
  EXPECT_EQ(ReadFile(dir_ / "config.json"), *config::Encode(config::Default()));
  // The default level is "warning": the optional components' warnings, in order, and no INFO.
  EXPECT_EQ(
      LinesStartingWith({"[WARN] optional ONNX Runtime unavailable: ",
                         "[WARN] optional OCR unavailable: requires ONNX Runtime: ",
                         "[WARN] optional inpaint / LaMa unavailable: requires ONNX Runtime: ",
                         "[WARN] optional Batch Images subsystem unavailable: ", "[INFO]"}),
      (std::vector<std::string>{
          "[WARN] optional ONNX Runtime unavailable: ",
          "[WARN] optional OCR unavailable: requires ONNX Runtime: ",
          "[WARN] optional inpaint / LaMa unavailable: requires ONNX Runtime: ",
          "[WARN] optional Batch Images subsystem unavailable: "}));

  // Hidden into the tray: only the icon, until Open is chosen from its menu.
  Configure([](config::Config& cfg) { cfg.UI.HideIntoTrayOnStartup = true; });
  fs::remove(dir_ / "logs/quorvanta.log");
  Program program(dir_, env_, "hidden");
  ASSERT_TRUE(WaitFor([&] { return Logged("[INFO] system tray started"); })) << program.Err();
  ASSERT_TRUE(WaitFor([&] { return screen_->TrayIcon().has_value(); }));
  EXPECT_FALSE(screen_->Shown("Quorvanta").has_value());
  ChooseFromTrayMenu(0);
  ASSERT_TRUE(WaitFor([&] { return screen_->Shown("Quorvanta").has_value(); }));
  const std::set<pid_t> helpers = Helpers(program);
  ChooseFromTrayMenu(2);
  EXPECT_EQ(program.WaitForExit(), 0);
  EXPECT_TRUE(AllEnded(helpers));
  const std::string config = (dir_ / "config.json").string();
  EXPECT_EQ(
      LinesStartingWith({"[INFO] application starting: config=" + config,
                         "[INFO] translation provider selected: ollama",
                         "[INFO] global hotkeys registered: show=Ctrl+Win+X replace=Ctrl+Win+R",
                         "[INFO] system tray started", "[INFO] Quit selected from system tray",
                         "[INFO] application stopping", "[INFO] default config created"}),
      (std::vector<std::string>{
          "[INFO] application starting: config=" + config,
          "[INFO] translation provider selected: ollama",
          "[INFO] global hotkeys registered: show=Ctrl+Win+X replace=Ctrl+Win+R",
          "[INFO] system tray started", "[INFO] Quit selected from system tray",
          "[INFO] application stopping"}));
  EXPECT_EQ(LogLines().back(), "[INFO] application stopping");
}

// Any client of the session bus may call the icon's menu, in bursts: clients that click Open and
// Settings in turn, hundreds of clicks a call, for a few seconds. The program answers a host's
// read within two seconds all along and after, stays on the bus, refuses a request for more
// entries than its menu holds, and a Quit from the menu in the middle of a burst ends it in order
// within ten seconds.
TEST_F(ProgramTest, BurstsOfMenuCallsOnTheSessionBusNeitherStallNorEndTheProgram) {
  constexpr int kClients = 4;
  StatusNotifierHost sni(env_);
  ASSERT_FALSE(sni.Address().empty()) << "dbus-daemon did not start";
  ASSERT_TRUE(sni.Start());
  Configure([](config::Config& /*cfg*/) {});
  Program program(dir_, sni.Env(), "program");
  ASSERT_TRUE(WaitFor([&] { return Logged("[INFO] system tray started"); })) << program.Err();
  std::string item;
  ASSERT_TRUE(WaitFor([&] {
    const std::string items = sni.Items();  // "(<['name']>,)"
    const size_t begin = items.find('\'');
    const size_t end = items.find('\'', begin + 1);
    if (begin != std::string::npos && end != std::string::npos) {
      item = items.substr(begin + 1, end - begin - 1);
    }
    return !item.empty();
  }));
  ASSERT_TRUE(MainWindow().has_value());
  const std::set<pid_t> helpers = Helpers(program);
  // A host's read of the item's title, its answer due within two seconds.
  const auto answers = [&] {
    return sni.Call({"--timeout", "2", "--dest", item, "--object-path", "/StatusNotifierItem",
                     "--method", "org.freedesktop.DBus.Properties.Get",
                     "org.kde.StatusNotifierItem", "Title"}) == "(<'Quorvanta Tray'>,)";
  };
  std::string clicks = "[";
  for (int i = 0; i < 300; ++i) {
    clicks += fmt::format("{}({}, 'clicked', <0>, uint32 0)", i > 0 ? ", " : "", 1 + i % 2);
  }
  clicks += "]";
  WriteFile(dir_ / "burst.sh",
            "end=$(( $(date +%s) + $4 ))\n"
            "while [ \"$(date +%s)\" -lt \"$end\" ]; do\n"
            "  gdbus call --address \"$1\" --dest \"$2\" --object-path /MenuBar \\\n"
            "    --method com.canonical.dbusmenu.EventGroup \"$3\" >/dev/null 2>&1 && echo CALL\n"
            "done\n"
            "echo DONE\n");
  const auto burst = [&](int seconds) {
    std::vector<std::unique_ptr<Child>> clients;
    clients.reserve(kClients);
    for (int c = 0; c < kClients; ++c) {
      clients.push_back(std::make_unique<Child>(
          std::vector<std::string>{"sh", (dir_ / "burst.sh").string(), sni.Address(), item, clicks,
                                   std::to_string(seconds)},
          env_));
    }
    return clients;
  };
  const auto running = [](std::vector<std::unique_ptr<Child>>& clients) {
    return std::any_of(clients.begin(), clients.end(), [](auto& c) { return !c->Printed("DONE"); });
  };

  {
    auto clients = burst(3);
    int reads = 0;
    while (running(clients)) {
      ASSERT_TRUE(answers()) << "no answer within 2 s during the burst, after " << reads;
      ++reads;
    }
    int calls = 0;
    for (auto& c : clients) {
      for (const std::string& line : c->Lines()) {
        calls += line == "CALL" ? 1 : 0;
      }
    }
    EXPECT_GT(calls, kClients) << "the burst did not reach the program";
  }
  EXPECT_TRUE(answers()) << "no answer within 2 s after the burst";
  EXPECT_FALSE(program.Ended());
  std::string ids = "[1";
  for (int i = 1; i < 30000; ++i) {
    ids += ",1";
  }
  EXPECT_EQ(sni.Call({"--dest", item, "--object-path", "/MenuBar", "--method",
                      "com.canonical.dbusmenu.GetGroupProperties", ids + "]", "[]"}),
            "Error: GDBus.Error:com.canonical.dbusmenu.Error: more menu item ids than the menu "
            "holds");
  EXPECT_TRUE(answers());
  EXPECT_EQ(sni.Items(), "(<['" + item + "']>,)");

  // Quit in the middle of another burst.
  auto clients = burst(6);
  ASSERT_TRUE(answers());
  ASSERT_EQ(sni.Call({"--dest", item, "--object-path", "/MenuBar", "--method",
                      "com.canonical.dbusmenu.Event", "3", "clicked", "<0>", "0"}),
            "()");
  EXPECT_TRUE(running(clients)) << "the burst was over before Quit";
  EXPECT_TRUE(WaitFor([&] { return program.Ended(); }, std::chrono::seconds(10)))
      << "Quit did not end the program within 10 s";
  EXPECT_EQ(program.WaitForExit(), 0);
  EXPECT_EQ(program.Err(), "");
  EXPECT_TRUE(AllEnded(helpers));
  EXPECT_TRUE(Logged("[INFO] Quit selected from system tray"));
  EXPECT_EQ(LogLines().back(), "[INFO] application stopping");
}

TEST_F(ProgramTest, LocalModelOneInstancePerFolderAndNoServerOutlivesTheProgram) {
  AddLocalModel();
  AddONNXRuntime();
  Configure([](config::Config& /*cfg*/) {});
  auto first = std::make_unique<Program>(dir_, env_, "first");
  ASSERT_TRUE(WaitFor([&] { return Logged("[INFO] system tray started"); })) << first->Err();
  EXPECT_TRUE(Logged("[INFO] translation provider selected: local model=test-model.gguf"));
  EXPECT_TRUE(LinesStartingWith({"[WARN] optional OCR unavailable"}).empty());
  const std::optional<pid_t> server = ModelServer(*first);
  ASSERT_TRUE(server.has_value());

  // A second instance from the same folder: the error box, status 1; the first keeps running.
  {
    Program second(dir_, env_, "second");
    std::optional<Window> box;
    ASSERT_TRUE(WaitFor([&] { return (box = screen_->Shown("Quorvanta — Error")).has_value(); }))
        << second.Err();
    EXPECT_EQ(second.Err(), std::string(kLockMessage) + "\n");
    EXPECT_FALSE(second.Ended());  // waits for the user
    DismissErrorBox(*box);
    EXPECT_EQ(second.WaitForExit(), 1);
  }
  EXPECT_FALSE(first->Ended());
  EXPECT_TRUE(Alive(*server));

  // Killed outright: the model server ends with it, and the next start works.
  first->Kill();
  EXPECT_TRUE(AllEnded({*server}));
  first.reset();
  Program third(dir_, env_, "third");
  ASSERT_TRUE(WaitFor([&] { return screen_->TrayIcon().has_value() && ModelServer(third); }))
      << third.Err();
  ASSERT_TRUE(WaitFor([&] { return screen_->Shown("Quorvanta").has_value(); }));
  const std::set<pid_t> helpers = Helpers(third);
  ChooseFromTrayMenu(2);
  EXPECT_EQ(third.WaitForExit(), 0);
  EXPECT_EQ(third.Err(), "");
  EXPECT_TRUE(AllEnded(helpers));
  EXPECT_EQ(LogLines().back(), "[INFO] application stopping");
}

TEST_F(ProgramTest, QuickTranslationOfAnotherProgramsSelection) {
  AddLocalModel();
  config::Config cfg;
  Configure([&](config::Config& c) {
    c.UI.HideIntoTrayOnStartup = true;
    c.Ollama.NumPredict = 16;  // a short answer: the test model's text is noise
    cfg = c;
  });
  auto owner = Peer(
      QV_X_PEER, {"own", "UTF8_STRING", "UTF8_STRING", "8", std::string("text:") + kUserClipboard});
  ASSERT_NE(owner, nullptr);
  Program program(dir_, env_, "program");
  ASSERT_TRUE(WaitFor([&] { return Logged("[INFO] system tray started"); })) << program.Err();
  const std::optional<pid_t> server = ModelServer(program);
  ASSERT_TRUE(server.has_value());

  auto entry = Peer(QV_ENTRY_WINDOW, {"Hello world"});
  ASSERT_NE(entry, nullptr);
  const std::string entryWindow = entry->Last("READY ");
  Xdotool({"windowactivate", "--sync", entryWindow, "mousemove", "300", "300"});
  Xdotool({"key", "--clearmodifiers", "ctrl+super+x"});
  const std::string done = "[INFO] quick translation ";
  ASSERT_TRUE(WaitFor([&] { return !LinesStartingWith({done}).empty(); })) << program.Err();
  ASSERT_EQ(LinesStartingWith({done + "completed"}).size(), 1u) << LogLines().back();
  // The source language as the program resolved it from "auto".
  const std::string expected =
      ServerAnswer(*server, cfg,
                   {"Hello world", LoggedValue(done + "completed", "source"),
                    LoggedValue(done + "completed", "target")});
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(expected.rfind("error: ", 0), std::string::npos) << expected;

  // The popup, right of and below the cursor.
  std::optional<Window> popup;
  ASSERT_TRUE(WaitFor([&] { return (popup = screen_->Shown("Quick Translation")).has_value(); }));
  const Geometry at = screen_->GeometryOf(*popup);
  EXPECT_GE(at.x, 300);
  EXPECT_LE(at.x, 300 + 64);
  EXPECT_GE(at.y, 300);
  EXPECT_LE(at.y, 300 + 64);
  EXPECT_TRUE(WaitFor([&] { return screen_->Painted("Quick Translation"); }));
  // What it shows, selected whole and read from the primary selection by another client.
  Xdotool(
      {"windowactivate", "--sync", std::to_string(*popup), "key", "--clearmodifiers", "ctrl+a"});
  std::string shown;
  EXPECT_TRUE(WaitFor([&] {
    return (shown = PrimarySelection()).find(expected) != std::string::npos;
  })) << shown;

  // Replaced in the entry window, and the user's clipboard is back.
  Xdotool({"windowactivate", "--sync", entryWindow});
  Xdotool({"key", "--clearmodifiers", "ctrl+super+r"});
  ASSERT_TRUE(WaitFor([&] { return entry->Last("TEXT ") == expected; }))
      << "entry: " << entry->Last("TEXT ") << "\nexpected: " << expected << "\n"
      << LogLines().back();
  EXPECT_TRUE(WaitFor([&] { return ClipboardText() == Hex(kUserClipboard); }));
}

// With an updater whose check takes 100 s (the main page starts a check when it loads): neither
// the restart nor the Quit waits for it. The bounds of 10 s only tell that apart from a wait for
// the check.
TEST_F(ProgramTest, SavedSettingsRestartTheProgramWithItsArguments) {
  Configure([](config::Config& /*cfg*/) {});
  fs::create_directories(dir_ / "updater");
  WriteFile(dir_ / "updater/updater-qv", "#!/bin/sh\nexec sleep 100\n");
  fs::permissions(dir_ / "updater/updater-qv", fs::perms::owner_all);
  const auto checking = [](pid_t pid) {
    return WaitFor([&] {
      for (pid_t child : DescendantsOf(pid)) {
        if (ProcessName(child) == "sleep") {
          return true;
        }
      }
      return false;
    });
  };
  const auto within10s = [](const std::function<bool()>& cond) {
    return WaitFor(cond, std::chrono::seconds(10));
  };
  auto program =
      std::make_unique<Program>(dir_, env_, "program", std::vector<std::string>{"-debug"});
  // The restarted program is no child of the test's: it is ended here should the test fail.
  struct EndRestarted {
    fs::path exe;
    ~EndRestarted() {
      for (pid_t pid : ProcessesOf(exe)) {
        kill(pid, SIGKILL);
      }
    }
  } endRestarted{dir_ / "quorvanta"};
  ASSERT_TRUE(WaitFor([&] { return Logged("[INFO] system tray started"); })) << program->Err();
  std::optional<Window> main;
  ASSERT_TRUE(WaitFor([&] { return (main = screen_->Shown("Quorvanta")).has_value(); }));
  ASSERT_TRUE(WaitFor([&] { return screen_->Painted("Quorvanta"); }));

  // Changed on disk while the program runs, and written compactly: the page loads the file,
  // and its save writes the settings back in the program's own form.
  config::Config changed = config::Default();
  changed.Logs.LogLevel.Active = "info";
  changed.Hotkeys.ShowTranslation = "Ctrl+Win+Z";
  WriteFile(dir_ / "config.json", base::Json::parse(*config::Encode(changed)).dump());
  // The Save button is the rightmost of the settings page's footer at its bottom right: clicked
  // right of its label once the loaded page shows it enabled (light), which the main page is not.
  const Geometry at = screen_->GeometryOf(*main);
  const int x = at.width - 30;
  const int y = at.height - 30;
  ASSERT_FALSE(screen_->Light(*main, x, y));
  ChooseFromTrayMenu(1);
  ASSERT_TRUE(WaitFor([&] { return screen_->Light(*main, x, y); }));
  ASSERT_TRUE(checking(program->Pid()));
  ClickAt(at.x + x, at.y + y, "1");
  EXPECT_TRUE(within10s([&] { return program->Ended(); })) << "the restart waits";
  EXPECT_EQ(program->WaitForExit(), 0);
  EXPECT_EQ(ReadFile(dir_ / "config.json"), *config::Encode(changed));

  // The new process: the same arguments, the saved settings, the instance lock its own; its
  // window and tray icon come without waiting for the old check.
  std::set<pid_t> next;
  ASSERT_TRUE(WaitFor([&] { return !(next = ProcessesOf(dir_ / "quorvanta")).empty(); }));
  ASSERT_EQ(next.size(), 1u);
  const pid_t pid = *next.begin();
  EXPECT_TRUE(within10s([&] {
    return screen_->TrayIcon().has_value() && screen_->Shown("Quorvanta").has_value();
  })) << "no window or no tray icon after the restart";
  EXPECT_EQ(ProcessStrings(pid, "cmdline"),
            (std::vector<std::string>{(dir_ / "quorvanta").string(), "-debug"}));
  ASSERT_TRUE(WaitFor([&] {
    return Logged("[INFO] global hotkeys registered: show=Ctrl+Win+Z replace=Ctrl+Win+R");
  })) << program->Err();
  EXPECT_FALSE(screen_->Shown("Quorvanta — Error").has_value());
  EXPECT_TRUE(screen_->CanGrab(ControlMask | Mod4Mask, "x"));
  EXPECT_FALSE(screen_->CanGrab(ControlMask | Mod4Mask, "z"));
  // Quit while the new process's own check runs: it ends, and the updater with it.
  ASSERT_TRUE(checking(pid));
  std::set<pid_t> helpers = DescendantsOf(pid);
  ChooseFromTrayMenu(2);
  EXPECT_TRUE(within10s([&] { return !Alive(pid); })) << "Quit waits";
  EXPECT_TRUE(AllEnded(helpers));
  EXPECT_TRUE(Logged("[INFO] Quit selected from system tray"));
  EXPECT_EQ(LogLines().back(), "[INFO] application stopping");
  EXPECT_EQ(program->Err(), "");
}

// A setting that start-up would refuse, saved from the settings page: the save is refused with
// start-up's own message, which the page shows, the file stays as it was and the program runs on;
// once mended, the save restarts the program.
TEST_F(ProgramTest, SettingsThatCouldNotStartAreNotSaved) {
  Configure([](config::Config& /*cfg*/) {});
  auto program = std::make_unique<Program>(dir_, env_, "program");
  struct EndRestarted {
    fs::path exe;
    ~EndRestarted() {
      for (pid_t pid : ProcessesOf(exe)) {
        kill(pid, SIGKILL);
      }
    }
  } endRestarted{dir_ / "quorvanta"};
  ASSERT_TRUE(WaitFor([&] { return Logged("[INFO] system tray started"); })) << program->Err();
  const std::optional<Window> main = MainWindow();
  ASSERT_TRUE(main.has_value());

  // The file as a user left it: the page loads it (it passes the file's checks) and saves it back.
  config::Config banana = config::Default();
  banana.Logs.LogLevel.Active = "info";
  banana.Hotkeys.ShowTranslation = "Ctrl+Banana";
  const std::string text = base::Json::parse(*config::Encode(banana)).dump();
  WriteFile(dir_ / "config.json", text);
  const Geometry at = screen_->GeometryOf(*main);
  const int x = at.width - 30;
  const int y = at.height - 30;
  ChooseFromTrayMenu(1);
  ASSERT_TRUE(WaitFor([&] { return screen_->Light(*main, x, y); }));
  // What the page says, read as another client reads the page's whole text once selected.
  const std::string message =
      R"(Saving error: invalid hotkeys.showTranslation: unsupported key "BANANA")";
  std::string shown;
  const auto refused = [&] {
    Xdotool(
        {"windowactivate", "--sync", std::to_string(*main), "key", "--clearmodifiers", "ctrl+a"});
    return (shown = PrimarySelection()).find(message) != std::string::npos;
  };
  // Clicked again should a click be lost.
  ASSERT_TRUE(WaitFor([&] {
    ClickAt(at.x + x, at.y + y, "1");
    return program->Ended() || WaitFor(refused, std::chrono::seconds(10));
  })) << shown;
  ASSERT_FALSE(program->Ended()) << "saved, and the program restarted";
  EXPECT_EQ(ReadFile(dir_ / "config.json"), text);
  EXPECT_FALSE(program->Ended());
  EXPECT_EQ(ProcessesOf(dir_ / "quorvanta"), std::set<pid_t>{program->Pid()});
  EXPECT_TRUE(screen_->Light(*main, x, y)) << "Save is disabled";
  EXPECT_TRUE(LinesStartingWith({"[INFO] application restart requested"}).empty());

  // Mended in the page (the showTranslation field, first of the hotkeys card at the bottom
  // left) and saved: the program restarts with it.
  // The field's text is read back, as a user looks before saving: typed keys can come out
  // otherwise on a busy machine.
  ASSERT_TRUE(WaitFor([&] {
    ClickAt(at.x + at.width / 6, at.y + at.height - 91, "1");
    Xdotool({"key", "--clearmodifiers", "ctrl+a"});
    Xdotool({"type", "--clearmodifiers", "--delay", "20", "Ctrl+Win+Z"});
    Xdotool({"key", "--clearmodifiers", "ctrl+a"});
    return PrimarySelection() == "Ctrl+Win+Z";
  }));
  // Clicked again should a click be lost: a save that went through disables the button. Should
  // it not go through, the failure tells what the page said and what the program logged last.
  ASSERT_TRUE(WaitFor([&] {
    ClickAt(at.x + x, at.y + y, "1");
    if (WaitFor([&] { return program->Ended(); }, std::chrono::seconds(10))) {
      return true;
    }
    ClickAt(at.x + at.width / 2, at.y + 60, "1");  // off the field typed in, in the page's header
    Xdotool(
        {"windowactivate", "--sync", std::to_string(*main), "key", "--clearmodifiers", "ctrl+a"});
    shown = PrimarySelection();
    shown = shown.substr(0, shown.find("\nprovider"));  // the header, with the page's status
    return false;
  })) << "the page shows: "
      << shown << "\nlogged last: " << (LogLines().empty() ? std::string() : LogLines().back());
  ASSERT_EQ(program->WaitForExit(), 0);
  config::Config mended = banana;
  mended.Hotkeys.ShowTranslation = "Ctrl+Win+Z";
  EXPECT_EQ(ReadFile(dir_ / "config.json"), *config::Encode(mended));
  std::set<pid_t> next;
  ASSERT_TRUE(WaitFor([&] { return !(next = ProcessesOf(dir_ / "quorvanta")).empty(); }));
  ASSERT_TRUE(WaitFor([&] {
    return Logged("[INFO] global hotkeys registered: show=Ctrl+Win+Z replace=Ctrl+Win+R");
  })) << program->Err();
  ASSERT_TRUE(WaitFor([&] { return screen_->TrayIcon().has_value(); }));
  const std::set<pid_t> helpers = DescendantsOf(*next.begin());
  ChooseFromTrayMenu(2);
  EXPECT_TRUE(WaitFor([&] { return ProcessesOf(dir_ / "quorvanta").empty(); }));
  EXPECT_TRUE(AllEnded(helpers));
  EXPECT_EQ(program->Err(), "");
}

TEST_F(ProgramTest, InvalidReplaceHotkeyShowsTheErrorAfterStoppingTheServer) {
  AddLocalModel();
  // Written by hand: the program never saves such a file itself.
  config::Config cfg = config::Default();
  cfg.Logs.LogLevel.Active = "info";
  cfg.Hotkeys.ReplaceSelection = "Ctrl+Nothing";
  WriteFile(dir_ / "config.json", *config::Encode(cfg));
  Program program(dir_, env_, "program");
  std::optional<Window> box;
  ASSERT_TRUE(WaitFor([&] { return (box = screen_->Shown("Quorvanta — Error")).has_value(); }))
      << program.Err();
  const std::string err = program.Err();
  EXPECT_EQ(err.rfind("invalid hotkeys.replaceSelection: ", 0), 0u) << err;
  EXPECT_TRUE(Logged("[INFO] translation provider selected: local model=test-model.gguf"));
  // The clean-ups ran before the box: no model server is left.
  EXPECT_FALSE(ModelServer(program).has_value());
  DismissErrorBox(*box);
  EXPECT_EQ(program.WaitForExit(), 1);
  EXPECT_FALSE(Logged("[INFO] application stopping"));
}

TEST_F(ProgramTest, ClosingTheStartupWindowWhileTheServerLoadsEndsQuietly) {
  AddLocalModel();
  // A model server that never becomes ready.
  fs::remove(dir_ / "runtime/llama/llama-server");
  WriteFile(dir_ / "runtime/llama/llama-server", "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(dir_ / "runtime/llama/llama-server", fs::perms::owner_all);
  Configure([](config::Config& /*cfg*/) {});
  Program program(dir_, env_, "program");
  std::optional<Window> startup;
  ASSERT_TRUE(WaitFor([&] { return (startup = screen_->Shown("Quorvanta")).has_value(); }))
      << program.Err();
  std::optional<pid_t> server;
  ASSERT_TRUE(WaitFor([&] { return (server = Helper(program, "sleep")).has_value(); }));
  // While its page loads the window is out of sight; then it shows in the middle of the screen,
  // and never anywhere else.
  std::optional<Geometry> misplaced;
  EXPECT_TRUE(WaitFor([&] {
    const Geometry g = screen_->GeometryOf(*startup);
    if (screen_->Centred(*startup)) {
      return true;
    }
    if (g.x + g.width > 0 && g.y + g.height > 0) {
      misplaced = g;
    }
    return false;
  }));
  EXPECT_FALSE(misplaced.has_value()) << misplaced->x << "," << misplaced->y;
  Xdotool(
      {"windowactivate", "--sync", std::to_string(*startup), "key", "--clearmodifiers", "alt+F4"});
  EXPECT_EQ(program.WaitForExit(), 0);
  EXPECT_EQ(program.Err(), "");
  EXPECT_FALSE(screen_->Shown("Quorvanta — Error").has_value());
  EXPECT_FALSE(Logged("[INFO] application stopping"));
  EXPECT_TRUE(AllEnded({*server}));
}

// No notification area at all: no XEmbed tray, and no session bus with a StatusNotifierItem
// watcher. The main window is then the only way in: it is shown despite hideIntoTrayOnStartup, and
// closing it (title-bar button or Alt+F4) quits the program in order, as Quit does. A tray host
// that comes brings back hiding on close; when it goes, the hidden window comes back minimized.
// Minimizing stays minimizing.
TEST_F(ProgramTest, WithoutATrayHostTheMainWindowStaysReachable) {
  const std::string warning =
      "[WARN] no system tray host: the main window is shown and closing it quits";
  const std::string closeQuits = "[INFO] no system tray host: closing the main window quits";
  const auto within10s = [](const std::function<bool()>& cond) {
    return WaitFor(cond, std::chrono::seconds(10));
  };
  AddLocalModel();
  StopTrayer();
  Configure([](config::Config& cfg) { cfg.UI.HideIntoTrayOnStartup = true; });
  {
    Program program(dir_, env_, "program");
    ASSERT_TRUE(WaitFor([&] { return Logged("[INFO] system tray started"); })) << program.Err();
    EXPECT_EQ(LinesStartingWith({warning}).size(), 1u);
    const std::optional<pid_t> server = ModelServer(program);
    ASSERT_TRUE(server.has_value());
    const std::optional<Window> main = MainWindow();
    ASSERT_TRUE(main.has_value());
    const auto altF4 = [&] {
      ASSERT_TRUE(WaitFor([&] { return screen_->InputFree(); })) << "the input stays grabbed";
      Xdotool(
          {"windowactivate", "--sync", std::to_string(*main), "key", "--clearmodifiers", "alt+F4"});
    };
    // The title bar's Minimize button (left of Maximize and Close) minimizes, and nothing ends.
    const Geometry at = screen_->GeometryOf(*main);
    ClickAt(at.x + at.width - 42 * 2 - 21, at.y + 18, "1");
    ASSERT_TRUE(WaitFor([&] { return screen_->Iconic(*main); }));
    EXPECT_FALSE(program.Ended());
    EXPECT_TRUE(LinesStartingWith({closeQuits}).empty());

    // A tray host comes: Open from its menu, and the close hides the window again.
    StartTrayer();
    ASSERT_TRUE(WaitFor([&] { return Logged("[INFO] system tray host found"); }));
    ChooseFromTrayMenu(0);
    ASSERT_TRUE(WaitFor([&] { return screen_->Shown("Quorvanta") == main; }));
    EXPECT_FALSE(screen_->Iconic(*main));
    altF4();
    ASSERT_TRUE(WaitFor([&] { return !screen_->Shown("Quorvanta").has_value(); }))
        << "the close did not hide the main window\n"
        << Diagnose(*main) << "stderr: " << program.Err();
    EXPECT_FALSE(screen_->Iconic(*main));
    EXPECT_FALSE(program.Ended());
    EXPECT_TRUE(Alive(*server));

    // The host goes: the hidden window comes back minimized, and the warning is said again.
    StopTrayer();
    ASSERT_TRUE(WaitFor([&] { return screen_->Iconic(*main); }));
    EXPECT_EQ(LinesStartingWith({warning}).size(), 2u);

    // Alt+F4 with no host: the program ends in order, the model server with it.
    const std::set<pid_t> helpers = Helpers(program);
    altF4();
    EXPECT_TRUE(within10s([&] { return program.Ended(); }))
        << "the close did not quit\n"
        << Diagnose(*main) << "stderr: " << program.Err();
    EXPECT_EQ(program.WaitForExit(), 0);
    EXPECT_EQ(program.Err(), "");
    EXPECT_TRUE(AllEnded(helpers));
    EXPECT_FALSE(Alive(*server));
    EXPECT_EQ(LinesStartingWith({closeQuits}).size(), 1u);
    EXPECT_EQ(LogLines().back(), "[INFO] application stopping");
  }

  // The title bar's close button with no host: the same.
  fs::remove(dir_ / "logs/quorvanta.log");
  Program program(dir_, env_, "second");
  ASSERT_TRUE(WaitFor([&] { return Logged("[INFO] system tray started"); })) << program.Err();
  const std::optional<pid_t> server = ModelServer(program);
  ASSERT_TRUE(server.has_value());
  const std::optional<Window> main = MainWindow();
  ASSERT_TRUE(main.has_value());
  // The program knows that no host is there before the close.
  EXPECT_EQ(LinesStartingWith({warning}).size(), 1u);
  const std::set<pid_t> helpers = Helpers(program);
  // The window in front and in place, as a user clicks it.
  Xdotool({"windowactivate", "--sync", std::to_string(*main)});
  ASSERT_TRUE(WaitFor([&] { return screen_->InputFree(); })) << "the input stays grabbed";
  // Where the window stays: the same place on two looks a moment apart.
  Geometry at;
  ASSERT_TRUE(WaitFor([&] {
    const Geometry before = screen_->GeometryOf(*main);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    at = screen_->GeometryOf(*main);
    return at == before;
  }));
  ClickAt(at.x + at.width - 21, at.y + 18, "1");
  EXPECT_TRUE(within10s([&] { return program.Ended(); }))
      << "the close did not quit; the main window is "
      << (screen_->Shown("Quorvanta").has_value() ? "still shown" : "hidden") << "\n"
      << Diagnose(*main) << "stderr: " << program.Err();
  EXPECT_EQ(program.WaitForExit(), 0);
  EXPECT_EQ(program.Err(), "");
  EXPECT_TRUE(AllEnded(helpers));
  EXPECT_FALSE(Alive(*server));
  EXPECT_EQ(LinesStartingWith({closeQuits, "[INFO] Quit selected from system tray"}),
            std::vector<std::string>{closeQuits});
  EXPECT_EQ(LogLines().back(), "[INFO] application stopping");
}

// A StatusNotifierItem watcher that runs without a host (outside its desktop) is no tray host:
// with hideIntoTrayOnStartup the main window opens all the same, and closing it would quit. The
// watcher's host that comes draws the icon and brings back hiding on close; when the host goes
// and the watcher runs on, the hidden window comes back minimized; an XEmbed tray that comes then
// shows the icon, whose Quit ends the program.
TEST_F(ProgramTest, AStatusNotifierWatcherWithoutAHostIsNoTrayHost) {
  const std::string warning =
      "[WARN] no system tray host: the main window is shown and closing it quits";
  const std::string found = "[INFO] system tray host found";
  StopTrayer();
  StatusNotifierHost sni(server_.Env());
  ASSERT_FALSE(sni.Address().empty()) << "dbus-daemon did not start";
  ASSERT_TRUE(sni.StartWatcher());
  // The test's bus first: the first entry of a name is the one the program sees.
  std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + sni.Address()};
  env.insert(env.end(), env_.begin(), env_.end());
  Configure([](config::Config& cfg) { cfg.UI.HideIntoTrayOnStartup = true; });
  Program program(dir_, env, "program");
  ASSERT_TRUE(WaitFor([&] { return Logged("[INFO] system tray started"); })) << program.Err();
  EXPECT_EQ(LinesStartingWith({warning}).size(), 1u);
  const std::optional<Window> main = MainWindow();
  ASSERT_TRUE(main.has_value()) << "the main window did not open";
  // The icon is registered with the watcher all the same, and waits for an XEmbed tray as well.
  EXPECT_NE(sni.Items(), "(<@as []>,)");
  EXPECT_TRUE(WaitFor([&] { return screen_->Exists(translator::testing::kTrayTitle); }));
  const auto altF4 = [&] {
    Xdotool(
        {"windowactivate", "--sync", std::to_string(*main), "key", "--clearmodifiers", "alt+F4"});
  };

  // The watcher's host comes and draws the icon: the close hides the window.
  ASSERT_TRUE(sni.StartBar());
  ASSERT_TRUE(WaitFor([&] { return Logged(found); }));
  ASSERT_TRUE(WaitFor([&] { return sni.SettledIcon(*screen_).has_value(); }));
  altF4();
  ASSERT_TRUE(WaitFor([&] { return !screen_->Shown("Quorvanta").has_value(); }));
  EXPECT_FALSE(program.Ended());

  // The host goes, not the watcher: the hidden window comes back minimized, with the warning.
  ASSERT_TRUE(sni.StopBar());
  ASSERT_TRUE(WaitFor([&] { return screen_->Iconic(*main); }));
  EXPECT_EQ(LinesStartingWith({warning}).size(), 2u);

  // An XEmbed tray comes beside the watcher: the icon is in it, and Quit from its menu ends the
  // program.
  StartTrayer();
  ASSERT_TRUE(WaitFor([&] { return LinesStartingWith({found}).size() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return screen_->TrayIcon().has_value(); }));
  const std::set<pid_t> helpers = Helpers(program);
  ChooseFromTrayMenu(2);
  EXPECT_EQ(program.WaitForExit(), 0);
  EXPECT_EQ(program.Err(), "");
  EXPECT_TRUE(AllEnded(helpers));
  EXPECT_EQ(LinesStartingWith({"[INFO] Quit selected from system tray"}).size(), 1u);
}

// The end of a session (a logout, `kill`): SIGTERM stops the program as Quit does, and so does
// SIGINT (Ctrl+C in the terminal that started it). The program holds the user's clipboard (a
// text and a second format) that it put back after a quick translation; at the shutdown a
// clipboard manager takes all of it over, and the model server and the web processes end with
// the program. The managers: xfce4-clipman, real, which shows what the user gets: it also keeps
// the text of a clipboard of its own accord when its owner ends, and which of its two ways holds
// the clipboard last varies from run to run (its own keeps the text alone, and the formats it
// then offers may name one twice), so with it the user's text is what is checked; and the test
// peer, which holds the clipboard only when it is handed over, so that it shows the hand-over of
// every format itself.
TEST_F(ProgramTest, TerminationSignalsStopTheProgramInOrder) {
  AddLocalModel();
  Configure([](config::Config& cfg) {
    cfg.UI.HideIntoTrayOnStartup = true;
    cfg.Ollama.NumPredict = 16;
  });
  const auto sorted = [](std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  const auto signalAfterACopy = [&](int signal, const std::string& name, bool everyFormat) {
    fs::remove(dir_ / "logs/quorvanta.log");
    auto owner = Peer(
        QV_X_PEER, {"own", "UTF8_STRING", "UTF8_STRING", "8", std::string("text:") + kUserClipboard,
                    "text/html", "text/html", "8", "text:<p>the user's <b>own</b> text</p>"});
    ASSERT_NE(owner, nullptr);
    const std::vector<std::string> clipboard = sorted(ClipboardData());
    ASSERT_EQ(clipboard.size(), 2u);
    Program program(dir_, env_, name);
    ASSERT_TRUE(WaitFor([&] { return Logged("[INFO] system tray started"); })) << program.Err();
    ASSERT_TRUE(ModelServer(program).has_value());
    auto entry = Peer(QV_ENTRY_WINDOW, {"Hello world"});
    ASSERT_NE(entry, nullptr);
    Xdotool({"windowactivate", "--sync", entry->Last("READY "), "mousemove", "300", "300"});
    Xdotool({"key", "--clearmodifiers", "ctrl+super+x"});
    ASSERT_TRUE(WaitFor([&] { return !LinesStartingWith({"[INFO] quick translation "}).empty(); }))
        << program.Err();
    // The copy put the user's clipboard back: with its first owner and the entry window gone,
    // the program is what holds it.
    owner.reset();
    entry.reset();
    ASSERT_EQ(sorted(ClipboardData()), clipboard);

    const std::set<pid_t> helpers = Helpers(program);
    ASSERT_FALSE(helpers.empty());
    ASSERT_EQ(kill(program.Pid(), signal), 0);
    EXPECT_EQ(program.WaitForExit(), 0);
    EXPECT_EQ(program.Err(), "");
    EXPECT_TRUE(AllEnded(helpers));
    if (everyFormat) {
      EXPECT_EQ(sorted(ClipboardData()), clipboard) << "the clipboard manager does not hold it";
    } else {
      EXPECT_EQ(ClipboardText(), Hex(kUserClipboard)) << "the clipboard manager does not hold it";
    }
    EXPECT_EQ(LinesStartingWith({"[INFO] termination signal received: ",
                                 "[INFO] Quit selected from system tray"}),
              std::vector<std::string>{"[INFO] termination signal received: "});
    EXPECT_TRUE(Logged("[INFO] termination signal received: signal=" + name));
    EXPECT_EQ(LogLines().back(), "[INFO] application stopping");
  };

  {
    fs::create_directories(dir_ / "home");
    std::vector<std::string> managerEnv = env_;
    managerEnv.push_back("HOME=" + (dir_ / "home").string());
    Child clipman({"sh", "-c", "exec xfce4-clipman 2>/dev/null"}, managerEnv);
    ASSERT_TRUE(WaitFor([&] { return screen_->SelectionOwner("CLIPBOARD_MANAGER") != None; }))
        << "xfce4-clipman did not start";
    signalAfterACopy(SIGTERM, "SIGTERM", false);
  }
  ASSERT_TRUE(WaitFor([&] { return screen_->SelectionOwner("CLIPBOARD_MANAGER") == None; }));
  auto manager = Peer(QV_X_PEER, {"manager"});
  ASSERT_NE(manager, nullptr);
  signalAfterACopy(SIGINT, "SIGINT", true);
  EXPECT_EQ(manager->Last("SAVED "), "2");
}

// A termination signal while the model server loads ends start-up as closing the start-up window
// does: quietly, with no error box, and the loading server stopped.
TEST_F(ProgramTest, ATerminationSignalDuringStartUpEndsItQuietly) {
  AddLocalModel();
  // A model server that never becomes ready.
  fs::remove(dir_ / "runtime/llama/llama-server");
  WriteFile(dir_ / "runtime/llama/llama-server", "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(dir_ / "runtime/llama/llama-server", fs::perms::owner_all);
  Configure([](config::Config& /*cfg*/) {});
  Program program(dir_, env_, "program");
  std::optional<pid_t> server;
  ASSERT_TRUE(WaitFor([&] { return (server = Helper(program, "sleep")).has_value(); }))
      << program.Err();
  const std::set<pid_t> helpers = Helpers(program);
  ASSERT_EQ(kill(program.Pid(), SIGTERM), 0);
  EXPECT_EQ(program.WaitForExit(), 0);
  EXPECT_EQ(program.Err(), "");
  EXPECT_FALSE(screen_->Shown("Quorvanta — Error").has_value());
  EXPECT_TRUE(AllEnded(helpers));
  EXPECT_TRUE(Logged("[INFO] termination signal received: signal=SIGTERM"));
  EXPECT_FALSE(Logged("[INFO] system tray started"));
}

// The main page driven from outside: typed text, then a picture with English lettering that
// another program put on the clipboard, pasted with Ctrl+V, each translated on Ctrl+Enter with the
// real model server (and, for the picture, the real OCR models).
TEST_F(ProgramTest, TextAndPictureTranslatedFromTheMainPage) {
  AddLocalModel();
  AddONNXRuntime();
  config::Config cfg;
  Configure([&](config::Config& c) {
    c.Ollama.NumPredict = 16;  // a short answer: the test model's text is noise
    cfg = c;
  });
  Program program(dir_, env_, "program");
  ASSERT_TRUE(WaitFor([&] { return Logged("[INFO] system tray started"); })) << program.Err();
  const std::optional<pid_t> server = ModelServer(program);
  ASSERT_TRUE(server.has_value());
  const std::optional<Window> main = MainWindow();
  ASSERT_TRUE(main.has_value());
  auto classifier = language::NewStatisticalClassifier();
  ASSERT_TRUE(classifier.ok());
  const language::LanguageIdentifier identifier(
      std::make_shared<const language::StatisticalClassifier>(std::move(*classifier)));
  // The page's two text areas side by side: the source text left, the translation right.
  const Geometry at = screen_->GeometryOf(*main);
  const int sourceX = at.x + at.width / 4;
  const int translationX = at.x + at.width * 3 / 4;
  const int panelY = at.y + at.height / 2;
  const std::string target = cfg.DefaultLanguagePair.First.Active;
  // The translation area's text, selected whole and read from the primary selection.
  const auto shownTranslation = [&] {
    ClickAt(translationX, panelY, "1");
    Xdotool({"key", "--clearmodifiers", "ctrl+a"});
    return PrimarySelection();
  };

  // Typed text, translated on Ctrl+Enter.
  const std::string text = "Good morning, the weather is fine today.";
  ClickAt(sourceX, panelY, "1");
  Xdotool({"type", "--clearmodifiers", "--delay", "20", text});
  Xdotool({"key", "--clearmodifiers", "ctrl+Return"});
  const std::string manual = "[INFO] manual translation ";
  ASSERT_TRUE(WaitFor([&] { return !LinesStartingWith({manual}).empty(); })) << program.Err();
  EXPECT_EQ(LinesStartingWith({fmt::format("{}completed: source=auto target={} chars={} ", manual,
                                           target, text.size())})
                .size(),
            1u)
      << LogLines().back();
  const std::string expected = ServerAnswer(*server, cfg, {text, "auto", target}, &identifier);
  ASSERT_EQ(expected.rfind("error: ", 0), std::string::npos) << expected;
  std::string shown;
  EXPECT_TRUE(WaitFor([&] { return (shown = shownTranslation()) == expected; }))
      << "shown: " << shown << "\nexpected: " << expected;

  // A picture of a sentence in DejaVu Sans, black on white, served by xclip as image/png.
  const std::string sentence = "The quick brown fox jumps";
  const translation::ValidatedImage picture = ocr::testing::renderTextPNG(
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 720, 120, {{sentence, 20, 70, 40}});
  WriteFile(dir_ / "picture.png", std::string(picture.Data.begin(), picture.Data.end()));
  Child owner({"sh", "-c",
               "exec xclip -quiet -selection clipboard -t image/png -i " +
                   (dir_ / "picture.png").string() + " 2>/dev/null"},
              env_);
  ASSERT_TRUE(WaitFor([&] {
    Child targets({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}, env_);
    WaitFor([&] { return !Alive(targets.Pid()); });
    return targets.Printed("image/png");
  }));
  // The page shows a pasted picture in place of the source text: its white stands out in the
  // dark page.
  const auto whitePixels = [&] {
    const imaging::RGBAImage shot = screen_->Capture(*main);
    int white = 0;
    for (int y = 0; y < shot.Bounds.Height(); ++y) {
      for (int x = 0; x < shot.Bounds.Width() / 2; ++x) {
        const uint8_t* p = shot.At(x, y);
        white += p[0] > 250 && p[1] > 250 && p[2] > 250 ? 1 : 0;
      }
    }
    return white;
  };
  ASSERT_LT(whitePixels(), 1000);
  ClickAt(sourceX, panelY, "1");
  Xdotool({"key", "--clearmodifiers", "ctrl+v"});
  ASSERT_TRUE(WaitFor([&] { return whitePixels() > 5000; })) << "the picture is not shown";
  Xdotool({"key", "--clearmodifiers", "ctrl+Return"});
  const std::string image = "[INFO] image translation ";
  ASSERT_TRUE(WaitFor([&] { return !LinesStartingWith({image + "completed: "}).empty(); }))
      << program.Err() << LogLines().back();
  EXPECT_EQ(LinesStartingWith({fmt::format("{}started: provider=local media_type=image/png "
                                           "bytes={} width=720 height=120 source=auto target={}",
                                           image, picture.Data.size(), target)})
                .size(),
            1u);
  // What is compared: the shown translation against the server's answer for the sentence, asked
  // as the program asks for a recognised text. The program's recognised text is not logged; the
  // test model answers with noise, so the equality stands for the request: another reading of
  // the lettering would make another prompt, whose answer is all but certain to differ. The INFO
  // line's type, size and dimensions show that the pasted picture is the one translated.
  const std::string expectedForPicture = translation::NormalizeImageTranslation(
      ServerAnswer(*server, cfg, {sentence, "auto", target}, &identifier));
  ASSERT_EQ(expectedForPicture.rfind("error: ", 0), std::string::npos) << expectedForPicture;
  ASSERT_FALSE(expectedForPicture.empty());
  EXPECT_EQ(LoggedValue(image + "completed: ", "result_chars"),
            std::to_string(base::RuneCount(expectedForPicture)));
  EXPECT_TRUE(WaitFor([&] { return (shown = shownTranslation()) == expectedForPicture; }))
      << "shown: " << shown << "\nexpected: " << expectedForPicture;

  // Another picture, dragged from another program as a file manager offers a file and dropped on
  // the page, takes the pasted one's place and is the one translated next.
  const translation::ValidatedImage dropped = ocr::testing::renderTextPNG(
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 480, 100, {{"Red apples", 20, 60, 40}});
  WriteFile(dir_ / "dropped.png", std::string(dropped.Data.begin(), dropped.Data.end()));
  auto source = Peer(QV_FILE_DRAG, {(dir_ / "dropped.png").string()});
  ASSERT_NE(source, nullptr);
  const std::string sourceWindow = source->Last("READY ");
  Xdotool({"windowmove", "--sync", sourceWindow, "0", "0", "windowraise", sourceWindow});
  const Geometry from = screen_->GeometryOf(std::stoul(sourceWindow));
  const int x0 = from.x + from.width / 2;
  const int y0 = from.y + from.height / 2;
  Xdotool({"mousemove", std::to_string(x0), std::to_string(y0), "mousedown", "1"});
  for (int step = 1; step <= 12; ++step) {
    Xdotool({"sleep", "0.06", "mousemove", std::to_string(x0 + (sourceX - x0) * step / 12),
             std::to_string(y0 + (panelY - y0) * step / 12)});
  }
  Xdotool({"sleep", "0.3", "mouseup", "1"});
  ASSERT_TRUE(WaitFor([&] { return source->Printed("DROPPED"); }));
  const std::string droppedStart =
      fmt::format("{}started: provider=local media_type=image/png bytes={} width=480 height=100 ",
                  image, dropped.Data.size());
  ASSERT_TRUE(WaitFor([&] {
    Xdotool({"windowactivate", "--sync", std::to_string(*main), "key", "--clearmodifiers",
             "ctrl+Return"});
    return WaitFor([&] { return !LinesStartingWith({droppedStart}).empty(); },
                   std::chrono::seconds(5));
  })) << LogLines().back();
}

}  // namespace
}  // namespace quorvanta
