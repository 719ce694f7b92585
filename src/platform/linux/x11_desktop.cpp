#include "platform/linux/x11_desktop.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
// Xlib names its status type with a macro that would shadow base::Status.
#undef Status

#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/format.h"
#include "platform/linux/x11_errors.h"

namespace quorvanta::platform::linux_x11 {

namespace {

// The key symbols that stand for a virtual key (either side for modifiers).
std::vector<KeySym> KeySyms(uint32_t vk) {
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
  if (vk >= 'A' && vk <= 'Z') {
    return {static_cast<KeySym>(XK_a + (vk - 'A'))};
  }
  if (vk >= '0' && vk <= '9') {
    return {static_cast<KeySym>(XK_0 + (vk - '0'))};
  }
  if (vk >= kVkF1 && vk < kVkF1 + 12) {
    return {static_cast<KeySym>(XK_F1 + (vk - kVkF1))};
  }
  return {};
}

KeyCode KeyCodeOf(Display* display, uint32_t vk) {
  auto syms = KeySyms(vk);
  return syms.empty() ? 0 : XKeysymToKeycode(display, syms.front());
}

// X resource ids carry the creating client in their top bits (the X server's default split).
constexpr int kClientShift = 21;

// --- Hotkeys -----------------------------------------------------------------------------------

class X11HotkeySource final : public HotkeySource {
 public:
  X11HotkeySource(Display* display, std::array<int, 2> wake)
      : display_(display), root_(DefaultRootWindow(display)), wake_(wake) {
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
    Registration reg{id, 0, KeyCodeOf(display_, virtualKey), false};
    if (reg.code == 0) {
      return base::Error("the key has no key code on this keyboard");
    }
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
    for (unsigned extra : kLockVariants) {
      XGrabKey(display_, reg.code, reg.mask | extra, root_, False, GrabModeAsync, GrabModeAsync);
    }
    if (trap.Failed()) {
      std::string reason = trap.Text();
      Ungrab(reg);
      XSync(display_, False);
      return base::Error(reason);
    }
    registered_.push_back(reg);
    return base::Ok();
  }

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
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (auto id = Match(event)) {
          return {EventKind::kHotkey, *id};
        }
      }
      std::array<pollfd, 2> fds{pollfd{ConnectionNumber(display_), POLLIN, 0},
                                pollfd{wake_[0], POLLIN, 0}};
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
        return {EventKind::kFailure, 0};
      }
      if ((fds[1].revents & POLLIN) != 0) {
        return {EventKind::kQuit, 0};
      }
      if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
        return {EventKind::kFailure, 0};
      }
    }
  }

  void PostQuit() override {
    char byte = 1;
    (void)!write(wake_[1], &byte, 1);
  }

 private:
  struct Registration {
    int id;
    unsigned mask;
    KeyCode code;
    bool down;
  };
  // Caps Lock and Num Lock must not keep a combination from firing.
  static constexpr std::array<unsigned, 4> kLockVariants = {0, LockMask, Mod2Mask,
                                                            LockMask | Mod2Mask};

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
    unsigned state = key.state & (ControlMask | ShiftMask | Mod1Mask | Mod4Mask);
    for (auto& reg : registered_) {
      if (reg.code != key.keycode) {
        continue;
      }
      if (event.type == KeyRelease) {
        reg.down = false;
        continue;
      }
      if (state == reg.mask && !reg.down) {
        reg.down = true;
        return reg.id;
      }
    }
    return std::nullopt;
  }

  Display* display_;
  Window root_;
  std::array<int, 2> wake_;
  std::vector<Registration> registered_;
};

// --- Clipboard ---------------------------------------------------------------------------------

constexpr size_t kChunk = size_t{256} << 10;  // larger transfers go incrementally
constexpr auto kAnswerTimeout = std::chrono::seconds(2);

