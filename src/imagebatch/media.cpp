#include "imagebatch/media.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "imagebatch/files.h"
#include "imagebatch/output.h"
#include "imaging/codec.h"
#include "translation/image.h"

namespace quorvanta::imagebatch {
namespace {

namespace fs = std::filesystem;

std::string absolute(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

// Writes through to the file until the context ends, then fails with the context's error.
class contextWriter final : public base::ByteWriter {
 public:
  contextWriter(const base::Context& ctx, base::ByteWriter& writer) : ctx_(ctx), writer_(writer) {}
  base::Result<size_t> Write(std::string_view data) override {
    if (std::optional<base::Error> err = ctx_.Err()) {
      return *err;
    }
    return writer_.Write(data);
  }

 private:
  const base::Context& ctx_;
  base::ByteWriter& writer_;
};

std::string_view mediaTypeFor(std::string_view ext) {
  if (ext == ".png") {
    return "image/png";
  }
  if (ext == ".jpg" || ext == ".jpeg") {
    return "image/jpeg";
  }
  return {};
}

}  // namespace

namespace {

// One frame from a file read as a picture, to a file written as one picture.
std::vector<std::string> conversion(std::initializer_list<const char*> options,
                                    const std::string& input, const std::string& output) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin"};
  args.insert(args.end(), options.begin(), options.end());
  for (const char* a : {"-f", "image2", "-pattern_type", "none", "-i"}) {
    args.emplace_back(a);
  }
  args.push_back(absolute(input));
  for (const char* a : {"-frames:v", "1", "-f", "image2", "-update", "1"}) {
    args.emplace_back(a);
  }
  args.push_back(absolute(output));
  return args;
}

}  // namespace

std::vector<std::string> normalizeArguments(const std::string& input, const std::string& output) {
  return conversion({"-protocol_whitelist", "file", "-noautorotate"}, input, output);
}

std::vector<std::string> encodeArguments(const std::string& png, const std::string& output) {
  return conversion({"-y", "-protocol_whitelist", "file"}, png, output);
}

base::Result<std::unique_ptr<tempFolder>> tempFolder::Create(const std::string& prefix) {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  std::string pattern = ((ec ? fs::path("/tmp") : tmp) / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return NewPathError("mkdirtemp", pattern, errno);
  }
  return std::unique_ptr<tempFolder>(new tempFolder(pattern));
}

tempFolder::~tempFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

ffmpegAdapter::ffmpegAdapter(const std::string& executableDir,
                             std::shared_ptr<ffmpeg::Runner> runner)
    : executable_(ffmpeg::ExecutablePath(executableDir)),
      runner_(runner ? std::move(runner) : std::make_shared<ffmpeg::ExecRunner>()) {}

base::Status ffmpegAdapter::run(const base::Context& ctx,
                                const std::vector<std::string>& args) const {
  return ffmpeg::Run(ctx, executable_, args, timeout_, *runner_);
}

base::Result<std::vector<uint8_t>> ffmpegAdapter::Normalize(const base::Context& ctx,
                                                            const std::string& input) const {
  QV_RETURN_IF_ERROR(ffmpeg::RequireExecutable(executable_, "FFmpeg"));
  base::Result<std::unique_ptr<tempFolder>> dir = tempFolder::Create("quorvanta-render-");
  if (!dir.ok()) {
    return wrapSafe(dir.error(), "create image temporary directory");
  }
  const std::string output = (*dir)->path() + "/normalized.png";
  if (base::Status s = run(ctx, normalizeArguments(input, output)); !s.ok()) {
    return base::Error::Wrap(s.error(), "normalize image with FFmpeg: {}", s.error());
  }
  QV_RETURN_IF_ERROR(ffmpeg::VerifyPNG(output));
  base::Result<std::vector<uint8_t>> png = readLimitedFile(output, INT64_MAX - 1);
  if (!png.ok()) {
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
  // Only the name is reserved: FFmpeg writes the file itself.
  std::string tmp;
  base::Result<int> fd = createTempFile(fs::path(destination).parent_path().string(), ".quorvanta-",
                                        extension(destination), &tmp);
  if (!fd.ok()) {
    return wrapSafe(fd.error(), "create output temporary file");
  }
  ::close(*fd);
  ::unlink(tmp.c_str());
  struct removeUnlessCommitted {
    const std::string& path;
    bool committed = false;
    ~removeUnlessCommitted() {
      if (!committed) {
        ::unlink(path.c_str());
      }
    }
  } guard{tmp};

  if (base::Status s = run(ctx, encodeArguments(png, tmp)); !s.ok()) {
    return base::Error::Wrap(s.error(), "Не удалось сохранить изображение в исходном формате: {}",
                             s.error());
  }
  QV_RETURN_IF_ERROR(verifyRegularOutput(tmp));
  base::Result<std::vector<uint8_t>> back = Normalize(ctx, tmp);
  if (!back.ok()) {
    return base::Error::Wrap(back.error(), "verify encoded image: {}", back.error());
  }
  base::Result<imaging::Header> header = imaging::ReadHeader(*back);
  if (!header.ok() || header->Width != width || header->Height != height) {
    return base::Error("encoded image dimensions changed");
  }
  if (::rename(tmp.c_str(), destination.c_str()) != 0) {
    return wrapSafe(NewPathError("rename", destination, errno), "commit image");
  }
  guard.committed = true;
  return base::Ok();
}

base::Result<preparedSource> prepareSource(const base::Context& ctx, const std::string& path,
                                           const ffmpegAdapter& adapter) {
  if (std::optional<base::Error> err = ctx.Err()) {
    return *err;
  }
  preparedSource source;
  QV_ASSIGN_OR_RETURN(source.Original, readLimitedFile(path, sourceReadLimit));
  source.Extension = base::ToLower(extension(path));
  std::string_view mediaType = mediaTypeFor(source.Extension);
  std::vector<uint8_t> converted;
  if (mediaType.empty()) {
    QV_ASSIGN_OR_RETURN(converted, adapter.Normalize(ctx, path));
    mediaType = "image/png";
  }
  const std::vector<uint8_t>& bytes = converted.empty() ? source.Original : converted;
  QV_ASSIGN_OR_RETURN(source.Validated, translation::ValidateImageData(bytes, mediaType));
  base::Result<imaging::RGBAImage> decoded = imaging::Decode(source.Validated.Data);
  if (!decoded.ok()) {
    return base::Error::Wrap(decoded.error(), "decode image: {}", decoded.error());
  }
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
  if (extension == ".png" || extension == ".jpg" || extension == ".jpeg") {
    return atomicEncodeNativeImage(ctx, image, destination, extension, jpegQuality);
  }
  QV_ASSIGN_OR_RETURN(std::unique_ptr<tempFolder> dir, tempFolder::Create("quorvanta-encode-"));
  const std::string png = dir->path() + "/rendered.png";
  QV_RETURN_IF_ERROR(atomicEncodeNativeImage(ctx, image, png, ".png", jpegQuality));
  return adapter.Encode(ctx, png, destination, image.Width(), image.Height());
}

base::Status atomicEncodeNativeImage(const base::Context& ctx, const imaging::RGBAImage& image,
                                     const std::string& destination, const std::string& extension,
                                     int jpegQuality) {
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
  if (!encoded.ok()) {
    return wrapSafe(encoded.error(), "encode output image");
  }
  QV_RETURN_IF_ERROR(file.Sync());
  QV_RETURN_IF_ERROR(file.Close());
  QV_RETURN_IF_ERROR(verifyNativeImage(file.path(), image.Width(), image.Height()));
  if (std::optional<base::Error> err = ctx.Err()) {
    return *err;
  }
  if (base::Status s = file.Commit(destination); !s.ok()) {
    return wrapSafe(s.error(), "commit image");
  }
  return base::Ok();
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
  while (in.read(buf, sizeof(buf)), in.gcount() > 0) {
    data.insert(data.end(), buf, buf + in.gcount());
  }
  if (in.bad()) {
    return NewPathError("read", path, errno);
  }
  base::Result<imaging::Header> header = imaging::ReadHeader(data);
  if (!header.ok()) {
    return base::Error::Wrap(header.error(), "verify output image: {}", header.error());
  }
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
    return base::Error::Format("image is too large: maximum {} bytes", limit);
  }
  return data;
}

base::Status verifyRegularOutput(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    return base::Error("FFmpeg output is missing or empty");
  }
  return base::Ok();
}

}  // namespace quorvanta::imagebatch
