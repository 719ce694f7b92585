// The job service behind Service: the one running job, its worker, the retained statuses, and
// the counters the per-file pipeline moves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/print_logger.h"
#include "base/wait_group.h"
#include "imagebatch/output.h"
#include "imagebatch/report.h"
#include "imagebatch/service.h"

namespace quorvanta::imagebatch {

inline constexpr size_t retainedJobs = 5;

// One started job. Its status is read and written under the service's mutex only; the rest is
// filled by Start before the job is published and then written only by its worker.
struct batchJob {
  ImageBatchStatus status;
  StartImageBatchRequest request;
  storedBatchSelection selection;
  std::vector<std::string> files;
  std::vector<std::string> names;
  std::vector<std::string> stems;  // of each file's side files, unique within the job
  outputLayout layout;
  base::Context ctx = base::Context::Background();  // Cancel() is the job's cancel function
  std::chrono::system_clock::time_point started;
  JobReport report;
  std::vector<BatchFileError> errors;
};

// What the pipeline tells the job loop about one file.
struct fileOutcome {
  JobFileReport report;
  std::optional<base::Error> fatal;  // ends the job "failed"
  bool cancelled = false;            // ends the job "cancelled"
};

class jobService;

// The per-file pipeline: the job context, the job, the file's position, its path and its
// output name.
using fileProcessor = std::function<fileOutcome(jobService&, const base::Context&, batchJob&,
                                                size_t, const std::string&, const std::string&)>;

struct jobServiceConfig {
  base::Context ctx = base::Context::Background();
  std::string executableDir;
  ocr::StructuredOCR* ocr = nullptr;
  Prerequisites prerequisites{"", nullptr, nullptr, false};
  base::PrintLogger* logger = nullptr;
  DirectoryOpener openDirectory;                               // null: xdg-open
  std::function<std::chrono::system_clock::time_point()> now;  // null: the system clock
  fileProcessor process;
  // The renderer's settings as the job report shows them (the debug flag comes per job).
  JobRunConfiguration renderSettings;
  // Closes the renderer and with it the inpainting engine; may be null.
  std::function<base::Status()> closeRenderer;
};

class jobService final : public Service {
 public:
  explicit jobService(jobServiceConfig config);
  ~jobService() override;
  jobService(const jobService&) = delete;
  jobService& operator=(const jobService&) = delete;

  base::Status CheckPrerequisites() override;
  SelectionStore& Selections() override { return selections_; }
  base::Result<std::string> Start(const StartImageBatchRequest& request) override;
  base::Result<ImageBatchStatus> Status(const std::string& id) override;
  base::Status Cancel(const std::string& id) override;
  void Close() override;
  void Wait() override;

  // For the pipeline; each takes the mutex for its update only.
  void increment(batchJob& job, std::string_view kind);
  void incrementRendered(batchJob& job, std::string_view status, int64_t warnings);
  void updateStage(batchJob& job, std::string_view stage);
  // A recoverable error entry for the file, counted failed.
  void fileFailed(batchJob& job, const std::string& file, std::string_view stage,
                  const base::Error& err);

  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    if (config_.logger != nullptr) {
      config_.logger->Printf(format, std::forward<Args>(args)...);
    }
  }
  [[nodiscard]] std::chrono::system_clock::time_point now() const { return config_.now(); }

 private:
  void run(const std::shared_ptr<batchJob>& job);
  void finish(batchJob& job, const std::string& state, const std::optional<base::Error>& failure);
  void setState(batchJob& job, const std::string& state, const std::string& message);
  void updateCurrent(batchJob& job, const std::string& name);
  void syncSummary(batchJob& job);
  void evictJobsLocked();
  void releaseSlot();

  jobServiceConfig config_;
  SelectionStore selections_;
  std::mutex mu_;
  bool closed_ = false;
  bool busy_ = false;
  std::string activeID_;
  std::map<std::string, std::shared_ptr<batchJob>> jobs_;
  std::vector<std::string> jobOrder_;
  base::DetachedWorkers workers_;
  std::once_flag waited_;
};

// Starts xdg-open on the folder, detached and without a shell ("open Explorer: %w").
base::Status openExplorer(const std::string& directory);

bool terminalState(std::string_view state);

}  // namespace quorvanta::imagebatch