class X11Clipboard {
 public:
  explicit X11Clipboard(Display* display) : display_(display) {
    Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
    clipboard_ = Intern("CLIPBOARD");
    targets_ = Intern("TARGETS");
    timestamp_ = Intern("TIMESTAMP");
    incr_ = Intern("INCR");
    property_ = Intern("QUORVANTA_CLIPBOARD");
    text_ = Intern(std::string(kTextFormat).c_str());
    for (const char* meta :
         {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INCR"}) {
      meta_.insert(Intern(meta));
    }
    int error = 0;
    XFixesQueryExtension(display_, &fixesEvent_, &error);
    XFixesSelectSelectionInput(display_, root, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(display_, False);
    (void)!pipe2(wake_.data(), O_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
  }
  ~X11Clipboard() {
    char byte = 1;
    (void)!write(wake_[1], &byte, 1);
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  uint64_t SequenceNumber() const { return sequence_; }

  base::Result<std::optional<std::string>> ReadText(const base::Context& ctx) {
    std::lock_guard lock(mu_);
    if (OwnedLocked()) {
      const std::string* text = stored_.Text();
      return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
    }
    if (XGetSelectionOwner(display_, clipboard_) == None) {
      return std::optional<std::string>();
    }
    size_t budget = kMaxClipboardBytes;
    QV_ASSIGN_OR_RETURN(auto text, Convert(ctx, text_, budget));
    if (text) {
      return std::optional<std::string>(base::ToValidUTF8(*text));
    }
    return text;
  }

  base::Result<ClipboardContents> ReadAll(const base::Context& ctx) {
    std::lock_guard lock(mu_);
    if (OwnedLocked()) {
      return stored_;
    }
    ClipboardContents contents;
    if (XGetSelectionOwner(display_, clipboard_) == None) {
      return contents;
    }
    size_t budget = kMaxClipboardBytes;
    QV_ASSIGN_OR_RETURN(auto list, Convert(ctx, targets_, budget));
    if (!list) {
      return contents;
    }
    for (Atom target : targetsOf_) {
      if (meta_.count(target) != 0) {
        continue;
      }
      // A format that does not fit the budget is left out; the others are still saved.
      size_t left = budget;
      auto data = Convert(ctx, target, left);
      if (!data.ok()) {
        if (ctx.Done()) {
          return data.error();
        }
        continue;
      }
      if (*data) {
        budget = left;
        char* name = XGetAtomName(display_, target);
        contents.Formats.push_back({name, std::move(**data)});
        XFree(name);
      }
    }
    return contents;
  }

  base::Status Write(const ClipboardContents& contents) {
    std::lock_guard lock(mu_);
    if (contents.Formats.empty()) {
      XSetSelectionOwner(display_, clipboard_, None, CurrentTime);
      owned_ = false;
      stored_ = {};
    } else {
      stored_ = contents;
      XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
      if (XGetSelectionOwner(display_, clipboard_) != window_) {
        return base::Error::OfKind(kClipboardBusy, "another client took the clipboard");
      }
      owned_ = true;
    }
    // Our own change is counted before the caller goes on.
    XSync(display_, False);
    DrainLocked();
    return base::Ok();
  }

 private:
  Atom Intern(const char* name) { return XInternAtom(display_, name, False); }

  // Whether this connection still owns the clipboard; asks the server, since the notice of a
  // lost ownership may not have been read yet.
  bool OwnedLocked() {
    if (owned_ && XGetSelectionOwner(display_, clipboard_) != window_) {
      owned_ = false;
      stored_ = {};
    }
    return owned_;
  }

  void Run() {
    while (true) {
      std::array<pollfd, 2> fds{pollfd{ConnectionNumber(display_), POLLIN, 0},
                                pollfd{wake_[0], POLLIN, 0}};
      poll(fds.data(), fds.size(), 100);
      if ((fds[1].revents & POLLIN) != 0) {
        return;
      }
      std::lock_guard lock(mu_);
      DrainLocked();
    }
  }

  void DrainLocked() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      Dispatch(event);
    }
  }

  // Waits for an event that `want` accepts, serving everything else meanwhile.
  template <typename Pred>
  base::Result<XEvent> WaitFor(const base::Context& ctx, Pred want) {
    auto deadline = base::Clock::now() + kAnswerTimeout;
    while (true) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (want(event)) {
          return event;
        }
        Dispatch(event);
      }
      if (ctx.Done()) {
        return *ctx.Err();
      }
      if (base::Clock::now() >= deadline) {
        return base::Error("the clipboard owner did not answer");
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1, 20);
    }
  }

