/*
 * Checks the OCR engine from the file checks at construction through detection and recognition to
 * Close, with full-size and tiny ONNX models. Tests that need an engine lay out a ProgramDir, swap
 * or delete files in it, build a PaddleEngine on its path and compare results or exact error
 * texts. The ONNX Runtime environment is shared by the whole process, so an engine left open by
 * one step would upset a later HasEnvironment check. The engine's header stays the first include,
 * because the guard below could otherwise trip over a C header brought in by another one.
 */
#include "ocr/engine.h"

// The engine's users do not see ONNX Runtime's C interface.
#ifdef ORT_API_VERSION
#error "ocr/engine.h exposes the ONNX Runtime C header"
#endif

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/print_logger.h"
#include "imaging/codec.h"
#include "ocr/pipeline.h"
#include "ocr/session.h"
#include "ocr/testing/text_image.h"
#include "ocr/testing/threads.h"
#include "onnxruntime/api.h"

namespace quorvanta::ocr {
namespace {
namespace fs = std::filesystem;

const std::string kApp = QV_APP_DIR;
const std::string kTestModels = QV_OCR_TESTDATA;

// An executable folder whose files link to the real library and models unless replaced: the
// detector and the recogniser families that setup lays out (latin and cjk).
class ProgramDir {
 public:
  // The process id keeps test processes that run side by side apart, and the counter separates the
  // folders made within one process. The counter is a plain int, so folders are to be made from
  // one thread at a time.
  ProgramDir() {
    static int counter = 0;
    root_ = fs::temp_directory_path() /
            ("qv-ocr-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(root_ / "runtime" / "onnx");
    fs::create_directories(root_ / "bin" / "OCR");
    fs::create_symlink(kApp + "/runtime/onnx/libonnxruntime.so",
                       root_ / "runtime" / "onnx" / "libonnxruntime.so");
    // The eslav, korean and arabic families are left out, so a test that wants one of them adds
    // both of its files itself.
    for (const char* name : {"det.onnx", "det.yml", "latin_rec.onnx", "latin_rec.yml",
                             "cjk_rec.onnx", "cjk_rec.yml"}) {
      Link(name, (fs::path(kApp) / "bin" / "OCR" / name).string());
    }
  }
  // The error_code overload keeps a failed clean-up from throwing out of a destructor, which would
  // end the process. Removing the tree deletes the links and leaves their targets alone.
  ~ProgramDir() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  ProgramDir(const ProgramDir&) = delete;
  ProgramDir& operator=(const ProgramDir&) = delete;

  // The name is relative to bin/OCR. The old entry goes first because create_symlink fails on an
  // existing path; removing an absent path is no error, so one call serves both to add and to
  // replace.
  void Link(const std::string& name, const std::string& target) const {
    fs::path path = root_ / "bin" / "OCR" / name;
    fs::remove(path);
    fs::create_symlink(target, path);
  }
  void Write(const std::string& name, const std::string& text) const {
    fs::path path = root_ / "bin" / "OCR" / name;
    // Without this removal the stream would open through the symlink and overwrite the real model
    // or config it points to.
    fs::remove(path);
    std::ofstream(path) << text;
  }
  // Takes a path relative to the root, unlike Link and Write, so that it can reach the runtime
  // library as well.
  void Remove(const std::string& relative) const { fs::remove(root_ / relative); }
  [[nodiscard]] std::string path() const { return root_.string(); }

 private:
  fs::path root_;
};

// The dictionary file of the tiny recogniser: two entries, the space and the blank make its
// four classes.
const char* kTinyRecYml = "PostProcess:\n  character_dict:\n  - a\n  - b\n";

// Nothing is put back between steps, so a row describes the folder after its own removals and
// those of the rows before it.
TEST(EngineTest, CapabilityNeedsTheDetectorAndOneRecognizerFamily) {
  ProgramDir dir;
  // Only the presence of the files matters here, so latin's model and config serve under the other
  // families' names.
  for (const char* family : {"eslav", "korean", "arabic"}) {
    dir.Link(std::string(family) + "_rec.onnx", kApp + "/bin/OCR/latin_rec.onnx");
    dir.Link(std::string(family) + "_rec.yml", kApp + "/bin/OCR/latin_rec.yml");
  }
  struct Step {
    std::vector<std::string> remove;
    bool supported;
    std::string reason;
  };
  // One missing file of a pair is enough to lose a family: korean still has its model, eslav and
  // arabic their configs. After the third row cjk alone keeps the engine supported. The fourth
  // takes it away, and latin_rec.yml is named because latin_rec.onnx is still there. The last rows
  // show which check wins when several would fail: the runtime library, then the detector's model,
  // then its config, then the recognisers.
  const std::vector<Step> steps = {
      {{}, true, ""},
      {{"bin/OCR/eslav_rec.onnx", "bin/OCR/korean_rec.yml", "bin/OCR/arabic_rec.onnx"},
       true,
       "PaddleOCR recognizers missing for eslav, korean, arabic"},
      {{"bin/OCR/latin_rec.yml"},
       true,
       "PaddleOCR recognizers missing for latin, eslav, korean, arabic"},
      // Without any family the first missing file is named.
      {{"bin/OCR/cjk_rec.onnx"}, false, "PaddleOCR recognizer config missing: latin_rec.yml"},
      {{"bin/OCR/det.yml"}, false, "PaddleOCR detector config missing: det.yml"},
      {{"bin/OCR/det.onnx"}, false, "PaddleOCR detector model missing: det.onnx"},
      {{"runtime/onnx/libonnxruntime.so"}, false, "ONNX Runtime missing: libonnxruntime.so"},
  };
  for (const Step& step : steps) {
    for (const std::string& file : step.remove) {
      dir.Remove(file);
    }
    auto engine = PaddleEngine::NewPaddleEngine(dir.path(), std::chrono::seconds(1), nullptr,
                                                testing::kThreads);
    if (!step.supported) {
      ASSERT_FALSE(engine.ok()) << step.reason;
      EXPECT_EQ(engine.error().Message(), step.reason);
      EXPECT_FALSE(onnxruntime::HasEnvironment())
          << "no lease is taken before the files are checked";
      continue;
    }
    ASSERT_TRUE(engine.ok()) << engine.error().Message();
    translation::ImageCapability capability = (*engine)->Capability();
    EXPECT_TRUE(capability.Supported) << step.reason;
    EXPECT_EQ(capability.Reason, step.reason);
    // Close gives the lease back; the HasEnvironment check in the unsupported steps that follow
    // depends on it.
    EXPECT_TRUE((*engine)->Close().ok());
  }
  auto empty =
      PaddleEngine::NewPaddleEngine("", std::chrono::seconds(1), nullptr, testing::kThreads);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "PaddleOCR executable directory is empty");
}

TEST(EngineTest, ValidateSourceChecksOnlyTheFamilysFiles) {
  ProgramDir dir;
  dir.Link("korean_rec.yml", kApp + "/bin/OCR/latin_rec.yml");
  auto engine = PaddleEngine::NewPaddleEngine(dir.path(), std::chrono::seconds(1), nullptr,
                                              testing::kThreads);
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  struct Case {
    std::string source;
    std::string error;
  };
  // A tag may be upper case and may use either separator, as in EN_gb and uk-UA, but "auto" is
  // taken in lower case only. The message quotes the source as it was passed, not a normalised
  // form. For ko the model is missing although the config exists; for eslav both files are missing
  // and the model is the one named.
  const std::vector<Case> cases = {
      {"auto", ""},
      {"en", ""},
      {"EN_gb", ""},
      {"zh-Hans", ""},
      {"RU", "PaddleOCR recognizer model missing for source \"RU\": eslav_rec.onnx"},
      {"uk-UA", "PaddleOCR recognizer model missing for source \"uk-UA\": eslav_rec.onnx"},
      {"ko", "PaddleOCR recognizer model missing for source \"ko\": korean_rec.onnx"},
      {"xx", "unsupported OCR source language \"xx\""},
      {"Auto", "unsupported OCR source language \"Auto\""},
  };
  for (const Case& c : cases) {
    base::Status status = (*engine)->ValidateSource(c.source);
    EXPECT_EQ(status.ok() ? "" : status.error().Message(), c.error) << c.source;
  }
  // The engine was built before this model existed and is not rebuilt, so a list of files made at
  // construction would fail the next check.
  dir.Link("korean_rec.onnx", kApp + "/bin/OCR/latin_rec.onnx");
  EXPECT_TRUE((*engine)->ValidateSource("ko").ok()) << "the files are looked at on every call";
  EXPECT_TRUE((*engine)->Close().ok());
}

TEST(EngineTest, AutomaticPlanRunsEachPresentRecognizerOnce) {
  ProgramDir dir;
  // A model that differs from latin's, so that arabic keeps a reading of its own in the plan.
  dir.Link("arabic_rec.onnx", kTestModels + "/tiny_rec.onnx");
  dir.Write("arabic_rec.yml", kTinyRecYml);
  dir.Write("korean_rec.yml", kTinyRecYml);  // without its model: not present
  auto engine = PaddleEngine::NewPaddleEngine(dir.path(), std::chrono::seconds(10), nullptr,
                                              testing::kThreads);
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  auto automatic = (*engine)->planFor("auto");
  ASSERT_TRUE(automatic.ok()) << automatic.error().Message();
  EXPECT_EQ(automatic->Names, (std::vector<std::string>{"latin", "cjk", "arabic"}));
  // cjk's files hold the same recogniser as latin's: its reading is latin's.
  EXPECT_EQ(automatic->ReadAs, (std::vector<size_t>{0, 0, 2}));
  // A plan of one family leaves ReadAs empty instead of holding {0}, so code that indexes it must
  // allow for that.
  auto single = (*engine)->planFor("zh");
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->Names, (std::vector<std::string>{"cjk"}));
  EXPECT_TRUE(single->ReadAs.empty());
  EXPECT_TRUE((*engine)->Close().ok());
}

// These plans come from the source tag alone, with no engine or folder, so "auto" lists five
// families whether or not their files exist. planFor, in contrast, leaves out the families whose
// files are not present.
TEST(EngineTest, RecognizerPlans) {
  auto automatic = resolvePaddleRecognizerPlan("auto");
  ASSERT_TRUE(automatic.ok());
  EXPECT_EQ(automatic->Resolved, "auto:per-region-script-selection");
  EXPECT_EQ(automatic->Names,
            (std::vector<std::string>{"latin", "eslav", "cjk", "korean", "arabic"}));
  auto russian = resolvePaddleRecognizerPlan("ru-RU");
  ASSERT_TRUE(russian.ok());
  EXPECT_EQ(russian->Requested, "ru-RU");
  EXPECT_EQ(russian->Resolved, "ru");
  EXPECT_EQ(russian->Names, (std::vector<std::string>{"eslav"}));
  // A leading space is not trimmed, so this is an unknown source rather than "auto".
  EXPECT_FALSE(resolvePaddleRecognizerPlan(" auto").ok());
}

TEST(EngineTest, RecognizerModelMustMatchItsDictionary) {
  ProgramDir dir;
  dir.Link("latin_rec.onnx", kTestModels + "/tiny_rec.onnx");
  // Three characters plus the space and the blank need five classes, while the tiny model puts out
  // four.
  dir.Write("latin_rec.yml", "PostProcess:\n  character_dict:\n  - a\n  - b\n  - c\n");
  dir.Link("eslav_rec.onnx", kTestModels + "/tiny_rec.onnx");
  dir.Write("eslav_rec.yml", kTinyRecYml);
  auto engine = PaddleEngine::NewPaddleEngine(dir.path(), std::chrono::seconds(10), nullptr,
                                              testing::kThreads);
  // Construction succeeds despite latin's mismatch: a recogniser's model is held against its
  // dictionary when the family is asked for, and a bad family does not stop eslav from loading.
  ASSERT_TRUE(engine.ok()) << engine.error().Message();

  auto mismatch = (*engine)->recognizer("latin");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().Message(),
            "PaddleOCR recognizer latin: model output has unexpected shape [1 -1 4]; dictionary "
            "requires 5 classes");

