// The screen as another X client sees it: shown windows by title, the tray icon as a tray host
// embedded it, popup menus, and whether a window has drawn anything.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Last: Xlib defines macros (None, Status) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/linux/testing/xserver.h"

namespace quorvanta::platform::linux_x11::testing {

struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool operator==(const Geometry&) const = default;
};

class Screen {
 public:
  explicit Screen(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Screen() {
    if (d_ != nullptr) {
      XCloseDisplay(d_);
    }
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  [[nodiscard]] bool Open() const { return d_ != nullptr; }

  // Whether a tray host owns the system-tray selection of screen 0.
  bool TrayHostRunning() {
    return XGetSelectionOwner(d_, XInternAtom(d_, "_NET_SYSTEM_TRAY_S0", False)) != 0;
  }

  // A shown window of this title (UTF-8), if any.
  std::optional<Window> Shown(std::string_view title) {
    for (Window w : Windows()) {
      if (Viewable(w) && Title(w) == title) {
        return w;
      }
    }
    return std::nullopt;
  }

  // Every shown window of this title.
  std::vector<Window> AllShown(std::string_view title) {
    std::vector<Window> found;
    for (Window w : Windows()) {
      if (Viewable(w) && Title(w) == title) {
        found.push_back(w);
      }
    }
    return found;
  }

  // Whether any window of this title exists, shown or not.
  bool Exists(std::string_view title) {
    for (Window w : Windows()) {
      if (Title(w) == title) {
        return true;
      }
    }
    return false;
  }

  // The icon window of this title as a tray host embedded and shows it.
  std::optional<Geometry> TrayIcon(std::string_view title) {
    for (Window w : Windows()) {
      if (Viewable(w) && Title(w) == title && Parent(w) != DefaultRootWindow(d_)) {
        return GeometryOf(w);
      }
    }
    return std::nullopt;
  }

  // The embedded icon once the host has laid it out (the same place on two looks a moment
  // apart) and it has drawn itself. A click at the moment the host maps the icon is lost between
  // the two, and a user only clicks an icon that is there to see.
  std::optional<Geometry> SettledTrayIcon(std::string_view title) {
    const std::optional<Geometry> before = TrayIcon(title);
    if (!before) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::optional<Geometry> now = TrayIcon(title);
    const std::optional<Window> icon = Shown(title);
    if (now != before || !icon || !Painted(*icon)) {
      return std::nullopt;
    }
    return now;
  }

  // The popup menu on the screen, if one is shown.
  std::optional<Geometry> PopupMenu() {
    const Atom type = XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False);
    const Atom menu = XInternAtom(d_, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
    for (Window w : Windows()) {
      if (Viewable(w) && AtomProperty(w, type) == menu) {
        return GeometryOf(w);
      }
    }
    return std::nullopt;
  }

  // Whether a shown window of this title has content: more than one colour in it.
  bool Painted(std::string_view title) {
    const std::optional<Window> w = Shown(title);
    return w && Painted(*w);
  }
  bool Painted(Window w) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d_, w, &a) == 0) {
      return false;
    }
    XImage* image = XGetImage(d_, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (image == nullptr) {
      return false;
    }
    const unsigned long first = XGetPixel(image, 0, 0);
    bool varied = false;
    for (int y = 0; y < a.height && !varied; y += 4) {
      for (int x = 0; x < a.width && !varied; x += 4) {
        varied = XGetPixel(image, x, y) != first;
      }
    }
    XDestroyImage(image);
    return varied;
  }

