#include "base/temp_file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/testing/file_calls.h"
#include "base/testing/files.h"

namespace quorvanta::base {
namespace {

namespace fs = std::filesystem;
using testing::FileNames;
using testing::ReadFile;
using testing::TempDir;

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class CapturingLogger : public PrintLogger {
 public:
  void Print(std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the umask for the life of the value.
class scopedUmask {
 public:
  explicit scopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~scopedUmask() { ::umask(old_); }
  scopedUmask(const scopedUmask&) = delete;
  scopedUmask& operator=(const scopedUmask&) = delete;

 private:
  mode_t old_;
};

using maker = Result<TempFile> (*)(const std::string&, std::string_view, std::string_view);

struct form {
  const char* name;
  maker make;
  bool named;
};

const form forms[] = {{"unnamed", &TempFile::Create, false},
                      {"named", &TempFile::CreateNamed, true}};

TEST(TempFile, NoNameUntilCommittedThenReplacesTheTarget) {
  for (const form& f : forms) {
    SCOPED_TRACE(f.name);
    TempDir dir("qv-tempfile");
    const std::string target = (dir.path() / "job.json").string();
    for (const char* content : {"first", "second, longer"}) {
      Result<TempFile> file = f.make(dir.path().string(), ".quorvanta-", ".tmp");
      ASSERT_TRUE(file.ok()) << file.error().Message();
      EXPECT_EQ(file->Named(), f.named);
      ASSERT_TRUE(file->Write(bytes(content)).ok());
      ASSERT_TRUE(file->Sync().ok());
      Result<std::vector<uint8_t>> back = file->ReadAll();
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(std::string(back->begin(), back->end()), content);
      const std::vector<std::string> before = FileNames(dir.path());
      if (f.named) {
        ASSERT_EQ(before.size(), fs::exists(target) ? 2u : 1u);
      } else {
        EXPECT_EQ(before, fs::exists(target) ? std::vector<std::string>{"job.json"}
                                             : std::vector<std::string>{});
      }
      ASSERT_TRUE(file->Commit(target).ok());
      ASSERT_TRUE(file->Close().ok());
      EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"job.json"});
      EXPECT_EQ(ReadFile(target), content);
    }
    // Given up before the commit: nothing is left.
    {
      Result<TempFile> file = f.make(dir.path().string(), ".quorvanta-", ".png");
      ASSERT_TRUE(file.ok());
      ASSERT_TRUE(file->Write(bytes("half")).ok());
    }
    EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"job.json"});
    // A folder in the target's place: the commit fails and leaves no other name behind.
    fs::create_directories(dir.path() / "taken" / "inner");
    {
      Result<TempFile> file = f.make(dir.path().string(), ".quorvanta-", ".tmp");
      ASSERT_TRUE(file.ok());
      Status blocked = file->Commit((dir.path() / "taken").string());
      ASSERT_FALSE(blocked.ok());
      const SystemError* err = blocked.error().As<SystemError>();
      ASSERT_NE(err, nullptr) << blocked.error().Message();
      EXPECT_EQ(err->Errno, EISDIR) << blocked.error().Message();
    }
    EXPECT_EQ(FileNames(dir.path()), (std::vector<std::string>{"job.json", "taken"}));
  }
}

TEST(TempFile, GetsTheModeOfANewFile) {
  for (const form& f : forms) {
    for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}, mode_t{002}}) {
      SCOPED_TRACE(fmt::format("{} umask {:03o}", f.name, mask));
      TempDir dir("qv-tempfile");
      const scopedUmask scoped(mask);
      Result<TempFile> file = f.make(dir.path().string(), ".quorvanta-", ".tmp");
      ASSERT_TRUE(file.ok());
      ASSERT_TRUE(file->Commit((dir.path() / "out").string()).ok());
      EXPECT_EQ(modeOf(dir.path() / "out"), 0666 & ~mask);
    }
  }
}

TEST(TempFile, MissingFolder) {
  TempDir dir("qv-tempfile");
  Result<TempFile> file = TempFile::Create((dir.path() / "gone").string(), ".quorvanta-", ".tmp");
  ASSERT_FALSE(file.ok());
  const SystemError* err = file.error().As<SystemError>();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Errno, ENOENT);
}

