/*
 * Simulates windows, a clipboard, a keyboard and hotkeys under one mutex, mu_, which also guards
 * the state of the hotkey sources; functions ending in Locked, and Source::Deliver, expect the
 * caller to hold it. Setters script the scenario and the overrides answer from that state. A key
 * sent while Ctrl is down reaches the foreground window through OnChordLocked, which pastes from
 * or replaces the clipboard, at once or by a timer. Timers run one at a time on timerThread_ with
 * mu_ released, so their callbacks can take the lock themselves. Sources point back to the desktop
 * and must be destroyed before it.
 */
#include "platform/memory/memory_desktop.h"

#include <algorithm>
#include <utility>

namespace quorvanta::platform::memory {

namespace {
constexpr uint32_t kModNoRepeat = 0x4000;
}  // namespace

// One client's registrations and its own event queue. Next waits on the desktop's mutex but on
// this source's own condition variable, so Deliver and PostQuit wake only this source.
class MemoryDesktop::Source final : public HotkeySource {
 public:
  explicit Source(MemoryDesktop* desktop) : desktop_(desktop) {}
  // Gives its combinations back so that other sources can register them, and leaves sources_ so
  // that FireHotkey cannot reach a destroyed object.
  ~Source() override {
    std::lock_guard lock(desktop_->mu_);
    for (const auto& [id, combo] : registered_) {
      desktop_->taken_.erase(combo);
    }
    desktop_->sources_.erase(this);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  base::Status Register(int id, uint32_t modifiers, uint32_t virtualKey) override {
    std::lock_guard lock(desktop_->mu_);
    // The no-repeat bit is not part of the combination: modifiers 0x4002 and 0x0002 both become
    // 0x0002 and collide. A combination that this same source already holds is refused too.
    std::pair combo{modifiers & ~kModNoRepeat, virtualKey};
    if (desktop_->taken_.count(combo) != 0) {
      return base::Error("the combination is registered by another program");
    }
    desktop_->taken_.insert(combo);
    registered_[id] = combo;
    return base::Ok();
  }

  void Unregister(int id) override {
    std::lock_guard lock(desktop_->mu_);
    auto it = registered_.find(id);
    if (it != registered_.end()) {
      desktop_->taken_.erase(it->second);
      registered_.erase(it);
    }
  }

  Event Next() override {
    std::unique_lock lock(desktop_->mu_);
    changed_.wait(lock, [&] { return quit_ || !events_.empty(); });
    // Quit goes ahead of queued hotkeys and quit_ is not reset, so after PostQuit each call
    // returns kQuit at once.
    if (quit_) {
      return {EventKind::kQuit, 0};
    }
    Event e = events_.front();
    events_.pop_front();
    return e;
  }

  void PostQuit() override {
    std::lock_guard lock(desktop_->mu_);
    quit_ = true;
    changed_.notify_all();
  }

  // Called under the desktop's lock.
  bool Deliver(std::pair<uint32_t, uint32_t> combo, uint32_t time) {
    for (const auto& [id, registered] : registered_) {
      if (registered == combo) {
        events_.push_back({EventKind::kHotkey, id, time});
        changed_.notify_all();
        return true;
      }
    }
    return false;
  }

 private:
  MemoryDesktop* desktop_;
  std::map<int, std::pair<uint32_t, uint32_t>> registered_;
  std::deque<Event> events_;
  bool quit_ = false;
  std::condition_variable changed_;
};

// The thread uses mu_, timers_ and stopping_ as soon as it starts. timerThread_ is declared last
// in the class, so they are constructed by then.
MemoryDesktop::MemoryDesktop() : timerThread_([this] { RunTimers(); }) {}

// A callback that is already running finishes before the join returns; timers that have not
// started are dropped. mu_ must be free during the join, since RunTimers needs it to leave its
// loop.
MemoryDesktop::~MemoryDesktop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    timersChanged_.notify_all();
  }
  timerThread_.join();
}

WindowHandle MemoryDesktop::AddWindow(uint32_t pid) {
  std::lock_guard lock(mu_);
  // Windows and controls draw from one counter, so a handle names just one of them: the first
  // window is 0x1000 with control 0x1001, the next window 0x1002. Threads count from 1, which
  // leaves 0 to mean no thread.
  WindowHandle window = nextHandle_++;
  WindowHandle control = nextHandle_++;
  Win w;
  w.Thread = nextThread_++;
  w.Process = pid;
  w.Focus = control;
  windows_[window] = w;
  controls_[control] = {window, true};
  return window;
}

