/*
 * Lets one holder at a time own a named lock, by taking an exclusive flock on a file and keeping
 * its descriptor open. Acquire asks LockDirectory for the folder, which runs the ownership and
 * mode checks only on the /tmp fallback, then opens and locks the file without waiting. The object
 * it returns owns the descriptor until Close or the destructor gives it up.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"

namespace quorvanta::platform {
namespace {}  // namespace

base::Status EnsurePrivateDirectory(const std::string& path) {
  // EEXIST is no failure, since an earlier run may have made the folder; the checks below then
  // decide whether it will do.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Error::Format("create {}: {}", base::Quote(path), base::ErrnoText(errno));
  }
  struct stat st {};
  // lstat does not follow a link, so even a link to a good folder fails the directory check.
  if (lstat(path.c_str(), &st) != 0) {
    return base::Error::Format("{}: {}", base::Quote(path), base::ErrnoText(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Error::Format("{} is not a directory", base::Quote(path));
  }
  if (st.st_uid != geteuid()) {
    return base::Error::Format("{} belongs to another user", base::Quote(path));
  }
  if ((st.st_mode & 077) != 0) {
    return base::Error::Format("{} is accessible to other users", base::Quote(path));
  }
  return base::Ok();
}

base::Result<std::string> LockDirectory() {
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe)
  if (runtimeDir != nullptr && *runtimeDir != '\0') {
    return std::string(runtimeDir);
  }
  std::string dir = fmt::format("/tmp/quorvanta-{}", geteuid());
  QV_RETURN_IF_ERROR(EnsurePrivateDirectory(dir));
  return dir;
}

base::Result<std::unique_ptr<InstanceLock>> InstanceLock::Acquire(const std::string& name) {
  QV_ASSIGN_OR_RETURN(std::string dir, LockDirectory());
  std::string path = dir + "/" + name + ".lock";
  // O_CLOEXEC matters for the lock itself: a program executed from this process would otherwise
  // inherit the open file and keep the flock after Close.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return base::Error::Format("open {}: {}", base::Quote(path), base::ErrnoText(errno));
  }
  int rc = 0;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // close may overwrite errno, so it is saved first.
    const int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) {
      return base::Error::OfKind(kLockHeld, fmt::format("{} is locked", base::Quote(path)));
    }
    return base::Error::Format("lock {}: {}", base::Quote(path), base::ErrnoText(err));
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd, std::move(path)));
}

InstanceLock::~InstanceLock() { (void)Close(); }

base::Status InstanceLock::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!closed_) {
    closed_ = true;
    // The file stays: removing it would let a second instance lock a new file while a third
    // still holds the old one open.
    if (close(fd_) != 0) {
      closeResult_ =
          base::Error::Format("close {}: {}", base::Quote(path_), base::ErrnoText(errno));
    }
    fd_ = -1;
  }
  return closeResult_;
}

}  // namespace quorvanta::platform
