// Source preparation and output encoding: pictures other than PNG and JPEG go through FFmpeg,
// to PNG when they are read and back to their own format when the result is written; every
// written picture is read back and must keep its size before it is moved into place.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/print_logger.h"
#include "base/result.h"
#include "base/temp_file.h"
#include "ffmpeg/runner.h"
#include "imaging/image.h"
#include "translation/types.h"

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
  // Converts a PNG to the destination's format in a temporary folder, checks that the result
  // reads back with the expected size, then copies it into a pending file beside the destination
  // that is flushed and moved over it (see pendingFile).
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

inline constexpr int64_t sourceReadLimit = 10485760;

// A source ready for the pipeline.
struct preparedSource {
  std::vector<uint8_t> Original;          // the file's bytes as read
  translation::ValidatedImage Validated;  // the PNG or JPEG that recognition reads
  imaging::RGBAImage Image;               // the decoded picture, origin at (0, 0)
  std::string Extension;                  // lower-cased, with its ".", or empty
};

// Reads, converts (formats other than PNG and JPEG), checks and decodes a source.
base::Result<preparedSource> prepareSource(const base::Context& ctx, const std::string& path,
                                           const ffmpegAdapter& adapter);

// Writes the finished picture in the format of the extension: PNG and JPEG directly, the
// others through FFmpeg.
base::Status encodeRendered(const base::Context& ctx, const imaging::RGBAImage& image,
                            const std::string& destination, const std::string& extension,
                            int jpegQuality, const ffmpegAdapter& adapter);

// Encodes as PNG (extension ".png") or else as JPEG of the quality into a temporary file beside
// the destination, checks it, and moves it into place.
base::Status atomicEncodeNativeImage(const base::Context& ctx, const imaging::RGBAImage& image,
                                     const std::string& destination, const std::string& extension,
                                     int jpegQuality);

// The PNG or JPEG at the path must have this size ("verify output image: %w", "encoded image
// dimensions changed").
base::Status verifyNativeImage(const std::string& path, int width, int height);
// The same for the bytes of a picture.
base::Status verifyHeader(std::span<const uint8_t> data, int width, int height);

// The temporary folders of the conversions: the source's PNG form, and an encoding.
inline constexpr std::string_view renderFolderPrefix = "quorvanta-render-";
inline constexpr std::string_view encodeFolderPrefix = "quorvanta-encode-";

// A new folder in the system's temporary folder, named prefix + this process's id and start
// time + random characters and locked by this process (base::OwnedTempFolder), removed with its
// contents at the end.
class tempFolder {
 public:
  static base::Result<std::unique_ptr<tempFolder>> Create(std::string_view prefix);
  tempFolder(const tempFolder&) = delete;
  tempFolder& operator=(const tempFolder&) = delete;
  ~tempFolder() = default;
  [[nodiscard]] const std::string& path() const { return folder_.Path(); }

 private:
  explicit tempFolder(base::OwnedTempFolder folder) : folder_(std::move(folder)) {}
  base::OwnedTempFolder folder_;
};

// Removes the temporary folders of the conversions that a killed process left behind, whose lock
// no live process holds; those of live processes stay, and so does everything else in the
// temporary folder. Errors are logged (log may be null) and end nothing.
void removeAbandonedTempFolders(base::PrintLogger* log);

// The error of a file over the read limit.
inline constexpr base::ErrorKind imageTooLarge{"image is too large"};

// Reads at most limit bytes of a regular file ("open image: %w", "read image: %w", "image is too
// large: maximum %d bytes"); a FIFO, a device or a socket is refused at once with "open image:
// not a regular file", and a folder with "read image: is a directory".
base::Result<std::vector<uint8_t>> readLimitedFile(const std::string& path, int64_t limit);

// "FFmpeg output is missing or empty" unless the path is a non-empty regular file.
base::Status verifyRegularOutput(const std::string& path);

}  // namespace quorvanta::imagebatch