WindowHandle MemoryDesktop::AddControl(WindowHandle window) {
  std::lock_guard lock(mu_);
  WindowHandle control = nextHandle_++;
  controls_[control] = {window, true};
  return control;
}

WindowHandle MemoryDesktop::Control(WindowHandle window) const {
  std::lock_guard lock(mu_);
  // The map is ordered by handle, so the control made by AddWindow comes before those of
  // AddControl. Destroyed controls are found as well.
  for (const auto& [handle, ctl] : controls_) {
    if (ctl.Window == window) {
      return handle;
    }
  }
  return 0;
}

void MemoryDesktop::CloseWindow(WindowHandle window) {
  std::lock_guard lock(mu_);
  // The entry is kept and only marked dead, so Pasted still answers for a closed window.
  // operator[] creates an entry for an unknown handle, so pass handles that AddWindow returned.
  windows_[window].Alive = false;
  for (auto& [handle, ctl] : controls_) {
    if (ctl.Window == window) {
      ctl.Alive = false;
    }
  }
  if (foreground_ == window) {
    foreground_ = 0;
  }
}

void MemoryDesktop::DestroyControl(WindowHandle control) {
  std::lock_guard lock(mu_);
  // Focus is left alone: if this control had it, FocusedWindow still returns the handle, while
  // WindowExists says false for it.
  controls_[control].Alive = false;
}

void MemoryDesktop::SetForeground(WindowHandle window) {
  std::lock_guard lock(mu_);
  foreground_ = window;
}

void MemoryDesktop::SetFocus(WindowHandle window, WindowHandle control) {
  std::lock_guard lock(mu_);
  windows_[window].Focus = control;
}

void MemoryDesktop::SetFocusUnreadable(WindowHandle window, bool unreadable) {
  std::lock_guard lock(mu_);
  windows_[window].FocusUnreadable = unreadable;
}

void MemoryDesktop::SetActivation(WindowHandle window, bool accept, std::chrono::milliseconds delay,
                                  WindowHandle focusOnActivate) {
  std::lock_guard lock(mu_);
  Win& w = windows_[window];
  w.AcceptActivation = accept;
  w.ActivationDelay = delay;
  w.FocusOnActivate = focusOnActivate;
}

void MemoryDesktop::SetCopyBehavior(WindowHandle window, CopyBehavior behavior) {
  std::lock_guard lock(mu_);
  windows_[window].Copy = std::move(behavior);
}

void MemoryDesktop::SetPasteDelay(WindowHandle window, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  windows_[window].PasteDelay = delay;
}

void MemoryDesktop::SetClass(WindowHandle window, WindowClass windowClass) {
  std::lock_guard lock(mu_);
  windows_[window].Class = std::move(windowClass);
}

void MemoryDesktop::SetPrimary(WindowHandle owner, std::string text) {
  std::lock_guard lock(mu_);
  primaryOwner_ = owner;
  primary_ = std::move(text);
}

std::vector<std::string> MemoryDesktop::Pasted(WindowHandle window) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(window);
  return it == windows_.end() ? std::vector<std::string>{} : it->second.Pasted;
}

int MemoryDesktop::ActivationRequests() const {
  std::lock_guard lock(mu_);
  return activationRequests_;
}

void MemoryDesktop::SetClipboard(ClipboardContents contents) {
  std::lock_guard lock(mu_);
  SetClipboardLocked(std::make_shared<ClipboardContents>(std::move(contents)), false);
}

void MemoryDesktop::SetClipboardLocked(ClipboardData contents, bool ours) {
  // A null pointer becomes empty contents, so clipboard_ can be dereferenced without a check. New
  // contents replace the pointer and not the object, so what ReadAll handed out earlier stays as
  // it was. The counter goes up even when the contents are equal.
  clipboard_ = contents ? std::move(contents) : std::make_shared<ClipboardContents>();
  ours_ = ours;
  ++sequence_;
}

ClipboardContents MemoryDesktop::ClipboardNow() const {
  std::lock_guard lock(mu_);
  return *clipboard_;
}

