// Jobs end to end through the service that start-up makes, with real components throughout:
// the OCR models, FFmpeg, the typesetting font, text removal with a stand-in LaMa model, and
// translation by a fake Ollama server or the real llama-server with the test model.
#include "imagebatch/service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/testing/files.h"
#include "imagebatch/files.h"
#include "imagebatch/media.h"
#include "imagebatch/testing/program.h"
#include "inpaint/engine.h"
#include "localmodel/runtime.h"
#include "ocr/engine.h"
#include "ollama/client.h"
#include "ollama/testing/fake_ollama.h"
#include "render/document.h"

namespace quorvanta::imagebatch {
namespace {

namespace fs = std::filesystem;
using base::testing::ReadFile;
using base::testing::TempDir;
using ollama::testing::FakeOllama;
using testing::readJSON;

class stderrLog final : public base::PrintLogger {
 public:
  void Print(std::string_view message) override { fmt::print(stderr, "{}\n", message); }
};

// The job's pictures: lettering in every source format, a palette PNG and one with a
// transparent margin among them.
const char* const pictureNames[] = {"a-poster.png", "b-palette.png", "c-photo.jpg",
                                    "d-sign.webp",  "e-scan.tif",    "f-note.bmp"};

// Writes the same lettered drawing under each name, so differences between the results come from
// the format. The ASSERT inside leaves only this helper, and the calling test goes on.
void writeJobPictures(const fs::path& dir) {
  fs::create_directories(dir);
  imaging::RGBAImage picture = testing::letteredPicture(480, 260, "WELCOME", "Open every day");
  for (const char* name : pictureNames) {
    imaging::RGBAImage copy = picture;
    if (std::string_view(name) == "a-poster.png") {
      for (int y = 0; y < copy.Height(); ++y) {
        for (int x = 0; x < 8; ++x) {
          // Index 3 is the alpha byte: the left 8 of 480 columns become fully transparent.
          copy.At(x, y)[3] = 0;
        }
      }
    }
    const base::Status written =
        testing::writePicture(copy, dir / name, std::string_view(name) == "b-palette.png");
    ASSERT_TRUE(written.ok()) << name << ": " << written.error().Message();
  }
}

// The answer of a structured prompt: the first block becomes "HALLO FREUNDE", the others
// "JEDEN TAG OFFEN".
std::string knownTranslations(const std::string& body) {
  // Unwraps two layers: the request body is JSON whose "prompt" is text, and that text ends in a
  // JSON document with the blocks to translate. Each answer repeats the id of its block, so the
  // translations can be matched to the blocks.
  const base::Json request = *base::Parse(body);
  const std::string prompt = request["prompt"];
  const size_t input = prompt.find("Input JSON:\n");
  base::Json blocks = base::Json::array();
  if (input != std::string::npos) {
    // 12 is the length of the marker "Input JSON:\n", so parsing starts right behind it.
    const base::Json document = *base::Parse(prompt.substr(input + 12));
    for (const base::Json& block : document["blocks"]) {
      // The array is still empty while the first block is handled, which is what picks "HALLO
      // FREUNDE" for that one alone.
      blocks.push_back(
          {{"id", block["id"]}, {"text", blocks.empty() ? "HALLO FREUNDE" : "JEDEN TAG OFFEN"}});
    }
  }
  // The answer is encoded twice: the blocks are written to a string, which then becomes the
  // "response" value of the outer object.
  return base::Write(
      base::Json{{"response", base::Write(base::Json{{"blocks", blocks}})}, {"done", true}});
}

FakeOllama::Handler answerKnown() {
  return [](const httplib::Request& req, httplib::Response& res, size_t) {
    res.set_content(knownTranslations(req.body), "application/json");
  };
}

// Returns null after recording a test failure when the client cannot be made.
std::unique_ptr<ollama::Client> ollamaClient(const std::string& url) {
  config::OllamaConfig c;
  c.BaseURL = url;
  c.Model = "m";
  c.TimeoutSeconds = 60;
  auto client = ollama::Client::New(c, 131072);
  EXPECT_TRUE(client.ok());
  return client.ok() ? std::move(client).value() : nullptr;
}

// The service as start-up makes it, over a program folder with real components.
struct realService {
  // The order of these members matters. They are destroyed in reverse, so the service goes before
  // the engines and the log it points to, and the program folder goes last.
  testing::programFolder app;
  stderrLog log;
  std::unique_ptr<ocr::PaddleEngine> ocr;
  std::unique_ptr<inpaint::Engine> inpainter;
  std::unique_ptr<Service> service;
  std::vector<std::string> opened;

