/*
 * Writes files that appear under their target name only when complete, makes temporary folders
 * tied to a living process, and removes what dead processes left behind. A TempFile is created,
 * filled with Write and published by Commit; destroyed without a Commit, it leaves nothing. Owners
 * hold a flock lock on their file, or on a lock file in their folder, and the two clean-ups take a
 * lock they can get as proof that the owner is gone. Writing, flushing, linking and renaming go
 * through a replaceable table of calls, shared by the whole process.
 */
#include "base/temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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

// Bounds the search for an unused random name; when it runs out, the callers report EEXIST.
constexpr int kNameAttempts = 10000;

// An empty folder means the current one, so join("", "a") gives "./a". An absolute name would
// replace the folder, as the / of std::filesystem::path does.
std::string join(const std::string& dir, std::string_view name) {
  return (fs::path(dir.empty() ? "." : dir) / name).string();
}

// The error number is a parameter because callers often have to save errno before a close or
// unlink can change it. It is also kept in the typed error, where Commit looks for EEXIST.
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

// The whole text must be the number: "12a" stops at the a and gives nothing, and so does a value
// too large for 64 bits.
std::optional<uint64_t> parseNumber(std::string_view text) {
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return n;
}

// Used as long as no other table is installed, which the null pointer below stands for.
const FileCalls kRealCalls = {::write, ::fsync, ::linkat, ::rename};
std::atomic<const FileCalls*> installedCalls{nullptr};

// Takes the lock of a descriptor without waiting: true when it is ours now.
bool tryLock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// Whether text, from pos on, starts with one or more decimal digits; pos moves past them.
bool digits(std::string_view text, size_t& pos) {
  // For "123-4" and pos 0, pos ends at 3. When there is no digit, pos stays where it was.
  const size_t from = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    ++pos;
  }
  return pos > from;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  // The casts matter: std::tolower is undefined for negative values, which a plain char above 127
  // may have.
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// prefix + digits + one of the suffixes (letter case ignored), and nothing else.
bool isTempFileName(std::string_view name, std::string_view prefix,
                    std::span<const std::string_view> suffixes) {
  // The prefix must match exactly, letter case included. With prefix "doc-" and suffix ".tmp",
  // "doc-17.TMP" passes, while "doc-.tmp" has no digits and "doc-17x.tmp" has a wrong rest.
  if (name.substr(0, prefix.size()) != prefix) {
    return false;
  }
  size_t pos = prefix.size();
  if (!digits(name, pos)) {
    return false;
  }
  // All digits are consumed by now, so a suffix that itself begins with a digit can never match.
  const std::string_view rest = name.substr(pos);
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](std::string_view suffix) { return equalIgnoringCase(rest, suffix); });
}

// One of the prefixes + "<pid>-<start>-" + the six letters or digits of mkdtemp, and nothing
// else.
bool isOwnedFolderName(std::string_view name, std::span<const std::string_view> prefixes) {
  // The first prefix that fits settles the answer; later ones are not tried when the rest of the
  // name is wrong.
  for (std::string_view prefix : prefixes) {
    if (name.substr(0, prefix.size()) != prefix) {
      continue;
    }
    size_t pos = prefix.size();
    // Each length test comes before the read that needs it. With prefix "p-" and
    // "p-42-9001-aB3dE9", pos goes from 2 to 4, past the dash to 5, then to 9 and 10, which leaves
    // the six characters "aB3dE9".
    if (!digits(name, pos) || pos >= name.size() || name[pos++] != '-' || !digits(name, pos) ||
        pos >= name.size() || name[pos++] != '-') {
      return false;
    }
    const std::string_view random = name.substr(pos);
    return random.size() == 6 && std::all_of(random.begin(), random.end(), [](char c) {
             return std::isalnum(static_cast<unsigned char>(c)) != 0;
           });
  }
  return false;
}