void MemoryDesktop::SetClipboardManager(bool running) {
  std::lock_guard lock(mu_);
  manager_ = running;
}

std::optional<ClipboardContents> MemoryDesktop::HandedOff() const {
  std::lock_guard lock(mu_);
  return handedOff_;
}

void MemoryDesktop::HoldClipboard(int attempts) {
  std::lock_guard lock(mu_);
  busyAttempts_ = attempts;
}

void MemoryDesktop::FailNextClipboardWrite(std::string message) {
  std::lock_guard lock(mu_);
  failWrite_ = std::move(message);
}

// Changes the key state only: nothing is added to sent_ and no chord fires. A Ctrl held this way
// still turns a V sent later into a paste.
void MemoryDesktop::PressKey(uint32_t virtualKey) {
  std::lock_guard lock(mu_);
  down_.insert(virtualKey);
}

void MemoryDesktop::ReleaseKey(uint32_t virtualKey) {
  std::lock_guard lock(mu_);
  down_.erase(virtualKey);
}

void MemoryDesktop::LimitKeyEvents(int max) {
  std::lock_guard lock(mu_);
  keyLimit_ = max;
}

std::vector<KeyEvent> MemoryDesktop::SentKeys() const {
  std::lock_guard lock(mu_);
  return sent_;
}

bool MemoryDesktop::FireHotkey(uint32_t modifiers, uint32_t virtualKey, uint32_t time) {
  std::lock_guard lock(mu_);
  std::pair combo{modifiers & ~kModNoRepeat, virtualKey};
  // Register refuses a taken combination, so at most one source matches and the order of the set
  // does not matter. For a combination that only TakeHotkey marked, the result is false.
  return std::any_of(sources_.begin(), sources_.end(),
                     [&](Source* s) { return s->Deliver(combo, time); });
}

void MemoryDesktop::TakeHotkey(uint32_t modifiers, uint32_t virtualKey) {
  std::lock_guard lock(mu_);
  taken_.insert({modifiers & ~kModNoRepeat, virtualKey});
}

void MemoryDesktop::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  timers_.push_back({std::chrono::steady_clock::now() + delay, std::move(fn)});
  timersChanged_.notify_all();
}

void MemoryDesktop::RunTimers() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (timers_.empty()) {
      timersChanged_.wait(lock);
      continue;
    }
    // min_element returns the first of equal times, so timers due at the same instant run in the
    // order they were added.
    auto next = std::min_element(timers_.begin(), timers_.end(),
                                 [](const Timed& a, const Timed& b) { return a.When < b.When; });
    if (next->When > std::chrono::steady_clock::now()) {
      // An earlier timer may be added during the wait, so the loop looks for the minimum again
      // afterwards. Adding at the end of a deque keeps references valid and only this thread
      // erases, so next->When stays readable meanwhile.
      timersChanged_.wait_until(lock, next->When);
      continue;
    }
    // The callback is moved out and its entry erased before unlocking, because fn may call After
    // or another method that locks mu_, and timers_ can change while it runs.
    std::function<void()> fn = std::move(next->Fn);
    timers_.erase(next);
    lock.unlock();
    fn();
    lock.lock();
  }
}

WindowHandle MemoryDesktop::ForegroundWindow() {
  std::lock_guard lock(mu_);
  return foreground_;
}

bool MemoryDesktop::WindowExists(WindowHandle window) {
  std::lock_guard lock(mu_);
  if (auto it = windows_.find(window); it != windows_.end()) {
    return it->second.Alive;
  }
  auto it = controls_.find(window);
  return it != controls_.end() && it->second.Alive;
}

WindowIdentity MemoryDesktop::Identity(WindowHandle window) {
  std::lock_guard lock(mu_);
  return IdentityLocked(window);
}

WindowIdentity MemoryDesktop::IdentityLocked(WindowHandle window) const {
  // A control answers with the thread and process of its window, provided both are alive.
  if (auto it = controls_.find(window); it != controls_.end()) {
    if (!it->second.Alive) {
      return {};
    }
    window = it->second.Window;
  }
  auto it = windows_.find(window);
  if (it == windows_.end() || !it->second.Alive) {
    return {};
  }
  return {it->second.Thread, it->second.Process};
}

