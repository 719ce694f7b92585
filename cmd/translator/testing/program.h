// Test helpers for the built program: the screen as another X client sees it, the process
// table, and one run of the program from a program folder.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/files.h"
#include "imaging/image.h"

// Last: Xlib defines macros (None, Status) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/linux/testing/screen.h"
#include "platform/linux/testing/xserver.h"

namespace quorvanta::translator::testing {

// Polls a condition for up to two minutes by default: the program starts a model server and web
// processes, which take long on a machine that runs every test at once.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::steady_clock::duration limit = std::chrono::minutes(2)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

using platform::linux_x11::testing::Geometry;

// The title of the program's tray icon window.
inline constexpr const char* kTrayTitle = "Quorvanta Tray";

// The screen as another client sees it, and what the program's tests read off it.
class Screen : public platform::linux_x11::testing::Screen {
 public:
  // Windows come and go while they are looked at: errors about vanished windows are ignored.
  explicit Screen(const std::string& display) : platform::linux_x11::testing::Screen(display) {
    XSetErrorHandler([](Display* /*d*/, XErrorEvent* /*e*/) { return 0; });
  }

  std::optional<Geometry> TrayIcon() {
    return platform::linux_x11::testing::Screen::TrayIcon(kTrayTitle);
  }
  std::optional<Geometry> SettledTrayIcon() {
    return platform::linux_x11::testing::Screen::SettledTrayIcon(kTrayTitle);
  }

  // Whether the window manager keeps the window minimized (its WM_STATE is IconicState).
  bool Iconic(Window w) {
    const Atom state = XInternAtom(d_, "WM_STATE", False);
    return FirstValue(w, state, state) == static_cast<unsigned long>(IconicState);
  }

  // The window's content as another client reads it from the X server (opaque).
  imaging::RGBAImage Capture(Window w) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d_, w, &a) == 0) {
      return {};
    }
    XImage* image = XGetImage(d_, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (image == nullptr) {
      return {};
    }
    imaging::RGBAImage picture = imaging::RGBAImage::New(a.width, a.height);
    for (int y = 0; y < a.height; ++y) {
      for (int x = 0; x < a.width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        uint8_t* out = picture.At(x, y);
        out[0] = static_cast<uint8_t>((pixel & image->red_mask) * 255 / image->red_mask);
        out[1] = static_cast<uint8_t>((pixel & image->green_mask) * 255 / image->green_mask);
        out[2] = static_cast<uint8_t>((pixel & image->blue_mask) * 255 / image->blue_mask);
        out[3] = 255;
      }
    }
    XDestroyImage(image);
    return picture;
  }

  // The window's pixel at this place, as the X server holds it.
  unsigned long Pixel(Window w, int x, int y) {
    XImage* image = XGetImage(d_, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) {
      return 0;
    }
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return pixel;
  }

  // Whether the window's pixel at this place is light: every colour above the middle.
  bool Light(Window w, int x, int y) {
    const unsigned long pixel = Pixel(w, x, y);
    return ((pixel >> 16) & 0xff) > 0x90 && ((pixel >> 8) & 0xff) > 0x90 && (pixel & 0xff) > 0x90;
  }

  // The window that owns the selection of this name, None when there is no owner.
  Window SelectionOwner(const char* selection) {
    return XGetSelectionOwner(d_, XInternAtom(d_, selection, False));
  }

  // Whether another client can take this key combination: false when the program holds it.
  bool CanGrab(unsigned int modifiers, const char* key) {
    static bool refused = false;
    refused = false;
    XErrorHandler previous = XSetErrorHandler([](Display* /*d*/, XErrorEvent* e) {
      refused = refused || e->error_code == BadAccess;
      return 0;
    });
    const KeyCode code = XKeysymToKeycode(d_, XStringToKeysym(key));
    XGrabKey(d_, code, modifiers, DefaultRootWindow(d_), False, GrabModeAsync, GrabModeAsync);
    XSync(d_, False);
    if (!refused) {
      XUngrabKey(d_, code, modifiers, DefaultRootWindow(d_));
      XSync(d_, False);
    }
    XSetErrorHandler(previous);
    return !refused;
  }
};

