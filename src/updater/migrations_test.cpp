// Start-up migrations against a temporary program folder and state folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/files.h"
#include "logger/testing/capture.h"
#include "updater/internal.h"
#include "updater/updater.h"

namespace quorvanta::updater {
namespace {

namespace fs = std::filesystem;
using base::testing::FileNames;
using base::testing::ReadFile;
using base::testing::TempDir;
using base::testing::WriteFile;

// A program folder holding what older versions left, beside files that must stay.
class MigrationsTest : public ::testing::Test {
 protected:
  // Two tests call this again inside their loops to put back files that an earlier case removed,
  // so every step has to work on folders that are already there. The captured log is not emptied
  // by that; its lines add up over the whole test.
  void SetUp() override {
    SetLogger(log_.logger());
    fs::create_directories(app_ / "bin/tesseract/tessdata");
    WriteFile(app_ / "bin/tesseract/tesseract", "old program");
    WriteFile(app_ / "bin/tesseract/tessdata/eng.traineddata", "old data");
    fs::create_directories(app_ / "bin/inpaint/legal");
    WriteFile(oldLibrary(), "old library");
    WriteFile(app_ / "bin/inpaint/legal/ONNX-Runtime-LICENSE.md", "license");
    WriteFile(app_ / "bin/inpaint/legal/ONNX-Runtime-ThirdPartyNotices.md", "notices");
    WriteFile(app_ / "bin/inpaint/lama.onnx", "kept model");
    WriteFile(app_ / "bin/inpaint/legal/LaMa-LICENSE.md", "kept license");
  }
  // The logger belongs to the whole package while log_ dies with the fixture, so it is detached
  // here before the members are destroyed.
  void TearDown() override { SetLogger({}); }

  [[nodiscard]] fs::path oldLibrary() const { return app_ / "bin/inpaint/libonnxruntime.so"; }
  [[nodiscard]] std::vector<std::string> kept() const {
    return {"bin/inpaint/lama.onnx", "bin/inpaint/legal/LaMa-LICENSE.md"};
  }
  // The legal folder is compared by its full listing, so this is true only if the two ONNX notices
  // are gone, the LaMa license is still there and nothing new has appeared.
  [[nodiscard]] bool oldFilesGone() const {
    return !fs::exists(app_ / "bin/tesseract") && !fs::exists(oldLibrary()) &&
           FileNames(app_ / "bin/inpaint/legal") == std::vector<std::string>{"LaMa-LICENSE.md"};
  }
  base::Status run() { return runMigrations(app_, state_, applicationMigrations()); }

