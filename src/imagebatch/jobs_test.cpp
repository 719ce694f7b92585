/*
 * Drives the job service through whole batches with a scripted pipeline in place of real image
 * work. The harness supplies stub components, a log that can be searched and an opener that
 * records its calls; the tests start jobs, poll their status until it is terminal and then compare
 * counters, log lines and the documents on disk. They cover refusals, endings, cancelling and
 * shutdown, clean-up after killed processes, and how many jobs stay known. The last test leaves
 * the harness aside and starts a real process through a substitute xdg-open.
 */
#include "imagebatch/jobs.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/testing/files.h"
#include "imagebatch/files.h"
#include "imagebatch/media.h"
#include "imagebatch/testing/components.h"

namespace quorvanta::imagebatch {
namespace {

namespace fs = std::filesystem;
using base::testing::ReadFile;
using base::testing::TempDir;

// Keeps the log lines for later checks. The lock is needed because the worker prints while the
// test's thread may be searching.
class recordingLog final : public base::PrintLogger {
 public:
  void Print(std::string_view message) override {
    std::lock_guard lock(mu);
    lines.emplace_back(message);
  }
  // Matches the start of a line only, so a check can leave out a tail that varies, such as the
  // duration.
  bool has(std::string_view prefix) {
    std::lock_guard lock(mu);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A service over a program folder with every component, whose pipeline is a script per file
// name; "block" waits until the job is cancelled, "late" is cancelled while it is in work but
// ends well, and "breaks" leaves the job's error list unwritable.
struct harness {
  // These stand before service, which holds pointers to several of them. Members are destroyed in
  // reverse order, so the service joins its worker while the log, the engine and the folder still
  // exist.
  TempDir app{"qv-jobs"};
  testing::stubOCR ocr;
  testing::presentEngine engine;
  recordingLog log;
  std::mutex mu;
  std::vector<std::string> opened;
  std::unique_ptr<jobService> service;

  // Jobs take their context from root, so a test that keeps hold of it can cancel a job before it
  // is started.
  explicit harness(const base::Context& root = base::Context::Background()) {
    testing::layOutComponents(app.path());
    jobServiceConfig c;
    c.ctx = root;
    c.executableDir = app.path().string();
    c.ocr = &ocr;
    c.prerequisites = NewPrerequisites(c.executableDir, &ocr, &engine, true);
    c.logger = &log;
    // Called on the worker's thread, hence the lock. It records the folder and then fails, so a
    // job that completes also goes through the logging of an opener failure.
    c.openDirectory = [this](const std::string& dir) {
      std::lock_guard lock(mu);
      opened.push_back(dir);
      return base::Status(base::Error("no file manager"));
    };
    c.renderSettings = {false, 7, 48, 1.15, 92};
    // Ties the renderer's end to the stub engine, where a test can choose the result and count the
    // closes.
    c.closeRenderer = [this] { return engine.Close(); };
    // Runs on the worker. The stem of the output name picks the branch, and a name without a
    // branch of its own counts as translated with 2 warnings.
    c.process = [](jobService& s, const base::Context& ctx, batchJob& job, size_t i,
                   const std::string& path, const std::string& name) {
      fileOutcome out;
      out.report.SourceID = "selection-file-00000" + std::to_string(i + 1);
      out.report.SourceFile = std::string(baseName(path));
      out.report.OutputName = name;
      const std::string stem(imagebatch::stem(name));
      // Both of these only prepare the ground and then fall through to the ordinary rendered
      // branch, so the file itself succeeds and the job loop meets the trouble afterwards.
      if (stem == "late") {
        ctx.Cancel();
      } else if (stem == "breaks") {
        fs::remove(fs::path(job.layout.Root) / "errors.json");
        // A folder with something in it cannot be replaced by a file of the same name, so the next
        // report write fails.
        fs::create_directories(fs::path(job.layout.Root) / "errors.json" / "x");
      }
      if (stem == "block") {
        // Set before the wait, so a test can poll for this stage and know that the file is in
        // work.
        s.updateStage(job, "ocr");
        ctx.Wait();
        out.report.Status = "cancelled";
        out.cancelled = true;
      } else if (stem == "bad") {
        s.fileFailed(job, out.report.SourceFile, "validate", base::Error("image data is empty"));
        out.report.Status = "failed";
      } else if (stem == "fatal") {
        // Added by hand because fileFailed would mark the entry recoverable; the counter then has
        // to be moved separately.
        job.errors.push_back({out.report.SourceFile, "translate", "connection refused", false});
        s.increment(job, "failed");
        out.report.Status = "failed";
        out.fatal = base::Error("translation service is unavailable: connection refused");
      } else if (stem == "empty") {
        s.increment(job, "no_text");
        out.report.Status = "no_text";
      } else {
        s.incrementRendered(job, stem == "part" ? "partial" : "translated", 2);
        out.report.Status = stem == "part" ? "partial" : "translated";
      }
      return out;
    };
    service = std::make_unique<jobService>(std::move(c));
  }

  // The scripted pipeline does not open the files, so these paths need not exist.
  std::string select(const std::vector<std::string>& names) {
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const std::string& n : names) {
      paths.push_back("/pics/" + n);
    }
    base::Result<BatchSelection> s = service->Selections().CreateFiles(paths);
    EXPECT_TRUE(s.ok());
    return s->ID;
  }

  // Polls without a time limit, so a job that never ends hangs the test. finish writes the reports
  // before it sets the state, so the documents are in their last form when this returns. An
  // unknown id fails the check and gives an empty status instead of looping.
  ImageBatchStatus waitFinal(const std::string& id) {
    while (true) {
      base::Result<ImageBatchStatus> s = service->Status(id);
      EXPECT_TRUE(s.ok());
      if (!s.ok() || terminalState(s->State)) {
        return s.ok() ? *s : ImageBatchStatus{};
      }
      std::this_thread::yield();
    }
  }

  // Can be called again straight away, since the busy flag falls under the same lock that sets the
  // final state.
  ImageBatchStatus runJob(const std::vector<std::string>& names) {
    base::Result<std::string> id = service->Start({select(names), "auto", "ru", false});
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return waitFinal(*id);
  }
};

// Takes the parsed value without a check, so the file has to exist and hold valid JSON.
base::Json readJSON(const fs::path& p) { return *base::Parse(ReadFile(p)); }

TEST(Jobs, StartRefusalsInOrder) {
  harness h;
  // One selection serves three rows and the later start that succeeds, which works only because
  // Start takes it after its checks.
  const std::string sel = h.select({"a.png"});
  struct Case {
    StartImageBatchRequest request;
    std::string message;
  };
  // The rows follow Start's own order: blank selection, language pair, recognizer for the source,
  // then the selection store. The last row has already claimed the busy slot when it fails, so the
  // successful start further down also shows that the slot was given back.
  const Case cases[] = {
      {{"  ", "auto", "ru", false}, "select images before starting batch translation"},
      {{sel, "auto", "auto", false}, "specify valid source and target languages"},
      {{sel, "e n", "ru", false}, "language code contains invalid characters"},
      {{sel, "ko", "ru", false},
       "PaddleOCR recognizer model missing for source \"ko\": korean_rec.onnx"},
      {{"selection-unknown", "auto", "ru", false},
       "batch selection \"selection-unknown\" was not found or has expired"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> id = h.service->Start(c.request);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().Message(), c.message);
  }
  // None of these used up the selection or created a run folder.
  EXPECT_FALSE(fs::exists(h.app.path() / "_output"));
  // Prerequisites are looked at afresh on each call: with one program removed the same request is
  // refused, and with the components laid out again it is accepted by the same service.
  fs::remove(h.app.path() / "bin/ffmpeg/ffmpeg");
  base::Result<std::string> missing = h.service->Start({sel, "auto", "ru", false});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(
      missing.error().Message().rfind("Batch Images requires unavailable components: FFmpeg", 0),
      0U);
  EXPECT_EQ(h.service->CheckPrerequisites().error().Message(), missing.error().Message());
  testing::layOutComponents(h.app.path());
  base::Result<std::string> id = h.service->Start({sel, "auto", "ru", false});
  ASSERT_TRUE(id.ok()) << id.error().Message();
  // The prefix "batch-" takes 6 of the 30 characters, which leaves 24 for the random part.
  EXPECT_EQ(id->size(), 30U);
  EXPECT_EQ(h.waitFinal(*id).State, "completed");
  // A job that was started has used up its selection, so the same id is now unknown.
  base::Result<std::string> again = h.service->Start({sel, "auto", "ru", false});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(),
            "batch selection \"" + sel + "\" was not found or has expired");
}

TEST(Jobs, OutcomesCountersAndDocuments) {
  harness h;
  // one.png is translated and part.tif partial, each with 2 warnings, which gives Rendered 2 and
  // Warnings 4. bad.webp counts as failed and empty.jpg as no_text, so Processed is 2 + 1 + 1 = 4.
  const ImageBatchStatus s = h.runJob({"one.png", "bad.webp", "part.tif", "empty.jpg"});
  EXPECT_EQ(s.State, "completed_with_errors");
  EXPECT_EQ(s.Total, 4);
  EXPECT_EQ(s.Processed, 4);
  EXPECT_EQ(s.Translated, 1);
  EXPECT_EQ(s.Rendered, 2);
  EXPECT_EQ(s.Partial, 1);
  EXPECT_EQ(s.Warnings, 4);
  EXPECT_EQ(s.NoText, 1);
  EXPECT_EQ(s.Failed, 1);
  EXPECT_TRUE(s.CurrentFile.empty());
  EXPECT_TRUE(s.CurrentStage.empty());
  // A recoverable file failure goes to the error list and the state; the job's own error text
  // stays empty.
  EXPECT_TRUE(s.Error.empty());
  const fs::path root = s.OutputDirectory;
  EXPECT_EQ(root.parent_path(), h.app.path() / "_output");
  const base::Json job = readJSON(root / "job.json");
  EXPECT_EQ(job["state"], "completed_with_errors");
  EXPECT_TRUE(job.contains("completedAt"));
  EXPECT_EQ(job["files"].size(), 4U);
  EXPECT_EQ(job["summary"]["warnings"], 4);
  EXPECT_EQ(job["selection"]["displayName"], "Selected images");
  // Natural order of the selection: bad, empty, one, part.
  EXPECT_EQ(job["files"][0]["sourceFile"], "bad.webp");
  const base::Json errors = readJSON(root / "errors.json");
  // Only bad.webp leaves an entry. A partial result or a file without text does not, and neither
  // would turn the final state to "completed_with_errors" by itself.
  ASSERT_EQ(errors["errors"].size(), 1U);
  EXPECT_EQ(errors["errors"][0]["stage"], "validate");
  // The folder was handed to the opener; its failure is only logged.
  EXPECT_EQ(h.opened, std::vector<std::string>{root.string()});
  EXPECT_TRUE(h.log.has("image batch output directory could not be opened: id=" + s.ID +
                        " error=no file manager"));
  EXPECT_TRUE(h.log.has("image batch completed: id=" + s.ID +
                        " state=completed_with_errors "
                        "total=4 translated=1 rendered=2 partial=1 warnings=4 no_text=1 failed=1 "
                        "duration="));
}

// Sets TMPDIR for the value's life.
class scopedTMPDIR {
 public:
  explicit scopedTMPDIR(const std::string& dir) {
    const char* old = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    // An unset variable is kept apart from an empty one, so the destructor can restore either
    // exactly. The value is copied because setenv may invalidate the pointer from getenv.
    old_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", dir.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  }
  ~scopedTMPDIR() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
      ::unsetenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    }
  }
  // A copy would restore the variable a second time, at the end of its own life.
  scopedTMPDIR(const scopedTMPDIR&) = delete;
  scopedTMPDIR& operator=(const scopedTMPDIR&) = delete;

