/*
 * Drives the job service through a fake provider whose calls block until the test lets them go, so
 * that a job can be examined while it still runs. Each test builds its own fixture, starts work or
 * has it refused, releases the answer and reads the status by polling or after Wait(). Error
 * texts, JSON and log prefixes are mostly compared literally, so a change of wording in the
 * service shows up here.
 */
#include "app/service.h"

#include <gtest/gtest.h>

#include <future>

#include "app/testing/fakes.h"
#include "translation/image.h"

namespace quorvanta::app {
namespace {

using testing::Eventually;
using testing::Log;
using testing::ScriptedTranslator;

// A provider with the optional features switched on by the test.
class Provider final : public ScriptedTranslator,
                       public VisionTranslator,
                       public ExplicitSourceLanguageRequirer,
                       public ProviderNamer {
 public:
  translation::ImageCapability ImageCapability() override { return capability; }
  base::Result<ImageTranslateResult> TranslateImage(const base::Context& ctx,
                                                    const ImageTranslateRequest& request) override {
    // Waits before taking mu, so that a blocked picture call does not hold the lock. Once the
    // promise is set, later calls pass at once.
    released.wait();
    std::lock_guard lock(mu);
    imageRequests.push_back(request);
    return imageAnswer;
  }
  bool RequiresExplicitSourceLanguage() override { return explicitSource; }
  std::string ProviderName() override { return "local"; }

  translation::ImageCapability capability{true, ""};
  bool explicitSource = false;
  base::Result<ImageTranslateResult> imageAnswer = ImageTranslateResult{"picture text", "", ""};
  std::mutex mu;
  std::vector<ImageTranslateRequest> imageRequests;
  // Picture translations wait until the test releases them.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

// A real 2x1 grey PNG (68 bytes).
constexpr const char* kPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAAAAADRSSBWAAAAC0lEQVR4nGNg+A8AAQIBAEK+vGgAAAAASUVORK5CYII=";

// The service keeps references to the provider, the identifier and the log, so it is declared last
// and destroyed first.
struct Fixture {
  Provider provider;
  language::LanguageIdentifier identifier = testing::FixedIdentifier({
      {"Hello there", {"en", 0.99, true, "classifier"}},
      {"Unsure", {"de", 0.3, false, "classifier_unreliable"}},
  });
  Log log;
  Service service{base::Context::Background(), provider, identifier, "ru", "en", log};

  // Keeps the status inside the poll, because a finished one is handed out once and a second Job()
  // call would not find it. Wait() then lets the worker end before the test goes on to the next
  // start.
  JobStatus Finished(const std::string& id) {
    JobStatus status;
    Eventually([&] {
      auto s = service.Job(id);
      if (s.ok() && s->State != "pending") {
        status = *s;
        return true;
      }
      return false;
    });
    service.Wait();
    return status;
  }
};

TEST(ServiceTest, OnePageJobAtATimeAndStatusHandedOutOnce) {
  Fixture f;
  auto first = f.service.StartTranslate({"Hello there", "auto", "ru"});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "1");
  // A running text job blocks both kinds, and the refused starts use no id: the picture job below
  // gets "2".
  EXPECT_EQ(f.service.StartTranslate({"x", "en", "ru"}).error().Message(),
            "previous translation is still in progress");
  EXPECT_EQ(
      f.service.StartImageTranslate({kPNG, "image/png", "en", "ru", "", ""}).error().Message(),
      "previous translation is still in progress");
  EXPECT_EQ(f.service.Job("1")->State, "pending");
  EXPECT_EQ(f.service.Job("1")->State, "pending");  // pending can be read again

  f.provider.AnswerText(0, "Привет");
  JobStatus done = f.Finished("1");
  EXPECT_EQ(done.State, "done");
  // The provider named no languages: "en" comes from the identifier and "ru" from the request.
  EXPECT_EQ(
      base::Write(ToJson(done)),
      R"({"state":"done","result":{"text":"Привет","detectedLanguage":"en","targetLanguage":"ru"}})");
  EXPECT_EQ(f.service.Job("1").error().Message(), "translation job \"1\" not found");
  // The log keeps the source as requested, "auto", and chars=11 is the length of "Hello there".
  EXPECT_TRUE(f.log.Has("manual translation completed: source=auto target=ru chars=11 duration="));

  // Ids run across both kinds, and each kind looks only in its own table.
  auto image = f.service.StartImageTranslate({kPNG, "image/png", "en", "de", "x", "y"});
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(*image, "2");
  EXPECT_EQ(f.service.StartTranslate({"x", "en", "ru"}).error().Message(),
            "previous translation is still in progress");
  EXPECT_EQ(f.service.ImageJob("2")->State, "pending");
  f.provider.release.set_value();
  f.service.Wait();
  // Asking the wrong table does not use up the status, which ImageJob() still finds next.
  EXPECT_EQ(f.service.Job("2").error().Message(), "translation job \"2\" not found");
  auto imageStatus = f.service.ImageJob("2");
  ASSERT_TRUE(imageStatus.ok());
  EXPECT_EQ(imageStatus->Result->TargetLanguage, "de");  // filled from the request
  // The request carried "x" and "y" here; the service puts in its own default languages.
  EXPECT_EQ(f.provider.imageRequests.at(0).DefaultLanguageFirst, "ru");
  EXPECT_EQ(f.provider.imageRequests.at(0).DefaultLanguageSecond, "en");
  EXPECT_TRUE(
      f.log.Has("image translation started: provider=local media_type=image/png bytes=68 "
                "width=2 height=1 source=en target=de"));

  auto third = f.service.StartTranslate({"x", "en", "ru"});
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, "3");
  EXPECT_EQ(f.service.ImageJob("1").error().Message(), "image translation job \"1\" not found");
  // Index 1, since the picture job went through TranslateImage() and the refused starts never
  // reached the provider.
  f.provider.Answer(1, base::Error("model server is not responding"));
  JobStatus failed = f.Finished("3");
  EXPECT_EQ(base::Write(ToJson(failed)),
            R"({"state":"error","error":"model server is not responding"})");
  EXPECT_TRUE(f.log.Has("manual translation failed: source=en target=ru chars=1 duration="));
}

TEST(ServiceTest, LanguageHandling) {
  struct Case {
    std::string text, source, target;
    bool explicitSource;
    std::string providerDetected;
    std::string sentSource, sentTarget, detected;
  };
  // With equal source and target the target is switched: en to en becomes en to ru, while ru and
  // de go to en. With "auto", a reliable identification is sent as the source and reported instead
  // of the provider's "fr". Without one, "auto" is sent and "fr" is dropped from the result, but a
  // provider that needs an explicit source gets "en".
  const Case cases[] = {
      {"a", "en", "en", false, "xx", "en", "ru", "xx"},
      {"a", "ru", "ru", false, "", "ru", "en", ""},
      {"a", "de", "de", false, "", "de", "en", ""},
      {"Hello there", "auto", "ru", false, "fr", "en", "ru", "en"},
      {"Unsure", "auto", "ru", false, "fr", "auto", "ru", ""},
      {"???", "auto", "de", true, "", "en", "de", ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.provider.explicitSource = c.explicitSource;
    // Translate() blocks this thread until it is answered, so the answer comes from another one,
    // which waits for call 0 to appear.
    std::thread answer([&] {
      f.provider.Answer(0, translation::TranslateResult{"t", c.providerDetected, "zz"});
    });
    auto result = f.service.Translate(base::Context::Background(), {c.text, c.source, c.target});
    // Joined before the assertion, which may leave the test while the thread still uses c and f.
    answer.join();
    ASSERT_TRUE(result.ok()) << c.text;
    auto sent = f.provider.Request(0);
    EXPECT_EQ(sent.Source, c.sentSource) << c.text << " " << c.source;
    EXPECT_EQ(sent.Target, c.sentTarget) << c.text << " " << c.source;
    EXPECT_EQ(result->DetectedLanguage, c.detected) << c.text;
    // The provider answered "zz", so the reported target is the one that was sent.
    EXPECT_EQ(result->TargetLanguage, c.sentTarget) << c.text;
  }
}

TEST(ServiceTest, PictureRefusalsUseNoId) {
  Fixture f;
  // A reason given by the provider becomes the error; with an empty one the service uses its
  // general text.
  f.provider.capability = {false, "OCR is not available"};
  EXPECT_EQ(
      f.service.StartImageTranslate({kPNG, "image/png", "en", "ru", "", ""}).error().Message(),
      "OCR is not available");
  f.provider.capability = {false, ""};
  EXPECT_EQ(
      f.service.StartImageTranslate({kPNG, "image/png", "en", "ru", "", ""}).error().Message(),
      "the current translation provider does not support image input");
  f.provider.capability = {true, ""};
  // The picture checks run before any job exists, and their message is handed on unchanged.
  const ImageTranslateRequest invalid[] = {
      {"not base64!", "image/png", "en", "ru", "", ""},
      {kPNG, "image/jpeg", "en", "ru", "", ""},
      {kPNG, "image/png", "en", "", "", ""},
  };
  for (const auto& request : invalid) {
    auto refused = f.service.StartImageTranslate(request);
    ASSERT_FALSE(refused.ok()) << request.DataBase64 << " " << request.MediaType;
    EXPECT_EQ(refused.error().Message(),
              translation::ValidateImageRequest(request).error().Message());
  }

  ScriptedTranslator textOnly;
  Service plain(base::Context::Background(), textOnly, f.identifier, "ru", "en", f.log);
  EXPECT_EQ(plain.StartImageTranslate({kPNG, "image/png", "en", "ru", "", ""}).error().Message(),
            "the current translation provider does not support image input");

  f.provider.imageAnswer = base::Error("vision model failed");
  f.provider.release.set_value();
  auto id = f.service.StartImageTranslate({kPNG, "image/png", "en", "ru", "", ""});
  ASSERT_TRUE(id.ok());
  // Still the first id, since none of the refusals above took one.
  EXPECT_EQ(*id, "1");
  f.service.Wait();
  EXPECT_EQ(base::Write(ToJson(f.service.ImageJob("1").value())),
            R"({"state":"error","error":"vision model failed"})");
  EXPECT_TRUE(f.log.Has("image translation failed: provider=local duration="));
}

TEST(ServiceTest, CloseRefusesWork) {
  Fixture f;
  f.service.Close();
  for (int i = 0; i < 2; ++i) {  // the busy flag stays clear after a refused start
    EXPECT_EQ(f.service.StartTranslate({"x", "en", "ru"}).error().Message(),
              "translation service is shutting down");
  }
  // Nobody answers the provider here, so a call that got through would block the test.
  EXPECT_EQ(f.service.Translate(base::Context::Background(), {"x", "en", "ru"}).error().Message(),
            "translation service is shutting down");
  f.service.Wait();
}

}  // namespace
}  // namespace quorvanta::app
