// The per-file pipeline of a job: one picture from its source file through recognition,
// translation, planning, text removal and drawing to its output picture in the source's
// format, with its side files, its report entry and its counters.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "imagebatch/jobs.h"
#include "imagebatch/media.h"
#include "ocr/structured.h"
#include "render/renderer.h"
#include "translation/structured.h"

namespace quorvanta::imagebatch {

// A fault that a test puts in at a step of the pipeline: "copy", "write_output" (the OCR page),
// "translate", "clean_background", "render_text" or "encode_output", where an error it returns
// takes the place of the step's own result, and "verify_output", where it may only act (cancel
// the job). The program has none.
using pipelineFault = std::function<base::Status(std::string_view step)>;

// What the pipeline works with; owned by the service.
struct pipelineParts {
  ocr::StructuredOCR* recognizer = nullptr;
  std::unique_ptr<translation::RawCompleter> completer;  // the guarded completer
  std::optional<translation::StructuredTranslator> translator;
  std::unique_ptr<render::Renderer> renderer;
  std::optional<ffmpegAdapter> ffmpeg;
  pipelineFault fault;
};

// NewService with a test's faults in its pipeline.
base::Result<std::unique_ptr<Service>> newService(
    const base::Context& ctx, const std::string& executableDir, ocr::StructuredOCR* recognizer,
    translation::RawCompleter* completer, int64_t maxInputCharacters,
    const render::RenderConfig& renderConfig, inpaint::Engine* inpainter, base::PrintLogger* log,
    DirectoryOpener openDirectory, pipelineFault fault);

// Processes the file at the position of the job. Only an unavailable translation service and
// a font that cannot be loaded end the job ("fatal"); a cancellation sets the flag.
fileOutcome processFile(jobService& service, pipelineParts& parts, const base::Context& ctx,
                        batchJob& job, size_t index, const std::string& path,
                        const std::string& outputName);

// The three views of the recognition in a debug job; failures become recoverable entries.
void renderDebug(const base::Context& ctx, jobService& service, batchJob& job,
                 JobFileReport& report, const translation::ValidatedImage& source,
                 const ocr::OCRPage& page);

}  // namespace quorvanta::imagebatch
