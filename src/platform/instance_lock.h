// The single-instance lock: an exclusive flock on "<name>.lock" in the user's runtime folder
// ($XDG_RUNTIME_DIR, or /tmp/quorvanta-<uid> with mode 0700 when that is unset). The lock ends
// with the process, however it ends.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"

namespace quorvanta::platform {

// The lock is held by another open file (another instance).
inline constexpr base::ErrorKind kLockHeld{"lock held by another instance"};

class InstanceLock {
 public:
  // Takes the lock "<name>.lock"; fails with kLockHeld when another holder has it.
  static base::Result<std::unique_ptr<InstanceLock>> Acquire(const std::string& name);

  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  [[nodiscard]] const std::string& Path() const { return path_; }

  // Releases the lock once; every call returns the first result.
  base::Status Close();

 private:
  InstanceLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::mutex mu_;
  int fd_;
  bool closed_ = false;
  base::Status closeResult_;
  std::string path_;
};

// The folder that holds the lock files: $XDG_RUNTIME_DIR when set, else /tmp/quorvanta-<uid>,
// made private by EnsurePrivateDirectory.
base::Result<std::string> LockDirectory();

// Creates the folder with mode 0700 when it is missing, and checks that it is a real folder
// (not a link) owned by the current user that no one else can reach.
base::Status EnsurePrivateDirectory(const std::string& path);

}  // namespace quorvanta::platform