// The names in an open folder that pass the test; a failed read is logged, and the names read
// until then are kept.
template <typename Test>
std::vector<std::string> namesIn(DIR* dir, const std::string& path, const Test& test,
                                 std::string_view what, PrintLogger* log) {
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure and leaves errno alone at the end, so
    // only a cleared errno tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0 && log != nullptr) {
        log->Printf("{}: read {}: {}", what, path, ErrnoText(errno));
      }
      return names;
    }
    if (test(std::string_view(entry->d_name))) {
      // The name is copied, because the next readdir may overwrite the entry.
      names.emplace_back(entry->d_name);
    }
  }
}

// Whether the name in the folder still is the file of the descriptor.
bool stillNames(int dir, const std::string& name, const struct stat& file) {
  // Device and inode together identify a file. Links are not followed, so a symbolic link put in
  // its place does not pass for the file it points to.
  struct stat now {};
  return ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_dev == file.st_dev && now.st_ino == file.st_ino;
}

constexpr std::string_view kTempFilesCleanup = "remove abandoned temporary files";
constexpr std::string_view kTempFoldersCleanup = "remove abandoned temporary folders";
// The lock file's name until it is locked; Make then renames it to kOwnerLockName, the name the
// folder clean-up looks for.
constexpr const char* kPendingLockName = ".owner.lock-new";

}  // namespace

Error SystemCallError(std::string_view call, int err) {
  return Error::Typed(SystemError{std::string(call), "", err},
                      fmt::format("{}: {}", call, ErrnoText(err)));
}

const FileCalls& Calls() {
  // Pairs with the release store in SetFileCalls, so a thread that sees a new table also sees its
  // contents.
  const FileCalls* calls = installedCalls.load(std::memory_order_acquire);
  return calls != nullptr ? *calls : kRealCalls;
}

// Only the pointer is kept, so the table must outlive its use. Null brings the real calls back.
void SetFileCalls(const FileCalls* calls) {
  installedCalls.store(calls, std::memory_order_release);
}

// Flushes the folder's entries, without which a new name could be lost in a crash even though the
// file's content is on the disk.
Status SyncFolder(const std::string& dir) {
  const std::string folder = dir.empty() ? "." : dir;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return pathCallError("open", folder, errno);
  }
  const int synced = Calls().Fsync(fd);
  // Saved before close can change it. EINVAL and ENOTSUP count as success below, since some file
  // systems cannot flush a folder.
  const int err = errno;
  ::close(fd);
  if (synced != 0 && err != EINVAL && err != ENOTSUP) {
    return pathCallError("fsync", folder, err);
  }
  return Ok();
}

