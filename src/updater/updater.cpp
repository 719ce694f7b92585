/*
 * Runs the external updater program in two ways. A check starts it as a child, waits for it under
 * a time limit and turns its standard output into a result; an installation starts it detached and
 * then schedules the end of this process. Both first obtain the paths from the resolver in the
 * options and add the same logging arguments to their own. Failures come back as a message in the
 * result and are logged on the way. The one state that calls share is the flag for a running
 * check, guarded by a mutex; an installation does not look at it.
 */
#include "updater/updater.h"

#include <unistd.h>

#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "config/config.h"
#include "platform/process.h"
#include "updater/internal.h"

namespace quorvanta::updater {
namespace {

namespace fs = std::filesystem;

// The updater program: "updater-qv" in the folder "updater" of the program folder.
constexpr std::string_view kUpdaterDirName = "updater";
constexpr std::string_view kUpdaterExeName = "updater-qv";

// Allocated once and never freed, so the reference stays valid even while static objects are being
// destroyed at exit.
const std::vector<std::string>& checkArgs() {
  static const auto* args = new std::vector<std::string>{"--check"};
  return *args;
}

// Keeps what a child writes to one of its streams.
class textWriter final : public base::ByteWriter {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    // Reports all the data as taken; there is no short write for the caller to continue.
    return data.size();
  }
  // Returns a copy made under the lock, so a later Write cannot change what the caller holds.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

struct processOutput {
  std::string Stdout;
  std::string Stderr;
};

// The output is kept beside the status and not replaced by an error, so that Check can log what
// the updater printed even when it failed.
struct checkRun {
  processOutput output;
  base::Status status;
};

// If the process cannot be started, the output is empty and the status is the start error. If it
// starts but ends badly, the status is the error from Wait and the output holds whatever was
// written until then.
checkRun runCheckProcess(const base::Context& ctx, const Paths& paths,
                         const std::vector<std::string>& args) {
  // The options hold only the addresses of these two writers. They are declared before the child
  // so that they are destroyed after it.
  textWriter out;
  textWriter err;
  platform::ProcessOptions options;
  options.Program = paths.UpdaterExe.string();
  options.Args = args;
  options.WorkingDir = paths.UpdaterDir.string();
  options.Output = &out;
  options.ErrorOutput = &err;
  // Ties the child to the caller's context, which is how the time limit of a check reaches the
  // process.
  options.Lifetime = ctx;
  auto child = platform::ChildProcess::Start(options);
  if (!child.ok()) {
    log().Errorf("[Updater] Failed to start check process: exe={} dir={} args={} error={}",
                 paths.UpdaterExe.string(), paths.UpdaterDir.string(), listText(args),
                 child.error());
    return {{}, child.error()};
  }
  const pid_t pid = (*child)->Pid();
  log().Debugf("[Updater] Check process started: pid={}", pid);
  base::Status waited = (*child)->Wait();
  if (!waited.ok()) {
    log().Errorf("[Updater] Check process completed with error: pid={} error={}", pid,
                 waited.error());
  } else {
    log().Debugf("[Updater] Check process completed successfully: pid={}", pid);
  }
  // The texts are read after Wait has returned; read earlier, they could miss the end of the
  // answer.
  return {{out.Text(), err.Text()}, std::move(waited)};
}

// The updater is started on its own and outlives the program. (On Windows the started
// process's handle is released here; a detached Linux process leaves nothing to release.)
base::Result<pid_t> startUpgradeProcess(const Paths& paths, const std::vector<std::string>& args) {
  // No output is collected and nobody waits, so the only failure seen here is that of the start
  // itself.
  platform::Command command;
  command.Program = paths.UpdaterExe.string();
  command.Args = args;
  command.WorkingDir = paths.UpdaterDir.string();
  base::Result<pid_t> started = platform::StartDetached(command);
  if (!started.ok()) {
    log().Errorf("[Updater] Failed to start upgrade process: exe={} dir={} args={} error={}",
                 paths.UpdaterExe.string(), paths.UpdaterDir.string(), listText(args),
                 started.error());
  }
  return started;
}

}  // namespace

base::Json ToJson(const CheckResult& result) {
  base::Json json = {{"ok", result.OK}, {"updateAvailable", result.UpdateAvailable}};
  if (!result.Message.empty()) {
    json["message"] = result.Message;
  }
  return json;
}

// The whole trimmed text must be the answer: " TRUE\n" gives {true, true}, "false" gives {false,
// true}, and "true\nfalse" or empty text gives {false, false}. The first value means something
// only when the second is true, since "no update" and "not understood" both have false there.
std::pair<bool, bool> ParseCheckOutput(std::string_view stdoutText) {
  const std::string answer = base::ToLowerASCII(base::TrimSpace(stdoutText));
  if (answer == "true") {
    return {true, true};
  }
  if (answer == "false") {
    return {false, true};
  }
  return {false, false};
}

// The restart command is a single argument with a space in it, not two. Only the file name is
// used: "/opt/app/prog" becomes "prog start".
std::vector<std::string> buildUpgradeArgs(const std::string& applicationExeName) {
  return {"--upgrade", "--gui", "--cmd",
          fs::path(applicationExeName).filename().string() + " start"};
}

// Three pairs of flag and value, put together anew for each updater run from the current settings.
// If the program's folder cannot be found, the log folder falls back to the relative path "logs".
std::vector<std::string> updaterLoggingArgs() {
  const config::Config settings = config::Cfg();
  const fs::path logsDir = config::ExecutableDir().value_or(fs::path()) / "logs";
  return {"--logs-dir",   logsDir.string(),
          "--logs-level", settings.Logs.LogLevel.Active,
          "--logs-clear", std::to_string(settings.Logs.StoreDays)};
}

// Returns at once, so that the caller can still deliver its result during the delay. The thread is
// detached because nobody is left to join it, and the delay is captured by value because this call
// has ended by the time it is used.
void scheduleApplicationExit(std::chrono::nanoseconds delay) {
  std::thread([delay] {
    std::this_thread::sleep_for(delay);
    log().Infof("[Updater] Exiting application after update installation start");
    // No ordered shutdown: the model server dies with the program (it is tied to it), and
    // every file the program writes is replaced atomically, so nothing is left half-written.
    _exit(0);
  }).detach();
}

// Derives all the paths from the program file and then checks the updater's part on disk. For
// "/opt/qv/app" the updater is "/opt/qv/updater/updater-qv". The paths are logged before the
// checks, so a failure can be read together with the places that were looked at. The program file
// itself is not checked.
base::Result<Paths> PathsFor(const fs::path& applicationExe) {
  Paths paths;
  paths.ApplicationExe = applicationExe;
  paths.AppDir = applicationExe.parent_path();
  paths.ApplicationExeName = applicationExe.filename().string();
  paths.UpdaterDir = paths.AppDir / kUpdaterDirName;
  paths.UpdaterExe = paths.UpdaterDir / kUpdaterExeName;
  log().Debugf("[Updater] Application executable: {}", paths.ApplicationExe.string());
  log().Debugf("[Updater] Application executable name: {}", paths.ApplicationExeName);
  log().Debugf("[Updater] Updater directory: {}", paths.UpdaterDir.string());
  log().Debugf("[Updater] Updater executable: {}", paths.UpdaterExe.string());

  std::error_code ec;
  const fs::file_status dir = fs::status(paths.UpdaterDir, ec);
  // A missing folder also sets the error code, so it ends here with the system's text and not in
  // the "not a directory" case below.
  if (ec) {
    const base::Error err(base::ErrnoText(ec.value()));
    log().Errorf("[Updater] Updater directory is unavailable: dir={} error={}",
                 paths.UpdaterDir.string(), err);
    return base::Error::Wrap(err, "check updater directory {}: {}", paths.UpdaterDir.string(), err);
  }
  if (!fs::is_directory(dir)) {
    log().Errorf("[Updater] Updater path is not a directory: dir={}", paths.UpdaterDir.string());
    return base::Error::Format("updater path is not a directory: {}", paths.UpdaterDir.string());
  }
  const fs::file_status exe = fs::status(paths.UpdaterExe, ec);
  if (ec) {
    const base::Error err(base::ErrnoText(ec.value()));
    log().Errorf("[Updater] Updater executable is unavailable: exe={} error={}",
                 paths.UpdaterExe.string(), err);
    return base::Error::Wrap(err, "check updater executable {}: {}", paths.UpdaterExe.string(),
                             err);
  }
  // Only a folder is refused. Whether the file may be executed is not looked at here.
  if (fs::is_directory(exe)) {
    log().Errorf("[Updater] Updater executable path is a directory: exe={}",
                 paths.UpdaterExe.string());
    return base::Error::Format("updater executable path is a directory: {}",
                               paths.UpdaterExe.string());
  }
  return paths;
}

base::Result<Paths> ResolvePaths() {
  QV_ASSIGN_OR_RETURN(const fs::path exe, resolveApplicationExecutable());
  return PathsFor(exe);
}

// An empty exit function is replaced here, so Install can call it without a test. The path
// resolver has its default in Options and must not be set to an empty function: calling one
// throws.
Service::Service(Options options) : options_(std::move(options)) {
  if (!options_.scheduleExit) {
    options_.scheduleExit = scheduleApplicationExit;
  }
}

// Testing and setting the flag happen under one lock, so of two simultaneous callers only one gets
// true. The lock is not held during the check itself, which lets a second caller be refused at
// once instead of waiting. Each true must be followed by one endCheck().
bool Service::beginCheck() {
  std::lock_guard lock(mu_);
  if (checking_) {
    return false;
  }
  checking_ = true;
  return true;
}

void Service::endCheck() {
  std::lock_guard lock(mu_);
  checking_ = false;
}

CheckResult Service::Check(const base::Context& ctx) {
  if (!beginCheck()) {
    log().Warnf("[Updater] Update check skipped because another check is already running");
    return {false, false, "update check is already running"};
  }
  // Set up only after beginCheck() succeeded: a refused call must not clear the flag of the check
  // that is running. The destructor covers every return below; a path that missed it would block
  // all later checks.
  struct endOnExit {
    Service* service;
    ~endOnExit() { service->endCheck(); }
  } const ending{this};

  base::Result<Paths> paths = options_.resolvePaths();
  if (!paths.ok()) {
    return {false, false, paths.error().Message()};
  }
  // A copy, because the logging arguments are added to it and the list from checkArgs() is shared
  // by all calls.
  std::vector<std::string> args = checkArgs();
  const std::vector<std::string> logging = updaterLoggingArgs();
  args.insert(args.end(), logging.begin(), logging.end());

  log().Infof("[Updater] Starting update check");
  log().Debugf("[Updater] Updater executable: {}", paths->UpdaterExe.string());
  log().Debugf("[Updater] Updater working directory: {}", paths->UpdaterDir.string());
  log().Debugf("[Updater] Check arguments: {}", listText(args));

  // The limit is added to the caller's context, so the check ends at whichever comes first, the
  // caller's cancellation or the time-out.
  const base::Context checkCtx = base::Context::WithTimeout(ctx, options_.timeout);
  const checkRun run = runCheckProcess(checkCtx, *paths, args);
  log().Debugf("[Updater] Check stdout: {}", base::Quote(run.output.Stdout));
  if (!base::TrimSpace(run.output.Stderr).empty()) {
    log().Warnf("[Updater] Check stderr: {}", base::Quote(run.output.Stderr));
  }
  // Tested before the status, because an updater stopped at the deadline also reports a failure
  // and its error would hide the real reason. A passed deadline wins even over a readable answer.
  // A cancelled caller is not a deadline and goes on to the status check.
  if (const auto err = checkCtx.Err(); err && err->Is(base::kDeadlineExceeded)) {
    log().Errorf("[Updater] Update check timed out after {}",
                 base::FormatDuration(options_.timeout));
    return {false, false, "update check timed out"};
  }
  if (!run.status.ok()) {
    log().Errorf("[Updater] Update check failed: {}", run.status.error());
    return {false, false, run.status.error().Message()};
  }
  // Reached only when the process ended well, so a "true" printed by a failing updater is never
  // taken as an answer.
  const auto [available, recognised] = ParseCheckOutput(run.output.Stdout);
  if (!recognised) {
    log().Warnf("[Updater] Unknown update check response: stdout={}",
                base::Quote(run.output.Stdout));
    return {false, false, "unknown updater response"};
  }
  log().Infof("[Updater] Update check completed: update_available={}", available);
  return {true, available, ""};
}

InstallResult Service::Install() {
  base::Result<Paths> paths = options_.resolvePaths();
  if (!paths.ok()) {
    return {false, paths.error().Message()};
  }
  // Used for the log only. The text that is passed on is built in buildUpgradeArgs(), and the two
  // have to be changed together.
  const std::string restart = paths->ApplicationExeName + " start";
  std::vector<std::string> args = buildUpgradeArgs(paths->ApplicationExeName);
  const std::vector<std::string> logging = updaterLoggingArgs();
  args.insert(args.end(), logging.begin(), logging.end());

  log().Infof("[Updater] Starting update installation");
  log().Debugf("[Updater] Updater executable: {}", paths->UpdaterExe.string());
  log().Debugf("[Updater] Updater working directory: {}", paths->UpdaterDir.string());
  log().Debugf("[Updater] Restart command: {}", restart);
  log().Debugf("[Updater] Upgrade arguments: {}", listText(args));

  base::Result<pid_t> pid = startUpgradeProcess(*paths, args);
  if (!pid.ok()) {
    log().Errorf("[Updater] Failed to start update installation: {}", pid.error());
    return {false, pid.error().Message()};
  }
  log().Debugf("[Updater] Update installation process started: pid={}", *pid);
  log().Infof("[Updater] Update installation started successfully: pid={}", *pid);
  log().Infof("[Updater] Application exit scheduled after {}", base::FormatDuration(exitDelay));
  // Comes last and only after a successful start: if the start failed, exiting would leave the
  // user with neither the program nor an updater to restart it.
  options_.scheduleExit(exitDelay);
  return {true, ""};
}

// Created at the first call, which the language makes safe for several threads, and never
// destroyed, so that threads still running at exit can go on using it. One shared object is also
// what makes the limit of one check at a time hold for all its callers.
Service& DefaultService() {
  static auto* service = new Service(Service::Options{});
  return *service;
}

}  // namespace quorvanta::updater
