#include "platform/linux/termination.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <utility>

namespace quorvanta::platform::linux_x11 {

namespace {

constexpr std::array<int, 2> kSignals = {SIGTERM, SIGINT};

// Set before the handler is installed and never changed after: the handler reads them.
int wakeFd = -1;
std::array<bool, kSignals.size()> caught{};

// Async-signal-safe calls only. The default actions come back first, so that the next signal
// ends the process, then the signal's number goes to the watching thread.
void onSignal(int signal) {
  const int saved = errno;
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (size_t i = 0; i < kSignals.size(); ++i) {
    if (caught[i]) {
      sigaction(kSignals[i], &defaults, nullptr);
    }
  }
  const auto number = static_cast<unsigned char>(signal);
  if (write(wakeFd, &number, 1) < 0) {
    // Nothing can be done here; the next signal still ends the process.
  }
  errno = saved;
}

base::Error systemError(const char* operation) {
  return base::Error::Format("watch for termination signals: {}: {}", operation,
                             std::strerror(errno));
}

}  // namespace

base::Status WatchTermination(std::function<void(int signal)> onEnd) {
  std::array<int, 2> fds{};
  if (pipe2(fds.data(), O_CLOEXEC) != 0) {
    return systemError("pipe2");
  }
  wakeFd = fds[1];
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) {
    sigaddset(&action.sa_mask, s);
  }
  for (size_t i = 0; i < kSignals.size(); ++i) {
    struct sigaction previous {};
    if (sigaction(kSignals[i], nullptr, &previous) != 0) {
      return systemError("sigaction");
    }
    caught[i] = previous.sa_handler != SIG_IGN;
  }
  std::thread([fd = fds[0], onEnd = std::move(onEnd)] {
    unsigned char number = 0;
    ssize_t n = 0;
    do {
      n = read(fd, &number, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
      onEnd(number);
    }
  }).detach();
  for (size_t i = 0; i < kSignals.size(); ++i) {
    if (caught[i] && sigaction(kSignals[i], &action, nullptr) != 0) {
      return systemError("sigaction");
    }
  }
  return base::Ok();
}

}  // namespace quorvanta::platform::linux_x11
