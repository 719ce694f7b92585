// Runs FFmpeg once per call: without a shell, bound to the caller's cancellation and a time-out,
// with its error output captured into a short message from which the file arguments are
// removed. Also checks that the program exists and reads the size of a PNG that it wrote.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_writer.h"
#include "base/context.h"
#include "base/result.h"

namespace quorvanta::ffmpeg {

inline constexpr std::chrono::seconds DefaultTimeout{60};
inline constexpr size_t maximumStderr = 65536;
inline constexpr size_t maxDiagnostic = 512;
// How much of a PNG that FFmpeg wrote is read for its header: as much as the largest picture
// the program takes (10 MiB).
inline constexpr size_t maximumPNGHeader = 10485760;

// Starts a program and waits for it.
class Runner {
 public:
  virtual ~Runner() = default;
  // Runs the program with the arguments, standard input from /dev/null, until it ends or the
  // context does (then it is killed). An exit status other than 0 is an error.
  virtual base::Status Run(const base::Context& ctx, const std::string& executable,
                           const std::vector<std::string>& args, base::ByteWriter& output,
                           base::ByteWriter& errors) = 0;
};

// The child process of the platform layer: own session, no terminal, killed with the program
// or when the context ends.
class ExecRunner final : public Runner {
 public:
  base::Status Run(const base::Context& ctx, const std::string& executable,
                   const std::vector<std::string>& args, base::ByteWriter& output,
                   base::ByteWriter& errors) override;
};

// Keeps the first `limit` bytes written to it and drops the rest without an error.
class limitedBuffer final : public base::ByteWriter {
 public:
  explicit limitedBuffer(size_t limit) : limit_(limit) {}
  base::Result<size_t> Write(std::string_view data) override;
  [[nodiscard]] const std::string& String() const { return data_; }

 private:
  std::string data_;
  size_t limit_;
};

// <executableDir>/bin/ffmpeg/ffmpeg.
std::string ExecutablePath(const std::string& executableDir);

// Runs FFmpeg (a time-out of zero or less is DefaultTimeout). A cancellation of ctx returns the
// context's error itself; otherwise "FFmpeg timed out after %s", "FFmpeg failed: %w: %s" or
// "FFmpeg failed: %w".
base::Status Run(const base::Context& ctx, const std::string& executable,
                 const std::vector<std::string>& args, std::chrono::nanoseconds timeout,
                 Runner& runner);

// "%s executable was not found at %q" unless the path is a regular file.
base::Status RequireExecutable(const std::string& path, std::string_view displayName);

// The size in a PNG file's header ("FFmpeg did not create a non-empty PNG", "FFmpeg did not
// create a readable PNG", "FFmpeg created an invalid PNG").
base::Result<std::pair<int, int>> PNGDimensions(const std::string& path);
base::Status VerifyPNG(const std::string& path);

// The message with every input argument (after "-i") and the last argument replaced by
// "<path>", in its own spelling and with "\" turned into "/".
std::string redactFileArguments(std::string message, const std::vector<std::string>& args);

}  // namespace quorvanta::ffmpeg
