/*
 * Turns picture files into checked, decoded sources and writes finished pictures back, using
 * FFmpeg where the extension is not .png, .jpg or .jpeg. prepareSource takes a path to bounded
 * bytes, then to a validated PNG or JPEG, then to pixels. encodeRendered goes the other way, and
 * for the FFmpeg formats first writes a PNG into a temporary folder that ffmpegAdapter::Encode
 * converts. Both writers fill a pendingFile made in the destination's folder, Sync it, ask the
 * context once more, then Commit and Close it, so a failure before Commit leaves the destination's
 * name alone.
 */
#include "imagebatch/media.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/temp_file.h"
#include "imagebatch/files.h"
#include "imagebatch/output.h"
#include "imaging/codec.h"
#include "translation/image.h"

namespace quorvanta::imagebatch {
namespace {

namespace fs = std::filesystem;

// In the folder /work, "-i.webp" becomes "/work/-i.webp". When the working directory cannot be
// determined the path comes back unchanged, so the failure shows up later, when FFmpeg uses the
// name.
std::string absolute(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

// Writes through to the file until the context ends, then fails with the context's error.
class contextWriter final : public base::ByteWriter {
 public:
  // Both arguments are held by reference and must outlive the writer.
  contextWriter(const base::Context& ctx, base::ByteWriter& writer) : ctx_(ctx), writer_(writer) {}
  base::Result<size_t> Write(std::string_view data) override {
    // The context's error is returned as it is, so that callers can still recognise a cancellation
    // by its kind after the encoder has passed it on.
    if (std::optional<base::Error> err = ctx_.Err()) {
      return *err;
    }
    return writer_.Write(data);
  }

 private:
  const base::Context& ctx_;
  base::ByteWriter& writer_;
};

// Expects a lower-cased extension with its dot. The empty result is the signal to prepareSource
// that the file has to go through FFmpeg.
std::string_view mediaTypeFor(std::string_view ext) {
  if (ext == ".png") {
    return "image/png";
  }
  if (ext == ".jpg" || ext == ".jpeg") {
    return "image/jpeg";
  }
  return {};
}

// Copies the file into the pending file, asking the context before every piece.
base::Status copyInto(const base::Context& ctx, const std::string& path, pendingFile& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return NewPathError("open", path, errno);
  }
  // The piece size bounds both the memory used and the work done between two looks at the context:
  // 150 KiB are copied as 64, 64 and 22 KiB, and the next read returns 0 and ends the loop.
  uint8_t buf[64 * 1024];
  base::Status status = base::Ok();
  while (status.ok()) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      status = NewPathError("read", path, errno);
    } else if (n == 0) {
      break;
    } else {
      // A failed write or an ended context leaves the loop through its condition, so the
      // descriptor is closed on every way out.
      status = out.writeAll({buf, static_cast<size_t>(n)}, &ctx);
    }
  }
  ::close(fd);
  return status;
}

}  // namespace

namespace {

// One frame from a file read as a picture, to a file written as one picture.
std::vector<std::string> conversion(std::initializer_list<const char*> options,
                                    const std::string& input, const std::string& output) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin"};
  // FFmpeg applies an option to the next file named after it, so the input's options must stand
  // before "-i" and the output's after the input path.
  args.insert(args.end(), options.begin(), options.end());
  for (const char* a : {"-f", "image2", "-pattern_type", "none", "-i"}) {
    args.emplace_back(a);
  }
  args.push_back(absolute(input));
  // One frame is taken even from an animation or a multi-page file, and "-update 1" makes the
  // image2 muxer write it under the name as given.
  for (const char* a : {"-frames:v", "1", "-f", "image2", "-update", "1"}) {
    args.emplace_back(a);
  }
  args.push_back(absolute(output));
  return args;
}

}  // namespace

std::vector<std::string> normalizeArguments(const std::string& input, const std::string& output) {
  // Without "-noautorotate" a 40x30 picture marked as turned by a quarter would come out as 30x40.
  // There is no "-y" here, so with "-nostdin" FFmpeg fails if the output already exists; Normalize
  // gives it a name in a new folder.
  return conversion({"-protocol_whitelist", "file", "-noautorotate"}, input, output);
}

std::vector<std::string> encodeArguments(const std::string& png, const std::string& output) {
  return conversion({"-y", "-protocol_whitelist", "file"}, png, output);
}

