// The windows on a real X server (Xvfb with openbox) with real WebKitGTK. One X server, one GTK
// thread and one window system serve every test of this program, which runs as one process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/files.h"
#include "config/config.h"
#include "imaging/codec.h"
#include "imaging/image.h"
#include "platform/linux/gtk_thread.h"
#include "platform/linux/webkit_windows.h"
#include "webassets/webassets.h"
#include "window/batch_window.h"
#include "window/host.h"
#include "window/main_window.h"
#include "window/popup.h"
#include "window/startup_window.h"
#include "window/testing/fake_batch.h"
#include "window/testing/harness.h"
#include "window/testing/recording.h"

// Last: Xlib defines macros (None, Status) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "platform/linux/testing/xserver.h"

namespace quorvanta::window {
namespace {

using platform::linux_x11::testing::Child;
using platform::linux_x11::testing::WaitFor;
using platform::linux_x11::testing::XServer;

// The shared desktop: Xvfb, openbox and the window system.
struct Desktop {
  std::unique_ptr<XServer> server;
  std::unique_ptr<platform::linux_x11::WebKitWindowSystem> windows;
  std::unique_ptr<base::testing::TempDir> dir;
  std::filesystem::path home;
  std::filesystem::path output;
};

Desktop& TheDesktop() {
  static auto* d = new Desktop();
  return *d;
}

class DesktopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Desktop& d = TheDesktop();
    d.server = std::make_unique<XServer>();
    ASSERT_FALSE(d.server->Display().empty()) << "Xvfb did not start";
    setenv("DISPLAY", d.server->Display().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    ASSERT_TRUE(d.server->WaitForWindowManager()) << "openbox did not start";
    d.dir = std::make_unique<base::testing::TempDir>("window-desktop");
    // A home folder of the test's own: the pickers open there, and the web views keep their
    // caches there.
    d.home = d.dir->path() / "home";
    std::filesystem::create_directories(d.home);
    setenv("HOME", d.home.c_str(), 1);
    const char* out = std::getenv("QV_WINDOW_OUTPUT");
    d.output = out != nullptr ? out : d.dir->path().string();
    std::filesystem::create_directories(d.output);
    auto opened = platform::linux_x11::WebKitWindowSystem::Open();
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    d.windows = std::move(opened).value();
  }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// The output of a command (ended after 60 s), without its final line feed.
std::string Sh(const std::string& command) {
  std::string out;
  if (FILE* p = popen(("timeout 60 " + command).c_str(), "r")) {
    char buf[512];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
    }
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Where the window is on the screen, as the X server has it.
Geometry WindowGeometry(platform::WindowHandle window) {
  Geometry g;
  Display* d = XOpenDisplay(nullptr);
  XWindowAttributes a;
  if (d != nullptr && XGetWindowAttributes(d, window, &a) != 0) {
    ::Window child = 0;
    XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child);
    g.width = a.width;
    g.height = a.height;
  }
  if (d != nullptr) {
    XCloseDisplay(d);
  }
  return g;
}

// Whether the window sits in the middle of the screen (Xvfb's one monitor is the primary).
bool Centred(platform::WindowHandle window) {
  const Geometry g = WindowGeometry(window);
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    return false;
  }
  const bool centred = g.x == (DisplayWidth(d, DefaultScreen(d)) - g.width) / 2 &&
                       g.y == (DisplayHeight(d, DefaultScreen(d)) - g.height) / 2;
  XCloseDisplay(d);
  return centred;
}

bool Viewable(platform::WindowHandle window) {
  Display* d = XOpenDisplay(nullptr);
  XWindowAttributes a;
  bool viewable =
      d != nullptr && XGetWindowAttributes(d, window, &a) != 0 && a.map_state == IsViewable;
  if (d != nullptr) {
    XCloseDisplay(d);
  }
  return viewable;
}

// Saves what the screen shows of the window to the tests' output folder; answers the number of
// distinct colours in it (a blank window has one).
size_t Capture(platform::WindowHandle window, const std::string& name) {
  Geometry g = WindowGeometry(window);
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr || g.width <= 0 || g.height <= 0) {
    return 0;
  }
  XImage* image =
      XGetImage(d, DefaultRootWindow(d), g.x, g.y, g.width, g.height, AllPlanes, ZPixmap);
  std::set<unsigned long> colours;
  GdkPixbuf* pixels = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, g.width, g.height);
  guchar* data = gdk_pixbuf_get_pixels(pixels);
  const int stride = gdk_pixbuf_get_rowstride(pixels);
  for (int y = 0; image != nullptr && y < g.height; ++y) {
    for (int x = 0; x < g.width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      colours.insert(p);
      guchar* out = data + y * stride + x * 3;
      out[0] = (p >> 16) & 0xff;
      out[1] = (p >> 8) & 0xff;
      out[2] = p & 0xff;
    }
  }
  const std::string path = (TheDesktop().output / (name + ".png")).string();
  gdk_pixbuf_save(pixels, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixels);
  if (image != nullptr) {
    XDestroyImage(image);
  }
  XCloseDisplay(d);
  return colours.size();
}

// Brings the window to the front and waits until the screen shows more than one colour of it;
// saves the last capture. Answers whether the window is not blank.
bool Screenshot(platform::WindowHandle window, const std::string& name) {
  Sh("xdotool windowactivate --sync " + std::to_string(window) + " 2>/dev/null");
  return WaitFor([&] { return Capture(window, name) > 1; });
}

std::string Title(platform::WindowHandle window) {
  return Sh("xdotool getwindowname " + std::to_string(window));
}

// The window that has the focus, as the window manager announces it.
platform::WindowHandle ActiveWindow() {
  const std::string id = Sh("xdotool getactivewindow 2>/dev/null");
  return id.empty() ? 0 : std::stoul(id);
}

