/*
 * Runs text and image translations as background jobs that callers start, then poll by id. A start
 * claims the single busy slot shared by both kinds, enters a pending job in its table and hands
 * the work to a worker, which stores the outcome and then frees the slot. Polling hands out a
 * finished job once and drops it. The mutex guards the tables, the id counter and the closed flag,
 * and is not held during a translation. Shutdown needs Close before Wait, so that no new job slips
 * in behind the wait.
 */
#include "app/service.h"

#include <thread>
#include <utility>

#include "base/format.h"
#include "translation/image.h"

namespace quorvanta::app {

namespace {

constexpr const char* kBusy = "previous translation is still in progress";
constexpr const char* kShuttingDown = "translation service is shutting down";

base::Json ResultJson(const TranslateResult& r) {
  base::Json j = base::Json::object();
  j["text"] = r.Text;
  if (!r.DetectedLanguage.empty()) {
    j["detectedLanguage"] = r.DetectedLanguage;
  }
  if (!r.TargetLanguage.empty()) {
    j["targetLanguage"] = r.TargetLanguage;
  }
  return j;
}

}  // namespace

base::Json ToJson(const JobStatus& status) {
  base::Json j = base::Json::object();
  j["state"] = status.State;
  if (status.Result) {
    j["result"] = ResultJson(*status.Result);
  }
  if (!status.Error.empty()) {
    j["error"] = status.Error;
  }
  return j;
}

Service::Service(base::Context ctx, Translator& translator,
                 const language::LanguageIdentifier& identifier, std::string defaultLanguageFirst,
                 std::string defaultLanguageSecond, base::PrintLogger& logger)
    : ctx_(std::move(ctx)),
      translator_(translator),
      identifier_(identifier),
      defaultLanguageFirst_(std::move(defaultLanguageFirst)),
      defaultLanguageSecond_(std::move(defaultLanguageSecond)),
      logger_(logger) {}

// Workers capture `this`, so the members must outlive them: new jobs are refused first, then the
// running ones are waited for.
Service::~Service() {
  Close();
  Wait();
}

base::Result<std::string> Service::Begin(Table& table) {
  bool expected = false;
  // The exchange tests and claims the slot in one step, so of two simultaneous starts one gets the
  // error. From here on, each path must clear the flag again, or later starts keep failing as
  // busy.
  if (!manualBusy_.compare_exchange_strong(expected, true)) {
    return base::Error(kBusy);
  }
  std::lock_guard lock(mu_);
  if (closed_) {
    manualBusy_ = false;
    return base::Error(kShuttingDown);
  }
  // Both tables draw from one counter, so a text job "4" can be followed by an image job "5", and
  // an id is not shared between them.
  std::string id = std::to_string(++nextID_);
  table[id] = JobStatus{"pending", std::nullopt, ""};
  // Counted under the same lock as the closed check: once Close has returned, Wait knows of every
  // job that was accepted.
  workers_.Add();
  return id;
}

// Replaces the pending entry in one assignment under the lock, so a poll sees either "pending" or
// the full outcome. The status is built before locking to keep the lock short.
void Service::Finish(Table& table, const std::string& id,
                     const base::Result<TranslateResult>& result) {
  JobStatus status;
  if (result.ok()) {
    status.State = "done";
    status.Result = result.value();
  } else {
    status.State = "error";
    status.Error = result.error().Message();
  }
  std::lock_guard lock(mu_);
  table[id] = std::move(status);
}

base::Result<std::string> Service::StartTranslate(const TranslateRequest& request) {
  QV_ASSIGN_OR_RETURN(std::string id, Begin(jobs_));
  workers_.Run([this, request, id] {
    auto started = base::Clock::now();
    auto result = Translate(ctx_, request);
    Finish(jobs_, id, result);
    auto duration = base::FormatDuration(base::Clock::now() - started);
    size_t chars = base::RuneCount(request.Text);
    if (result.ok()) {
      logger_.Printf("manual translation completed: source={} target={} chars={} duration={}",
                     request.Source, request.Target, chars, duration);
    } else {
      logger_.Printf("manual translation failed: source={} target={} chars={} duration={} error={}",
                     request.Source, request.Target, chars, duration, result.error());
    }
    // Cleared last, after the outcome is stored and logged; a caller that already polled "done"
    // can still briefly be told that the service is busy.
    manualBusy_ = false;
  });
  return id;
}

// Image support is optional: the translator must implement the interface and also report the
// capability at the time of the call. The pointer refers to the service's own translator and is
// not owned by the caller.
base::Result<VisionTranslator*> Service::visionTranslator() {
  auto* vision = dynamic_cast<VisionTranslator*>(&translator_);
  if (vision == nullptr) {
    return base::Error("the current translation provider does not support image input");
  }
  translation::ImageCapability capability = vision->ImageCapability();
  if (!capability.Supported) {
    return base::Error(capability.Reason.empty()
                           ? "the current translation provider does not support image input"
                           : capability.Reason);
  }
  return vision;
}

std::string Service::providerName() {
  auto* named = dynamic_cast<ProviderNamer*>(&translator_);
  return named != nullptr ? named->ProviderName() : "unknown";
}

base::Result<std::string> Service::StartImageTranslate(const ImageTranslateRequest& request) {
  QV_ASSIGN_OR_RETURN(VisionTranslator * vision, visionTranslator());
  // Support and input are checked before Begin, so a rejected image neither takes the busy slot
  // nor leaves a job behind.
  QV_ASSIGN_OR_RETURN(ValidatedImage image, translation::ValidateImageRequest(request));
  QV_ASSIGN_OR_RETURN(std::string id, Begin(imageJobs_));
  // Built from the validator's data and media type, not the caller's. It copies from `image`, so
  // it must come before the capture below moves `image` away.
  ImageTranslateRequest validated{image.DataBase64, image.MediaType,       request.Source,
                                  request.Target,   defaultLanguageFirst_, defaultLanguageSecond_};
  workers_.Run([this, vision, image = std::move(image), validated = std::move(validated), id] {
    auto started = base::Clock::now();
    std::string provider = providerName();
    logger_.Printf(
        "image translation started: provider={} media_type={} bytes={} width={} height={} "
        "source={} target={}",
        provider, image.MediaType, image.ByteLength, image.Width, image.Height, validated.Source,
        validated.Target);
    auto result = vision->TranslateImage(ctx_, validated);
    // A translator that names no target gets the requested one filled in; this path does not run
    // the collision check that text translation does.
    if (result.ok() && result->TargetLanguage.empty()) {
      result->TargetLanguage = validated.Target;
    }
    Finish(imageJobs_, id, result);
    auto duration = base::FormatDuration(base::Clock::now() - started);
    if (result.ok()) {
      logger_.Printf("image translation completed: provider={} duration={} result_chars={}",
                     provider, duration, base::RuneCount(result->Text));
    } else {
      logger_.Printf("image translation failed: provider={} duration={} error={}", provider,
                     duration, result.error());
    }
    manualBusy_ = false;
  });
  return id;
}

// A pending job is copied and stays in the table; a finished one, failed or not, is removed as it
// is returned. Polling "7" may give "pending", "pending", "done" and then a not-found error.
base::Result<JobStatus> Service::Take(Table& table, const std::string& id, const char* what) {
  std::lock_guard lock(mu_);
  auto it = table.find(id);
  if (it == table.end()) {
    return base::Error::Format("{} {} not found", what, base::Quote(id));
  }
  JobStatus status = it->second;
  if (status.State != "pending") {
    table.erase(it);
  }
  return status;
}

base::Result<JobStatus> Service::Job(const std::string& id) {
  return Take(jobs_, id, "translation job");
}

base::Result<ImageJobStatus> Service::ImageJob(const std::string& id) {
  return Take(imageJobs_, id, "image translation job");
}

base::Result<TranslateResult> Service::Translate(const base::Context& ctx,
                                                 const TranslateRequest& request) {
  {
    // The lock covers just this check, since the translation may be slow and Finish needs the same
    // mutex. A job accepted before Close but reaching this point after it ends with the shutdown
    // error.
    std::lock_guard lock(mu_);
    if (closed_) {
      return base::Error(kShuttingDown);
    }
  }
  auto [source, detection] = identifier_.ResolveSource(request.Text, request.Source);
  // The source can still be "auto" after resolving; a guess from the text replaces it only for
  // translators that cannot work without a named language.
  if (source == "auto") {
    auto* requirer = dynamic_cast<ExplicitSourceLanguageRequirer*>(&translator_);
    if (requirer != nullptr && requirer->RequiresExplicitSourceLanguage()) {
      source = language::FallbackSourceLanguage(request.Text);
    }
  }
  std::string target = language::NonCollidingTarget(source, request.Target, defaultLanguageFirst_,
                                                    defaultLanguageSecond_);
  QV_ASSIGN_OR_RETURN(TranslateResult result,
                      translator_.Translate(ctx, TranslateRequest{request.Text, source, target}));
  // For an "auto" request the identifier's answer overwrites whatever the translator reported, and
  // an unreliable detection leaves it empty, even if a fallback source was used. With a named
  // source the translator's value stays.
  if (request.Source == "auto") {
    result.DetectedLanguage = detection.Reliable ? detection.Language : "";
  }
  // Reports the target really used, which can differ from the requested one when that collided
  // with the source.
  result.TargetLanguage = target;
  return result;
}

// Only sets the flag: it neither cancels running work nor waits for it.
void Service::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void Service::Wait() { workers_.Wait(); }

}  // namespace quorvanta::app
