// The external updater with stand-in updater programs (shell scripts) in a temporary program
// folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/files.h"
#include "config/config.h"
#include "logger/testing/capture.h"
#include "updater/internal.h"
#include "updater/updater.h"

namespace quorvanta::updater {
namespace {

namespace fs = std::filesystem;
using base::testing::ReadFile;
using base::testing::TempDir;
using base::testing::WriteFile;

// Polls every 10 ms and gives up after 30 seconds, so a child process that never reports makes the
// test fail instead of hang. The condition is tried before the clock, so one that already holds
// returns true at once.
bool WaitFor(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A final newline adds no empty last entry, since getline stops at the end of the text: "a\nb\n"
// gives two lines and empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

// Log lines with process ids replaced by "N".
std::vector<std::string> WithoutPids(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& line : lines) {
    // Only the digits after "pid=" change between runs, so the rest of the line can still be
    // compared exactly.
    out.push_back(std::regex_replace(line, std::regex("pid=[0-9]+"), "pid=N"));
  }
  return out;
}

// A program folder "app" with the program "quorvanta" and a stand-in updater.
class UpdaterTest : public ::testing::Test {
 protected:
  // The level "info" and the 5 days set here are the values loggingArgs() expects on the updater's
  // command lines, so the two must change together.
  void SetUp() override {
    SetLogger(log_.logger());
    config::Config settings = config::Default();
    settings.Logs.LogLevel.Active = "info";
    settings.Logs.StoreDays = 5;
    config::SetCurrent(settings);
    // Creates "app" along with "app/updater". The program "quorvanta" itself is not written: the
    // tests use its path only to derive the updater's paths and the restart command.
    fs::create_directories(updaterDir());
  }
  // The logger from SetUp feeds log_, which is destroyed with the fixture, so it is taken away
  // before that. The configuration goes back to its defaults so that later tests do not inherit
  // this one's.
  void TearDown() override {
    SetLogger({});
    config::SetCurrent(config::Default());
  }

  [[nodiscard]] fs::path updaterDir() const { return app_ / "updater"; }
  [[nodiscard]] fs::path updaterExe() const { return updaterDir() / "updater-qv"; }