std::optional<WindowHandle> MemoryDesktop::FocusedWindow(WindowHandle window) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(window);
  if (it == windows_.end() || !it->second.Alive || it->second.FocusUnreadable) {
    return std::nullopt;
  }
  return it->second.Focus;
}

bool MemoryDesktop::ActivateWindow(WindowHandle window) {
  std::lock_guard lock(mu_);
  // Refused requests count too.
  ++activationRequests_;
  auto it = windows_.find(window);
  if (it == windows_.end() || !it->second.Alive || !it->second.AcceptActivation) {
    return false;
  }
  WindowHandle focus = it->second.FocusOnActivate;
  // Returning true means accepted, not done: the foreground changes on the timer thread even with
  // no delay. The focus target is the one set at the time of the request, but Alive is checked
  // when the timer fires, so a window closed meanwhile does not come to the front.
  timers_.push_back(
      {std::chrono::steady_clock::now() + it->second.ActivationDelay, [this, window, focus] {
         std::lock_guard inner(mu_);
         Win& w = windows_[window];
         if (w.Alive) {
           foreground_ = window;
           if (focus != 0) {
             w.Focus = focus;
           }
         }
       }});
  timersChanged_.notify_all();
  return true;
}

std::optional<WindowClass> MemoryDesktop::ClassOf(WindowHandle window) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(window);
  if (it == windows_.end() || !it->second.Alive) {
    return std::nullopt;
  }
  return it->second.Class;
}

bool MemoryDesktop::KeyDown(uint32_t virtualKey) {
  std::lock_guard lock(mu_);
  return down_.count(virtualKey) != 0;
}

SendResult MemoryDesktop::SendKeyEvents(const std::vector<KeyEvent>& events) {
  std::lock_guard lock(mu_);
  // A negative limit sends everything. With a limit of 3, the events Ctrl down, V down, V up, Ctrl
  // up give n = 3: the paste is triggered, Ctrl stays in down_, and the caller gets 3 with an
  // error.
  int n = keyLimit_ < 0 ? static_cast<int>(events.size())
                        : std::min(keyLimit_, static_cast<int>(events.size()));
  for (int i = 0; i < n; ++i) {
    const KeyEvent& e = events[i];
    sent_.push_back(e);
    if (e.Up) {
      down_.erase(e.VirtualKey);
      continue;
    }
    down_.insert(e.VirtualKey);
    // Pressing Ctrl itself is no chord. Releases have already been handled above, so a chord fires
    // on the way down, once per down event.
    if (e.VirtualKey != kVkControl && down_.count(kVkControl) != 0) {
      OnChordLocked(e.VirtualKey);
    }
  }
  if (n < static_cast<int>(events.size())) {
    return {n, base::Error("the input was blocked by another thread")};
  }
  return {n, std::nullopt};
}

void MemoryDesktop::OnChordLocked(uint32_t key) {
  auto it = windows_.find(foreground_);
  if (it == windows_.end() || !it->second.Alive) {
    return;
  }
  Win& w = it->second;
  if (key == kVkV) {
    // Without a delay the paste is complete before SendKeyEvents returns. Otherwise the clipboard
    // is read when the timer fires, so contents that replaced the first ones during the delay are
    // what the window gets. The window is the one in front at the keypress.
    if (w.PasteDelay.count() == 0) {
      PasteLocked(foreground_);
    } else {
      timers_.push_back(
          {std::chrono::steady_clock::now() + w.PasteDelay, [this, window = foreground_] {
             std::lock_guard inner(mu_);
             PasteLocked(window);
           }});
      timersChanged_.notify_all();
    }
    return;
  }
  if (key != kVkC || w.Copy.What == CopyBehavior::Kind::kNever) {
    return;
  }
  ClipboardContents answer;
  if (w.Copy.What == CopyBehavior::Kind::kText) {
    answer = ClipboardContents::OfText(w.Copy.Text);
  } else {
    answer.Formats.push_back({.Name = "image/png", .Data = "\x89PNG"});
  }
  // Even a zero delay goes through the timer, whose callback needs mu_, so the copy lands only
  // after SendKeyEvents has released the lock. The lambda is mutable to give its pointer away,
  // which works because a timer runs once.
  timers_.push_back(
      {std::chrono::steady_clock::now() + w.Copy.Delay,
       [this, answer = std::make_shared<ClipboardContents>(std::move(answer))]() mutable {
         std::lock_guard inner(mu_);
         SetClipboardLocked(std::move(answer), false);
       }});
  timersChanged_.notify_all();
}