base::Result<std::unique_ptr<tempFolder>> tempFolder::Create(std::string_view prefix) {
  base::Result<base::OwnedTempFolder> folder = base::OwnedTempFolder::Make(prefix);
  if (!folder.ok()) {
    // A system error is rebuilt as a path error, the form that the other file errors here have; an
    // error of another kind passes through unchanged.
    const base::SystemError* e = folder.error().As<base::SystemError>();
    return e != nullptr ? NewPathError(e->Call, e->Path, e->Errno) : folder.error();
  }
  return std::unique_ptr<tempFolder>(new tempFolder(std::move(folder).value()));
}

void removeAbandonedTempFolders(base::PrintLogger* log) {
  // A prefix given to tempFolder::Create must also be listed here, or the folders a killed process
  // leaves under it would stay for good.
  const std::string_view prefixes[] = {renderFolderPrefix, encodeFolderPrefix};
  base::RemoveAbandonedTempFolders(prefixes, log);
}

// A null runner is replaced at once, so runner_ is never null and run can dereference it without a
// check.
ffmpegAdapter::ffmpegAdapter(const std::string& executableDir,
                             std::shared_ptr<ffmpeg::Runner> runner)
    : executable_(ffmpeg::ExecutablePath(executableDir)),
      runner_(runner ? std::move(runner) : std::make_shared<ffmpeg::ExecRunner>()) {}

base::Status ffmpegAdapter::run(const base::Context& ctx,
                                const std::vector<std::string>& args) const {
  // The time-out is passed to each run separately; an Encode makes two runs, its own and the one
  // inside Normalize.
  return ffmpeg::Run(ctx, executable_, args, timeout_, *runner_);
}

base::Result<std::vector<uint8_t>> ffmpegAdapter::Normalize(const base::Context& ctx,
                                                            const std::string& input) const {
  // Asked before anything is created, so that a missing FFmpeg is reported as such and not as a
  // failed conversion.
  QV_RETURN_IF_ERROR(ffmpeg::RequireExecutable(executable_, "FFmpeg"));
  base::Result<std::unique_ptr<tempFolder>> dir = tempFolder::Create(renderFolderPrefix);
  if (!dir.ok()) {
    return wrapSafe(dir.error(), "create image temporary directory");
  }
  // The folder is deleted with dir when this method returns, so the result has to be in memory by
  // then.
  const std::string output = (*dir)->path() + "/normalized.png";
  if (base::Status s = run(ctx, normalizeArguments(input, output)); !s.ok()) {
    return base::Error::Wrap(s.error(), "normalize image with FFmpeg: {}", s.error());
  }
  QV_RETURN_IF_ERROR(ffmpeg::VerifyPNG(output));
  // Read within the limit that the check below applies, so that a huge file costs no more.
  base::Result<std::vector<uint8_t>> png = readLimitedFile(output, translation::MaxImageBytes);
  if (!png.ok()) {
    // Only the size error keeps its own text, which names the limit; every other read error
    // becomes one fixed sentence.
    if (png.error().Is(imageTooLarge)) {
      return base::Error::Wrap(png.error(), "verify FFmpeg normalized image: {}", png.error());
    }
    return base::Error("FFmpeg did not create a normalized image");
  }
  base::Result<translation::ValidatedImage> valid =
      translation::ValidateImageData(*png, "image/png");
  if (!valid.ok()) {
    return base::Error::Wrap(valid.error(), "verify FFmpeg normalized image: {}", valid.error());
  }
  return png;
}

