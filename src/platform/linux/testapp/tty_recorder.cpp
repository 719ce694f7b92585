// A program that the desktop tests run in the foreground of a real terminal emulator, as the
// program a user runs there: it fills the terminal's screen with one line of text, repeated on
// every row, and records every byte the terminal sends it and every signal it receives.
//
//   qv_tty_recorder RECORD TEXT
//
// RECORD gets one line per event: "READY" once the screen is drawn, then "BYTE <hex>" for each
// byte read and "SIGNAL <name>" for each signal. The terminal is in raw mode (no echo, no line
// editing, every byte as it comes), except that its signal keys still raise signals, so an
// interrupt (Ctrl+C) shows as "SIGNAL INT", as it reaches a program started from a shell. The
// screen is drawn again after a resize; a hang-up or a termination ends the program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int record = -1;
int signalPipe[2] = {-1, -1};

void Record(const std::string& line) {
  const std::string out = line + "\n";
  (void)!write(record, out.data(), out.size());
}

void OnSignal(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  (void)!write(signalPipe[1], &byte, 1);
  errno = saved;
}

std::string SignalName(int signal) {
  const char* abbrev = sigabbrev_np(signal);
  return abbrev != nullptr ? abbrev : std::to_string(signal);
}

void Draw(const std::string& text) {
  winsize size{};
  int rows = 24;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) {
    rows = size.ws_row;
  }
  std::string screen = "\x1b[H\x1b[2J";
  for (int row = 0; row < rows; ++row) {
    screen += text;
    if (row + 1 < rows) {
      screen += "\r\n";
    }
  }
  (void)!write(STDOUT_FILENO, screen.data(), screen.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    return 2;
  }
  record = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (record < 0 || pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return 1;
  }
  const std::string text = argv[2];
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) {
      sigaction(signal, &action, nullptr);
    }
  }
  termios mode{};
  if (tcgetattr(STDIN_FILENO, &mode) != 0) {
    return 1;
  }
  cfmakeraw(&mode);
  mode.c_lflag |= ISIG;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0) {
    return 1;
  }
  Draw(text);
  Record("READY");
  while (true) {
    std::array<pollfd, 2> fds{pollfd{STDIN_FILENO, POLLIN, 0}, pollfd{signalPipe[0], POLLIN, 0}};
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      return 1;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      std::array<unsigned char, 256> bytes{};
      const ssize_t n = read(STDIN_FILENO, bytes.data(), bytes.size());
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        Record("HANGUP");  // the terminal has gone
        return 0;
      }
      for (ssize_t i = 0; i < n; ++i) {
        std::array<char, 8> hex{};
        std::snprintf(hex.data(), hex.size(), "%02x", bytes[i]);
        Record(std::string("BYTE ") + hex.data());
      }
    }
    unsigned char signal = 0;
    while (read(signalPipe[0], &signal, 1) == 1) {
      Record("SIGNAL " + SignalName(signal));
      if (signal == SIGWINCH) {
        Draw(text);
      } else if (signal == SIGHUP || signal == SIGTERM) {
        return 0;
      }
    }
  }
}