  auto tiny = (*engine)->recognizer("eslav");
  ASSERT_TRUE(tiny.ok()) << tiny.error().Message();
  EXPECT_EQ((*tiny)->Config.MaxWidth, 320);  // a dynamic model width keeps the file's value
  // The second request must give the same object, compared by pointer, so a family's session is
  // not built again.
  auto again = (*engine)->recognizer("eslav");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *tiny);

  imaging::RGBAImage crop = imaging::RGBAImage::New(60, 20);
  auto reading = (*engine)->runRecognizer(base::Context::Background(), "eslav", crop);
  ASSERT_TRUE(reading.ok()) << reading.error().Message();

  // Closing twice is allowed and reports success both times.
  EXPECT_TRUE((*engine)->Close().ok());
  EXPECT_TRUE((*engine)->Close().ok());
  // A session fetched before Close stays a valid object whose model is gone, so a recognition
  // that still waits for its gate finds the engine closed instead of a released session.
  EXPECT_EQ((*tiny)->Session.Session, nullptr);
  auto closed = (*engine)->runRecognizer(base::Context::Background(), "eslav", crop);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Message(), "PaddleOCR engine is closed");
  auto detection = (*engine)->detect(base::Context::Background(), crop, 0, 0, 60, 20);
  ASSERT_FALSE(detection.ok());
  EXPECT_EQ(detection.error().Message(), "PaddleOCR engine is closed");
  // The environment is gone although tiny still refers to the recogniser object, because Close
  // released the session inside it.
  EXPECT_FALSE(onnxruntime::HasEnvironment());
}

