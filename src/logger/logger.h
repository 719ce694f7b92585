// The application log: one plain-text file per day in the "logs" folder next to the
// executable, records of four levels, and a writer that turns child-process output into
// records.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/byte_writer.h"
#include "base/print_logger.h"
#include "base/result.h"
#include "config/config.h"

namespace quorvanta::logger {

// Record levels; a record is written when its level is at least the handler's level.
enum class Level : int {
  Debug = -4,
  Info = 0,
  Warn = 4,
  Error = 8,
};

// The level name written in the lines: DEBUG, INFO, WARN or ERROR.
std::string_view LevelName(Level level);

// "debug", "warning" and "error" (trimmed, any case) give their levels; anything else INFO.
Level levelFromString(std::string_view text);

// The source of the current time (records' stamps, rotation, age of old files).
using Clock = std::function<std::chrono::system_clock::time_point()>;

using ByteWriter = base::ByteWriter;

// Appends to "<base>.log" in the logs folder, renaming it to "<base>.log.YYYY-MM-DD" when the
// local day changes and deleting renamed files older than the days to keep.
class RotatingWriter final : public ByteWriter {
 public:
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  base::Result<size_t> Write(std::string_view data) override;

 private:
  friend base::Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(std::filesystem::path dir,
                                                                         std::string base_name,
                                                                         int store_days,
                                                                         Clock clock);
  RotatingWriter(std::filesystem::path dir, std::string base_name, int store_days, Clock clock);
  base::Status rotateIfNeeded();
  void cleanupOldLogs() const;
  [[nodiscard]] std::filesystem::path currentPath() const;
  [[nodiscard]] std::filesystem::path rotatedPath(std::string_view day) const;

  std::mutex mu_;
  int fd_ = -1;
  std::filesystem::path dir_;
  std::string base_name_;
  int store_days_;
  Clock clock_;
  std::string current_day_;
};

// Creates the logs folder (0755), renames a current file left from an earlier day and opens
// the file for appending (0644), deleting rotated files older than store_days.
base::Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(std::filesystem::path dir,
                                                                std::string base_name,
                                                                int store_days, Clock clock = {});

// Writes each record as one line "[YYYY-MM-DD hh:mm:ss,mmm] [LEVEL] message\n" in local time.
class PlainHandler {
 public:
  PlainHandler(std::shared_ptr<ByteWriter> writer, Level level, Clock clock = {});

  [[nodiscard]] Level level() const { return level_; }
  // Writes one record stamped with the current time; the writer's error is the result.
  base::Status Handle(Level level, std::string_view message);

 private:
  std::mutex mu_;
  std::shared_ptr<ByteWriter> writer_;
  Level level_;
  Clock clock_;
};

// The application logger: a thin, copyable handle over a handler. Every operation of an empty
// Logger does nothing. A disabled level costs one comparison: the arguments are not formatted.
class Logger final : public base::PrintLogger, public config::WarningSink {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<PlainHandler> handler);

  [[nodiscard]] bool Enabled(Level level) const { return static_cast<int>(level) >= min_level_; }
  [[nodiscard]] bool empty() const { return handler_ == nullptr; }

  // Writes one record when the level is enabled; write failures are dropped.
  void Log(Level level, std::string_view message) const;

  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) const {
    Logf(Level::Info, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) const {
    Logf(Level::Info, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) const {
    Logf(Level::Debug, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> format, Args&&... args) const {
    Logf(Level::Warn, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) const {
    Logf(Level::Error, format, std::forward<Args>(args)...);
  }

  // PrintLogger: one INFO record.
  void Print(std::string_view message) override { Log(Level::Info, message); }
  // The settings package's warning sink: one WARN record.
  void Warn(std::string_view message) override { Log(Level::Warn, message); }

  // A writer for child-process output: each write is one INFO record of the bytes without
  // one final line feed, and reports everything as written (also while INFO is disabled).
  [[nodiscard]] std::shared_ptr<ByteWriter> Writer() const;

 private:
  template <typename... Args>
  void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (static_cast<int>(level) < min_level_) {
      return;
    }
    Log(level, fmt::format(format, std::forward<Args>(args)...));
  }

  std::shared_ptr<PlainHandler> handler_;
  int min_level_ = std::numeric_limits<int>::max();
};

// What the tests replace: the logs folder (empty: "logs" next to the executable) and the clock
// (empty: the system clock).
struct Options {
  std::filesystem::path logs_dir;
  Clock clock;
};

// Sets the logs folder, the days to keep and the level from the logs settings, forgets the
// cached loggers, then makes the application logger ("quorvanta"). Fails when the executable's
// folder cannot be determined or the log file cannot be opened.
base::Status Configure(const config::LogsConfig& logs, const Options& options = {});

// The logger of this name, made on first use with the level of this moment.
base::Result<Logger> Get(const std::string& name);

// The application logger: empty until Configure.
Logger App();

}  // namespace quorvanta::logger
