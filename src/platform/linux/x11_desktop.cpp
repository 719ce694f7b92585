/*
 * Finds and activates windows, tells which client and process made them, reads and fakes key
 * presses, and waits for global hotkeys. Connect checks the server's extensions, opens the
 * clipboard, and gives both the display and the clipboard to Impl. Impl's window and key methods
 * take turns on that one connection under a mutex, while clipboard calls go straight to the
 * clipboard object without it. Open builds a hotkey source on a further connection, where Register
 * grabs combinations and Next blocks until one is pressed or PostQuit wakes it.
 */
#include "platform/linux/x11_desktop.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
// Xlib names its status type with a macro that would shadow base::Status.
#undef Status

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "platform/linux/key_repeat.h"
#include "platform/linux/x11_client.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_errors.h"

namespace quorvanta::platform::linux_x11 {

namespace {

// The key symbols that stand for a virtual key (either side for modifiers).
std::vector<KeySym> KeySyms(uint32_t vk) {
  // Order matters within a list: KeyCodeOf takes the front symbol, so the left key is the one that
  // gets faked or grabbed, while KeyDown tries both sides.
  switch (vk) {
    case kVkControl:
      return {XK_Control_L, XK_Control_R};
    case kVkShift:
      return {XK_Shift_L, XK_Shift_R};
    case kVkMenu:
      return {XK_Alt_L, XK_Alt_R};
    case kVkLWin:
      return {XK_Super_L};
    case kVkRWin:
      return {XK_Super_R};
    case kVkSpace:
      return {XK_space};
    case kVkEnter:
      return {XK_Return};
    case kVkTab:
      return {XK_Tab};
    case kVkEscape:
      return {XK_Escape};
    default:
      break;
  }
  // Letters map to the unshifted symbol: 'C' is 'A' + 2, so it gives XK_a + 2, which is XK_c.
  // Shift is a key of its own and has to be sent or grabbed separately.
  if (vk >= 'A' && vk <= 'Z') {
    return {static_cast<KeySym>(XK_a + (vk - 'A'))};
  }
  if (vk >= '0' && vk <= '9') {
    return {static_cast<KeySym>(XK_0 + (vk - '0'))};
  }
  if (vk >= kVkF1 && vk < kVkF1 + 12) {
    return {static_cast<KeySym>(XK_F1 + (vk - kVkF1))};
  }
  // An empty list marks a key this table does not cover; KeyCodeOf turns it into 0, and KeyDown
  // then reports the key as up.
  return {};
}

// Returns 0 both for a virtual key without a symbol and for a symbol the current keyboard layout
// lacks. Callers must test for 0 before they grab or send.
KeyCode KeyCodeOf(Display* display, uint32_t vk) {
  auto syms = KeySyms(vk);
  return syms.empty() ? 0 : XKeysymToKeycode(display, syms.front());
}

// --- Hotkeys -----------------------------------------------------------------------------------

class X11HotkeySource final : public HotkeySource {
 public:
  // Takes ownership of the display and of both pipe ends; the destructor closes them. wake[0] is
  // the end Next polls, wake[1] the end PostQuit writes.
  X11HotkeySource(Display* display, std::array<int, 2> wake)
      : display_(display), root_(DefaultRootWindow(display)), wake_(wake) {
    // Held keys then repeat their presses alone; where the server cannot, the repeat filter
    // still tells repeats apart.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);
  }
  ~X11HotkeySource() override {
    for (const auto& reg : registered_) {
      Ungrab(reg);
    }
    XCloseDisplay(display_);
    close(wake_[0]);
    close(wake_[1]);
  }
  X11HotkeySource(const X11HotkeySource&) = delete;
  X11HotkeySource& operator=(const X11HotkeySource&) = delete;