  explicit realService(translation::RawCompleter* completer) {
    auto engine =
        ocr::PaddleEngine::NewPaddleEngine(app.path(), std::chrono::seconds(0), nullptr, 1);
    EXPECT_TRUE(engine.ok()) << engine.error().Message();
    ocr = std::move(engine).value();
    auto lama = inpaint::NewEngine(app.path());
    EXPECT_TRUE(lama.ok()) << lama.error().Message();
    inpainter = std::move(lama).value();
    auto made = NewService(base::Context::Background(), app.path(), ocr.get(), completer, 131072,
                           render::DefaultRenderConfig(), inpainter.get(), &log,
                           [this](const std::string& dir) {
                             // Records the folder instead of opening a file manager, so tests can
                             // check when and how often a job shows its output.
                             opened.push_back(dir);
                             return base::Ok();
                           });
    EXPECT_TRUE(made.ok()) << made.error().Message();
    service = std::move(made).value();
  }
  ~realService() {
    // Close cancels a running job without waiting, and Wait returns once the worker has ended. The
    // OCR engine may be in use until then, so it is closed last.
    service->Close();
    service->Wait();
    (void)ocr->Close();
  }

  std::string start(const std::string& selection, bool debug) {
    // The fields are given by position: selection, source language, target language, debug. A
    // refused start records a failure and yields an empty id.
    base::Result<std::string> id = service->Start({selection, "en", "de", debug});
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return id.ok() ? *id : "";
  }
  std::string startFolder(const fs::path& dir, bool debug) {
    // Listing the folder and starting the job are separate steps, and the job uses the selection
    // up.
    base::Result<BatchSelection> selection = service->Selections().CreateDirectory(dir.string());
    EXPECT_TRUE(selection.ok()) << selection.error().Message();
    return start(selection->ID, debug);
  }
  ImageBatchStatus waitFinal(const std::string& id) const {
    return testing::waitFinal(*service, id);
  }
};

// The file's leading bytes name its format.
std::string formatOf(const fs::path& p) {
  // Twelve bytes are enough for the longest check: WebP has "RIFF" at 0, four bytes of size, and
  // "WEBP" at 8.
  const std::string head = ReadFile(p).substr(0, 12);
  if (head.rfind("\x89PNG", 0) == 0) {
    return ".png";
  }
  if (head.rfind("\xFF\xD8\xFF", 0) == 0) {
    return ".jpg";
  }
  if (head.rfind("RIFF", 0) == 0 && head.substr(8, 4) == "WEBP") {
    return ".webp";
  }
  // "II*" begins a little-endian TIFF and "MM" a big-endian one.
  if (head.rfind("II*", 0) == 0 || head.rfind("MM", 0) == 0) {
    return ".tif";
  }
  if (head.rfind("BM", 0) == 0) {
    return ".bmp";
  }
  return "unknown";
}

// Every file's report agrees with its outcome, the side files and the error list, and the
// summary counts the reports.
void expectReportsAgree(const fs::path& root) {
  // Reads the run folder back from disk, so it can be called for a job with any final state once
  // that has ended.
  const base::Json job = readJSON(root / "job.json");
  const base::Json errors = readJSON(root / "errors.json")["errors"];
  std::map<std::string, int64_t> counts;
  for (const base::Json& file : job["files"]) {
    const std::string status = file["status"];
    const std::string name = file["sourceFile"];
    SCOPED_TRACE(name);
    SCOPED_TRACE(status);
    ++counts[status];
    // A failed or cancelled file has no output to look at; partial and no_text files do have one.
    const bool written = status != "failed" && status != "cancelled";
    if (written) {
      EXPECT_TRUE(fs::is_regular_file(root / std::string(file["outputFile"])));
      // Formats are taken from the bytes, so a picture encoded in the wrong format is noticed even
      // if its extension is right.
      EXPECT_EQ(formatOf(root / std::string(file["outputFile"])),
                formatOf(root / "images" / std::string(file["outputName"])));
      EXPECT_TRUE(fs::is_regular_file(root / std::string(file["ocrPath"])));
      const base::Json translation = readJSON(root / std::string(file["translationPath"]));
      const std::string doc = translation["status"];
      if (status == "no_text") {
        // For a file without text the translation document must say so too; any other written file
        // has a "translated" or "partial" document, also when its own status carries warnings.
        EXPECT_EQ(doc, "no_text");
      } else {
        EXPECT_TRUE(doc == "translated" || doc == "partial") << doc;
      }
    }
    // Name and stage must both match. Files that report no errorStage compare with an empty
    // string.
    const bool listed = std::any_of(errors.begin(), errors.end(), [&](const base::Json& e) {
      return e["file"] == name && e["stage"] == file.value("errorStage", "");
    });
    // Works in both directions: a failed file must be listed, and a file with any other status
    // must not be.
    EXPECT_EQ(listed, status == "failed");
  }
  const base::Json& summary = job["summary"];
  // The summary puts both translated outcomes together, while the files keep them apart. A status
  // that did not occur counts as 0, because the map creates missing entries with that value.
  EXPECT_EQ(summary["translated"], counts["translated"] + counts["translated_with_warnings"]);
  EXPECT_EQ(summary["partial"], counts["partial"]);
  EXPECT_EQ(summary["noText"], counts["no_text"]);
  EXPECT_EQ(summary["failed"], counts["failed"]);
  // Cancelled files do not count as processed: with 5 files and 1 cancelled, the summary must say
  // 4.
  EXPECT_EQ(summary["processed"], static_cast<int64_t>(job["files"].size()) - counts["cancelled"]);
}

// Reads an output picture with the OCR engine so that a test can check what is really drawn. The
// text is turned to upper case, one paragraph per line, so searches do not depend on letter case.
// A picture that cannot be prepared gives an empty text after a recorded failure.
std::string recognizedText(ocr::PaddleEngine& engine, const std::string& path) {
  base::Result<preparedSource> source =
      prepareSource(base::Context::Background(), path, ffmpegAdapter(QV_APP_DIR));
  EXPECT_TRUE(source.ok()) << path;
  if (!source.ok()) {
    return "";
  }
  base::Result<ocr::OCRPage> page =
      engine.RecognizeStructured(base::Context::Background(), source->Validated, "en");
  EXPECT_TRUE(page.ok()) << path;
  std::string text;
  for (const ocr::OCRParagraph& p :
       page.ok() ? page->Paragraphs : std::vector<ocr::OCRParagraph>{}) {
    text += base::ToUpper(p.Text) + "\n";
  }
  return text;
}

TEST(ServiceEndToEnd, FakeOllamaTranslatesEveryFormatWithDebugFiles) {
  TempDir pictures("qv-batch-pictures");
  writeJobPictures(pictures.path());
  FakeOllama fake(answerKnown());
  auto client = ollamaClient(fake.BaseURL());
  realService s(client.get());
  ASSERT_TRUE(s.service->CheckPrerequisites().ok());
  // Waiting for the final state comes first; the reports and pictures below are complete only
  // then.
  const ImageBatchStatus final = s.waitFinal(s.startFolder(pictures.path(), true));
  EXPECT_EQ(final.State, "completed") << final.Error;
  EXPECT_EQ(final.Total, 6);
  EXPECT_EQ(final.Rendered, 6);
  // The folder must have been opened exactly once, and it must be this job's.
  EXPECT_EQ(s.opened, std::vector<std::string>{final.OutputDirectory});
  const fs::path root = final.OutputDirectory;
  expectReportsAgree(root);

  const base::Json job = readJSON(root / "job.json");
  EXPECT_EQ(job["ocrBackend"], "paddleocr");
  for (const base::Json& file : job["files"]) {
    const std::string name = file["outputName"];
    SCOPED_TRACE(name);
    EXPECT_GE(file["renderedBlocks"].get<int64_t>(), 1);
    EXPECT_TRUE(file["durationsMs"].contains("cleanup"));
    // The function needs its namespace here: inside its own initializer the new variable stem
    // already hides it.
    const std::string stem(imagebatch::stem(name));
    for (const char* suffix : {".detector.png", ".recognized.png", ".ocr.png", ".original.png",
                               ".final-cleanup-mask.png", ".layout.png", ".render.json"}) {
      EXPECT_TRUE(fs::is_regular_file(root / "debug" / (stem + suffix))) << suffix;
    }
    const base::Json render = readJSON(root / "debug" / (stem + ".render.json"));
    for (const base::Json& block : render["blocks"]) {
      // The fake server answers each block it is asked for, so no block has a reason to stay
      // unrendered.
      EXPECT_EQ(block["status"], "rendered");
    }
    // The old lettering is gone and the known text is drawn.
    const std::string text =
        recognizedText(*s.ocr, (root / std::string(file["outputFile"])).string());
    EXPECT_NE(text.find("HALLO"), std::string::npos) << text;
    EXPECT_NE(text.find("OFFEN"), std::string::npos) << text;
    // "WELCOME" and "EVERY" occur in the source lettering alone, so finding either means the old
    // text was not removed.
    EXPECT_EQ(text.find("WELCOME"), std::string::npos) << text;
    EXPECT_EQ(text.find("EVERY"), std::string::npos) << text;
  }
  // No temporary file is left anywhere in the run folder.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }
}

// The real server with the test model, whose random weights may answer anything.
std::unique_ptr<localmodel::Runtime> startLlamaServer() {
  // Set before the start, because the server process inherits the environment as it is at that
  // moment.
  setenv("LLAMA_ARG_THREADS", "1", 1);  // NOLINT(concurrency-mt-unsafe)
  const std::string server = QV_LLAMA_SERVER;
  // Without the program the start below cannot succeed; this check tells what to do about it.
  EXPECT_TRUE(fs::exists(server)) << server << " is missing: run scripts/setup";
  localmodel::RuntimeConfig config;
  config.Layout = {server, fs::path(server).parent_path().string(), QV_TEST_LLAMA_MODEL};
  config.Profile = "generic";
  config.NumCtx = 256;  // the test model's own context length
  config.NumPredict = 4;
  config.StartupTimeout = std::chrono::seconds(60);
  config.RequestTimeout = std::chrono::seconds(60);
  auto runtime = localmodel::Runtime::Start(base::Context::Background(), config, nullptr);
  EXPECT_TRUE(runtime.ok()) << runtime.error().Message();
  return runtime.ok() ? std::move(runtime).value() : nullptr;
}

// The children of this process named llama-server.
std::vector<pid_t> llamaServers() {
  std::vector<pid_t> found;
  // Linux lists children per thread, under the thread that created them, so each thread of this
  // process has to be looked at.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    pid_t pid = 0;
    while (children >> pid) {
      // The kernel ends the name in "comm" with a newline, so it is trimmed before comparing.
      if (base::TrimSpace(ReadFile(fs::path("/proc") / std::to_string(pid) / "comm")) ==
          "llama-server") {
        found.push_back(pid);
      }
    }
  }
  return found;
}

// The model server is killed the moment the first prompt is sent to it.
class killingCompleter final : public translation::RawCompleter {
 public:
  explicit killingCompleter(translation::RawCompleter* inner) : inner_(inner) {}
  base::Result<std::string> Complete(const base::Context& ctx, const std::string& prompt) override {
    // Kill and waitpid come before the prompt is passed on, so the inner client meets a server
    // that is certainly gone and not one still shutting down. Later calls find no such child and
    // simply pass through.
    for (pid_t pid : llamaServers()) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    return inner_->Complete(ctx, prompt);
  }

