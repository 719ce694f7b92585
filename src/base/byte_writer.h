// A sink of bytes: log files, and the output of child processes turned into log records.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace quorvanta::base {

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Returns the number of bytes written.
  virtual Result<size_t> Write(std::string_view data) = 0;
};

}  // namespace quorvanta::base
