// The per-file pipeline's endings, each through one job of the service start-up makes: the
// renderer, text removal and FFmpeg are real; recognition gives the drawn page's own OCR page
// and the model is a script, so that every ending can be reached on purpose.
#include "imagebatch/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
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

// Recognition that returns the page drawn with the picture, none, or waits to be cancelled.
class scriptedOCR final : public ocr::StructuredOCR {
 public:
  translation::ImageCapability Capability() override { return {true, ""}; }
  base::Result<ocr::OCRPage> RecognizeStructured(const base::Context& ctx,
                                                 const translation::ValidatedImage&,
                                                 const std::string&) override {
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

  pipelineHarness() {
    render::testing::syntheticPage drawn = render::testing::drawPage(
        render::testing::sharedFonts(), 360, 200, {250, 250, 246, 255},
        {{"", {"PLEASE COME IN"}, 30, 30, 30}, {"", {"Opening hours"}, 30, 120, 22}});
    ocr.page = drawn.page;
    EXPECT_TRUE(testing::writePicture(drawn.picture, pictures.path() / "door.png").ok());
  }
  void open() {
    inpainter = std::move(inpaint::NewEngine(app.path())).value();
    auto made = NewService(base::Context::Background(), app.path(), &ocr, &model, 131072,
                           render::DefaultRenderConfig(), inpainter.get(), nullptr,
                           [](const std::string&) { return base::Ok(); });
    ASSERT_TRUE(made.ok()) << made.error().Message();
    service = std::move(made).value();
  }
  ~pipelineHarness() {
    if (service) {
      service->Close();
      service->Wait();
    }
  }
  std::string start() {
    base::Result<BatchSelection> selection =
        service->Selections().CreateDirectory(pictures.path().string());
    EXPECT_TRUE(selection.ok());
    base::Result<std::string> id = service->Start({selection->ID, "en", "de", false});
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return *id;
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
      {"page", "blank", "completed", "", "", "partial", {"translated", "failed"}, false},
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
    if (!c.fileStatus.empty()) {
      EXPECT_EQ(file["status"], c.fileStatus);
    }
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