  // Writes the stand-in updater: a shell script with this body.
  void standIn(const std::string& body) const {
    WriteFile(updaterExe(), "#!/bin/sh\n" + body + "\n");
    // The script can be started through its "#!" line only with an execute bit set.
    // AnUpdaterThatCannotRunIsReported takes the bits away again to provoke a start error.
    fs::permissions(updaterExe(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
  }

  // Paths resolve into the temporary folder, and a scheduled exit is only recorded in exits_, so
  // Install does not end the test process. Both callbacks capture this, so the service must not
  // outlive the fixture.
  Service service(std::chrono::nanoseconds timeout = std::chrono::seconds(120)) {
    return Service(Service::Options{
        .timeout = timeout,
        .resolvePaths = [this] { return PathsFor(app_ / "quorvanta"); },
        .scheduleExit = [this](std::chrono::nanoseconds d) { exits_.push_back(d); },
    });
  }

  // The logging arguments every command line ends with.
  static std::vector<std::string> loggingArgs() {
    // The log folder comes from config::ExecutableDir(), not from the temporary program folder. It
    // has to stay at index 1, where AnUpdaterThatCannotRunIsReported picks it out.
    return {"--logs-dir",   (*config::ExecutableDir() / "logs").string(),
            "--logs-level", "info",
            "--logs-clear", "5"};
  }

  logger::testing::CapturedLog log_;
  // Declared before app_, which is initialised from its path.
  TempDir dir_{"qv-updater"};
  fs::path app_ = dir_.path() / "app";
  // One entry for each exit asked for; an empty list shows that no installation got as far as
  // scheduling one.
  std::vector<std::chrono::nanoseconds> exits_;
};

// Letter case and surrounding white space do not matter: "TRUE\n" counts as true and " FALSE\n" as
// false. Another word, or no output at all, is an unknown response even when the exit status is 0.
TEST_F(UpdaterTest, CheckReadsTheUpdatersAnswer) {
  struct Case {
    std::string script;
    CheckResult want;
    std::string logLine;
  };
  const Case cases[] = {
      {"printf 'TRUE\\n'",
       {true, true, ""},
       "INFO [Updater] Update check completed: update_available=true"},
      {"printf ' FALSE\\n'",
       {true, false, ""},
       "INFO [Updater] Update check completed: update_available=false"},
      {"echo yes",
       {false, false, "unknown updater response"},
       R"(WARN [Updater] Unknown update check response: stdout="yes\n")"},
      {"exit 0",
       {false, false, "unknown updater response"},
       R"(WARN [Updater] Unknown update check response: stdout="")"},
      // The exit status wins over what was printed.
      {"echo true; exit 2",
       {false, false, "exit status 2"},
       "ERROR [Updater] Update check failed: exit status 2"},
      {"echo 'no network' >&2; exit 1",
       {false, false, "exit status 1"},
       R"(WARN [Updater] Check stderr: "no network\n")"},
      // Standard error is logged but does not decide.
      {"echo 'retrying' >&2; echo false",
       {true, false, ""},
       R"(WARN [Updater] Check stderr: "retrying\n")"},
  };
  // log_ keeps collecting over all rows, so a row's logLine must not occur in an earlier row's
  // records, or it would prove nothing.
  for (const auto& c : cases) {
    standIn(c.script);
    const CheckResult got = service().Check();
    EXPECT_EQ(got.OK, c.want.OK) << c.script;
    EXPECT_EQ(got.UpdateAvailable, c.want.UpdateAvailable) << c.script;
    EXPECT_EQ(got.Message, c.want.Message) << c.script;
    EXPECT_TRUE(log_.Has(c.logLine)) << c.script;
  }
}

TEST_F(UpdaterTest, CheckRunsTheUpdaterWithItsArgumentsAndLogsEachStep) {
  // The script's relative paths start at its working directory, the updater folder, so both files
  // land in app_. Each argument goes on a line of its own, which keeps the argument boundaries
  // visible.
  standIn(R"(printf '%s\n' "$@" > ../args; pwd > ../cwd; echo false)");
  const CheckResult got = service().Check();
  ASSERT_TRUE(got.OK) << got.Message;
  std::vector<std::string> args = {"--check"};
  for (const auto& a : loggingArgs()) {
    args.push_back(a);
  }
  EXPECT_EQ(Lines(ReadFile(app_ / "args")), args);
  // canonical() resolves symbolic links on the way to the temporary folder, to match the resolved
  // path the script's pwd prints.
  EXPECT_EQ(ReadFile(app_ / "cwd"), fs::canonical(updaterDir()).string() + "\n");

  // Builds the form in which an argument list is logged: separated by single spaces inside square
  // brackets, as in "[--check --logs-dir ...]".
  std::string argText = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    argText += (i > 0 ? " " : "") + args[i];
  }
  argText += "]";
  const std::vector<std::string> want = {
      "DEBUG [Updater] Application executable: " + (app_ / "quorvanta").string(),
      "DEBUG [Updater] Application executable name: quorvanta",
      "DEBUG [Updater] Updater directory: " + updaterDir().string(),
      "DEBUG [Updater] Updater executable: " + updaterExe().string(),
      "INFO [Updater] Starting update check",
      "DEBUG [Updater] Updater executable: " + updaterExe().string(),
      "DEBUG [Updater] Updater working directory: " + updaterDir().string(),
      "DEBUG [Updater] Check arguments: " + argText,
      "DEBUG [Updater] Check process started: pid=N",
      "DEBUG [Updater] Check process completed successfully: pid=N",
      R"(DEBUG [Updater] Check stdout: "false\n")",
      "INFO [Updater] Update check completed: update_available=false",
  };
  // The whole log is compared, so level, order and number of records all count: one more record in
  // Check fails this test. The updater executable is expected twice, once before the check starts
  // and once as part of its command.
  EXPECT_EQ(WithoutPids(log_.Lines()), want);
}

TEST_F(UpdaterTest, AHangingUpdaterIsKilledAtTheTimeOut) {
  // The sleep is a child of the script: the whole group goes, or the output would stay open.
  standIn("echo true; sleep 60; echo done");
  const CheckResult got = service(std::chrono::milliseconds(300)).Check();
  EXPECT_FALSE(got.OK);
  // The script had already printed "true" when it was killed. That output is logged, but it does
  // not become an answer.
  EXPECT_FALSE(got.UpdateAvailable);
  EXPECT_EQ(got.Message, "update check timed out");
  EXPECT_TRUE(log_.Has("ERROR [Updater] Update check timed out after 300ms"));
  EXPECT_TRUE(log_.Has(R"(DEBUG [Updater] Check stdout: "true\n")"));
  const auto lines = WithoutPids(log_.Lines());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ERROR [Updater] Check process completed with error: pid=N error=signal: "
                      "killed"),
            lines.end());
  // The time-out decides before the process's own error.
  EXPECT_FALSE(log_.Has("ERROR [Updater] Update check failed: signal: killed"));
}

// Three files in app_ steer the processes: "checking" says the check is running, "go" releases it,
// and "upgrade" holds what the installation was given.
TEST_F(UpdaterTest, OneCheckAtATimeWhileInstallStillStarts) {
  // A check waits until the test lets it go; an installation records how it was started.
  standIn(
      R"(if [ "$1" = --check ]; then touch ../checking; while [ ! -e ../go ]; do sleep 0.02; done; echo true
else printf '%s\n' "$@" > ../upgrade.tmp; pwd >> ../upgrade.tmp; mv ../upgrade.tmp ../upgrade; fi)");
  // Both threads must use this one service, since the test is about a second call arriving while
  // the first is still inside Check.
  Service s = service();
  std::optional<CheckResult> first;
  std::thread checker([&] { first = s.Check(); });
  // Without this wait the second Check could get in first, and the thread's call would be the one
  // refused.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(app_ / "checking"); }));

  const CheckResult second = s.Check();
  EXPECT_FALSE(second.OK);
  EXPECT_EQ(second.Message, "update check is already running");
  EXPECT_TRUE(
      log_.Has("WARN [Updater] Update check skipped because another check is already running"));

  // The first check is still held back by the missing "go" file, so this shows that a running
  // check does not block an installation.
  const InstallResult installed = s.Install();
  EXPECT_TRUE(installed.OK) << installed.Message;
  EXPECT_EQ(installed.Message, "");
  // Exactly one exit is asked for, 2 seconds ahead; the fixture's callback records it and the test
  // goes on.
  EXPECT_EQ(exits_, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2)});
  // The script fills upgrade.tmp and then renames it. A rename is atomic, so once "upgrade" exists
  // it has all its lines; writing it directly could let the test read half of them.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(app_ / "upgrade"); }));
  // The restart command is one argument, so "quorvanta start" stands on a single line of the
  // recorded file.
  std::vector<std::string> want = {"--upgrade", "--gui", "--cmd", "quorvanta start"};
  for (const auto& a : loggingArgs()) {
    want.push_back(a);
  }
  // The script appends its working directory after the arguments, so it is the last line.
  want.push_back(fs::canonical(updaterDir()).string());
  EXPECT_EQ(Lines(ReadFile(app_ / "upgrade")), want);
  const auto lines = WithoutPids(log_.Lines());
  for (const std::string& line : std::vector<std::string>{
           "INFO [Updater] Starting update installation",
           "DEBUG [Updater] Restart command: quorvanta start",
           "DEBUG [Updater] Update installation process started: pid=N",
           "INFO [Updater] Update installation started successfully: pid=N",
           "INFO [Updater] Application exit scheduled after 2s",
       }) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }

  // The file is left in place, so the check at the end of the test passes straight through its
  // waiting loop.
  WriteFile(app_ / "go", "");
  checker.join();
  // Read only after the join, because the other thread writes first without a lock.
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->OK && first->UpdateAvailable);
  // The flag is cleared: the next check runs.
  EXPECT_TRUE(s.Check().OK);
}