// The pictures of the window's icon (_NET_WM_ICON), in the window's order.
std::vector<imaging::RGBAImage> IconPictures(platform::WindowHandle window) {
  std::vector<imaging::RGBAImage> pictures;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    return pictures;
  }
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long rest = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 20, False,
                         XA_CARDINAL, &type, &format, &count, &rest, &data) == Success &&
      data != nullptr && format == 32) {
    // Format 32 comes as longs: width, height, then ARGB pixels, picture after picture.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    size_t at = 0;
    while (at + 2 <= count) {
      const int width = static_cast<int>(values[at]);
      const int height = static_cast<int>(values[at + 1]);
      at += 2;
      if (width <= 0 || height <= 0 || at + static_cast<size_t>(width) * height > count) {
        break;
      }
      imaging::RGBAImage picture = imaging::RGBAImage::New(width, height);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const unsigned long argb = values[at++];
          uint8_t* p = picture.At(x, y);
          p[0] = (argb >> 16) & 0xff;
          p[1] = (argb >> 8) & 0xff;
          p[2] = argb & 0xff;
          p[3] = (argb >> 24) & 0xff;
        }
      }
      pictures.push_back(std::move(picture));
    }
  }
  if (data != nullptr) {
    XFree(data);
  }
  XCloseDisplay(d);
  return pictures;
}

// Whether the window shows the program's icon: the large and the small picture of the icon
// file that the build puts beside the executable, as setup puts it into the program folder.
bool ShowsTheProgramIcon(platform::WindowHandle window) {
  auto dir = config::ExecutableDir();
  if (!dir.ok()) {
    return false;
  }
  auto big = LoadIconPicture(*dir / kProgramIconFile, false);
  auto small = LoadIconPicture(*dir / kProgramIconFile, true);
  std::vector<imaging::RGBAImage> shown = IconPictures(window);
  auto same = [](const imaging::RGBAImage& a, const imaging::RGBAImage& b) {
    return a.Width() == b.Width() && a.Height() == b.Height() && a.Pix == b.Pix;
  };
  return big.ok() && small.ok() && big->Width() == 32 && small->Width() == 16 &&
         shown.size() == 2 && same(shown[0], *big) && same(shown[1], *small);
}

// The X server's time of a real key press: the test grabs a key on the root window, as the
// hotkeys do, and presses it with xdotool.
uint32_t PressTime() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    return 0;
  }
  const KeyCode key = XKeysymToKeycode(d, XK_F12);
  XGrabKey(d, key, AnyModifier, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  Sh("xdotool key F12");
  uint32_t time = 0;
  WaitFor([&] {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == KeyPress) {
        time = static_cast<uint32_t>(e.xkey.time);
      }
    }
    return time != 0;
  });
  XUngrabKey(d, key, AnyModifier, DefaultRootWindow(d));
  XCloseDisplay(d);
  return time;
}

// Presses the left button at a point, waits for the page's call of `call`, moves the pointer by
// (dx, dy) in steps and lets go.
void DragFrom(testing::RecordingWindowSystem& windows, const std::string& title, int x, int y,
              int dx, int dy, const std::string& call) {
  const size_t before = windows.Calls().size();
  Sh("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1");
  ASSERT_TRUE(WaitFor([&] {
    auto calls = windows.Calls();
    for (size_t i = before; i < calls.size(); ++i) {
      if (calls[i].Name == call) {
        return true;
      }
    }
    return false;
  })) << call
      << " was not called";
  // The frame operation runs on the GTK thread after the call: let the window manager take the
  // pointer, then move.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int step = 1; step <= 10; ++step) {
    Sh("xdotool mousemove " + std::to_string(x + dx * step / 10) + " " +
       std::to_string(y + dy * step / 10));
  }
  Sh("xdotool mouseup 1");
}

// The most a test page takes of a dropped file, plus one byte.
constexpr int64_t kTestPageDropLimit = 100000;

// A page of the test's own with bound functions; "Report" records what the page reports.
class TestPage {
 public:
  TestPage(platform::WindowSystem& windows, const std::string& title,
           const std::map<std::string, platform::BoundFunction>& functions, const std::string& body)
      : windows_(windows) {
    std::promise<platform::WindowHandle> made;
    auto handle = made.get_future();
    thread_ = std::thread([&, functions] {
      platform::WebViewOptions options{title, 480, 320, false, true, true};
      options.MaxDroppedFileBytes = kTestPageDropLimit;
      auto created = windows_.CreateWebView(options);
      if (!created.ok()) {
        made.set_value(0);
        return;
      }
      view_ = std::move(created).value();
      for (const auto& [name, fn] : functions) {
        (void)view_->Bind(name, fn);
      }
      (void)view_->Bind("Report", [this](const base::Json& args) -> platform::Reply {
        {
          std::lock_guard lock(mu_);
          reports_.push_back(args);
        }
        cv_.notify_all();
        return base::Json(nullptr);
      });
      view_->LoadHTML(
          "<!doctype html><html><body style=\"background:#246;color:#fff\">"
          "<h1>" +
          title + "</h1>" + body + "<script>Report('loaded');</script></body></html>");
      made.set_value(view_->Handle());
      view_->Run();
      view_->Destroy();
    });
    handle_ = handle.get();
  }
  ~TestPage() {
    if (view_) {
      view_->Dispatch([v = view_] { v->Terminate(); });
    }
    thread_.join();
  }
  TestPage(const TestPage&) = delete;
  TestPage& operator=(const TestPage&) = delete;

  [[nodiscard]] platform::WindowHandle Handle() const { return handle_; }
  // Loads another page in the window, with the same functions.
  void Load(const std::string& body) {
    view_->LoadHTML("<!doctype html><html><body>" + body + "</body></html>");
  }
  void Eval(const std::string& script) {
    view_->Dispatch([v = view_, script] { v->Evaluate(script); });
  }
  // Report number `index` (its arguments), or null when none came in time.
  base::Json Report(size_t index, std::chrono::seconds wait = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return reports_.size() > index; })) {
      return nullptr;
    }
    return reports_[index];
  }
  size_t Reports() {
    std::lock_guard lock(mu_);
    return reports_.size();
  }

 private:
  platform::WindowSystem& windows_;
  std::thread thread_;
  std::shared_ptr<platform::WebView> view_;
  platform::WindowHandle handle_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Json> reports_;
};

