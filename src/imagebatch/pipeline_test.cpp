// The per-file pipeline's endings, each through one job of the service start-up makes: the
// renderer, text removal and FFmpeg are real; recognition gives the drawn page's own OCR page
// and the model is a script, so that every ending can be reached on purpose.
#include "imagebatch/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/testing/files.h"
#include "imagebatch/testing/program.h"
#include "inpaint/engine.h"

namespace quorvanta::imagebatch {
namespace {

namespace fs = std::filesystem;
using base::testing::ReadFile;
using base::testing::TempDir;
using testing::readJSON;

// Recognition that returns the page drawn with the picture, none, fails, or waits to be
// cancelled; `during` runs first.
class scriptedOCR final : public ocr::StructuredOCR {
 public:
  translation::ImageCapability Capability() override { return {true, ""}; }
  base::Result<ocr::OCRPage> RecognizeStructured(const base::Context& ctx,
                                                 const translation::ValidatedImage&,
                                                 const std::string&) override {
    if (during) {
      during();
    }
    if (mode == "fail") {
      return base::Error("recognizer model crashed");
    }
    if (mode == "wait") {
      started = true;
      ctx.Wait();
      return *ctx.Err();
    }
    ocr::OCRPage result = mode == "empty" ? ocr::OCRPage{} : page;
    result.SchemaVersion = 1;
    result.Diagnostics.Backend = "scripted";
    return result;
  }
  std::string mode;
  ocr::OCRPage page;
  std::atomic<bool> started = false;
  std::function<void()> during;
};

// Answers structured prompts: every block translated, the second paragraph blank, or a failed
// call.
class scriptedModel final : public translation::RawCompleter {
 public:
  base::Result<std::string> Complete(const base::Context&, const std::string& prompt) override {
    if (mode == "down") {
      return base::Error("connection refused");
    }
    const base::Json document = *base::Parse(prompt.substr(prompt.find("Input JSON:\n") + 12));
    base::Json blocks = base::Json::array();
    for (const base::Json& block : document["blocks"]) {
      const bool blank = mode == "blank" && block["id"] == "p1-b1-par2";
      blocks.push_back({{"id", block["id"]}, {"text", blank ? " " : "Bitte eintreten"}});
    }
    return base::Write(base::Json{{"blocks", blocks}});
  }
  std::string mode;
};

struct pipelineHarness {
  testing::programFolder app;
  TempDir pictures{"qv-pipeline-pictures"};
  scriptedOCR ocr;
  scriptedModel model;
  std::unique_ptr<inpaint::Engine> inpainter;
  std::unique_ptr<Service> service;
  // The fault put in at a step of the pipeline; it may read the running job's id.
  std::function<base::Status(std::string_view)> fault;
  std::mutex mu;
  std::string running;