 private:
  translation::RawCompleter* inner_;
};

TEST(ServiceEndToEnd, RealLlamaServerJobCompletesThenEndsWhenTheServerIsKilled) {
  TempDir pictures("qv-batch-pictures");
  writeJobPictures(pictures.path());
  std::unique_ptr<localmodel::Runtime> runtime = startLlamaServer();
  ASSERT_NE(runtime, nullptr);
  {
    // The inner scope ends this service, worker included, before the next one uses the same model
    // server.
    realService s(runtime->Client());
    const ImageBatchStatus final = s.waitFinal(s.startFolder(pictures.path(), false));
    // Random weights may give unusable answers, so single files may fail; the job itself must
    // still get through all six.
    EXPECT_TRUE(final.State == "completed" || final.State == "completed_with_errors")
        << final.State << ": " << final.Error;
    EXPECT_EQ(final.Processed, 6);
    expectReportsAgree(final.OutputDirectory);
  }

  // Declared before the service that points to it, so it is destroyed after it.
  killingCompleter killing(runtime->Client());
  realService s(&killing);
  const ImageBatchStatus final = s.waitFinal(s.startFolder(pictures.path(), false));
  // Losing the translation service fails the whole job and not just one file.
  EXPECT_EQ(final.State, "failed");
  EXPECT_EQ(final.Error.rfind("translation service is unavailable: ", 0), 0u) << final.Error;
  EXPECT_TRUE(s.opened.empty());
  const base::Json errors = readJSON(fs::path(final.OutputDirectory) / "errors.json")["errors"];
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["stage"], "translate");
  // Marked as not recoverable, in contrast to the bad files of the next test, after which the job
  // goes on.
  EXPECT_EQ(errors[0]["recoverable"], false);
  // Of six pictures only the first was processed, so the job did not try the rest against a dead
  // server.
  EXPECT_EQ(final.Processed, 1);
  EXPECT_EQ(final.Failed, 1);
}

