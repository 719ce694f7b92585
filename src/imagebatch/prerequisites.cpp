/*
 * Collects into one message the reasons why a batch of images cannot run. Check asks the
 * recognizer for its capability and looks on disk for the ONNX Runtime library, the inpainting
 * model and the FFmpeg executable, all located from the executable's folder. A failed component
 * does not stop the checks after it, and no result is stored between calls.
 */
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "ffmpeg/runner.h"
#include "imagebatch/service.h"
#include "inpaint/engine.h"
#include "onnxruntime/environment.h"

namespace quorvanta::imagebatch {
namespace {

// A reason that is empty or only blanks gives the bare name, so "  " for OCR becomes "OCR" and not
// "OCR (  )".
std::string componentIssue(std::string_view name, const std::string& reason) {
  if (base::TrimSpace(reason).empty()) {
    return std::string(name);
  }
  return fmt::format("{} ({})", name, reason);
}

}  // namespace

// Null pointers are accepted here; Check is where they turn into issues.
Prerequisites::Prerequisites(std::string executableDir, ocr::StructuredOCR* ocr,
                             inpaint::Engine* inpainter, bool onnxRuntimeAvailable)
    : executableDir_(std::move(executableDir)),
      ocr_(ocr),
      inpainter_(inpainter),
      onnxRuntimeAvailable_(onnxRuntimeAvailable) {}

Prerequisites NewPrerequisites(std::string executableDir, ocr::StructuredOCR* ocr,
                               inpaint::Engine* inpainter, bool onnxRuntimeAvailable) {
  return Prerequisites(std::move(executableDir), ocr, inpainter, onnxRuntimeAvailable);
}

base::Status Prerequisites::Check() const {
  std::vector<std::string> issues;
  // The null test must come first, since the capability is asked through this pointer.
  if (ocr_ == nullptr) {
    issues.emplace_back("OCR (not initialized)");
  } else if (translation::ImageCapability capability = ocr_->Capability(); !capability.Supported) {
    issues.push_back(componentIssue("OCR", capability.Reason));
  }
  // With the flag false the library file is not looked at, so one component adds at most one
  // issue.
  if (!onnxRuntimeAvailable_) {
    issues.emplace_back("ONNX Runtime (not initialized)");
  } else if (base::Status library =
                 inpaint::requireRegularFile(onnxruntime::DLLPath(executableDir_));
             !library.ok()) {
    issues.push_back(componentIssue("ONNX Runtime", library.error().Message()));
  }
  // The engine is only compared with null; whether the model is present is decided by the folder.
  if (inpainter_ == nullptr) {
    issues.emplace_back("inpaint / LaMa (not initialized)");
  } else if (base::Status model = inpaint::RequireModel(executableDir_); !model.ok()) {
    issues.push_back(componentIssue("inpaint / LaMa", model.error().Message()));
  }
  if (base::Status tool =
          ffmpeg::RequireExecutable(ffmpeg::ExecutablePath(executableDir_), "FFmpeg");
      !tool.ok()) {
    issues.push_back(componentIssue("FFmpeg", tool.error().Message()));
  }
  if (issues.empty()) {
    return base::Ok();
  }
  return base::Error::Format("Batch Images requires unavailable components: {}",
                             fmt::join(issues, "; "));
}

}  // namespace quorvanta::imagebatch