 private:
  std::optional<std::string> old_;
};

// A job starts by removing what killed jobs left: their conversion folders in the temporary
// folder and the hidden files beside their outputs. A clean-up that cannot look is logged and
// ends nothing.
TEST(Jobs, AJobStartsByRemovingWhatKilledJobsLeft) {
  harness h;
  TempDir tmp("qv-jobs-tmp");
  const scopedTMPDIR scoped(tmp.path().string());
  // The fork comes before the harness has started a job, so no job of its own is in work at that
  // moment. The child creates a conversion folder and leaves through _exit, which runs no
  // destructors, so the folder stays behind.
  const pid_t killed = ::fork();
  if (killed == 0) {
    base::Result<std::unique_ptr<tempFolder>> folder = tempFolder::Create(encodeFolderPrefix);
    ::_exit(folder.ok() ? 0 : 1);  // as a killed process does: nothing cleaned up
  }
  int status = 0;
  // Once the child has been reaped its process is gone, and the folder it made has no living
  // owner.
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_EQ(base::testing::FileNames(tmp.path()).size(), 1u);
  // The hidden file lies in another run's folder. The job hands the clean-up the parent of its own
  // run folder, which is how files of earlier runs are reached.
  const fs::path earlier = h.app.path() / "_output" / "2020-01-01_00-00-00" / "translated";
  fs::create_directories(earlier);
  base::testing::WriteFile(earlier / ".quorvanta-5.png", "left by a killed writer");

  EXPECT_EQ(h.runJob({"one.png"}).State, "completed");
  EXPECT_TRUE(base::testing::FileNames(tmp.path()).empty());
  EXPECT_TRUE(base::testing::FileNames(earlier).empty());

  // A folder of the form whose lock file cannot be opened: a socket in its place.
  const fs::path unopenable = tmp.path() / "quorvanta-encode-1-1-aaaaaa";
  fs::create_directories(unopenable);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string lock = (unopenable / "owner.lock").string();
  // Strictly less, because the address was zero-filled and at least one zero byte has to remain
  // after the path to end it.
  ASSERT_LT(lock.size(), sizeof(addr.sun_path));
  std::copy(lock.begin(), lock.end(), addr.sun_path);
  // Binding creates the socket file, and closing the descriptor leaves it in place. Opening such a
  // file fails with "no such device or address", the reason expected in the log.
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(sock);
  EXPECT_EQ(h.runJob({"two.png"}).State, "completed");
  EXPECT_TRUE(h.log.has("remove abandoned temporary folders: open " + lock +
                        ": no such device or address"));
}

TEST(Jobs, AFatalFileEndsTheJob) {
  harness h;
  // The first file ends the job, so z.png is never reached and the report lists one file.
  const ImageBatchStatus f = h.runJob({"fatal.png", "z.png"});
  EXPECT_EQ(f.State, "failed");
  EXPECT_EQ(f.Error, "translation service is unavailable: connection refused");
  const base::Json job = readJSON(fs::path(f.OutputDirectory) / "job.json");
  EXPECT_EQ(job["state"], "failed");
  EXPECT_EQ(job["error"], "translation service is unavailable: connection refused");
  ASSERT_EQ(job["files"].size(), 1U);
  EXPECT_EQ(readJSON(fs::path(f.OutputDirectory) / "errors.json")["errors"][0]["recoverable"],
            false);
  std::lock_guard lock(h.mu);
  // A failed job does not hand its folder to the opener.
  EXPECT_TRUE(h.opened.empty());
}

TEST(Jobs, CancelAndClose) {
  harness h;
  base::Result<std::string> id =
      h.service->Start({h.select({"block.png", "x.png"}), "en", "ru", false});
  ASSERT_TRUE(id.ok());
  // Seeing this stage means that the pipeline is inside block.png. The next start is then sure to
  // meet a busy slot, and the cancel arrives during a file, not before it.
  while (h.service->Status(*id)->CurrentStage != "ocr") {
    std::this_thread::yield();
  }
  base::Result<std::string> busy = h.service->Start({h.select({"y.png"}), "en", "ru", false});
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().Message(), "another image batch is already running");
  EXPECT_TRUE(h.service->Cancel(*id).ok());
  const ImageBatchStatus s = h.waitFinal(*id);
  EXPECT_EQ(s.State, "cancelled");
  // The cancelled file is listed in the report but moves no counter.
  EXPECT_EQ(s.Processed, 0);
  const base::Json job = readJSON(fs::path(s.OutputDirectory) / "job.json");
  EXPECT_EQ(job["state"], "cancelled");
  ASSERT_EQ(job["files"].size(), 1U);
  EXPECT_EQ(job["files"][0]["status"], "cancelled");
  EXPECT_TRUE(h.service->Cancel(*id).ok());  // a finished job is left alone
  EXPECT_EQ(h.service->Status(*id)->State, "cancelled");
  base::Status unknown = h.service->Cancel("batch-nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "image batch \"batch-nope\" not found");

