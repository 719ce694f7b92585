/*
 * Turns the job's in-memory records into JSON and stores them as two files in the run folder.
 * writeReports converts the error list and the job report, and the job report converts its file
 * entries in turn, with formatTime supplying the timestamps. Empty texts and lists are mostly left
 * out, while counts and diagnostics are written even when zero, so a reader must treat some keys
 * as optional. The stem used to name a file's side files is also settled here.
 */
#include "imagebatch/report.h"

#include <ctime>

#include <fmt/format.h>

#include "imagebatch/files.h"
#include "imagebatch/output.h"

namespace quorvanta::imagebatch {
namespace {

// An empty text leaves the key out altogether, so readers see a missing key and not "".
void putText(base::Json& j, const char* key, const std::string& value) {
  if (!value.empty()) {
    j[key] = value;
  }
}

void putList(base::Json& j, const char* key, const base::Json& list) {
  // A value that is not an array, such as null, is dropped in the same way as an empty list.
  if (list.is_array() && !list.empty()) {
    j[key] = list;
  }
}

}  // namespace

std::string formatTime(std::chrono::system_clock::time_point t) {
  // Rounding down, not towards zero, keeps the remainder from going negative before 1970: a
  // quarter second before the epoch becomes second -1 plus 750000000 nanoseconds.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - seconds).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  ::localtime_r(&tt, &local);
  char date[32];
  std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = date;
  if (nanos != 0) {
    // The padding to nine digits must come before the trimming. 5000000 nanoseconds become
    // "005000000" and then "005"; without the zeros the text would read as half a second. Since
    // the value is not zero, a digit to keep is always found.
    std::string fraction = fmt::format("{:09d}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  // Seconds east of UTC for this very moment, so daylight saving time is taken into account.
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    return out + "Z";
  }
  // The sign is split off first so that division and remainder work on a positive number: -12600
  // seconds give 210 minutes and "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return out + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string sideFileStem(const JobFileReport& report) {
  // A stem set by the job wins, as two outputs may differ in their extension alone and would
  // otherwise share side files.
  return report.SideFileStem.empty() ? std::string(stem(report.OutputName)) : report.SideFileStem;
}

base::Json ToJson(const BatchFileError& e) {
  return base::Json{
      {"file", e.File}, {"stage", e.Stage}, {"message", e.Message}, {"recoverable", e.Recoverable}};
}

base::Json ToJson(const JobFileReport& r) {
  base::Json j = base::Json::object();
  j["sourceId"] = r.SourceID;
  j["sourceFile"] = r.SourceFile;
  putText(j, "outputName", r.OutputName);
  j["status"] = r.Status;
  putText(j, "ocrBackend", r.OCRBackend);
  putText(j, "ocrPath", r.OCRPath);
  putText(j, "translationPath", r.TranslationPath);
  putText(j, "outputFile", r.OutputFile);
  putText(j, "debugPath", r.DebugPath);
  j["totalBlocks"] = r.TotalBlocks;
  j["renderedBlocks"] = r.RenderedBlocks;
  putList(j, "skippedBlocks", r.SkippedBlocks);
  putList(j, "warnings", r.Warnings);
  if (!r.DurationsMillis.empty()) {
    base::Json durations = base::Json::object();
    // The map iterates in key order, so the stages come alphabetically and not in the order they
    // ran.
    for (const auto& [stage, ms] : r.DurationsMillis) {
      durations[stage] = ms;
    }
    j["durationsMs"] = durations;
  }
  j["durationMillis"] = r.DurationMillis;
  putText(j, "errorStage", r.ErrorStage);
  // The OCR diagnostics are still a struct and are converted here; the three records after them
  // are already JSON and go in as they are.
  j["ocrDiagnostics"] = ocr::ToJson(r.OCRDiagnostics);
  j["layoutDiagnostics"] = r.LayoutDiagnostics;
  j["cleanupDiagnostics"] = r.CleanupDiagnostics;
  j["pipelineMetrics"] = r.PipelineMetrics;
  j["detectedRegions"] = r.DetectedRegions;
  j["recognizedRegions"] = r.RecognizedRegions;
  j["acceptedOCRRegions"] = r.AcceptedOCRRegions;
  j["ocrParagraphs"] = r.OCRParagraphs;
  j["ocrLines"] = r.OCRLines;
  j["ocrWords"] = r.OCRWords;
  j["translatedBlocks"] = r.TranslatedBlocks;
  j["renderableBlocks"] = r.RenderableBlocks;
  putList(j, "deduplicatedBlocks", r.DeduplicatedBlocks);
  putList(j, "blockFates", r.BlockFates);
  putList(j, "sourceGeometries", r.SourceGeometries);
  putList(j, "collisions", r.Collisions);
  return j;
}

base::Json ToJson(const JobReport& r) {
  base::Json j = base::Json::object();
  j["schemaVersion"] = r.SchemaVersion;
  j["id"] = r.ID;
  j["state"] = r.State;
  j["startedAt"] = formatTime(r.StartedAt);
  // The key is missing until the job has an end time, so a reader can tell a running job from a
  // finished one.
  if (r.CompletedAt) {
    j["completedAt"] = formatTime(*r.CompletedAt);
  }
  j["source"] = r.Source;
  j["target"] = r.Target;
  putText(j, "ocrBackend", r.OCRBackend);
  j["configuration"] = base::Json{{"debug", r.Configuration.Debug},
                                  {"minimumFontSize", r.Configuration.MinimumFontSize},
                                  {"maximumFontSize", r.Configuration.MaximumFontSize},
                                  {"lineSpacing", r.Configuration.LineSpacing},
                                  {"jpegQuality", r.Configuration.JPEGQuality}};
  putText(j, "error", r.Error);
  j["selection"] = base::Json{{"kind", r.Selection.Kind},
                              {"displayName", r.Selection.DisplayName},
                              {"fileCount", r.Selection.FileCount}};
  const JobSummary& s = r.Summary;
  j["summary"] =
      base::Json{{"total", s.Total},       {"processed", s.Processed}, {"translated", s.Translated},
                 {"rendered", s.Rendered}, {"partial", s.Partial},     {"warnings", s.Warnings},
                 {"noText", s.NoText},     {"failed", s.Failed}};
  // Starting from an explicit array makes a job without files write an empty list instead of null.
  base::Json files = base::Json::array();
  for (const JobFileReport& f : r.Files) {
    files.push_back(ToJson(f));
  }
  j["files"] = files;
  return j;
}

base::Status writeReports(const std::string& root, const JobReport& report,
                          const std::vector<BatchFileError>& errors) {
  // An explicit array again, so a job without errors still writes "errors" as an empty list.
  base::Json list = base::Json::array();
  for (const BatchFileError& e : errors) {
    list.push_back(ToJson(e));
  }
  QV_RETURN_IF_ERROR(
      atomicWriteJSON(root + "/errors.json", base::Json{{"schemaVersion", 1}, {"errors", list}}));
  return atomicWriteJSON(root + "/job.json", ToJson(report));
}

}  // namespace quorvanta::imagebatch