  pipelineHarness() {
    render::testing::syntheticPage drawn = render::testing::drawPage(
        render::testing::sharedFonts(), 360, 200, {250, 250, 246, 255},
        {{"", {"PLEASE COME IN"}, 30, 30, 30}, {"", {"Opening hours"}, 30, 120, 22}});
    ocr.page = drawn.page;
    EXPECT_TRUE(testing::writePicture(drawn.picture, pictures.path() / "door.png").ok());
  }
  void open() {
    inpainter = std::move(inpaint::NewEngine(app.path())).value();
    auto made = newService(
        base::Context::Background(), app.path(), &ocr, &model, 131072,
        render::DefaultRenderConfig(), inpainter.get(), nullptr,
        [](const std::string&) { return base::Ok(); },
        [this](std::string_view step) { return fault ? fault(step) : base::Ok(); });
    ASSERT_TRUE(made.ok()) << made.error().Message();
    service = std::move(made).value();
  }
  ~pipelineHarness() {
    if (service) {
      service->Close();
      service->Wait();
    }
  }
  std::string start(bool debug = false) {
    base::Result<BatchSelection> selection =
        service->Selections().CreateDirectory(pictures.path().string());
    EXPECT_TRUE(selection.ok());
    std::lock_guard lock(mu);
    base::Result<std::string> id = service->Start({selection->ID, "en", "de", debug});
    EXPECT_TRUE(id.ok()) << id.error().Message();
    running = *id;
    return *id;
  }
  // Cancels the running job from within its pipeline.
  void cancelRunning() {
    std::lock_guard lock(mu);
    EXPECT_TRUE(service->Cancel(running).ok());
  }
  ImageBatchStatus waitFinal(const std::string& id) { return testing::waitFinal(*service, id); }
};

TEST(Pipeline, EndingsOfOneFile) {
  struct Case {
    std::string ocr;
    std::string model;
    std::string jobState;
    std::string fileStatus;
    std::string errorStage;
    std::string translationStatus;  // empty: no translation document
    std::vector<std::string> blockStatuses;
    bool sourceAsOutput;
  };
  const Case cases[] = {
      {"page",
       "ok",
       "completed",
       "translated",
       "",
       "translated",
       {"translated", "translated"},
       false},
      // A blank answer fails its block only; the picture is still planned and drawn.
      {"page", "blank", "completed", "partial", "", "partial", {"translated", "failed"}, false},
      {"empty", "ok", "completed", "no_text", "", "no_text", {}, true},
      {"page", "down", "failed", "failed", "translate", "failed", {}, false},
  };
  pipelineHarness h;
  h.open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ocr + " " + c.model);
    h.ocr.mode = c.ocr;
    h.model.mode = c.model;
    const ImageBatchStatus final = h.waitFinal(h.start());
    EXPECT_EQ(final.State, c.jobState) << final.Error;
    const fs::path root = final.OutputDirectory;
    const base::Json job = readJSON(root / "job.json");
    ASSERT_EQ(job["files"].size(), 1u);
    const base::Json& file = job["files"][0];
    EXPECT_EQ(file["status"], c.fileStatus);
    EXPECT_EQ(file.value("errorStage", ""), c.errorStage);
    EXPECT_EQ(file["sourceId"], "selection-file-000001");
    const base::Json translation = readJSON(root / "translations" / "door.translation.json");
    EXPECT_EQ(translation["status"], c.translationStatus);
    std::vector<std::string> statuses;
    for (const base::Json& b : translation["blocks"]) {
      statuses.push_back(b["status"]);
    }
    EXPECT_EQ(statuses, c.blockStatuses);
    const fs::path output = root / "translated" / "door.png";
    if (c.fileStatus == "failed") {
      EXPECT_FALSE(fs::exists(output));
      const base::Json errors = readJSON(root / "errors.json")["errors"];
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0]["recoverable"], false);
      EXPECT_EQ(final.Error, "translation service is unavailable: connection refused");
    } else {
      EXPECT_EQ(ReadFile(output) == ReadFile(h.pictures.path() / "door.png"), c.sourceAsOutput);
    }
  }
}

