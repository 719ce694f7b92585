// System-wide hotkeys: the settings' hotkey texts, and a manager that registers the show and
// replace hotkeys on a thread of their own and calls back once the pressed keys are released.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/signal.h"
#include "base/wait_group.h"
#include "platform/desktop.h"

namespace quorvanta::hotkeys {

inline constexpr uint32_t ModAlt = 1;
inline constexpr uint32_t ModControl = 2;
inline constexpr uint32_t ModShift = 4;
inline constexpr uint32_t ModWin = 8;
inline constexpr uint32_t ModNoRepeat = 0x4000;

struct Combination {
  uint32_t Modifiers = 0;  // always includes ModNoRepeat
  uint32_t VirtualKey = 0;
  std::string Display;  // the setting's text as configured

  bool operator==(const Combination&) const = default;
};

base::Result<Combination> Parse(std::string_view text);

// The settings' two hotkeys, parsed as start-up takes them; a failure names its setting:
// "invalid hotkeys.showTranslation: <cause>" or "invalid hotkeys.replaceSelection: <cause>".
struct Configured {
  Combination Show;
  Combination Replace;
};
base::Result<Configured> ParseConfigured(std::string_view showTranslation,
                                         std::string_view replaceSelection);

// One press of a hotkey, as its callback gets it.
struct Press {
  // The system's time of the key press (the X server's, in milliseconds); a window raised in
  // answer to the press hands it to the window manager, which lets only windows that answer the
  // user's latest input take the focus. 0 when unknown.
  uint32_t Time = 0;
};
using Callback = std::function<void(const Press&)>;

using Signal = base::Signal;

// Waits until none of the keys is down, polling every `poll`; false when `timeout` passes
// first or `stop` is closed.
bool WaitForRelease(const Signal& stop, const std::vector<uint32_t>& keys,
                    const std::function<bool(uint32_t)>& keyDown, std::chrono::milliseconds poll,
                    std::chrono::milliseconds timeout);

// The keys a press of the combination waits for, in order.
std::vector<uint32_t> ReleaseKeys(const Combination& combination);

class Manager {
 public:
  inline static constexpr int showID = 1;
  inline static constexpr int replaceID = 2;
  inline static constexpr std::chrono::milliseconds releasePollInterval{10};
  inline static constexpr std::chrono::milliseconds releaseTimeout{2000};

  Manager(platform::HotkeySystem& system, platform::Keyboard& keyboard, Combination show,
          Combination replace, Callback onShow, Callback onReplace);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Registers both hotkeys on a new hotkey thread; returns once the thread has reported.
  base::Status Start();
  // Unregisters the hotkeys, ends the thread and waits for it and every running press task.
  void Close();

 private:
  void Run(const Signal& stop, const std::function<void(base::Status)>& report);
  void Launch(const Combination& combination, const Callback& callback, Press press);

  platform::HotkeySystem& system_;
  platform::Keyboard& keyboard_;
  Combination show_;
  Combination replace_;
  Callback onShow_;
  Callback onReplace_;

  std::mutex mu_;
  platform::HotkeySource* source_ = nullptr;  // the running thread's source
  bool started_ = false;
  std::shared_ptr<Signal> stop_;
  std::thread thread_;

  // Press tasks still running.
  base::DetachedWorkers tasks_;
};

}  // namespace quorvanta::hotkeys
