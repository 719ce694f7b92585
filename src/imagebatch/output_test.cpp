#include "imagebatch/output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/temp_file.h"
#include "base/testing/file_calls.h"
#include "base/testing/files.h"
#include "imagebatch/files.h"

namespace quorvanta::imagebatch {
namespace {

namespace fs = std::filesystem;
using base::testing::FileNames;
using base::testing::ReadFile;
using base::testing::TempDir;
using base::testing::WriteFile;

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::chrono::system_clock::time_point localTime(int year, int month, int day, int h, int m, int s) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

TEST(Output, RunFoldersNeverRepeat) {
  TempDir app("qv-output");
  const auto start = localTime(2025, 3, 7, 14, 5, 9);
  base::Result<outputLayout> first = createOutputLayout(app.path().string(), start, false);
  base::Result<outputLayout> second = createOutputLayout(app.path().string(), start, true);
  base::Result<outputLayout> third = createOutputLayout(app.path().string(), start, false);
  ASSERT_TRUE(first.ok() && second.ok() && third.ok());
  const fs::path out = app.path() / "_output";
  EXPECT_EQ(first->Root, (out / "2025-03-07_14-05-09").string());
  EXPECT_EQ(second->Root, (out / "2025-03-07_14-05-09_2").string());
  EXPECT_EQ(third->Root, (out / "2025-03-07_14-05-09_3").string());
  EXPECT_EQ(first->Images, first->Root + "/images");
  EXPECT_EQ(first->Translated, first->Root + "/translated");
  EXPECT_EQ(first->OCR, first->Root + "/ocr");
  EXPECT_EQ(first->Translations, first->Root + "/translations");
  EXPECT_EQ(first->Debug, first->Root + "/debug");
  EXPECT_EQ(FileNames(first->Root),
            (std::vector<std::string>{"images", "ocr", "translated", "translations"}));
  EXPECT_EQ(FileNames(second->Root),
            (std::vector<std::string>{"debug", "images", "ocr", "translated", "translations"}));
}

TEST(Output, LayoutErrors) {
  TempDir app("qv-output");
  WriteFile(app.path() / "_output", "a file in the way");
  base::Result<outputLayout> blocked =
      createOutputLayout(app.path().string(), std::chrono::system_clock::now(), false);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().Message(),
            "Не удалось создать каталог результатов рядом с приложением. Проверьте права записи");
}

TEST(Output, UniqueNames) {
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"/a/x.png", "/b/X.PNG", "/c/x_2.png"}, {"x.png", "X_2.PNG", "x_2_2.png"}},
      {{"a/scan", "b/scan", "c/scan"}, {"scan", "scan_2", "scan_3"}},
      {{"a/p.1.jpg", "b/P.1.JPG", "c\\p.1.jpg"}, {"p.1.jpg", "P.1_2.JPG", "p.1_3.jpg"}},
      {{"/a/Ä.png", "/b/ä.png"}, {"Ä.png", "ä_2.png"}},
  };
  for (const auto& [paths, names] : cases) {
    EXPECT_EQ(uniqueOutputNames(paths), names);
  }
}

// The names of the written files are the names the documents show: bytes that are not UTF-8
// become U+FFFD before the names are made unique, and a name that the replacement makes too
// long is cut before its extension, between characters.
TEST(Output, NamesAreWrittenAsShown) {
  const std::string e9(1, '\xe9');
  const std::string e8(1, '\xe8');
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"/a/caf" + e9 + ".png"}, {"caf\uFFFD.png"}},
      {{"/a/caf" + e9 + ".png", "/b/caf" + e8 + ".png", "/c/caf\uFFFD.png"},
       {"caf\uFFFD.png", "caf\uFFFD_2.png", "caf\uFFFD_3.png"}},
      {{"/a/" + std::string(16, 'x') + ".png"}, {std::string(16, 'x') + ".png"}},
      {{"/a/" + std::string(20, 'x') + ".png"}, {std::string(16, 'x') + ".png"}},
      {{"/a/" + std::string(5, 'x') + std::string(5, '\xff') + ".png"},
       {"xxxxx\uFFFD\uFFFD\uFFFD.png"}},  // 5 + 3 * 3 + 4 bytes of at most 20
      {{"/a/" + std::string(16, 'x') + ".png", "/b/" + std::string(16, 'x') + ".png"},
       {std::string(16, 'x') + ".png", std::string(14, 'x') + "_2.png"}},
  };
  for (const auto& [paths, names] : cases) {
    EXPECT_EQ(uniqueOutputNames(paths, 20), names);
  }
}