TEST(ServiceEndToEnd, FaultsOfADayFailTheirFileAndCancelEndsTheJob) {
  TempDir pictures("qv-batch-pictures");
  const fs::path& dir = pictures.path();
  // The signature is that of a PNG but no image data follows, so a look at the first bytes is not
  // enough to refuse it.
  base::testing::WriteFile(dir / "corrupt.png", "\x89PNG\r\n\x1a\nthis is no picture");
  // The 8 signature bytes come on top of sourceReadLimit zeros, which makes the file 8 bytes
  // larger than the limit.
  base::testing::WriteFile(dir / "huge.png",
                           "\x89PNG\r\n\x1a\n" + std::string(sourceReadLimit, '\0'));
  base::testing::WriteFile(dir / "unreadable.png", "x");
  base::testing::WriteFile(dir / "deleted.png", "x");
  ASSERT_TRUE(testing::writePicture(testing::letteredPicture(480, 260, "WELCOME", "Open every day"),
                                    dir / "z-good.png")
                  .ok());
  // The handler has to call the server it is passed to, which does not exist yet while the lambda
  // is written. The pointer is filled in right after construction, before a job can send a
  // request.
  FakeOllama* self = nullptr;
  FakeOllama fake([&self](const httplib::Request&, httplib::Response& res, size_t) {
    // Holds the request open, so the job is still in translation when the cancel arrives.
    self->Hold();
    res.status = 503;
  });
  self = &fake;
  auto client = ollamaClient(fake.BaseURL());
  realService s(client.get());
  base::Result<BatchSelection> selection = s.service->Selections().CreateDirectory(dir.string());
  ASSERT_TRUE(selection.ok());
  // All five are accepted, because selecting checks name and file type but does not read the
  // contents.
  ASSERT_EQ(selection->FileCount, 5);
  // After the selection the user's folder changes under the job.
  fs::remove(dir / "deleted.png");
  fs::remove(dir / "unreadable.png");
  // The path now leads to a folder, so the job finds something other than the regular file that
  // was selected.
  fs::create_directory(dir / "unreadable.png");

  const std::string id = s.start(selection->ID, false);
  // "z-good.png" sorts last and is the only picture that gets as far as translation, so a first
  // request means the four bad files are already behind the job.
  fake.WaitForRequests(1);
  ASSERT_TRUE(s.service->Cancel(id).ok());
  const ImageBatchStatus final = s.waitFinal(id);
  // Released only after the final state was seen: the cancel has to end the job while the server
  // still withholds its answer.
  fake.Release();
  EXPECT_EQ(final.State, "cancelled");
  EXPECT_EQ(final.Failed, 4);
  EXPECT_TRUE(s.opened.empty());
  const fs::path root = final.OutputDirectory;
  const base::Json errors = readJSON(root / "errors.json")["errors"];
  ASSERT_EQ(errors.size(), 4u);
  for (const base::Json& e : errors) {
    SCOPED_TRACE(e.dump());
    EXPECT_EQ(e["stage"], "validate");
    EXPECT_EQ(e["recoverable"], true);
    // A message without a slash cannot contain a path of the user's.
    EXPECT_EQ(std::string(e["message"]).find('/'), std::string::npos);
  }
  const base::Json job = readJSON(root / "job.json");
  EXPECT_EQ(job["state"], "cancelled");
  ASSERT_EQ(job["files"].size(), 5u);
  EXPECT_EQ(job["files"][4]["sourceFile"], "z-good.png");
  EXPECT_EQ(job["files"][4]["status"], "cancelled");
  // The report keeps the stage at which the file was stopped, although a cancelled file does not
  // appear in the error list.
  EXPECT_EQ(job["files"][4]["errorStage"], "translate");
  EXPECT_EQ(readJSON(root / "translations" / "z-good.translation.json")["status"], "cancelled");
  // The cancel came before rendering, so there must be no output picture.
  EXPECT_FALSE(fs::exists(root / "translated" / "z-good.png"));
  expectReportsAgree(root);
}