TEST_F(UpdaterTest, ACancelledCheckEndsWithTheProcessError) {
  // exec turns the shell itself into sleep, so the process that was started is the one the signal
  // ends and no child is left behind.
  standIn("touch ../checking; exec sleep 60");
  Service s = service();
  const base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::optional<CheckResult> got;
  std::thread checker([&] { got = s.Check(ctx); });
  // Makes sure the process is running before the cancel, so the outcome is a killed process and
  // not a check cancelled before its start.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(app_ / "checking"); }));
  ctx.Cancel();
  checker.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->OK);
  // Unlike a time-out, which has a message of its own, a cancelled check passes on the error of
  // the process.
  EXPECT_EQ(got->Message, "signal: killed");
}

// Each arrangement breaks one thing on the way to the updater, and Check and Install must give the
// same message for it.
TEST_F(UpdaterTest, MissingOrMisplacedUpdaterIsReportedByCheckAndInstall) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
  };
  const std::string dir = updaterDir().string();
  const std::string exe = updaterExe().string();
  const Case cases[] = {
      {"no updater folder", [&] { fs::remove_all(updaterDir()); },
       "check updater directory " + dir + ": no such file or directory"},
      {"a file in place of the folder",
       [&] {
         fs::remove_all(updaterDir());
         WriteFile(updaterDir(), "");
       },
       "updater path is not a directory: " + dir},
      {"no updater program", [&] { fs::remove_all(updaterExe()); },
       "check updater executable " + exe + ": no such file or directory"},
      {"a folder in place of the program", [&] { fs::create_directories(updaterExe()); },
       "updater executable path is a directory: " + exe},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty updater folder. The removal also clears the plain file the
    // second case leaves under that name, which create_directories could not replace.
    fs::remove_all(updaterDir());
    fs::create_directories(updaterDir());
    c.arrange();
    const CheckResult checked = service().Check();
    EXPECT_FALSE(checked.OK) << c.name;
    EXPECT_EQ(checked.Message, c.message) << c.name;
    const InstallResult installed = service().Install();
    EXPECT_FALSE(installed.OK) << c.name;
    EXPECT_EQ(installed.Message, c.message) << c.name;
  }
  // A failed installation must not schedule an exit: the program would stop with no updater
  // running to start it again.
  EXPECT_TRUE(exits_.empty());
  EXPECT_TRUE(log_.Has("ERROR [Updater] Updater directory is unavailable: dir=" + dir +
                       " error=no such file or directory"));
  EXPECT_TRUE(log_.Has("ERROR [Updater] Updater executable path is a directory: exe=" + exe));
}

