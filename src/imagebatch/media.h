// Source preparation and output encoding: pictures other than PNG and JPEG go through FFmpeg,
// to PNG when they are read and back to their own format when the result is written; every
// written picture is read back and must keep its size before it is moved into place.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "ffmpeg/runner.h"

namespace quorvanta::imagebatch {

inline constexpr std::chrono::seconds defaultFFmpegTimeout{60};

// The FFmpeg settings of the job service.
class ffmpegAdapter {
 public:
  // FFmpeg of the program folder, the default time-out and the real process runner; a runner
  // may be given for tests.
  explicit ffmpegAdapter(const std::string& executableDir,
                         std::shared_ptr<ffmpeg::Runner> runner = nullptr);

  // The picture at the path converted to PNG (its first frame, orientation not applied).
  base::Result<std::vector<uint8_t>> Normalize(const base::Context& ctx,
                                               const std::string& input) const;
  // Converts a PNG to the destination's format beside it, checks that the result reads back
  // with the expected size, then moves it over the destination.
  base::Status Encode(const base::Context& ctx, const std::string& png,
                      const std::string& destination, int width, int height) const;

  [[nodiscard]] const std::string& executable() const { return executable_; }

 private:
  base::Status run(const base::Context& ctx, const std::vector<std::string>& args) const;

  std::string executable_;
  std::chrono::nanoseconds timeout_ = defaultFFmpegTimeout;
  std::shared_ptr<ffmpeg::Runner> runner_;
};

// The FFmpeg argument lists. FFmpeg reads only files, with the image demuxer whatever the
// content looks like, and takes both names literally (no "%d" patterns); the paths are absolute
// so that no name is read as an option.
std::vector<std::string> normalizeArguments(const std::string& input, const std::string& output);
std::vector<std::string> encodeArguments(const std::string& png, const std::string& output);

// A new folder in the system's temporary folder, removed with its contents at the end.
class tempFolder {
 public:
  static base::Result<std::unique_ptr<tempFolder>> Create(const std::string& prefix);
  tempFolder(const tempFolder&) = delete;
  tempFolder& operator=(const tempFolder&) = delete;
  ~tempFolder();
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  explicit tempFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Reads at most limit bytes ("open image: %w", "read image: %w", "image is too large: maximum
// %d bytes").
base::Result<std::vector<uint8_t>> readLimitedFile(const std::string& path, int64_t limit);

// "FFmpeg output is missing or empty" unless the path is a non-empty regular file.
base::Status verifyRegularOutput(const std::string& path);

}  // namespace quorvanta::imagebatch