// A process killed while it writes leaves nothing in the folder.
TEST(TempFile, AKilledWriterLeavesNothing) {
  TempDir dir("qv-tempfile");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Result<TempFile> file = TempFile::Create(dir.path().string(), ".quorvanta-", ".png");
    if (!file.ok() || !file->Write(bytes(std::string(100000, 'x'))).ok()) {
      ::_exit(1);
    }
    (void)::write(ready[1], "w", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(FileNames(dir.path()).empty()) << FileNames(dir.path()).front();
}

// The processes a test started that run until they are ended: those still running when the test
// ends (after a failed assertion) are ended then, so that none outlives it.
class runningProcesses {
 public:
  runningProcesses() = default;
  runningProcesses(const runningProcesses&) = delete;
  runningProcesses& operator=(const runningProcesses&) = delete;
  ~runningProcesses() {
    for (const pid_t pid : pids_) {
      stop(pid);
    }
  }
  pid_t Add(pid_t pid) {
    pids_.push_back(pid);
    return pid;
  }
  // Kills the process and waits until it has ended: a child of this one is reaped; any other
  // (a child of an ended owner, now another process's) until it is gone or a zombie, by when it
  // has given up its files and their locks.
  void End(pid_t pid) {
    pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
    stop(pid);
  }

 private:
  static void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid || errno != ECHILD) {
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && ::kill(pid, 0) == 0) {
      std::ifstream stat(fmt::format("/proc/{}/stat", pid));
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::vector<pid_t> pids_;
};

// A committed file is on the disk before it has its name, and its folder is flushed after: in
// every form, whether it replaces a file or not, flushed by its writer or not.
TEST(TempFile, OnTheDiskBeforeItsNameAndItsFolderFlushedAfter) {
  for (const form& f : forms) {
    for (const bool flushed : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, flushed by its writer: {}", f.name, flushed));
      TempDir dir("qv-tempfile");
      const std::string target = (dir.path() / "job.json").string();
      for (const char* content : {"first", "second, replacing the first"}) {
        testing::FileCallTrace trace;
        Result<TempFile> file = f.make(dir.path().string(), ".quorvanta-", ".tmp");
        ASSERT_TRUE(file.ok()) << file.error().Message();
        ASSERT_TRUE(file->Write(bytes(content)).ok());
        if (flushed) {
          ASSERT_TRUE(file->Sync().ok());
        }
        ASSERT_TRUE(file->Commit(target).ok());
        ASSERT_TRUE(file->Close().ok());
        ASSERT_FALSE(trace.Named().empty());
        EXPECT_EQ(trace.Named().back(), target);
        EXPECT_EQ(trace.Problems(), std::vector<std::string>{});
        EXPECT_EQ(ReadFile(target), content);
      }
    }
  }
  TempDir dir("qv-tempfile");
  const fs::path config = dir.path() / "config.json";
  for (const char* content : {"{}", "{\"a\": 1}"}) {
    testing::FileCallTrace trace;
    ASSERT_TRUE(WriteFileAtomic(config, content, 0600).ok());
    EXPECT_EQ(trace.Named(), std::vector<std::string>{config.string()});
    EXPECT_EQ(trace.Problems(), std::vector<std::string>{});
  }
}

// A named file (where the file system makes no unnamed ones) is locked by its writer: a killed
// writer leaves it, and the clean-up removes it then, but never the file of a live writer, nor
// any name of another form.
TEST(TempFile, AKilledNamedWriterLeavesItsFileToTheCleanUp) {
  TempDir dir("qv-tempfile");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  runningProcesses running;
  const pid_t child = running.Add(::fork());
  ASSERT_GE(child, 0);
  if (child == 0) {
    Result<TempFile> file = TempFile::CreateNamed(dir.path().string(), ".quorvanta-", ".png");
    if (!file.ok() || !file->Write(bytes(std::string(100000, 'x'))).ok()) {
      ::_exit(1);
    }
    (void)::write(ready[1], "w", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  const std::vector<std::string> written = FileNames(dir.path());
  ASSERT_EQ(written.size(), 1u);

  // Names of other forms, and what is not a file.
  const std::vector<std::string> others = {".quorvanta-123.txt", ".quorvanta-12a.png",
                                           ".quorvanta-.png",    "quorvanta-1.png",
                                           ".quorvanta-1.png.x", ".quorvanta-1x.tmp"};
  for (const std::string& name : others) {
    testing::WriteFile(dir.path() / name, "not ours");
  }
  fs::create_directories(dir.path() / ".quorvanta-7.tmp");
  fs::create_symlink(dir.path() / ".quorvanta-123.txt", dir.path() / ".quorvanta-8.png");
  // One of the form whose writer is gone (letter case of its ending aside).
  testing::WriteFile(dir.path() / ".quorvanta-9.PNG", "left by a killed writer");
  const std::vector<std::string> kept = FileNames(dir.path());

  const std::string_view suffixes[] = {".tmp", ".png"};
  CapturingLogger log;
  EXPECT_EQ(RemoveAbandonedTempFiles(dir.path().string(), ".quorvanta-", suffixes, &log), 1);
  std::vector<std::string> left = kept;
  left.erase(std::find(left.begin(), left.end(), ".quorvanta-9.PNG"));
  EXPECT_EQ(FileNames(dir.path()), left);

  running.End(child);
  EXPECT_EQ(RemoveAbandonedTempFiles(dir.path().string(), ".quorvanta-", suffixes, &log), 1);
  left.erase(std::find(left.begin(), left.end(), written[0]));
  EXPECT_EQ(FileNames(dir.path()), left);
  EXPECT_EQ(log.lines, std::vector<std::string>{});

  EXPECT_EQ(RemoveAbandonedTempFiles((dir.path() / "gone").string(), ".quorvanta-", suffixes, &log),
            0);
  EXPECT_EQ(log.lines, std::vector<std::string>{fmt::format(
                           "remove abandoned temporary files: open {}: no such file or directory",
                           (dir.path() / "gone").string())});
}

// A writer that replaces a file holds the file under a hidden name for a moment, between its
// link and its rename; stopped there, it keeps that name locked, and killed there, it leaves it
// to the clean-up. The target keeps its old content.
int replacing = -1;  // where the stopped writer tells that it is there
int stopBeforeRename(const char*, const char*) {
  (void)::write(replacing, "r", 1);
  ::pause();
  return -1;
}

TEST(TempFile, AWriterKilledWhileItReplacesAFileLeavesItToTheCleanUp) {
  TempDir dir("qv-tempfile");
  const std::string target = (dir.path() / "job.json").string();
  testing::WriteFile(target, "old");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  runningProcesses running;
  const pid_t child = running.Add(::fork());
  ASSERT_GE(child, 0);
  if (child == 0) {
    replacing = ready[1];
    static const FileCalls stopping = {::write, ::fsync, ::linkat, &stopBeforeRename};
    SetFileCalls(&stopping);
    Result<TempFile> file = TempFile::Create(dir.path().string(), ".quorvanta-", ".tmp");
    if (!file.ok() || file->Named() || !file->Write(bytes("new")).ok()) {
      ::_exit(1);
    }
    (void)file->Commit(target);
    ::_exit(1);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  const std::vector<std::string> names = FileNames(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].rfind(".quorvanta-", 0), 0u);
  EXPECT_EQ(ReadFile(dir.path() / names[0]), "new");
  const std::string_view suffixes[] = {".tmp"};
  EXPECT_EQ(RemoveAbandonedTempFiles(dir.path().string(), ".quorvanta-", suffixes, nullptr), 0);
  running.End(child);
  EXPECT_EQ(RemoveAbandonedTempFiles(dir.path().string(), ".quorvanta-", suffixes, nullptr), 1);
  EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"job.json"});
  EXPECT_EQ(ReadFile(target), "old");
}

// Points the system's temporary folder at a private one for the test's life.
class privateTempFolder {
 public:
  privateTempFolder() : dir_("qv-owned-tmp") {
    const char* old = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    old_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  }
  ~privateTempFolder() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
      ::unsetenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    }
  }
  privateTempFolder(const privateTempFolder&) = delete;
  privateTempFolder& operator=(const privateTempFolder&) = delete;
  [[nodiscard]] const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

