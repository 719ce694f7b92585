// A small X client that the desktop tests run in a process of its own, as the other programs of
// a user's desktop. Plain Xlib, no code of the program. Modes:
//
//   grab KEYS          grabs a key combination such as "ctrl+super+x" on the root window
//   window OPTIONS     top-level windows of one client, focused once shown:
//                        --pid=self|none|N  their _NET_WM_PID (default self)
//                        --windows=N        how many (default 1)
//                        --copy=TARGET:TEXT Ctrl+C owns the clipboard with TEXT under TARGET
//                                           (STRING and TEXT in Latin-1)
//                        --paste-delay=MS   Ctrl+V waits MS, then reads the clipboard's
//                                           UTF8_STRING and prints "PASTED <text>"
//   own OFFERS         owns the clipboard with the offers, each four arguments
//                        NAME TYPE FORMAT VALUE, VALUE one of text:T, bytes:N (N pattern
//                        bytes), atoms:A,B and ints:1,2; "--slow NAME MS" delays that answer
//   manager            a clipboard manager that answers SAVE_TARGETS on CLIPBOARD_MANAGER
//                      ("SAVED <n>" once it holds the saved content)
//   read               prints the clipboard as a reader sees it: "TARGETS ..." and one line
//                      "DATA <target> <type> <format> <bytes>" per data target (the bytes in
//                      hex, or "size=N fnv=H" beyond 4 KiB), then "DONE", and ends;
//                      "--abandon=TARGET" instead starts reading TARGET incrementally and
//                      ends ("ABANDONED") without taking any of it; "--selection=NAME" first
//                      reads that selection (such as PRIMARY) in place of the clipboard
//
// The other modes print "READY ..." once in place and run until they are ended.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

Display* dpy = nullptr;
Window self = 0;  // the window that owns and requests

Atom A(const char* name) { return XInternAtom(dpy, name, False); }
std::string Name(Atom atom) {
  if (atom == None) {
    return "None";
  }
  char* name = XGetAtomName(dpy, atom);
  std::string out = name != nullptr ? name : "?";
  XFree(name);
  return out;
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// One conversion result or one offer: the type, format and the items as the wire has them (32-bit
// items as 4 bytes each).
struct Data {
  Atom type = None;
  int format = 8;
  std::string bytes;
};

// Xlib hands 32-bit items as longs; the wire (and Data) has 4 bytes each.
std::string FromXlib(const unsigned char* items, unsigned long count, int format) {
  if (format != 32) {
    return {reinterpret_cast<const char*>(items), count * static_cast<size_t>(format / 8)};
  }
  std::string out;
  for (unsigned long i = 0; i < count; ++i) {
    auto value = static_cast<uint32_t>(reinterpret_cast<const long*>(items)[i]);
    out.append(reinterpret_cast<const char*>(&value), 4);
  }
  return out;
}

void Put(Window window, Atom property, const Data& data) {
  if (data.format == 32) {
    std::vector<long> longs(data.bytes.size() / 4);
    for (size_t i = 0; i < longs.size(); ++i) {
      uint32_t value = 0;
      std::memcpy(&value, data.bytes.data() + i * 4, 4);
      longs[i] = value;
    }
    XChangeProperty(dpy, window, property, data.type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(longs.data()),
                    static_cast<int>(longs.size()));
    return;
  }
  XChangeProperty(dpy, window, property, data.type, data.format, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data.bytes.data()),
                  static_cast<int>(data.bytes.size() / static_cast<size_t>(data.format / 8)));
}

std::optional<Data> Take(Window window, Atom property) {
  Data data;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* items = nullptr;
  if (XGetWindowProperty(dpy, window, property, 0, 0x7fffffff / 4, True, AnyPropertyType,
                         &data.type, &format, &count, &after, &items) != Success ||
      data.type == None) {
    return std::nullopt;
  }
  data.format = format;
  data.bytes = FromXlib(items, count, format);
  XFree(items);
  return data;
}

// Waits for the next event that `want` accepts, for at most 5 s; other events are handed to
// `other` meanwhile.
template <typename Want, typename Other>
std::optional<XEvent> WaitFor(Want want, Other other) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (want(event)) {
        return event;
      }
      other(event);
    }
    pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
    poll(&fd, 1, 20);
  }
  return std::nullopt;
}