base::Json Args(std::initializer_list<base::Json> items) { return testing::Args(items); }

TEST(WebViewTest, BoundCallsEventsAndWindowsStayApart) {
  platform::WindowSystem& windows = *TheDesktop().windows;
  std::mutex latchMu;
  std::condition_variable latchCv;
  bool released = false;
  std::atomic<bool> holding{false};
  TestPage first(
      windows, "First",
      {{"Echo", [](const base::Json& args) -> platform::Reply { return args; }},
       {"Who", [](const base::Json&) -> platform::Reply { return base::Json("first"); }},
       {"Fail", [](const base::Json&) -> platform::Reply { return base::Error("it failed"); }},
       {"Bad", [](const base::Json&) -> platform::Reply { return base::Json("a\xFFz"); }},
       {"Hold",
        [&](const base::Json&) -> platform::Reply {
          holding = true;
          std::unique_lock lock(latchMu);
          latchCv.wait(lock, [&] { return released; });
          return base::Json("held");
        }}},
      "<script>window.addEventListener('qv-test', function (e) { Report(e.detail); });"
      "</script>");
  TestPage second(
      windows, "Second",
      {{"Who", [](const base::Json&) -> platform::Reply { return base::Json("second"); }}}, "");
  ASSERT_EQ(first.Report(0), Args({"loaded"}));
  ASSERT_EQ(second.Report(0), Args({"loaded"}));
  EXPECT_EQ(Title(first.Handle()), "First");

  // A call round-trips with its JSON; an error rejects with a plain string; text that is not
  // valid UTF-8 arrives with U+FFFD.
  first.Eval(
      "Echo({x: [1, 'é', null]}, 2.5).then(function (v) { Report(v); });"
      "Fail().catch(function (e) { Report(typeof e, e); });"
      "Bad().then(function (v) { Report(v); });"
      "Echo().then(function (v) { Report(v); });");
  EXPECT_EQ(first.Report(1), Args({Args({base::Json{{"x", Args({1, "é", nullptr})}}, 2.5})}));
  EXPECT_EQ(first.Report(2), Args({"string", "it failed"}));
  EXPECT_EQ(first.Report(3), Args({"a\xEF\xBF\xBDz"}));
  EXPECT_EQ(first.Report(4), Args({base::Json::array()}));

  // Each window's functions answer its own page only.
  first.Eval("Who().then(function (v) { Report(v); });");
  second.Eval("Who().then(function (v) { Report(v); });");
  EXPECT_EQ(first.Report(5), Args({"first"}));
  EXPECT_EQ(second.Report(1), Args({"second"}));

  // Pushed events arrive in the order pushed.
  for (int i = 0; i < 20; ++i) {
    first.Eval("window.dispatchEvent(new CustomEvent('qv-test', {detail: " + std::to_string(i) +
               "}))");
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(first.Report(6 + i), Args({i}));
  }

  // A function held in one window does not stop a call in another from completing.
  first.Eval("Hold().then(function (v) { Report(v); });");
  ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
  second.Eval("Who().then(function (v) { Report('while held', v); });");
  EXPECT_EQ(second.Report(2), Args({"while held", "second"}));
  EXPECT_EQ(first.Reports(), 26U) << "the held call has not answered yet";
  {
    std::lock_guard lock(latchMu);
    released = true;
  }
  latchCv.notify_all();
  EXPECT_EQ(first.Report(26), Args({"held"}));

  // A frame of the page gets no bridge, and a call without the document's key is refused.
  first.Eval(
      "var f = document.createElement('iframe'); document.body.appendChild(f);"
      "Report('frame', typeof f.contentWindow.Who);"
      "f.contentWindow.webkit.messageHandlers.qv.postMessage(JSON.stringify("
      "{k: 'guess', n: 'Report', a: ['forged']})).catch(function (e) { Report('refused'); });");
  EXPECT_EQ(first.Report(27), Args({"frame", "undefined"}));
  EXPECT_EQ(first.Report(28), Args({"refused"}));
  EXPECT_TRUE(Screenshot(first.Handle(), "test-page"));
}

// A call still running when its page is replaced: its answer is dropped, never delivered into
// the page that replaced it, and the new page's own calls are answered.
TEST(WebViewTest, TheAnswerToACallOfAReplacedPageIsDropped) {
  std::mutex latchMu;
  std::condition_variable latchCv;
  bool released = false;
  std::atomic<bool> holding{false};
  TestPage page(*TheDesktop().windows, "Replaced",
                {{"Hold",
                  [&](const base::Json&) -> platform::Reply {
                    holding = true;
                    std::unique_lock lock(latchMu);
                    latchCv.wait(lock, [&] { return released; });
                    return base::Json("held");
                  }},
                 {"Who", [](const base::Json&) -> platform::Reply { return base::Json("page"); }}},
                "");
  ASSERT_EQ(page.Report(0), Args({"loaded"}));
  page.Eval(
      "Hold().then(function (v) { Report('answered', v); },"
      "            function (e) { Report('rejected', e); });");
  ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
  // The new page is on its way before the call returns.
  page.Load("<script>window.second = true; Report('second');</script>");
  ASSERT_TRUE(platform::linux_x11::GtkThread::Call([] {}).ok());
  {
    std::lock_guard lock(latchMu);
    released = true;
  }
  latchCv.notify_all();
  EXPECT_EQ(page.Report(1), Args({"second"}));
  page.Eval("Who().then(function (v) { Report(v, window.second === true); });");
  EXPECT_EQ(page.Report(2), Args({"page", true}));
  EXPECT_EQ(page.Reports(), 3U);
}