// The number need not be unique, as callers try another name on EEXIST. If the random source
// fails, the low 32 bits of the steady clock serve instead.
uint32_t RandomNameNumber() {
  uint32_t n = 0;
  if (::getrandom(&n, sizeof(n), 0) != static_cast<ssize_t>(sizeof(n))) {
    n = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return n;
}

// Takes over the descriptor. An empty path stands for a file that has no name yet.
TempFile::TempFile(int fd, std::string dir, std::string prefix, std::string suffix,
                   std::string path)
    : fd_(fd),
      dir_(std::move(dir)),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      path_(std::move(path)) {}

// The source is left with no descriptor and marked as committed, so its destructor neither closes
// nor unlinks what now belongs to this object.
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
    // Takes over this object's present file and, at the end of the block, closes it and removes it
    // if it was never committed.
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

// An unnamed file needs no unlink: it disappears with its last descriptor. A named one is removed
// by its path even after Close.
TempFile::~TempFile() {
  // Removed while it is still locked.
  if (!committed_ && !path_.empty()) {
    ::unlink(path_.c_str());
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// Prefers an unnamed file, which leaves nothing behind if the process dies, and falls back to
// CreateNamed where the system cannot make one. Prefix and suffix are kept for the hidden name
// that Commit may need.
Result<TempFile> TempFile::Create(const std::string& dir, std::string_view prefix,
                                  std::string_view suffix) {
  const std::string folder = dir.empty() ? "." : dir;
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) {
    // Locked like a named file: so is the hidden name that a replacing Commit gives it.
    (void)tryLock(fd);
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
    // O_EXCL makes the open fail when the name exists, so a file of someone else is never opened
    // or truncated; EEXIST just leads to the next number.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int err = errno;
      if (err != EEXIST) {
        return pathCallError("open", join(folder, fmt::format("{}*{}", prefix, suffix)), err);
      }
      continue;
    }
    // Locked from here on, so that a clean-up never removes it while it is written. One that
    // found it in the moment before holds its lock, or has already removed it: another name.
    // (Where the file system cannot lock, no clean-up can take its lock either.)
    if (!tryLock(fd) && errno == EWOULDBLOCK) {
      ::close(fd);
      continue;
    }
    // Checked only once the lock is held, since a clean-up may have removed the name between open
    // and lock. Such a file has no links left, and the rename in Commit would find nothing.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    return TempFile(fd, folder, std::string(prefix), std::string(suffix), std::move(path));
  }
  return pathCallError("open", join(folder, fmt::format("{}*{}", prefix, suffix)), EEXIST);
}

// Continues after short writes: of 10 bytes, a first call may take 4 and the next gets the other
// 6. On an error, the part already written stays in the file.
Status TempFile::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    // New content makes an earlier flush worthless, so Commit has to flush again.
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

// Reads with pread, which leaves the file offset alone, so a later Write still continues where the
// last one ended.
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
    // The file turned out shorter than fstat said; the result is cut to what was read.
    if (n == 0) {
      data.resize(done);
      break;
    }
    done += static_cast<size_t>(n);
  }
  return data;
}

// Gives the open file a name through its /proc link, which AT_SYMLINK_FOLLOW resolves to the file
// itself. linkat never replaces an existing name but fails with EEXIST, which Commit relies on.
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

// A named file is renamed over the target. An unnamed one is linked to it directly or, if the
// target exists, linked to a hidden name first and then renamed, because a link cannot replace a
// file. The folder flushed is dir_, so the target belongs in that folder.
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
    // Set before the flush, because the old path is no longer ours from here on. If the flush
    // fails, the caller gets an error although the target already has the new content.
    committed_ = true;
    return SyncFolder(dir_);
  }
  // Nothing there yet: the complete file gets its name at once.
  Status linked = linkUnnamed(target);
  if (linked.ok()) {
    committed_ = true;
    return SyncFolder(dir_);
  }
  // Only an existing target leads on to the hidden name; other failures go back to the caller.
  const SystemError* failed = linked.error().As<SystemError>();
  if (failed == nullptr || failed->Errno != EEXIST) {
    return linked;
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    // Built like the names of CreateNamed, so that isTempFileName recognizes it if the process
    // dies between link and rename.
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
      // errno is saved before the unlink, which takes the hidden name away again; the destructor
      // would not, as path_ is still empty.
      const int err = errno;
      ::unlink(hidden.c_str());
      return pathCallError("rename", target, err);
    }
    committed_ = true;
    return SyncFolder(dir_);
  }
  return pathCallError("link", join(dir_, fmt::format("{}*{}", prefix_, suffix_)), EEXIST);
}

// The descriptor is given up before the result is known, so neither a second Close nor the
// destructor closes the number again, even after a failure.
Status TempFile::Close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) {
    return SystemCallError("close", errno);
  }
  return Ok();
}

// Without a readable /proc entry the mark still carries the pid, with 0 as start time.
ProcessMark ProcessMark::Self() {
  const pid_t pid = ::getpid();
  std::optional<ProcessMark> mark = Of(pid);
  return mark ? *mark : ProcessMark{pid, 0};
}

