/*
 * Turns hotkey texts into modifier bits plus a virtual key, and drives the registered pair through
 * a worker thread. Parse splits a text and leaves its last part to ParseKey. Start spawns a thread
 * in Run and blocks until Run reports; Run then loops over events and hands each press to Launch,
 * whose task waits for the keys to come up before it calls back. The mutex guards the started
 * flag, the stop signal, the thread and the source pointer, which Start, Run, Launch and Close
 * share. Close ends the thread first and the press tasks after it.
 */
#include "hotkeys/hotkeys.h"

#include <future>
#include <set>
#include <utility>

#include "base/format.h"

namespace quorvanta::hotkeys {

namespace {

// Trimming and upper-casing come first, so the comparisons below need only one spelling; the error
// also quotes that upper-case form, "PAGEUP" for "PageUp".
base::Result<uint32_t> ParseKey(std::string_view part) {
  // Simple case mapping, so "ſ" becomes "S".
  std::string key = base::ToUpper(base::TrimSpace(part));
  // A letter or digit is its own virtual-key code once upper-cased: "x" gives 0x58. A lone "F" is
  // caught here as a letter.
  if (key.size() == 1 && (base::IsASCIILetter(key[0]) || base::IsASCIIDigit(key[0]))) {
    return static_cast<uint32_t>(key[0]);
  }
  if (key.size() > 1 && key[0] == 'F' &&
      key.find_first_not_of("0123456789", 1) == std::string::npos) {
    // Leading zeros are skipped, so "F01" leaves "1" and gives F1, while "F0" has no other digit
    // and falls through to the error. The limit of two remaining digits keeps stoi from
    // overflowing on a long number.
    size_t digits = key.find_first_not_of('0', 1);
    if (digits != std::string::npos && key.size() - digits <= 2) {
      int n = std::stoi(key.substr(digits));
      if (n >= 1 && n <= 12) {
        return platform::kVkF1 + static_cast<uint32_t>(n - 1);
      }
    }
  }
  if (key == "SPACE") {
    return platform::kVkSpace;
  }
  if (key == "ENTER") {
    return platform::kVkEnter;
  }
  if (key == "TAB") {
    return platform::kVkTab;
  }
  if (key == "ESCAPE" || key == "ESC") {
    return platform::kVkEscape;
  }
  return base::Error::Format("unsupported key {}", base::Quote(key));
}

}  // namespace

// Every '+' separates, so a plus sign can't be named as a key: "Ctrl++X" splits into "Ctrl", ""
// and "X" and fails on the empty modifier.
base::Result<Combination> Parse(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) {
      // The rest is added even when empty, so there is at least one part: "" gives one and "Ctrl+"
      // gives two, the second failing later as a key.
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  if (parts.size() < 2) {
    return base::Error("hotkey must contain a modifier and a key");
  }
  Combination combination;
  // Holds trimmed, lower-case spellings, not bits: "ctrl" and " CTRL " collide, but "Ctrl+Control"
  // passes and sets the same bit twice.
  std::set<std::string> seen;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string name = base::ToLowerASCII(base::TrimSpace(parts[i]));
    if (!seen.insert(name).second) {
      return base::Error::Format("duplicate modifier {}", base::Quote(parts[i]));
    }
    if (name == "alt") {
      combination.Modifiers |= ModAlt;
    } else if (name == "ctrl" || name == "control") {
      combination.Modifiers |= ModControl;
    } else if (name == "shift") {
      combination.Modifiers |= ModShift;
    } else if (name == "win" || name == "windows") {
      combination.Modifiers |= ModWin;
    } else {
      return base::Error::Format("unknown modifier {}", base::Quote(parts[i]));
    }
  }
  QV_ASSIGN_OR_RETURN(combination.VirtualKey, ParseKey(parts.back()));
  // Added here and not read from the text, so a successful parse can't lack it.
  combination.Modifiers |= ModNoRepeat;
  combination.Display = std::string(text);
  return combination;
}