  base::Status Register(int id, uint32_t modifiers, uint32_t virtualKey) override {
    Registration reg{id, 0, KeyCodeOf(display_, virtualKey)};
    if (reg.code == 0) {
      return base::Error("the key has no key code on this keyboard");
    }
    // Modifier bits 1, 2, 4 and 8 become Mod1, Control, Shift and Mod4. For example, 6 (2 + 4)
    // gives ControlMask | ShiftMask, which is 4 | 1 = 5.
    if ((modifiers & 1) != 0) {
      reg.mask |= Mod1Mask;
    }
    if ((modifiers & 2) != 0) {
      reg.mask |= ControlMask;
    }
    if ((modifiers & 4) != 0) {
      reg.mask |= ShiftMask;
    }
    if ((modifiers & 8) != 0) {
      reg.mask |= Mod4Mask;
    }
    ErrorTrap trap(display_);
    // A key grab matches the modifier state exactly, so one combination takes four grabs. With
    // mask 5, Lock being 2 and Mod2 being 16, these are 5, 7, 21 and 23.
    for (unsigned extra : kLockVariants) {
      XGrabKey(display_, reg.code, reg.mask | extra, root_, False, GrabModeAsync, GrabModeAsync);
    }
    // Another client may already hold some of the four variants. Ungrabbing the whole set gives
    // back those that did succeed, so a failed registration leaves nothing behind; ungrabbing one
    // that was never obtained does nothing.
    if (trap.Failed()) {
      std::string reason = trap.Text();
      Ungrab(reg);
      // Xlib buffers requests, so without this the ungrabs could sit unsent until the connection
      // is next used.
      XSync(display_, False);
      return base::Error(reason);
    }
    registered_.push_back(reg);
    return base::Ok();
  }

  // Drops the first registration with this id and returns at once, since erase invalidates the
  // iterator. An unknown id is ignored.
  void Unregister(int id) override {
    for (auto it = registered_.begin(); it != registered_.end(); ++it) {
      if (it->id == id) {
        Ungrab(*it);
        XSync(display_, False);
        registered_.erase(it);
        return;
      }
    }
  }

  Event Next() override {
    while (true) {
      // Drain Xlib's own queue before sleeping: events already read from the socket sit in memory,
      // and poll would not report them. XPending also flushes buffered requests. Events that match
      // no hotkey are discarded here.
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (auto id = Match(event)) {
          return {EventKind::kHotkey, *id, static_cast<uint32_t>(event.xkey.time)};
        }
      }
      std::array<pollfd, 2> fds{pollfd{ConnectionNumber(display_), POLLIN, 0},
                                pollfd{wake_[0], POLLIN, 0}};
      // An interrupted poll is no failure: revents keep their initial zeros, so both checks below
      // fall through and the loop starts over.
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
        return {EventKind::kFailure, 0};
      }
      // The byte is left in the pipe, so the quit request sticks: later calls also end in kQuit
      // once queued hotkeys have been returned.
      if ((fds[1].revents & POLLIN) != 0) {
        return {EventKind::kQuit, 0};
      }
      if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
        return {EventKind::kFailure, 0};
      }
    }
  }

  // Touches the pipe and not the display, so it can wake a Next that is blocked in poll on another
  // thread.
  void PostQuit() override {
    char byte = 1;
    (void)!write(wake_[1], &byte, 1);
  }

 private:
  struct Registration {
    int id;
    unsigned mask;
    KeyCode code;
  };
  // Caps Lock and Num Lock must not keep a combination from firing.
  static constexpr std::array<unsigned, 4> kLockVariants = {0, LockMask, Mod2Mask,
                                                            LockMask | Mod2Mask};

  // Must cover the same lock variants as Register, or some of the grabs would outlive the
  // registration.
  void Ungrab(const Registration& reg) {
    for (unsigned extra : kLockVariants) {
      XUngrabKey(display_, reg.code, reg.mask | extra, root_);
    }
  }

  // A press of a registered combination; a held combination fires once.
  std::optional<int> Match(const XEvent& event) {
    if (event.type != KeyPress && event.type != KeyRelease) {
      return std::nullopt;
    }
    const XKeyEvent& key = event.xkey;
    // Releases yield no hotkey but must still reach the filter, which needs them to tell a new
    // press from a repeat of a held key.
    if (event.type == KeyRelease) {
      repeats_.Release(key.keycode, key.time);
      return std::nullopt;
    }
    if (!repeats_.Press(key.keycode, key.time)) {
      return std::nullopt;
    }
    // Strips Caps Lock, Num Lock and mouse button bits so that the state compares equal to the
    // stored mask: Control+Shift with Num Lock on arrives as 21 and is reduced to 5.
    unsigned state = key.state & (ControlMask | ShiftMask | Mod1Mask | Mod4Mask);
    for (const auto& reg : registered_) {
      if (reg.code == key.keycode && state == reg.mask) {
        return reg.id;
      }
    }
    return std::nullopt;
  }

  Display* display_;
  Window root_;
  std::array<int, 2> wake_;
  std::vector<Registration> registered_;
  KeyRepeatFilter repeats_;
};