TEST_F(UpdaterTest, AnUpdaterThatCannotRunIsReported) {
  standIn("echo true");
  // The file is still there, so the path checks pass and the failure comes from starting the
  // process. With no execute bit at all, even root cannot run it.
  fs::permissions(updaterExe(), fs::perms::owner_read | fs::perms::owner_write);
  const std::string startError = "fork/exec " + updaterExe().string() + ": permission denied";

  const CheckResult checked = service().Check();
  EXPECT_FALSE(checked.OK);
  EXPECT_EQ(checked.Message, startError);

  const InstallResult installed = service().Install();
  EXPECT_FALSE(installed.OK);
  EXPECT_EQ(installed.Message, startError);
  EXPECT_TRUE(exits_.empty());
  // In the log the arguments are joined by spaces, so the single argument "quorvanta start" reads
  // like two.
  const std::string args = "[--upgrade --gui --cmd quorvanta start --logs-dir " + loggingArgs()[1] +
                           " --logs-level info --logs-clear 5]";
  // A failed start is logged twice: once with the full command, and once more by the installation
  // with the error alone.
  EXPECT_TRUE(
      log_.Has("ERROR [Updater] Failed to start upgrade process: exe=" + updaterExe().string() +
               " dir=" + updaterDir().string() + " args=" + args + " error=" + startError));
  EXPECT_TRUE(log_.Has("ERROR [Updater] Failed to start update installation: " + startError));
  EXPECT_TRUE(
      log_.Has("ERROR [Updater] Failed to start check process: exe=" + updaterExe().string() +
               " dir=" + updaterDir().string() + " args=[--check --logs-dir " + loggingArgs()[1] +
               " --logs-level info --logs-clear 5] error=" + startError));
}