// The show text is parsed first, so when both are invalid the error names only that one.
base::Result<Configured> ParseConfigured(std::string_view showTranslation,
                                         std::string_view replaceSelection) {
  Configured parsed;
  if (auto show = Parse(showTranslation); show.ok()) {
    parsed.Show = std::move(show).value();
  } else {
    return base::Error::Wrap(show.error(), "invalid hotkeys.showTranslation: {}", show.error());
  }
  if (auto replace = Parse(replaceSelection); replace.ok()) {
    parsed.Replace = std::move(replace).value();
  } else {
    return base::Error::Wrap(replace.error(), "invalid hotkeys.replaceSelection: {}",
                             replace.error());
  }
  return parsed;
}

// The keys are checked before the first wait, so with none down it returns without polling. A stop
// signal closed by then still gives false.
bool WaitForRelease(const Signal& stop, const std::vector<uint32_t>& keys,
                    const std::function<bool(uint32_t)>& keyDown, std::chrono::milliseconds poll,
                    std::chrono::milliseconds timeout) {
  auto anyDown = [&] {
    for (uint32_t key : keys) {
      if (keyDown(key)) {
        return true;
      }
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto tick = std::chrono::steady_clock::now();
  while (anyDown()) {
    // Ticks advance from the starting time, not from the end of each wait, so slow key checks
    // don't stretch the schedule.
    tick += poll;
    // The keys aren't read again once the next tick would reach the deadline. With a 10 ms poll
    // and a 2000 ms timeout the last check comes near 1990 ms, and a release after it counts as
    // too late.
    if (tick >= deadline) {
      stop.WaitUntil(deadline);
      return false;
    }
    if (stop.WaitUntil(tick)) {
      return false;
    }
  }
  return !stop.Closed();
}

// The order is fixed and doesn't follow the text. Either Windows key can have been pressed, so
// that modifier adds both: Ctrl+Win+X gives control, left Win, right Win, X.
std::vector<uint32_t> ReleaseKeys(const Combination& combination) {
  std::vector<uint32_t> keys;
  if ((combination.Modifiers & ModControl) != 0) {
    keys.push_back(platform::kVkControl);
  }
  if ((combination.Modifiers & ModAlt) != 0) {
    keys.push_back(platform::kVkMenu);
  }
  if ((combination.Modifiers & ModShift) != 0) {
    keys.push_back(platform::kVkShift);
  }
  if ((combination.Modifiers & ModWin) != 0) {
    keys.push_back(platform::kVkLWin);
    keys.push_back(platform::kVkRWin);
  }
  keys.push_back(combination.VirtualKey);
  return keys;
}

// The hotkey system and keyboard are kept by reference and must outlive the manager.
Manager::Manager(platform::HotkeySystem& system, platform::Keyboard& keyboard, Combination show,
                 Combination replace, Callback onShow, Callback onReplace)
    : system_(system),
      keyboard_(keyboard),
      show_(std::move(show)),
      replace_(std::move(replace)),
      onShow_(std::move(onShow)),
      onReplace_(std::move(onReplace)) {}

// The thread and the press tasks use this object, so they must end before its members go.
Manager::~Manager() { Close(); }

// A call while already started returns Ok at once, without waiting for an earlier call's report.
base::Status Manager::Start() {
  // The thread refers to this local promise, which works because Start blocks on its future. Run
  // must therefore report exactly once on each path, or Start would never return.
  std::promise<base::Status> reported;
  auto result = reported.get_future();
  {
    std::lock_guard lock(mu_);
    if (started_) {
      return base::Ok();
    }
    started_ = true;
    // Each run gets its own signal, and tasks share ownership of the one they began with.
    stop_ = std::make_shared<Signal>();
    // Created under the lock so that a concurrent Close finds the thread to wait for.
    thread_ = std::thread([this, &reported, stop = stop_] {
      Run(*stop, [&reported](base::Status status) { reported.set_value(std::move(status)); });
    });
  }
  base::Status status = result.get();
  if (!status.ok()) {
    std::thread ended;
    {
      std::lock_guard lock(mu_);
      ended = std::move(thread_);
      // A Close that ran meanwhile has already cleared the flag and taken the thread, which leaves
      // nothing to join here.
      if (started_) {
        started_ = false;
        stop_->Close();
      }
    }
    if (ended.joinable()) {
      ended.join();
    }
  }
  return status;
}

namespace {

// Wraps twice, so the error's direct cause is the "already registered or unavailable" layer, with
// the system's own error beneath it.
base::Error RegistrationError(const Combination& combination, const base::Error& cause) {
  base::Error unavailable =
      base::Error::Wrap(cause, "hotkey is already registered or unavailable: {}", cause);
  return base::Error::Wrap(unavailable, "register {}: {}", combination.Display, unavailable);
}

}  // namespace

void Manager::Run(const Signal& stop, const std::function<void(base::Status)>& report) {
  auto opened = system_.Open();
  if (!opened.ok()) {
    report(opened.error());
    return;
  }
  std::unique_ptr<platform::HotkeySource> source = std::move(opened).value();
  // Known from the start, so that Close can end the thread even before it reads messages; a
  // Close that came first has found no source to wake.
  {
    std::lock_guard lock(mu_);
    source_ = source.get();
    if (stop.Closed()) {
      source->PostQuit();
    }
  }
  // Must run before the source is destroyed on return, or Close could post a quit to a dead
  // object.
  auto forget = [&] {
    std::lock_guard lock(mu_);
    source_ = nullptr;
  };
  if (auto s = source->Register(showID, show_.Modifiers, show_.VirtualKey); !s.ok()) {
    forget();
    report(RegistrationError(show_, s.error()));
    return;
  }
  if (auto s = source->Register(replaceID, replace_.Modifiers, replace_.VirtualKey); !s.ok()) {
    // Undoes the first registration, so a failed start holds neither hotkey.
    source->Unregister(showID);
    forget();
    report(RegistrationError(replace_, s.error()));
    return;
  }
  report(base::Ok());
  while (true) {
    platform::HotkeySource::Event event = source->Next();
    // Anything but a hotkey event ends the loop, including the quit that Close posts.
    if (event.Kind != platform::HotkeySource::EventKind::kHotkey) {
      break;
    }
    if (event.ID == showID) {
      Launch(show_, onShow_, {event.Time});
    } else if (event.ID == replaceID) {
      Launch(replace_, onReplace_, {event.Time});
    }
  }
  source->Unregister(replaceID);
  source->Unregister(showID);
  forget();
}

void Manager::Launch(const Combination& combination, const Callback& callback, Press press) {
  std::shared_ptr<Signal> stop;
  {
    // Start replaces the signal under this lock, so it is copied under it too.
    std::lock_guard lock(mu_);
    stop = stop_;
  }
  // The callback is captured by reference to a member, which stays valid because Close waits for
  // the tasks.
  tasks_.Go([this, stop = std::move(stop), keys = ReleaseKeys(combination), &callback, press] {
    auto keyDown = [this](uint32_t key) { return keyboard_.KeyDown(key); };
    if (WaitForRelease(*stop, keys, keyDown, releasePollInterval, releaseTimeout)) {
      callback(press);
    }
  });
}

// Can be repeated: a second call finds nothing started. It must not be called from a hotkey
// callback, since it would wait for that callback's own task.
void Manager::Close() {
  // Joined outside the lock, because Launch and the end of Run take the same mutex and would
  // deadlock with a Close holding it.
  std::thread running;
  {
    std::lock_guard lock(mu_);
    if (started_) {
      started_ = false;
      stop_->Close();
      if (source_ != nullptr) {
        source_->PostQuit();
      }
      running = std::move(thread_);
    }
  }
  if (running.joinable()) {
    running.join();
  }
  // Comes after the join, when the thread can launch no further tasks.
  tasks_.Wait();
}

}  // namespace quorvanta::hotkeys
