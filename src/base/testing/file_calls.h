// A trace of the system calls by which files are written, flushed and named (base::FileCalls),
// for tests that check that every file is on the disk before it gets its name, and its folder
// flushed after.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/temp_file.h"

namespace quorvanta::base::testing {

// Records the calls while it lives (one at a time), passing each on to the real one.
class FileCallTrace {
 public:
  FileCallTrace() {
    active() = this;
    SetFileCalls(&kCalls);
  }
  ~FileCallTrace() {
    SetFileCalls(nullptr);
    active() = nullptr;
  }
  FileCallTrace(const FileCallTrace&) = delete;
  FileCallTrace& operator=(const FileCallTrace&) = delete;

  // The names given to files (link or rename), in order.
  [[nodiscard]] std::vector<std::string> Named() {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const event& e : events_) {
      if (e.What == kind::name) {
        names.push_back(e.Path);
      }
    }
    return names;
  }

  // One line for each name given to a file whose last write was not flushed before, or whose
  // folder was not flushed after: empty when every file was on the disk before it had its name.
  [[nodiscard]] std::vector<std::string> Problems() {
    std::lock_guard lock(mu_);
    std::vector<std::string> problems;
    for (size_t k = 0; k < events_.size(); ++k) {
      const event& named = events_[k];
      if (named.What != kind::name) {
        continue;
      }
      bool flushed = true;
      for (size_t i = 0; i < k; ++i) {
        if (events_[i].Dev == named.Dev && events_[i].Ino == named.Ino) {
          if (events_[i].What == kind::write) {
            flushed = false;
          } else if (events_[i].What == kind::sync) {
            flushed = true;
          }
        }
      }
      if (!flushed) {
        problems.push_back(named.Path + ": named before its content was flushed");
      }
      bool folder = false;
      for (size_t i = k + 1; i < events_.size() && !folder; ++i) {
        folder = events_[i].What == kind::syncFolder && events_[i].Dev == named.FolderDev &&
                 events_[i].Ino == named.FolderIno;
      }
      if (!folder) {
        problems.push_back(named.Path + ": its folder was not flushed after");
      }
    }
    return problems;
  }

 private:
  enum class kind { write, sync, syncFolder, name };
  struct event {
    kind What;
    dev_t Dev = 0;
    ino_t Ino = 0;
    std::string Path;  // a name: the name given
    dev_t FolderDev = 0;
    ino_t FolderIno = 0;
  };

  static FileCallTrace*& active() {
    static FileCallTrace* trace = nullptr;
    return trace;
  }
  static void note(event e) {
    FileCallTrace* trace = active();
    std::lock_guard lock(trace->mu_);
    trace->events_.push_back(std::move(e));
  }
  static event ofFd(kind what, int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    if (what == kind::sync && S_ISDIR(st.st_mode)) {
      what = kind::syncFolder;
    }
    return {what, st.st_dev, st.st_ino, {}, 0, 0};
  }
  static void noteName(const struct stat& file, const char* to) {
    struct stat folder {};
    const std::filesystem::path parent = std::filesystem::path(to).parent_path();
    ::stat(parent.empty() ? "." : parent.c_str(), &folder);
    note({kind::name, file.st_dev, file.st_ino, to, folder.st_dev, folder.st_ino});
  }

  static ssize_t write(int fd, const void* data, size_t size) {
    note(ofFd(kind::write, fd));
    return ::write(fd, data, size);
  }
  static int fsync(int fd) {
    const int done = ::fsync(fd);
    if (done == 0) {
      note(ofFd(kind::sync, fd));
    }
    return done;
  }
  static int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    struct stat file {};
    if ((flags & AT_EMPTY_PATH) != 0) {
      ::fstat(fromDir, &file);
    } else {
      ::fstatat(fromDir, from, &file, (flags & AT_SYMLINK_FOLLOW) != 0 ? 0 : AT_SYMLINK_NOFOLLOW);
    }
    const int done = ::linkat(fromDir, from, toDir, to, flags);
    if (done == 0) {
      noteName(file, to);
    }
    return done;
  }
  static int rename(const char* from, const char* to) {
    struct stat file {};
    ::lstat(from, &file);
    const int done = ::rename(from, to);
    if (done == 0) {
      noteName(file, to);
    }
    return done;
  }

  static constexpr FileCalls kCalls = {&FileCallTrace::write, &FileCallTrace::fsync,
                                       &FileCallTrace::linkat, &FileCallTrace::rename};
  std::mutex mu_;
  std::vector<event> events_;
};

}  // namespace quorvanta::base::testing
