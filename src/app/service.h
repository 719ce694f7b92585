// The translation job service: page jobs for typed text and pasted pictures (one at a time,
// each finished status handed out once) and the synchronous translation with the program's
// source-language handling that the quick-translation controller uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/quick.h"
#include "base/context.h"
#include "base/json.h"
#include "base/print_logger.h"
#include "base/result.h"
#include "base/wait_group.h"
#include "translation/types.h"

namespace quorvanta::app {

using translation::ImageTranslateRequest;
using translation::ImageTranslateResult;
using translation::TranslateRequest;
using translation::TranslateResult;
using translation::Translator;
using translation::ValidatedImage;
using translation::VisionTranslator;

using translation::ExplicitSourceLanguageRequirer;
using translation::ProviderNamer;

// JSON keys "state", "result" (left out when absent), "error" (left out when empty).
struct JobStatus {
  std::string State;  // "pending", "done" or "error"
  std::optional<TranslateResult> Result;
  std::string Error;
};
using ImageJobStatus = JobStatus;

base::Json ToJson(const JobStatus& status);

class Service final : public Translator {
 public:
  Service(base::Context ctx, Translator& translator, const language::LanguageIdentifier& identifier,
          std::string defaultLanguageFirst, std::string defaultLanguageSecond,
          base::PrintLogger& logger);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  base::Result<std::string> StartTranslate(const TranslateRequest& request);
  base::Result<std::string> StartImageTranslate(const ImageTranslateRequest& request);
  base::Result<JobStatus> Job(const std::string& id);
  base::Result<ImageJobStatus> ImageJob(const std::string& id);
  base::Result<TranslateResult> Translate(const base::Context& ctx,
                                          const TranslateRequest& request) override;

  // Refuses all later starts and translations.
  void Close();
  // Returns when every job worker has ended.
  void Wait();

 private:
  using Table = std::map<std::string, JobStatus>;
  base::Result<std::string> Begin(Table& table);
  void Finish(Table& table, const std::string& id, const base::Result<TranslateResult>& result);
  base::Result<JobStatus> Take(Table& table, const std::string& id, const char* what);
  base::Result<VisionTranslator*> visionTranslator();
  std::string providerName();

  base::Context ctx_;
  Translator& translator_;
  const language::LanguageIdentifier& identifier_;
  std::string defaultLanguageFirst_;
  std::string defaultLanguageSecond_;
  base::PrintLogger& logger_;
  std::atomic<bool> manualBusy_{false};
  std::atomic<uint64_t> nextID_{0};

  std::mutex mu_;
  bool closed_ = false;
  Table jobs_;
  Table imageJobs_;
  base::DetachedWorkers workers_;
};

}  // namespace quorvanta::app
