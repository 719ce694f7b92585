// Files and folders that exist only while something is made in them.
//
// A TempFile is a new file that gets its name only when it is complete and on the disk: Commit
// flushes it before it gives it its name and flushes the folder after, so that after a power cut
// the name holds its old content or the whole new one. Where the file system can make unnamed
// files (O_TMPFILE) the file has no name at all until then, and a process killed while it writes
// leaves nothing. Elsewhere (vfat, exFAT) the file is hidden under a name of its own, prefix +
// random digits + suffix, and locked (flock) by its writer from its creation on; a killed writer
// leaves it, unlocked, until RemoveAbandonedTempFiles removes it. An unnamed file that replaces
// a file takes such a name too for a moment, locked all the same (see Commit), which a kill in
// that moment leaves in the same way.
//
// An OwnedTempFolder is a private folder in the system's temporary folder that holds a lock file
// its process holds locked from before the folder has it until the folder is removed. The folder
// of a killed process is no longer locked, and RemoveAbandonedTempFolders removes it; those of
// live processes stay, in this PID namespace or in any other one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/print_logger.h"
#include "base/result.h"

namespace quorvanta::base {

// A failed system call: its name, the path it was given (may be empty) and errno. The message
// is "<call> <path>: <reason>", or "<call>: <reason>" without a path.
struct SystemError {
  static constexpr ErrorKind kKind{"SystemError"};
  std::string Call;
  std::string Path;
  int Errno = 0;
};

Error SystemCallError(std::string_view call, int err);

// A new regular file in a folder, written and then given its name in one step. It is made with
// the mode 0666, from which the kernel takes the umask (or applies the folder's default ACL), as
// for any new file.
class TempFile {
 public:
  // Unnamed where the file system allows it, else named.
  static Result<TempFile> Create(const std::string& dir, std::string_view prefix,
                                 std::string_view suffix);
  // Always the named form; for file systems without unnamed files.
  static Result<TempFile> CreateNamed(const std::string& dir, std::string_view prefix,
                                      std::string_view suffix);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Closes the file; a named file that was not committed is removed.
  ~TempFile();

  [[nodiscard]] int Fd() const { return fd_; }
  // Whether the file has a name while it is written, and that name.
  [[nodiscard]] bool Named() const { return !path_.empty(); }
  [[nodiscard]] const std::string& Path() const { return path_; }

  Status Write(std::span<const uint8_t> data);
  // Flushes what was written to the disk.
  Status Sync();
  // The file's whole content as written so far.
  [[nodiscard]] Result<std::vector<uint8_t>> ReadAll() const;
  // Gives the file the name target (in the same folder), replacing a file there in one step:
  // flushes what was written since the last Sync, then links an unnamed file to target when
  // nothing is there, or else to a fresh hidden name that is renamed over target (a named file
  // is renamed over target), then flushes the folder. An error after the name was given is that
  // of the folder's flush. The file stays open until Close.
  Status Commit(const std::string& target);
  Status Close();

 private:
  TempFile(int fd, std::string dir, std::string prefix, std::string suffix, std::string path);
  Status linkUnnamed(const std::string& name);

  int fd_ = -1;
  std::string dir_;
  std::string prefix_;
  std::string suffix_;
  std::string path_;  // the name of a named file; empty while unnamed
  bool committed_ = false;
  bool synced_ = true;  // nothing written since the last flush
};

// Removes the hidden files that TempFile made in the folder with the prefix and one of the
// suffixes (letter case ignored) and whose writer is gone: a name of exactly that form whose lock
// can be taken. Others, and the files of live writers, stay. Errors are logged (log may be null)
// and end nothing. Returns how many were removed.
int RemoveAbandonedTempFiles(const std::string& dir, std::string_view prefix,
                             std::span<const std::string_view> suffixes, PrintLogger* log);

// Flushes a folder's entries to the disk, so that a name given in it lasts. A file system that
// cannot flush folders (EINVAL or ENOTSUP, as some network and FUSE file systems answer) is no
// error; an error is a SystemError of the call "fsync" with the folder's path.
Status SyncFolder(const std::string& dir);

// The system calls through which files are written, flushed and named. They are the real ones
// unless a test has put others in their place to see the order in which they come
// (base/testing/file_calls.h).
struct FileCalls {
  ssize_t (*Write)(int fd, const void* data, size_t size);
  int (*Fsync)(int fd);
  int (*Linkat)(int fromDir, const char* from, int toDir, const char* to, int flags);
  int (*Rename)(const char* from, const char* to);
};
const FileCalls& Calls();
// Puts calls in place of the real ones (null: the real ones again); for tests, while no file is
// being written.
void SetFileCalls(const FileCalls* calls);

// A random number for fresh file names.
uint32_t RandomNameNumber();

// One process for good: its id and its start time in clock ticks after boot (a process id
// alone is given to a new process once the old one is gone).
struct ProcessMark {
  pid_t Pid = 0;
  uint64_t Start = 0;

  static ProcessMark Self();
  // The mark of the process with this id, if it runs (a zombie does not).
  static std::optional<ProcessMark> Of(pid_t pid);
  bool operator==(const ProcessMark&) const = default;
};

// The system's temporary folder: TMPDIR when set, else /tmp.
std::string TempDirectory();

// The lock file in each OwnedTempFolder.
inline constexpr std::string_view kOwnerLockName = "owner.lock";

// A new folder in the system's temporary folder named prefix + "<pid>-<start>-" + six random
// characters, this process's own: it holds kOwnerLockName, which this process keeps locked
// (flock, on a descriptor that no child program inherits) until the folder is removed, with its
// contents, when the value goes. The lock file gets its name only once it is locked, so the
// folder is never found unlocked while its process lives; a process killed in the moment between
// making the folder and naming its lock file leaves a folder without one, which nothing removes.
class OwnedTempFolder {
 public:
  static Result<OwnedTempFolder> Make(std::string_view prefix);
  OwnedTempFolder(OwnedTempFolder&& other) noexcept;
  OwnedTempFolder& operator=(OwnedTempFolder&& other) noexcept;
  OwnedTempFolder(const OwnedTempFolder&) = delete;
  OwnedTempFolder& operator=(const OwnedTempFolder&) = delete;
  ~OwnedTempFolder();

  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  OwnedTempFolder(std::string path, int lock) : path_(std::move(path)), lock_(lock) {}
  void remove();

  std::string path_;
  int lock_ = -1;
};

// Removes the folders in the system's temporary folder that an OwnedTempFolder with one of the
// prefixes left behind: a name of exactly that form (prefix, digits, "-", digits, "-", six
// letters or digits) of this user, holding a lock file whose lock can be taken, which no live
// process holds (whatever its process id, in whichever PID namespace). Folders without a lock
// file (made before there was one), of other users and of any other form are left alone. Errors
// of the scan are logged (log may be null) and end nothing. Returns how many were removed.
int RemoveAbandonedTempFolders(std::span<const std::string_view> prefixes, PrintLogger* log);

}  // namespace quorvanta::base