// Writes log records to standard error, where the death test looks for them.
class stderrWriter final : public base::ByteWriter {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    // Goes to the descriptor without a buffer, so a record is out even when the process ends right
    // after it.
    return static_cast<size_t>(::write(2, data.data(), data.size()));
  }
};

// No scheduleExit is given here, so the service's own exit runs for real, in a child process made
// by EXPECT_EXIT.
TEST_F(UpdaterTest, AfterInstallTheProgramExitsAndTheUpdaterKeepsRunning) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child sees this folder
  // The updater waits for the test's word after the program has gone, then answers.
  standIn(R"(while [ ! -e ../go ]; do sleep 0.02; done; echo outlived > ../answer)");
  // The exit codes tell the outcomes apart: 0 can only come from the exit the service scheduled,
  // about 2 seconds in, while 3 means that Install failed or that the 60 second sleep ran to its
  // end.
  EXPECT_EXIT(
      {
        SetLogger(logger::Logger(std::make_shared<logger::PlainHandler>(
            std::make_shared<stderrWriter>(), logger::Level::Info)));
        Service::Options options;
        options.resolvePaths = [this] { return PathsFor(app_ / "quorvanta"); };
        Service s(options);
        if (s.Install().OK) {
          // A job still running when the time comes does not hold the exit back.
          std::this_thread::sleep_for(std::chrono::seconds(60));
        }
        std::exit(3);
      },
      ::testing::ExitedWithCode(0),
      "Application exit scheduled after 2s(.|\n)*Exiting application after update installation "
      "start");
  // Written only once the child has exited, so an answer proves that the updater outlived the
  // program that started it.
  WriteFile(app_ / "go", "");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(app_ / "answer"); }));
  EXPECT_EQ(ReadFile(app_ / "answer"), "outlived\n");
}

TEST(UpdaterValuesTest, CheckOutputAndResultForm) {
  struct Case {
    std::string output;
    bool available;
    bool recognised;
  };
  const Case cases[] = {
      {"true", true, true},   {"TRUE\n", true, true},        {" True \r\n", true, true},
      {"false", false, true}, {" FALSE\n", false, true},     {"yes", false, false},
      {"", false, false},     {"true\nfalse", false, false},
  };
  // The pairs are (available, recognised). White space is ignored only around the answer, so
  // "true\nfalse" is not recognised, although each line alone would be.
  for (const auto& c : cases) {
    EXPECT_EQ(ParseCheckOutput(c.output), std::make_pair(c.available, c.recognised)) << c.output;
  }
  // An empty message is left out of the JSON altogether instead of being written as "".
  EXPECT_EQ(ToJson(CheckResult{true, false, ""}).dump(), R"({"ok":true,"updateAvailable":false})");
  EXPECT_EQ(ToJson(CheckResult{false, false, "update check timed out"}).dump(),
            R"({"ok":false,"updateAvailable":false,"message":"update check timed out"})");
  // Only the file name goes into the restart command: "/opt/q/quorvanta" becomes "quorvanta
  // start". The logging arguments are not part of this list.
  EXPECT_EQ(buildUpgradeArgs("/opt/q/quorvanta"),
            (std::vector<std::string>{"--upgrade", "--gui", "--cmd", "quorvanta start"}));
}

}  // namespace
}  // namespace quorvanta::updater
