/*
 * Runs real programs, mostly /bin/sh scripts, through ChildProcess and StartDetached and checks
 * what they print, how they end and what they inherit. Where the program itself has to die, a test
 * forks a second process to play the program, because the test process must survive to look at the
 * result; the pid to watch comes back over a pipe. Such tests first make the test process a
 * subreaper, so that it can wait for processes it did not start itself. Conditions that come true
 * only after a while are polled with a limit.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/testing/files.h"
#include "base/testing/writers.h"

namespace quorvanta::platform {
namespace {

using base::testing::CollectingWriter;
using base::testing::ReadFile;
using base::testing::TempDir;

// Orphans of the test's children are handed to the test process, so that it can reap them
// and see how they ended.
void BecomeSubreaper() { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

// Polls a condition for a generous while; false when it never held.
bool WaitFor(const std::function<bool()>& cond) {
  // The steady clock keeps the limit right when the system time is changed. The condition is
  // tested before the time, so it runs at least once, and one that holds at the first look costs
  // no sleep.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Reaps a child of the test process; false when it is still running after a generous wait.
bool ReapWithin(pid_t pid, int* status, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // waitpid gives 0 while the process runs and -1 while it is not a child of this process, as
    // with an orphan whose parent has not died yet. Both are tried again until the limit; status
    // holds a result only when true is returned.
    const pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Runs a script with output and errors both going to out, which must outlive the child: callers
// declare the writer first, so it is destroyed last. A failed start is recorded here and gives
// null, so callers assert on the pointer before they use it.
std::unique_ptr<ChildProcess> StartShell(const std::string& script, CollectingWriter* out,
                                         std::vector<std::string> extra = {}) {
  ProcessOptions options;
  options.Program = "/bin/sh";
  // The argument after the script becomes $0, so the first entry of extra is the script's $1.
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
  // printf repeats its format for each argument, so the brackets show where one argument ends and
  // the next begins. The quotes, the dollar sign and the semicolon would come out changed if a
  // shell had parsed the arguments on the way.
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
  // The script writes this line to standard error; it arrives in out because ErrorOutput is left
  // null.
  EXPECT_NE(text.find("key=s3cret"), std::string::npos) << text;
  // The temporary folder may be reached through a symbolic link, so its resolved path is compared.
  // The newline makes sure that the printed path ends there and is not a folder below it.
  EXPECT_NE(text.find(std::filesystem::canonical(dir).string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("eof"), std::string::npos) << text;  // standard input is empty
}

TEST(ChildProcessTest, ReportsExitStatus) {
  struct Case {
    std::string script;
    std::string error;  // empty: success
  };
  // The last script kills its own shell ($$ is the shell's pid), which gives an end by signal
  // without a call to Stop.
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
  // The failure to execute comes out of Start itself, so no ChildProcess exists that would need a
  // Wait.
  EXPECT_EQ(child.error().Message(), "fork/exec /nonexistent/program: no such file or directory");
}

TEST(ChildProcessTest, StopEndsTheWholeProcessGroupOnce) {
  BecomeSubreaper();
  CollectingWriter out;
  // The shell prints the pid of its background sleep and then waits, so the group holds two
  // processes when Stop is called. A shell run with -c has no job control, which keeps the sleep
  // in the shell's own group.
  auto child = StartShell("sleep 60 & echo $!; wait", &out);
  ASSERT_NE(child, nullptr);
  pid_t helper = 0;
  // Waits up to about 5 seconds (500 rounds of 10 ms) for the pid. atoi gives 0 for text that is
  // still empty, which keeps the loop going.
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
  // The sleep became an orphan when the shell died and was handed to this process. Its own SIGKILL
  // status shows that the signal reached the group and not just the shell.
  ASSERT_TRUE(ReapWithin(helper, &status, std::chrono::seconds(20)));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(ChildProcessTest, StopAfterTheEndSaysAlreadyFinished) {
  CollectingWriter out;
  auto child = StartShell("exit 0", &out);
  ASSERT_NE(child, nullptr);
  // Waiting first makes sure that the child has ended; a Stop right after the start could still
  // find it running.
  ASSERT_TRUE(child->Wait().ok());
  const base::Status st = child->Stop();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "process already finished");
}

TEST(ChildProcessTest, ChildEndsWhenTheProgramIsKilled) {
  BecomeSubreaper();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The subreaper setting is not inherited across fork, so orphans of the forked program go to the
  // test process.
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // The "program": starts a child, reports its pid and waits to be killed.
    close(fds[0]);
    ProcessOptions options;
    options.Program = "/bin/sleep";
    options.Args = {"60"};
    auto child = ChildProcess::Start(options);
    // A failed start is sent as -1, which the check for a positive pid in the test process turns
    // into a failure.
    const pid_t pid = child.ok() ? (*child)->Pid() : -1;
    (void)!write(fds[1], &pid, sizeof(pid));
    // Keeps the program, and with it the ChildProcess object, alive until the kill. If this block
    // were left normally, the destructor would stop the sleeper and the test would prove nothing.
    pause();
    _exit(0);
  }
  // With this end still open here, read would block for good if the program died before writing;
  // closed, it can return 0 and fail the check.
  close(fds[1]);
  pid_t sleeper = 0;
  ASSERT_EQ(read(fds[0], &sleeper, sizeof(sleeper)), static_cast<ssize_t>(sizeof(sleeper)));
  close(fds[0]);
  ASSERT_GT(sleeper, 0);
  // SIGKILL lets the program run no handler or destructor, so no cleanup code of its own can be
  // what ends the sleeper.
  ASSERT_EQ(kill(program, SIGKILL), 0);
  int status = 0;
  ASSERT_TRUE(ReapWithin(program, &status, std::chrono::seconds(20)));
  ASSERT_TRUE(ReapWithin(sleeper, &status, std::chrono::seconds(20)));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(ChildProcessTest, KeepsStandardErrorApartWhenAsked) {
  CollectingWriter out;
  CollectingWriter err;
  ProcessOptions options;
  options.Program = "/bin/sh";
  options.Args = {"-c", "echo one; echo two >&2; echo three; echo four >&2"};
  options.Output = &out;
  options.ErrorOutput = &err;
  auto child = ChildProcess::Start(options);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  EXPECT_TRUE((*child)->Wait().ok());
  // Whole texts are compared, so a line in the wrong writer or out of order within its stream
  // fails. The order between the two streams is not checked.
  EXPECT_EQ(out.Text(), "one\nthree\n");
  EXPECT_EQ(err.Text(), "two\nfour\n");
}

TEST(ChildProcessTest, EndsWithItsLifetime) {
  struct Case {
    std::string name;
    std::function<base::Context()> lifetime;
    std::function<void(const base::Context&)> end;  // ends the lifetime after the start
  };
  // The deadline case needs no action after the start, as the 200 ms run out by themselves; the
  // cancel case ends the context by hand.
  const Case cases[] = {
      {"deadline",
       [] {
         return base::Context::WithTimeout(base::Context::Background(),
                                           std::chrono::milliseconds(200));
       },
       [](const base::Context&) {}},
      {"cancel", [] { return base::Context::WithCancel(base::Context::Background()); },
       [](const base::Context& ctx) { ctx.Cancel(); }},
  };
  for (const auto& c : cases) {
    CollectingWriter out;
    ProcessOptions options;
    options.Program = "/bin/sh";
    // The helper in the background shares the group, so it ends too and the output closes.
    options.Args = {"-c", "sleep 60 & echo started; wait"};
    options.Output = &out;
    const base::Context lifetime = c.lifetime();
    // The options hold a copy of the context, while Cancel is later called on the local one; the
    // case relies on both sharing one state.
    options.Lifetime = lifetime;
    auto child = ChildProcess::Start(options);
    ASSERT_TRUE(child.ok()) << child.error().Message();
    c.end(lifetime);
    // If the lifetime had no effect, this would block until the sleep is over and then report
    // success.
    const base::Status waited = (*child)->Wait();
    ASSERT_FALSE(waited.ok()) << c.name;
    EXPECT_EQ(waited.error().Message(), "signal: killed") << c.name;
    EXPECT_TRUE((*child)->Stop().ok()) << c.name;  // the stop that the lifetime made
  }

  // A child that ends first is not touched; its lifetime may end later.
  CollectingWriter out;
  ProcessOptions options;
  options.Program = "/bin/sh";
  options.Args = {"-c", "exit 0"};
  options.Output = &out;
  const base::Context lifetime = base::Context::WithCancel(base::Context::Background());
  options.Lifetime = lifetime;
  auto child = ChildProcess::Start(options);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  EXPECT_TRUE((*child)->Wait().ok());
  lifetime.Cancel();
  EXPECT_EQ((*child)->Stop().error().Message(), "process already finished");
}

// What a detached program tells about itself (its pid, parent, session, working folder and
// arguments, one per line) before it turns into "sleep 60".
constexpr const char* kDescribe =
    R"sh(out="$1"; shift; read -r pid comm state ppid pgrp sid rest < /proc/$$/stat;
  { echo "pid=$$"; echo "ppid=$ppid"; echo "sid=$sid"; echo "cwd=$(pwd)"; printf 'arg=%s\n' "$@"; } > "$out.tmp";
  mv "$out.tmp" "$out"; exec sleep 60)sh";

// Splits each line at its first "=", so "arg=--cmd=quorvanta start" gives the key "arg" and the
// value "--cmd=quorvanta start". Values are kept in a list because "arg" appears once per
// argument, in order.
std::map<std::string, std::vector<std::string>> ReadReport(const std::filesystem::path& path) {
  std::map<std::string, std::vector<std::string>> fields;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    fields[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  return fields;
}

TEST(StartDetachedTest, OutlivesTheProgramInASessionOfItsOwn) {
  BecomeSubreaper();
  TempDir dir("qv-detached");
  const std::filesystem::path report = dir.path() / "report";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // The "program": holds a file open without close-on-exec, starts the detached program,
    // reports its pid and waits to be killed.
    close(fds[0]);
    const int held = open("/dev/null", O_RDONLY);
    (void)held;
    Command command;
    command.Program = "/bin/sh";
    // The script takes the report's path as $1 and shifts it away, so only the last two arguments
    // are listed in the report.
    command.Args = {"-c", kDescribe, "sh", report.string(), "two words", "--cmd=quorvanta start"};
    command.WorkingDir = dir.path().string();
    auto started = StartDetached(command);
    const pid_t pid = started.ok() ? *started : -1;
    (void)!write(fds[1], &pid, sizeof(pid));
    pause();
    _exit(0);
  }
  close(fds[1]);
  pid_t detached = 0;
  ASSERT_EQ(read(fds[0], &detached, sizeof(detached)), static_cast<ssize_t>(sizeof(detached)));
  close(fds[0]);
  ASSERT_GT(detached, 0);
  ASSERT_EQ(kill(program, SIGKILL), 0);
  int status = 0;
  ASSERT_TRUE(ReapWithin(program, &status, std::chrono::seconds(20)));

  // The script writes to a temporary name and renames it when done, so a report that exists is
  // complete.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(report); }));
  auto fields = ReadReport(report);
  // Still running after the program's end, and not the program's child.
  EXPECT_EQ(kill(detached, 0), 0);
  // $$ is the pid of the shell that ran the script, so the pid returned by StartDetached must be
  // the program's own and not that of a helper process in between.
  EXPECT_EQ(fields["pid"], std::vector<std::string>{std::to_string(detached)});
  EXPECT_NE(fields["ppid"], std::vector<std::string>{std::to_string(program)});
  // A session id equal to the pid means that the program leads its session.
  EXPECT_EQ(fields["sid"], std::vector<std::string>{std::to_string(detached)});
  EXPECT_EQ(fields["cwd"],
            std::vector<std::string>{std::filesystem::canonical(dir.path()).string()});
  EXPECT_EQ(fields["arg"], (std::vector<std::string>{"two words", "--cmd=quorvanta start"}));
  // Once "sleep" has started (its loader closes what it opened), its only descriptors are the
  // standard streams on /dev/null: nothing that the program held open.
  const std::filesystem::path proc = "/proc/" + std::to_string(detached);
  const std::map<std::string, std::string> streams = {
      {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
  std::map<std::string, std::string> open;
  // A descriptor can close between listing and reading it (the shell's exec of "sleep"):
  // the look is then taken again.
  auto listOpen = [&] {
    open.clear();
    std::error_code ec;
    // The error_code forms are used because entries may vanish during the walk; the throwing forms
    // would end the test where another look is enough.
    for (std::filesystem::directory_iterator it(proc / "fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::filesystem::path target = std::filesystem::read_symlink(it->path(), ec);
      if (ec) {
        return false;
      }
      open[it->path().filename().string()] = target.string();
    }
    // The name in comm changes to "sleep" at the exec, so a listing is not accepted while the
    // shell is still running the script.
    return !ec && ReadFile(proc / "comm") == "sleep\n" && open == streams;
  };
  EXPECT_TRUE(WaitFor(listOpen));
  // Repeats the comparison so that a failure prints the descriptors of the last look.
  EXPECT_EQ(open, streams);

  // Nothing else ends the detached program before its 60 seconds are over. It can be reaped here
  // because its orphaned process was handed to the test.
  ASSERT_EQ(kill(detached, SIGKILL), 0);
  EXPECT_TRUE(ReapWithin(detached, &status, std::chrono::seconds(20)));
}

TEST(StartDetachedTest, ReportsAProgramThatCannotRun) {
  TempDir dir("qv-detached");
  struct Case {
    std::string program;
    std::string workingDir;
    std::string error;
  };
  // In the second case the program exists and the working folder does not, yet the message names
  // the program. In the third the program is a directory, which exec refuses with a permission
  // error.
  const Case cases[] = {
      {"/nonexistent/program", "", "fork/exec /nonexistent/program: no such file or directory"},
      {"/bin/true", (dir.path() / "missing").string(),
       "fork/exec /bin/true: no such file or directory"},
      {dir.path().string(), "", "fork/exec " + dir.path().string() + ": permission denied"},
  };
  for (const auto& c : cases) {
    Command command;
    command.Program = c.program;
    command.WorkingDir = c.workingDir;
    auto started = StartDetached(command);
    ASSERT_FALSE(started.ok()) << c.program;
    EXPECT_EQ(started.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace quorvanta::platform
