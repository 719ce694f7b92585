// The minimal logging interface that components receive: one formatted print operation.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace quorvanta::base {

class PrintLogger {
 public:
  virtual ~PrintLogger() = default;

  // Writes one already formatted message (at the application logger's info level).
  virtual void Print(std::string_view message) = 0;

  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }
};

}  // namespace quorvanta::base
