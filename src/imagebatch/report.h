// The job's documents at the root of its run folder: "job.json" (settings, summary, one entry
// per file) and "errors.json" (every error met, in order). Both are kept in memory by the job
// and written together after every file.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ocr/page.h"
#include "render/document.h"

namespace quorvanta::imagebatch {

struct BatchFileError {
  std::string File;         // base name of the source
  std::string Stage;        // error stage, or a debug file's stage name
  std::string Message;      // without file-system paths
  bool Recoverable = true;  // false only for the failure of the translation service
};

// One file of the job, filled stage by stage. The records the render document contributes are
// kept in the render document's own JSON form.
struct JobFileReport {
  std::string SourceID;
  std::string SourceFile;
  std::string OutputName;
  std::string Status;
  std::string OCRBackend;
  std::string OCRPath;
  std::string TranslationPath;
  std::string OutputFile;
  std::string DebugPath;
  int64_t TotalBlocks = 0;
  int64_t RenderedBlocks = 0;
  base::Json SkippedBlocks = base::Json::array();  // left out when empty
  base::Json Warnings = base::Json::array();       // left out when empty
  std::map<std::string, int64_t> DurationsMillis;  // left out when empty
  int64_t DurationMillis = 0;
  std::string ErrorStage;
  ocr::OCRDiagnostics OCRDiagnostics;
  // Zero values until planning fills them.
  base::Json LayoutDiagnostics = render::ToJson(render::LayoutDiagnostics{});
  base::Json CleanupDiagnostics = render::ToJson(render::CleanupDiagnosticsSummary{});
  base::Json PipelineMetrics = render::ToJson(render::PipelineMetrics{});
  int64_t DetectedRegions = 0;
  int64_t RecognizedRegions = 0;
  int64_t AcceptedOCRRegions = 0;
  int64_t OCRParagraphs = 0;
  int64_t OCRLines = 0;
  int64_t OCRWords = 0;
  int64_t TranslatedBlocks = 0;
  int64_t RenderableBlocks = 0;
  base::Json DeduplicatedBlocks = base::Json::array();  // left out when empty
  base::Json BlockFates = base::Json::array();          // left out when empty
  base::Json SourceGeometries = base::Json::array();    // left out when empty
  base::Json Collisions = base::Json::array();          // left out when empty
  // The stem of the file's side files, unique within the job; not written. Empty: the output
  // name without its extension.
  std::string SideFileStem;
};

// The stem the file's side files are named with.
std::string sideFileStem(const JobFileReport& report);

struct JobRunConfiguration {
  bool Debug = false;
  double MinimumFontSize = 0;
  double MaximumFontSize = 0;
  double LineSpacing = 0;
  int64_t JPEGQuality = 0;
};

struct JobSelection {
  std::string Kind;
  std::string DisplayName;
  int64_t FileCount = 0;
};

struct JobSummary {
  int64_t Total = 0;
  int64_t Processed = 0;
  int64_t Translated = 0;
  int64_t Rendered = 0;
  int64_t Partial = 0;
  int64_t Warnings = 0;
  int64_t NoText = 0;
  int64_t Failed = 0;
};

struct JobReport {
  int64_t SchemaVersion = 1;
  std::string ID;
  std::string State;
  std::chrono::system_clock::time_point StartedAt;
  std::optional<std::chrono::system_clock::time_point> CompletedAt;
  std::string Source;
  std::string Target;
  std::string OCRBackend;
  JobRunConfiguration Configuration;
  std::string Error;
  JobSelection Selection;
  JobSummary Summary;
  std::vector<JobFileReport> Files;
};

// Local date and time in RFC 3339 with the zone offset and up to nine fractional digits,
// trailing zeros dropped ("2025-03-07T14:05:09.5+01:00").
std::string formatTime(std::chrono::system_clock::time_point t);

base::Json ToJson(const BatchFileError& e);
base::Json ToJson(const JobFileReport& r);
base::Json ToJson(const JobReport& r);

// "errors.json", then "job.json" (which is left as it was when the first write fails).
base::Status writeReports(const std::string& root, const JobReport& report,
                          const std::vector<BatchFileError>& errors);

}  // namespace quorvanta::imagebatch
