#include "tray/tray.h"

#include <future>
#include <utility>
#include <vector>

#include "base/format.h"
#include "tray/ico.h"

namespace quorvanta::tray {
namespace {

// The notification area's tooltip field holds 128 UTF-16 code units with the final zero.
constexpr size_t kTooltipUnits = 127;

using report = std::promise<base::Status>;

// The icon's menu, in order; Open is the default item.
const std::vector<platform::TrayMenuItem>& menuItems() {
  static const auto* items = new std::vector<platform::TrayMenuItem>{
      {kOpenCommand, "Open"}, {kSettingsCommand, "Settings"}, {kQuitCommand, "Quit"}};
  return *items;
}

}  // namespace

std::string tooltipText(std::string_view tooltip) {
  size_t units = 0;
  size_t pos = 0;
  while (pos < tooltip.size()) {
    size_t size = 0;
    const char32_t rune = base::DecodeRune(tooltip, pos, &size);
    const size_t need = rune > 0xFFFF ? 2 : 1;
    if (units + need > kTooltipUnits) {
      break;
    }
    units += need;
    pos += size;
  }
  return std::string(tooltip.substr(0, pos));
}

base::Result<imaging::RGBAImage> createTrayIcon(int width, int height) {
  base::Result<std::vector<iconFrame>> frames = parseICO(embeddedIcon());
  if (!frames.ok()) {
    return base::Error::Wrap(frames.error(), "parse embedded tray icon: {}", frames.error());
  }
  base::Result<iconFrame> frame = selectIconFrame(*frames, width, height);
  if (!frame.ok()) {
    return base::Error::Wrap(frame.error(), "select embedded tray icon: {}", frame.error());
  }
  base::Result<imaging::RGBAImage> image = decodeIconFrame(*frame);
  if (!image.ok()) {
    return base::Error::Wrap(image.error(), "decode the selected tray icon image: {}",
                             image.error());
  }
  return image;
}

Tray::Tray(platform::TrayIconSystem& system, std::function<void()> onOpen,
           std::function<void()> onSettings, std::string tooltip,
           std::shared_ptr<base::PrintLogger> logger)
    : system_(system),
      onOpen_(std::move(onOpen)),
      onSettings_(std::move(onSettings)),
      tooltip_(std::move(tooltip)),
      logger_(std::move(logger)) {}

Tray::~Tray() { Close(); }

base::Status Tray::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_) {
      return base::Ok();
    }
    if (closing_) {
      return base::Error("tray has already been closed");
    }
    launched_ = true;
    started_ = true;
  }
  auto fail = [this](const base::Error& err) -> base::Status {
    {
      std::lock_guard lock(mu_);
      started_ = false;
      closing_ = true;
    }
    done_.Wait();
    return err;
  };
  if (base::Status st = system_.StartUI(); !st.ok()) {
    done_.Close();
    return fail(st.error());
  }
  auto reported = std::make_shared<report>();
  std::future<base::Status> result = reported->get_future();
  if (!system_.PostUI([this, reported] { open(reported); })) {
    done_.Close();
    return fail(base::Error("UI thread is not running"));
  }
  base::Status st = result.get();
  return st.ok() ? st : fail(st.error());
}

// The icon's life on the UI thread, begun by Start and ended by close.
void Tray::open(const std::shared_ptr<report>& reported) {
  auto failed = [&](const base::Error& err) {
    reported->set_value(err);
    close();
  };
  bool closing = false;
  {
    std::lock_guard lock(mu_);
    closing = closing_;
  }
  if (closing) {
    // A Close that came while Start waited for the UI thread ends the start here.
    failed(base::Error("tray has already been closed"));
    return;
  }
  base::Result<std::unique_ptr<platform::TrayIcon>> icon = system_.CreateIcon({
      .Title = std::string(kWindowTitle),
      .Tooltip = tooltipText(tooltip_),
      .Image = createTrayIcon,
      .OnEvent = [this](platform::TrayIconEvent event) { onEvent(event); },
      .OnAreaRestarted = [this] { recoverIcon(); },
      .Menu = menuItems(),
      .OnMenuItem = [this](int command) { onCommand(command); },
      .OnHostChanged = [this](bool present) { hostChanged(present); },
  });
  if (!icon.ok()) {
    failed(icon.error());
    return;
  }
  icon_ = std::move(icon).value();
  if (base::Status st = icon_->Add(); !st.ok()) {
    failed(st.error());
    return;
  }
  iconAdded_ = true;
  reported->set_value(base::Ok());
}

