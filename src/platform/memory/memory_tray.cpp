/*
 * Simulates a tray area with a UI thread that runs posted work in order. The queue, the thread's
 * state and the injected errors are guarded by mu_; icon_, shown_, chosen_ and host_ are not and
 * belong to the UI thread, so icons must be created, used and destroyed there. Simulated user
 * actions and State go through call, which runs them on that thread and waits. StartUI must come
 * first, since PostUI refuses work until then.
 */
#include "platform/memory/memory_tray.h"

#include <utility>

namespace quorvanta::platform::memory {

// The size icons are made with, as the X11 desktop does until a tray host gives one.
constexpr int kIconSize = 24;

class MemoryTrayIcons::Icon final : public TrayIcon {
 public:
  Icon(MemoryTrayIcons* area, TrayIconOptions options)
      : area_(area), options_(std::move(options)) {}
  Icon(const Icon&) = delete;
  Icon& operator=(const Icon&) = delete;
  // Resets state of the whole area, so an icon must be gone before the next one is created, or it
  // would wipe the new one's state.
  ~Icon() override {
    area_->icon_ = nullptr;
    area_->shown_ = Shown{};
    area_->chosen_ = nullptr;
  }

  base::Status Add() override {
    std::optional<base::Error> fail;
    {
      // FailAdd may run on another thread, hence the copy under the lock. The lock is released
      // before OnHostChanged runs, so that callback can use PostUI.
      std::lock_guard lock(area_->mu_);
      fail = area_->addError_;
    }
    if (fail) {
      area_->shown_.added = false;
      return *fail;
    }
    area_->shown_.added = true;
    ++area_->shown_.adds;
    if (options_.OnHostChanged) {
      options_.OnHostChanged(area_->host_);
    }
    return base::Ok();
  }
  void Delete() override {
    area_->shown_.added = false;
    area_->shown_.menu.clear();
  }
  void ShowMenu(const std::vector<TrayMenuItem>& items, int defaultID,
                std::function<void(int)> chosen) override {
    area_->shown_.menu = items;
    area_->shown_.defaultID = defaultID;
    area_->chosen_ = std::move(chosen);
  }

  [[nodiscard]] const TrayIconOptions& options() const { return options_; }

 private:
  MemoryTrayIcons* area_;
  TrayIconOptions options_;
};

MemoryTrayIcons::~MemoryTrayIcons() { StopUI(); }

base::Status MemoryTrayIcons::StartUI() {
  std::lock_guard lock(mu_);
  if (startError_) {
    return *startError_;
  }
  // After StopUI this still returns Ok but starts no thread, and PostUI keeps refusing work.
  if (!running_ && !stopped_) {
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }
  return base::Ok();
}

bool MemoryTrayIcons::PostUI(std::function<void()> work) {
  std::lock_guard lock(mu_);
  if (!running_) {
    return false;
  }
  queue_.push_back(std::move(work));
  changed_.notify_all();
  return true;
}

base::Result<std::unique_ptr<TrayIcon>> MemoryTrayIcons::CreateIcon(TrayIconOptions options) {
  // Comes before any change, so a picture that fails leaves icon_ and shown_ as they were.
  QV_ASSIGN_OR_RETURN(const imaging::RGBAImage picture, options.Image(kIconSize, kIconSize));
  auto icon = std::make_unique<Icon>(this, std::move(options));
  icon_ = icon.get();
  shown_ = Shown{};
  shown_.exists = true;
  shown_.title = icon->options().Title;
  shown_.tooltip = icon->options().Tooltip;
  shown_.imageWidth = picture.Width();
  shown_.imageHeight = picture.Height();
  shown_.hostMenu = icon->options().Menu;
  return std::unique_ptr<TrayIcon>(std::move(icon));
}

void MemoryTrayIcons::FailStartUI(std::optional<base::Error> error) {
  std::lock_guard lock(mu_);
  startError_ = std::move(error);
}

void MemoryTrayIcons::FailAdd(std::optional<base::Error> error) {
  std::lock_guard lock(mu_);
  addError_ = std::move(error);
}

void MemoryTrayIcons::StopUI() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    stopped_ = true;
    changed_.notify_all();
    // Taking the thread out leaves a second call nothing to join. The join happens unlocked
    // because run needs mu_ to finish the queue.
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    thread.join();
  }
}

size_t MemoryTrayIcons::Pending() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void MemoryTrayIcons::Click(TrayIconEvent event) {
  call([&] {
    if (icon_ != nullptr) {
      icon_->options().OnEvent(event);
    }
  });
}

bool MemoryTrayIcons::Choose(int id) {
  bool shown = false;
  call([&] {
    if (icon_ == nullptr || shown_.menu.empty()) {
      return;
    }
    shown = true;
    // Cleared before the callback, which may open another menu through ShowMenu; clearing
    // afterwards would wipe it.
    shown_.menu.clear();
    auto chosen = std::move(chosen_);
    chosen_ = nullptr;
    chosen(id);
  });
  return shown;
}

void MemoryTrayIcons::RestartArea() {
  call([&] {
    if (icon_ != nullptr) {
      shown_.added = false;  // the old area took the icon with it
      icon_->options().OnAreaRestarted();
    }
  });
}

void MemoryTrayIcons::SetHost(bool present) {
  call([&] {
    // Kept even without an icon, because a later Add reports it.
    host_ = present;
    if (icon_ != nullptr && shown_.added && icon_->options().OnHostChanged) {
      icon_->options().OnHostChanged(present);
    }
  });
}

void MemoryTrayIcons::ChooseFromHostMenu(int id) {
  call([&] {
    if (icon_ != nullptr && icon_->options().OnMenuItem) {
      icon_->options().OnMenuItem(id);
    }
  });
}

MemoryTrayIcons::Shown MemoryTrayIcons::State() {
  Shown state;
  call([&] { state = shown_; });
  return state;
}

// Must not be called on the UI thread, which would then wait for itself. Work queued before StopUI
// still runs, so a posted call gets its answer.
bool MemoryTrayIcons::call(const std::function<void()>& work) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  const bool posted = PostUI([&] {
    work();
    // Notifying under mu keeps the waiter from returning and destroying cv while notify_all still
    // uses it.
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  if (!posted) {
    return false;
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  return true;
}

void MemoryTrayIcons::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return !queue_.empty() || !running_; });
    if (queue_.empty()) {
      return;  // stopped, and everything posted has run
    }
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
}

}  // namespace quorvanta::platform::memory