// The processes whose parent is this one.
inline std::set<pid_t> ChildrenOf(pid_t parent) {
  std::set<pid_t> children;
  DIR* proc = opendir("/proc");
  while (dirent* e = proc != nullptr ? readdir(proc) : nullptr) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) {
      continue;
    }
    const std::string text = base::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = text.rfind(')');
    if (end == std::string::npos) {
      continue;
    }
    std::istringstream rest(text.substr(end + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) {
      children.insert(pid);
    }
  }
  if (proc != nullptr) {
    closedir(proc);
  }
  return children;
}

// The processes below this one, at any depth.
inline std::set<pid_t> DescendantsOf(pid_t parent) {
  std::set<pid_t> all;
  std::vector<pid_t> todo = {parent};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    for (pid_t child : ChildrenOf(pid)) {
      if (all.insert(child).second) {
        todo.push_back(child);
      }
    }
  }
  return all;
}

// Whether the process still runs (a zombie does not).
inline bool Alive(pid_t pid) {
  const std::string text = base::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z';
}

inline std::string ProcessName(pid_t pid) {
  std::string name = base::testing::ReadFile("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') {
    name.pop_back();
  }
  return name;
}

// A process's arguments (without the program) or its environment, from the process table.
inline std::vector<std::string> ProcessStrings(pid_t pid, const char* table) {
  std::vector<std::string> items;
  std::istringstream in(base::testing::ReadFile("/proc/" + std::to_string(pid) + "/" + table));
  for (std::string item; std::getline(in, item, '\0');) {
    items.push_back(item);
  }
  return items;
}

// The running processes of this executable.
inline std::set<pid_t> ProcessesOf(const std::filesystem::path& exe) {
  std::set<pid_t> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const pid_t pid = std::atoi(e.path().filename().c_str());
    std::error_code ec;
    if (pid > 0 && std::filesystem::read_symlink(e.path() / "exe", ec) == exe && Alive(pid)) {
      found.insert(pid);
    }
  }
  return found;
}

// One run of the program from the folder; its standard error goes to a file of its own.
class Program {
 public:
  Program(const std::filesystem::path& dir, const std::vector<std::string>& env,
          const std::string& name, const std::vector<std::string>& args = {})
      : err_(dir / (name + ".stderr")) {
    const std::string exe = (dir / "quorvanta").string();
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envStrings = env;
    for (char** e = environ; *e != nullptr; ++e) {
      envStrings.emplace_back(*e);
    }
    // Made before the fork: only async-signal-safe calls between fork and exec.
    std::vector<char*> a;
    a.reserve(argv.size() + 1);
    for (auto& s : argv) {
      a.push_back(s.data());
    }
    a.push_back(nullptr);
    std::vector<char*> e;
    e.reserve(envStrings.size() + 1);
    for (auto& s : envStrings) {
      e.push_back(s.data());
    }
    e.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, STDERR_FILENO);
      execve(exe.c_str(), a.data(), e.data());
      _exit(127);
    }
  }
  ~Program() {
    if (status_ == std::nullopt && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  [[nodiscard]] pid_t Pid() const { return pid_; }
  // Whether it has ended; its exit status (-1 for a signal) is then Status.
  bool Ended() {
    if (!status_) {
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      }
    }
    return status_.has_value();
  }
  std::optional<int> WaitForExit() {
    WaitFor([&] { return Ended(); });
    return status_;
  }
  void Kill() {
    kill(pid_, SIGKILL);
    WaitForExit();
  }
  [[nodiscard]] std::string Err() const { return base::testing::ReadFile(err_); }

 private:
  std::filesystem::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace quorvanta::translator::testing
