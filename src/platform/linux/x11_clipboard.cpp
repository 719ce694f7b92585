#include "platform/linux/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
// Xlib names its status type with a macro that would shadow base::Status.
#undef Status

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "platform/linux/x11_client.h"
#include "platform/linux/x11_errors.h"

namespace quorvanta::platform::linux_x11 {

namespace {

constexpr size_t kChunk = size_t{256} << 10;  // larger transfers go incrementally
// A reader that takes no chunk of an incremental transfer for this long is given up.
constexpr auto kTransferIdle = std::chrono::seconds(5);
// How long a clipboard manager may take to save the clipboard.
constexpr auto kHandOffWait = std::chrono::seconds(5);
// Requests take their properties in turn, so that a late answer never lands where the answer to
// a later request is awaited.
constexpr size_t kProperties = 16;

constexpr base::ErrorKind kTimedOut{"clipboard owner timed out"};

size_t ItemBytes(int bits) { return bits == 32 ? 4 : bits == 16 ? 2 : 1; }

// Xlib hands 32-bit items as longs; ClipboardFormat keeps them as 4 bytes each.
std::string FromXlib(const unsigned char* items, unsigned long count, int bits) {
  if (bits != 32) {
    return {reinterpret_cast<const char*>(items), count * ItemBytes(bits)};
  }
  std::string out(count * 4, '\0');
  for (unsigned long i = 0; i < count; ++i) {
    auto value = static_cast<uint32_t>(reinterpret_cast<const long*>(items)[i]);
    std::memcpy(out.data() + i * 4, &value, 4);
  }
  return out;
}

std::vector<Atom> AtomsOf(const std::string& items) {
  std::vector<Atom> atoms;
  for (size_t i = 0; i + 4 <= items.size(); i += 4) {
    uint32_t value = 0;
    std::memcpy(&value, items.data() + i, 4);
    atoms.push_back(value);
  }
  return atoms;
}

std::string ItemsOf(const std::vector<Atom>& atoms) {
  std::string out(atoms.size() * 4, '\0');
  for (size_t i = 0; i < atoms.size(); ++i) {
    auto value = static_cast<uint32_t>(atoms[i]);
    std::memcpy(out.data() + i * 4, &value, 4);
  }
  return out;
}

class Impl final : public X11Clipboard {
 public:
  Impl(Display* display, int fixesEvent, int wake)
      : display_(display), fixesEvent_(fixesEvent), wake_(wake) {
    Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
    clipboard_ = Intern("CLIPBOARD");
    primary_ = Intern("PRIMARY");
    manager_ = Intern("CLIPBOARD_MANAGER");
    targets_ = Intern("TARGETS");
    multiple_ = Intern("MULTIPLE");
    timestamp_ = Intern("TIMESTAMP");
    saveTargets_ = Intern("SAVE_TARGETS");
    incr_ = Intern("INCR");
    atomPair_ = Intern("ATOM_PAIR");
    timeProbe_ = Intern("QUORVANTA_TIME");
    saveProperty_ = Intern("QUORVANTA_SAVE");
    for (size_t i = 0; i < kProperties; ++i) {
      properties_[i] = Intern(fmt::format("QUORVANTA_SELECTION_{}", i).c_str());
    }
    for (const char* meta : {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE",
                             "INSERT_PROPERTY", "INSERT_SELECTION", "INCR", "TARGET_SIZES"}) {
      meta_.insert(Intern(meta));
    }
    XFixesSelectSelectionInput(display_, root, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(display_, False);
    thread_ = std::thread([this] { Run(); });
  }
  ~Impl() override {
    stop_ = true;
    Wake();
    thread_.join();
    close(wake_);
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  uint64_t SequenceNumber() override { return sequence_; }

  uint64_t DeliveriesToFocus() override {
    Locked lock(*this);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    if (focus == None || focus == PointerRoot) {
      return delivered_;  // the keyboard follows the pointer: any reader may be the one
    }
    auto it = deliveredTo_.find(ClientOfLocked(focus));
    return it != deliveredTo_.end() ? it->second : 0;
  }

  base::Result<std::optional<std::string>> ReadText(const base::Context& ctx,
                                                    base::Clock::time_point deadline) override {
    Locked lock(*this);
    if (OwnedLocked()) {
      return stored_->Text();
    }
    if (XGetSelectionOwner(display_, clipboard_) == None) {
      return std::optional<std::string>();
    }
    return SelectionTextLocked(ctx, clipboard_, deadline);
  }

  // PRIMARY is asked of its owner only when the owner is a window of `window`'s client (the
  // resource-id base tells the client), and its text counts only when that window still holds
  // it afterwards: a client that took it meanwhile may have answered instead.
  base::Result<std::optional<std::string>> PrimaryTextOf(
      const base::Context& ctx, unsigned long window, base::Clock::time_point deadline) override {
    Locked lock(*this);
    const unsigned long client = ClientOf(display_, window).Base;
    const Window owner = XGetSelectionOwner(display_, primary_);
    if (client == 0 || owner == None || ClientOf(display_, owner).Base != client) {
      return std::optional<std::string>();
    }
    QV_ASSIGN_OR_RETURN(auto text, SelectionTextLocked(ctx, primary_, deadline));
    if (XGetSelectionOwner(display_, primary_) != owner) {
      return std::optional<std::string>();
    }
    return text;
  }

  base::Result<ClipboardData> ReadAll(const base::Context& ctx,
                                      base::Clock::time_point deadline) override {
    Locked lock(*this);
    if (OwnedLocked()) {
      return stored_;
    }
    auto contents = std::make_shared<ClipboardContents>();
    if (XGetSelectionOwner(display_, clipboard_) == None) {
      return ClipboardData(std::move(contents));
    }
    size_t budget = kMaxClipboardBytes;
    QV_ASSIGN_OR_RETURN(auto list, Convert(ctx, clipboard_, targets_, deadline, budget));
    std::vector<Atom> targets;
    for (Atom target : list ? AtomsOf(list->Data) : std::vector<Atom>{Intern("UTF8_STRING")}) {
      if (meta_.count(target) == 0 &&
          std::find(targets.begin(), targets.end(), target) == targets.end()) {
        targets.push_back(target);
      }
    }
    // The text is asked for first, so that an owner too slow for the rest leaves it saved.
    std::vector<size_t> order(targets.size());
    for (size_t i = 0; i < order.size(); ++i) {
      order[i] = i;
    }
    std::stable_partition(order.begin(), order.end(), [&](size_t i) {
      std::string name = AtomName(targets[i]);
      return std::find(kTextFormats.begin(), kTextFormats.end(), name) != kTextFormats.end();
    });
    std::vector<std::optional<ClipboardFormat>> formats(targets.size());
    for (size_t i : order) {
      auto data = Convert(ctx, clipboard_, targets[i], deadline, budget);
      if (!data.ok()) {
        if (ctx.Done()) {
          return data.error();
        }
        if (data.error().Is(kTimedOut)) {
          break;  // what arrived in time is kept
        }
        continue;  // a format too large or unreadable is left out
      }
      formats[i] = std::move(*data);
    }
    for (auto& format : formats) {
      if (format) {
        contents->Formats.push_back(std::move(*format));
      }
    }
    return ClipboardData(std::move(contents));
  }

  base::Status Write(ClipboardData contents) override {
    Locked lock(*this);
    if (!contents || contents->Formats.empty()) {
      XSetSelectionOwner(display_, clipboard_, None, CurrentTime);
      owned_ = false;
      stored_.reset();
      XSync(display_, False);
    } else {
      Time time = ServerTimeLocked();
      XSetSelectionOwner(display_, clipboard_, window_, time);
      if (XGetSelectionOwner(display_, clipboard_) != window_) {
        return base::Error::OfKind(kClipboardBusy, "another client took the clipboard");
      }
      owned_ = true;
      ownedSince_ = time;
      stored_ = std::move(contents);
    }
    // Our own change is counted before the caller goes on: its notice came before the answer
    // about the owner (or the sync).
    DrainLocked();
    return base::Ok();
  }

  base::Status HandOff(const base::Context& ctx) override {
    Locked lock(*this);
    if (!OwnedLocked()) {
      return base::Ok();
    }
    if (XGetSelectionOwner(display_, manager_) == None) {
      return base::Error::OfKind(kNoClipboardManager, "no clipboard manager is running");
    }
    std::vector<Atom> targets;
    for (const auto& format : stored_->Formats) {
      targets.push_back(Intern(format.Name.c_str()));
    }
    std::string items = ItemsOf(targets);
    PutItems(window_, saveProperty_, XA_ATOM, 32, items.data(), items.size());
    XConvertSelection(display_, manager_, saveTargets_, saveProperty_, window_, ownedSince_);
    XFlush(display_);
    // The manager fetches every format meanwhile; the waiting serves it.
    auto notify = WaitFor(ctx, base::Clock::now() + kHandOffWait, [&](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.requestor == window_ &&
             e.xselection.selection == manager_ && e.xselection.target == saveTargets_;
    });
    XDeleteProperty(display_, window_, saveProperty_);
    if (!notify.ok()) {
      if (ctx.Done()) {
        return notify.error();
      }
      return base::Error("the clipboard manager did not answer");
    }
    if (notify->xselection.property == None) {
      return base::Error("the clipboard manager refused to save the clipboard");
    }
    return base::Ok();
  }

  size_t PendingTransfers() override {
    Locked lock(*this);
    return transfers_.size();
  }

 private:
  // An incremental transfer of one format to one reader's property.
  struct Transfer {
    ClipboardData contents;  // shared with the clipboard: never a copy
    size_t index = 0;
    size_t offset = 0;
    base::Clock::time_point lastActive;
  };

  Atom Intern(const char* name) { return XInternAtom(display_, name, False); }

  std::string AtomName(Atom atom) {
    auto it = names_.find(atom);
    if (it != names_.end()) {
      return it->second;
    }
    char* name = XGetAtomName(display_, atom);
    if (name == nullptr) {
      return "";
    }
    std::string text = name;
    XFree(name);
    names_[atom] = text;
    return text;
  }

  // Whether this connection still owns the clipboard; asks the server, since the notice of a
  // lost ownership may not have been read yet.
  bool OwnedLocked() {
    if (owned_ && XGetSelectionOwner(display_, clipboard_) != window_) {
      owned_ = false;
      stored_.reset();
    }
    return owned_;
  }

  // A time stamp of the server, from a change of our own window's property.
  Time ServerTimeLocked() {
    XChangeProperty(display_, window_, timeProbe_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(display_);
    auto event = WaitFor(base::Context::Background(), base::Clock::now() + std::chrono::seconds(1),
                         [&](const XEvent& e) {
                           return e.type == PropertyNotify && e.xproperty.window == window_ &&
                                  e.xproperty.atom == timeProbe_;
                         });
    return event.ok() ? event->xproperty.time : CurrentTime;
  }

  // The calls of other threads hold the connection through this. Events they read from the
  // connection but left queued (in Xlib's queue or in XCB's below it), and transfers that may have
  // begun, are then the event thread's: it is woken to look, since it waits on the socket and its
  // own wake-up only.
  class Locked {
   public:
    explicit Locked(Impl& impl) : impl_(impl), lock_(impl.mu_) {}
    ~Locked() {
      if (XEventsQueued(impl_.display_, QueuedAfterReading) > 0 || !impl_.transfers_.empty()) {
        impl_.Wake();
      }
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    Impl& impl_;
    std::lock_guard<std::mutex> lock_;
  };

  void Wake() {
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

  // Handles the connection's events as they come; while idle it sleeps until an event, a wake-up
  // or the moment the first stalled incremental transfer is to be given up.
  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      DrainLocked();
      const auto now = base::Clock::now();
      int timeout = -1;
      for (auto it = transfers_.begin(); it != transfers_.end();) {
        const auto idle = now - it->second.lastActive;
        if (idle > kTransferIdle) {
          it = EndTransfer(it);
          continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(kTransferIdle - idle);
        timeout =
            std::min<int>(timeout < 0 ? INT_MAX : timeout, static_cast<int>(left.count()) + 1);
        ++it;
      }
      XFlush(display_);
      if (XEventsQueued(display_, QueuedAfterReading) > 0) {
        continue;  // read off the socket already: poll would not see them
      }
      lock.unlock();
      std::array<pollfd, 2> fds{{{ConnectionNumber(display_), POLLIN, 0}, {wake_, POLLIN, 0}}};
      poll(fds.data(), fds.size(), timeout);
      if ((fds[1].revents & POLLIN) != 0) {
        uint64_t count = 0;
        (void)!read(wake_, &count, sizeof count);
      }
      lock.lock();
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
  base::Result<XEvent> WaitFor(const base::Context& ctx, base::Clock::time_point deadline,
                               Pred want) {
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
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now());
      if (left.count() <= 0) {
        return base::Error::OfKind(kTimedOut, "the clipboard owner did not answer in time");
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(std::min<int64_t>(left.count(), 20)));
    }
  }

  // The plain text a selection's owner gives: UTF-8 when it has it, else the first of the other
  // text formats it lists; nullopt when it gives none.
  base::Result<std::optional<std::string>> SelectionTextLocked(const base::Context& ctx,
                                                               Atom selection,
                                                               base::Clock::time_point deadline) {
    size_t budget = kMaxClipboardBytes;
    // Most owners give UTF-8 text when asked for it: one request, without the list of formats.
    Atom utf8 = Intern(std::string(kTextFormats.front()).c_str());
    QV_ASSIGN_OR_RETURN(auto direct, TextOf(ctx, selection, utf8, deadline, budget));
    if (direct) {
      return direct;
    }
    QV_ASSIGN_OR_RETURN(auto list, Convert(ctx, selection, targets_, deadline, budget));
    std::vector<Atom> offered = list ? AtomsOf(list->Data) : std::vector<Atom>{};
    for (std::string_view name : std::span(kTextFormats).subspan(1)) {
      Atom target = Intern(std::string(name).c_str());
      // An owner that lists nothing is asked for every text format.
      if (list && std::find(offered.begin(), offered.end(), target) == offered.end()) {
        continue;
      }
      QV_ASSIGN_OR_RETURN(auto text, TextOf(ctx, selection, target, deadline, budget));
      if (text) {
        return text;
      }
    }
    return std::optional<std::string>();
  }

  // Asks the owner of a selection for one target: nullopt when it refuses.
  base::Result<std::optional<ClipboardFormat>> Convert(const base::Context& ctx, Atom selection,
                                                       Atom target,
                                                       base::Clock::time_point deadline,
                                                       size_t& budget) {
    Atom property = properties_[nextProperty_++ % kProperties];
    XDeleteProperty(display_, window_, property);
    XConvertSelection(display_, selection, target, property, window_, CurrentTime);
    XFlush(display_);
    QV_ASSIGN_OR_RETURN(
        XEvent notify, WaitFor(ctx, deadline, [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                 e.xselection.selection == selection && e.xselection.target == target &&
                 (e.xselection.property == property || e.xselection.property == None);
        }));
    if (notify.xselection.property == None) {
      return std::optional<ClipboardFormat>();
    }
    QV_ASSIGN_OR_RETURN(ClipboardFormat format, TakeProperty(property, budget));
    if (format.Type == "INCR") {
      uint32_t announced = 0;
      std::memcpy(&announced, format.Data.data(), std::min<size_t>(format.Data.size(), 4));
      if (announced > budget) {
        return base::Error("the clipboard data is too large");
      }
      std::string whole;
      while (true) {
        QV_RETURN_IF_ERROR(WaitFor(ctx, deadline, [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window_ &&
                 e.xproperty.atom == property && e.xproperty.state == PropertyNewValue;
        }));
        QV_ASSIGN_OR_RETURN(ClipboardFormat chunk, TakeProperty(property, budget));
        if (chunk.Data.empty()) {
          break;
        }
        whole += chunk.Data;
        format.Type = std::move(chunk.Type);
        format.ItemBits = chunk.ItemBits;
      }
      format.Data = std::move(whole);
    }
    format.Name = AtomName(target);
    return std::optional<ClipboardFormat>(std::move(format));
  }

  // The text the owner gives for one target: nullopt when it refuses or gives no text; fails only
  // when the wait ends.
  base::Result<std::optional<std::string>> TextOf(const base::Context& ctx, Atom selection,
                                                  Atom target, base::Clock::time_point deadline,
                                                  size_t& budget) {
    auto data = Convert(ctx, selection, target, deadline, budget);
    if (!data.ok()) {
      if (ctx.Done() || data.error().Is(kTimedOut)) {
        return data.error();
      }
      return std::optional<std::string>();
    }
    return *data ? PlainText(**data) : std::nullopt;
  }

  // Reads and deletes a property of our window, counting its data against the budget (the
  // announcement of an incremental transfer does not count).
  base::Result<ClipboardFormat> TakeProperty(Atom property, size_t& budget) {
    Atom type = None;
    int bits = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window_, property, 0, LONG_MAX / 4, True, AnyPropertyType,
                           &type, &bits, &items, &after, &data) != Success) {
      return base::Error("cannot read the clipboard data");
    }
    ClipboardFormat format;
    format.Type = type != None ? AtomName(type) : "";
    format.ItemBits = bits != 0 ? bits : 8;
    size_t size = static_cast<size_t>(items) * ItemBytes(bits);
    if (type != incr_) {
      if (size > budget) {
        XFree(data);
        return base::Error("the clipboard data is too large");
      }
      budget -= size;
    }
    if (data != nullptr) {
      format.Data = FromXlib(data, items, bits);
      XFree(data);
    }
    return format;
  }

  // Sets a property of another client's window; 32-bit items go to Xlib as longs.
  void PutItems(Window window, Atom property, Atom type, int bits, const char* data, size_t bytes) {
    if (bits == 32) {
      std::vector<long> longs(bytes / 4);
      for (size_t i = 0; i < longs.size(); ++i) {
        uint32_t value = 0;
        std::memcpy(&value, data + i * 4, 4);
        longs[i] = value;
      }
      XChangeProperty(display_, window, property, type, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(longs.data()),
                      static_cast<int>(longs.size()));
      return;
    }
    if (bits != 16) {
      bits = 8;
    }
    XChangeProperty(display_, window, property, type, bits, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data),
                    static_cast<int>(bytes / ItemBytes(bits)));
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
          stored_.reset();
        }
        break;
      case SelectionNotify:
        // A late answer to a request that was given up: dropped.
        if (event.xselection.property != None) {
          XDeleteProperty(display_, window_, event.xselection.property);
        }
        break;
      case PropertyNotify:
        if (event.xproperty.state == PropertyDelete) {
          ContinueTransfer(event.xproperty);
        }
        break;
      case DestroyNotify:
        for (auto it = transfers_.begin(); it != transfers_.end();) {
          it = it->first.first == event.xdestroywindow.window ? EndTransfer(it) : std::next(it);
        }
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
    // Clients of old conventions name no property: the target is used.
    Atom property = request.property != None ? request.property : request.target;
    if (owned_ && stored_ && request.selection == clipboard_) {
      bool served = false;
      if (request.target == multiple_) {
        served = request.property != None && ServeMultiple(request.requestor, property);
      } else {
        served = Serve(request.requestor, property, request.target);
      }
      if (served) {
        reply.xselection.property = property;
      }
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    XFlush(display_);
  }

  bool Serve(Window requestor, Atom property, Atom target) {
    if (target == targets_) {
      std::vector<Atom> atoms = {targets_, multiple_, timestamp_, saveTargets_};
      for (const auto& format : stored_->Formats) {
        atoms.push_back(Intern(format.Name.c_str()));
      }
      std::string items = ItemsOf(atoms);
      PutItems(requestor, property, XA_ATOM, 32, items.data(), items.size());
      return true;
    }
    if (target == timestamp_) {
      std::string items = ItemsOf({ownedSince_});
      PutItems(requestor, property, XA_INTEGER, 32, items.data(), items.size());
      return true;
    }
    for (size_t i = 0; i < stored_->Formats.size(); ++i) {
      const ClipboardFormat& format = stored_->Formats[i];
      if (Intern(format.Name.c_str()) != target) {
        continue;
      }
      Atom type = Intern((format.Type.empty() ? format.Name : format.Type).c_str());
      if (format.Data.size() <= kChunk) {
        PutItems(requestor, property, type, format.ItemBits, format.Data.data(),
                 format.Data.size());
        DeliveredLocked(requestor);
        return true;
      }
      XSelectInput(display_, requestor, PropertyChangeMask | StructureNotifyMask);
      std::string size = ItemsOf({static_cast<Atom>(format.Data.size())});
      PutItems(requestor, property, incr_, 32, size.data(), size.size());
      transfers_[{requestor, property}] = {stored_, i, 0, base::Clock::now()};
      return true;
    }
    return false;
  }

  // A list of (target, property) pairs in the requestor's property, each served on its own; a
  // pair that cannot be served has its target replaced by None.
  bool ServeMultiple(Window requestor, Atom property) {
    Atom type = None;
    int bits = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    int status = XGetWindowProperty(display_, requestor, property, 0, LONG_MAX / 4, False,
                                    AnyPropertyType, &type, &bits, &items, &after, &data);
    if (status != Success || bits != 32) {
      if (data != nullptr) {
        XFree(data);
      }
      return false;
    }
    std::vector<Atom> pairs = AtomsOf(FromXlib(data, items, bits));
    XFree(data);
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
      if (pairs[i + 1] == None || pairs[i] == multiple_ ||
          !Serve(requestor, pairs[i + 1], pairs[i])) {
        pairs[i] = None;
      }
    }
    std::string out = ItemsOf(pairs);
    PutItems(requestor, property, atomPair_, 32, out.data(), out.size());
    return true;
  }