  // There is no need to wait for the stage this time: whether Close cancels before the first file
  // or during it, the job ends "cancelled".
  base::Result<std::string> second = h.service->Start({h.select({"block.png"}), "en", "ru", false});
  ASSERT_TRUE(second.ok());
  h.engine.closeResult = base::Error("session busy");
  h.service->Close();
  h.service->Wait();
  // Statuses can still be read after Close; only new starts are refused.
  EXPECT_EQ(h.service->Status(*second)->State, "cancelled");
  EXPECT_EQ(h.engine.closes, 1);
  EXPECT_TRUE(h.log.has("image inpaint shutdown failed: error=session busy"));
  // A second Wait returns without closing the engine again, so the count stays at 1.
  h.service->Wait();
  EXPECT_EQ(h.engine.closes, 1);
  base::Result<std::string> closed = h.service->Start({h.select({"y.png"}), "en", "ru", false});
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Message(), "image batch service is shutting down");
  std::lock_guard lock(h.mu);
  EXPECT_TRUE(h.opened.empty());
}

// A cancel before the first file and one while the last file is in work both end the job
// "cancelled" without opening its folder; reports that cannot be written after a file end it
// "failed" with the documents of their last write.
TEST(Jobs, EndingsAroundTheFiles) {
  struct Case {
    std::string what;
    bool cancelledBeforeStart;
    std::vector<std::string> names;
    std::string state;
    std::string error;
    std::string stateOnDisk;
    size_t filesOnDisk;
  };
  // The counts on disk come from the last write that worked. In the "late" row both files are done
  // before the loop's final look at the context, so 2 are listed. After "breaks" the further
  // writes fail, so what stays is the one made before any file, with state "preparing" and 0
  // files.
  const Case cases[] = {
      {"cancel before the first file", true, {"a.png", "b.png"}, "cancelled", "", "cancelled", 0},
      {"cancel while the last file is in work",
       false,
       {"a.png", "late.png"},
       "cancelled",
       "",
       "cancelled",
       2},
      {"reports unwritable after a file",
       false,
       {"breaks.png", "z.png"},
       "failed",
       "commit JSON: is a directory",
       "preparing",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const base::Context root = base::Context::WithCancel(base::Context::Background());
    // Start does not look at the context, so the job is accepted and gets its run folder; the loop
    // then finds it cancelled before the first file.
    if (c.cancelledBeforeStart) {
      root.Cancel();
    }
    harness h(root);
    const ImageBatchStatus s = h.runJob(c.names);
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.Error, c.error);
    const base::Json job = readJSON(fs::path(s.OutputDirectory) / "job.json");
    EXPECT_EQ(job["state"], c.stateOnDisk);
    EXPECT_EQ(job["files"].size(), c.filesOnDisk);
    std::lock_guard lock(h.mu);
    EXPECT_TRUE(h.opened.empty());
  }
}

