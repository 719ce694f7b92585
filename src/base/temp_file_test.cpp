#include "base/temp_file.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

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

// A child that runs until it is killed, and one that has ended.
pid_t sleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return pid;
}

ProcessMark ended() {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[1]);
    char c = 0;
    (void)::read(ready[0], &c, 1);
    ::_exit(0);
  }
  const std::optional<ProcessMark> mark = ProcessMark::Of(pid);
  ::close(ready[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(mark.has_value());
  EXPECT_FALSE(ProcessMark::Of(pid).has_value());
  return mark.value_or(ProcessMark{pid, 1});
}

TEST(OwnedTempFolders, OnlyThoseOfEndedProcessesAreRemoved) {
  const privateTempFolder tmp;
  Result<std::string> mine = MakeOwnedTempFolder("quorvanta-encode-");
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  const ProcessMark self = ProcessMark::Self();
  EXPECT_NE(self.Start, 0u);
  EXPECT_EQ(fs::path(*mine).parent_path(), tmp.path());
  EXPECT_EQ(fs::path(*mine).filename().string().rfind(
                fmt::format("quorvanta-encode-{}-{}-", self.Pid, self.Start), 0),
            0u)
      << *mine;

  const pid_t live = sleeper();
  const std::optional<ProcessMark> liveMark = ProcessMark::Of(live);
  ASSERT_TRUE(liveMark.has_value());
  const ProcessMark gone = ended();
  auto folder = [&](const std::string& name) {
    fs::create_directories(tmp.path() / name / "inner");
    testing::WriteFile(tmp.path() / name / "inner" / "rendered.png", "half");
  };
  const std::string liveName = fmt::format("quorvanta-render-{}-{}-aaaaaa", live, liveMark->Start);
  const std::string goneName = fmt::format("quorvanta-render-{}-{}-bbbbbb", gone.Pid, gone.Start);
  // The id of a live process with another start time: the owner was before it.
  const std::string reusedName =
      fmt::format("quorvanta-encode-{}-{}-cccccc", live, liveMark->Start + 1);
  const std::string otherPrefix = fmt::format("quorvanta-other-{}-{}-dddddd", gone.Pid, gone.Start);
  folder(liveName);
  folder(goneName);
  folder(reusedName);
  folder(otherPrefix);
  folder("quorvanta-encode-Xy12ab");  // no owner to tell
  const std::string goneFile = fmt::format("quorvanta-render-{}-{}-file", gone.Pid, gone.Start);
  testing::WriteFile(tmp.path() / goneFile, "a file, not a folder of ours");
  const std::string goneLink = fmt::format("quorvanta-render-{}-{}-link", gone.Pid, gone.Start);
  fs::create_directory_symlink(tmp.path() / otherPrefix, tmp.path() / goneLink);

  const std::string_view prefixes[] = {"quorvanta-render-", "quorvanta-encode-"};
  EXPECT_EQ(RemoveAbandonedTempFolders(prefixes), 2);
  std::vector<std::string> left = {fs::path(*mine).filename().string(), liveName, otherPrefix,
                                   "quorvanta-encode-Xy12ab",           goneFile, goneLink};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(FileNames(tmp.path()), left);
  EXPECT_TRUE(fs::exists(tmp.path() / liveName / "inner" / "rendered.png"));

  ::kill(live, SIGKILL);
  int status = 0;
  ::waitpid(live, &status, 0);
  EXPECT_EQ(RemoveAbandonedTempFolders(prefixes), 1);
  EXPECT_FALSE(fs::exists(tmp.path() / liveName));
  EXPECT_TRUE(fs::exists(*mine));
}

}  // namespace
}  // namespace quorvanta::base
