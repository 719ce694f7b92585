// The program's folder kept up to date: one-time start-up migrations that remove files older
// versions left behind, and the external updater program that checks for and installs new
// versions. Every message of this package starts with "[Updater] ".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "logger/logger.h"

namespace quorvanta::updater {

// Makes the logger the package's current one. Until the first call the package logs nothing.
void SetLogger(logger::Logger logger);

// Runs the migrations that have not completed on this machine against the running program's
// folder and records the last one that completed. Start-up logs a returned error and goes on;
// a failed migration runs again at the next start.
base::Status RunMigrations();

// Where the program and the updater program are.
struct Paths {
  std::filesystem::path AppDir;          // the executable's folder
  std::filesystem::path ApplicationExe;  // the executable, symbolic links resolved
  std::string ApplicationExeName;        // its file name
  std::filesystem::path UpdaterDir;      // AppDir/updater
  std::filesystem::path UpdaterExe;      // UpdaterDir/updater-qv
};

// The paths of the running program; fails when the updater folder or program is missing.
base::Result<Paths> ResolvePaths();

// The paths for a program file, checked the same way.
base::Result<Paths> PathsFor(const std::filesystem::path& applicationExe);

struct CheckResult {
  bool OK = false;  // the updater answered "true" or "false"
  bool UpdateAvailable = false;
  std::string Message;
};

// {"ok", "updateAvailable", "message"}; the message is left out when empty.
base::Json ToJson(const CheckResult& result);

struct InstallResult {
  bool OK = false;  // the updater was started and the program's exit is scheduled
  std::string Message;
};

// The updater's answer to a check: (available, recognised). Case and surrounding white space
// do not matter.
std::pair<bool, bool> ParseCheckOutput(std::string_view stdoutText);

class Service {
 public:
  struct Options {
    // How long a check may take before the updater is killed.
    std::chrono::nanoseconds timeout = std::chrono::seconds(120);
    std::function<base::Result<Paths>()> resolvePaths = ResolvePaths;
    // Ends the process after the delay; runs once the installation's updater has started.
    // Empty: the process exits with status 0 on a task of its own.
    std::function<void(std::chrono::nanoseconds)> scheduleExit;
  };

  explicit Service(Options options);

  // Runs "updater-qv --check" and reads its answer. One check runs at a time: a second
  // concurrent call is refused with "update check is already running".
  CheckResult Check(const base::Context& ctx = base::Context::Background());

  // Starts "updater-qv --upgrade --gui" on its own and schedules the program's exit two
  // seconds later. Does not wait for a running check.
  InstallResult Install();

 private:
  bool beginCheck();
  void endCheck();

  Options options_;
  std::mutex mu_;
  bool checking_ = false;
};

// The service the program uses: a 120 s time-out, the running program's paths, and an exit
// of the whole process two seconds after an installation started.
Service& DefaultService();

}  // namespace quorvanta::updater
