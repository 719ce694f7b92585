/*
 * Writes log records to one file per logger name and starts a new file when the local date
 * changes. Configure stores the settings in a shared state, and Get builds and caches a logger
 * from them, with a handler that formats lines and a writer that owns the file. A record passes
 * the level check, is formatted as one line and is appended under the writer's mutex, where the
 * date is checked first. Get also works before Configure, with default settings and a folder under
 * the work directory.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iterator>
#include <map>
#include <system_error>

#include "base/format.h"

namespace quorvanta::logger {
namespace {

using base::Error;
using SysClock = std::chrono::system_clock;

SysClock::time_point SystemNow() { return SysClock::now(); }

// Replaces an empty function with the system clock, since calling an empty std::function throws.
Clock OrSystem(Clock clock) { return clock ? std::move(clock) : Clock(SystemNow); }

// Uses the reentrant call, which fills the caller's own struct, so threads don't share a static
// buffer.
std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

// The local date as YYYY-MM-DD.
std::string Day(std::time_t t) {
  // tm counts years from 1900 and months from 0, so 125, 0 and 9 become 2025-01-09.
  const std::tm tm = LocalTime(t);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

SysClock::time_point ModificationTime(const struct stat& st) {
  return SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Creates dir and its missing parents with permission bits 0755.
base::Status MakeDirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // For "/var/q/logs" this tries "/", "/var", "/var/q" and the full path. Parts that exist
    // already are fine, also when another process has just made them.
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return Error::Format("create logs folder {}: {}", base::Quote(dir.string()),
                           base::ErrnoText(errno));
    }
  }
  struct stat st {};
  // EEXIST is also reported for a plain file of that name, so the final path is checked to be a
  // folder.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error::Format("create logs folder {}: not a directory", base::Quote(dir.string()));
  }
  return base::Ok();
}

// Turns writes of a child process's output into INFO records.
class ChildOutputWriter final : public ByteWriter {
 public:
  explicit ChildOutputWriter(Logger logger) : logger_(std::move(logger)) {}

  // One write becomes one record, whatever lines it holds: "a\nb\n" is logged as "a\nb", since
  // just one final newline is removed. The full size is returned even when the level is off, so
  // the producer never sees a short write.
  base::Result<size_t> Write(std::string_view data) override {
    if (logger_.Enabled(Level::Info)) {
      std::string_view message = data;
      if (!message.empty() && message.back() == '\n') {
        message.remove_suffix(1);
      }
      logger_.Log(Level::Info, message);
    }
    return data.size();
  }

 private:
  Logger logger_;
};

// mu guards the cache and the settings, app_mu guards app alone. Reading the application logger
// thus doesn't wait while Get opens a file under mu.
struct PackageState {
  std::mutex mu;
  std::map<std::string, Logger, std::less<>> cache;
  std::filesystem::path logs_dir;
  int store_days = 2;
  std::string level_text = "warning";
  Clock clock;

  std::mutex app_mu;
  Logger app;
};

PackageState& State() {
  static PackageState state;
  return state;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

// Case and surrounding spaces don't matter, so " Warning " gives Warn. Text that matches none of
// the three words, empty text included, gives Info.
Level levelFromString(std::string_view text) {
  const std::string level = base::ToLowerASCII(base::TrimSpace(text));
  if (level == "debug") {
    return Level::Debug;
  }
  if (level == "warning") {
    return Level::Warn;
  }
  if (level == "error") {
    return Level::Error;
  }
  return Level::Info;
}

// ---- RotatingWriter ----

RotatingWriter::RotatingWriter(std::filesystem::path dir, std::string base_name, int store_days,
                               Clock clock)
    : dir_(std::move(dir)),
      base_name_(std::move(base_name)),
      store_days_(store_days),
      clock_(OrSystem(std::move(clock))) {}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::filesystem::path RotatingWriter::currentPath() const { return dir_ / (base_name_ + ".log"); }

std::filesystem::path RotatingWriter::rotatedPath(std::string_view day) const {
  return dir_ / fmt::format("{}.log.{}", base_name_, day);
}

base::Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(std::filesystem::path dir,
                                                                std::string base_name,
                                                                int store_days, Clock clock) {
  QV_RETURN_IF_ERROR(MakeDirs(dir));
  std::shared_ptr<RotatingWriter> w(
      new RotatingWriter(std::move(dir), std::move(base_name), store_days, std::move(clock)));
  const std::filesystem::path current = w->currentPath();
  struct stat st {};
  // A file left from an earlier day is moved to the name of the day it was last changed, before
  // opening; otherwise today's records would be appended to it. A file from today is continued.
  if (::stat(current.c_str(), &st) == 0) {
    const std::string modified = Day(SysClock::to_time_t(ModificationTime(st)));
    if (modified != Day(SysClock::to_time_t(w->clock_()))) {
      ::rename(current.c_str(), w->rotatedPath(modified).c_str());
    }
  }
  std::lock_guard lock(w->mu_);
  // Opens the file at once, so a folder that can't be written to is reported here and not at the
  // first record.
  QV_RETURN_IF_ERROR(w->rotateIfNeeded());
  return w;
}

// The caller must hold mu_, as this changes the descriptor and the day. With no file open it just
// opens one; on a new day it renames the old file first.
base::Status RotatingWriter::rotateIfNeeded() {
  const std::string today = Day(SysClock::to_time_t(clock_()));
  if (fd_ >= 0 && today == current_day_) {
    return base::Ok();
  }
  const std::filesystem::path current = currentPath();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    ::rename(current.c_str(), rotatedPath(current_day_).c_str());
  }
  // O_APPEND continues a file that already holds records from today, and O_CLOEXEC keeps the
  // descriptor out of programs started later.
  fd_ = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    return Error::Format("open log file {}: {}", base::Quote(current.string()),
                         base::ErrnoText(errno));
  }
  // The day is set only after a successful open. After a failure fd_ stays -1, so the next write
  // tries to open again without renaming.
  current_day_ = today;
  cleanupOldLogs();
  return base::Ok();
}

void RotatingWriter::cleanupOldLogs() const {
  const SysClock::time_point now = clock_();
  const std::time_t now_t = SysClock::to_time_t(now);
  std::tm cut = LocalTime(now_t);
  // Counts calendar days, not blocks of 24 hours. mktime accepts a day below 1: with 2 days kept,
  // 1 March 10:00 becomes day -1, which is 27 February 10:00 in a common year. The -1 in tm_isdst
  // lets it work out summer time for that date.
  cut.tm_mday -= store_days_;
  cut.tm_isdst = -1;
  const SysClock::time_point cutoff =
      SysClock::from_time_t(std::mktime(&cut)) + (now - SysClock::from_time_t(now_t));
  // The final dot leaves out the current file, which ends in ".log".
  const std::string prefix = base_name_ + ".log.";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    if (path.filename().string().rfind(prefix, 0) != 0) {
      continue;
    }
    struct stat st {};
    // Age is judged by the modification time, not by the date in the name. A file that can't be
    // read or removed is passed over.
    if (::stat(path.c_str(), &st) == 0 && ModificationTime(st) < cutoff) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  }
}

base::Result<size_t> RotatingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // The date is checked once per call, so a record is never split between the files of two days.
  QV_RETURN_IF_ERROR(rotateIfNeeded());
  size_t written = 0;
  while (written < data.size()) {
    // The system may take fewer bytes than offered, so the loop continues from where it stopped.
    // An interrupted call is repeated; after another error, part of the data may already be in the
    // file.
    const ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error::Format("write {}: {}", currentPath().string(), base::ErrnoText(errno));
    }
    written += static_cast<size_t>(n);
  }
  return written;
}

// ---- PlainHandler ----

PlainHandler::PlainHandler(std::shared_ptr<ByteWriter> writer, Level level, Clock clock)
    : writer_(std::move(writer)), level_(level), clock_(OrSystem(std::move(clock))) {}

base::Status PlainHandler::Handle(Level level, std::string_view message) {
  const SysClock::time_point now = clock_();
  const std::time_t t = SysClock::to_time_t(now);
  // The clock is read once and split into whole seconds and the rest, so the parts belong
  // together: 7 ms past 08:05:03 prints as "08:05:03,007".
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - SysClock::from_time_t(t)).count();
  const std::tm tm = LocalTime(t);
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "[{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03}] [{}] ",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 millis, LevelName(level));
  line.append(message);
  line.push_back('\n');
  // Formatting needs no lock. The finished line goes out in one call under it, so records from
  // several threads don't mix.
  std::lock_guard lock(mu_);
  base::Result<size_t> written = writer_->Write(std::string_view(line.data(), line.size()));
  if (!written.ok()) {
    return written.error();
  }
  return base::Ok();
}

// ---- Logger ----

Logger::Logger(std::shared_ptr<PlainHandler> handler)
    : handler_(std::move(handler)),
      min_level_(handler_ ? static_cast<int>(handler_->level()) : std::numeric_limits<int>::max()) {
}

void Logger::Log(Level level, std::string_view message) const {
  // This must come before the handler is used: a logger built without one has the largest int as
  // its minimum level and nothing to call.
  if (!Enabled(level)) {
    return;
  }
  // Logging never fails its caller; a record that cannot be written is dropped.
  (void)handler_->Handle(level, message);
}

// The writer holds its own copy of the logger, which shares the handler, so it stays usable after
// this logger is gone.
std::shared_ptr<ByteWriter> Logger::Writer() const {
  return std::make_shared<ChildOutputWriter>(*this);
}

// ---- Package ----

base::Status Configure(const config::LogsConfig& logs, const Options& options) {
  std::filesystem::path dir = options.logs_dir;
  if (dir.empty()) {
    base::Result<std::filesystem::path> exe_dir = config::ExecutableDir();
    if (!exe_dir.ok()) {
      return exe_dir.error().Context("configure logging");
    }
    dir = *exe_dir / "logs";
  }
  PackageState& state = State();
  {
    std::lock_guard lock(state.mu);
    state.logs_dir = std::move(dir);
    state.store_days = logs.StoreDays;
    state.level_text = logs.LogLevel.Active;
    state.clock = options.clock;
    // Later calls to Get build loggers with the new settings; loggers handed out earlier keep
    // their old handler and file.
    state.cache.clear();
  }
  // Called after the block above has released mu, because Get locks it again and a std::mutex
  // can't be locked twice by one thread. If it fails, the previous application logger stays in
  // place.
  base::Result<Logger> app = Get("quorvanta");
  if (!app.ok()) {
    return app.error().Context("configure logging");
  }
  std::lock_guard lock(state.app_mu);
  state.app = std::move(app).value();
  return base::Ok();
}

// The name is also the base of the file name. The lock is held while the file is opened, so two
// callers can't create two writers for one name. A failure isn't cached, and the next call tries
// again.
base::Result<Logger> Get(const std::string& name) {
  PackageState& state = State();
  std::lock_guard lock(state.mu);
  if (auto it = state.cache.find(name); it != state.cache.end()) {
    return it->second;
  }
  if (state.logs_dir.empty()) {
    state.logs_dir = config::WorkDir() / "logs";
  }
  QV_ASSIGN_OR_RETURN(std::shared_ptr<RotatingWriter> writer,
                      NewRotatingWriter(state.logs_dir, name, state.store_days, state.clock));
  Logger logger(std::make_shared<PlainHandler>(std::move(writer), levelFromString(state.level_text),
                                               state.clock));
  state.cache.emplace(name, logger);
  return logger;
}

// Returns a copy made under the lock, so a later Configure doesn't change the logger the caller
// holds.
Logger App() {
  PackageState& state = State();
  std::lock_guard lock(state.app_mu);
  return state.app;
}

}  // namespace quorvanta::logger