// Side files take the stem of their picture's output name; stems that coincide (scan.png and
// scan.jpg) are made unique in the same way, and a stem that would make a side file's name too
// long is cut, keeping it unique.
TEST(Output, SideFileStems) {
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"a.png", "b.png"}, {"a", "b"}},
      {{"scan.png", "scan.jpg", "Scan.webp"}, {"scan", "scan_2", "Scan_3"}},
      {{"scan.png", "scan.jpg", "scan_2.png"}, {"scan", "scan_2", "scan_2_2"}},
      {{"p.1.jpg", "p.1.png"}, {"p.1", "p.1_2"}},
      {{"plain", "plain.png"}, {"plain", "plain_2"}},
      {{std::string(12, 'y') + ".png", std::string(12, 'y') + ".jpg"},
       {std::string(10, 'y'), std::string(8, 'y') + "_2"}},
      {{"\u65e5\u65e5\u65e5\u65e5.png"}, {"\u65e5\u65e5\u65e5"}},  // 12 bytes, cut to 9
  };
  for (const auto& [names, stems] : cases) {
    EXPECT_EQ(sideFileStems(names, 10), stems);
  }
}

TEST(Output, JSONIsWrittenWholeOrNotAtAll) {
  TempDir dir("qv-output");
  const std::string target = (dir.path() / "job.json").string();
  base::Json doc = base::Json::object();
  doc["schemaVersion"] = 1;
  doc["text"] = "a<b>&c";
  doc["list"] = base::Json::array();
  doc["size"] = 7.0;
  ASSERT_TRUE(atomicWriteJSON(target, doc).ok());
  EXPECT_EQ(
      ReadFile(target),
      "{\n  \"schemaVersion\": 1,\n  \"text\": \"a<b>&c\",\n  \"list\": [],\n  \"size\": 7\n}\n");

  base::Json bad = doc;
  bad["nested"] = base::Json::array({1.5, std::nan("")});
  base::Status failed = atomicWriteJSON(target, bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "encode JSON: json: unsupported value: NaN");
  EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"job.json"});
  EXPECT_EQ(ReadFile(target).substr(0, 20), "{\n  \"schemaVersion\":");

  base::Status noFolder = atomicWriteJSON((dir.path() / "gone" / "x.json").string(), doc);
  ASSERT_FALSE(noFolder.ok());
  EXPECT_EQ(noFolder.error().Message(), "create temporary JSON: no such file or directory");
  EXPECT_EQ(safeMessage(noFolder.error()), noFolder.error().Message());
}

TEST(Output, BytesWrites) {
  TempDir dir("qv-output");
  const std::string target = (dir.path() / "x.png").string();
  std::string big(100 * 1024 + 17, 'q');
  ASSERT_TRUE(atomicWriteBytes(target, bytes(big)).ok());
  EXPECT_EQ(ReadFile(target), big);
  ASSERT_TRUE(atomicWriteBytesContext(base::Context::Background(), target, bytes("")).ok());
  EXPECT_EQ(ReadFile(target), "");

  // A cancelled write keeps the old file and leaves no temporary file.
  ASSERT_TRUE(atomicWriteBytes(target, bytes("old")).ok());
  base::Context cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled.Cancel();
  base::Status stopped = atomicWriteBytesContext(cancelled, target, bytes(big));
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().Is(base::kCancelled));
  EXPECT_EQ(stopped.error().Message(), "write file: context canceled");
  EXPECT_EQ(ReadFile(target), "old");

  // A folder in the target's place: the rename fails and the message holds no path.
  fs::create_directories(dir.path() / "taken" / "inner");
  base::Status blocked = atomicWriteBytes((dir.path() / "taken").string(), bytes("x"));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().Message(), "commit file: is a directory");
  EXPECT_EQ(FileNames(dir.path()), (std::vector<std::string>{"taken", "x.png"}));
}

