// The termination signals, each case in a process of its own: the signals' dispositions are the
// whole process's.
#include "platform/linux/termination.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <string>
#include <vector>

namespace quorvanta::platform::linux_x11 {
namespace {

// A process that watches for termination and reports the signal that reached its handler on
// `report`, then stays until a signal ends it.
pid_t Watcher(int report, bool ignoreInterrupt) {
  const pid_t pid = fork();
  if (pid != 0) {
    return pid;
  }
  if (ignoreInterrupt) {
    signal(SIGINT, SIG_IGN);  // NOLINT(cert-err33-c)
  }
  const base::Status st = WatchTermination([report](int signal) {
    const auto number = static_cast<unsigned char>(signal);
    if (write(report, &number, 1) != 1) {
      _exit(3);
    }
  });
  const unsigned char ready = st.ok() ? 0 : 255;
  if (write(report, &ready, 1) != 1) {
    _exit(3);
  }
  while (true) {
    pause();
  }
}

int ReadByte(int fd) {
  unsigned char byte = 0;
  return read(fd, &byte, 1) == 1 ? byte : -1;
}

TEST(TerminationTest, TheFirstSignalIsReportedAndTheSecondEndsTheProcess) {
  struct Case {
    bool ignoreInterrupt;
    std::vector<int> sent;  // before the report
    int reported;
    int second;  // ends the process
  };
  for (const Case& c : {
           Case{false, {SIGTERM}, SIGTERM, SIGTERM},
           Case{false, {SIGINT}, SIGINT, SIGTERM},
           Case{false, {SIGTERM}, SIGTERM, SIGINT},
           // Started with SIGINT ignored (a command run in the background by a shell): it stays
           // ignored, so SIGTERM is the first signal that is reported, and SIGINT still ends
           // nothing.
           Case{true, {SIGINT, SIGTERM}, SIGTERM, SIGTERM},
       }) {
    std::array<int, 2> fds{};
    ASSERT_EQ(pipe(fds.data()), 0);
    const pid_t pid = Watcher(fds[1], c.ignoreInterrupt);
    ASSERT_GT(pid, 0);
    close(fds[1]);
    ASSERT_EQ(ReadByte(fds[0]), 0) << "the watch did not start";
    for (int s : c.sent) {
      ASSERT_EQ(kill(pid, s), 0);
    }
    EXPECT_EQ(ReadByte(fds[0]), c.reported);
    if (c.ignoreInterrupt) {
      ASSERT_EQ(kill(pid, SIGINT), 0);
    }
    ASSERT_EQ(kill(pid, c.second), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.second);
    EXPECT_EQ(ReadByte(fds[0]), -1) << "reported twice";
    close(fds[0]);
  }
}

}  // namespace
}  // namespace quorvanta::platform::linux_x11
