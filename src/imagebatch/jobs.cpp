/*
 * Runs one image batch at a time on a detached worker. Start checks the request, claims the busy
 * flag, takes the selection, lays out the run folder and publishes the job. The worker then feeds
 * the files one by one to the configured pipeline, rewriting the reports as it goes, until finish
 * records the final state and frees the flag. The mutex guards the job table, the flags and the
 * job statuses, while a running job's report and error list belong to its worker. Shutdown is
 * Close, which cancels, followed by Wait, which joins.
 */
#include "imagebatch/jobs.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/format.h"
#include "imagebatch/files.h"
#include "imagebatch/media.h"
#include "imagebatch/selection.h"
#include "platform/process.h"
#include "translation/request.h"

namespace quorvanta::imagebatch {
namespace {

// Returns the first candidate that access() accepts as executable, or an empty string. With PATH
// "/a::/b" it tries /a and /b and skips the empty entry, which a shell would take as the current
// folder.
std::string searchPath(const std::string& program) {
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const size_t colon = rest.find(':');
    // On the last entry colon is npos, which substr takes as "the whole rest".
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) {
      return {};
    }
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

bool terminalState(std::string_view state) {
  return state == "completed" || state == "completed_with_errors" || state == "cancelled" ||
         state == "failed";
}

// Explorer on Windows is the desktop's file manager here, reached through xdg-open. It is
// started detached, so there is no process handle to release.
base::Status openExplorer(const std::string& directory) {
  const std::string program = searchPath("xdg-open");
  if (program.empty()) {
    return base::Error("open Explorer: xdg-open was not found");
  }
  base::Result<pid_t> started = platform::StartDetached({program, {directory}, "", {}});
  if (!started.ok()) {
    return base::Error::Wrap(started.error(), "open Explorer: {}", started.error());
  }
  return base::Ok();
}

// The defaults let later code call the clock and the opener without a null check. ocr and process
// get none, so the caller has to set them.
jobService::jobService(jobServiceConfig config)
    : config_(std::move(config)), selections_(DefaultSelectionTTL) {
  if (!config_.now) {
    config_.now = [] { return std::chrono::system_clock::now(); };
  }
  if (!config_.openDirectory) {
    config_.openDirectory = openExplorer;
  }
}

// Cancelling first spares Wait the remaining files. The worker uses this object, so it has to end
// before the members are destroyed.
jobService::~jobService() {
  Close();
  Wait();
}

base::Status jobService::CheckPrerequisites() { return config_.prerequisites.Check(); }

// For Start's failures between claiming the flag and publishing the job; once the worker runs,
// finish clears the flag.
void jobService::releaseSlot() {
  std::lock_guard lock(mu_);
  busy_ = false;
}

base::Result<std::string> jobService::Start(const StartImageBatchRequest& request) {
  // Nothing is claimed or taken until these checks have passed, so a refused request can be
  // repeated with the same selection.
  QV_RETURN_IF_ERROR(CheckPrerequisites());
  if (base::TrimSpace(request.SelectionID).empty()) {
    return base::Error("select images before starting batch translation");
  }
  QV_RETURN_IF_ERROR(translation::ValidateLanguagePair(request.Source, request.Target));
  if (translation::ImageCapability capability = config_.ocr->Capability(); !capability.Supported) {
    return base::Error(capability.Reason);
  }
  // The interface is optional: an OCR engine that does not implement it gets no check of the
  // source language here.
  if (auto* validator = dynamic_cast<ocr::SourceValidator*>(config_.ocr); validator != nullptr) {
    QV_RETURN_IF_ERROR(validator->ValidateSource(request.Source));
  }
  {
    // Test and set happen under one lock, so two simultaneous calls cannot both get the slot. Each
    // early return after this has to free it, or later batches would be refused as busy.
    std::lock_guard lock(mu_);
    if (closed_) {
      return base::Error("image batch service is shutting down");
    }
    if (busy_) {
      return base::Error("another image batch is already running");
    }
    busy_ = true;
  }
  auto fail = [this](const base::Error& err) -> base::Result<std::string> {
    releaseSlot();
    return err;
  };
  // Taken only after the slot is claimed, so a request refused as busy keeps its selection. A
  // failure further down has used it up.
  base::Result<storedBatchSelection> selection = selections_.Take(request.SelectionID);
  if (!selection.ok()) {
    return fail(selection.error());
  }
  if (selection->Files.empty()) {
    return fail(base::Error("the batch selection is empty"));
  }
  base::Result<outputLayout> layout =
      createOutputLayout(config_.executableDir, config_.now(), request.Debug);
  if (!layout.ok()) {
    return fail(layout.error());
  }
  base::Result<std::string> id = randomID("batch-");
  if (!id.ok()) {
    return fail(id.error());
  }

  auto job = std::make_shared<batchJob>();
  job->ctx = base::Context::WithCancel(config_.ctx);
  job->started = config_.now();
  job->files = selection->Files;
  // Names are kept within what the run folder's file system takes, side files with their
  // longest ending included.
  const size_t nameLimit = fileNameLimit(layout->Root);
  const size_t suffix = (request.Debug ? longestDebugFileSuffix : longestSideFileSuffix).size();
  job->names = uniqueOutputNames(job->files, nameLimit);
  // Side files need room for their ending. With a limit of 255 and an ending of 20 a stem may have
  // 235; when the ending alone fills the limit the room is 1, since the unsigned subtraction would
  // wrap or give zero.
  job->stems = sideFileStems(job->names, nameLimit > suffix ? nameLimit - suffix : 1);
  const auto total = static_cast<int64_t>(job->files.size());
  job->status.ID = *id;
  job->status.State = "pending";
  job->status.Total = total;
  job->status.OutputDirectory = layout->Root;
  job->request = request;
  job->selection = std::move(selection).value();
  job->layout = std::move(layout).value();
  JobReport& report = job->report;
  report.ID = *id;
  report.State = "pending";
  report.StartedAt = job->started;
  report.Source = request.Source;
  report.Target = request.Target;
  report.Configuration = config_.renderSettings;
  report.Configuration.Debug = request.Debug;
  // The selection was moved into the job above, so its kind and name have to be read from there.
  report.Selection = {job->selection.Selection.Kind, job->selection.Selection.DisplayName, total};
  report.Summary.Total = total;
  {
    std::lock_guard lock(mu_);
    // Close may have run while the folder and names were being made. The job was not in the table
    // then, so Close could not cancel it and Start has to drop it. The flag is cleared directly
    // because releaseSlot would lock the same mutex again.
    if (closed_) {
      busy_ = false;
      job->ctx.Cancel();
      return base::Error("image batch service is shutting down");
    }
    // Publishing the job and counting its worker share one lock hold, so a Close that follows
    // finds the job to cancel and the Wait after it includes the worker.
    evictJobsLocked();
    jobs_[*id] = job;
    jobOrder_.push_back(*id);
    activeID_ = *id;
    workers_.Add();
  }
  logf("image batch started: id={} kind={} files={} source={} target={} output={} debug={}", *id,
       job->selection.Selection.Kind, total, request.Source, request.Target,
       baseName(job->layout.Root), request.Debug);
  // The worker's own reference keeps the job alive after its terminal state is set, when a later
  // Start may already evict it while finish is still logging.
  workers_.Run([this, job] { run(job); });
  return id;
}

// Makes room for one more job; mu_ must be held. With five ids stored the oldest goes, and the new
// one brings the count back to five. It stops at an unfinished job instead of dropping one whose
// status is still moving.
void jobService::evictJobsLocked() {
  while (jobOrder_.size() >= retainedJobs) {
    auto it = jobs_.find(jobOrder_.front());
    if (it != jobs_.end() && !terminalState(it->second->status.State)) {
      return;
    }
    if (it != jobs_.end()) {
      jobs_.erase(it);
    }
    jobOrder_.erase(jobOrder_.begin());
  }
}

base::Result<ImageBatchStatus> jobService::Status(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) {
    return base::Error::Format("image batch {} not found", base::Quote(id));
  }
  // Copied under the lock, so the counters and the state belong to the same moment.
  return it->second->status;
}

base::Status jobService::Cancel(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) {
    return base::Error::Format("image batch {} not found", base::Quote(id));
  }
  // This only signals. The state changes later, when the pipeline reports the cancel or the loop
  // next looks at the context.
  if (!terminalState(it->second->status.State)) {
    it->second->ctx.Cancel();
  }
  return base::Ok();
}

