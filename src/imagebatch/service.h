// The Batch Images job service as the window and start-up see it: selections of image files or
// of one folder, the component check, and jobs that translate the lettering of every picture of
// a selection, one job at a time, with a progress record that the page polls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/print_logger.h"
#include "base/result.h"
#include "ocr/structured.h"
#include "translation/types.h"

namespace quorvanta::inpaint {
class Engine;
}  // namespace quorvanta::inpaint

namespace quorvanta::render {
struct RenderConfig;
}  // namespace quorvanta::render

namespace quorvanta::imagebatch {

// The page's request that starts a job. JSON "selectionId", "source", "target", "debug".
struct StartImageBatchRequest {
  std::string SelectionID;
  std::string Source;  // a language code or "auto"
  std::string Target;
  bool Debug = false;  // write the debug pictures and the render documents
};

// Decodes the page's argument: keys matched regardless of letter case, other keys ignored, null
// leaves a field as it is; a value of the wrong type fails with the decoder's message.
base::Result<StartImageBatchRequest> DecodeStartImageBatchRequest(const base::Json& value);

// The progress record of one job. JSON "id", "state", "total", "processed", "translated",
// "rendered", "partial", "warnings", "noText", "failed", and, left out when empty,
// "currentFile", "currentStage", "outputDirectory", "error".
struct ImageBatchStatus {
  std::string ID;
  // "pending", "preparing", "processing", then one of the final states "completed",
  // "completed_with_errors", "cancelled", "failed".
  std::string State;
  int64_t Total = 0;
  int64_t Processed = 0;   // files finished with any outcome but cancelled
  int64_t Translated = 0;  // "translated" or "translated_with_warnings"
  int64_t Rendered = 0;    // "translated", "translated_with_warnings" or "partial"
  int64_t Partial = 0;
  int64_t Warnings = 0;  // render warnings of those files
  int64_t NoText = 0;
  int64_t Failed = 0;
  std::string CurrentFile;  // base name of the file in work
  // "prepare_render", "ocr", "translate", "layout_text", "clean_background", "render_text",
  // "encode_output", "verify_output".
  std::string CurrentStage;
  std::string OutputDirectory;  // the job's run folder
  std::string Error;            // why the job failed
};

base::Json ToJson(const ImageBatchStatus& status);

// A registered selection as the page sees it. JSON "id", "kind", "displayName", "fileCount".
struct BatchSelection {
  std::string ID;    // "selection-" and 24 lower-case hexadecimal digits
  std::string Kind;  // "files" or "directory"
  std::string DisplayName;
  int64_t FileCount = 0;
};

base::Json ToJson(const BatchSelection& selection);

// A selection as the store keeps it: the summary, the ordered paths and when it was stored.
struct storedBatchSelection {
  BatchSelection Selection;
  std::vector<std::string> Files;
  std::chrono::system_clock::time_point CreatedAt;
};

inline constexpr std::chrono::seconds DefaultSelectionTTL{30 * 60};

// Selections live here until a job takes them, for a limited time. Safe for several threads.
class SelectionStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Entries expire ttl after they were stored; the clock is the system's unless one is given.
  explicit SelectionStore(std::chrono::seconds ttl, Clock now = nullptr);

  // The supported image files among the picked paths ("no supported images were selected").
  base::Result<BatchSelection> CreateFiles(const std::vector<std::string>& paths);
  // The supported images directly inside the folder ("read selected directory: %w", "the
  // selected directory contains no supported images").
  base::Result<BatchSelection> CreateDirectory(const std::string& path);
  // Removes the selection and returns it ("batch selection %q was not found or has expired").
  base::Result<storedBatchSelection> Take(const std::string& id);

 private:
  base::Result<BatchSelection> store(const std::string& kind, const std::string& displayName,
                                     const std::vector<std::string>& paths);
  void cleanupLocked();

  std::chrono::seconds ttl_;
  Clock now_;
  std::mutex mu_;
  std::map<std::string, storedBatchSelection> data_;
};

// What Batch Images needs that an installation may lack: the OCR engine, ONNX Runtime, the LaMa
// model and FFmpeg. A value without state; Check examines the disk on every call.
class Prerequisites {
 public:
  Prerequisites(std::string executableDir, ocr::StructuredOCR* ocr, inpaint::Engine* inpainter,
                bool onnxRuntimeAvailable);

  // None when every component is usable, else "Batch Images requires unavailable components:
  // %s" naming every missing one. Any thread.
  [[nodiscard]] base::Status Check() const;

 private:
  std::string executableDir_;
  ocr::StructuredOCR* ocr_;
  inpaint::Engine* inpainter_;
  bool onnxRuntimeAvailable_;
};

Prerequisites NewPrerequisites(std::string executableDir, ocr::StructuredOCR* ocr,
                               inpaint::Engine* inpainter, bool onnxRuntimeAvailable);

// Opens a finished job's output folder for the user.
using DirectoryOpener = std::function<base::Status(const std::string& directory)>;

// The job service. Every call returns at once; the pictures are processed on a worker.
class Service {
 public:
  virtual ~Service() = default;

  // Check of the service's own prerequisites; called when the window opens and by Start.
  virtual base::Status CheckPrerequisites() = 0;
  // The store into which the window's pickers register selections.
  virtual SelectionStore& Selections() = 0;
  // Starts a job on a selection and returns its id ("batch-" and 24 lower-case hexadecimal
  // digits); the selection is used up.
  virtual base::Result<std::string> Start(const StartImageBatchRequest& request) = 0;
  // A copy of a retained job's progress ("image batch %q not found").
  virtual base::Result<ImageBatchStatus> Status(const std::string& id) = 0;
  // Asks a running job to stop; a finished job is left alone ("image batch %q not found").
  virtual base::Status Cancel(const std::string& id) = 0;
  // Refuses later starts and cancels the running job; does not wait.
  virtual void Close() = 0;
  // Waits for the job worker to end, then closes the renderer and the inpainting engine.
  virtual void Wait() = 0;
};

// Makes the service ("invalid structured translator configuration", "invalid image batch
// service configuration", or the renderer's own error). The OCR engine, the completer, the
// inpainting engine and the logger (may be null) must outlive the service; once it is made, the
// service closes the inpainting engine in Wait. The opener shows a completed job's folder; the
// default starts xdg-open on it.
base::Result<std::unique_ptr<Service>> NewService(
    const base::Context& ctx, const std::string& executableDir, ocr::StructuredOCR* recognizer,
    translation::RawCompleter* completer, int64_t maxInputCharacters,
    const render::RenderConfig& renderConfig, inpaint::Engine* inpainter, base::PrintLogger* log,
    DirectoryOpener openDirectory = nullptr);

}  // namespace quorvanta::imagebatch