// The start time distinguishes a process from a later one that got the same pid.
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
  // A zombie (Z) or dead (X) process counts as gone. The state is field 3 of the line and sits at
  // index 0, so index 19 is field 22, the start time.
  if (after.size() < 20 || after[0] == "Z" || after[0] == "X") {
    return std::nullopt;
  }
  const std::optional<uint64_t> start = parseNumber(after[19]);
  if (!start) {
    return std::nullopt;
  }
  return ProcessMark{pid, *start};
}

// Falls back to /tmp when the configured folder is missing or is not a folder.
std::string TempDirectory() {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : tmp.string();
}

// Lists the matching names first and then tests each file by its lock. Failures are logged if
// there is a log, and do not stop the run; the result counts the files really removed.
int RemoveAbandonedTempFiles(const std::string& dir, std::string_view prefix,
                             std::span<const std::string_view> suffixes, PrintLogger* log) {
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) {
    if (log != nullptr) {
      log->Printf("{}: open {}: {}", kTempFilesCleanup, dir, ErrnoText(errno));
    }
    return 0;
  }
  const int dirFd = ::dirfd(folder);
  const std::vector<std::string> names = namesIn(
      folder, dir, [&](std::string_view name) { return isTempFileName(name, prefix, suffixes); },
      kTempFilesCleanup, log);
  int removed = 0;
  for (const std::string& name : names) {
    const std::string path = join(dir, name);
    // O_NONBLOCK keeps a pipe with a matching name from blocking the open, and O_NOFOLLOW turns a
    // symbolic link into ELOOP, which is skipped silently.
    const int fd =
        ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT && errno != ELOOP && log != nullptr) {
        log->Printf("{}: open {}: {}", kTempFilesCleanup, path, ErrnoText(errno));
      }
      continue;
    }
    // The tests run from left to right, and the name is compared after the lock is taken: between
    // open and lock, the writer may have renamed its file away and finished.
    struct stat st {};
    // The writer holds the lock while it lives; a file whose lock is taken stays.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && tryLock(fd) &&
        stillNames(dirFd, name, st)) {
      // Removed while our lock is held. ENOENT means someone else was faster, which is neither
      // counted nor logged.
      if (::unlinkat(dirFd, name.c_str(), 0) == 0) {
        ++removed;
      } else if (errno != ENOENT && log != nullptr) {
        log->Printf("{}: remove {}: {}", kTempFilesCleanup, path, ErrnoText(errno));
      }
    }
    ::close(fd);
  }
  ::closedir(folder);
  return removed;
}