// Sends one request to the server from the test itself.
bool Request(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
  ok = ok && write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  char buf[256];
  while (ok && read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
  return ok;
}

TEST(WebViewTest, NavigationAwayFromTheBuiltInDocumentIsRefused) {
  base::testing::TempDir served("served");
  // A foreign web server on loopback that logs every request it receives.
  Child server({"sh", "-c",
                "exec python3 -u -m http.server 0 --bind 127.0.0.1 --directory " +
                    served.path().string() + " 2>&1"},
               {});
  std::string port;
  ASSERT_TRUE(WaitFor([&] {
    std::string line = server.Last("Serving HTTP on 127.0.0.1 port ");
    port = line.substr(0, line.find(' '));
    return !port.empty();
  }));
  const std::string base = "http://127.0.0.1:" + port;

  TestPage page(*TheDesktop().windows, "Navigation",
                {{"Who", [](const base::Json&) -> platform::Reply { return base::Json("page"); }}},
                "<a id=\"link\" href=\"" + base +
                    "/link\">link</a>"
                    "<form id=\"form\" method=\"post\" action=\"" +
                    base + "/form\"></form>");
  ASSERT_EQ(page.Report(0), Args({"loaded"}));
  page.Eval("document.getElementById('link').click();");
  page.Eval("document.getElementById('form').submit();");
  page.Eval("var f = document.createElement('iframe'); f.src = '" + base +
            "/frame'; document.body.appendChild(f);");
  page.Eval("Report('opened', window.open('" + base + "/open') === null);");
  page.Eval("location.href = '" + base + "/location';");
  page.Eval("Who().then(function (v) { Report(v, location.href); });");
  EXPECT_EQ(page.Report(1), Args({"opened", true}));
  EXPECT_EQ(page.Report(2), Args({"page", "about:blank"}));
  // The server works: the test's own request arrives, and it is the only one.
  ASSERT_TRUE(Request(std::stoi(port), "/control"));
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& line : server.Lines()) {
      if (line.find("/control") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  for (const auto& line : server.Lines()) {
    const bool request =
        line.find("\"GET ") != std::string::npos || line.find("\"POST ") != std::string::npos;
    EXPECT_TRUE(!request || line.find("\"GET /control ") != std::string::npos)
        << "the page reached the server: " << line;
  }
  page.Eval("Who().then(function (v) { Report(v, document.querySelector('h1').textContent); });");
  EXPECT_EQ(page.Report(3), Args({"page", "Navigation"}));
  EXPECT_TRUE(Screenshot(page.Handle(), "navigation-refused"));
}

TEST(WebViewTest, PickersReturnWhatTheUserChose) {
  platform::WindowSystem& windows = *TheDesktop().windows;
  // The pickers open in the home folder.
  const std::filesystem::path home = TheDesktop().home;
  for (const char* name : {"a.png", "IMG.JPG", "notes.txt"}) {
    std::ofstream(home / name) << "x";
  }
  std::filesystem::create_directory(home / "folder");
  platform::FilePickOptions options{"Select images",
                                    "Images (*.png;*.jpg;*.jpeg;*.webp;*.tif;*.tiff;*.bmp)",
                                    {".png", ".jpg", ".jpeg", ".webp", ".tif", ".tiff", ".bmp"},
                                    true};
  auto answer = [](const base::Result<platform::PickResult>& picked) -> platform::Reply {
    if (!picked.ok()) {
      return picked.error();
    }
    return base::Json{{"paths", picked->Paths}, {"cancelled", picked->Cancelled}};
  };
  platform::WindowHandle self = 0;
  TestPage page(
      windows, "Pickers",
      {{"Files", [&](const base::Json&) { return answer(windows.PickFiles(self, options)); }},
       {"Folder",
        [&](const base::Json&) {
          return answer(windows.PickFolder(self, "Select a directory containing images"));
        }}},
      "");
  self = page.Handle();
  ASSERT_EQ(page.Report(0), Args({"loaded"}));

  // Drives the dialog of this title with the input until the page has its answer; the dialog's
  // list loads in its own time. Escape ends a dialog that never answered.
  auto drive = [&](const std::string& title, const std::vector<std::string>& input, size_t report) {
    std::string dialog = Sh("xdotool search --sync --name '" + title + "' | head -1");
    base::Json got;
    for (int attempt = 0; attempt < 10 && got.is_null() && !dialog.empty(); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      for (const std::string& step : input) {
        std::string command = "xdotool windowfocus --sync ";
        command += dialog;
        command += " ";
        command += step;
        Sh(command);
      }
      got = page.Report(report, std::chrono::seconds(3));
    }
    if (got.is_null() && !dialog.empty()) {
      Capture(std::stoul(dialog), "unanswered-dialog");
      Sh("xdotool windowfocus --sync " + dialog + " key Escape");
    }
    return got;
  };
  // The first two rows are the pictures; the text file is filtered out, whatever its case.
  page.Eval("Files().then(function (v) { Report(v); });");
  base::Json files = drive("Select images", {"key Home shift+Down Return"}, 1);
  ASSERT_FALSE(files.is_null());
  std::set<std::string> chosen;
  for (const auto& p : files[0]["paths"]) {
    chosen.insert(p.get<std::string>());
  }
  EXPECT_EQ(chosen,
            (std::set<std::string>{(home / "a.png").string(), (home / "IMG.JPG").string()}));
  EXPECT_EQ(files[0]["cancelled"], false);

  page.Eval("Folder().then(function (v) { Report(v); });");
  base::Json folder = drive("Select a directory containing images",
                            {"key ctrl+l", "key ctrl+a", "type folder", "key Return"}, 2);
  ASSERT_FALSE(folder.is_null());
  EXPECT_EQ(folder[0]["paths"], Args({(home / "folder").string()}));

  page.Eval("Folder().then(function (v) { Report(v); });");
  base::Json cancelled = drive("Select a directory containing images", {"key Escape"}, 3);
  EXPECT_EQ(cancelled, Args({base::Json{{"paths", base::Json::array()}, {"cancelled", true}}}));
}

// Ctrl+V in a page while another program owns the clipboard: a picture reaches the page's paste
// listener as a File of the clipboard's type with the clipboard's bytes; text is pasted as text
// and brings no file.
TEST(WebViewTest, APictureOnTheClipboardIsPastedAsAFile) {
  base::testing::TempDir dir("paste");
  imaging::RGBAImage picture = imaging::RGBAImage::New(64, 40);
  for (size_t i = 0; i < picture.Pix.size(); ++i) {
    picture.Pix[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(i * 7 % 251);
  }
  auto png = imaging::EncodePNG(picture);
  auto jpeg = imaging::EncodeJPEG(picture, 90);
  ASSERT_TRUE(png.ok() && jpeg.ok());
  // Each pasted file's type, size and byte sum; each paste without a file, the text area's text.
  TestPage page(*TheDesktop().windows, "Paste", {},
                "<textarea id=\"t\"></textarea><script>"
                "window.addEventListener('paste', function (e) {"
                "  var item = Array.from(e.clipboardData.items).find(function (i) {"
                "    return i.kind === 'file'; });"
                "  if (!item) { setTimeout(function () {"
                "    Report('text', document.getElementById('t').value); }, 0); return; }"
                "  var file = item.getAsFile();"
                "  file.arrayBuffer().then(function (b) {"
                "    var sum = 0; new Uint8Array(b).forEach(function (x) { sum += x; });"
                "    Report('file', item.type, file.type, file.size, sum); });"
                "});</script>");
  ASSERT_EQ(page.Report(0), Args({"loaded"}));
  const auto sum = [](const std::vector<uint8_t>& bytes) {
    uint64_t total = 0;
    for (uint8_t b : bytes) {
      total += b;
    }
    return total;
  };
  // The JPEG is pasted with nothing editable focused, as in the main page once it shows a picture.
  struct Case {
    const char* type;
    const std::vector<uint8_t>* bytes;
    const char* focus;
  };
  // The foreign owner: xclip stays in the foreground and serves the clipboard until it ends.
  const auto own = [](const std::string& type, const std::filesystem::path& file) {
    return std::make_unique<Child>(
        std::vector<std::string>{"sh", "-c",
                                 "exec xclip -quiet -selection clipboard -t " + type + " -i " +
                                     file.string() + " 2>/dev/null"},
        std::vector<std::string>{});
  };
  size_t report = 1;
  for (const Case& c : {Case{"image/png", &*png, "focus"}, Case{"image/jpeg", &*jpeg, "blur"}}) {
    SCOPED_TRACE(c.type);
    const std::filesystem::path file = dir.path() / "picture";
    base::testing::WriteFile(file, std::string(c.bytes->begin(), c.bytes->end()));
    auto owner = own(c.type, file);
    ASSERT_TRUE(WaitFor([&] {
      return Sh("xclip -o -selection clipboard -t TARGETS").find(c.type) != std::string::npos;
    }));
    page.Eval("document.getElementById('t')." + std::string(c.focus) + "();");
    Sh("xdotool windowactivate --sync " + std::to_string(page.Handle()) +
       " key --clearmodifiers ctrl+v");
    // The paste itself carries no file: the text area is left empty.
    EXPECT_EQ(page.Report(report++), Args({"text", ""}));
    EXPECT_EQ(page.Report(report++),
              Args({"file", c.type, c.type, c.bytes->size(), sum(*c.bytes)}));
  }

  // Plain text: pasted into the text area, and no file follows.
  base::testing::WriteFile(dir.path() / "text", "plain words");
  auto text = own("UTF8_STRING", dir.path() / "text");
  ASSERT_TRUE(WaitFor([&] { return Sh("xclip -o -selection clipboard") == "plain words"; }));
  page.Eval("document.getElementById('t').focus();");
  Sh("xdotool windowactivate --sync " + std::to_string(page.Handle()) +
     " key --clearmodifiers ctrl+v");
  EXPECT_EQ(page.Report(report++), Args({"text", "plain words"}));

  // A frame of the page, which does not know the document's key, is refused the picture.
  page.Eval(
      "var f = document.createElement('iframe'); document.body.appendChild(f);"
      "f.contentWindow.webkit.messageHandlers.qvpaste.postMessage(JSON.stringify({k: 'guess'}))"
      ".then(function (v) { Report('answered', v.length); },"
      " function () { Report('refused'); });");
  // Had a file followed the text, it would have come before this answer.
  EXPECT_EQ(page.Report(report++), Args({"refused"}));
}

// Files and text dragged from another program (a GTK window of its own in its own process, driven
// with xdotool) and dropped on a page: a local file reaches the page's drop listener as a File
// with the file's name, type and bytes (of a file above the page's limit, one byte more than the
// limit: enough for the page to refuse it by its size); several files come as several Files; a
// dragged text stays text and brings no file, and so does a list of addresses none of which is a
// local file (another host's file, a web address): WebKit's own drop, trusted, with the list. In
// a mixed list only the local files count. A folder or a FIFO brings no File, and the FIFO
// holds nothing up.
TEST(WebViewTest, DroppedFilesReachThePageAsFilesAndTextStaysText) {
  base::testing::TempDir dir("drop");
  imaging::RGBAImage picture = imaging::RGBAImage::New(64, 40);
  for (size_t i = 0; i < picture.Pix.size(); ++i) {
    picture.Pix[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(i * 13 % 251);
  }
  auto png = imaging::EncodePNG(picture);
  ASSERT_TRUE(png.ok());
  const std::string pngBytes(png->begin(), png->end());
  base::testing::WriteFile(dir.path() / "picture.png", pngBytes);
  const std::string large(kTestPageDropLimit + 5000, '\x7f');
  base::testing::WriteFile(dir.path() / "large.jpg", large);
  const auto sum = [](std::string_view bytes) {
    uint64_t total = 0;
    for (unsigned char b : bytes) {
      total += b;
    }
    return total;
  };
  // Each drop's files (name, type, size, byte sum), or its text when it brings none.
  TestPage page(*TheDesktop().windows, "Drop", {},
                "<div id=\"zone\" style=\"position:fixed;inset:0\"></div><script>"
                "var zone = document.getElementById('zone');"
                "['dragenter', 'dragover'].forEach(function (t) {"
                "  zone.addEventListener(t, function (e) { e.preventDefault(); }); });"
                "zone.addEventListener('drop', function (e) {"
                "  e.preventDefault();"
                "  var files = Array.from(e.dataTransfer.files);"
                "  if (files.length === 0) {"
                "    Report('text', e.dataTransfer.getData('text/plain'),"
                "      e.dataTransfer.getData('text/uri-list').trim(), e.isTrusted); return; }"
                "  Promise.all(files.map(function (f) { return f.arrayBuffer().then("
                "    function (b) { var s = 0; new Uint8Array(b).forEach(function (x) { s += x; });"
                "      return [f.name, f.type, f.size, s]; }); }))"
                "  .then(function (list) { Report('files', list); });"
                "});</script>");
  ASSERT_EQ(page.Report(0), Args({"loaded"}));
  const Geometry at = WindowGeometry(page.Handle());
  // Drags from the source window's middle to the page's in steps, as a hand does, and answers
  // the page's report of the drop. A drag that the loaded machine let slip (it ended without
  // reaching the page) is made again.
  size_t reports = 1;
  const auto drop = [&](std::vector<std::string> args) {
    args.insert(args.begin(), std::getenv("QV_FILE_DRAG"));
    Child source(args, {});
    EXPECT_TRUE(WaitFor([&] { return !source.Last("READY ").empty(); }));
    const std::string id = source.Last("READY ");
    Sh("xdotool windowmove --sync " + id + " 20 20 windowraise " + id);
    const Geometry from = WindowGeometry(std::stoul(id));
    const int x0 = from.x + from.width / 2;
    const int y0 = from.y + from.height / 2;
    const int x1 = at.x + at.width / 2;
    const int y1 = at.y + at.height / 2;
    base::Json report;
    for (int attempt = 0; attempt < 3 && report.is_null(); ++attempt) {
      Sh("xdotool mousemove " + std::to_string(x0) + " " + std::to_string(y0) + " mousedown 1");
      for (int step = 1; step <= 12; ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        Sh("xdotool mousemove " + std::to_string(x0 + (x1 - x0) * step / 12) + " " +
           std::to_string(y0 + (y1 - y0) * step / 12));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      Sh("xdotool mouseup 1");
      report = page.Report(reports, std::chrono::seconds(20));
    }
    ++reports;
    return report;
  };
  const auto files = [](std::initializer_list<base::Json> list) {
    base::Json all = base::Json::array();
    for (const base::Json& f : list) {
      all.push_back(f);
    }
    return Args({"files", all});
  };
  const auto file = [](const char* name, const char* type, uint64_t size, uint64_t total) {
    return base::Json::array({name, type, size, total});
  };
  const std::string pngFile = (dir.path() / "picture.png").string();
  EXPECT_EQ(drop({pngFile}),
            files({file("picture.png", "image/png", pngBytes.size(), sum(pngBytes))}));
  EXPECT_EQ(drop({(dir.path() / "large.jpg").string()}),
            files({file("large.jpg", "image/jpeg", kTestPageDropLimit + 1,
                        sum(std::string_view(large).substr(0, kTestPageDropLimit + 1)))}));
  EXPECT_EQ(drop({pngFile, (dir.path() / "large.jpg").string()}),
            files({file("picture.png", "image/png", 0, 0), file("large.jpg", "image/jpeg", 0, 0)}));
  EXPECT_EQ(drop({"--text", "dragged words"}), Args({"text", "dragged words", "", true}));

  // The same file named with a host: "localhost" is this machine, another host is not, even
  // where the same path exists here.
  const auto uri = [](const std::filesystem::path& path, const char* host) {
    gchar* made = g_filename_to_uri(path.c_str(), host, nullptr);
    std::string text = made != nullptr ? made : "";
    g_free(made);
    return text;
  };
  EXPECT_EQ(drop({uri(pngFile, "localhost")}),
            files({file("picture.png", "image/png", pngBytes.size(), sum(pngBytes))}));
  // A list of addresses alone is WebKit's own drop (trusted), as a browser's link is: it brings
  // no File, and a web address is there as text and as the list (of a file address WebKit keeps
  // both from the page).
  EXPECT_EQ(drop({uri(pngFile, "otherhost")}), Args({"text", "", "", true}));
  EXPECT_EQ(drop({"https://example.org/photo.png"}),
            Args({"text", "https://example.org/photo.png", "https://example.org/photo.png", true}));
  EXPECT_EQ(
      drop({"https://example.org/photo.png", uri(dir.path() / "large.jpg", "otherhost"), pngFile}),
      files({file("picture.png", "image/png", pngBytes.size(), sum(pngBytes))}));

  // A folder and a FIFO are local but no files: the drop is taken and brings none. Until the
  // FIFO's row is over a writer comes and goes, so a reader that blocks on it is let go and
  // the test cannot hang.
  const std::filesystem::path fifo = dir.path() / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    std::jthread writer([&fifo](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    EXPECT_EQ(drop({fifo.string()}), Args({"text", "", "", false}));
  }
  std::filesystem::create_directory(dir.path() / "folder");
  EXPECT_EQ(drop({(dir.path() / "folder").string()}), Args({"text", "", "", false}));
}

// The program's windows with their real pages.
class ProgramWindowsTest : public ::testing::Test {
 protected:
  testing::Components c_;
  testing::RecordingWindowSystem windows_{*TheDesktop().windows};
};

TEST_F(ProgramWindowsTest, PopupMainAndBatchWindowsShowTheirPagesAndMoveWithTheFrame) {
  auto html = webassets::HTML();
  ASSERT_TRUE(html.ok()) << html.error().Message();
  Popup popup(windows_, c_.cfg, *html, c_.service, c_.clip, c_.log);
  ASSERT_TRUE(popup.Start().ok());
  const platform::WindowHandle popupWindow =
      windows_.WaitForCall("Quick Translation", "GetPopupState");
  ASSERT_NE(popupWindow, 0U) << "the popup page did not load";
  EXPECT_EQ(Title(popupWindow), "Quick Translation");
  EXPECT_FALSE(Viewable(popupWindow));
  Sh("xdotool mousemove 200 150");
  popup.Show({"ru", "en", "ru", "Привет, мир", false, ""}, {PressTime(), true});
  ASSERT_TRUE(WaitFor([&] { return Viewable(popupWindow); }));
  EXPECT_TRUE(ShowsTheProgramIcon(popupWindow));
  ASSERT_TRUE(WaitFor([&] {
    Geometry g = WindowGeometry(popupWindow);
    return g.x == 216 && g.y == 170;
  })) << "placed right of and below the cursor";
  EXPECT_TRUE(Screenshot(popupWindow, "popup"));
  popup.Hide();
  ASSERT_TRUE(WaitFor([&] { return !Viewable(popupWindow); }));

  testing::FakeBatchService batch;
  ImageBatchWindow batchWindow(windows_, c_.cfg, *html, c_.service, batch, c_.clip, &popup, c_.log);
  ASSERT_TRUE(batchWindow.Start().ok());
  updater::Service updater({});
  MainWindowDeps deps;
  deps.Config = c_.cfg;
  deps.ConfigPath = "/nonexistent/config.json";
  deps.Version = "0.4.3.14";
  deps.HTML = *html;
  deps.Service = &c_.service;
  deps.Clipboard = &c_.clip;
  deps.QuickPopup = &popup;
  deps.Updater = &updater;
  deps.Logger = &c_.log;
  deps.OpenBatchWindow = [&] { return batchWindow.Open(); };
  MainWindow main(windows_, std::move(deps));
  main.Open();
  const platform::WindowHandle mainWindow = windows_.WaitForCall("Quorvanta", "GetInitialView");
  ASSERT_NE(mainWindow, 0U) << "the main page did not load";
  EXPECT_EQ(Title(mainWindow), "Quorvanta");
  ASSERT_TRUE(WaitFor([&] { return Viewable(mainWindow); }));
  EXPECT_TRUE(Centred(mainWindow));
  EXPECT_TRUE(ShowsTheProgramIcon(mainWindow));
  EXPECT_TRUE(Screenshot(mainWindow, "main"));

  // The title bar moves the window; the bottom-right edge resizes it.
  Geometry before = WindowGeometry(mainWindow);
  DragFrom(windows_, "Quorvanta", before.x + 60, before.y + 20, -40, -30, "WindowDrag");
  ASSERT_TRUE(WaitFor([&] {
    Geometry g = WindowGeometry(mainWindow);
    return g.x != before.x || g.y != before.y;
  })) << "the window did not move";
  Geometry moved = WindowGeometry(mainWindow);
  EXPECT_EQ(moved.width, before.width);
  DragFrom(windows_, "Quorvanta", moved.x + moved.width - 2, moved.y + moved.height - 2, 50, 40,
           "WindowResize");
  ASSERT_TRUE(WaitFor([&] { return WindowGeometry(mainWindow).width > moved.width; }))
      << "the window did not grow";

  // Opening the settings while the page runs sends the view event: the settings view loads.
  main.OpenSettings();
  EXPECT_NE(windows_.WaitForCall("Quorvanta", "GetSettingsConfig"), 0U);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // for the picture only
  EXPECT_TRUE(Screenshot(mainWindow, "main-settings"));

  // The main page's launcher opens the Batch Images window with its page.
  auto mainView = windows_.View("Quorvanta");
  mainView->Dispatch([mainView] { mainView->Evaluate("OpenImageBatchWindow();"); });
  const platform::WindowHandle batchHandle =
      windows_.WaitForCall("Batch Image Translation", "GetWindowMode");
  ASSERT_NE(batchHandle, 0U) << "the Batch Images page did not load";
  ASSERT_TRUE(WaitFor([&] { return Viewable(batchHandle); }));
  // Made hidden at start-up, it opens in the middle of the screen.
  EXPECT_TRUE(WaitFor([&] { return Centred(batchHandle); }))
      << WindowGeometry(batchHandle).x << "," << WindowGeometry(batchHandle).y;
  EXPECT_EQ(Title(batchHandle), "Batch Image Translation");
  EXPECT_TRUE(ShowsTheProgramIcon(batchHandle));
  EXPECT_TRUE(Screenshot(batchHandle, "batch"));

  main.Shutdown();
  batchWindow.Close();
  popup.Close();
  EXPECT_FALSE(Viewable(mainWindow));
  EXPECT_FALSE(Viewable(batchHandle));
}

// Quit while the Batch Images page's file dialog is open: the dialog holds the window's thread
// until it answers, so the window's close ends it (it answers "cancelled") rather than waiting
// for the user.
TEST_F(ProgramWindowsTest, ClosingTheBatchWindowEndsItsOpenFileDialog) {
  auto html = webassets::HTML();
  ASSERT_TRUE(html.ok()) << html.error().Message();
  testing::FakeBatchService batch;
  ImageBatchWindow batchWindow(windows_, c_.cfg, *html, c_.service, batch, c_.clip, nullptr,
                               c_.log);
  ASSERT_TRUE(batchWindow.Start().ok());
  const platform::WindowHandle batchHandle =
      windows_.WaitForCall("Batch Image Translation", "GetWindowMode");
  ASSERT_NE(batchHandle, 0U) << "the Batch Images page did not load";
  ASSERT_TRUE(batchWindow.Open().ok());
  auto view = windows_.View("Batch Image Translation");
  view->Dispatch([view] { view->Evaluate("SelectBatchImageFiles();"); });
  std::string dialog;
  ASSERT_TRUE(WaitFor([&] {
    dialog = Sh("xdotool search --onlyvisible --name '^Select images$' 2>/dev/null | head -1");
    return !dialog.empty();
  })) << "the file dialog did not open";
  auto closed = std::async(std::launch::async, [&] { batchWindow.Close(); });
  // 10 s only tell a close from a wait for the user.
  const bool ended = closed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) {
    Sh("xdotool windowfocus --sync " + dialog + " key Escape");
  }
  closed.wait();
  EXPECT_TRUE(ended) << "the close waited for the dialog";
  EXPECT_EQ(Sh("xdotool search --onlyvisible --name '^Select images$' 2>/dev/null"), "");
}

// Another program's window has the focus, as the origin of a quick translation does.
TEST_F(ProgramWindowsTest, ThePopupTakesTheFocusForAPressButNotWithABusyError) {
  auto html = webassets::HTML();
  ASSERT_TRUE(html.ok()) << html.error().Message();
  Popup popup(windows_, c_.cfg, *html, c_.service, c_.clip, c_.log);
  ASSERT_TRUE(popup.Start().ok());
  const platform::WindowHandle popupWindow =
      windows_.WaitForCall("Quick Translation", "GetPopupState");
  ASSERT_NE(popupWindow, 0U) << "the popup page did not load";
  Child origin({"xmessage", "-name", "qv-origin", "-geometry", "+700+500", "origin"}, {});
  platform::WindowHandle originWindow = 0;
  ASSERT_TRUE(WaitFor([&] {
    const std::string id = Sh("xdotool search --onlyvisible --classname qv-origin | head -n 1");
    originWindow = id.empty() ? 0 : std::stoul(id);
    return originWindow != 0;
  }));
  auto activateOrigin = [&] {
    Sh("xdotool windowactivate --sync " + std::to_string(originWindow));
    return WaitFor([&] { return ActiveWindow() == originWindow; });
  };
  ASSERT_TRUE(activateOrigin());
  Sh("xdotool mousemove 200 150");

  // A second replace press while the first pastes into the origin: the error is shown, in
  // front and in its place, and the origin keeps the focus.
  const app::PopupState busy{"", "", "", "", false, "hotkey replacement is already in progress"};
  popup.Show(busy, {PressTime(), false});
  ASSERT_TRUE(WaitFor([&] { return Viewable(popupWindow); }));
  ASSERT_TRUE(WaitFor([&] {
    Geometry g = WindowGeometry(popupWindow);
    return g.x == 216 && g.y == 170;
  }));
  EXPECT_TRUE(WaitFor([&] { return Capture(popupWindow, "popup-busy") > 1; }))
      << "the error is not in front";
  EXPECT_EQ(ActiveWindow(), originWindow);

  // A show for a hotkey press takes the focus with the press's time.
  popup.Hide();
  ASSERT_TRUE(WaitFor([&] { return !Viewable(popupWindow); }));
  ASSERT_TRUE(activateOrigin());
  popup.Show({"ru", "en", "ru", "Привет, мир", false, ""}, {PressTime(), true});
  EXPECT_TRUE(WaitFor([&] { return ActiveWindow() == popupWindow; }))
      << "the popup did not take the focus";
  popup.Close();
}

// The controller shows and updates the popup while holding its own lock, which the GTK thread's
// work may wait for: neither may wait for the GTK thread.
TEST_F(ProgramWindowsTest, ShowsAndPushedStatesNeverWaitForTheGtkThread) {
  auto html = webassets::HTML();
  ASSERT_TRUE(html.ok()) << html.error().Message();
  Popup popup(windows_, c_.cfg, *html, c_.service, c_.clip, c_.log);
  ASSERT_TRUE(popup.Start().ok());
  const platform::WindowHandle popupWindow =
      windows_.WaitForCall("Quick Translation", "GetPopupState");
  ASSERT_NE(popupWindow, 0U) << "the popup page did not load";

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  ASSERT_TRUE(platform::linux_x11::GtkThread::Post([&held, released] {
    held = true;
    released.wait();
  }));
  ASSERT_TRUE(WaitFor([&] { return held.load(); }));
  const app::PopupState loading{"ru", "en", "ru", "", true, ""};
  const app::PopupState done{"ru", "en", "ru", "Привет, мир", false, ""};
  auto calls = std::async(std::launch::async, [&] {
    popup.Show(loading, {PressTime(), true});
    popup.Update(done);
  });
  const bool returned = calls.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  calls.wait();
  EXPECT_TRUE(returned) << "Show or Update waited for the GTK thread";
  // Once the GTK thread runs again the popup is shown with the latest state.
  ASSERT_TRUE(WaitFor([&] { return Viewable(popupWindow); }));
  EXPECT_EQ(popup.State(), done);
  popup.Close();
}

TEST_F(ProgramWindowsTest, StartupWindowIsReadyWhileHiddenAndClosesByTheUser) {
  std::atomic<int> userCloses{0};
  StartupWindow startup(
      windows_, [&] { ++userCloses; }, c_.log);
  // The page reports ready after two animation frames although its window starts hidden.
  ASSERT_TRUE(startup.Start().ok());
  auto view = windows_.View("Quorvanta");
  ASSERT_NE(view, nullptr);
  const platform::WindowHandle window = view->Handle();
  ASSERT_TRUE(WaitFor([&] { return Viewable(window); }));
  EXPECT_EQ(Title(window), "Quorvanta");
  Geometry g = WindowGeometry(window);
  EXPECT_EQ(g.width, 420);
  EXPECT_EQ(g.height, 190);
  EXPECT_TRUE(WaitFor([&] { return Centred(window); })) << g.x << "," << g.y;
  EXPECT_TRUE(ShowsTheProgramIcon(window));
  EXPECT_TRUE(Screenshot(window, "startup"));
  // Alt+F4 is the user's close.
  Sh("xdotool windowactivate --sync " + std::to_string(window) + " key alt+F4");
  ASSERT_TRUE(WaitFor([&] { return userCloses == 1; }));
  EXPECT_TRUE(startup.WasClosedByUser());
  startup.Close();
  EXPECT_FALSE(Viewable(window));
  EXPECT_EQ(userCloses, 1);
}

}  // namespace
}  // namespace quorvanta::window