base::Status ffmpegAdapter::Encode(const base::Context& ctx, const std::string& png,
                                   const std::string& destination, int width, int height) const {
  QV_RETURN_IF_ERROR(ffmpeg::RequireExecutable(executable_, "FFmpeg"));
  const std::string ext(extension(destination));
  // Created before FFmpeg starts, so that a destination folder that cannot be written to fails
  // without the cost of a conversion.
  base::Result<std::unique_ptr<pendingFile>> out =
      pendingFile::Create(fs::path(destination).parent_path().string(), ext);
  if (!out.ok()) {
    return wrapSafe(out.error(), "create output temporary file");
  }
  // FFmpeg writes into a folder of ours, which a kill leaves to the next job's clean-up; the
  // destination's folder only ever gets the checked copy, a pending file that has the
  // destination's name only once it is complete and on the disk.
  base::Result<std::unique_ptr<tempFolder>> dir = tempFolder::Create(encodeFolderPrefix);
  if (!dir.ok()) {
    return wrapSafe(dir.error(), "create image temporary directory");
  }
  // FFmpeg chooses the encoder by the extension, so the destination's is kept as spelled:
  // "out.webp" is first written as "encoded.webp".
  const std::string encoded = (*dir)->path() + "/encoded" + ext;
  if (base::Status s = run(ctx, encodeArguments(png, encoded)); !s.ok()) {
    return base::Error::Wrap(s.error(), "Не удалось сохранить изображение в исходном формате: {}",
                             s.error());
  }
  QV_RETURN_IF_ERROR(verifyRegularOutput(encoded));
  // Turning the result back into PNG lets one header reader check every format. The limit in
  // Normalize applies too: a picture whose PNG form exceeds translation::MaxImageBytes fails here,
  // however small its encoded file is.
  base::Result<std::vector<uint8_t>> back = Normalize(ctx, encoded);
  if (!back.ok()) {
    return base::Error::Wrap(back.error(), "verify encoded image: {}", back.error());
  }
  base::Result<imaging::Header> header = imaging::ReadHeader(*back);
  if (!header.ok() || header->Width != width || header->Height != height) {
    return base::Error("encoded image dimensions changed");
  }
  if (base::Status s = copyInto(ctx, encoded, **out); !s.ok()) {
    // A cancellation goes back without the "commit image" wrapping given to real file errors.
    if (s.error().Is(base::kCancelled)) {
      return s;
    }
    return wrapSafe(s.error(), "commit image");
  }
  if (base::Status s = (*out)->Sync(); !s.ok()) {
    return wrapSafe(s.error(), "commit image");
  }
  // The last point at which a cancellation can keep the old destination; Commit replaces it.
  if (std::optional<base::Error> err = ctx.Err()) {
    return *err;
  }
  if (base::Status s = (*out)->Commit(destination); !s.ok()) {
    return wrapSafe(s.error(), "commit image");
  }
  if (base::Status s = (*out)->Close(); !s.ok()) {
    return wrapSafe(s.error(), "commit image");
  }
  return base::Ok();
}

base::Result<preparedSource> prepareSource(const base::Context& ctx, const std::string& path,
                                           const ffmpegAdapter& adapter) {
  if (std::optional<base::Error> err = ctx.Err()) {
    return *err;
  }
  preparedSource source;
  // Read even when FFmpeg will open the path itself: recognisably unsuitable files, such as
  // folders, devices and files over the limit, are refused before a process is started.
  QV_ASSIGN_OR_RETURN(source.Original, readLimitedFile(path, sourceReadLimit));
  source.Extension = base::ToLower(extension(path));
  std::string_view mediaType = mediaTypeFor(source.Extension);
  std::vector<uint8_t> converted;
  // The extension alone decides: "photo.JPG" is read as a JPEG directly, "scan.tiff" is converted,
  // and a JPEG named ".png" is not rerouted but fails the validation below.
  if (mediaType.empty()) {
    QV_ASSIGN_OR_RETURN(converted, adapter.Normalize(ctx, path));
    mediaType = "image/png";
  }
  // Empty means that no conversion took place. The reference avoids a copy of the bytes, and
  // Original keeps the file as read in both cases.
  const std::vector<uint8_t>& bytes = converted.empty() ? source.Original : converted;
  QV_ASSIGN_OR_RETURN(source.Validated, translation::ValidateImageData(bytes, mediaType));
  base::Result<imaging::RGBAImage> decoded = imaging::Decode(source.Validated.Data);
  if (!decoded.ok()) {
    return base::Error::Wrap(decoded.error(), "decode image: {}", decoded.error());
  }
  // Decode takes no context and cannot be interrupted, so the context is asked again once it has
  // finished.
  if (std::optional<base::Error> err = ctx.Err()) {
    return *err;
  }
  source.Image = std::move(decoded).value();
  return source;
}

base::Status encodeRendered(const base::Context& ctx, const imaging::RGBAImage& image,
                            const std::string& destination, const std::string& extension,
                            int jpegQuality, const ffmpegAdapter& adapter) {
  if (std::optional<base::Error> err = ctx.Err()) {
    return *err;
  }
  // The comparison is exact, so callers pass the extension in lower case; ".JPG" would take the
  // FFmpeg way.
  if (extension == ".png" || extension == ".jpg" || extension == ".jpeg") {
    return atomicEncodeNativeImage(ctx, image, destination, extension, jpegQuality);
  }
  // The folder holds the PNG that FFmpeg reads and must live until Encode has returned.
  QV_ASSIGN_OR_RETURN(std::unique_ptr<tempFolder> dir, tempFolder::Create(encodeFolderPrefix));
  const std::string png = dir->path() + "/rendered.png";
  QV_RETURN_IF_ERROR(atomicEncodeNativeImage(ctx, image, png, ".png", jpegQuality));
  return adapter.Encode(ctx, png, destination, image.Width(), image.Height());
}