  // Asks the owner for one target: nullopt when it refuses. For TARGETS the atoms are kept in
  // targetsOf_.
  base::Result<std::optional<std::string>> Convert(const base::Context& ctx, Atom target,
                                                   size_t& budget) {
    XDeleteProperty(display_, window_, property_);
    XConvertSelection(display_, clipboard_, target, property_, window_, CurrentTime);
    XFlush(display_);
    QV_ASSIGN_OR_RETURN(XEvent notify, WaitFor(ctx, [&](const XEvent& e) {
                          return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                                 e.xselection.selection == clipboard_;
                        }));
    if (notify.xselection.property == None) {
      return std::optional<std::string>();
    }
    Atom type = None;
    std::string data;
    QV_RETURN_IF_ERROR(TakeProperty(type, data, budget));
    if (type == incr_) {
      data.clear();
      while (true) {
        QV_RETURN_IF_ERROR(WaitFor(ctx, [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window_ &&
                 e.xproperty.atom == property_ && e.xproperty.state == PropertyNewValue;
        }));
        std::string chunk;
        Atom chunkType = None;
        QV_RETURN_IF_ERROR(TakeProperty(chunkType, chunk, budget));
        if (chunk.empty()) {
          break;
        }
        data += chunk;
      }
    }
    if (target == targets_) {
      targetsOf_.clear();
      for (size_t i = 0; i + sizeof(long) <= data.size(); i += sizeof(long)) {
        long atom = 0;
        std::memcpy(&atom, data.data() + i, sizeof(long));
        targetsOf_.push_back(static_cast<Atom>(atom));
      }
    }
    return std::optional<std::string>(std::move(data));
  }

