/*
 * Starts a child program under a context with a time limit, turns its ending into one status, and
 * reads the pixel size from a PNG on disk. Run checks the executable, calls the Runner, then asks
 * the contexts before it looks at the runner's status, so a cancellation or time-out wins over the
 * failure of a killed child. Otherwise the captured error output is trimmed, redacted and cut into
 * the message. PNGDimensions collects a bounded prefix with headerChunks and leaves parsing to the
 * imaging codec.
 */
#include "ffmpeg/runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/format.h"
#include "imaging/codec.h"
#include "platform/process.h"

namespace quorvanta::ffmpeg {
namespace {

// Reports the full length as written, so the sender sees no short write while the bytes go
// nowhere.
class discard final : public base::ByteWriter {
 public:
  base::Result<size_t> Write(std::string_view data) override { return data.size(); }
};

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// matched again. An empty `from` would match at each position and never end.
void replaceAll(std::string& text, const std::string& from, std::string_view to) {
  if (from.empty()) {
    return;
  }
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// The signature and every chunk before the image data, with the first image data chunk's length
// and type, which is as far as the header is read: FFmpeg puts a colour profile (iCCP) and
// other chunks of any size there. Reading stops at maximumPNGHeader bytes.
std::vector<uint8_t> headerChunks(std::istream& in) {
  std::vector<uint8_t> head;
  // Appends n bytes to head, or returns false. At the limit head stays as it was; after a short
  // read it is trimmed to what arrived, so no padding zeros reach the parser.
  auto readMore = [&](size_t n) {
    if (head.size() + n > maximumPNGHeader) {
      return false;
    }
    const size_t at = head.size();
    head.resize(at + n);
    in.read(reinterpret_cast<char*>(head.data() + at), static_cast<std::streamsize>(n));
    head.resize(at + static_cast<size_t>(in.gcount()));
    return head.size() == at + n;
  };
  if (!readMore(8) || imaging::Sniff(head) != imaging::Format::kPNG) {
    return head;
  }
  while (readMore(8)) {
    // Points into head, so it is valid only until the next readMore, which may reallocate.
    const uint8_t* chunk = head.data() + head.size() - 8;
    const uint64_t length = (uint64_t{chunk[0]} << 24) | (uint64_t{chunk[1]} << 16) |
                            (uint64_t{chunk[2]} << 8) | uint64_t{chunk[3]};
    // The extra 4 bytes are the chunk's checksum. For IHDR, length 13, this reads 17 bytes and
    // head grows from 16 to 33.
    if (std::memcmp(chunk + 4, "IDAT", 4) == 0 || length > maximumPNGHeader ||
        !readMore(static_cast<size_t>(length) + 4)) {
      break;
    }
  }
  return head;
}

}  // namespace

base::Result<size_t> limitedBuffer::Write(std::string_view data) {
  // The test keeps the subtraction from wrapping. With 65,000 of 65,536 bytes held, a write of
  // 1,000 keeps 536 and still returns 1,000.
  if (data_.size() < limit_) {
    data_.append(data.substr(0, limit_ - data_.size()));
  }
  return data.size();
}

base::Status ExecRunner::Run(const base::Context& ctx, const std::string& executable,
                             const std::vector<std::string>& args, base::ByteWriter& output,
                             base::ByteWriter& errors) {
  platform::ProcessOptions options;
  options.Program = executable;
  options.Args = args;
  options.Output = &output;
  options.ErrorOutput = &errors;
  options.Lifetime = ctx;
  QV_ASSIGN_OR_RETURN(std::unique_ptr<platform::ChildProcess> child,
                      platform::ChildProcess::Start(options));
  return child->Wait();
}

std::string ExecutablePath(const std::string& executableDir) {
  return executableDir + "/bin/ffmpeg/ffmpeg";
}

base::Status Run(const base::Context& ctx, const std::string& executable,
                 const std::vector<std::string>& args, std::chrono::nanoseconds timeout,
                 Runner& runner) {
  QV_RETURN_IF_ERROR(RequireExecutable(executable, "FFmpeg"));
  if (timeout <= std::chrono::nanoseconds::zero()) {
    timeout = DefaultTimeout;
  }
  const base::Context process = base::Context::WithTimeout(ctx, timeout);
  discard out;
  limitedBuffer errors(maximumStderr);
  base::Status status = runner.Run(process, executable, args, out, errors);
  process.Cancel();
  // Asks ctx, because process was cancelled just above and can no longer tell the caller's
  // cancellation from this cleanup.
  if (std::optional<base::Error> err = ctx.Err(); err && err->Is(base::kCancelled)) {
    return *err;
  }
  // Stands before the test of status, so a passed deadline is reported even if the runner returned
  // ok.
  if (std::optional<base::Error> err = process.Err(); err && err->Is(base::kDeadlineExceeded)) {
    return base::Error::Format("FFmpeg timed out after {}", base::FormatDuration(timeout));
  }
  if (status.ok()) {
    return base::Ok();
  }
  // Redaction comes before the cut: a path split at byte 512 would no longer match and its first
  // part would stay.
  std::string diagnostic = redactFileArguments(std::string(base::TrimSpace(errors.String())), args);
  if (diagnostic.size() > maxDiagnostic) {
    diagnostic.resize(maxDiagnostic);
  }
  if (diagnostic.empty()) {
    return base::Error::Wrap(status.error(), "FFmpeg failed: {}", status.error());
  }
  return base::Error::Wrap(status.error(), "FFmpeg failed: {}: {}", status.error(), diagnostic);
}

base::Status RequireExecutable(const std::string& path, std::string_view displayName) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Error::Format("{} executable was not found at {}", displayName, base::Quote(path));
  }
  return base::Ok();
}

base::Result<std::pair<int, int>> PNGDimensions(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    return base::Error("FFmpeg did not create a non-empty PNG");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::Error("FFmpeg did not create a readable PNG");
  }
  const std::vector<uint8_t> head = headerChunks(in);
  base::Result<imaging::Header> header = imaging::ReadHeader(head);
  // The range checks must precede the casts to int below.
  if (!header.ok() || header->Type != imaging::Format::kPNG || header->Width <= 0 ||
      header->Height <= 0 || header->Width > INT32_MAX || header->Height > INT32_MAX) {
    return base::Error("FFmpeg created an invalid PNG");
  }
  return std::pair<int, int>(static_cast<int>(header->Width), static_cast<int>(header->Height));
}

base::Status VerifyPNG(const std::string& path) {
  base::Result<std::pair<int, int>> size = PNGDimensions(path);
  if (!size.ok()) {
    return size.error();
  }
  return base::Ok();
}

std::string redactFileArguments(std::string message, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const bool input = i > 0 && args[i - 1] == "-i";
    // Keeps the arguments after "-i" and the last one, taken as the output; an empty one has
    // nothing to replace.
    if ((!input && i + 1 != args.size()) || args[i].empty()) {
      continue;
    }
    replaceAll(message, args[i], "<path>");
    std::string slashed = args[i];
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    replaceAll(message, slashed, "<path>");
  }
  return message;
}

}  // namespace quorvanta::ffmpeg
