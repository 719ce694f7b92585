// Test helpers for the X11 desktop: child processes that end with their test, and Xvfb on a
// free display with openbox as the window manager.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib defines macros (None, Status) that other headers use as names.
#include <X11/Xlib.h>

extern char** environ;

namespace quorvanta::platform::linux_x11::testing {

// Every window below the root of the display, depth first.
inline std::vector<Window> WindowTree(Display* d) {
  std::vector<Window> all;
  std::vector<Window> todo = {DefaultRootWindow(d)};
  while (!todo.empty()) {
    const Window w = todo.back();
    todo.pop_back();
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n) == 0) {
      continue;
    }
    for (unsigned int i = 0; i < n; ++i) {
      all.push_back(children[i]);
      todo.push_back(children[i]);
    }
    if (children != nullptr) {
      XFree(children);
    }
  }
  return all;
}

// Polls a condition with a bound generous enough for a loaded machine running every test at once.
inline bool WaitFor(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The program's full path from $PATH (or the name itself when it holds a slash).
inline std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return name;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t begin = 0;
  while (begin <= dirs.size()) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) {
      end = dirs.size();
    }
    std::string candidate = dirs.substr(begin, end - begin) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    begin = end + 1;
  }
  return name;
}

// A child process whose standard output is collected line by line. It is ended when the object
// goes, and killed by the kernel should this test process die first, so that no server or window
// outlives its test.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    std::string program = FindProgram(argv[0]);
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
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) {
        _exit(127);
      }
      dup2(out[1], 1);
      execve(program.c_str(), args.data(), envp.data());
      _exit(127);
    }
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
    if (reader_.joinable()) {
      reader_.join();
    }
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] bool Running() const { return pid_ > 0; }
  [[nodiscard]] pid_t Pid() const { return pid_; }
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
  // Whether any line equals this one.
  bool Printed(const std::string& line) {
    for (const auto& l : Lines()) {
      if (l == line) {
        return true;
      }
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Xvfb on a free display number, with openbox so that active-window hints exist (or without a
// window manager).
class XServer {
 public:
  explicit XServer(bool windowManager = true) {
    int fds[2];
    if (pipe(fds) != 0) {
      return;
    }
    std::string fd = std::to_string(fds[1]);
    // No reset when the last client leaves: a server that resets refuses the connections that
    // come meanwhile, and without a window manager a test's own connection is often the last.
    xvfb_ = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", fd, "-screen", "0", "1024x768x24",
                                 "-nolisten", "tcp", "-noreset"},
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
    if (windowManager) {
      openbox_ = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"}, env_);
    }
  }
  [[nodiscard]] const std::string& Display() const { return display_; }
  // Waits until the window manager announces itself on the root window.
  bool WaitForWindowManager() {
    ::Display* d = XOpenDisplay(display_.c_str());
    if (d == nullptr) {
      return false;
    }
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    bool found = WaitFor([&] {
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

}  // namespace quorvanta::platform::linux_x11::testing