// A failure at each step that no real fault reaches here, put in at the step; a real obstacle
// where one can be made (a folder where a debug view goes); and cancellations at the last step
// and inside a step that then fails for it. A failed step fails the file alone, a cancelled one
// never counts as a failure, and a file that stopped before planning still carries the
// zero-valued planning records.
TEST(Pipeline, InjectedFaults) {
  struct Case {
    std::string what;
    std::string ocr;
    std::string step;     // where the fault goes in
    bool cancels;         // the fault cancels the job before it fails the step
    std::string blocked;  // a folder put in place of this debug file
    std::string jobState;
    std::string fileStatus;
    std::string errorStage;  // also the stage of the one error entry, for a failed file
    std::string translationStatus;
    bool outputWritten;
    bool beforePlanning;
  };
  const Case cases[] = {
      {"copy", "page", "copy", false, "", "completed_with_errors", "failed", "copy", "", false,
       true},
      {"OCR page", "page", "write_output", false, "", "completed_with_errors", "failed",
       "write_output", "", false, true},
      {"recognition", "fail", "", false, "", "completed_with_errors", "failed", "ocr", "failed",
       false, true},
      {"translation", "page", "translate", false, "", "completed_with_errors", "failed",
       "validate_translation", "failed", false, true},
      {"cleanup", "page", "clean_background", false, "", "completed_with_errors", "failed",
       "clean_background", "translated", false, false},
      {"drawing", "page", "render_text", false, "", "completed_with_errors", "failed",
       "render_text", "translated", false, false},
      {"encoding", "page", "encode_output", false, "", "completed_with_errors", "failed",
       "encode_output", "translated", false, false},
      {"debug view", "page", "", false, "door.detector.png", "completed_with_errors", "translated",
       "", "translated", true, false},
      {"cancel at verification", "page", "verify_output", true, "", "cancelled", "cancelled",
       "verify_output", "translated", true, false},
      {"cleanup stopped by the cancel", "page", "clean_background", true, "", "cancelled",
       "cancelled", "clean_background", "translated", false, false},
  };
  pipelineHarness h;
  h.open();
  h.model.mode = "ok";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    h.ocr.mode = c.ocr;
    h.fault = [&h, &c](std::string_view step) -> base::Status {
      if (step != c.step) {
        return base::Ok();
      }
      if (c.cancels) {
        h.cancelRunning();
      }
      return base::Error("disk quota exceeded");
    };
    h.ocr.during = [&h, &c] {
      if (!c.blocked.empty()) {
        std::lock_guard lock(h.mu);  // held by start() until the job's id is known
        const fs::path debug = fs::path(h.service->Status(h.running)->OutputDirectory) / "debug";
        fs::create_directories(debug / c.blocked / "x");
      }
    };
    const ImageBatchStatus final = h.waitFinal(h.start(!c.blocked.empty()));
    EXPECT_EQ(final.State, c.jobState) << final.Error;
    const fs::path root = final.OutputDirectory;
    const base::Json file = readJSON(root / "job.json")["files"][0];
    EXPECT_EQ(file["status"], c.fileStatus);
    EXPECT_EQ(file.value("errorStage", ""), c.errorStage);
    const base::Json errors = readJSON(root / "errors.json")["errors"];
    if (c.fileStatus == "failed") {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0]["stage"], c.errorStage);
      EXPECT_EQ(errors[0]["message"],
                c.ocr == "fail" ? "recognizer model crashed" : "disk quota exceeded");
      EXPECT_EQ(errors[0]["recoverable"], true);
      EXPECT_EQ(final.Failed, 1);
    } else if (!c.blocked.empty()) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0]["stage"], "debug_render");
      EXPECT_EQ(errors[0]["recoverable"], true);
      EXPECT_EQ(final.Translated, 1);
    } else {
      EXPECT_EQ(errors.size(), 0u);
      EXPECT_EQ(final.Processed, 0);  // a cancelled file is not counted
    }
    const base::Json translation = readJSON(root / "translations" / "door.translation.json");
    if (c.translationStatus.empty()) {
      EXPECT_TRUE(translation.is_null());
    } else {
      EXPECT_EQ(translation["status"], c.translationStatus);
      EXPECT_EQ(translation["sourceFile"], "door.png");
    }
    EXPECT_EQ(fs::exists(root / "translated" / "door.png"), c.outputWritten);
    if (c.beforePlanning) {
      EXPECT_EQ(file["layoutDiagnostics"], render::ToJson(render::LayoutDiagnostics{}));
      EXPECT_EQ(file["cleanupDiagnostics"], render::ToJson(render::CleanupDiagnosticsSummary{}));
      EXPECT_EQ(file["pipelineMetrics"], render::ToJson(render::PipelineMetrics{}));
    } else {
      EXPECT_EQ(file["layoutDiagnostics"]["translatedBlocks"], 2);
    }
  }
}

TEST(Pipeline, CancelDuringRecognitionLeavesNoTranslationDocument) {
  pipelineHarness h;
  h.open();
  h.ocr.mode = "wait";
  const std::string id = h.start();
  while (!h.ocr.started) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(h.service->Cancel(id).ok());
  const ImageBatchStatus final = h.waitFinal(id);
  EXPECT_EQ(final.State, "cancelled");
  EXPECT_EQ(final.Processed, 0);
  const fs::path root = final.OutputDirectory;
  const base::Json file = readJSON(root / "job.json")["files"][0];
  EXPECT_EQ(file["status"], "cancelled");
  EXPECT_EQ(file["errorStage"], "ocr");
  EXPECT_FALSE(fs::exists(root / "translations" / "door.translation.json"));
  EXPECT_EQ(readJSON(root / "errors.json")["errors"].size(), 0u);
}

TEST(Pipeline, MissingFontEndsTheJob) {
  pipelineHarness h;
  fs::remove(fs::path(h.app.path()) / "bin/fonts");
  h.open();
  h.ocr.mode = "page";
  h.model.mode = "ok";
  const ImageBatchStatus final = h.waitFinal(h.start());
  EXPECT_EQ(final.State, "failed");
  EXPECT_NE(final.Error.find("шрифт"), std::string::npos) << final.Error;
  const base::Json file = readJSON(fs::path(final.OutputDirectory) / "job.json")["files"][0];
  EXPECT_EQ(file["status"], "failed");
  EXPECT_EQ(file["errorStage"], "load_font");
}

}  // namespace
}  // namespace quorvanta::imagebatch
