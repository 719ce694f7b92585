/*
 * Loads the program's icon and sets it on a window, starts window threads and builds the shared
 * creation options. An icon goes from the file's bytes through the parser to one selected frame,
 * which is then decoded. Each failing step returns an error to its caller, until
 * SetTaskbarIconOrWarn logs it and lets the window go on. Nothing is cached, so setting an icon
 * reads the file twice, once for each size.
 */
#include "window/host.h"

#include <array>
#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "config/config.h"
#include "logger/logger.h"
#include "tray/ico.h"
#include "window/bridge.h"

namespace quorvanta::window {

namespace {

// The large and small icons are the system's standard sizes.
constexpr int kLargeIconSize = 32;
constexpr int kSmallIconSize = 16;

// The program's icon as the executable's shell icon on Windows: the icon file in the program
// folder.
base::Result<imaging::RGBAImage> LoadProgramIcon(bool small) {
  base::Result<std::filesystem::path> dir = config::ExecutableDir();
  if (!dir.ok()) {
    return base::Error::Wrap(dir.error(), "get executable path: {}", dir.error());
  }
  return LoadIconPicture(*dir / kProgramIconFile, small);
}

}  // namespace

base::Result<imaging::RGBAImage> LoadIconPicture(const std::filesystem::path& file, bool small) {
  std::ifstream in(file, std::ios::binary);
  // Read through the stream, which reports a failed read (a directory in the file's place, an
  // I/O error) in its state; reading its buffer directly would throw.
  std::string data;
  std::array<char, 16384> buf{};
  // The loop tests the byte count and not the stream, because a short last read sets the fail
  // state yet still delivers data. A file of 20000 bytes gives 16384, then 3616, then 0, which
  // ends the loop.
  while (in.read(buf.data(), buf.size()), in.gcount() > 0) {
    data.append(buf.data(), static_cast<size_t>(in.gcount()));
  }
  // A file read to its end has eof set. One that could not be opened never reaches eof, so it
  // fails here too, while an empty file passes and is left to the parser.
  if (!in.eof() || in.bad()) {
    return base::Error::Format("read icon file {}: {}", file.string(),
                               std::generic_category().message(errno));
  }
  base::Result<std::vector<tray::iconFrame>> frames = tray::parseICO(data);
  if (!frames.ok()) {
    return base::Error::Wrap(frames.error(), "parse icon file {}: {}", file.string(),
                             frames.error());
  }
  const int size = small ? kSmallIconSize : kLargeIconSize;
  base::Result<tray::iconFrame> frame = tray::selectIconFrame(*frames, size, size);
  if (!frame.ok()) {
    return frame.error();
  }
  return tray::decodeIconFrame(*frame);
}

base::Status SetTaskbarIcon(platform::WindowSystem& windows, platform::WindowHandle window) {
  if (window == 0) {
    return base::Error("window HWND is empty");
  }
  // Both pictures are loaded before SetIcon is called, so if either fails the window's icon is
  // left as it was.
  base::Result<imaging::RGBAImage> big = LoadProgramIcon(false);
  if (!big.ok()) {
    return base::Error::Wrap(big.error(), "load large executable shell icon: {}", big.error());
  }
  base::Result<imaging::RGBAImage> small = LoadProgramIcon(true);
  if (!small.ok()) {
    return base::Error::Wrap(small.error(), "load small executable shell icon: {}", small.error());
  }
  return windows.SetIcon(window, *big, *small);
}

void SetTaskbarIconOrWarn(platform::WindowSystem& windows, platform::WindowHandle window,
                          base::PrintLogger& logger, std::string_view who) {
  base::Status st = SetTaskbarIcon(windows, window);
  if (st.ok()) {
    return;
  }
  // Warnf needs the concrete logger type; any other PrintLogger gets the same text through Printf,
  // without a warning level.
  if (auto* app = dynamic_cast<logger::Logger*>(&logger)) {
    app->Warnf("{} taskbar icon was not set: {}", who, st.error());
  } else {
    logger.Printf("{} taskbar icon was not set: {}", who, st.error());
  }
}

// A detached thread cannot be joined, so the task must not refer to the caller's locals. An
// exception that leaves the task ends the whole process.
void StartTask(std::function<void()> task) { std::thread(std::move(task)).detach(); }

platform::WebViewOptions WindowOptions(std::string title, int width, int height) {
  platform::WebViewOptions options;
  options.Title = std::move(title);
  options.Width = width;
  options.Height = height;
  options.Debug = false;
  options.AutoFocus = true;
  options.Center = true;
  options.MaxDroppedFileBytes = kMaxImageBytes;  // the pages' picture limit
  return options;
}

}  // namespace quorvanta::window
