// The parts of the updater package that its own tests reach.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "logger/logger.h"

namespace quorvanta::updater {

// The package's current logger (empty, so silent, until SetLogger).
logger::Logger log();

// "[a b c]": a list of texts as the log lines show it.
std::string listText(const std::vector<std::string>& items);

// ---- Start-up migrations ----

using migrationAction = std::function<base::Status(const std::filesystem::path& appDir)>;

struct migration {
  int version = 0;  // the place in the table, counting from 1
  migrationAction action;
};

// Folders and files to remove, relative to the program's folder ("/" between elements).
struct cleanupPlan {
  std::vector<std::string> directories;
  std::vector<std::string> files;
};

// Removes the plan's folders (with everything inside) and then its files, in order; missing
// ones are no error, and the first failure ends the action.
migrationAction cleanupAction(cleanupPlan plan);

// The fixed table of the program's migrations.
const std::vector<migration>& applicationMigrations();

// Runs the table's migrations above the version stored in the state file, then stores the
// last one that completed.
base::Status runMigrations(const std::filesystem::path& appDir,
                           const std::filesystem::path& stateFile,
                           const std::vector<migration>& table);

base::Status validateMigrations(const std::vector<migration>& table);

// The stored version; 0 for a missing, unreadable or invalid file.
int readMigrationVersion(const std::filesystem::path& stateFile);
base::Status writeMigrationVersion(const std::filesystem::path& stateFile, int version);

// The program folder joined with a relative path that stays inside it.
base::Result<std::filesystem::path> migrationTarget(const std::filesystem::path& appDir,
                                                    std::string_view rel);

// $XDG_STATE_HOME/Quorvanta/migration.version, by default under ~/.local/state.
base::Result<std::filesystem::path> migrationStateFile();

// The running program's file, symbolic links resolved where possible.
base::Result<std::filesystem::path> resolveApplicationExecutable();

// ---- External updater ----

inline constexpr std::chrono::seconds exitDelay{2};

// "--upgrade", "--gui", "--cmd", "<file name> start".
std::vector<std::string> buildUpgradeArgs(const std::string& applicationExeName);

// "--logs-dir", "--logs-level" and "--logs-clear" with the program's own log settings.
std::vector<std::string> updaterLoggingArgs();

// Ends the process with status 0 after the delay, on a task of its own.
void scheduleApplicationExit(std::chrono::nanoseconds delay);

}  // namespace quorvanta::updater
