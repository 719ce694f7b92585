// Stand-ins for the components that the batch service only checks for or holds: an OCR engine
// with a chosen capability, an inpainting engine that is present, and a program folder with
// every component file in place.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "base/testing/files.h"
#include "inpaint/engine.h"
#include "ocr/structured.h"

namespace quorvanta::imagebatch::testing {

class stubOCR : public ocr::StructuredOCR, public ocr::SourceValidator {
 public:
  explicit stubOCR(translation::ImageCapability capability = {true, ""})
      : capability_(std::move(capability)) {}
  translation::ImageCapability Capability() override { return capability_; }
  base::Result<ocr::OCRPage> RecognizeStructured(const base::Context&,
                                                 const translation::ValidatedImage&,
                                                 const std::string&) override {
    return ocr::OCRPage{};
  }
  base::Status ValidateSource(const std::string& source) override {
    if (source == "ko") {
      return base::Error("PaddleOCR recognizer model missing for source \"ko\": korean_rec.onnx");
    }
    return base::Ok();
  }

 private:
  translation::ImageCapability capability_;
};

// Present as a component; never asked to inpaint.
class presentEngine final : public inpaint::Engine {
 public:
  base::Status Close() override {
    ++closes;
    return closeResult;
  }
  base::Result<inpaint::Result> Inpaint(const base::Context&, const imaging::RGBAImage&,
                                        const imaging::GrayImage&) override {
    return base::Error("not used");
  }
  int closes = 0;
  base::Status closeResult;
};

inline void layOutComponents(const std::filesystem::path& app) {
  namespace fs = std::filesystem;
  fs::create_directories(app / "runtime/onnx");
  fs::create_directories(app / "bin/inpaint");
  fs::create_directories(app / "bin/ffmpeg");
  base::testing::WriteFile(app / "runtime/onnx/libonnxruntime.so", "x");
  base::testing::WriteFile(app / "bin/inpaint/inpainting_lama.onnx", "x");
  base::testing::WriteFile(app / "bin/ffmpeg/ffmpeg", "x");
}

}  // namespace quorvanta::imagebatch::testing