  // Reads and deletes our property; 32-bit items arrive as longs and are kept so.
  base::Status TakeProperty(Atom& type, std::string& out, size_t& budget) {
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window_, property_, 0, LONG_MAX / 4, True, AnyPropertyType,
                           &type, &format, &items, &after, &data) != Success) {
      return base::Error("cannot read the clipboard data");
    }
    size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
    size_t size = static_cast<size_t>(items) * unit;
    if (type != incr_ && size > budget) {
      XFree(data);
      return base::Error("the clipboard data is too large");
    }
    if (type != incr_) {
      budget -= size;
    }
    out.append(reinterpret_cast<const char*>(data), size);
    XFree(data);
    return base::Ok();
  }

  void Dispatch(const XEvent& event) {
    if (event.type == fixesEvent_ + XFixesSelectionNotify) {
      ++sequence_;
      return;
    }
    switch (event.type) {
      case SelectionRequest:
        Answer(event.xselectionrequest);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard_) {
          owned_ = false;
          stored_ = {};
        }
        break;
      case PropertyNotify:
        ContinueTransfer(event.xproperty);
        break;
      default:
        break;
    }
  }

  void Answer(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    Atom property = request.property != None ? request.property : request.target;
    if (owned_ && request.selection == clipboard_) {
      if (request.target == targets_) {
        std::vector<Atom> atoms = {targets_, timestamp_};
        for (const auto& format : stored_.Formats) {
          atoms.push_back(Intern(format.Name.c_str()));
        }
        XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(atoms.data()),
                        static_cast<int>(atoms.size()));
        reply.xselection.property = property;
      } else {
        for (const auto& format : stored_.Formats) {
          if (Intern(format.Name.c_str()) != request.target) {
            continue;
          }
          if (format.Data.size() <= kChunk) {
            XChangeProperty(display_, request.requestor, property, request.target, 8,
                            PropModeReplace,
                            reinterpret_cast<const unsigned char*>(format.Data.data()),
                            static_cast<int>(format.Data.size()));
          } else {
            XSelectInput(display_, request.requestor, PropertyChangeMask);
            long size = static_cast<long>(format.Data.size());
            XChangeProperty(display_, request.requestor, property, incr_, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&size), 1);
            transfers_[{request.requestor, property}] = {request.target, format.Data, 0};
          }
          reply.xselection.property = property;
          break;
        }
      }
    }
    XSendEvent(display_, request.requestor, False, 0, &reply);
    XFlush(display_);
  }

  // The receiver of an incremental transfer deleted the last chunk: send the next one, and an
  // empty one at the end.
  void ContinueTransfer(const XPropertyEvent& event) {
    if (event.state != PropertyDelete) {
      return;
    }
    auto it = transfers_.find({event.window, event.atom});
    if (it == transfers_.end()) {
      return;
    }
    Transfer& t = it->second;
    size_t n = std::min(kChunk, t.data.size() - t.offset);
    XChangeProperty(display_, event.window, event.atom, t.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(t.data.data() + t.offset),
                    static_cast<int>(n));
    t.offset += n;
    if (n == 0) {
      transfers_.erase(it);
    }
    XFlush(display_);
  }

  struct Transfer {
    Atom type = None;
    std::string data;
    size_t offset = 0;
  };

  Display* display_;
  Window window_ = 0;
  Atom clipboard_ = 0, targets_ = 0, timestamp_ = 0, incr_ = 0, property_ = 0, text_ = 0;
  std::set<Atom> meta_;
  int fixesEvent_ = 0;
  std::atomic<uint64_t> sequence_{1};
  std::array<int, 2> wake_{-1, -1};
  std::thread thread_;

  std::mutex mu_;  // guards the connection and everything below
  bool owned_ = false;
  ClipboardContents stored_;
  std::vector<Atom> targetsOf_;
  std::map<std::pair<Window, Atom>, Transfer> transfers_;
};

// --- Desktop -----------------------------------------------------------------------------------