base::Status atomicEncodeNativeImage(const base::Context& ctx, const imaging::RGBAImage& image,
                                     const std::string& destination, const std::string& extension,
                                     int jpegQuality) {
  // The temporary file belongs in the destination's own folder because a file can be moved into
  // place in one step only within a file system.
  base::Result<std::unique_ptr<pendingFile>> created =
      pendingFile::Create(fs::path(destination).parent_path().string(), extension);
  if (!created.ok()) {
    return wrapSafe(created.error(), "create output temporary file");
  }
  pendingFile& file = **created;
  if (std::optional<base::Error> err = ctx.Err()) {
    return *err;
  }
  contextWriter writer(ctx, file);
  base::Status encoded = extension == ".png" ? imaging::EncodePNG(image, writer)
                                             : imaging::EncodeJPEG(image, jpegQuality, writer);
  // The wrapped error still answers to base::kCancelled when contextWriter stopped the encoder.
  if (!encoded.ok()) {
    return wrapSafe(encoded.error(), "encode output image");
  }
  QV_RETURN_IF_ERROR(file.Sync());
  // The check uses what the file holds, not what the encoder handed over, and must come before
  // Commit so that a bad picture never gets the name.
  QV_ASSIGN_OR_RETURN(const std::vector<uint8_t> written, file.readBack());
  QV_RETURN_IF_ERROR(verifyHeader(written, image.Width(), image.Height()));
  if (std::optional<base::Error> err = ctx.Err()) {
    return *err;
  }
  if (base::Status s = file.Commit(destination); !s.ok()) {
    return wrapSafe(s.error(), "commit image");
  }
  return file.Close();
}

base::Status verifyNativeImage(const std::string& path, int width, int height) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return NewPathError("open", path, errno);
  }
  // Read through the stream, which reports a failed read in its state; reading its buffer
  // directly would throw.
  std::vector<uint8_t> data;
  char buf[64 * 1024];
  // The last piece is usually short and sets the stream's fail state, yet its bytes count, so the
  // loop asks gcount and not the stream: 100 KiB arrive as 64 and 36 KiB, then 0.
  while (in.read(buf, sizeof(buf)), in.gcount() > 0) {
    data.insert(data.end(), buf, buf + in.gcount());
  }
  // The end of the file sets only the eof and fail bits; bad marks a read that really failed.
  if (in.bad()) {
    return NewPathError("read", path, errno);
  }
  return verifyHeader(data, width, height);
}

base::Status verifyHeader(std::span<const uint8_t> data, int width, int height) {
  base::Result<imaging::Header> header = imaging::ReadHeader(data);
  if (!header.ok()) {
    return base::Error::Wrap(header.error(), "verify output image: {}", header.error());
  }
  // Only the dimensions are compared, never the pixels, so the check also suits JPEG, which loses
  // detail.
  if (header->Width != width || header->Height != height) {
    return base::Error("encoded image dimensions changed");
  }
  return base::Ok();
}

base::Result<std::vector<uint8_t>> readLimitedFile(const std::string& path, int64_t limit) {
  // Without O_NONBLOCK the open of a FIFO would wait for a writer, for good; what was opened is
  // asked for its kind, since the name may have been replaced since the folder was listed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return wrapSafe(NewPathError("open", path, errno), "open image");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return wrapSafe(NewPathError("read", path, err), "read image");
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) {
      return wrapSafe(NewPathError("read", path, EISDIR), "read image");
    }
    return base::Error("open image: not a regular file");
  }
  std::vector<uint8_t> data;
  uint8_t buf[64 * 1024];
  // One byte more than allowed is enough to tell a full file from one that is too large. With the
  // limit 10485760, 160 reads of 65536 bytes reach it exactly and the next asks for 1 byte. The
  // limit must not be negative.
  const auto cap = static_cast<uint64_t>(limit) + 1;
  while (data.size() < cap) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(buf), cap - data.size()));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      ::close(fd);
      return wrapSafe(NewPathError("read", path, err), "read image");
    }
    if (n == 0) {
      break;
    }
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  if (static_cast<int64_t>(data.size()) > limit) {
    return base::Error::OfKind(imageTooLarge,
                               fmt::format("image is too large: maximum {} bytes", limit));
  }
  return data;
}

base::Status verifyRegularOutput(const std::string& path) {
  struct stat st {};
  // FFmpeg can end without an error and still have written no frame, so its exit status is not
  // enough.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    return base::Error("FFmpeg output is missing or empty");
  }
  return base::Ok();
}

}  // namespace quorvanta::imagebatch