void jobService::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // With no job running activeID_ is empty and the lookup finds nothing.
  if (auto it = jobs_.find(activeID_); it != jobs_.end()) {
    it->second->ctx.Cancel();
  }
}

void jobService::Wait() {
  // The flag lets the destructor follow an explicit Wait without closing the renderer twice. The
  // workers are joined first because the pipeline may still be using the renderer.
  std::call_once(waited_, [this] {
    workers_.Wait();
    if (config_.closeRenderer) {
      if (base::Status closed = config_.closeRenderer(); !closed.ok()) {
        logf("image inpaint shutdown failed: error={}", closed.error().Message());
      }
    }
  });
}

void jobService::run(const std::shared_ptr<batchJob>& job) {
  // What killed jobs left: conversion folders, and hidden files beside the outputs.
  removeAbandonedTempFolders(config_.logger);
  removeAbandonedOutputFiles(std::filesystem::path(job->layout.Root).parent_path().string(),
                             config_.logger);
  setState(*job, "preparing", "");
  job->report.State = "preparing";
  // Written before any file is processed, so a run folder that takes no reports fails the job
  // before image work is spent on it.
  if (base::Status written = writeReports(job->layout.Root, job->report, job->errors);
      !written.ok()) {
    finish(*job, "failed", written.error());
    return;
  }
  setState(*job, "processing", "");
  // This reaches the disk only with the next report write; until then job.json still says
  // "preparing".
  job->report.State = "processing";
  for (size_t i = 0; i < job->files.size(); ++i) {
    if (job->ctx.Done()) {
      finish(*job, "cancelled", std::nullopt);
      return;
    }
    const std::string& path = job->files[i];
    updateCurrent(*job, std::string(baseName(path)));
    logf("image batch file started: id={} index={} total={} name={}", job->status.ID, i + 1,
         job->files.size(), baseName(path));
    fileOutcome outcome = config_.process(*this, job->ctx, *job, i, path, job->names[i]);
    // Added before the outcome is judged, so a cancelled or fatal file also appears in the final
    // report.
    job->report.Files.push_back(std::move(outcome.report));
    if (outcome.cancelled) {
      finish(*job, "cancelled", std::nullopt);
      return;
    }
    syncSummary(*job);
    if (base::Status written = writeReports(job->layout.Root, job->report, job->errors);
        !written.ok()) {
      finish(*job, "failed", written.error());
      return;
    }
    if (outcome.fatal) {
      finish(*job, "failed", outcome.fatal);
      return;
    }
  }
  // A cancel that came while the last file was in work still ends the job cancelled.
  if (job->ctx.Done()) {
    finish(*job, "cancelled", std::nullopt);
    return;
  }
  finish(*job, job->errors.empty() ? "completed" : "completed_with_errors", std::nullopt);
}