class Impl final : public X11Desktop {
 public:
  Impl(std::string name, Display* display, std::unique_ptr<X11Clipboard> clipboard)
      : name_(std::move(name)), display_(display), clipboard_(std::move(clipboard)) {
    root_ = DefaultRootWindow(display_);
    netActive_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    netPid_ = XInternAtom(display_, "_NET_WM_PID", False);
  }
  ~Impl() override {
    clipboard_.reset();
    XCloseDisplay(display_);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  WindowHandle ForegroundWindow() override {
    std::lock_guard lock(mu_);
    return ReadCardinal(root_, netActive_, XA_WINDOW).value_or(0);
  }

  bool WindowExists(WindowHandle window) override {
    std::lock_guard lock(mu_);
    return ExistsLocked(window);
  }

  WindowIdentity Identity(WindowHandle window) override {
    std::lock_guard lock(mu_);
    if (window == 0 || !ExistsLocked(window)) {
      return {};
    }
    WindowIdentity identity;
    identity.ThreadID = static_cast<uint32_t>(window >> kClientShift);
    // The process is named on the top-level window; a child control asks its ancestors.
    Window current = window;
    while (current != 0 && current != root_) {
      if (auto pid = ReadCardinal(current, netPid_, XA_CARDINAL)) {
        identity.ProcessID = static_cast<uint32_t>(*pid);
        break;
      }
      Window rootReturn = 0;
      Window parent = 0;
      Window* children = nullptr;
      unsigned count = 0;
      ErrorTrap trap(display_);
      if (XQueryTree(display_, current, &rootReturn, &parent, &children, &count) == 0 ||
          trap.Failed()) {
        break;
      }
      if (children != nullptr) {
        XFree(children);
      }
      current = parent;
    }
    return identity;
  }

  std::optional<WindowHandle> FocusedWindow(WindowHandle window) override {
    std::lock_guard lock(mu_);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    if (focus == None || focus == PointerRoot) {
      return window;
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
    XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    return !trap.Failed();
  }

  bool KeyDown(uint32_t virtualKey) override {
    std::lock_guard lock(mu_);
    std::array<char, 32> keys{};
    XQueryKeymap(display_, keys.data());
    for (KeySym sym : KeySyms(virtualKey)) {
      KeyCode code = XKeysymToKeycode(display_, sym);
      if (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0) {
        return true;
      }
    }
    return false;
  }

  SendResult SendKeyEvents(const std::vector<KeyEvent>& events) override {
    std::lock_guard lock(mu_);
    int sent = 0;
    for (const KeyEvent& e : events) {
      KeyCode code = KeyCodeOf(display_, e.VirtualKey);
      if (code == 0 || XTestFakeKeyEvent(display_, code, e.Up ? False : True, CurrentTime) == 0) {
        XSync(display_, False);
        return {sent, base::Error::Format("no key code for virtual key {}", e.VirtualKey)};
      }
      ++sent;
    }
    XSync(display_, False);
    return {sent, std::nullopt};
  }

  uint64_t SequenceNumber() override { return clipboard_->SequenceNumber(); }
  base::Result<std::optional<std::string>> ReadText(const base::Context& ctx) override {
    return clipboard_->ReadText(ctx);
  }
  base::Result<ClipboardContents> ReadAll(const base::Context& ctx) override {
    return clipboard_->ReadAll(ctx);
  }
  base::Status Write(const base::Context& ctx, const ClipboardContents& contents) override {
    return clipboard_->Write(contents);
  }

  base::Result<std::unique_ptr<HotkeySource>> Open() override {
    QV_ASSIGN_OR_RETURN(Display * display, OpenDisplay(name_.empty() ? nullptr : name_.c_str()));
    std::array<int, 2> wake{};
    if (pipe2(wake.data(), O_CLOEXEC) != 0) {
      XCloseDisplay(display);
      return base::Error("cannot create the hotkey wake-up pipe");
    }
    return std::unique_ptr<HotkeySource>(std::make_unique<X11HotkeySource>(display, wake));
  }

 private:
  bool ExistsLocked(WindowHandle window) {
    if (window == 0) {
      return false;
    }
    ErrorTrap trap(display_);
    XWindowAttributes attributes;
    int ok = XGetWindowAttributes(display_, window, &attributes);
    return !trap.Failed() && ok != 0;
  }

  std::optional<unsigned long> ReadCardinal(Window window, Atom property, Atom type) {
    ErrorTrap trap(display_);
    Atom actual = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    int status = XGetWindowProperty(display_, window, property, 0, 1, False, type, &actual, &format,
                                    &items, &after, &data);
    std::optional<unsigned long> value;
    if (status == Success && !trap.Failed() && data != nullptr && items == 1 && format == 32) {
      value = *reinterpret_cast<unsigned long*>(data);
    }
    if (data != nullptr) {
      XFree(data);
    }
    return value;
  }

  std::string name_;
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
  auto clipboardDisplay = OpenDisplay(display);
  if (!clipboardDisplay.ok()) {
    XCloseDisplay(main);
    return clipboardDisplay.error();
  }
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  if (XTestQueryExtension(main, &event, &error, &major, &minor) == 0 ||
      XFixesQueryExtension(main, &event, &error) == 0) {
    XCloseDisplay(*clipboardDisplay);
    XCloseDisplay(main);
    return base::Error("the X server lacks the XTEST or XFIXES extension");
  }
  auto clipboard = std::make_unique<X11Clipboard>(*clipboardDisplay);
  return std::unique_ptr<X11Desktop>(
      std::make_unique<Impl>(display != nullptr ? display : "", main, std::move(clipboard)));
}

}  // namespace quorvanta::platform::linux_x11
