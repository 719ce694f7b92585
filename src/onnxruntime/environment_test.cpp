/*
 * Runs the lease lifecycle against real library files, linked into temporary executable folders.
 * The environment is shared by the whole process, so each test has to end with none alive, or the
 * next Acquire would join it or be refused. QV_ONNXRUNTIME_LIBRARY serves the cases that succeed
 * and QV_FAKE_ORT_LIBRARY the version mismatch.
 */
#include "onnxruntime/environment.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "onnxruntime/api.h"

namespace quorvanta::onnxruntime {
namespace {
namespace fs = std::filesystem;

// An executable folder whose runtime/onnx/libonnxruntime.so links to `library`.
class ExecutableDir {
 public:
  // Process id and counter keep the folders of parallel runs and of one run apart. An empty
  // library leaves the folder without a file, for tests that put something else there.
  explicit ExecutableDir(const std::string& library) {
    root_ = fs::temp_directory_path() /
            ("qv-onnxruntime-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(root_ / "runtime" / "onnx");
    if (!library.empty()) {
      fs::create_symlink(library, root_ / "runtime" / "onnx" / "libonnxruntime.so");
    }
  }
  ~ExecutableDir() {
    std::error_code ec;
    // The error_code form does not throw on a file system error, as suits a destructor. Only the
    // link is removed, not the library it points to.
    fs::remove_all(root_, ec);
  }
  ExecutableDir(const ExecutableDir&) = delete;
  ExecutableDir& operator=(const ExecutableDir&) = delete;

  [[nodiscard]] std::string path() const { return root_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

TEST(EnvironmentTest, DLLPathJoinsRuntimeFolder) {
  EXPECT_EQ(DLLPath("/opt/app"), "/opt/app/runtime/onnx/libonnxruntime.so");
}

TEST(EnvironmentTest, LeasesShareOneEnvironmentAndTheLastReleaseDestroysIt) {
  ExecutableDir dir(QV_ONNXRUNTIME_LIBRARY);
  auto first = Acquire(dir.path());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = Acquire(dir.path());
  ASSERT_TRUE(second.ok()) << second.error().Message();
  OrtEnv* env = Env();
  ASSERT_NE(env, nullptr);

  // The count goes from 2 to 1 here; if the repeated close below counted as well, it would reach 0
  // and destroy the environment second still uses.
  EXPECT_TRUE(first->Close().ok());
  EXPECT_TRUE(first->Close().ok());  // a second close of one lease changes nothing
  EXPECT_TRUE(HasEnvironment());
  EXPECT_EQ(Env(), env);

  EXPECT_TRUE(second->Close().ok());
  EXPECT_FALSE(HasEnvironment());

  // Reaching zero also cleared the stored path, so the library can be loaded again.
  auto again = Acquire(dir.path());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE(HasEnvironment());
  EXPECT_TRUE(again->Close().ok());
  EXPECT_FALSE(HasEnvironment());
  EXPECT_TRUE(Lease().Close().ok());
}

TEST(EnvironmentTest, SameFolderWrittenDifferentlyIsTheSameLocation) {
  ExecutableDir dir(QV_ONNXRUNTIME_LIBRARY);
  auto lease = Acquire(dir.path());
  ASSERT_TRUE(lease.ok()) << lease.error().Message();
  fs::path parent = fs::path(dir.path()).parent_path();
  std::string name = fs::path(dir.path()).filename().string();
  // The relative spellings below only resolve from the parent folder.
  fs::current_path(parent);
  // Acquire appends the library's path to each spelling; made absolute and normalized, all five
  // give the stored path.
  for (const std::string& spelling :
       {dir.path() + "/", dir.path() + "/.", dir.path() + "/runtime/..", name, "./" + name}) {
    auto other = Acquire(spelling);
    ASSERT_TRUE(other.ok()) << spelling << ": " << other.error().Message();
    EXPECT_TRUE(other->Close().ok());
  }
  EXPECT_TRUE(HasEnvironment());

  // With /tmp as the temporary folder this gives a path below /TMP, a different folder where case
  // matters.
  std::string upper = dir.path();
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // The file has to exist there, because Acquire checks for it before it compares locations;
  // otherwise the error would be about a missing library.
  fs::create_directories(upper + "/runtime/onnx");
  fs::create_symlink(QV_ONNXRUNTIME_LIBRARY, upper + "/runtime/onnx/libonnxruntime.so");
  auto other_case = Acquire(upper);
  ASSERT_FALSE(other_case.ok());
  EXPECT_EQ(other_case.error().Message(),
            "ONNX Runtime already initialized from a different location");
  // This folder lies outside dir, whose destructor would not remove it.
  fs::remove_all(upper);

  EXPECT_TRUE(lease->Close().ok());
  EXPECT_FALSE(HasEnvironment());
}

TEST(EnvironmentTest, AnotherFolderIsRefusedWhileAnEnvironmentLives) {
  ExecutableDir first_dir(QV_ONNXRUNTIME_LIBRARY);
  // Both folders link to the same library, so the refusal shows that the path counts and not the
  // file behind it.
  ExecutableDir second_dir(QV_ONNXRUNTIME_LIBRARY);
  auto lease = Acquire(first_dir.path());
  ASSERT_TRUE(lease.ok()) << lease.error().Message();
  auto other = Acquire(second_dir.path());
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(), "ONNX Runtime already initialized from a different location");
  // The refused acquisition took no share: one close destroys the environment.
  EXPECT_TRUE(lease->Close().ok());
  EXPECT_FALSE(HasEnvironment());
}

TEST(EnvironmentTest, MissingLibraryOrFolderInItsPlace) {
  ExecutableDir empty("");
  std::string path = DLLPath(empty.path());
  auto missing = Acquire(empty.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "ONNX Runtime missing at \"" + path + "\": No such file or directory");

  // Creates a folder under the library's own file name, so the path exists but is not a regular
  // file.
  fs::create_directories(path);
  auto folder = Acquire(empty.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Message(),
            "ONNX Runtime missing at \"" + path + "\": path is not a regular file");
  EXPECT_FALSE(HasEnvironment());
}

TEST(EnvironmentTest, FileThatIsNoLibraryFailsInitialisation) {
  ExecutableDir dir("");
  std::string path = DLLPath(dir.path());
  { std::ofstream(path) << "not a library"; }
  auto lease = Acquire(dir.path());
  ASSERT_FALSE(lease.ok());
  // rfind with position 0 tests for a prefix; the rest is the loader's own message, which is not
  // fixed.
  EXPECT_EQ(lease.error().Message().rfind("initialize ONNX Runtime: load " + path + ": ", 0), 0u)
      << lease.error().Message();
  EXPECT_FALSE(HasEnvironment());
}

TEST(EnvironmentTest, OtherReleaseIsRefusedAndItsEnvironmentDestroyed) {
  // This library initializes without error and reports 1.25.1, so the refusal comes from the
  // version comparison, when an environment already exists.
  ExecutableDir fake(QV_FAKE_ORT_LIBRARY);
  auto lease = Acquire(fake.path());
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(lease.error().Message(),
            "ONNX Runtime version unsupported: got \"1.25.1\", expected 1.26.0");
  EXPECT_FALSE(HasEnvironment());

  // Nothing was recorded: another location starts from the beginning.
  ExecutableDir real(QV_ONNXRUNTIME_LIBRARY);
  auto good = Acquire(real.path());
  ASSERT_TRUE(good.ok()) << good.error().Message();
  EXPECT_TRUE(good->Close().ok());
}

TEST(EnvironmentTest, EnvironmentCreatedOutsideLeasesIsRefused) {
  ExecutableDir dir(QV_ONNXRUNTIME_LIBRARY);
  // A direct call leaves the lease count at 0, which leads Acquire to its check for a foreign
  // environment.
  auto version = InitializeEnvironment(DLLPath(dir.path()));
  ASSERT_TRUE(version.ok()) << version.error().Message();
  EXPECT_EQ(*version, "1.26.0");
  auto lease = Acquire(dir.path());
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(lease.error().Message(),
            "ONNX Runtime environment was initialized outside the shared lifecycle");
  // No lease owns this environment, so the test has to destroy it itself.
  EXPECT_TRUE(DestroyEnvironment().ok());
}

}  // namespace
}  // namespace quorvanta::onnxruntime