// Writes the reports first, then sets the terminal status and frees the slot under one lock, so
// whoever sees a terminal state can start the next batch at once. A failure given by the caller
// overrides the state, and a failed write turns the status "failed" as well.
void jobService::finish(batchJob& job, const std::string& state,
                        const std::optional<base::Error>& failure) {
  const auto completed = config_.now();
  job.report.State = state;
  job.report.CompletedAt = completed;
  syncSummary(job);
  std::string finalState = state;
  if (failure) {
    job.report.State = "failed";
    job.report.Error = safeMessage(*failure);
    finalState = "failed";
  }
  const base::Status written = writeReports(job.layout.Root, job.report, job.errors);
  ImageBatchStatus copy;
  {
    std::lock_guard lock(mu_);
    job.status.State = written.ok() ? finalState : "failed";
    job.status.CurrentFile.clear();
    job.status.CurrentStage.clear();
    // The job's own failure takes precedence over the write error, which is shown only when
    // nothing else went wrong.
    if (failure) {
      job.status.Error = safeMessage(*failure);
    } else if (!written.ok()) {
      job.status.Error = safeMessage(written.error());
    }
    activeID_.clear();
    busy_ = false;
    copy = job.status;
  }
  job.ctx.Cancel();
  logf(
      "image batch completed: id={} state={} total={} translated={} rendered={} partial={} "
      "warnings={} no_text={} failed={} duration={}",
      copy.ID, copy.State, copy.Total, copy.Translated, copy.Rendered, copy.Partial, copy.Warnings,
      copy.NoText, copy.Failed, base::FormatDuration(completed - job.started));
  if (finalState == "completed" || finalState == "completed_with_errors") {
    if (base::Status opened = config_.openDirectory(job.layout.Root); !opened.ok()) {
      logf("image batch output directory could not be opened: id={} error={}", copy.ID,
           opened.error().Message());
    }
  }
}

void jobService::setState(batchJob& job, const std::string& state, const std::string& message) {
  std::lock_guard lock(mu_);
  job.status.State = state;
  job.status.Error = message;
}

void jobService::updateCurrent(batchJob& job, const std::string& name) {
  std::lock_guard lock(mu_);
  job.status.CurrentFile = name;
}

void jobService::updateStage(batchJob& job, std::string_view stage) {
  std::lock_guard lock(mu_);
  job.status.CurrentStage = stage;
}

// A kind other than these two moves Processed alone.
void jobService::increment(batchJob& job, std::string_view kind) {
  std::lock_guard lock(mu_);
  if (kind == "failed") {
    ++job.status.Failed;
  } else if (kind == "no_text") {
    ++job.status.NoText;
  }
  ++job.status.Processed;
}

// Keeps Rendered equal to Partial plus Translated, as a status other than "partial" counts as
// translated. A partial file with 2 warnings adds 1 to Rendered, Partial and Processed and 2 to
// Warnings.
void jobService::incrementRendered(batchJob& job, std::string_view status, int64_t warnings) {
  std::lock_guard lock(mu_);
  ++job.status.Rendered;
  job.status.Warnings += warnings;
  if (status == "partial") {
    ++job.status.Partial;
  } else {
    ++job.status.Translated;
  }
  ++job.status.Processed;
}

void jobService::fileFailed(batchJob& job, const std::string& file, std::string_view stage,
                            const base::Error& err) {
  // No lock is needed for the list, which only the worker touches; increment takes it for the
  // counter. The entry alone makes the job end "completed_with_errors" if it runs through.
  job.errors.push_back({file, std::string(stage), safeMessage(err), true});
  increment(job, "failed");
}

void jobService::syncSummary(batchJob& job) {
  std::lock_guard lock(mu_);
  const ImageBatchStatus& s = job.status;
  // The values go in by position, so their order has to match the summary's fields. The lock is
  // for reading the status.
  job.report.Summary = {s.Total,   s.Processed, s.Translated, s.Rendered,
                        s.Partial, s.Warnings,  s.NoText,     s.Failed};
}

}  // namespace quorvanta::imagebatch