// Converts CLIPBOARD (or another selection) to the target into `property` of our window,
// incremental transfers included.
template <typename Other>
std::optional<Data> Convert(Atom selection, Atom target, Atom property, Other other) {
  XDeleteProperty(dpy, self, property);
  XConvertSelection(dpy, selection, target, property, self, CurrentTime);
  auto notify = WaitFor(
      [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.selection == selection &&
               e.xselection.target == target;
      },
      other);
  if (!notify || notify->xselection.property == None) {
    return std::nullopt;
  }
  auto data = Take(self, property);
  if (!data || data->type != A("INCR")) {
    return data;
  }
  Data whole;
  while (true) {
    auto more = WaitFor(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.atom == property &&
                 e.xproperty.state == PropertyNewValue;
        },
        other);
    if (!more) {
      return std::nullopt;
    }
    auto chunk = Take(self, property);
    if (!chunk) {
      return std::nullopt;
    }
    if (chunk->bytes.empty()) {
      return whole;
    }
    whole.type = chunk->type;
    whole.format = chunk->format;
    whole.bytes += chunk->bytes;
  }
}

void Ignore(const XEvent& /*event*/) {}

// --- Owning a selection ------------------------------------------------------------------------

struct Offer {
  Atom target = None;
  Data data;
  int delayMs = 0;
};

struct Owner {
  Atom selection = None;
  std::vector<Offer> offers;
  bool owned = false;

  bool Own() {
    XSetSelectionOwner(dpy, selection, self, CurrentTime);
    owned = XGetSelectionOwner(dpy, selection) == self;
    return owned;
  }

  // Answers a request for one of the offers or their list.
  void Answer(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    Atom property = request.property != None ? request.property : request.target;
    if (owned && request.selection == selection) {
      if (request.target == A("TARGETS")) {
        Data list{XA_ATOM, 32, {}};
        std::vector<Atom> atoms = {A("TARGETS")};
        for (const Offer& offer : offers) {
          atoms.push_back(offer.target);
        }
        for (Atom atom : atoms) {
          auto value = static_cast<uint32_t>(atom);
          list.bytes.append(reinterpret_cast<const char*>(&value), 4);
        }
        Put(request.requestor, property, list);
        reply.xselection.property = property;
      }
      for (const Offer& offer : offers) {
        if (offer.target == request.target) {
          std::this_thread::sleep_for(std::chrono::milliseconds(offer.delayMs));
          Put(request.requestor, property, offer.data);
          reply.xselection.property = property;
        }
      }
    }
    XSendEvent(dpy, request.requestor, False, 0, &reply);
    XFlush(dpy);
  }

  void Handle(const XEvent& event) {
    if (event.type == SelectionRequest) {
      Answer(event.xselectionrequest);
    } else if (event.type == SelectionClear && event.xselectionclear.selection == selection) {
      owned = false;
      Say("LOST");
    }
  }
};

std::string Latin1(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      out += static_cast<char>(((c & 0x1F) << 6) | (utf8[++i] & 0x3F));
    } else {
      out += '?';
    }
  }
  return out;
}

std::optional<Data> ParseValue(Atom type, int format, const std::string& value) {
  Data data{type, format, {}};
  auto list = [&](const std::string& items, auto item) {
    size_t begin = 0;
    while (begin < items.size()) {
      size_t end = items.find(',', begin);
      if (end == std::string::npos) {
        end = items.size();
      }
      auto v = static_cast<uint32_t>(item(items.substr(begin, end - begin)));
      data.bytes.append(reinterpret_cast<const char*>(&v), static_cast<size_t>(format / 8));
      begin = end + 1;
    }
  };
  if (value.rfind("text:", 0) == 0) {
    data.bytes = value.substr(5);
  } else if (value.rfind("bytes:", 0) == 0) {
    size_t n = std::stoul(value.substr(6));
    for (size_t i = 0; i < n; ++i) {
      data.bytes += static_cast<char>(i * 7);
    }
  } else if (value.rfind("atoms:", 0) == 0) {
    list(value.substr(6), [](const std::string& name) { return A(name.c_str()); });
  } else if (value.rfind("ints:", 0) == 0) {
    list(value.substr(5), [](const std::string& n) { return std::stoul(n); });
  } else {
    return std::nullopt;
  }
  return data;
}

// --- Modes -------------------------------------------------------------------------------------

Window MakeWindow() {
  Window window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 300, 80, 0, 0,
                                      WhitePixel(dpy, DefaultScreen(dpy)));
  XSelectInput(dpy, window, PropertyChangeMask);
  return window;
}

int Grab(const std::string& keys) {
  unsigned mask = 0;
  std::string key;
  size_t begin = 0;
  while (true) {
    size_t plus = keys.find('+', begin);
    std::string part =
        keys.substr(begin, plus == std::string::npos ? std::string::npos : plus - begin);
    if (plus == std::string::npos) {
      key = part;
      break;
    }
    mask |= part == "ctrl"    ? ControlMask
            : part == "alt"   ? Mod1Mask
            : part == "shift" ? ShiftMask
                              : Mod4Mask;
    begin = plus + 1;
  }
  KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(key.c_str()));
  XGrabKey(dpy, code, mask, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  Say("READY");
  while (true) {
    XEvent event;
    XNextEvent(dpy, &event);
  }
}

