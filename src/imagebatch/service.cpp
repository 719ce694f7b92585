/*
 * Puts the job service together: it checks the configuration, gathers translator, OCR engine,
 * renderer and FFmpeg adapter in one shared pipelineParts, and gives jobService callbacks that use
 * them. The callbacks own the parts jointly, so these live as long as either callback does.
 * NewService is the same construction with an empty fault.
 */
#include <memory>
#include <utility>

#include "imagebatch/jobs.h"
#include "imagebatch/pipeline.h"
#include "imagebatch/translate.h"
#include "inpaint/engine.h"
#include "render/renderer.h"

namespace quorvanta::imagebatch {
namespace {

// The start-up's engine as the renderer holds it: closing the renderer closes the engine,
// which start-up keeps alive until the service is gone.
class heldEngine final : public inpaint::Engine {
 public:
  explicit heldEngine(inpaint::Engine* engine) : engine_(engine) {}
  base::Status Close() override { return engine_->Close(); }
  base::Result<inpaint::Result> Inpaint(const base::Context& ctx, const imaging::RGBAImage& source,
                                        const imaging::GrayImage& mask) override {
    return engine_->Inpaint(ctx, source, mask);
  }

 private:
  // Borrowed: destroying the wrapper leaves the engine open, and only Close reaches it.
  inpaint::Engine* engine_;
};

}  // namespace

base::Result<std::unique_ptr<Service>> NewService(
    const base::Context& ctx, const std::string& executableDir, ocr::StructuredOCR* recognizer,
    translation::RawCompleter* completer, int64_t maxInputCharacters,
    const render::RenderConfig& renderConfig, inpaint::Engine* inpainter, base::PrintLogger* log,
    DirectoryOpener openDirectory) {
  return newService(ctx, executableDir, recognizer, completer, maxInputCharacters, renderConfig,
                    inpainter, log, std::move(openDirectory), nullptr);
}

base::Result<std::unique_ptr<Service>> newService(
    const base::Context& ctx, const std::string& executableDir, ocr::StructuredOCR* recognizer,
    translation::RawCompleter* completer, int64_t maxInputCharacters,
    const render::RenderConfig& renderConfig, inpaint::Engine* inpainter, base::PrintLogger* log,
    DirectoryOpener openDirectory, pipelineFault fault) {
  if (completer == nullptr || maxInputCharacters <= 0) {
    return base::Error("invalid structured translator configuration");
  }
  // Shared because two callbacks below outlive this function and both need the parts.
  auto parts = std::make_shared<pipelineParts>();
  parts->fault = std::move(fault);
  parts->completer = guardBlockAnswers(completer);
  // The translator receives a bare pointer to the guarded completer, so that must be created first
  // and live as long as the translator. Both sit in the same parts.
  base::Result<translation::StructuredTranslator> translator =
      translation::NewStructuredTranslator(parts->completer.get(), maxInputCharacters);
  if (!translator.ok()) {
    // The translator's own error is replaced by the same fixed message as the check above.
    return base::Error("invalid structured translator configuration");
  }
  parts->translator = std::move(translator).value();
  if (recognizer == nullptr || executableDir.empty()) {
    return base::Error("invalid image batch service configuration");
  }
  parts->recognizer = recognizer;
  std::unique_ptr<inpaint::Engine> engine;
  // Without an inpainter the renderer gets an empty pointer, not a wrapper around null.
  if (inpainter != nullptr) {
    engine = std::make_unique<heldEngine>(inpainter);
  }
  // On failure the renderer's error is returned unchanged, and the parts go away with this
  // function.
  QV_ASSIGN_OR_RETURN(parts->renderer,
                      render::NewRenderer(executableDir, renderConfig, std::move(engine)));
  parts->ffmpeg.emplace(executableDir);

  // Read back from the renderer, so the job records the settings it holds and not the argument.
  // The reference stays valid because parts owns the renderer.
  const render::RenderConfig& settings = parts->renderer->config();
  jobServiceConfig config;
  config.ctx = ctx;
  config.executableDir = executableDir;
  config.ocr = recognizer;
  config.prerequisites = NewPrerequisites(executableDir, recognizer, inpainter, true);
  config.logger = log;
  config.openDirectory = std::move(openDirectory);
  config.renderSettings = {false, settings.MinimumFontSize, settings.MaximumFontSize,
                           settings.LineSpacing, settings.JPEGQuality};
  // Capturing parts by value keeps translator, renderer and FFmpeg adapter alive for as long as
  // the service may process files.
  config.process = [parts](jobService& service, const base::Context& jobCtx, batchJob& job,
                           size_t index, const std::string& path, const std::string& name) {
    return processFile(service, *parts, jobCtx, job, index, path, name);
  };
  config.closeRenderer = [parts] { return parts->renderer->Close(); };
  return std::unique_ptr<Service>(std::make_unique<jobService>(std::move(config)));
}

}  // namespace quorvanta::imagebatch