// A child process that makes a folder of its own with the prefix, tells its path, and then runs
// `then` (which may start processes of its own, whose ids it tells too): it waits to be killed
// unless `then` ends it, as a killed process would, without removing the folder.
struct ownerChild {
  pid_t Pid = 0;
  std::string Folder;
  std::vector<pid_t> Others;  // the ids `then` told
};

ownerChild owner(std::string_view prefix, const std::function<void(int tell)>& then) {
  int pipeFds[2];
  EXPECT_EQ(::pipe(pipeFds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    Result<OwnedTempFolder> folder = OwnedTempFolder::Make(prefix);
    if (!folder.ok()) {
      ::_exit(1);
    }
    const std::string line = folder->Path() + "\n";
    (void)::write(pipeFds[1], line.data(), line.size());
    then(pipeFds[1]);
    ::close(pipeFds[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string told;
  char c = 0;
  while (::read(pipeFds[0], &c, 1) == 1) {  // until the child (and its children) closed it
    told.push_back(c);
  }
  ::close(pipeFds[0]);
  ownerChild child{pid, {}, {}};
  std::istringstream lines(told);
  std::getline(lines, child.Folder);
  for (std::string line; std::getline(lines, line);) {
    child.Others.push_back(static_cast<pid_t>(std::stol(line)));
  }
  return child;
}

// Ends the calling child process as a kill would: nothing of it is cleaned up.
void dies(int tell) {
  ::close(tell);
  ::_exit(0);
}
void lives(int) {}

void tell(int fd, pid_t pid) {
  const std::string line = fmt::format("{}\n", pid);
  (void)::write(fd, line.data(), line.size());
}

const std::string_view kPrefixes[] = {"quorvanta-render-", "quorvanta-encode-"};

TEST(OwnedTempFolders, TheirNamesAndLocks) {
  const privateTempFolder tmp;
  std::string path;
  {
    Result<OwnedTempFolder> mine = OwnedTempFolder::Make("quorvanta-encode-");
    ASSERT_TRUE(mine.ok()) << mine.error().Message();
    path = mine->Path();
    const ProcessMark self = ProcessMark::Self();
    EXPECT_NE(self.Start, 0u);
    EXPECT_EQ(fs::path(path).parent_path(), tmp.path());
    const std::string name = fs::path(path).filename().string();
    const std::string front = fmt::format("quorvanta-encode-{}-{}-", self.Pid, self.Start);
    EXPECT_EQ(name.rfind(front, 0), 0u) << name;
    EXPECT_EQ(name.size(), front.size() + 6) << name;
    EXPECT_EQ(FileNames(path), std::vector<std::string>{std::string(kOwnerLockName)});
    // This process's own folder is locked against its own clean-up too.
    EXPECT_EQ(RemoveAbandonedTempFolders(kPrefixes, nullptr), 0);
    EXPECT_TRUE(fs::exists(path));
    OwnedTempFolder moved = std::move(mine).value();
    EXPECT_EQ(moved.Path(), path);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(FileNames(tmp.path()).empty());
}

// Only the folders whose lock no process holds go: not those of live owners, whatever their
// process ids say, nor those of ended owners whose lock a live child still holds.
TEST(OwnedTempFolders, OnlyThoseOfEndedProcessesAreRemoved) {
  const privateTempFolder tmp;
  CapturingLogger log;
  runningProcesses running;
  const ownerChild live = owner("quorvanta-render-", lives);
  running.Add(live.Pid);
  const ownerChild gone = owner("quorvanta-render-", dies);
  // A child that forks (without a new program) holds the lock on after its parent ended.
  const ownerChild heldByChild = owner("quorvanta-encode-", [](int fd) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fd);
      ::pause();
      ::_exit(0);
    }
    tell(fd, child);
    dies(fd);
  });
  // A program it starts does not: its descriptor is not inherited.
  const ownerChild started = owner("quorvanta-encode-", [](int fd) {
    int execed[2];  // closed by the start of the program
    if (::pipe2(execed, O_CLOEXEC) != 0) {
      ::_exit(1);
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fd);
      ::execl("/bin/sleep", "sleep", "600", nullptr);
      ::_exit(127);
    }
    ::close(execed[1]);
    char c = 0;
    (void)::read(execed[0], &c, 1);
    tell(fd, child);
    dies(fd);
  });
  for (const ownerChild* c : {&live, &gone, &heldByChild, &started}) {
    ASSERT_FALSE(c->Folder.empty());
    ASSERT_TRUE(fs::exists(c->Folder)) << c->Folder;
    testing::WriteFile(fs::path(c->Folder) / "rendered.png", "half");
  }
  int status = 0;
  for (const ownerChild* c : {&gone, &heldByChild, &started}) {
    ASSERT_EQ(::waitpid(c->Pid, &status, 0), c->Pid);
  }
  ASSERT_EQ(heldByChild.Others.size(), 1u);
  ASSERT_EQ(started.Others.size(), 1u);
  running.Add(heldByChild.Others[0]);
  running.Add(started.Others[0]);

  // The owner's id says nothing: a live owner's folder renamed to the id of no process here (as
  // a process of another PID namespace names it) stays; an ended owner's folder renamed to the
  // id of a live process with another start time (the id given again) goes.
  const std::optional<ProcessMark> liveMark = ProcessMark::Of(live.Pid);
  ASSERT_TRUE(liveMark.has_value());
  const fs::path elsewhere = tmp.path() / fmt::format("quorvanta-render-{}-1-Ab3dE6", INT32_MAX);
  fs::rename(live.Folder, elsewhere);
  const fs::path reused =
      tmp.path() / fmt::format("quorvanta-render-{}-{}-cC0001", live.Pid, liveMark->Start + 1);
  fs::rename(gone.Folder, reused);

  EXPECT_EQ(RemoveAbandonedTempFolders(kPrefixes, &log), 2);
  EXPECT_TRUE(fs::exists(elsewhere / "rendered.png"));
  EXPECT_FALSE(fs::exists(reused));
  EXPECT_TRUE(fs::exists(heldByChild.Folder));
  EXPECT_FALSE(fs::exists(started.Folder));
  EXPECT_EQ(log.lines, std::vector<std::string>{});

  running.End(heldByChild.Others[0]);
  running.End(started.Others[0]);
  running.End(live.Pid);
  EXPECT_EQ(RemoveAbandonedTempFolders(kPrefixes, &log), 2);
  EXPECT_TRUE(FileNames(tmp.path()).empty()) << FileNames(tmp.path()).front();
}

// Only names of exactly the form of an owned folder are taken, and only folders with a lock file.
TEST(OwnedTempFolders, OtherNamesAndFoldersWithoutALockStay) {
  const privateTempFolder tmp;
  const ownerChild gone = owner("quorvanta-encode-", dies);
  int status = 0;
  ASSERT_EQ(::waitpid(gone.Pid, &status, 0), gone.Pid);
  // Copies of the ended owner's folder under other names, each with its (free) lock file.
  const std::vector<std::string> others = {
      "quorvanta-encode-1-1-my-notes", "quorvanta-encode-1-1-abcdefg",
      "quorvanta-encode-1-1-abcde",    "quorvanta-encode-x-1-abcdef",
      "quorvanta-encode-1-abcdef",     "quorvanta-encode-1--abcdef",
      "quorvanta-other-1-1-abcdef",    "quorvanta-encode-1-1-abc.ef",
      "Quorvanta-encode-1-1-abcdef"};
  for (const std::string& name : others) {
    fs::copy(gone.Folder, tmp.path() / name, fs::copy_options::recursive);
  }
  // Of our form: without a lock file (made before folders had one, or by a process killed
  // before it named its lock file), as a file, as a link.
  const fs::path older = tmp.path() / "quorvanta-render-1-1-aaaaaa";
  fs::create_directories(older / "inner");
  const fs::path unnamed = tmp.path() / "quorvanta-render-1-1-bbbbbb";
  fs::create_directories(unnamed);
  testing::WriteFile(unnamed / ".owner.lock-new", "");
  testing::WriteFile(tmp.path() / "quorvanta-render-1-1-ffffff", "a file, not a folder of ours");
  fs::create_directory_symlink(gone.Folder, tmp.path() / "quorvanta-render-1-1-llllll");
  // A lock file that is a link to one that can be taken.
  const fs::path linked = tmp.path() / "quorvanta-render-1-1-kkkkkk";
  fs::create_directories(linked);
  fs::create_symlink(fs::path(gone.Folder) / kOwnerLockName, linked / kOwnerLockName);

  std::vector<std::string> left = FileNames(tmp.path());
  left.erase(std::find(left.begin(), left.end(), fs::path(gone.Folder).filename().string()));
  EXPECT_EQ(RemoveAbandonedTempFolders(kPrefixes, nullptr), 1);
  EXPECT_EQ(FileNames(tmp.path()), left);
}

// A folder of the form whose lock file cannot be opened: a socket in its place.
void unopenableLock(const fs::path& folder) {
  fs::create_directories(folder);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (folder / kOwnerLockName).string();
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(sock);
}

// What the scan cannot look at is logged, and the rest of the scan goes on; a temporary folder
// that cannot be read is logged too.
TEST(OwnedTempFolders, ScanErrorsAreLoggedAndEndNothing) {
  const privateTempFolder tmp;
  const fs::path unopenable = tmp.path() / "quorvanta-encode-1-1-aaaaaa";
  ASSERT_NO_FATAL_FAILURE(unopenableLock(unopenable));
  const ownerChild gone = owner("quorvanta-render-", dies);
  int status = 0;
  ASSERT_EQ(::waitpid(gone.Pid, &status, 0), gone.Pid);
  CapturingLogger log;
  EXPECT_EQ(RemoveAbandonedTempFolders(kPrefixes, &log), 1);
  EXPECT_EQ(log.lines, std::vector<std::string>{fmt::format(
                           "remove abandoned temporary folders: open {}: no such device or address",
                           (unopenable / kOwnerLockName).string())});
  EXPECT_EQ(FileNames(tmp.path()), std::vector<std::string>{unopenable.filename().string()});

  // No descriptor left to open the temporary folder with.
  log.lines.clear();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit none = old;
  none.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  const int removed = RemoveAbandonedTempFolders(kPrefixes, &log);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(log.lines, std::vector<std::string>{fmt::format(
                           "remove abandoned temporary folders: open {}: too many open files",
                           tmp.path().string())});
}

}  // namespace
}  // namespace quorvanta::base