  // The reader of an incremental transfer deleted the last chunk: send the next one, and an
  // empty one at the end.
  void ContinueTransfer(const XPropertyEvent& event) {
    auto it = transfers_.find({event.window, event.atom});
    if (it == transfers_.end()) {
      return;
    }
    Transfer& t = it->second;
    const ClipboardFormat& format = t.contents->Formats[t.index];
    size_t unit = ItemBytes(format.ItemBits);
    size_t n = std::min(kChunk - kChunk % unit, format.Data.size() - t.offset);
    Atom type = Intern((format.Type.empty() ? format.Name : format.Type).c_str());
    PutItems(event.window, event.atom, type, format.ItemBits, format.Data.data() + t.offset, n);
    t.offset += n;
    t.lastActive = base::Clock::now();
    if (n == 0) {
      if (t.contents == stored_) {
        DeliveredLocked(event.window);
      }
      EndTransfer(it);
    }
    XFlush(display_);
  }

  // The client a window belongs to, remembered per window.
  unsigned long ClientOfLocked(Window window) {
    auto it = clients_.find(window);
    if (it != clients_.end()) {
      return it->second;
    }
    if (clients_.size() > 256) {
      clients_.clear();
    }
    unsigned long base = ClientOf(display_, window).Base;
    clients_[window] = base;
    return base;
  }

