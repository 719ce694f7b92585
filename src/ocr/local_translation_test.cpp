// A rendered picture translated by the local model provider, its text read by the OCR engine
// with the real models.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "localmodel/runtime.h"
#include "ocr/engine.h"
#include "ocr/testing/text_image.h"
#include "ocr/testing/threads.h"

namespace quorvanta::ocr {
namespace {
namespace fs = std::filesystem;

// The engine as the local client sees it, recording what it read.
class engineTextExtractor : public translation::ImageTextExtractor {
 public:
  // The engine is borrowed, so whoever makes the extractor must keep the engine alive for as long
  // as the extractor is called.
  explicit engineTextExtractor(PaddleEngine* engine) : engine_(engine) {}
  translation::ImageCapability Capability() override { return engine_->Capability(); }
  base::Result<std::string> Recognize(const base::Context& ctx,
                                      const translation::ValidatedImage& image,
                                      const std::string& source) override {
    base::Result<std::string> text = engine_->Recognize(ctx, image, source);
    // A failed reading goes back to the caller unrecorded, so the list holds successful texts in
    // call order.
    if (text.ok()) {
      std::lock_guard lock(mu_);
      texts_.push_back(*text);
    }
    return text;
  }
  // Returns a copy made under the lock, so the caller can compare it while Recognize appends on
  // another thread.
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  PaddleEngine* engine_;
  std::mutex mu_;
  std::vector<std::string> texts_;
};

class discardWriter : public base::ByteWriter {
 public:
  // Claims the full length as written, so the caller sees a complete write and has nothing to
  // retry.
  base::Result<size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

std::string base64(const std::vector<uint8_t>& data) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(LocalTranslationTest, RenderedPictureIsReadByTheEngineAndTranslated) {
  auto engine = PaddleEngine::NewPaddleEngine(QV_APP_DIR, std::chrono::seconds(0), nullptr,
                                              testing::kThreads);
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  auto extractor = std::make_shared<engineTextExtractor>(engine->get());

  // Set before the runtime starts, because a process takes its environment at launch.
  setenv("LLAMA_ARG_THREADS", "1", 1);  // NOLINT(concurrency-mt-unsafe)
  const std::string server = QV_LLAMA_SERVER;
  ASSERT_TRUE(fs::exists(server)) << server << " is missing: run scripts/setup";
  localmodel::RuntimeConfig config;
  config.Layout = {server, fs::path(server).parent_path().string(), QV_TEST_LLAMA_MODEL};
  config.Profile = "generic";
  config.NumCtx = 256;
  // The translated wording is not compared below, so a very short answer is enough.
  config.NumPredict = 4;
  config.StartupTimeout = std::chrono::seconds(60);
  config.RequestTimeout = std::chrono::seconds(60);
  config.ImageTextExtractor = extractor;
  discardWriter output;
  auto runtime = localmodel::Runtime::Start(base::Context::Background(), config, &output);
  ASSERT_TRUE(runtime.ok()) << runtime.error().Message();
  localmodel::Client* client = (*runtime)->Client();
  EXPECT_TRUE(client->ImageCapability().Supported);

  translation::ValidatedImage picture =
      testing::renderTextPNG(QV_TEST_FONT, 720, 120, {{"The quick brown fox jumps", 20, 70, 40}});
  translation::ImageTranslateRequest request{
      base64(picture.Data), "image/png", "en", "de", "en", "de"};
  auto result = client->TranslateImage(base::Context::Background(), request);
  ASSERT_TRUE(result.ok()) << result.error().Message();
  // Equality with a one-element list also proves that the engine delivered exactly one successful
  // reading.
  EXPECT_EQ(extractor->Texts(), std::vector<std::string>{"The quick brown fox jumps"});
  EXPECT_EQ(result->TargetLanguage, "de");

  // The runtime goes first: its configuration holds the extractor, which still points to the
  // engine.
  EXPECT_TRUE((*runtime)->Close().ok());
  EXPECT_TRUE((*engine)->Close().ok());
}

}  // namespace
}  // namespace quorvanta::ocr