int Windows(int argc, char** argv) {
  std::string pid = "self";
  int count = 1;
  Owner copy{A("CLIPBOARD"), {}, false};
  int pasteDelay = -1;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--pid=", 0) == 0) {
      pid = arg.substr(6);
    } else if (arg.rfind("--windows=", 0) == 0) {
      count = std::stoi(arg.substr(10));
    } else if (arg.rfind("--copy=", 0) == 0) {
      std::string spec = arg.substr(7);
      size_t colon = spec.find(':');
      Atom target = A(spec.substr(0, colon).c_str());
      std::string text = spec.substr(colon + 1);
      bool latin = target == XA_STRING || target == A("TEXT");
      copy.offers.push_back(
          {target, {latin ? XA_STRING : target, 8, latin ? Latin1(text) : text}, 0});
    } else if (arg.rfind("--paste-delay=", 0) == 0) {
      pasteDelay = std::stoi(arg.substr(14));
    }
  }
  std::vector<Window> windows;
  std::string ready = "READY";
  for (int i = 0; i < count; ++i) {
    Window window = MakeWindow();
    XSelectInput(dpy, window, PropertyChangeMask | KeyPressMask);
    XStoreName(dpy, window, "peer");
    if (pid != "none") {
      long value = pid == "self" ? static_cast<long>(getpid()) : std::stol(pid);
      XChangeProperty(dpy, window, A("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&value), 1);
    }
    XMapWindow(dpy, window);
    // A window manager first maps the window inside its frame, which it maps next: the focus
    // can be set once the window is viewable.
    for (int tries = 0; tries < 500; ++tries) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(dpy, window, &attributes) != 0 &&
          attributes.map_state == IsViewable) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XSetInputFocus(dpy, window, RevertToPointerRoot, CurrentTime);
    windows.push_back(window);
    ready += " " + std::to_string(window);
  }
  self = windows.front();
  XSync(dpy, False);
  Say(ready);
  while (true) {
    XEvent event;
    XNextEvent(dpy, &event);
    copy.Handle(event);
    if (event.type != KeyPress || (event.xkey.state & ControlMask) == 0) {
      continue;
    }
    KeySym sym = XLookupKeysym(&event.xkey, 0);
    if (sym == XK_c && !copy.offers.empty()) {
      copy.Own();
    } else if (sym == XK_v && pasteDelay >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pasteDelay));
      auto text = Convert(A("CLIPBOARD"), A("UTF8_STRING"), A("PEER_PASTE"),
                          [&](const XEvent& e) { copy.Handle(e); });
      Say("PASTED " + (text ? text->bytes : std::string()));
    }
  }
}

int Own(int argc, char** argv) {
  Owner owner{A("CLIPBOARD"), {}, false};
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--slow" && i + 2 < argc) {
      for (Offer& offer : owner.offers) {
        if (offer.target == A(argv[i + 1])) {
          offer.delayMs = std::stoi(argv[i + 2]);
        }
      }
      i += 2;
      continue;
    }
    if (i + 3 >= argc) {
      return 2;
    }
    auto data = ParseValue(A(argv[i + 1]), std::stoi(argv[i + 2]), argv[i + 3]);
    if (!data) {
      return 2;
    }
    owner.offers.push_back({A(argv[i]), *data, 0});
    i += 3;
  }
  self = MakeWindow();
  if (!owner.Own()) {
    return 1;
  }
  Say("READY");
  while (true) {
    XEvent event;
    XNextEvent(dpy, &event);
    owner.Handle(event);
  }
}

std::string Bytes(const std::string& bytes) {
  char buf[64];
  if (bytes.size() > 4096) {
    uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (unsigned char c : bytes) {
      hash = (hash ^ c) * 1099511628211ULL;
    }
    std::snprintf(buf, sizeof(buf), "size=%zu fnv=%016llx", bytes.size(),
                  static_cast<unsigned long long>(hash));
    return buf;
  }
  std::string out;
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof(buf), "%02x", c);
    out += buf;
  }
  return out;
}

// The targets that name no data of their own.
bool Meta(Atom target) {
  for (const char* name : {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE",
                           "INSERT_PROPERTY", "INSERT_SELECTION"}) {
    if (target == A(name)) {
      return true;
    }
  }
  return false;
}

std::vector<Atom> Atoms(const Data& data) {
  std::vector<Atom> atoms;
  for (size_t i = 0; i + 4 <= data.bytes.size(); i += 4) {
    uint32_t value = 0;
    std::memcpy(&value, data.bytes.data() + i, 4);
    atoms.push_back(value);
  }
  return atoms;
}

