#include "platform/linux/x11_errors.h"

#include <X11/Xlib.h>
// Xlibint.h declares the hooks of Xlib's extension interface: a per-connection routine that
// sees each error before the process-wide handler, and one called when a connection closes.
#include <X11/Xlibint.h>
#include <gdk/gdkx.h>
#undef Status
#undef min
#undef max

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <vector>

#include "base/format.h"

namespace quorvanta::platform::linux_x11 {

namespace {

// The traps set on each connection of ours, innermost last.
struct Registry {
  std::mutex mu;
  std::map<Display*, std::vector<ErrorTrap::State*>> traps;
};

Registry& registry() {
  static auto* r = new Registry();  // never destroyed: connections may close during exit
  return *r;
}

// Called by Xlib with the connection locked: no Xlib call may happen here. Returning False
// keeps the error from the process-wide handler.
Bool OnError(Display* display, XErrorEvent* error, xError* /*wire*/) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.traps.find(display);
  if (it != r.traps.end()) {
    for (ErrorTrap::State* trap : it->second) {
      if (trap->code == 0 && error->serial >= trap->start) {
        trap->code = error->error_code;
      }
    }
  }
  return False;
}

int OnClose(Display* display, XExtCodes* /*codes*/) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.traps.erase(display);
  return 0;
}

// Routes every error of the connection to OnError, and forgets it when it closes.
void Hook(Display* display) {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    if (!r.traps.emplace(display, std::vector<ErrorTrap::State*>{}).second) {
      return;
    }
  }
  for (int code = 1; code < 256; ++code) {
    XESetWireToError(display, code, OnError);
  }
  XExtCodes* codes = XAddExtension(display);
  if (codes != nullptr) {
    XESetCloseDisplay(display, codes->extension, OnClose);
  }
}

bool Hooked(Display* display) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.traps.count(display) != 0;
}

}  // namespace

base::Result<Display*> OpenDisplay(const char* name) {
  // The program turned Xlib's locking on first thing (InitializePlatform); this covers the tests
  // that open connections without it.
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
  Display* display = XOpenDisplay(name);
  if (display == nullptr) {
    return base::Error::Format("cannot open X display {}",
                               base::Quote(name != nullptr ? name : XDisplayName(nullptr)));
  }
  Hook(display);
  return display;
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
  if (!Hooked(display)) {
    GdkDisplay* gdk = gdk_x11_lookup_xdisplay(display);
    if (gdk != nullptr) {
      gdkDisplay_ = gdk;
      gdk_x11_display_error_trap_push(gdk);
      return;
    }
    Hook(display);  // a connection someone else opened
  }
  state_.start = NextRequest(display);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.traps[display].push_back(&state_);
}

ErrorTrap::~ErrorTrap() {
  if (gdkDisplay_ != nullptr) {
    gdk_x11_display_error_trap_pop_ignored(static_cast<GdkDisplay*>(gdkDisplay_));
    return;
  }
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.traps.find(display_);
  if (it != r.traps.end()) {
    auto& traps = it->second;
    traps.erase(std::remove(traps.begin(), traps.end(), &state_), traps.end());
  }
}

unsigned char ErrorTrap::Code() {
  if (gdkDisplay_ != nullptr) {
    auto* gdk = static_cast<GdkDisplay*>(gdkDisplay_);
    // Popping reports the errors so far; the trap is pushed again until this one goes.
    int code = gdk_x11_display_error_trap_pop(gdk);
    gdk_x11_display_error_trap_push(gdk);
    if (state_.code == 0) {
      state_.code = static_cast<unsigned char>(code);
    }
    return state_.code;
  }
  XSync(display_, False);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return state_.code;
}

std::string ErrorTrap::Text() {
  std::array<char, 256> buf{};
  XGetErrorText(display_, Code(), buf.data(), static_cast<int>(buf.size()));
  return buf.data();
}

}  // namespace quorvanta::platform::linux_x11