void Tray::close() {
  if (icon_ && iconAdded_) {
    icon_->Delete();
  }
  iconAdded_ = false;
  icon_.reset();
  {
    std::lock_guard lock(mu_);
    started_ = false;
  }
  done_.Close();
}

void Tray::Close() {
  std::unique_lock lock(mu_);
  if (closing_) {
    const bool launched = launched_;
    lock.unlock();
    if (launched) {
      done_.Wait();
    }
    handlers_.Wait();
    return;
  }
  closing_ = true;
  const bool started = started_;
  lock.unlock();
  if (started) {
    if (!system_.PostUI([this] { close(); })) {
      // The UI thread has ended, and its objects end with the process.
      (void)icon_.release();
      done_.Close();
    }
    done_.Wait();
  }
  handlers_.Wait();
}

bool Tray::acceptsActions() {
  std::lock_guard lock(mu_);
  return !quitting_ && !closing_;
}

void Tray::onEvent(platform::TrayIconEvent event) {
  if (!acceptsActions()) {
    return;
  }
  switch (event) {
    case platform::TrayIconEvent::kContextMenu:
      icon_->ShowMenu(menuItems(), kOpenCommand, [this](int command) { onCommand(command); });
      break;
    case platform::TrayIconEvent::kDoubleClick:
    case platform::TrayIconEvent::kActivate:
      launchAction(kOpenCommand);
      break;
  }
}

// The notification area came up anew (Explorer restarted on Windows; another tray host took
// over on X11): the old icon went with the old area.
void Tray::recoverIcon() {
  if (!acceptsActions()) {
    return;
  }
  iconAdded_ = false;
  if (base::Status st = icon_->Add(); !st.ok()) {
    log("restore tray icon after tray host restart: " + st.error().Message());
    return;
  }
  iconAdded_ = true;
}

void Tray::OnHostChanged(std::function<void(bool)> callback) {
  onHostChanged_ = std::move(callback);
}

bool Tray::HostPresent() {
  std::lock_guard lock(mu_);
  return hostPresent_.value_or(false) && started_;
}

void Tray::hostChanged(bool present) {
  {
    std::lock_guard lock(mu_);
    const bool changed = hostPresent_ != present;
    hostPresent_ = present;
    if (closing_ || !changed) {
      return;
    }
  }
  if (onHostChanged_) {
    onHostChanged_(present);
  }
}

void Tray::onCommand(int command) {
  switch (command) {
    case kOpenCommand:
    case kSettingsCommand:
      launchAction(command);
      break;
    case kQuitCommand:
      requestQuit();
      break;
    default:
      break;
  }
}

// Callbacks run on tasks of their own, so that the UI thread stays responsive. Open and Settings
// each run one at a time: chosen while its callback runs, it runs once more after it, and chosen
// again while that run is pending, it is the same activation. A burst of clicks (or of a host's
// requests over the bus) thus makes no more than one run after the one under way.
void Tray::launchAction(int command) {
  const std::function<void()>& callback = command == kOpenCommand ? onOpen_ : onSettings_;
  std::lock_guard lock(mu_);
  if (quitting_ || closing_ || !callback) {
    return;
  }
  Action& action = actions_[command];
  if (action.running) {
    action.again = true;
    return;
  }
  action.running = true;
  handlers_.Go([this, command, &callback] {
    for (;;) {
      callback();
      std::lock_guard done(mu_);
      Action& ran = actions_[command];
      if (!ran.again || quitting_ || closing_) {
        ran = Action{};
        return;
      }
      ran.again = false;
    }
  });
}

void Tray::requestQuit() {
  {
    std::lock_guard lock(mu_);
    if (quitting_ || closing_) {
      return;
    }
    quitting_ = true;
  }
  quit_.Close();
}

void Tray::log(std::string_view message) const {
  if (logger_) {
    logger_->Print(message);
  }
}

}  // namespace quorvanta::tray
