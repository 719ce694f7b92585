#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/testing/writers.h"

namespace quorvanta::platform {
namespace {

using base::testing::CollectingWriter;

// Orphans of the test's children are handed to the test process, so that it can reap them
// and see how they ended.
void BecomeSubreaper() { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

// Reaps a child of the test process; false when it is still running after a generous wait.
bool ReapWithin(pid_t pid, int* status, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::unique_ptr<ChildProcess> StartShell(const std::string& script, CollectingWriter* out,
                                         std::vector<std::string> extra = {}) {
  ProcessOptions options;
  options.Program = "/bin/sh";
  options.Args = {"-c", script, "sh"};
  options.Args.insert(options.Args.end(), extra.begin(), extra.end());
  options.Output = out;
  auto child = ChildProcess::Start(options);
  EXPECT_TRUE(child.ok()) << child.error().Message();
  return child.ok() ? std::move(child).value() : nullptr;
}

TEST(ChildProcessTest, PassesArgumentsEnvironmentAndFolderAndReadsBothStreams) {
  CollectingWriter out;
  const std::string dir = std::filesystem::temp_directory_path().string();
  ProcessOptions options;
  options.Program = "/bin/sh";
  options.Args = {"-c",
                  R"(printf '[%s]' "$@"; echo "key=$QV_SECRET" >&2; pwd; read x || echo eof)",
                  "sh",
                  "two words",
                  "it's \"quoted\"",
                  "$HOME;rm -rf x"};
  options.WorkingDir = dir;
  options.Env = {{"QV_SECRET", "s3cret"}};
  options.Output = &out;
  auto child = ChildProcess::Start(options);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  EXPECT_TRUE((*child)->Wait().ok());
  const std::string text = out.Text();
  EXPECT_NE(text.find("[two words][it's \"quoted\"][$HOME;rm -rf x]"), std::string::npos) << text;
  EXPECT_NE(text.find("key=s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find(std::filesystem::canonical(dir).string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("eof"), std::string::npos) << text;  // standard input is empty
}

TEST(ChildProcessTest, ReportsExitStatus) {
  struct Case {
    std::string script;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"exit 0", ""}, {"exit 3", "exit status 3"}, {"kill -9 $$", "signal: killed"}};
  for (const auto& c : cases) {
    CollectingWriter out;
    auto child = StartShell(c.script, &out);
    ASSERT_NE(child, nullptr);
    const base::Status st = child->Wait();
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.script << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok()) << c.script;
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_FALSE(child->Wait().ok());  // a second wait gives the same answer
    }
  }
}

TEST(ChildProcessTest, MissingProgramFailsToStart) {
  ProcessOptions options;
  options.Program = "/nonexistent/program";
  auto child = ChildProcess::Start(options);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().Message(), "fork/exec /nonexistent/program: No such file or directory");
}

TEST(ChildProcessTest, StopEndsTheWholeProcessGroupOnce) {
  BecomeSubreaper();
  CollectingWriter out;
  auto child = StartShell("sleep 60 & echo $!; wait", &out);
  ASSERT_NE(child, nullptr);
  pid_t helper = 0;
  for (int i = 0; i < 500 && helper == 0; ++i) {
    helper = static_cast<pid_t>(std::atoi(out.Text().c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(child->Stop().ok());
  EXPECT_TRUE(child->Stop().ok());
  const base::Status waited = child->Wait();
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().Message(), "signal: killed");
  int status = 0;
  ASSERT_TRUE(ReapWithin(helper, &status, std::chrono::seconds(20)));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(ChildProcessTest, StopAfterTheEndSaysAlreadyFinished) {
  CollectingWriter out;
  auto child = StartShell("exit 0", &out);
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->Wait().ok());
  const base::Status st = child->Stop();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "process already finished");
}

TEST(ChildProcessTest, ChildEndsWhenTheProgramIsKilled) {
  BecomeSubreaper();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // The "program": starts a child, reports its pid and waits to be killed.
    close(fds[0]);
    ProcessOptions options;
    options.Program = "/bin/sleep";
    options.Args = {"60"};
    auto child = ChildProcess::Start(options);
    const pid_t pid = child.ok() ? (*child)->Pid() : -1;
    (void)!write(fds[1], &pid, sizeof(pid));
    pause();
    _exit(0);
  }
  close(fds[1]);
  pid_t sleeper = 0;
  ASSERT_EQ(read(fds[0], &sleeper, sizeof(sleeper)), static_cast<ssize_t>(sizeof(sleeper)));
  close(fds[0]);
  ASSERT_GT(sleeper, 0);
  ASSERT_EQ(kill(program, SIGKILL), 0);
  int status = 0;
  ASSERT_TRUE(ReapWithin(program, &status, std::chrono::seconds(20)));
  ASSERT_TRUE(ReapWithin(sleeper, &status, std::chrono::seconds(20)));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace quorvanta::platform
