#include "imagebatch/media.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "imagebatch/files.h"
#include "imagebatch/output.h"
#include "translation/image.h"

namespace quorvanta::imagebatch {
namespace {

namespace fs = std::filesystem;

std::string absolute(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

base::Error wrapSafe(const base::Error& err, std::string_view what) {
  const base::Error inner = safePathError(err);
  return base::Error::Wrap(inner, "{}: {}", what, inner);
}

}  // namespace

std::vector<std::string> normalizeArguments(const std::string& input, const std::string& output) {
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-nostdin",
          "-protocol_whitelist",
          "file",
          "-noautorotate",
          "-f",
          "image2",
          "-pattern_type",
          "none",
          "-i",
          absolute(input),
          "-frames:v",
          "1",
          "-f",
          "image2",
          "-update",
          "1",
          absolute(output)};
}

std::vector<std::string> encodeArguments(const std::string& png, const std::string& output) {
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-nostdin",
          "-y",
          "-protocol_whitelist",
          "file",
          "-f",
          "image2",
          "-pattern_type",
          "none",
          "-i",
          absolute(png),
          "-frames:v",
          "1",
          "-f",
          "image2",
          "-update",
          "1",
          absolute(output)};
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
  base::Result<translation::ValidatedImage> header =
      translation::ValidateImageData(*back, "image/png");
  if (!header.ok() || header->Width != width || header->Height != height) {
    return base::Error("encoded image dimensions changed");
  }
  if (::rename(tmp.c_str(), destination.c_str()) != 0) {
    return wrapSafe(NewPathError("rename", destination, errno), "commit image");
  }
  guard.committed = true;
  return base::Ok();
}

base::Result<std::vector<uint8_t>> readLimitedFile(const std::string& path, int64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return wrapSafe(NewPathError("open", path, errno), "open image");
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