int Read(int argc, char** argv) {
  self = MakeWindow();
  Atom clipboard = A("CLIPBOARD");
  if (argc >= 1 && std::string(argv[0]).rfind("--selection=", 0) == 0) {
    clipboard = A(argv[0] + 12);
    --argc;
    ++argv;
  }
  if (argc == 1 && std::string(argv[0]).rfind("--abandon=", 0) == 0) {
    Atom property = A("PEER_READ");
    XConvertSelection(dpy, clipboard, A(argv[0] + 10), property, self, CurrentTime);
    WaitFor([](const XEvent& e) { return e.type == SelectionNotify; }, Ignore);
    auto start = Take(self, property);
    Say(start && start->type == A("INCR") ? "ABANDONED" : "NOT INCREMENTAL");
    return 0;
  }
  if (XGetSelectionOwner(dpy, clipboard) == None) {
    Say("OWNER none");
    Say("DONE");
    return 0;
  }
  auto list = Convert(clipboard, A("TARGETS"), A("PEER_READ"), Ignore);
  std::string line = "TARGETS";
  std::vector<Atom> targets = list ? Atoms(*list) : std::vector<Atom>{};
  for (Atom target : targets) {
    line += " " + Name(target);
  }
  Say(line);
  for (Atom target : targets) {
    if (Meta(target)) {
      continue;
    }
    auto data = Convert(clipboard, target, A("PEER_READ"), Ignore);
    if (data) {
      Say("DATA " + Name(target) + " " + Name(data->type) + " " + std::to_string(data->format) +
          " " + Bytes(data->bytes));
    } else {
      Say("DATA " + Name(target) + " refused");
    }
  }
  Say("DONE");
  return 0;
}

int Manager() {
  self = MakeWindow();
  Atom manager = A("CLIPBOARD_MANAGER");
  Atom clipboard = A("CLIPBOARD");
  Owner saved{clipboard, {}, false};
  XSetSelectionOwner(dpy, manager, self, CurrentTime);
  if (XGetSelectionOwner(dpy, manager) != self) {
    return 1;
  }
  // A manager selection announces its new owner on the root window.
  XEvent announce{};
  announce.xclient.type = ClientMessage;
  announce.xclient.window = DefaultRootWindow(dpy);
  announce.xclient.message_type = A("MANAGER");
  announce.xclient.format = 32;
  announce.xclient.data.l[0] = CurrentTime;
  announce.xclient.data.l[1] = static_cast<long>(manager);
  announce.xclient.data.l[2] = static_cast<long>(self);
  XSendEvent(dpy, DefaultRootWindow(dpy), False, StructureNotifyMask, &announce);
  Say("READY");
  while (true) {
    XEvent event;
    XNextEvent(dpy, &event);
    if (event.type != SelectionRequest || event.xselectionrequest.selection != manager) {
      saved.Handle(event);
      continue;
    }
    const XSelectionRequestEvent request = event.xselectionrequest;
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = manager;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    if (request.target == A("SAVE_TARGETS")) {
      // The targets to save: the request's property, or else the owner's own list.
      std::optional<Data> list;
      if (request.property != None) {
        list = Take(request.requestor, request.property);
      }
      if (!list) {
        list = Convert(clipboard, A("TARGETS"), A("PEER_SAVE"), Ignore);
      }
      std::vector<Offer> offers;
      for (Atom target : list ? Atoms(*list) : std::vector<Atom>{}) {
        if (Meta(target)) {
          continue;
        }
        if (auto data = Convert(clipboard, target, A("PEER_SAVE"), Ignore)) {
          offers.push_back({target, *data, 0});
        }
      }
      if (!offers.empty()) {
        saved.offers = offers;
        saved.Own();
        reply.xselection.property = request.property != None ? request.property : request.target;
        Say("SAVED " + std::to_string(offers.size()));
      }
    }
    XSendEvent(dpy, request.requestor, False, 0, &reply);
    XFlush(dpy);
  }
}

}  // namespace

// An X error (a window that went away meanwhile) is no reason for a peer to end.
int IgnoreError(Display* /*display*/, XErrorEvent* /*error*/) { return 0; }

int main(int argc, char** argv) {
  XSetErrorHandler(IgnoreError);
  dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr || argc < 2) {
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "grab" && argc == 3) {
    return Grab(argv[2]);
  }
  if (mode == "window") {
    return Windows(argc - 2, argv + 2);
  }
  if (mode == "own") {
    return Own(argc - 2, argv + 2);
  }
  if (mode == "read") {
    return Read(argc - 2, argv + 2);
  }
  if (mode == "manager") {
    return Manager();
  }
  return 2;
}