// Makes a folder named after prefix, pid and start time, in the form isOwnedFolderName accepts,
// and returns it together with the descriptor that holds its lock. If a step fails, the folder is
// removed again.
Result<OwnedTempFolder> OwnedTempFolder::Make(std::string_view prefix) {
  const ProcessMark self = ProcessMark::Self();
  std::string path =
      join(TempDirectory(), fmt::format("{}{}-{}-XXXXXX", prefix, self.Pid, self.Start));
  // mkdtemp replaces the six X in place, so path holds the real name afterwards.
  if (::mkdtemp(path.data()) == nullptr) {
    const int err = errno;
    return pathCallError("mkdirtemp", path, err);
  }
  // The lock file is locked before it gets its name: until then the folder is one without a lock
  // file, which no clean-up removes.
  const std::string pending = join(path, kPendingLockName);
  const std::string named = join(path, kOwnerLockName);
  const int lock = ::open(pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const char* failed = "open";
  if (lock >= 0) {
    // Names the first call that fails, or null when both succeed; the rename is not tried without
    // the lock.
    failed = !tryLock(lock)                                  ? "flock"
             : ::rename(pending.c_str(), named.c_str()) != 0 ? "rename"
                                                             : nullptr;
    if (failed == nullptr) {
      return OwnedTempFolder(std::move(path), lock);
    }
  }
  // Still the errno of the failed call, read before close and remove_all can change it.
  const int err = errno;
  if (lock >= 0) {
    ::close(lock);
  }
  std::error_code ignored;
  fs::remove_all(path, ignored);
  return pathCallError(failed, named, err);
}

OwnedTempFolder::OwnedTempFolder(OwnedTempFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_(std::exchange(other.lock_, -1)) {
  // A moved-from string may keep its text, and remove() goes by the path: without this, the source
  // would delete the folder it gave away.
  other.path_.clear();
}

OwnedTempFolder& OwnedTempFolder::operator=(OwnedTempFolder&& other) noexcept {
  if (this != &other) {
    // The folder held so far is deleted first, since its path and lock are about to be
    // overwritten.
    remove();
    path_ = std::exchange(other.path_, {});
    lock_ = std::exchange(other.lock_, -1);
  }
  return *this;
}

OwnedTempFolder::~OwnedTempFolder() { remove(); }

// Leaves an empty path and -1 behind, so a repeated call does nothing. Errors of the removal are
// ignored.
void OwnedTempFolder::remove() {
  // Removed while still locked, so that no clean-up meets it half removed.
  if (!path_.empty()) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    path_.clear();
  }
  if (lock_ >= 0) {
    ::close(lock_);
    lock_ = -1;
  }
}

// The pid and start time in a name are tested only for their form; whether the owner lives is
// decided by the lock on its lock file. Folders of other users are passed over.
int RemoveAbandonedTempFolders(std::span<const std::string_view> prefixes, PrintLogger* log) {
  const std::string tmp = TempDirectory();
  DIR* folder = ::opendir(tmp.c_str());
  if (folder == nullptr) {
    if (log != nullptr) {
      log->Printf("{}: open {}: {}", kTempFoldersCleanup, tmp, ErrnoText(errno));
    }
    return 0;
  }
  const int tmpFd = ::dirfd(folder);
  const std::vector<std::string> names = namesIn(
      folder, tmp, [&](std::string_view name) { return isOwnedFolderName(name, prefixes); },
      kTempFoldersCleanup, log);
  int removed = 0;
  for (const std::string& name : names) {
    const std::string path = join(tmp, name);
    auto logFailure = [&](std::string_view call, const std::string& what, int err) {
      if (log != nullptr) {
        log->Printf("{}: {} {}: {}", kTempFoldersCleanup, call, what, ErrnoText(err));
      }
    };
    // A matching name that is a plain file or a symbolic link fails here and is skipped without a
    // message.
    const int dirFd =
        ::openat(tmpFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
      if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
        logFailure("open", path, errno);
      }
      continue;
    }
    struct stat dir {};
    if (::fstat(dirFd, &dir) != 0 || dir.st_uid != ::geteuid()) {
      ::close(dirFd);
      continue;
    }
    // Opened relative to the folder's descriptor, so it is the lock file of the folder just
    // examined, even if the path has changed since.
    const int lock = ::openat(dirFd, std::string(kOwnerLockName).c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (lock < 0) {
      // No lock file: a folder made before folders had one, or one whose process has not
      // named it yet; it stays.
      if (errno != ENOENT && errno != ELOOP) {
        logFailure("open", join(path, kOwnerLockName), errno);
      }
      ::close(dirFd);
      continue;
    }
    struct stat st {};
    if (::fstat(lock, &st) == 0 && S_ISREG(st.st_mode)) {
      if (!tryLock(lock)) {
        // EWOULDBLOCK is the normal case of a living owner and is not logged.
        if (errno != EWOULDBLOCK) {
          logFailure("lock", join(path, kOwnerLockName), errno);
        }
      } else if (stillNames(tmpFd, name, dir)) {
        // remove_all works by path, so the name was compared with the opened folder first. Our
        // lock stays held until the removal is over.
        std::error_code ec;
        fs::remove_all(path, ec);
        if (ec) {
          logFailure("remove", path, ec.value());
        } else {
          // A folder removed only in part is logged and not counted.
          ++removed;
        }
      }
    }
    ::close(lock);
    ::close(dirFd);
  }
  ::closedir(folder);
  return removed;
}

}  // namespace quorvanta::base