// The window fetches the clipboard's text and inserts it.
void MemoryDesktop::PasteLocked(WindowHandle window) {
  Win& w = windows_[window];
  // A clipboard without text still adds an entry, so the list has one per paste.
  w.Pasted.push_back(clipboard_->Text().value_or(""));
  if (ours_) {
    ++w.Fetched;
  }
}

uint64_t MemoryDesktop::SequenceNumber() {
  std::lock_guard lock(mu_);
  return sequence_;
}

// ReadText, ReadAll and Write share one count: after HoldClipboard(2) the next two of these calls
// fail and the third goes through. HandOff and PrimaryTextOf do not use it up.
bool MemoryDesktop::BusyLocked() {
  if (busyAttempts_ > 0) {
    --busyAttempts_;
    return true;
  }
  return false;
}

base::Result<std::optional<std::string>> MemoryDesktop::ReadText(const base::Context& ctx,
                                                                 base::Clock::time_point deadline) {
  // A busy clipboard is reported at once, without waiting for the deadline, so retrying is up to
  // the caller.
  std::lock_guard lock(mu_);
  if (BusyLocked()) {
    return base::Error::OfKind(kClipboardBusy, "the clipboard is open in another program");
  }
  return clipboard_->Text();
}

base::Result<ClipboardData> MemoryDesktop::ReadAll(const base::Context& ctx,
                                                   base::Clock::time_point deadline) {
  std::lock_guard lock(mu_);
  if (BusyLocked()) {
    return base::Error::OfKind(kClipboardBusy, "the clipboard is open in another program");
  }
  return clipboard_;
}

uint64_t MemoryDesktop::DeliveriesToFocus() {
  std::lock_guard lock(mu_);
  // The count belongs to the window in front now, so two readings can be compared only while the
  // foreground stays the same.
  auto it = windows_.find(foreground_);
  return it != windows_.end() ? it->second.Fetched : 0;
}

base::Status MemoryDesktop::HandOff(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!ours_) {
    return base::Ok();
  }
  // ours_ stays set on this failure, so a later call can still hand the contents over once a
  // manager runs.
  if (!manager_) {
    return base::Error::OfKind(kNoClipboardManager, "no clipboard manager is running");
  }
  handedOff_ = *clipboard_;
  ours_ = false;  // the manager holds it now
  return base::Ok();
}

base::Result<std::optional<std::string>> MemoryDesktop::PrimaryTextOf(
    const base::Context& /*ctx*/, WindowHandle window, base::Clock::time_point /*deadline*/) {
  std::lock_guard lock(mu_);
  const uint32_t thread = IdentityLocked(window).ThreadID;
  // Without the test for 0, an unknown window would match a missing or closed owner, since both
  // have thread 0. Comparing threads lets a control hold the selection for its window, and the
  // other way round.
  if (thread == 0 || IdentityLocked(primaryOwner_).ThreadID != thread) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(primary_);
}

base::Status MemoryDesktop::Write(const base::Context& ctx, ClipboardData contents) {
  std::lock_guard lock(mu_);
  // Busy comes first, so a write refused here leaves failWrite_ for the next one.
  if (BusyLocked()) {
    return base::Error::OfKind(kClipboardBusy, "the clipboard is open in another program");
  }
  if (failWrite_) {
    base::Error err(*failWrite_);
    failWrite_.reset();
    return err;
  }
  // Worked out before contents is moved away. Null or format-less contents clear the clipboard and
  // leave ours_ false, so HandOff then has nothing to do.
  bool holds = contents && !contents->Formats.empty();
  SetClipboardLocked(std::move(contents), holds);
  return base::Ok();
}

base::Result<std::unique_ptr<HotkeySource>> MemoryDesktop::Open() {
  // Declared before the lock so that, if the insert throws, the lock is released before the
  // source's destructor takes it.
  auto source = std::make_unique<Source>(this);
  std::lock_guard lock(mu_);
  sources_.insert(source.get());
  return std::unique_ptr<HotkeySource>(std::move(source));
}

}  // namespace quorvanta::platform::memory
