// A logger for tests whose records are read back as "LEVEL message" lines, without the time.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/writers.h"
#include "logger/logger.h"

namespace quorvanta::logger::testing {

class CapturedLog {
 public:
  explicit CapturedLog(Level level = Level::Debug)
      : writer_(std::make_shared<base::testing::CollectingWriter>()),
        logger_(std::make_shared<PlainHandler>(writer_, level)) {}

  [[nodiscard]] const Logger& logger() const { return logger_; }

  // Every record so far, as "INFO message".
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::istringstream in(writer_->Text());
    std::string line;
    while (std::getline(in, line)) {
      // "[2026-03-04 12:00:00,000] [INFO] message"
      const size_t level = line.find("] [");
      const size_t end = level == std::string::npos ? level : line.find("] ", level + 3);
      if (end == std::string::npos) {
        lines.push_back(line);
        continue;
      }
      lines.push_back(line.substr(level + 3, end - level - 3) + " " + line.substr(end + 2));
    }
    return lines;
  }

  // Whether a record equals this line.
  bool Has(const std::string& line) {
    for (const auto& l : Lines()) {
      if (l == line) {
        return true;
      }
    }
    return false;
  }

 private:
  std::shared_ptr<base::testing::CollectingWriter> writer_;
  Logger logger_;
};

}  // namespace quorvanta::logger::testing
