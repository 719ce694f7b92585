// A byte writer for tests that keeps everything written to it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/byte_writer.h"

namespace quorvanta::base::testing {

// Safe to write from several threads (a child's reader thread, say).
class CollectingWriter : public ByteWriter {
 public:
  Result<size_t> Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(data);
    return data.size();
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace quorvanta::base::testing
