#include "base/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"

namespace quorvanta::base {
namespace {

namespace fs = std::filesystem;

constexpr int kNameAttempts = 10000;

std::string join(const std::string& dir, std::string_view name) {
  return (fs::path(dir.empty() ? "." : dir) / name).string();
}

Error pathCallError(std::string_view call, const std::string& path, int err) {
  return Error::Typed(SystemError{std::string(call), path, err},
                      fmt::format("{} {}: {}", call, path, ErrnoText(err)));
}

// The text of /proc/<pid>/stat, or nothing when there is no such process (or no /proc).
std::optional<std::string> statText(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  if (!in) {
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return std::nullopt;
  }
  return text.str();
}

std::optional<uint64_t> parseNumber(std::string_view text) {
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return n;
}

// "<pid>-<start>-" at the front of the text.
std::optional<ProcessMark> parseMark(std::string_view text) {
  const size_t first = text.find('-');
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  const size_t second = text.find('-', first + 1);
  if (second == std::string_view::npos) {
    return std::nullopt;
  }
  const std::optional<uint64_t> pid = parseNumber(text.substr(0, first));
  const std::optional<uint64_t> start = parseNumber(text.substr(first + 1, second - first - 1));
  if (!pid || !start || *pid == 0 || *pid > static_cast<uint64_t>(INT32_MAX)) {
    return std::nullopt;
  }
  return ProcessMark{static_cast<pid_t>(*pid), *start};
}

const FileCalls kRealCalls = {::write, ::fsync, ::linkat, ::rename};
std::atomic<const FileCalls*> installedCalls{nullptr};

}  // namespace

Error SystemCallError(std::string_view call, int err) {
  return Error::Typed(SystemError{std::string(call), "", err},
                      fmt::format("{}: {}", call, ErrnoText(err)));
}

const FileCalls& Calls() {
  const FileCalls* calls = installedCalls.load(std::memory_order_acquire);
  return calls != nullptr ? *calls : kRealCalls;
}

void SetFileCalls(const FileCalls* calls) {
  installedCalls.store(calls, std::memory_order_release);
}

Status SyncFolder(const std::string& dir) {
  const std::string folder = dir.empty() ? "." : dir;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return pathCallError("open", folder, errno);
  }
  const int synced = Calls().Fsync(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0 && err != EINVAL && err != ENOTSUP) {
    return pathCallError("fsync", folder, err);
  }
  return Ok();
}

uint32_t RandomNameNumber() {
  uint32_t n = 0;
  if (::getrandom(&n, sizeof(n), 0) != static_cast<ssize_t>(sizeof(n))) {
    n = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return n;
}

TempFile::TempFile(int fd, std::string dir, std::string prefix, std::string suffix,
                   std::string path)
    : fd_(fd),
      dir_(std::move(dir)),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      path_(std::move(path)) {}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      dir_(std::move(other.dir_)),
      prefix_(std::move(other.prefix_)),
      suffix_(std::move(other.suffix_)),
      path_(std::move(other.path_)),
      committed_(std::exchange(other.committed_, true)),
      synced_(other.synced_) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    TempFile old(std::move(*this));
    fd_ = std::exchange(other.fd_, -1);
    dir_ = std::move(other.dir_);
    prefix_ = std::move(other.prefix_);
    suffix_ = std::move(other.suffix_);
    path_ = std::move(other.path_);
    committed_ = std::exchange(other.committed_, true);
    synced_ = other.synced_;
  }
  return *this;
}

TempFile::~TempFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  if (!committed_ && !path_.empty()) {
    ::unlink(path_.c_str());
  }
}

Result<TempFile> TempFile::Create(const std::string& dir, std::string_view prefix,
                                  std::string_view suffix) {
  const std::string folder = dir.empty() ? "." : dir;
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) {
    return TempFile(fd, folder, std::string(prefix), std::string(suffix), "");
  }
  const int err = errno;
  // The file system cannot make unnamed files (or the kernel predates them: O_TMPFILE then
  // reads as a plain directory open).
  if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) {
    return CreateNamed(dir, prefix, suffix);
  }
  return pathCallError("open", join(folder, fmt::format("{}*{}", prefix, suffix)), err);
}

Result<TempFile> TempFile::CreateNamed(const std::string& dir, std::string_view prefix,
                                       std::string_view suffix) {
  const std::string folder = dir.empty() ? "." : dir;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string path = join(folder, fmt::format("{}{}{}", prefix, RandomNameNumber(), suffix));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      return TempFile(fd, folder, std::string(prefix), std::string(suffix), std::move(path));
    }
    const int err = errno;
    if (err != EEXIST) {
      return pathCallError("open", join(folder, fmt::format("{}*{}", prefix, suffix)), err);
    }
  }
  return pathCallError("open", join(folder, fmt::format("{}*{}", prefix, suffix)), EEXIST);
}

