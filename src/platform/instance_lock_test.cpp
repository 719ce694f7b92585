/*
 * Checks the lock and its folder against the real file system. The fixture points XDG_RUNTIME_DIR
 * at a temporary folder before each test, so the lock files land there; the fallback test unsets
 * the variable again and therefore works on the user's real folder under /tmp. Refusals are
 * compared by error kind or by the whole message.
 */
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/testing/files.h"

namespace quorvanta::platform {
namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  }
  base::testing::TempDir tmp_{"qv-lock"};
  // Initialized from tmp_, so it must stay declared after it.
  std::string dir_ = tmp_.path().string();
};

TEST_F(InstanceLockTest, SecondHolderIsRefusedUntilTheFirstCloses) {
  auto first = InstanceLock::Acquire("QuorvantaPortable-abc");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ((*first)->Path(), dir_ + "/QuorvantaPortable-abc.lock");
  // A flock belongs to the open file, not to the process, so a second open in the same process is
  // refused just as another instance would be.
  auto second = InstanceLock::Acquire("QuorvantaPortable-abc");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(kLockHeld));
  EXPECT_TRUE(InstanceLock::Acquire("QuorvantaPortable-other").ok());

  EXPECT_TRUE((*first)->Close().ok());
  EXPECT_TRUE((*first)->Close().ok());
  EXPECT_TRUE(InstanceLock::Acquire("QuorvantaPortable-abc").ok());
}

TEST_F(InstanceLockTest, WithoutRuntimeFolderUsesPrivateTmpFolder) {
  unsetenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe)
  auto dir = LockDirectory();
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  EXPECT_EQ(*dir, "/tmp/quorvanta-" + std::to_string(geteuid()));
  struct stat st {};
  ASSERT_EQ(lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(InstanceLockTest, PrivateDirectoryChecks) {
  const std::string made = dir_ + "/made";
  ASSERT_TRUE(EnsurePrivateDirectory(made).ok());
  struct stat st {};
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string open = dir_ + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  // chmod sets the mode exactly, while mkdir's is cut by the umask; 0755 & 077 leaves 055, which
  // is refused.
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  const std::string link = dir_ + "/link";
  // The link leads to a folder that passes on its own, so the refusal shows that links are not
  // followed.
  fs::create_directory_symlink(made, link);
  const std::string file = dir_ + "/file";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }

  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {open, "\"" + open + "\" is accessible to other users"},
      {link, "\"" + link + "\" is not a directory"},
      {file, "\"" + file + "\" is not a directory"},
  };
  for (const auto& c : cases) {
    const base::Status st2 = EnsurePrivateDirectory(c.path);
    ASSERT_FALSE(st2.ok()) << c.path;
    EXPECT_EQ(st2.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace quorvanta::platform