// Documents and byte files are on the disk before they have their names, and their folders are
// flushed after, whether they replace a file or not.
TEST(Output, EveryFileIsOnTheDiskBeforeItsName) {
  TempDir dir("qv-output");
  const std::string json = (dir.path() / "job.json").string();
  const std::string copy = (dir.path() / "x.png").string();
  for (int round = 0; round < 2; ++round) {
    base::testing::FileCallTrace trace;
    ASSERT_TRUE(atomicWriteJSON(json, base::Json{{"round", round}}).ok());
    ASSERT_TRUE(atomicWriteBytes(copy, bytes("picture")).ok());
    ASSERT_TRUE(atomicWriteBytesContext(base::Context::Background(), copy, bytes("again")).ok());
    const std::vector<std::string> named = trace.Named();
    EXPECT_EQ(std::vector<std::string>(named.end() - 1, named.end()),
              std::vector<std::string>{copy});
    EXPECT_NE(std::find(named.begin(), named.end(), json), named.end());
    EXPECT_EQ(trace.Problems(), std::vector<std::string>{});
  }
}

// A hidden pending file that a killed writer left in a run folder (where the file system makes
// no unnamed files) goes with the next clean-up of the output tree; those of live writers, and
// every other file, stay.
TEST(Output, AbandonedPendingFilesGoWithTheNextCleanUp) {
  TempDir app("qv-output");
  base::Result<outputLayout> old =
      createOutputLayout(app.path().string(), std::chrono::system_clock::now(), true);
  ASSERT_TRUE(old.ok()) << old.error().Message();
  const std::string outputRoot = (app.path() / "_output").string();
  // A killed writer's file in each folder of the run, and a live writer's beside it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The writer is ended with the test whatever happens, so that it outlives no failed assertion.
  struct ender {
    pid_t pid = -1;
    void end() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
      }
    }
    ender() = default;
    ender(const ender&) = delete;
    ender& operator=(const ender&) = delete;
    ~ender() { end(); }
  } ending;
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer > 0) {
    ending.pid = writer;
  }
  if (writer == 0) {
    std::vector<base::TempFile> files;
    for (const std::string* dir :
         {&old->Root, &old->Images, &old->Translated, &old->OCR, &old->Translations, &old->Debug}) {
      for (const char* suffix : {".tmp", ".PNG"}) {
        base::Result<base::TempFile> file =
            base::TempFile::CreateNamed(*dir, pendingFilePrefix, suffix);
        if (!file.ok()) {
          ::_exit(1);
        }
        files.push_back(std::move(file).value());
      }
    }
    (void)::write(ready[1], "w", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  base::Result<base::TempFile> live =
      base::TempFile::CreateNamed(old->Translated, pendingFilePrefix, ".webp");
  ASSERT_TRUE(live.ok());
  WriteFile(fs::path(old->Translated) / ".quorvanta-12.txt", "not ours");
  WriteFile(fs::path(old->Translated) / "page.png", "a picture");
  fs::create_directories(fs::path(old->Translated) / "inner");
  WriteFile(fs::path(old->Translated) / "inner" / ".quorvanta-1.tmp", "not a folder of a job");
  const std::string outside = (app.path() / ".quorvanta-1.tmp").string();
  WriteFile(outside, "beside the output tree");

  EXPECT_EQ(removeAbandonedOutputFiles(outputRoot, nullptr), 0);  // the writer lives
  ending.end();
  EXPECT_EQ(removeAbandonedOutputFiles(outputRoot, nullptr), 12);
  for (const std::string* dir :
       {&old->Root, &old->Images, &old->OCR, &old->Translations, &old->Debug}) {
    std::vector<std::string> expected;
    if (*dir == old->Root) {
      expected = {"debug", "images", "ocr", "translated", "translations"};
    }
    EXPECT_EQ(FileNames(*dir), expected) << *dir;
  }
  std::vector<std::string> kept = {".quorvanta-12.txt", fs::path(live->Path()).filename(), "inner",
                                   "page.png"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(FileNames(old->Translated), kept);
  EXPECT_TRUE(fs::exists(fs::path(old->Translated) / "inner" / ".quorvanta-1.tmp"));
  EXPECT_TRUE(fs::exists(outside));
  // No output tree yet: nothing to do, and nothing to say.
  EXPECT_EQ(removeAbandonedOutputFiles((app.path() / "none").string(), nullptr), 0);
}

TEST(Output, RelativePaths) {
  EXPECT_EQ(relativeOutputPath("/app/_output/run", "/app/_output/run/debug/x.ocr.png"),
            "debug/x.ocr.png");
  EXPECT_EQ(relativeOutputPath("/app/_output/run", "/app/_output/run/ocr/page.ocr.json"),
            "ocr/page.ocr.json");
  EXPECT_EQ(relativeOutputPath("/app/_output/run", "relative/x.png"), "x.png");
}

}  // namespace
}  // namespace quorvanta::imagebatch