Status TempFile::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    synced_ = false;
    const ssize_t n = Calls().Write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return SystemCallError("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

Status TempFile::Sync() {
  if (Calls().Fsync(fd_) != 0) {
    return SystemCallError("fsync", errno);
  }
  synced_ = true;
  return Ok();
}

Result<std::vector<uint8_t>> TempFile::ReadAll() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    return SystemCallError("fstat", errno);
  }
  std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        ::pread(fd_, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return SystemCallError("read", errno);
    }
    if (n == 0) {
      data.resize(done);
      break;
    }
    done += static_cast<size_t>(n);
  }
  return data;
}

Status TempFile::linkUnnamed(const std::string& name) {
  const std::string self = fmt::format("/proc/self/fd/{}", fd_);
  if (Calls().Linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return Ok();
  }
  const int err = errno;
  // Without /proc the descriptor itself is linked, which needs the right to find files by
  // their descriptor (CAP_DAC_READ_SEARCH).
  if (err == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
    if (Calls().Linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) {
      return Ok();
    }
    const int emptyPathErr = errno;
    return pathCallError("link", name, emptyPathErr);
  }
  return pathCallError("link", name, err);
}

Status TempFile::Commit(const std::string& target) {
  // The content is on the disk before it has the name, and the name once the folder is flushed.
  if (!synced_) {
    QV_RETURN_IF_ERROR(Sync());
  }
  if (Named()) {
    if (Calls().Rename(path_.c_str(), target.c_str()) != 0) {
      const int err = errno;
      return pathCallError("rename", target, err);
    }
    committed_ = true;
    return SyncFolder(dir_);
  }
  // Nothing there yet: the complete file gets its name at once.
  Status linked = linkUnnamed(target);
  if (linked.ok()) {
    committed_ = true;
    return SyncFolder(dir_);
  }
  const SystemError* failed = linked.error().As<SystemError>();
  if (failed == nullptr || failed->Errno != EEXIST) {
    return linked;
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string hidden =
        join(dir_, fmt::format("{}{}{}", prefix_, RandomNameNumber(), suffix_));
    Status named = linkUnnamed(hidden);
    if (!named.ok()) {
      const SystemError* e = named.error().As<SystemError>();
      if (e != nullptr && e->Errno == EEXIST) {
        continue;
      }
      return named;
    }
    if (Calls().Rename(hidden.c_str(), target.c_str()) != 0) {
      const int err = errno;
      ::unlink(hidden.c_str());
      return pathCallError("rename", target, err);
    }
    committed_ = true;
    return SyncFolder(dir_);
  }
  return pathCallError("link", join(dir_, fmt::format("{}*{}", prefix_, suffix_)), EEXIST);
}

Status TempFile::Close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) {
    return SystemCallError("close", errno);
  }
  return Ok();
}

ProcessMark ProcessMark::Self() {
  const pid_t pid = ::getpid();
  std::optional<ProcessMark> mark = Of(pid);
  return mark ? *mark : ProcessMark{pid, 0};
}

std::optional<ProcessMark> ProcessMark::Of(pid_t pid) {
  const std::optional<std::string> text = statText(pid);
  if (!text) {
    return std::nullopt;
  }
  // "pid (comm) state ppid ..."; the command may hold spaces and parentheses, so the fields
  // are counted from the last ")": the state is the first after it, the start time the 20th.
  const size_t paren = text->rfind(')');
  if (paren == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(text->substr(paren + 1));
  std::string field;
  std::vector<std::string> after;
  while (fields >> field && after.size() < 20) {
    after.push_back(field);
  }
  if (after.size() < 20 || after[0] == "Z" || after[0] == "X") {
    return std::nullopt;
  }
  const std::optional<uint64_t> start = parseNumber(after[19]);
  if (!start) {
    return std::nullopt;
  }
  return ProcessMark{pid, *start};
}

std::string TempDirectory() {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : tmp.string();
}

Result<std::string> MakeOwnedTempFolder(std::string_view prefix) {
  const ProcessMark self = ProcessMark::Self();
  std::string pattern =
      join(TempDirectory(), fmt::format("{}{}-{}-XXXXXX", prefix, self.Pid, self.Start));
  if (::mkdtemp(pattern.data()) == nullptr) {
    const int err = errno;
    return pathCallError("mkdirtemp", pattern, err);
  }
  return pattern;
}

int RemoveAbandonedTempFolders(std::span<const std::string_view> prefixes) {
  const ProcessMark self = ProcessMark::Self();
  if (self.Start == 0) {
    return 0;  // without /proc no owner can be told apart from a live one
  }
  std::error_code ec;
  fs::directory_iterator it(TempDirectory(), ec);
  if (ec) {
    return 0;
  }
  int removed = 0;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    std::optional<ProcessMark> owner;
    for (std::string_view prefix : prefixes) {
      if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
        owner = parseMark(std::string_view(name).substr(prefix.size()));
        break;
      }
    }
    if (!owner || *owner == self) {
      continue;
    }
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    const std::optional<ProcessMark> running = ProcessMark::Of(owner->Pid);
    if (running && running->Start == owner->Start) {
      continue;
    }
    std::error_code ignored;
    if (fs::remove_all(entry.path(), ignored) != static_cast<std::uintmax_t>(-1)) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace quorvanta::base
