/*
 * Checks the exact message given for missing components. One temporary folder starts with the
 * components laid out and passes; a table of cases then damages it step by step while swapping the
 * recognizer, the engine and the runtime flag. The order of the cases matters, because the damage
 * done by one is still there for the next.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/files.h"
#include "imagebatch/service.h"
#include "imagebatch/testing/components.h"

namespace quorvanta::imagebatch {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using base::testing::WriteFile;

using testing::layOutComponents;
using testing::presentEngine;
using testing::stubOCR;

TEST(Prerequisites, NamesEveryMissingComponent) {
  TempDir dir("qv-prereq");
  const fs::path& app = dir.path();
  const std::string a = app.string();
  stubOCR ready({true, ""});
  stubOCR noModel({false, "PaddleOCR detector model missing: det.onnx"});
  stubOCR blank({false, "  "});
  presentEngine engine;
  // The passing check that follows shows that later failures come from the changes the cases make.
  layOutComponents(app);
  EXPECT_TRUE(NewPrerequisites(a, &ready, &engine, true).Check().ok());

  // The change runs before the check, and the issues are the message text after its fixed prefix.
  struct Case {
    std::function<void()> change;
    ocr::StructuredOCR* ocr;
    inpaint::Engine* engine;
    bool onnx;
    std::string issues;
  };
  // FFmpeg is removed in the first case and never put back, so each later message ends with it.
  // The second case puts a folder where the library was: the path exists but is not a regular
  // file. That issue is hidden in the fourth case, where the false flag gives "not initialized"
  // instead, and returns in the fifth, where the flag is true again.
  const std::vector<Case> cases = {
      {[&] { fs::remove(app / "bin/ffmpeg/ffmpeg"); }, &ready, &engine, true,
       "FFmpeg (FFmpeg executable was not found at \"" + a + "/bin/ffmpeg/ffmpeg\")"},
      {[&] {
         fs::remove(app / "runtime/onnx/libonnxruntime.so");
         fs::create_directories(app / "runtime/onnx/libonnxruntime.so");
       },
       &ready, &engine, true,
       "ONNX Runtime (path is not a regular file); FFmpeg (FFmpeg executable was not found at \"" +
           a + "/bin/ffmpeg/ffmpeg\")"},
      {[] {}, nullptr, &engine, true,
       "OCR (not initialized); ONNX Runtime (path is not a regular file); FFmpeg (FFmpeg "
       "executable was not found at \"" +
           a + "/bin/ffmpeg/ffmpeg\")"},
      {[] {}, &blank, nullptr, false,
       "OCR; ONNX Runtime (not initialized); inpaint / LaMa (not initialized); FFmpeg (FFmpeg "
       "executable was not found at \"" +
           a + "/bin/ffmpeg/ffmpeg\")"},
      {[&] { fs::remove(app / "bin/inpaint/inpainting_lama.onnx"); }, &noModel, &engine, true,
       "OCR (PaddleOCR detector model missing: det.onnx); ONNX Runtime (path is not a regular "
       "file); inpaint / LaMa (LaMa model \"" +
           a + "/bin/inpaint/inpainting_lama.onnx\" is unavailable: stat " + a +
           "/bin/inpaint/inpainting_lama.onnx: No such file or directory); FFmpeg (FFmpeg "
           "executable was not found at \"" +
           a + "/bin/ffmpeg/ffmpeg\")"},
  };
  // Each case changes the folder further; nothing is cached between checks.
  for (const Case& c : cases) {
    c.change();
    base::Status s = NewPrerequisites(a, c.ocr, c.engine, c.onnx).Check();
    // Stops here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), "Batch Images requires unavailable components: " + c.issues);
  }
}

}  // namespace
}  // namespace quorvanta::imagebatch