  logger::testing::CapturedLog log_;
  // Must stay above app_ and state_: members are initialised in the order of their declaration,
  // and both paths are built from this one.
  TempDir dir_{"qv-migrations"};
  fs::path app_ = dir_.path() / "app";
  // Outside app_, and SetUp does not create its folders. A run therefore starts from "no version
  // stored" and has to make the folders itself.
  fs::path state_ = dir_.path() / "state/Quorvanta/migration.version";
};

TEST_F(MigrationsTest, RemovesWhatOlderVersionsLeftAndRecordsTheVersion) {
  ASSERT_TRUE(run().ok());
  EXPECT_TRUE(oldFilesGone());
  for (const auto& rel : kept()) {
    EXPECT_TRUE(fs::exists(app_ / rel)) << rel;
  }
  EXPECT_EQ(ReadFile(state_), "1");
  // The expected mode is 0644: the owner reads and writes, everybody else only reads. The mask
  // drops the set-id and sticky bits from the comparison.
  EXPECT_EQ(fs::status(state_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  // A full listing, so a temporary file left over from writing the version would show up here.
  EXPECT_EQ(FileNames(state_.parent_path()), std::vector<std::string>{"migration.version"});
  // The whole log in order. It fixes the sequence of a run: read the stored version, remove
  // folders, remove files in their listed order, report completion, and only then write the
  // version.
  const std::vector<std::string> want = {
      "INFO [Updater] Migration stored version: 0",
      "INFO [Updater] Migration 1 starting",
      "DEBUG [Updater] Migration removing directory: " + (app_ / "bin/tesseract").string(),
      "DEBUG [Updater] Migration removing file: " + oldLibrary().string(),
      "DEBUG [Updater] Migration removing file: " +
          (app_ / "bin/inpaint/legal/ONNX-Runtime-LICENSE.md").string(),
      "DEBUG [Updater] Migration removing file: " +
          (app_ / "bin/inpaint/legal/ONNX-Runtime-ThirdPartyNotices.md").string(),
      "INFO [Updater] Migration 1 completed successfully",
      "INFO [Updater] Migration version written successfully: file=" + state_.string() +
          " version=1",
  };
  EXPECT_EQ(log_.Lines(), want);

  // A folder that never had the old files migrates just as well.
  fs::remove_all(app_);
  fs::create_directories(app_);
  // Without this the stored "1" would make the second run skip the migration, and the check would
  // prove nothing about missing files.
  fs::remove(state_);
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(ReadFile(state_), "1");
}

TEST_F(MigrationsTest, TheStoredVersionDecidesWhatRuns) {
  struct Case {
    std::string stored;
    bool runs;
    std::string warning;  // empty: none
  };
  // White space around the number and a plus sign are accepted, so " 1\n" and "+1" both mean 1. A
  // version above the newest known one, such as 7, runs nothing and is kept. Text that is not a
  // whole number from 0 up counts as 0 and runs everything with a warning, while a plain "0" does
  // the same silently.
  const Case cases[] = {
      {"1", false, ""},
      {" 1\n", false, ""},
      {"+1", false, ""},
      {"7", false, ""},
      {"0", true, ""},
      {"abc", true, "value=\"abc\""},
      {"-2", true, "value=\"-2\""},
      {"1.0", true, "value=\"1.0\""},
      {"\n\n", true, "value=\"\""},
  };
  for (const auto& c : cases) {
    // Brings back the old files, which the previous case may have removed; otherwise
    // oldFilesGone() would be true for a case that runs nothing.
    SetUp();
    fs::create_directories(state_.parent_path());
    WriteFile(state_, c.stored);
    const std::vector<std::string> before = log_.Lines();
    ASSERT_TRUE(run().ok()) << c.stored;
    EXPECT_EQ(oldFilesGone(), c.runs) << c.stored;
    // Nothing new completed: the file is left as it was.
    EXPECT_EQ(ReadFile(state_), c.runs ? "1" : c.stored) << c.stored;
    // The warning quotes the value after trimming, which is why a file of two line breaks is
    // reported as value="".
    const std::string warning =
        "WARN [Updater] Invalid migration version; using version 0: file=" + state_.string() + " " +
        c.warning;
    EXPECT_EQ(log_.Has(warning), !c.warning.empty()) << c.stored;
  }
}

TEST_F(MigrationsTest, AFailedMigrationStopsAndRunsAgainAtTheNextStart) {
  // A library the program cannot remove: a folder with something inside in its place.
  fs::remove(oldLibrary());
  fs::create_directories(oldLibrary());
  WriteFile(oldLibrary() / "busy", "in use");

  base::Status st = run();
  ASSERT_FALSE(st.ok());
  // The same text is expected twice: behind "migration 1 failed: " in the returned error, and in
  // the log line for the failed migration.
  const std::string removeError = "remove file " + oldLibrary().string() + ": directory not empty";
  EXPECT_EQ(st.error().Message(), "migration 1 failed: " + removeError);
  EXPECT_FALSE(fs::exists(app_ / "bin/tesseract"));                             // folders go first
  EXPECT_TRUE(fs::exists(app_ / "bin/inpaint/legal/ONNX-Runtime-LICENSE.md"));  // untouched
  // Nothing is recorded after a failure, so the stored version still counts as 0 and migration 1
  // is due again as a whole.
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_TRUE(log_.Has("ERROR [Updater] Migration failed to remove file: path=" +
                       oldLibrary().string() + " error=directory not empty"));
  EXPECT_TRUE(log_.Has("ERROR [Updater] Migration 1 failed: " + removeError));

  fs::remove_all(oldLibrary());
  // The second run meets a half-done state: bin/tesseract went in the first run. It succeeds only
  // because a path that is already missing is no error.
  ASSERT_TRUE(run().ok());
  EXPECT_TRUE(oldFilesGone());
  EXPECT_EQ(ReadFile(state_), "1");
}

TEST_F(MigrationsTest, PathsThatWouldLeaveTheFolderAreRefused) {
  const fs::path outside = dir_.path() / "outside";
  WriteFile(outside, "not ours");
  // Three ways to be refused: leaving the folder ("bin/../../outside" comes down to "../outside"),
  // being absolute ("/etc"), and naming the program folder itself (".", "bin/.." and the empty
  // path), which would delete the whole program.
  const std::string paths[] = {"..", "../outside", "bin/../../outside", "/etc", ".", "bin/..", ""};
  for (const std::string& rel : paths) {
    // Each path is tried once as a folder and once as a file, since the two lists of a plan must
    // both be checked.
    for (bool asDirectory : {true, false}) {
      cleanupPlan plan;
      (asDirectory ? plan.directories : plan.files).push_back(rel);
      // With no state file the stored version is 0, so migration 1 is due in every round.
      fs::remove(state_);
      base::Status st = runMigrations(app_, state_, {{1, cleanupAction(plan)}});
      ASSERT_FALSE(st.ok()) << rel;
      EXPECT_EQ(st.error().Message(),
                "migration 1 failed: migration path must be local to the application "
                "directory: \"" +
                    rel + "\"");
      EXPECT_TRUE(fs::exists(outside));
      // For "." and "bin/.." this is the telling check: removing the program folder would take
      // this subfolder with it.
      EXPECT_TRUE(fs::exists(app_ / "bin/tesseract"));
      EXPECT_FALSE(fs::exists(state_));
    }
  }
  // Inside the folder, ".." may still be used.
  cleanupPlan plan{.directories = {"bin/inpaint/../tesseract"}, .files = {}};
  // The path comes down to "bin/tesseract", which lies inside the program folder, so only where a
  // path ends up counts, not whether it contains "..".
  ASSERT_TRUE(runMigrations(app_, state_, {{1, cleanupAction(plan)}}).ok());
  EXPECT_FALSE(fs::exists(app_ / "bin/tesseract"));
}

TEST_F(MigrationsTest, ABrokenTableIsRefusedBeforeAnythingRuns) {
  bool ran = false;
  // Shared by all the tables below; any call sets the flag, whichever table it came from.
  const migrationAction mark = [&](const fs::path&) {
    ran = true;
    return base::Ok();
  };
  struct Case {
    std::vector<migration> table;
    std::string error;
  };
  // The entry at index i must have version i + 1: in the first table index 1 holds 3 where 2 is
  // due. The first and third tables begin with a valid entry, so a runner that checked each entry
  // just before running it would set the flag.
  const Case cases[] = {
      {{{1, mark}, {3, mark}}, "migration at index 1 has version 3, want 2"},
      {{{0, mark}}, "migration at index 0 has version 0, want 1"},
      {{{1, mark}, {2, nullptr}}, "migration 2 has no action"},
  };
  for (const auto& c : cases) {
    base::Status st = runMigrations(app_, state_, c.table);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), c.error);
  }
  EXPECT_FALSE(ran);
  // A folder name of only white space counts as empty too.
  EXPECT_EQ(runMigrations(" ", state_, applicationMigrations()).error().Message(),
            "application directory is empty");
  EXPECT_EQ(runMigrations(app_, "", applicationMigrations()).error().Message(),
            "migration state file path is empty");
}

TEST_F(MigrationsTest, AnUnwritableStateFileIsReportedAndNothingIsLeftBehind) {
  struct Case {
    std::string name;
    std::function<void()> block;
    std::string writeError;
  };
  const fs::path folder = state_.parent_path();
  // In the first case a plain file stands where the state folder should be, so creating the folder
  // fails. In the second the folder exists but the state file's own name is taken by a folder, so
  // the failure comes later, when the finished temporary file is renamed over it.
  const Case cases[] = {
      {"file in place of the folder",
       [&] {
         fs::create_directories(folder.parent_path());
         WriteFile(folder, "");
       },
       "create migration state directory: mkdir " + folder.string() + ": not a directory"},
      {"folder in place of the file", [&] { fs::create_directories(state_ / "x"); },
       "write migration state file: rename " + state_.string() + ": is a directory"},
  };
  for (const auto& c : cases) {
    SetUp();
    // Clears the obstacle of the previous case before block() sets up the next one.
    fs::remove_all(dir_.path() / "state");
    c.block();
    // Migration 1 completes, migration 2 fails, and the version cannot be written.
    const std::vector<migration> table = {
        {1, applicationMigrations()[0].action},
        {2, [](const fs::path&) { return base::Status(base::Error("no space")); }},
    };
    base::Status st = runMigrations(app_, state_, table);
    ASSERT_FALSE(st.ok()) << c.name;
    // Both errors are returned, the migration's first, joined by a line break. The version to be
    // written is 1, the last one that completed, so progress is recorded even when a later
    // migration fails.
    EXPECT_EQ(st.error().Message(),
              "migration 2 failed: no space\nwrite migration version 1: " + c.writeError)
        << c.name;
    EXPECT_TRUE(log_.Has("ERROR [Updater] Failed to write migration version: file=" +
                         state_.string() + " version=1 error=" + c.writeError))
        << c.name;
    // No temporary file stays beside the state file.
    if (fs::is_directory(folder)) {
      // Only the second case gets here. The one name listed is the folder that blocks the rename.
      EXPECT_EQ(FileNames(folder), std::vector<std::string>{"migration.version"}) << c.name;
    }
    // Alone, the write error is the result.
    st = runMigrations(app_, state_, {table[0]});
    // Migration 1 ran a second time here, because its version was never stored, and found its
    // files already gone.
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "write migration version 1: " + c.writeError);
  }
}

// The state folder follows the XDG rules.
TEST(MigrationStateFileTest, FollowsTheStateFolderOfTheUser) {
  struct Case {
    const char* xdgStateHome;  // nullptr: unset
    const char* home;
    std::string want;  // empty: the error
  };
  // XDG_STATE_HOME counts only when it is an absolute path; unset, empty, blank and relative
  // values all fall back to .local/state under HOME. A blank HOME counts as unset, so the last
  // case has neither folder and fails.
  const Case cases[] = {
      {"/data/state", "/home/u", "/data/state/Quorvanta/migration.version"},
      {nullptr, "/home/u", "/home/u/.local/state/Quorvanta/migration.version"},
      {"", "/home/u", "/home/u/.local/state/Quorvanta/migration.version"},
      {"  ", "/home/u", "/home/u/.local/state/Quorvanta/migration.version"},
      // A relative folder is ignored: the state never lands in the working folder.
      {"state", "/home/u", "/home/u/.local/state/Quorvanta/migration.version"},
      {nullptr, nullptr, ""},
      {"relative", " ", ""},
  };
  for (const auto& c : cases) {
    // A null pointer has to go to unsetenv, since setenv needs a string, and an empty value is a
    // case of its own.
    auto set = [](const char* name, const char* value) {
      value != nullptr ? setenv(name, value, 1) : unsetenv(name);
    };
    set("XDG_STATE_HOME", c.xdgStateHome);
    set("HOME", c.home);
    base::Result<fs::path> path = migrationStateFile();
    if (c.want.empty()) {
      ASSERT_FALSE(path.ok());
      EXPECT_EQ(path.error().Message(), "HOME environment variable is not set");
    } else {
      ASSERT_TRUE(path.ok()) << path.error().Message();
      EXPECT_EQ(path->string(), c.want);
    }
  }
}

// The operation start-up calls, on the test program's own folder (which holds none of the old
// files) with the state in a temporary folder.
TEST(RunMigrationsTest, UsesTheProgramFolderAndTheStateFolder) {
  logger::testing::CapturedLog log;
  SetLogger(log.logger());
  TempDir dir("qv-state");
  // Set before the run so that the version lands in the temporary folder and not in the state
  // folder of the user running the tests.
  setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
  ASSERT_TRUE(RunMigrations().ok());
  EXPECT_EQ(ReadFile(dir.path() / "Quorvanta/migration.version"), "1");
  EXPECT_TRUE(log.Has("INFO [Updater] Migration 1 completed successfully"));

  // Both variables have to go: with only the first one unset the path would fall back to HOME.
  unsetenv("XDG_STATE_HOME");
  unsetenv("HOME");
  base::Status st = RunMigrations();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "HOME environment variable is not set");
  EXPECT_TRUE(log.Has(
      "ERROR [Updater] Migration state path is unavailable: HOME environment variable is not set"));
  // There is no fixture here to do it, so the test detaches the package's logger before its local
  // log is destroyed.
  SetLogger({});
}

}  // namespace
}  // namespace quorvanta::updater