// The job's final status, or none when it has not ended within the bound, which only tells a
// hang apart; a reader hung in the open of the FIFO is then let go, so that the service closes.
std::optional<ImageBatchStatus> waitFinalWithin(Service& service, const std::string& id,
                                                std::chrono::seconds bound, const fs::path& fifo) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    base::Result<ImageBatchStatus> s = service.Status(id);
    // A failing status call also ends the wait. The blank record returned then has an empty State,
    // which the callers' comparisons reject.
    if (!s.ok() || s->State == "completed" || s->State == "completed_with_errors" ||
        s->State == "cancelled" || s->State == "failed") {
      return s.ok() ? *s : ImageBatchStatus{};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // With O_NONBLOCK this open fails at once when nobody is reading, instead of hanging as well. If
  // a reader is stuck in its own open, this lets it go on, and the close then gives it end of
  // file.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) {
    ::close(writer);
  }
  return std::nullopt;
}

// Picked files as a day brings them: a FIFO named like a picture, two pictures of one stem from
// one folder, a name that is not UTF-8 and one of 250 bytes. The FIFO is refused at once and the
// job goes on; every other picture gets side files of its own, under the names the report
// shows. A cancel while a FIFO is first in line ends the job "cancelled".
TEST(ServiceEndToEnd, PickedFilesOfEveryKind) {
  TempDir pictures("qv-batch-pictures");
  const fs::path& dir = pictures.path();
  // 246 letters and ".png" make 250 bytes, within the usual limit of 255. Adding
  // ".translation.json" to the stem would make 246 + 17 = 263, so names of side files have to be
  // shortened.
  const std::string longName = std::string(246, 'l') + ".png";
  ASSERT_EQ(longName.size(), 250u);
  // The byte 0xE9 followed by a dot is not valid UTF-8, so JSON cannot hold this name unchanged.
  const std::string latin1 = "caf\xe9.png";
  const imaging::RGBAImage picture =
      testing::letteredPicture(480, 260, "WELCOME", "Open every day");
  for (const std::string& name :
       {std::string("scan.png"), std::string("scan.jpg"), latin1, longName}) {
    ASSERT_TRUE(testing::writePicture(picture, dir / name).ok()) << name;
  }
  // A picked FIFO gets into the selection, since picked paths are judged by extension alone; the
  // job has to refuse it. Opening it for reading in the ordinary way would block until a writer
  // appears.
  ASSERT_EQ(::mkfifo((dir / "x.png").c_str(), 0600), 0);
  FakeOllama fake(answerKnown());
  auto client = ollamaClient(fake.BaseURL());
  realService s(client.get());
  std::vector<std::string> picked;
  for (const std::string& name :
       {std::string("x.png"), std::string("scan.png"), std::string("scan.jpg"), latin1, longName}) {
    picked.push_back((dir / name).string());
  }
  base::Result<BatchSelection> selection = s.service->Selections().CreateFiles(picked);
  ASSERT_TRUE(selection.ok()) << selection.error().Message();
  // The bound is generous because it serves to detect a hang, not to measure speed.
  const std::optional<ImageBatchStatus> final = waitFinalWithin(
      *s.service, s.start(selection->ID, true), std::chrono::seconds(300), dir / "x.png");
  ASSERT_TRUE(final.has_value()) << "the job hung";
  EXPECT_EQ(final->State, "completed_with_errors") << final->Error;
  const fs::path root = final->OutputDirectory;
  const base::Json errors = readJSON(root / "errors.json")["errors"];
  // The odd names and the shared stem must cause no errors; only the FIFO does.
  EXPECT_EQ(errors.size(), 1u) << errors.dump();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0]["file"], "x.png");
  EXPECT_EQ(errors[0]["stage"], "validate");
  EXPECT_EQ(errors[0]["message"], "open image: not a regular file");
  expectReportsAgree(root);

  const base::Json job = readJSON(root / "job.json");
  ASSERT_EQ(job["files"].size(), 5u);
  std::map<std::string, std::string> ocrPaths;  // by source file
  for (const base::Json& file : job["files"]) {
    const std::string name = file["sourceFile"];
    SCOPED_TRACE(name);
    if (name == "x.png") {
      EXPECT_EQ(file["status"], "failed");
      continue;
    }
    EXPECT_NE(file["status"], "failed");
    // Every path the report names is a file of this picture's own.
    for (const char* key : {"ocrPath", "translationPath", "outputFile", "debugPath"}) {
      const fs::path path = root / std::string(file[key]);
      EXPECT_TRUE(fs::is_regular_file(path)) << key << " " << path;
      // 255 bytes is the longest file name that common Linux file systems accept.
      EXPECT_LE(path.filename().string().size(), 255u);
    }
    // Both side documents refer to the picture by its output name, so a mix-up between the two
    // "scan" pictures would show here.
    EXPECT_EQ(readJSON(root / std::string(file["ocrPath"]))["sourceFile"], file["outputName"]);
    EXPECT_EQ(readJSON(root / std::string(file["translationPath"]))["sourceFile"],
              file["outputName"]);
    ocrPaths[name] = file["ocrPath"];
  }
  // Sorting puts "scan.jpg" before "scan.png" although it was picked after it, so the JPEG keeps
  // the plain stem and the PNG gets "_2".
  EXPECT_EQ(ocrPaths["scan.jpg"], "ocr/scan.ocr.json");
  EXPECT_EQ(ocrPaths["scan.png"], "ocr/scan_2.ocr.json");
  // In the report and the side file name the invalid byte is replaced by U+FFFD.
  EXPECT_EQ(ocrPaths["caf\uFFFD.png"], "ocr/caf\uFFFD.ocr.json");
  EXPECT_EQ(ocrPaths.count(longName), 1u);
  EXPECT_EQ(s.opened, std::vector<std::string>{root.string()});

  // The FIFO first in line: the cancel ends the job instead of waiting with it.
  fs::create_directories(dir / "a");
  // The FIFO lies in folder "a" because whole paths are sorted: "a/x.png" comes before "scan.png",
  // which puts it first in line.
  ASSERT_EQ(::mkfifo((dir / "a" / "x.png").c_str(), 0600), 0);
  base::Result<BatchSelection> again = s.service->Selections().CreateFiles(
      {(dir / "a" / "x.png").string(), (dir / "scan.png").string()});
  ASSERT_TRUE(again.ok());
  const std::string id = s.start(again->ID, false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until the job reports a file in work, so the cancel does not come before it has begun.
  // The deadline keeps a stuck job from blocking the test here.
  while (s.service->Status(id)->CurrentFile.empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(s.service->Cancel(id).ok());
  const std::optional<ImageBatchStatus> cancelled =
      waitFinalWithin(*s.service, id, std::chrono::seconds(10), dir / "a" / "x.png");
  ASSERT_TRUE(cancelled.has_value()) << "the cancel did not end the job";
  EXPECT_EQ(cancelled->State, "cancelled");
  // Still the one folder from the first job: a cancelled job opens nothing.
  EXPECT_EQ(s.opened.size(), 1u);
}

// Run by the tests below as a program of its own, which they kill in the middle of a job; with
// QV_WORKER_UNTIL_DONE set it runs its job to the end and exits.
TEST(ServiceEndToEnd, DISABLED_JobWorker) {
  // The parent test passes its input through the environment; started without these variables, the
  // worker stops at the assertion.
  const char* pictures = std::getenv("QV_WORKER_PICTURES");  // NOLINT(concurrency-mt-unsafe)
  const char* url = std::getenv("QV_WORKER_OLLAMA");         // NOLINT(concurrency-mt-unsafe)
  const char* out = std::getenv("QV_WORKER_OUTPUT");         // NOLINT(concurrency-mt-unsafe)
  ASSERT_TRUE(pictures != nullptr && url != nullptr && out != nullptr);
  auto client = ollamaClient(url);
  realService s(client.get());
  const std::string id = s.startFolder(pictures, false);
  // Written under another name and then renamed, so the parent, which waits for this file to
  // exist, cannot read a half-written path.
  base::testing::WriteFile(std::string(out) + ".tmp", s.service->Status(id)->OutputDirectory);
  fs::rename(std::string(out) + ".tmp", out);
  if (std::getenv("QV_WORKER_UNTIL_DONE") != nullptr) {  // NOLINT(concurrency-mt-unsafe)
    const ImageBatchStatus final = s.waitFinal(id);
    EXPECT_EQ(final.State, "completed") << final.Error;
    // Returning runs the destructors, so the service closes in order and the exit code tells the
    // parent how the test went.
    return;
  }
  while (true) {  // until the program is killed
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// This test program running the job worker above over the pictures, with the environment's
// additions.
pid_t spawnWorker(const fs::path& pictures, const std::string& ollama, const std::string& output,
                  const std::vector<std::string>& extra) {
  // A copy of this process's environment with the worker's variables added; the parent's own stays
  // as it is.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  env.push_back("QV_WORKER_PICTURES=" + pictures.string());
  env.push_back("QV_WORKER_OLLAMA=" + ollama);
  env.push_back("QV_WORKER_OUTPUT=" + output);
  env.insert(env.end(), extra.begin(), extra.end());
  // These pointers lead into the strings of env, which must not change from here until the spawn.
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  // The link leads to the running test program, so the worker is the same build. The strings are
  // not const because the argument array takes pointers to mutable characters.
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ServiceEndToEnd.DISABLED_JobWorker";
  // gtest skips tests with the DISABLED_ prefix even when the filter names them, unless this flag
  // is given.
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  pid_t worker = 0;
  // After a failed spawn the callers' check for a pid above 0 stops the test; that matters because
  // kill with pid 0 would signal this process's own group.
  EXPECT_EQ(::posix_spawn(&worker, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  return worker;
}

TEST(ServiceEndToEnd, KilledProgramLeavesOnlyWholeFiles) {
  TempDir work("qv-batch-kill");
  const fs::path pictures = work.path() / "pictures";
  fs::create_directories(pictures);
  for (const char* name : {"1.png", "2.png", "3.png"}) {
    ASSERT_TRUE(
        testing::writePicture(testing::letteredPicture(480, 260, "WELCOME", "Open every day"),
                              pictures / name)
            .ok());
  }
  FakeOllama* self = nullptr;
  // Request 0 is answered and later ones are held, so at the kill the first picture is finished
  // and the second is not.
  FakeOllama fake([&self](const httplib::Request& req, httplib::Response& res, size_t index) {
    if (index > 0) {
      self->Hold();  // the second picture stays in translation until the program is killed
    }
    res.set_content(knownTranslations(req.body), "application/json");
  });
  self = &fake;

  const std::string output = (work.path() / "output-directory").string();
  const pid_t worker = spawnWorker(pictures, fake.BaseURL(), output, {});
  ASSERT_GT(worker, 0);
  // The second request shows that the job has moved on from the first picture.
  fake.WaitForRequests(2);
  ::kill(worker, SIGKILL);
  int status = 0;
  // After this the worker is gone and can no longer change the files examined below.
  ASSERT_EQ(::waitpid(worker, &status, 0), worker);
  // Lets the held handler return, so that the fake server can shut down at the end of the test.
  fake.Release();

  const fs::path root = ReadFile(output);
  // The worker's program folder outlives it; it is removed with the run folder's parent.
  const fs::path app = root.parent_path().parent_path();
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    // A leading dot marks a temporary file, and none may remain even though the program had no
    // chance to clean up.
    EXPECT_NE(name.front(), '.') << entry.path();
    if (!entry.is_regular_file()) {
      continue;
    }
    const std::string ext = entry.path().extension().string();
    if (ext == ".png") {
      const std::string bytes = ReadFile(entry.path());
      // Decoding the whole picture finds a truncated file, which its name and signature would not
      // give away.
      EXPECT_TRUE(
          imaging::Decode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
              .ok())
          << entry.path();
    } else if (ext == ".json") {
      EXPECT_TRUE(base::Parse(ReadFile(entry.path())).ok()) << entry.path();
    }
  }
  EXPECT_TRUE(fs::is_regular_file(root / "translated" / "1.png"));
  EXPECT_FALSE(fs::exists(root / "translated" / "2.png"));
  // A later job on the folders of the killed one finds only whole pictures.
  SelectionStore later(DefaultSelectionTTL);
  base::Result<BatchSelection> translated = later.CreateDirectory((root / "translated").string());
  ASSERT_TRUE(translated.ok());
  // Picture 1 alone was finished, so it is all a later selection sees.
  EXPECT_EQ(translated->FileCount, 1);
  fs::remove_all(app);
}

// The descriptors of a process open in the folder, and its children's command lines.
bool writesInto(pid_t pid, const fs::path& dir) {
  std::error_code ec;
  // With an error code, a process that has already ended gives an empty loop and no exception.
  for (const auto& fd :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    // A descriptor may be closed between the listing and this read, so a failure just skips it.
    std::error_code gone;
    const fs::path target = fs::read_symlink(fd.path(), gone);
    // The added slash limits the match to paths inside the folder; a neighbour whose name merely
    // begins the same does not count.
    if (!gone && target.string().rfind(dir.string() + "/", 0) == 0) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> childCommandLines(pid_t pid) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::istringstream children(ReadFile(task.path() / "children"));
    pid_t child = 0;
    while (children >> child) {
      // The kernel separates the arguments in "cmdline" with zero bytes, and they stay in the
      // string so that a caller can match a whole argument.
      lines.push_back(ReadFile(fs::path("/proc") / std::to_string(child) / "cmdline"));
    }
  }
  return lines;
}

// The names in the temporary folder that are ours.
std::vector<std::string> ourTempFolders(const fs::path& tmp) {
  std::vector<std::string> ours;
  for (const std::string& name : base::testing::FileNames(tmp)) {
    if (name.rfind("quorvanta-", 0) == 0) {
      ours.push_back(name);
    }
  }
  return ours;
}

// A program killed in the middle of encoding a picture (its own PNG encoder, or FFmpeg for a
// TIFF) leaves only whole pictures and whole JSON documents in the output tree, nothing hidden,
// and no temporary folder of its own once the next job has started.
TEST(ServiceEndToEnd, KilledWhileEncodingLeavesOnlyWholeFiles) {
  FakeOllama fake(answerKnown());
  for (const char* ext : {".png", ".tif"}) {
    SCOPED_TRACE(ext);
    TempDir work("qv-batch-kill");
    const fs::path pictures = work.path() / "pictures";
    const fs::path tmp = work.path() / "tmp";
    fs::create_directories(pictures);
    fs::create_directories(tmp);
    // Three times as wide and as high as the pictures of the other tests, so nine times the
    // pixels: encoding takes longer and is easier to catch in the act.
    const imaging::RGBAImage picture =
        testing::letteredPicture(1440, 780, "WELCOME", "Open every day");
    for (const char* name : {"1", "2", "3"}) {
      ASSERT_TRUE(testing::writePicture(picture, pictures / (std::string(name) + ext)).ok());
    }
    const std::string output = (work.path() / "output-directory").string();
    // A temporary folder of the worker's own, so that what it leaves there can be told from other
    // programs' files.
    const pid_t worker = spawnWorker(pictures, fake.BaseURL(), output, {"TMPDIR=" + tmp.string()});
    ASSERT_GT(worker, 0);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!fs::exists(output) && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(output));
    const fs::path root = ReadFile(output);
    // Killed once the picture is being written: by this program into the output folder, or by
    // FFmpeg (the encoding run, the one with "-y").
    bool caught = false;
    // Polls without sleeping, because the moment of writing is short. It gives up at the deadline
    // or once the third picture exists, as there is nothing left to catch then.
    while (!caught && std::chrono::steady_clock::now() < bound &&
           !fs::exists(root / "translated" / (std::string("3") + ext))) {
      if (std::string_view(ext) == ".png") {
        caught = writesInto(worker, root / "translated");
      } else {
        for (const std::string& line : childCommandLines(worker)) {
          // The length 4 is needed because the text contains zero bytes, at which a plain literal
          // would end. They make "-y" match as an argument of its own and not as part of a path.
          caught = caught || line.find(std::string("\0-y\0", 4)) != std::string::npos;
        }
      }
    }
    ::kill(worker, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(worker, &status, 0), worker);
    // Checked only after the kill and the wait, so a missed moment does not leave a worker
    // running.
    ASSERT_TRUE(caught) << "the job was never seen encoding";

    const ffmpegAdapter adapter(QV_APP_DIR);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      EXPECT_NE(name.front(), '.') << entry.path();
      if (!entry.is_regular_file()) {
        continue;
      }
      if (entry.path().extension() == ".json") {
        EXPECT_TRUE(base::Parse(ReadFile(entry.path())).ok()) << entry.path();
      } else {
        // Reads each picture the way a job reads its sources, which covers the PNG and the TIFF
        // round alike.
        EXPECT_TRUE(prepareSource(base::Context::Background(), entry.path().string(), adapter).ok())
            << entry.path();
      }
    }
    EXPECT_FALSE(fs::exists(root / "translated" / (std::string("3") + ext)));
    if (std::string_view(ext) == ".tif") {
      // Makes sure that something was left behind; otherwise the check for an empty temporary
      // folder at the end would prove nothing.
      EXPECT_FALSE(ourTempFolders(tmp).empty()) << "FFmpeg was killed in a folder of ours";
    }

    // The next job, in another program, removes what the killed one left in the temporary folder.
    const fs::path next = work.path() / "next";
    fs::create_directories(next);
    ASSERT_TRUE(testing::writePicture(
                    testing::letteredPicture(480, 260, "WELCOME", "Open every day"), next / "1.png")
                    .ok());
    // The same TMPDIR leads this worker to the leftovers, and QV_WORKER_UNTIL_DONE lets it finish
    // and exit by itself.
    const pid_t later = spawnWorker(next, fake.BaseURL(), (work.path() / "next-directory").string(),
                                    {"TMPDIR=" + tmp.string(), "QV_WORKER_UNTIL_DONE=1"});
    ASSERT_GT(later, 0);
    ASSERT_EQ(::waitpid(later, &status, 0), later);
    // An exit code of 0 means that the worker's own expectations held, among them that its job was
    // "completed".
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Covers the killed worker's folders and those of the job that has just finished.
    EXPECT_EQ(ourTempFolders(tmp), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace quorvanta::imagebatch
