/*
 * Runs the log from a single formatted line up to the configured application logger, with the
 * current time supplied by a clock the test sets. The line, level and child-output tests write
 * into memory and compare the exact text. The file tests put a rotating writer on a folder that
 * does not exist at first and give files chosen modification times, since renaming and deletion
 * depend on dates. The last tests go through Configure and App, whose state belongs to the whole
 * process rather than to one test.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/files.h"

namespace quorvanta::logger {
namespace {

namespace fs = std::filesystem;
using base::testing::ReadFile;
using base::testing::WriteFile;
using SysClock = std::chrono::system_clock;

// A moment in local time.
SysClock::time_point Local(int year, int month, int day, int hour, int minute, int second,
                           int millis = 0) {
  std::tm tm{};
  // The tm fields count years from 1900 and months from 0, so 7 March 2026 is stored as year 126,
  // month 2, day 7.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving applies on that date; a fixed 0
  // or 1 could shift the moment by an hour in some time zones.
  tm.tm_isdst = -1;
  // mktime yields whole seconds, so the milliseconds are added afterwards.
  return SysClock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(millis);
}

void SetModified(const fs::path& path, SysClock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The count is split into seconds and the remaining nanoseconds, and the same moment is used for
  // the access time and the modification time.
  const timespec times[2] = {{ns / 1000000000, ns % 1000000000},
                             {ns / 1000000000, ns % 1000000000}};
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but goes
  // on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A clock the test moves.
struct FakeClock {
  SysClock::time_point now;
  Clock AsClock() {
    // The lambda keeps a pointer to this object, so a change to now is seen at once by whatever
    // holds the clock. The FakeClock must therefore stay in place and outlive those holders.
    return [this] { return now; };
  }
};

// Has no lock, so it suits the single-threaded tests; the concurrent test uses a real file
// instead. The write count shows whether a record arrives in one piece.
class MemoryWriter final : public ByteWriter {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    text.append(data);
    ++writes;
    return data.size();
  }
  std::string text;
  int writes = 0;
};

// Counts how often it is formatted.
struct Expensive {
  // A pointer, because the formatter receives the object as const and still has to count.
  int* formatted;
};

}  // namespace
}  // namespace quorvanta::logger

// The specialization stands outside the unnamed namespace because it belongs to fmt, and before
// the first log call that formats an Expensive.
template <>
struct fmt::formatter<quorvanta::logger::Expensive> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quorvanta::logger::Expensive& e, FormatContext& ctx) const {
    ++*e.formatted;
    return fmt::formatter<std::string_view>::format("expensive", ctx);
  }
};

namespace quorvanta::logger {
namespace {

class LoggerFilesTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::vector<std::string> Files() const { return base::testing::FileNames(dir_); }

  base::testing::TempDir tmp_{"qv-logger"};
  fs::path root_ = tmp_.path();
  // Members are initialized in the order of declaration, so tmp_, root_ and dir_ must keep theirs.
  // Neither "app" nor "logs" is created here: a test that needs the folder beforehand makes it
  // itself.
  fs::path dir_ = root_ / "app" / "logs";
  FakeClock clock_;
};

TEST(LoggerLineTest, FormatOfOneRecord) {
  auto memory = std::make_shared<MemoryWriter>();
  // Single-digit fields and 41 milliseconds show the zero padding: 09:05:02,041.
  FakeClock clock{Local(2026, 3, 7, 9, 5, 2, 41)};
  PlainHandler handler(memory, Level::Debug, clock.AsClock());
  ASSERT_TRUE(handler.Handle(Level::Info, "hello").ok());
  // A line feed inside a message is written as it is, so one record may cover several lines of the
  // file.
  ASSERT_TRUE(handler.Handle(Level::Warn, "two\nlines").ok());
  clock.now = Local(2026, 12, 31, 23, 59, 59, 999);
  ASSERT_TRUE(handler.Handle(Level::Debug, "").ok());
  ASSERT_TRUE(handler.Handle(Level::Error, "x").ok());
  EXPECT_EQ(memory->text,
            "[2026-03-07 09:05:02,041] [INFO] hello\n"
            "[2026-03-07 09:05:02,041] [WARN] two\nlines\n"
            "[2026-12-31 23:59:59,999] [DEBUG] \n"
            "[2026-12-31 23:59:59,999] [ERROR] x\n");
  // Four records make four writes: the stamp, message and final line feed go out together.
  EXPECT_EQ(memory->writes, 4);
}

TEST(LoggerLevelTest, FromText) {
  const std::vector<std::pair<std::string, Level>> cases = {
      {"debug", Level::Debug},    {" DEBUG", Level::Debug}, {"warning", Level::Warn},
      {"Warning\n", Level::Warn}, {"error", Level::Error},  {"info", Level::Info},
      {"INFO ", Level::Info},     {"warn", Level::Info},    {"verbose", Level::Info},
      {"", Level::Info},
  };
  for (const auto& [text, level] : cases) {
    EXPECT_EQ(levelFromString(text), level) << text;
  }
}

TEST(LoggerLevelTest, DefaultWarningThreshold) {
  auto memory = std::make_shared<MemoryWriter>();
  FakeClock clock{Local(2026, 3, 7, 9, 5, 2)};
  Logger log(std::make_shared<PlainHandler>(memory, levelFromString("warning"), clock.AsClock()));
  int formatted = 0;
  log.Printf("print {}", Expensive{&formatted});
  log.Infof("info {}", Expensive{&formatted});
  log.Debugf("debug {}", Expensive{&formatted});
  // None of the three calls reached the formatter, so a disabled level leaves its arguments
  // untouched.
  EXPECT_EQ(formatted, 0);
  auto child = log.Writer();
  base::Result<size_t> n = child->Write("server says hi\n");
  ASSERT_TRUE(n.ok());
  // The text has 14 characters and a line feed. All 15 bytes are reported as written although INFO
  // is disabled and nothing is stored.
  EXPECT_EQ(*n, 15u);
  EXPECT_EQ(memory->text, "");
  EXPECT_FALSE(log.Enabled(Level::Info));
  EXPECT_TRUE(log.Enabled(Level::Warn));

  log.Warnf("warn {}", Expensive{&formatted});
  log.Errorf("error {}", 2);
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(memory->text,
            "[2026-03-07 09:05:02,000] [WARN] warn expensive\n"
            "[2026-03-07 09:05:02,000] [ERROR] error 2\n");
}

TEST(LoggerLevelTest, InterfacesItServes) {
  auto memory = std::make_shared<MemoryWriter>();
  FakeClock clock{Local(2026, 3, 7, 9, 5, 2)};
  Logger log(std::make_shared<PlainHandler>(memory, Level::Info, clock.AsClock()));
  // Logger's own Printf is a template and cannot override anything, so a call through this
  // reference uses the base class's Printf and reaches the log through the virtual Print.
  base::PrintLogger& printer = log;
  printer.Printf("printed {}", 1);
  config::WarningSink& sink = log;
  sink.Warnf("warned {}", 2);
  log.Debugf("hidden");
  EXPECT_EQ(memory->text,
            "[2026-03-07 09:05:02,000] [INFO] printed 1\n"
            "[2026-03-07 09:05:02,000] [WARN] warned 2\n");
}

TEST(LoggerLevelTest, EmptyLoggerDoesNothing) {
  Logger empty;
  EXPECT_TRUE(empty.empty());
  // Without a handler the minimum level is the largest int, which even Error, with the value 8,
  // does not reach.
  EXPECT_FALSE(empty.Enabled(Level::Error));
  empty.Errorf("dropped {}", 1);
  empty.Print("dropped");
  base::Result<size_t> n = empty.Writer()->Write("abc");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
}

TEST(LoggerChildOutputTest, OneRecordPerWrite) {
  auto memory = std::make_shared<MemoryWriter>();
  FakeClock clock{Local(2026, 3, 7, 9, 5, 2)};
  Logger log(std::make_shared<PlainHandler>(memory, Level::Info, clock.AsClock()));
  auto child = log.Writer();
  // Only one final line feed is removed before the record adds its own: "two\n\n" becomes "two\n"
  // and leaves an empty line, while "a\nb\n" stays a single record.
  for (std::string_view chunk :
       {"listening on 127.0.0.1:8080\n", "no newline", "two\n\n", "a\nb\n"}) {
    base::Result<size_t> n = child->Write(chunk);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, chunk.size());
  }
  EXPECT_EQ(memory->text,
            "[2026-03-07 09:05:02,000] [INFO] listening on 127.0.0.1:8080\n"
            "[2026-03-07 09:05:02,000] [INFO] no newline\n"
            "[2026-03-07 09:05:02,000] [INFO] two\n\n"
            "[2026-03-07 09:05:02,000] [INFO] a\nb\n");
  EXPECT_EQ(memory->writes, 4);
}

TEST_F(LoggerFilesTest, RotatesAtTheFirstWriteAfterMidnight) {
  clock_.now = Local(2026, 3, 7, 23, 59, 59, 500);
  auto writer = NewRotatingWriter(dir_, "quorvanta", 2, clock_.AsClock());
  ASSERT_TRUE(writer.ok()) << writer.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755);
  ASSERT_TRUE((*writer)->Write("day one\n").ok());

  // Rotated files of earlier days: one old enough to go at the next opening, one not.
  WriteFile(dir_ / "quorvanta.log.2026-03-04", "old\n");
  // Writing a file stamps it with the real time, so the chosen time must be set after the content.
  SetModified(dir_ / "quorvanta.log.2026-03-04", Local(2026, 3, 4, 23, 0, 0));
  WriteFile(dir_ / "quorvanta.log.2026-03-06", "recent\n");
  SetModified(dir_ / "quorvanta.log.2026-03-06", Local(2026, 3, 6, 12, 0, 0));
  // Far older than two days, but under another base name, so the cleanup has to leave it.
  WriteFile(dir_ / "other.log.2026-01-01", "not ours\n");
  SetModified(dir_ / "other.log.2026-01-01", Local(2026, 1, 1, 12, 0, 0));

  // The file of 4 March, 23:00, is already more than two days old here and still stays: a write
  // within the same day deletes nothing.
  clock_.now = Local(2026, 3, 7, 23, 59, 59, 999);
  ASSERT_TRUE((*writer)->Write("still day one\n").ok());
  EXPECT_EQ(Files(),
            (std::vector<std::string>{"other.log.2026-01-01", "quorvanta.log",
                                      "quorvanta.log.2026-03-04", "quorvanta.log.2026-03-06"}));

  // Two days before this moment is 6 March, 00:00:01, which lies after the file of 4 March and
  // before the one of 6 March, 12:00. The renamed file carries the day its records belong to, not
  // the new one.
  clock_.now = Local(2026, 3, 8, 0, 0, 1);
  ASSERT_TRUE((*writer)->Write("day two\n").ok());
  EXPECT_EQ(Files(),
            (std::vector<std::string>{"other.log.2026-01-01", "quorvanta.log",
                                      "quorvanta.log.2026-03-06", "quorvanta.log.2026-03-07"}));
  EXPECT_EQ(ReadFile(dir_ / "quorvanta.log.2026-03-07"), "day one\nstill day one\n");
  EXPECT_EQ(ReadFile(dir_ / "quorvanta.log"), "day two\n");
}

TEST_F(LoggerFilesTest, StartRenamesAnEarlierDaysFileAndDeletesOldOnes) {
  fs::create_directories(dir_);
  WriteFile(dir_ / "quorvanta.log", "from tuesday\n");
  // A new writer has no remembered day, so the modification time supplies the suffix 2026-03-03.
  SetModified(dir_ / "quorvanta.log", Local(2026, 3, 3, 18, 0, 0));
  WriteFile(dir_ / "quorvanta.log.2026-03-01", "three days ago\n");
  SetModified(dir_ / "quorvanta.log.2026-03-01", Local(2026, 3, 1, 10, 0, 0));
  WriteFile(dir_ / "quorvanta.log.2026-03-02", "yesterday\n");
  SetModified(dir_ / "quorvanta.log.2026-03-02", Local(2026, 3, 3, 10, 0, 0));

  // Two days back is 2 March, 10:30: the file modified on 1 March goes, the one modified on 3
  // March stays.
  clock_.now = Local(2026, 3, 4, 10, 30, 0);
  auto writer = NewRotatingWriter(dir_, "quorvanta", 2, clock_.AsClock());
  ASSERT_TRUE(writer.ok()) << writer.error().Message();
  ASSERT_TRUE((*writer)->Write("today\n").ok());
  EXPECT_EQ(Files(), (std::vector<std::string>{"quorvanta.log", "quorvanta.log.2026-03-02",
                                               "quorvanta.log.2026-03-03"}));
  EXPECT_EQ(ReadFile(dir_ / "quorvanta.log.2026-03-03"), "from tuesday\n");
  EXPECT_EQ(ReadFile(dir_ / "quorvanta.log"), "today\n");
}

TEST_F(LoggerFilesTest, StartAppendsToTodaysFile) {
  fs::create_directories(dir_);
  WriteFile(dir_ / "quorvanta.log", "earlier today\n");
  // Almost 22 hours lie between this time and the start, yet the file is kept, while the previous
  // test renames one only 16.5 hours old. The calendar day decides, not the elapsed time.
  SetModified(dir_ / "quorvanta.log", Local(2026, 3, 4, 0, 0, 1));
  clock_.now = Local(2026, 3, 4, 22, 0, 0);
  auto writer = NewRotatingWriter(dir_, "quorvanta", 2, clock_.AsClock());
  ASSERT_TRUE(writer.ok()) << writer.error().Message();
  ASSERT_TRUE((*writer)->Write("later today\n").ok());
  EXPECT_EQ(Files(), std::vector<std::string>{"quorvanta.log"});
  EXPECT_EQ(ReadFile(dir_ / "quorvanta.log"), "earlier today\nlater today\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "quorvanta.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
}

TEST_F(LoggerFilesTest, ConcurrentRecordsStayWholeLines) {
  clock_.now = Local(2026, 3, 4, 12, 0, 0);
  auto writer = NewRotatingWriter(dir_, "quorvanta", 2, clock_.AsClock());
  ASSERT_TRUE(writer.ok()) << writer.error().Message();
  Logger log(std::make_shared<PlainHandler>(*writer, Level::Info, clock_.AsClock()));
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The number t is captured by value because the loop changes it. The clock is read by all the
    // threads without a lock, so it must not be moved while they run.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kRecords; ++i) {
        // Each thread ends its records with 100 copies of its own letter, 'a' for 0 up to 'h' for
        // 7, so that a line mixed from two threads shows.
        log.Infof("thread {} record {} {}", t, i, std::string(100, static_cast<char>('a' + t)));
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  std::istringstream lines(ReadFile(dir_ / "quorvanta.log"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.rfind("[2026-03-04 12:00:00,000] [INFO] thread ", 0), 0u) << line;
    const char fill = line.back();
    EXPECT_EQ(line.substr(line.size() - 100), std::string(100, fill)) << line;
  }
  // 8 threads of 200 records make 1600 lines; a lost or split record changes the count.
  EXPECT_EQ(count, kThreads * kRecords);
}

TEST_F(LoggerFilesTest, OpenFailuresAreReported) {
  fs::create_directories(root_ / "app");
  // A plain file takes the folder's name, so the folder cannot be created.
  WriteFile(dir_, "a file where the folder belongs");
  auto writer = NewRotatingWriter(dir_, "quorvanta", 2, clock_.AsClock());
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error().Message(),
            "create logs folder \"" + dir_.string() + "\": not a directory");

  EXPECT_FALSE(
      Configure(config::Default().Logs, {.logs_dir = dir_, .clock = clock_.AsClock()}).ok());
  EXPECT_TRUE(App().empty());
}

TEST_F(LoggerFilesTest, ConfigureMakesTheApplicationLogger) {
  // Relies on no earlier test in the same process having configured the logger successfully.
  EXPECT_TRUE(App().empty());
  config::LogsConfig logs = config::Default().Logs;
  logs.LogLevel.Active = "info";
  clock_.now = Local(2026, 3, 7, 9, 5, 2, 41);
  ASSERT_TRUE(Configure(logs, {.logs_dir = dir_, .clock = clock_.AsClock()}).ok());

  Logger app = App();
  ASSERT_FALSE(app.empty());
  app.Infof("application starting: config={}", "/x/config.json");
  app.Debugf("not at info");
  // The same name leads to the same file, so this record follows the one written through app.
  base::Result<Logger> again = Get("quorvanta");
  ASSERT_TRUE(again.ok());
  again->Warnf("same file");
  config::SetLogger(std::make_shared<Logger>(app));
  config::Warnf("from {}", "config");
  // The installed logger reads the fixture's clock, so the settings package must let go of it
  // before the test ends.
  config::SetLogger(nullptr);

  // Another name gets a file of its own in the same folder, with the configured clock.
  base::Result<Logger> other = Get("helper");
  ASSERT_TRUE(other.ok());
  other->Errorf("own file");

  EXPECT_EQ(ReadFile(dir_ / "quorvanta.log"),
            "[2026-03-07 09:05:02,041] [INFO] application starting: config=/x/config.json\n"
            "[2026-03-07 09:05:02,041] [WARN] same file\n"
            "[2026-03-07 09:05:02,041] [WARN] from config\n");
  EXPECT_EQ(ReadFile(dir_ / "helper.log"), "[2026-03-07 09:05:02,041] [ERROR] own file\n");
}

}  // namespace
}  // namespace quorvanta::logger