  // Where on the screen the window has drawn something on its background (the colour of its
  // bottom-right pixel), once that stays the same on two looks a moment apart: a tray bar's
  // icons, laid out and drawn.
  std::optional<Geometry> SettledDrawing(Window w) {
    const std::optional<Geometry> before = Drawing(w);
    if (!before) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::optional<Geometry> now = Drawing(w);
    return now == before ? now : std::nullopt;
  }
  std::optional<Geometry> Drawing(Window w) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d_, w, &a) == 0 || a.map_state != IsViewable) {
      return std::nullopt;
    }
    XImage* image = XGetImage(d_, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (image == nullptr) {
      return std::nullopt;
    }
    const unsigned long background = XGetPixel(image, a.width - 1, a.height - 1);
    int left = a.width;
    int top = a.height;
    int right = -1;
    int bottom = -1;
    for (int y = 0; y < a.height; ++y) {
      for (int x = 0; x < a.width; ++x) {
        if (XGetPixel(image, x, y) != background) {
          left = std::min(left, x);
          right = std::max(right, x);
          top = std::min(top, y);
          bottom = std::max(bottom, y);
        }
      }
    }
    XDestroyImage(image);
    if (right < 0) {
      return std::nullopt;
    }
    const Geometry at = GeometryOf(w);
    return Geometry{at.x + left, at.y + top, right - left + 1, bottom - top + 1};
  }

  // Whether no client holds the keyboard or the pointer grabbed (a popup menu does while it is
  // up, and until its program has let go of it after a choice): the keys and clicks of
  // xdotool then reach the window manager and the window under the pointer, as a user's do.
  bool InputFree() {
    const Window root = DefaultRootWindow(d_);
    const bool keyboard =
        XGrabKeyboard(d_, root, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    if (keyboard) {
      XUngrabKeyboard(d_, CurrentTime);
    }
    const bool pointer = XGrabPointer(d_, root, False, 0, GrabModeAsync, GrabModeAsync, None, None,
                                      CurrentTime) == GrabSuccess;
    if (pointer) {
      XUngrabPointer(d_, CurrentTime);
    }
    XSync(d_, False);
    return keyboard && pointer;
  }

  // The window the window manager names active (_NET_ACTIVE_WINDOW), 0 for none.
  Window ActiveWindow() {
    const std::optional<unsigned long> active =
        FirstValue(DefaultRootWindow(d_), XInternAtom(d_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW);
    return active ? static_cast<Window>(*active) : 0;
  }

  // Where the window is on the screen, and its size.
  Geometry GeometryOf(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(d_, w, &a);
    Window child = 0;
    int x = 0;
    int y = 0;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
  }
  // Whether the window sits in the middle of the screen (Xvfb's one monitor is the primary).
  bool Centred(Window w) {
    const Geometry g = GeometryOf(w);
    const int screen = DefaultScreen(d_);
    return g.x == (DisplayWidth(d_, screen) - g.width) / 2 &&
           g.y == (DisplayHeight(d_, screen) - g.height) / 2;
  }

 protected:
  std::vector<Window> Windows() { return WindowTree(d_); }
  bool Viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d_, w, &a) != 0 && a.map_state == IsViewable;
  }
  std::string Property(Window w, Atom name, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long rest = 0;
    unsigned char* data = nullptr;
    std::string value;
    if (XGetWindowProperty(d_, w, name, 0, 1024, False, type, &actual, &format, &count, &rest,
                           &data) == Success &&
        data != nullptr) {
      if (format == 8) {
        value.assign(reinterpret_cast<const char*>(data), count);
      }
      XFree(data);
    }
    return value;
  }
  std::optional<Atom> AtomProperty(Window w, Atom name) {
    const std::optional<unsigned long> value = FirstValue(w, name, XA_ATOM);
    return value ? std::optional<Atom>(static_cast<Atom>(*value)) : std::nullopt;
  }
  // The first value of a property of 32-bit values of this type, if the window has one.
  std::optional<unsigned long> FirstValue(Window w, Atom name, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long rest = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(d_, w, name, 0, 1, False, type, &actual, &format, &count, &rest,
                           &data) == Success &&
        data != nullptr) {
      if (format == 32 && count == 1) {
        value = *reinterpret_cast<unsigned long*>(data);
      }
      XFree(data);
    }
    return value;
  }
  std::string Title(Window w) {
    std::string title =
        Property(w, XInternAtom(d_, "_NET_WM_NAME", False), XInternAtom(d_, "UTF8_STRING", False));
    return title.empty() ? Property(w, XA_WM_NAME, XA_STRING) : title;
  }
  Window Parent(Window w) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d_, w, &root, &parent, &children, &n) != 0 && children != nullptr) {
      XFree(children);
    }
    return parent;
  }

  Display* d_;
};

}  // namespace quorvanta::platform::linux_x11::testing
