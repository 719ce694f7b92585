/*
 * Runs numbered clean-up steps over the program's folder at start-up, and keeps the number of the
 * last completed step in a state file so that later starts skip it. RunMigrations finds the
 * program's folder and the state file, then hands both with the fixed table to runMigrations,
 * which checks the table, reads the stored number, runs the higher entries in order and writes the
 * new number back. Actions report failure through base::Status, and a failure ends the run without
 * losing the progress made before it. The messages go through one logger shared by the package and
 * guarded by a mutex.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "updater/internal.h"
#include "updater/updater.h"

namespace quorvanta::updater {
namespace {

namespace fs = std::filesystem;

struct currentLogger {
  std::mutex mu;
  logger::Logger logger;
};

currentLogger& loggerState() {
  // Allocated once and never deleted, so code that logs during static destruction still finds a
  // live mutex and logger. The initialization of a function-local static is thread-safe.
  static auto* state = new currentLogger();  // used until the process ends
  return *state;
}

// Lexically, without touching the disk: not empty, not absolute, and never above its starting
// folder through ".." elements. The folder itself ("." or "a/..") is refused as well: a
// clean-up of it would remove the whole program.
bool isLocalBelow(std::string_view path) {
  if (path.empty() || path.front() == '/') {
    return false;
  }
  int depth = 0;
  size_t begin = 0;
  // The bound is <= so that the empty part after a trailing slash is visited too; substr accepts a
  // start equal to the size. After the last part begin becomes size + 1, which ends the loop.
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view part = path.substr(begin, end - begin);
    if (part == "..") {
      // Checked at each step, not only at the end: "../a" would finish at depth 0 and "../a/b" at
      // 1, but both have left the folder at their first element. "a/../b" goes 1, 0, 1 and is
      // accepted.
      if (--depth < 0) {
        return false;
      }
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    begin = end + 1;
  }
  return depth > 0;
}

constexpr base::ErrorKind kNotExist{"file does not exist"};

// The whole content of a file; a missing file fails with kNotExist.
base::Result<std::string> readWholeFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because building the message may itself change errno.
    const int err = errno;
    std::string message = fmt::format("open {}: {}", path.string(), base::ErrnoText(err));
    return err == ENOENT ? base::Error::OfKind(kNotExist, std::move(message))
                         : base::Error(std::move(message));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    // A signal interrupted the read before any data came; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::Error::Format("read {}: {}", path.string(), base::ErrnoText(err));
    }
    if (n == 0) {
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

base::Error systemError(const std::error_code& ec) {
  return base::Error(base::ErrnoText(ec.value()));
}

}  // namespace

void SetLogger(logger::Logger logger) {
  currentLogger& state = loggerState();
  std::lock_guard lock(state.mu);
  state.logger = std::move(logger);
}

logger::Logger log() {
  currentLogger& state = loggerState();
  std::lock_guard lock(state.mu);
  // Returned by value while the lock is held, so callers write their messages without holding the
  // mutex and a concurrent SetLogger cannot change the object they use.
  return state.logger;
}

std::string listText(const std::vector<std::string>& items) {
  return "[" + fmt::format("{}", fmt::join(items, " ")) + "]";
}

base::Result<fs::path> resolveApplicationExecutable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    const base::Error err =
        base::Error::Format("readlink /proc/self/exe: {}", base::ErrnoText(ec.value()));
    log().Errorf("[Updater] Failed to resolve application executable path: {}", err);
    return base::Error::Wrap(err, "resolve application executable: {}", err);
  }
  fs::path resolved = fs::canonical(exe, ec);
  if (ec) {
    // Not fatal: the link's own text is still a path whose parent can serve as the program's
    // folder. This happens, for example, when the running file has been deleted or replaced on
    // disk.
    log().Warnf(
        "[Updater] Failed to resolve application executable symlinks; using original path: "
        "exe={} error={}",
        exe.string(), base::ErrnoText(ec.value()));
    return exe;
  }
  return resolved;
}

// Program data on Linux: the Windows program-data folder becomes the user's XDG state folder.
// A relative XDG_STATE_HOME is ignored, as the XDG rules say, so the state never lands in
// whatever the working folder happens to be.
base::Result<fs::path> migrationStateFile() {
  auto env = [](const char* name) -> std::string {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
    return value != nullptr ? value : "";
  };
  fs::path base;
  // A value that is unset, blank or relative falls through to HOME, so XDG_STATE_HOME=state gives
  // the same result as leaving it out.
  if (const std::string state = env("XDG_STATE_HOME");
      !base::TrimSpace(state).empty() && fs::path(state).is_absolute()) {
    base = state;
  } else if (const std::string home = env("HOME"); !base::TrimSpace(home).empty()) {
    base = fs::path(home) / ".local" / "state";
  } else {
    return base::Error("HOME environment variable is not set");
  }
  return base / "Quorvanta" / "migration.version";
}

base::Result<fs::path> migrationTarget(const fs::path& appDir, std::string_view rel) {
  if (!isLocalBelow(rel)) {
    return base::Error::Format("migration path must be local to the application directory: {}",
                               base::Quote(rel));
  }
  return appDir / rel;
}

migrationAction cleanupAction(cleanupPlan plan) {
  // The lambda owns its plan, so the action stays valid for as long as the table holds it and can
  // be run repeatedly.
  return [plan = std::move(plan)](const fs::path& appDir) -> base::Status {
    for (const std::string& rel : plan.directories) {
      // Each path is checked just before its own removal, so a refused entry ends the action with
      // the earlier entries already removed.
      QV_ASSIGN_OR_RETURN(const fs::path target, migrationTarget(appDir, rel));
      log().Debugf("[Updater] Migration removing directory: {}", target.string());
      std::error_code ec;
      // A missing target leaves ec clear, which lets an action that failed halfway be run again
      // from its beginning on the next start.
      fs::remove_all(target, ec);
      if (ec) {
        const base::Error err = systemError(ec);
        log().Errorf("[Updater] Migration failed to remove directory: path={} error={}",
                     target.string(), err);
        return base::Error::Wrap(err, "remove directory {}: {}", target.string(), err);
      }
    }
    for (const std::string& rel : plan.files) {
      QV_ASSIGN_OR_RETURN(const fs::path target, migrationTarget(appDir, rel));
      log().Debugf("[Updater] Migration removing file: {}", target.string());
      std::error_code ec;
      fs::remove(target, ec);
      if (ec) {
        const base::Error err = systemError(ec);
        log().Errorf("[Updater] Migration failed to remove file: path={} error={}", target.string(),
                     err);
        return base::Error::Wrap(err, "remove file {}: {}", target.string(), err);
      }
    }
    return base::Ok();
  };
}

// The library that older versions kept beside the inpainting files is
// "libonnxruntime.so" here, as the runtime library is named on Linux.
const std::vector<migration>& applicationMigrations() {
  // Users' state files hold these numbers, so new work belongs in a new entry at the end: a change
  // to entry 1 would not run where 1 is already stored.
  static const auto* table = new std::vector<migration>{
      {1, cleanupAction({.directories = {"bin/tesseract"},
                         .files = {"bin/inpaint/libonnxruntime.so",
                                   "bin/inpaint/legal/ONNX-Runtime-LICENSE.md",
                                   "bin/inpaint/legal/ONNX-Runtime-ThirdPartyNotices.md"}})},
  };
  return *table;
}

base::Status validateMigrations(const std::vector<migration>& table) {
  for (size_t i = 0; i < table.size(); ++i) {
    // Versions must be 1, 2, 3 and so on without gaps or repeats, because a single stored number
    // stands for every entry up to it. An empty table passes.
    const int want = static_cast<int>(i) + 1;
    if (table[i].version != want) {
      return base::Error::Format("migration at index {} has version {}, want {}", i,
                                 table[i].version, want);
    }
    if (!table[i].action) {
      return base::Error::Format("migration {} has no action", table[i].version);
    }
  }
  return base::Ok();
}

int readMigrationVersion(const fs::path& stateFile) {
  base::Result<std::string> content = readWholeFile(stateFile);
  if (!content.ok()) {
    if (!content.error().Is(kNotExist)) {
      log().Warnf("[Updater] Failed to read migration version; using version 0: file={} error={}",
                  stateFile.string(), content.error());
    }
    // Falling back to 0 makes the whole table run again, so every action must tolerate work that
    // is already done.
    return 0;
  }
  const std::string& text = *content;
  const std::string_view trimmed = base::TrimSpace(text);
  std::string_view digits = trimmed;
  // from_chars does not accept a leading plus sign, so it is dropped here: "+3" reads as 3.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  int version = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  // The number must fill the whole trimmed text: "3x" stops early, an empty text has no digits and
  // an overflowing one sets ec, so all three count as invalid.
  const bool whole = ec == std::errc() && end == digits.data() + digits.size();
  if (!whole || version < 0) {
    log().Warnf("[Updater] Invalid migration version; using version 0: file={} value={}",
                stateFile.string(), base::Quote(trimmed));
    return 0;
  }
  return version;
}

base::Status writeMigrationVersion(const fs::path& stateFile, int version) {
  std::error_code ec;
  fs::create_directories(stateFile.parent_path(), ec);
  if (ec) {
    const base::Error err = base::Error::Format("mkdir {}: {}", stateFile.parent_path().string(),
                                                base::ErrnoText(ec.value()));
    return base::Error::Wrap(err, "create migration state directory: {}", err);
  }
  if (base::Status st = base::WriteFileAtomic(stateFile, std::to_string(version), 0644); !st.ok()) {
    return base::Error::Wrap(st.error(), "write migration state file: {}", st.error());
  }
  return base::Ok();
}

base::Status runMigrations(const fs::path& appDir, const fs::path& stateFile,
                           const std::vector<migration>& table) {
  if (base::TrimSpace(appDir.string()).empty()) {
    return base::Error("application directory is empty");
  }
  if (base::TrimSpace(stateFile.string()).empty()) {
    return base::Error("migration state file path is empty");
  }
  // Comes before any action, so a malformed table removes nothing.
  QV_RETURN_IF_ERROR(validateMigrations(table));
  const int stored = readMigrationVersion(stateFile);
  log().Infof("[Updater] Migration stored version: {}", stored);

  int completed = stored;
  std::optional<base::Error> runErr;
  for (const migration& m : table) {
    // If the stored number is above the whole table, as after a return to an older program,
    // everything is skipped and the file keeps its higher number.
    if (m.version <= stored) {
      continue;
    }
    log().Infof("[Updater] Migration {} starting", m.version);
    if (base::Status st = m.action(appDir); !st.ok()) {
      log().Errorf("[Updater] Migration {} failed: {}", m.version, st.error());
      runErr = base::Error::Wrap(st.error(), "migration {} failed: {}", m.version, st.error());
      // Later entries must not run past a failed one: storing their number would mark the failed
      // one as done.
      break;
    }
    log().Infof("[Updater] Migration {} completed successfully", m.version);
    completed = m.version;
  }
  if (completed <= stored) {
    return runErr ? base::Status(*runErr) : base::Ok();
  }
  // Written even after a failure. With 1 stored, 2 completed and 3 failed, the file gets 2 and the
  // error for 3 is still returned, so the next start begins at 3.
  if (base::Status st = writeMigrationVersion(stateFile, completed); !st.ok()) {
    log().Errorf("[Updater] Failed to write migration version: file={} version={} error={}",
                 stateFile.string(), completed, st.error());
    base::Error writeErr =
        base::Error::Wrap(st.error(), "write migration version {}: {}", completed, st.error());
    return runErr ? base::Error::Join({*runErr, writeErr}) : writeErr;
  }
  log().Infof("[Updater] Migration version written successfully: file={} version={}",
              stateFile.string(), completed);
  return runErr ? base::Status(*runErr) : base::Ok();
}

base::Status RunMigrations() {
  QV_ASSIGN_OR_RETURN(const fs::path exe, resolveApplicationExecutable());
  base::Result<fs::path> stateFile = migrationStateFile();
  // Without a place to remember progress no migration is started. Only this failure is logged
  // here, since resolveApplicationExecutable logs its own.
  if (!stateFile.ok()) {
    log().Errorf("[Updater] Migration state path is unavailable: {}", stateFile.error());
    return stateFile.error();
  }
  return runMigrations(exe.parent_path(), *stateFile, applicationMigrations());
}

}  // namespace quorvanta::updater