// --- Desktop -----------------------------------------------------------------------------------

class Impl final : public X11Desktop {
 public:
  // Takes ownership of the display. The atoms are interned once here, and created if absent, so
  // later lookups need no further round trip for them.
  Impl(std::string name, Display* display, std::unique_ptr<X11Clipboard> clipboard)
      : name_(std::move(name)), display_(display), clipboard_(std::move(clipboard)) {
    root_ = DefaultRootWindow(display_);
    netActive_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    netPid_ = XInternAtom(display_, "_NET_WM_PID", False);
  }
  ~Impl() override {
    // Ends the clipboard explicitly before the main connection closes; as a member it would
    // otherwise be destroyed after this body.
    clipboard_.reset();
    XCloseDisplay(display_);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The window manager's active window; without a window manager that names one, the top-level
  // window that holds the keyboard focus (the one under the pointer while the focus follows it).
  WindowHandle ForegroundWindow() override {
    std::lock_guard lock(mu_);
    // A property that is present but holds 0 counts as an answer: the result is then 0, and the
    // focus is not consulted.
    if (auto active = ReadCardinal(root_, netActive_, XA_WINDOW)) {
      return *active;
    }
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    // PointerRoot is a marker and not a window id, so the pointer is queried instead. Over the
    // bare root window child is None, and the result is 0.
    if (focus == PointerRoot) {
      Window rootReturn = 0;
      Window child = 0;
      int x = 0;
      int y = 0;
      int wx = 0;
      int wy = 0;
      unsigned mask = 0;
      XQueryPointer(display_, root_, &rootReturn, &child, &x, &y, &wx, &wy, &mask);
      return child;
    }
    if (focus == None || focus == root_) {
      return 0;
    }
    // Climbs until the parent is the root. If the focus is in C, inside B, inside A, and A's
    // parent is the root, the result is A. A failed parent lookup on the way, as when a window
    // vanishes, ends in 0.
    Window top = focus;
    while (auto parent = ParentLocked(top)) {
      if (*parent == root_) {
        return top;
      }
      top = *parent;
    }
    return 0;
  }

  bool WindowExists(WindowHandle window) override {
    std::lock_guard lock(mu_);
    return ExistsLocked(window);
  }

  // A window's "thread" is the X client (the connection) that made it, told by its resource-id
  // base; its process is the one the X server sees on the client's end, or else the one the
  // window names in _NET_WM_PID (on itself or, for a child control, on an ancestor).
  WindowIdentity Identity(WindowHandle window) override {
    std::lock_guard lock(mu_);
    if (window == 0 || !ExistsLocked(window)) {
      return {};
    }
    XClient client = ClientOf(display_, window);
    WindowIdentity identity{static_cast<uint32_t>(client.Base), client.ProcessID};
    // Runs only while the process is still unknown. It starts at the window itself and moves up
    // one parent at a time, stopping before the root; if no ancestor names a process, ProcessID
    // stays 0.
    for (Window current = window; identity.ProcessID == 0 && current != 0 && current != root_;) {
      if (auto pid = ReadCardinal(current, netPid_, XA_CARDINAL)) {
        identity.ProcessID = static_cast<uint32_t>(*pid);
      }
      current = ParentLocked(current).value_or(0);
    }
    return identity;
  }

  // X11 has no focused control of a window's thread: the keyboard focus names a window, and
  // toolkits draw their controls inside one top-level window. A toolkit may also move the focus
  // between its top-level window and a window of its own inside it (GTK hands it on to a focus
  // window a moment after the window manager gave it to the top-level), so a focus anywhere
  // inside `window` is told as `window` itself; a focus elsewhere is that window.
  std::optional<WindowHandle> FocusedWindow(WindowHandle window) override {
    std::lock_guard lock(mu_);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    if (focus == None || focus == PointerRoot) {
      return window;
    }
    // Walks from the focus up towards the root, looking for `window` among the ancestors. A failed
    // lookup becomes 0 and ends the walk, so the focus itself is returned.
    for (Window current = focus; current != 0 && current != root_;
         current = ParentLocked(current).value_or(0)) {
      if (current == window) {
        return window;
      }
    }
    return focus;
  }

  bool ActivateWindow(WindowHandle window) override {
    std::lock_guard lock(mu_);
    if (!ExistsLocked(window)) {
      return false;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = netActive_;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // asked by a pager-like tool: the window manager complies
    event.xclient.data.l[1] = CurrentTime;
    ErrorTrap trap(display_);
    // The message goes to the root with the substructure masks because that is where a window
    // manager listens for such requests. True means that sending raised no X error, not that the
    // window has come to the front.
    XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    return !trap.Failed();
  }

  std::optional<WindowClass> ClassOf(WindowHandle window) override {
    std::lock_guard lock(mu_);
    if (window == 0) {
      return std::nullopt;
    }
    XClassHint hint{nullptr, nullptr};
    const bool read = XGetClassHint(display_, window, &hint) != 0;
    std::optional<WindowClass> out;
    if (read) {
      out = WindowClass{hint.res_name != nullptr ? hint.res_name : "",
                        hint.res_class != nullptr ? hint.res_class : ""};
    }
    // XGetClassHint allocates both strings for the caller to free. They are released after `out`
    // has been built from them, and either may be null.
    if (hint.res_name != nullptr) {
      XFree(hint.res_name);
    }
    if (hint.res_class != nullptr) {
      XFree(hint.res_class);
    }
    return out;
  }

  bool KeyDown(uint32_t virtualKey) override {
    std::lock_guard lock(mu_);
    std::array<char, 32> keys{};
    XQueryKeymap(display_, keys.data());
    for (KeySym sym : KeySyms(virtualKey)) {
      KeyCode code = XKeysymToKeycode(display_, sym);
      // The keymap is 256 bits, one per key code. Code 37, for example, is bit 5 of byte 4. Code 0
      // means the layout has no such key, and it is skipped.
      if (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0) {
        return true;
      }
    }
    return false;
  }

  // Keys pressed by a batch that fails part-way are released again, so that no modifier stays
  // held for the user's next keystrokes.
  SendResult SendKeyEvents(const std::vector<KeyEvent>& events) override {
    std::lock_guard lock(mu_);
    std::vector<KeyCode> held;
    int sent = 0;
    for (const KeyEvent& e : events) {
      KeyCode code = KeyCodeOf(display_, e.VirtualKey);
      if (code == 0 || XTestFakeKeyEvent(display_, code, e.Up ? False : True, CurrentTime) == 0) {
        // Undo in reverse order, so that modifiers pressed first are let go last. If Control down
        // and V down succeed and the third event fails, V and then Control are released, and the
        // result reports 2 sent; the undo releases are not counted.
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
          XTestFakeKeyEvent(display_, *it, False, CurrentTime);
        }
        XSync(display_, False);
        return {sent, base::Error::Format("no key code for virtual key {}", e.VirtualKey)};
      }
      if (e.Up) {
        held.erase(std::remove(held.begin(), held.end(), code), held.end());
      } else {
        held.push_back(code);
      }
      ++sent;
    }
    // Pushes the faked events out of Xlib's buffer and waits for the server to process them before
    // returning. Keys the batch pressed without releasing stay down.
    XSync(display_, False);
    return {sent, std::nullopt};
  }

  uint64_t SequenceNumber() override { return clipboard_->SequenceNumber(); }
  base::Result<std::optional<std::string>> ReadText(const base::Context& ctx,
                                                    base::Clock::time_point deadline) override {
    // Runs without mu_: the clipboard has its own connection, so a read that waits until its
    // deadline does not hold up window or key queries.
    return clipboard_->ReadText(ctx, deadline);
  }
  base::Result<ClipboardData> ReadAll(const base::Context& ctx,
                                      base::Clock::time_point deadline) override {
    return clipboard_->ReadAll(ctx, deadline);
  }
  base::Status Write(const base::Context& /*ctx*/, ClipboardData contents) override {
    return clipboard_->Write(std::move(contents));
  }
  uint64_t DeliveriesToFocus() override { return clipboard_->DeliveriesToFocus(); }
  base::Status HandOff(const base::Context& ctx) override { return clipboard_->HandOff(ctx); }
  base::Result<std::optional<std::string>> PrimaryTextOf(
      const base::Context& ctx, WindowHandle window, base::Clock::time_point deadline) override {
    return clipboard_->PrimaryTextOf(ctx, window, deadline);
  }
  size_t PendingTransfers() override { return clipboard_->PendingTransfers(); }

  base::Result<std::unique_ptr<HotkeySource>> Open() override {
    // Hotkeys get a separate connection because Next sleeps on its socket and consumes its events.
    // The new source owns the display and the pipe; if the pipe cannot be made, the display is
    // closed here.
    QV_ASSIGN_OR_RETURN(Display * display, OpenDisplay(name_.empty() ? nullptr : name_.c_str()));
    std::array<int, 2> wake{};
    if (pipe2(wake.data(), O_CLOEXEC) != 0) {
      XCloseDisplay(display);
      return base::Error("cannot create the hotkey wake-up pipe");
    }
    return std::unique_ptr<HotkeySource>(std::make_unique<X11HotkeySource>(display, wake));
  }

 private:
  // Helpers ending in Locked, and ReadCardinal, expect the caller to hold mu_. The mutex is not
  // recursive, so they must not call the public methods that lock it.
  bool ExistsLocked(WindowHandle window) {
    if (window == 0) {
      return false;
    }
    XWindowAttributes attributes;
    return XGetWindowAttributes(display_, window, &attributes) != 0;
  }

  std::optional<Window> ParentLocked(Window window) {
    Window rootReturn = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    int ok = XQueryTree(display_, window, &rootReturn, &parent, &children, &count);
    // The child list is not wanted, but XQueryTree allocates it whenever there are children, so it
    // has to be freed on each call.
    if (children != nullptr) {
      XFree(children);
    }
    if (ok == 0) {
      return std::nullopt;
    }
    return parent;
  }

  // A 32-bit property of one item; nullopt when the window lacks it.
  std::optional<unsigned long> ReadCardinal(Window window, Atom property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    int status = XGetWindowProperty(display_, window, property, 0, 1, False, type, &actual, &format,
                                    &items, &after, &data);
    std::optional<unsigned long> value;
    if (status == Success && data != nullptr && items == 1 && format == 32) {
      // Xlib delivers format 32 items as C longs, 8 bytes each on 64-bit Linux, hence the cast to
      // unsigned long and not to a 32-bit type.
      value = *reinterpret_cast<unsigned long*>(data);
    }
    if (data != nullptr) {
      XFree(data);
    }
    return value;
  }

  std::string name_;
  // Serializes use of display_, so that sequences such as a climb through parents or a batch of
  // keys are not interleaved with another caller's.
  std::mutex mu_;
  Display* display_;
  Window root_ = 0;
  Atom netActive_ = 0;
  Atom netPid_ = 0;
  std::unique_ptr<X11Clipboard> clipboard_;
};

}  // namespace