// The threads of this process.
size_t processThreads() {
  size_t n = 0;
  // Linux shows one directory entry here per thread of the process.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

TEST(EngineTest, SessionsRunOnTheThreadCountGiven) {
  ProgramDir dir;
  // The detector's session: its pool has the threads of one of the passes run side by side, the
  // caller's among them. A recogniser's session has no pool of its own.
  EXPECT_EQ(detectorPoolThreads(1), 1);
  // With fewer threads than passes the integer division would give zero; the floor of one leaves
  // the calling thread to do the work.
  EXPECT_EQ(detectorPoolThreads(3), std::max(1, 3 / kDetectorPassesSideBySide));
  EXPECT_EQ(detectorPoolThreads(8), 8 / kDetectorPassesSideBySide);
  for (int threads : {1, 3, 8}) {
    // Taken anew in each round, after the previous engine's Close, so the threads of earlier pools
    // must have ended by then. The difference below is unsigned: a falling count would wrap to a
    // huge number.
    const size_t before = processThreads();
    auto engine =
        PaddleEngine::NewPaddleEngine(dir.path(), std::chrono::seconds(10), nullptr, threads);
    ASSERT_TRUE(engine.ok()) << engine.error().Message();
    // The caller counts as a member of the pool but exists already, so a pool of one adds no
    // thread to the process.
    const auto pool = static_cast<size_t>(detectorPoolThreads(threads) - 1);
    EXPECT_EQ(processThreads() - before, pool) << threads;
    ASSERT_TRUE((*engine)->recognizer("latin").ok());
    // Loading a recogniser must leave the count where the detector's pool put it.
    EXPECT_EQ(processThreads() - before, pool) << threads;
    EXPECT_TRUE((*engine)->Close().ok());
  }
}

// Setup rewrites each affine hard-swish of the published models into one fused operation; read
// with either, real pictures give the same regions, texts and confidences to the last bit.
TEST(EngineTest, FusedModelsReadAsThePublishedOnes) {
  const fs::path testdata = fs::path(__FILE__).parent_path() / "testdata";
  const std::pair<std::string, std::string> cases[] = {{"screenshot-en", "en"},
                                                       {"screenshot-zh", "zh"}};
  std::vector<imaging::RGBAImage> pictures;
  for (const auto& [name, source] : cases) {
    std::ifstream in(testdata / (name + ".png"), std::ios::binary);
    // The extra parentheses keep this from being parsed as the declaration of a function.
    std::vector<uint8_t> png((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    base::Result<imaging::RGBAImage> picture = imaging::Decode(png);
    ASSERT_TRUE(picture.ok()) << name;
    pictures.push_back(std::move(picture).value());
  }
  // read[0]: with the fused models setup lays out; read[1]: with the published ones.
  std::vector<std::vector<paddleRegion>> read[2];
  ProgramDir dir;
  for (int k = 0; k < 2; ++k) {
    if (k == 1) {
      // Only the models are relinked. The yml files stay, so both rounds share the same settings
      // and dictionaries, and a difference can only come from the models.
      dir.Link("det.onnx", kTestModels + "/published_det.onnx");
      dir.Link("latin_rec.onnx", kTestModels + "/published_rec.onnx");
      dir.Link("cjk_rec.onnx", kTestModels + "/published_rec.onnx");
    }
    // Four threads: the detector's pool shares each fused operation out.
    auto engine = PaddleEngine::NewPaddleEngine(dir.path(), std::chrono::minutes(1), nullptr, 4);
    ASSERT_TRUE(engine.ok()) << engine.error().Message();
    const base::Context ctx = base::Context::Background();
    for (size_t p = 0; p < pictures.size(); ++p) {
      auto detected = (*engine)->detectPage(ctx, pictures[p], defaultPaddleDocumentProfile());
      ASSERT_TRUE(detected.ok()) << detected.error().Message();
      auto plan = (*engine)->planFor(cases[p].second);
      ASSERT_TRUE(plan.ok());
      // Recognition writes texts and confidences into the regions it is given, so the copy for the
      // comparison is taken after this call.
      ASSERT_TRUE((*engine)->recognizeRegions(ctx, pictures[p], detected->Regions, *plan).ok());
      read[k].push_back(detected->Regions);
    }
    EXPECT_TRUE((*engine)->Close().ok());
  }
  for (size_t p = 0; p < pictures.size(); ++p) {
    const std::string& name = cases[p].first;
    // The loop below indexes both lists by the same i, so a difference in length has to end the
    // test first.
    ASSERT_EQ(read[0][p].size(), read[1][p].size()) << name;
    // Two empty or nearly empty results would compare equal and prove nothing.
    ASSERT_GT(read[0][p].size(), 5U) << name;
    for (size_t i = 0; i < read[0][p].size(); ++i) {
      const paddleRegion& x = read[0][p][i];
      const paddleRegion& y = read[1][p][i];
      for (size_t corner = 0; corner < 4; ++corner) {
        // Exact equality instead of a tolerance, because the fused operation has to round just as
        // the separate ones do.
        EXPECT_EQ(x.Polygon[corner].X, y.Polygon[corner].X) << name << " " << i;
        EXPECT_EQ(x.Polygon[corner].Y, y.Polygon[corner].Y) << name << " " << i;
      }
      EXPECT_EQ(x.DetectorConfidence, y.DetectorConfidence) << name << " " << i;
      EXPECT_EQ(x.Text, y.Text) << name << " " << i;
      EXPECT_EQ(x.RecognizerConfidence, y.RecognizerConfidence) << name << " " << i;
    }
  }
}

TEST(EngineTest, ModelsThatBreakTheContract) {
  ProgramDir dir;
  // The model's input is checked while the engine is being built, so this one never yields an
  // engine.
  dir.Link("det.onnx", kTestModels + "/wrong_input.onnx");
  auto wrong = PaddleEngine::NewPaddleEngine(dir.path(), std::chrono::seconds(10), nullptr,
                                             testing::kThreads);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(),
            "PaddleOCR detector model: model input has unexpected name or shape");
  EXPECT_FALSE(onnxruntime::HasEnvironment()) << "a failed construction releases its lease";

  dir.Link("det.onnx", kTestModels + "/bad_det.onnx");
  auto bad = PaddleEngine::NewPaddleEngine(dir.path(), std::chrono::seconds(10), nullptr,
                                           testing::kThreads);
  // Construction accepts this model; its wrong output shape comes to light when detect runs it.
  ASSERT_TRUE(bad.ok()) << bad.error().Message();
  auto detection =
      (*bad)->detect(base::Context::Background(), imaging::RGBAImage::New(64, 64), 0, 0, 64, 64);
  ASSERT_FALSE(detection.ok());
  EXPECT_EQ(detection.error().Message(),
            "PaddleOCR model output has unexpected shape [1 2 960 960]");
  EXPECT_TRUE((*bad)->Close().ok());
}

class CapturingLogger : public base::PrintLogger {
 public:
  // The lock lets Print and Containing be called from different threads. The message is copied,
  // since a view need not outlive the call.
  void Print(std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  // Counts lines, not occurrences: a line that holds the part twice counts once.
  [[nodiscard]] size_t Containing(std::string_view part) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& line) {
      return line.find(part) != std::string::npos;
    }));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A picture of eight lines of text: more regions than the first group of workers reads at once.
translation::ValidatedImage manyLines() {
  std::vector<testing::textLine> lines;
  lines.reserve(8);
  for (int i = 0; i < 8; ++i) {
    // The lines are 56 apart and the last is at 44 + 56 * 7 = 436, still inside the height of 480.
    lines.push_back({"Line number " + std::to_string(i + 1) + " of the page", 20, 44 + 56 * i, 28});
  }
  return testing::renderTextPNG(QV_TEST_FONT, 560, 480, lines);
}

// Keeps the order of the page, so comparing two results checks the order of the words as well as
// their texts.
std::vector<std::string> wordTexts(const OCRPage& page) {
  std::vector<std::string> texts;
  texts.reserve(page.Words.size());
  for (const OCRWord& word : page.Words) {
    texts.push_back(word.Text);
  }
  return texts;
}

// A family's further sessions read with the model as it was read when the family loaded: a
// model file replaced since (an update, say) changes none of them.
TEST(EngineTest, FurtherSessionsReadWithTheModelFirstLoaded) {
  ProgramDir dir;
  // One worker more than a single session takes, which calls for exactly one further session.
  constexpr int kThreads = static_cast<int>(kRecognitionWorkersPerSession) + 1;
  const translation::ValidatedImage image = manyLines();
  std::vector<std::string> expected;
  {
    // An engine on the untouched files gives the texts to compare with. Its timeout of zero does
    // not end the call at once.
    auto reference =
        PaddleEngine::NewPaddleEngine(dir.path(), std::chrono::seconds(0), nullptr, kThreads);
    ASSERT_TRUE(reference.ok()) << reference.error().Message();
    auto page = (*reference)->RecognizeStructured(base::Context::Background(), image, "en");
    ASSERT_TRUE(page.ok()) << page.error().Message();
    expected = wordTexts(*page);
    ASSERT_FALSE(expected.empty());
  }
  CapturingLogger log;
  auto engine = PaddleEngine::NewPaddleEngine(dir.path(), std::chrono::seconds(0), &log, kThreads);
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  // Loads the family before its file is replaced. The further session is not made here but when
  // recognition needs it.
  auto family = (*engine)->recognizer("latin");
  ASSERT_TRUE(family.ok()) << family.error().Message();

  // Write drops the link first, so the real model is untouched. A session that read the file again
  // would now fail.
  dir.Write("latin_rec.onnx", "no model any more");
  auto page = (*engine)->RecognizeStructured(base::Context::Background(), image, "en");
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(wordTexts(*page), expected);
  {
    // Mu is held wherever the tests look at or change Further, Model and FurtherFailed.
    std::lock_guard lock((*family)->Mu);
    ASSERT_EQ((*family)->Further.size(), 1u);
    EXPECT_NE((*family)->Further[0], nullptr);
    EXPECT_TRUE((*family)->Model.empty()) << "the bytes go once every further session is made";
  }
  // Equal texts alone would not show a failure, since workers without a further session read on
  // the first one; the log would.
  EXPECT_EQ(log.Containing("further session"), 0u);
  EXPECT_TRUE((*engine)->Close().ok());
}

// A further session that cannot be made is logged once; its workers read on the first session,
// and no call tries to make it again.
TEST(EngineTest, AFurtherSessionThatCannotBeMadeIsTriedOnce) {
  ProgramDir dir;
  constexpr int kThreads = static_cast<int>(kRecognitionWorkersPerSession) + 1;
  CapturingLogger log;
  auto engine = PaddleEngine::NewPaddleEngine(dir.path(), std::chrono::seconds(0), &log, kThreads);
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  const translation::ValidatedImage image = manyLines();
  auto family = (*engine)->recognizer("latin");
  ASSERT_TRUE(family.ok()) << family.error().Message();
  {
    // The first session is already made from the good bytes, so spoiling the kept copy makes only
    // the further session fail.
    std::lock_guard lock((*family)->Mu);
    (*family)->Model = "not the bytes of a model";
  }
  // The second call is there to catch a retry, which would bring the count of log lines below to
  // two.
  for (int call = 0; call < 2; ++call) {
    auto page = (*engine)->RecognizeStructured(base::Context::Background(), image, "en");
    ASSERT_TRUE(page.ok()) << page.error().Message();
    EXPECT_FALSE(page->Words.empty());
  }
  EXPECT_EQ(log.Containing("PaddleOCR recognizer latin: a further session could not be made"), 1u);
  {
    std::lock_guard lock((*family)->Mu);
    EXPECT_TRUE((*family)->FurtherFailed);
    // The failed session keeps its place as a null pointer, so code that walks Further must check
    // each entry.
    ASSERT_EQ((*family)->Further.size(), 1u);
    EXPECT_EQ((*family)->Further[0], nullptr);
  }
  EXPECT_TRUE((*engine)->Close().ok());
}

TEST(EngineTest, CancellationAndDeadlineEndARunningInference) {
  ProgramDir dir;
  dir.Link("det.onnx", kTestModels + "/slow_det.onnx");
  translation::ValidatedImage image =
      testing::renderTextPNG(QV_TEST_FONT, 64, 64, {{"a", 10, 40, 20}});

  // The background context carries no deadline, so the 300 ms in the message can only come from
  // the engine's own timeout.
  auto engine = PaddleEngine::NewPaddleEngine(dir.path(), std::chrono::milliseconds(300), nullptr,
                                              testing::kThreads);
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  auto timed_out = (*engine)->RecognizeStructured(base::Context::Background(), image, "en");
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().Message(), "OCR timeout after 300ms: context deadline exceeded");
  EXPECT_TRUE(timed_out.error().Is(base::kDeadlineExceeded));

  EXPECT_TRUE((*engine)->Close().ok());

  // An engine whose own deadline cannot come first, so that only the caller ends the call.
  auto patient = PaddleEngine::NewPaddleEngine(dir.path(), std::chrono::minutes(10), nullptr,
                                               testing::kThreads);
  ASSERT_TRUE(patient.ok()) << patient.error().Message();
  // The thread uses this context by reference, so the context must live until the join.
  base::Context caller = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    // The pause lets the call get under way, so that the cancellation meets a running inference
    // and not a context cancelled beforehand.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    caller.Cancel();
  });
  auto cancelled = (*patient)->RecognizeStructured(caller, image, "en");
  // Join before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().Message(), "OCR cancelled: context canceled");
  EXPECT_TRUE(cancelled.error().Is(base::kCancelled));
  EXPECT_TRUE((*patient)->Close().ok());
}

}  // namespace
}  // namespace quorvanta::ocr