TEST(Jobs, KeepsTheLastFiveJobs) {
  harness h;
  std::vector<std::string> ids;
  ids.reserve(6);
  for (int i = 0; i < 6; ++i) {
    ids.push_back(h.runJob({"p.png"}).ID);
  }
  // With five jobs kept, the sixth start evicts the first. ids[1] to ids[5] remain, and eviction
  // drops only the status, not the folder on disk.
  base::Result<ImageBatchStatus> oldest = h.service->Status(ids[0]);
  ASSERT_FALSE(oldest.ok());
  EXPECT_EQ(oldest.error().Message(), "image batch \"" + ids[0] + "\" not found");
  for (size_t i = 1; i < ids.size(); ++i) {
    EXPECT_TRUE(h.service->Status(ids[i]).ok());
  }
  // Six run folders, one second apart at most: the same second gets a suffix.
  EXPECT_EQ(base::testing::FileNames(h.app.path() / "_output").size(), 6U);
}

// The real opener starts whatever xdg-open is first on PATH, here a script that records its
// arguments, with the folder as one argument and no shell in between.
TEST(Jobs, OpenerStartsXdgOpenDetached) {
  TempDir bin("qv-opener");
  const fs::path record = bin.path() / "args";
  // The brackets show where each argument begins and ends. The script writes to a temporary name
  // and renames it, so the record is complete as soon as it exists. mv is called by its full path
  // because PATH then holds only this folder.
  base::testing::WriteFile(bin.path() / "xdg-open",
                           "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"" +
                               record.string() + ".tmp\"\n/bin/mv \"" + record.string() +
                               ".tmp\" \"" + record.string() + "\"\n");
  fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
  const std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", bin.path().c_str(), 1);
  // A shell would split this at the semicolon and run the substitution; the expected record has it
  // unchanged in one pair of brackets.
  base::Status opened = openExplorer("/out/run 1;$(touch x)");
  ::setenv("PATH", (bin.path() / "none").c_str(), 1);
  // PATH now names a folder that does not exist, so the search comes back empty and the call fails
  // before any process is started.
  base::Status missing = openExplorer("/out");
  ::setenv("PATH", oldPath.c_str(), 1);
  // PATH is restored before the first assertion, since a failed ASSERT leaves the test at once and
  // would pass the change on to later tests.
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  // The script runs detached, with no handle to wait on, so the test polls for its record: at most
  // 2000 sleeps of 5 ms, about 10 seconds.
  for (int i = 0; i < 2000 && !fs::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ReadFile(record), "[/out/run 1;$(touch x)]");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open Explorer: xdg-open was not found");
}

}  // namespace
}  // namespace quorvanta::imagebatch