base::Result<std::unique_ptr<X11Desktop>> X11Desktop::Connect(const char* display) {
  QV_ASSIGN_OR_RETURN(Display * main, OpenDisplay(display));
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  if (XTestQueryExtension(main, &event, &error, &major, &minor) == 0) {
    XCloseDisplay(main);
    return base::Error("the X server lacks the XTEST extension");
  }
  // Major and minor are folded into one number: 1.2 gives 102 and passes, 1.1 gives 101 and is
  // refused. Version 1.2 brought the query for a client's process id.
  if (XResQueryExtension(main, &event, &error) == 0 ||
      XResQueryVersion(main, &major, &minor) == 0 || major * 100 + minor < 102) {
    XCloseDisplay(main);
    return base::Error("the X server lacks the X-Resource extension 1.2");
  }
  // Opened after the extension checks, so no clipboard thread is started for a server that is
  // refused. Until Impl takes over `main`, each error path has to close it.
  auto clipboard = X11Clipboard::Open(display);
  if (!clipboard.ok()) {
    XCloseDisplay(main);
    return clipboard.error();
  }
  return std::unique_ptr<X11Desktop>(std::make_unique<Impl>(display != nullptr ? display : "", main,
                                                            std::move(clipboard).value()));
}

}  // namespace quorvanta::platform::linux_x11
