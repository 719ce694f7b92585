/*
 * Compares the written reports with stored documents byte for byte, so key order, indentation and
 * omitted keys are all part of what is checked. A fixture pins the time zone, since the timestamps
 * are in local time, and skeleton supplies the common job that the tests extend. The last test
 * blocks the first of the two writes to check that the second does not happen.
 */
#include "imagebatch/report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/testing/files.h"

namespace quorvanta::imagebatch {
namespace {

namespace fs = std::filesystem;
using base::testing::FileNames;
using base::testing::ReadFile;
using base::testing::TempDir;

const fs::path kTestdata = fs::path(QV_IMAGEBATCH_TESTDATA);

// Local time is one hour east of UTC for the documents of these tests.
class Report : public ::testing::Test {
 protected:
  // In the TZ syntax the sign is reversed, so "QVT-1" lies one hour east of UTC. The call to tzset
  // makes the C library take up the new value.
  void SetUp() override {
    ::setenv("TZ", "QVT-1", 1);
    ::tzset();
  }
};

std::chrono::system_clock::time_point at(int64_t unixSeconds, int64_t nanos) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(unixSeconds) + std::chrono::nanoseconds(nanos)));
}

TEST_F(Report, Times) {
  // The moment is 13:05:09 in UTC, so the expected hour of 14 also proves that the zone was
  // applied. The three cases cover no fraction, a trimmed one and all nine digits.
  EXPECT_EQ(formatTime(at(1741352709, 0)), "2025-03-07T14:05:09+01:00");
  EXPECT_EQ(formatTime(at(1741352709, 500000000)), "2025-03-07T14:05:09.5+01:00");
  EXPECT_EQ(formatTime(at(1741352709, 123456789)), "2025-03-07T14:05:09.123456789+01:00");
}

JobReport skeleton() {
  JobReport r;
  r.ID = "batch-0123456789abcdef01234567";
  r.State = "preparing";
  r.StartedAt = at(1741352709, 250000000);
  r.Source = "auto";
  r.Target = "ru";
  // Filled by position: debug flag, minimum and maximum font size, line spacing, JPEG quality.
  // Reordering the fields of the struct would silently change the meaning.
  r.Configuration = {false, 7, 48, 1.15, 92};
  r.Selection = {"directory", "Scans", 2};
  r.Summary.Total = 2;
  return r;
}

TEST_F(Report, FreshJob) {
  TempDir dir("qv-report");
  ASSERT_TRUE(writeReports(dir.path().string(), skeleton(), {}).ok());
  // Spelled out here because it fixes the layout: two spaces of indentation, an empty list kept on
  // one line and a final newline.
  EXPECT_EQ(ReadFile(dir.path() / "errors.json"),
            "{\n  \"schemaVersion\": 1,\n  \"errors\": []\n}\n");
  EXPECT_EQ(ReadFile(dir.path() / "job.json"), ReadFile(kTestdata / "job-fresh.json"));
}

TEST_F(Report, FinishedJob) {
  JobReport r = skeleton();
  r.State = "completed_with_errors";
  r.CompletedAt = at(1741352712, 0);
  r.OCRBackend = "paddleocr";
  // By position: 2 in total, 2 processed, 1 translated, 1 rendered, 0 partial, 1 with warnings, 0
  // without text and 1 failed.
  r.Summary = {2, 2, 1, 1, 0, 1, 0, 1};
  // Stopped at validation, so most fields keep their defaults; this entry covers the keys that are
  // left out. The one after it covers the filled ones.
  JobFileReport failed;
  failed.SourceID = "selection-file-000001";
  failed.SourceFile = "a<b>.webp";
  failed.OutputName = "a<b>.webp";
  failed.Status = "failed";
  failed.ErrorStage = "validate";
  failed.DurationMillis = 3;
  JobFileReport drawn;
  drawn.SourceID = "selection-file-000002";
  drawn.SourceFile = "scan.png";
  drawn.OutputName = "scan.png";
  drawn.Status = "translated_with_warnings";
  drawn.OCRBackend = "paddleocr";
  drawn.OCRPath = "ocr/scan.ocr.json";
  drawn.TranslationPath = "translations/scan.translation.json";
  drawn.OutputFile = "translated/scan.png";
  drawn.TotalBlocks = 1;
  drawn.RenderedBlocks = 1;
  drawn.Warnings = base::Json::array({{{"blockId", "p1-b1-par1"}, {"code", "font_reduced"}}});
  // Given out of order on purpose of the check: the map sorts them to cleanup, encode, layout,
  // prepare, render.
  drawn.DurationsMillis = {
      {"render", 4}, {"prepare", 1}, {"encode", 5}, {"layout", 2}, {"cleanup", 3}};
  drawn.DurationMillis = 20;
  drawn.OCRDiagnostics.Backend = "paddleocr";
  drawn.OCRParagraphs = 1;
  drawn.OCRLines = 1;
  drawn.OCRWords = 2;
  drawn.TranslatedBlocks = 1;
  drawn.RenderableBlocks = 1;
  r.Files = {failed, drawn};
  const std::vector<BatchFileError> errors = {
      {"a<b>.webp", "validate", "image dimensions are invalid", true}};

  TempDir dir("qv-report");
  ASSERT_TRUE(writeReports(dir.path().string(), r, errors).ok());
  EXPECT_EQ(ReadFile(dir.path() / "job.json"), ReadFile(kTestdata / "job-finished.json"));
  EXPECT_EQ(ReadFile(dir.path() / "errors.json"), ReadFile(kTestdata / "errors.json"));
}

TEST_F(Report, AFailedErrorListKeepsTheOldReport) {
  TempDir dir("qv-report");
  ASSERT_TRUE(writeReports(dir.path().string(), skeleton(), {}).ok());
  const std::string before = ReadFile(dir.path() / "job.json");
  // The file has to go first, because a folder cannot be created under a name that a file holds.
  fs::remove(dir.path() / "errors.json");
  fs::create_directories(dir.path() / "errors.json" / "x");  // the rename cannot replace it
  JobReport later = skeleton();
  // A changed state makes the new report differ from the old one, so an unwanted rewrite of
  // job.json would be seen.
  later.State = "processing";
  base::Status s = writeReports(dir.path().string(), later, {});
  ASSERT_FALSE(s.ok());
  // The whole text is compared, which also shows that it contains no path.
  EXPECT_EQ(s.error().Message(), "commit JSON: is a directory");
  EXPECT_EQ(ReadFile(dir.path() / "job.json"), before);
  // The failed write must leave no temporary file behind, so just the two known names may be
  // present.
  EXPECT_EQ(FileNames(dir.path()), (std::vector<std::string>{"errors.json", "job.json"}));
}

}  // namespace
}  // namespace quorvanta::imagebatch