  void DeliveredLocked(Window reader) {
    ++delivered_;
    ++deliveredTo_[ClientOfLocked(reader)];
  }

  using Transfers = std::map<std::pair<Window, Atom>, Transfer>;
  Transfers::iterator EndTransfer(Transfers::iterator it) {
    Window reader = it->first.first;
    auto next = transfers_.erase(it);
    bool more = std::any_of(transfers_.begin(), transfers_.end(),
                            [&](const auto& t) { return t.first.first == reader; });
    if (!more) {
      XSelectInput(display_, reader, NoEventMask);  // fails harmlessly when it is gone
    }
    return next;
  }

  Display* display_;
  int fixesEvent_;
  Window window_ = 0;
  Atom clipboard_ = 0, primary_ = 0, manager_ = 0, targets_ = 0, multiple_ = 0, timestamp_ = 0,
       saveTargets_ = 0, incr_ = 0, atomPair_ = 0, timeProbe_ = 0, saveProperty_ = 0;
  std::array<Atom, kProperties> properties_{};
  std::set<Atom> meta_;
  std::atomic<uint64_t> sequence_{1};
  std::atomic<bool> stop_{false};
  int wake_;  // an eventfd that wakes the event thread
  std::thread thread_;

  std::mutex mu_;  // guards the connection and everything below
  size_t nextProperty_ = 0;
  std::map<Atom, std::string> names_;
  bool owned_ = false;
  Time ownedSince_ = CurrentTime;
  ClipboardData stored_;
  Transfers transfers_;
  uint64_t delivered_ = 0;
  std::map<unsigned long, uint64_t> deliveredTo_;  // by the reader's client
  std::map<Window, unsigned long> clients_;
};

}  // namespace

base::Result<std::unique_ptr<X11Clipboard>> X11Clipboard::Open(const char* display) {
  QV_ASSIGN_OR_RETURN(Display * connection, OpenDisplay(display));
  int event = 0;
  int error = 0;
  if (XFixesQueryExtension(connection, &event, &error) == 0) {
    XCloseDisplay(connection);
    return base::Error("the X server lacks the XFIXES extension");
  }
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    XCloseDisplay(connection);
    return base::Error("cannot create the clipboard wake-up event");
  }
  return std::unique_ptr<X11Clipboard>(std::make_unique<Impl>(connection, event, wake));
}

}  // namespace quorvanta::platform::linux_x11
