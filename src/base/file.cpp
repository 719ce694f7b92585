/*
 * Replaces a file's content in one step. The data goes into a hidden temporary file in the
 * target's folder, which is given its mode, written, synced, closed and only then renamed over the
 * target. That order matters, because the rename must not expose data that is still unflushed. A
 * failure between creating the temporary file and renaming it removes that file and leaves the
 * target untouched.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/format.h"
#include "base/temp_file.h"

namespace quorvanta::base {
namespace {

Error PathError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error::Format("{} {}: {}", op, path.string(), ErrnoText(err));
}

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  std::filesystem::path target = path;
  std::error_code ec;
  // A rename onto a link would replace the link itself, so the file it leads to becomes the
  // target.
  if (std::filesystem::is_symlink(path, ec)) {
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
    if (!ec) {
      target = std::move(resolved);
    }
  }
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) {
    dir = ".";
  }
  // Staying in the target's folder keeps both names on one file system, which rename requires.
  std::string tmp = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    return PathError("open", target, errno);
  }
  auto fail = [&](std::string_view op, int err, bool close_fd) {
    if (close_fd) {
      ::close(fd);
    }
    ::unlink(tmp.c_str());
    return PathError(op, target, err);
  };
  // mkostemp creates the file for its owner only, and fchmod is not narrowed by the umask.
  if (::fchmod(fd, mode) != 0) {
    return fail("chmod", errno, true);
  }
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = Calls().Write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail("write", errno, true);
    }
    // A write may take only part of the data; the next round continues from here.
    written += static_cast<size_t>(n);
  }
  if (Calls().Fsync(fd) != 0) {
    return fail("sync", errno, true);
  }
  if (::close(fd) != 0) {
    // The descriptor must not be closed a second time, even though close reported an error.
    return fail("close", errno, false);
  }
  if (Calls().Rename(tmp.c_str(), target.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return PathError("rename", target, err);
  }
  // The rename itself lasts once the folder is flushed; the new file is complete either way.
  if (Status synced = SyncFolder(dir.string()); !synced.ok()) {
    const SystemError* e = synced.error().As<SystemError>();
    return e != nullptr ? PathError("sync folder of", target, e->Errno) : synced;
  }
  return Ok();
}

}  // namespace quorvanta::base
