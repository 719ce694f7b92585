/*
 * Takes one source picture through preparation, an unchanged copy, text recognition, translation,
 * layout planning, text removal, drawing and encoding, and hands back a report of how far it came.
 * A fileRun is built for one picture and run once: run() goes through the steps in order and
 * returns at the first failure, cancellation or finished result. The steps share the report, the
 * output paths and the last stage set, and the closing helpers move that report into the outcome,
 * so whatever reads or fills it must come earlier. Pictures without text, or with no block that
 * can be drawn, leave by shorter routes that write the source's own bytes as output. Debug
 * pictures are made after the result is counted and do not change its status.
 */
#include "imagebatch/pipeline.h"

#include <chrono>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "cleanup/cleanup.h"
#include "imagebatch/debug.h"
#include "imagebatch/files.h"
#include "imagebatch/output.h"
#include "imagebatch/render_debug.h"
#include "imagebatch/translate.h"
#include "ocr/engine.h"
#include "render/translation_document.h"

namespace quorvanta::imagebatch {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, with the rest cut off: 1.9 ms gives 1. The steady clock keeps durations
// right when the system time is changed during a job.
int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string since(Clock::time_point start) { return base::FormatDuration(Clock::now() - start); }

bool isCancellation(const base::Error& err) { return err.Is(base::kCancelled); }

// True only for a context that ended with kCancelled; one that ended for another reason gives
// false here.
bool contextCancelled(const base::Context& ctx) {
  std::optional<base::Error> err = ctx.Err();
  return err && isCancellation(*err);
}

// Starts from an array, so that an empty vector is written as [] and not as null.
template <typename T>
base::Json jsonList(const std::vector<T>& items) {
  base::Json list = base::Json::array();
  for (const T& item : items) {
    list.push_back(render::ToJson(item));
  }
  return list;
}

// One file in work: its report, its paths and the exits the pipeline takes.
class fileRun {
 public:
  // Keeps references to its arguments, the path included, so they must outlive the object; the
  // output name is copied into the report.
  fileRun(jobService& service, pipelineParts& parts, const base::Context& ctx, batchJob& job,
          size_t index, const std::string& path, const std::string& outputName)
      : service_(service),
        parts_(parts),
        ctx_(ctx),
        job_(job),
        path_(path),
        started_(Clock::now()) {
    // The number counts from one and is padded to six digits: index 0 gives
    // "selection-file-000001".
    report_.SourceID = fmt::format("selection-file-{:06d}", index + 1);
    report_.SourceFile = std::string(baseName(path));
    report_.OutputName = outputName;
    report_.Status = "processing";
    // The list of stems may be shorter than the list of files; the report's stem then keeps its
    // initial value.
    if (index < job.stems.size()) {
      report_.SideFileStem = job.stems[index];
    }
    // Reads the report, so it must come after the output name and the stem are set. renderDebug
    // asks for the stem in the same way, which keeps debug files and side files under one name.
    const std::string stem = sideFileStem(report_);
    copyPath_ = job.layout.Images + "/" + outputName;
    ocrPath_ = job.layout.OCR + "/" + stem + ".ocr.json";
    translationPath_ = job.layout.Translations + "/" + stem + ".translation.json";
    outputPath_ = job.layout.Translated + "/" + outputName;
  }

  fileOutcome run();

 private:
  // Moves the job's current stage; a cancellation stops the file at the stage last set.
  void stage(std::string_view code) {
    stage_ = code;
    service_.updateStage(job_, code);
  }
  // A test's fault at the step, or none.
  base::Status injected(std::string_view step) const {
    return parts_.fault ? parts_.fault(step) : base::Ok();
  }
  // A step's failure fails the file at the error stage, unless the job was cancelled: a step
  // that stopped because of the cancel never counts as a failure of the file.
  bool stoppedByCancel(const base::Error& err) const {
    return isCancellation(err) || contextCancelled(ctx_);
  }
  // Failure and cancellation can carry different stages. When prepareSource fails, the report says
  // "validate", but a cancel during it says "prepare_render", because that is the stage last set.
  // Likewise the copy step fails as "copy" and is cancelled as "prepare_render".
  fileOutcome stop(std::string_view errorStage, const base::Error& err) {
    return stoppedByCancel(err) ? cancel(stage_) : fail(errorStage, err);
  }
  // Passes the error to the service while report_ still holds the file name; done() then moves the
  // report away.
  fileOutcome fail(std::string_view stage, const base::Error& err) {
    service_.fileFailed(job_, report_.SourceFile, stage, err);
    report_.Status = "failed";
    report_.ErrorStage = stage;
    return done();
  }
  // Records no error and raises no counter: the caller learns of the cancel from the flag and the
  // report's status.
  fileOutcome cancel(std::string_view stage) {
    report_.Status = "cancelled";
    report_.ErrorStage = stage;
    fileOutcome out = done();
    out.cancelled = true;
    return out;
  }
  fileOutcome succeed(std::string_view status) {
    report_.Status = status;
    report_.ErrorStage.clear();
    return done();
  }
  // Must be the last use of report_, since it is moved into the outcome. The duration runs from
  // the construction of the object, so it also covers steps that have no entry of their own.
  fileOutcome done() {
    report_.DurationMillis = millisSince(started_);
    fileOutcome out;
    out.report = std::move(report_);
    return out;
  }
  // Called after a step's result has been checked, so a failed step leaves no duration in the
  // report.
  void record(const std::string& stage, Clock::time_point from) {
    report_.DurationsMillis[stage] = millisSince(from);
  }
  // The translation document of a picture that got no translation; written on a best-effort
  // basis.
  void writeEmptyTranslation(const std::string& status, const std::string& error) {
    (void)atomicWriteJSON(translationPath_, render::ToJson(emptyTranslation(status, error)));
  }
  // Also the starting point for a real translation, to which run() adds the blocks. The document
  // names the picture by its output name, not its source name, so that it matches the files in the
  // job's folders.
  render::TranslationDocument emptyTranslation(const std::string& status,
                                               const std::string& error) const {
    render::TranslationDocument doc;
    doc.SchemaVersion = 1;
    doc.SourceFile = report_.OutputName;
    doc.Source = job_.request.Source;
    doc.Target = job_.request.Target;
    doc.Status = status;
    doc.Error = error;
    return doc;
  }
  // Takes what is known once planning is done. Cleanup later replaces the metrics, the block fates
  // and the cleanup diagnostics with newer values.
  void copyFromDocument(const render::RenderDocument& doc) {
    report_.LayoutDiagnostics = render::ToJson(doc.LayoutDiagnostics);
    report_.CleanupDiagnostics = render::ToJson(doc.CleanupDiagnostics);
    report_.PipelineMetrics = render::ToJson(doc.PipelineMetrics);
    report_.SourceGeometries = jsonList(doc.SourceGeometries);
    report_.Collisions = jsonList(doc.Collisions);
    report_.DeduplicatedBlocks = jsonList(doc.DeduplicatedBlocks);
    report_.BlockFates = jsonList(doc.BlockFates);
  }
  // Kept apart from copyFromDocument because the final lists depend on the route: they come from
  // the planned document when nothing can be drawn, and otherwise from the one cleanup returns.
  void copyOutcome(const render::RenderDocument& doc) {
    report_.SkippedBlocks = jsonList(doc.SkippedBlocks);
    report_.Warnings = jsonList(doc.Warnings);
  }
  fileOutcome noText(const preparedSource& source, const ocr::OCRPage& page);
  fileOutcome sourceAsOutput(const preparedSource& source, const ocr::OCRPage& page,
                             const render::RenderDocument& doc);
  void logCleanup(const cleanup::CleanupStats& stats, Clock::time_point from);

  jobService& service_;
  pipelineParts& parts_;
  const base::Context& ctx_;
  batchJob& job_;
  const std::string& path_;
  Clock::time_point started_;
  // The last stage passed to stage(); stop() reports it when the job is cancelled.
  std::string stage_;
  JobFileReport report_;
  std::string copyPath_;
  std::string ocrPath_;
  std::string translationPath_;
  std::string outputPath_;
};

fileOutcome fileRun::run() {
  // Source.
  stage("prepare_render");
  Clock::time_point from = Clock::now();
  base::Result<preparedSource> prepared = prepareSource(ctx_, path_, *parts_.ffmpeg);
  if (!prepared.ok()) {
    return stop("validate", prepared.error());
  }
  // Only a reference into prepared, which therefore has to live until run() returns: the later
  // steps use its original bytes, its decoded image and its extension.
  const preparedSource& source = *prepared;
  record("prepare", from);
  // The copy is made before recognition, so the run folder holds the source even when a later step
  // fails. An injected fault takes the place of the real write.
  base::Status copied = injected("copy");
  if (copied.ok()) {
    copied = atomicWriteBytesContext(ctx_, copyPath_, source.Original);
  }
  if (!copied.ok()) {
    return stop("copy", copied.error());
  }
  // Set before these files are written, so a path in the report does not prove that the file
  // exists: a picture that fails in recognition still names its output picture.
  report_.OCRPath = relativeOutputPath(job_.layout.Root, ocrPath_);
  report_.TranslationPath = relativeOutputPath(job_.layout.Root, translationPath_);
  report_.OutputFile = relativeOutputPath(job_.layout.Root, outputPath_);

  // Recognition.
  stage("ocr");
  from = Clock::now();
  base::Result<ocr::OCRPage> recognized = parts_.recognizer->RecognizeStructured(
      ocr::WithInvocationMode(ctx_, "batch"), source.Validated, job_.request.Source);
  if (!recognized.ok()) {
    // Handled here instead of through stop(), because a real failure also writes an empty
    // translation document, while a cancel at this point writes none.
    if (stoppedByCancel(recognized.error())) {
      return cancel("ocr");
    }
    // Written before the report is handed on, so that the document names its file.
    writeEmptyTranslation("failed", safeMessage(recognized.error()));
    return fail("ocr", recognized.error());
  }
  ocr::OCRPage& page = *recognized;
  // Replaced before the page is written, so that the OCR document uses the same name as the output
  // picture.
  page.SourceFile = report_.OutputName;
  const ocr::OCRDiagnostics& diagnostics = page.Diagnostics;
  report_.OCRBackend = diagnostics.Backend;
  // The first file that names a backend sets it for the whole job; later files leave it as it is.
  if (job_.report.OCRBackend.empty()) {
    job_.report.OCRBackend = diagnostics.Backend;
  }
  report_.OCRDiagnostics = diagnostics;
  report_.DetectedRegions = diagnostics.DetectorCandidates;
  report_.RecognizedRegions = diagnostics.RecognizedCandidates;
  report_.AcceptedOCRRegions = diagnostics.AcceptedTextCandidates;
  report_.OCRParagraphs = static_cast<int64_t>(page.Paragraphs.size());
  report_.OCRWords = static_cast<int64_t>(page.Words.size());
  // Lines are counted through their paragraphs: two paragraphs of 3 and 2 lines give 5.
  report_.OCRLines = 0;
  for (const ocr::OCRParagraph& p : page.Paragraphs) {
    report_.OCRLines += static_cast<int64_t>(p.Lines.size());
  }
  base::Status pageWritten = injected("write_output");
  if (pageWritten.ok()) {
    pageWritten = atomicWriteJSON(ocrPath_, ocr::ToJson(page));
  }
  if (!pageWritten.ok()) {
    return stop("write_output", pageWritten.error());
  }
  service_.logf("image batch OCR completed: id={} name={} words={} paragraphs={} duration={}",
                job_.status.ID, report_.SourceFile, page.Words.size(), page.Paragraphs.size(),
                since(from));
  // Paragraphs alone decide this: a page with words but no paragraph counts as having no text. Its
  // OCR document has already been written.
  if (page.Paragraphs.empty()) {
    return noText(source, page);
  }

  // Translation.
  stage("translate");
  from = Clock::now();
  pageTranslation translated =
      translatePage(ctx_, *parts_.translator, job_.request.Source, job_.request.Target, page);
  // The test's fault is asked for only after a real success, so it cannot hide a real error.
  if (translated.Status.ok()) {
    translated.Status = injected("translate");
  }
  if (!translated.Status.ok()) {
    const base::Error& err = translated.Status.error();
    if (stoppedByCancel(err)) {
      writeEmptyTranslation("cancelled", "");
      return cancel("translate");
    }
    // A CompletionError is treated as the service being unavailable, not as a bad answer for this
    // picture. It is recorded and counted here without fail(), and the wrapped error goes out in
    // fatal for the caller to act on. Other errors fail this file alone, under
    // "validate_translation".
    if (err.As<translation::CompletionError>() != nullptr) {
      job_.errors.push_back({report_.SourceFile, "translate", safeMessage(err), false});
      service_.increment(job_, "failed");
      writeEmptyTranslation("failed", safeMessage(err));
      report_.Status = "failed";
      report_.ErrorStage = "translate";
      fileOutcome out = done();
      out.fatal = base::Error::Wrap(err, "translation service is unavailable: {}", err);
      return out;
    }
    writeEmptyTranslation("failed", safeMessage(err));
    return fail("validate_translation", err);
  }
  render::TranslationDocument document =
      emptyTranslation(translated.Failed.empty() ? "translated" : "partial", "");
  // Holds pointers into translated.Blocks, so that vector must not change while the map is in use.
  // Where two answers share an ID, emplace keeps the first.
  std::map<std::string, const translation::TranslatedTextBlock*> answers;
  for (const translation::TranslatedTextBlock& b : translated.Blocks) {
    answers.emplace(b.ID, &b);
  }
  // Goes by the page's paragraphs and not by the answers, so the document has one block per
  // paragraph in page order. A paragraph without an answer still gets its block, and an answer
  // with an unknown ID is dropped.
  for (const ocr::OCRParagraph& p : page.Paragraphs) {
    // A block starts as "failed" and becomes "translated" only with text that is not blank. An
    // answer of two spaces keeps those spaces as its text but stays "failed".
    render::TranslatedBlock block{p.ID, p.Text, "", p.Confidence, p.Box, "failed", {}};
    // An ID listed in Failed counts as failed even if an answer for it exists.
    if (auto it = answers.find(p.ID); it != answers.end() && !translated.Failed.contains(p.ID)) {
      block.TranslatedText = it->second->Text;
      for (const translation::TranslatedTextPart& part : it->second->Parts) {
        block.Parts.push_back({part.ID, part.SourceText, part.TranslatedText});
      }
      if (!base::TrimSpace(block.TranslatedText).empty()) {
        block.Status = "translated";
      }
    }
    document.Blocks.push_back(std::move(block));
  }
  if (base::Status written = atomicWriteJSON(translationPath_, render::ToJson(document));
      !written.ok()) {
    return stop("write_output", written.error());
  }
  service_.logf("image batch translation completed: id={} name={} blocks={} chunks={} duration={}",
                job_.status.ID, report_.SourceFile, document.Blocks.size(), translated.Chunks,
                since(from));
  report_.TotalBlocks = static_cast<int64_t>(page.Paragraphs.size());
  report_.TranslatedBlocks = static_cast<int64_t>(document.Blocks.size());

  // Planning.
  stage("layout_text");
  from = Clock::now();
  render::Renderer& renderer = *parts_.renderer;
  base::Result<render::RenderDocument> planned =
      renderer.Prepare(ctx_, source.Image, page, document);
  if (!planned.ok()) {
    if (stoppedByCancel(planned.error())) {
      return cancel("layout_text");
    }
    // Font errors are recognised by the wording of the message alone, letter case included. They
    // are fatal, other planning errors fail just this file, so rewording the renderer's message
    // would change how the error is handled.
    const bool font = planned.error().Message().find("шрифт") != std::string::npos;
    fileOutcome out = fail(font ? "load_font" : "layout_text", planned.error());
    if (font) {
      out.fatal = planned.error();
    }
    return out;
  }
  record("layout", from);
  // Copied before cleanup starts, so that a file failing there still reports the results of
  // planning.
  copyFromDocument(*planned);
  report_.RenderableBlocks = static_cast<int64_t>(planned->Blocks.size());
  service_.logf(
      "image layout completed: job={} name={} renderable={} skipped={} warnings={} duration={}",
      job_.status.ID, report_.SourceFile, planned->Blocks.size(), planned->SkippedBlocks.size(),
      planned->Warnings.size(), since(from));
  if (planned->Blocks.empty()) {
    return sourceAsOutput(source, page, *planned);
  }

  // Text removal.
  stage("clean_background");
  from = Clock::now();
  cleanup::cleanupOutcome cleaned;
  base::Status cleanStatus = injected("clean_background");
  if (cleanStatus.ok()) {
    cleanStatus = cleanup::Clean(ctx_, renderer.inpainter(), source.Image, *planned, cleaned);
  }
  if (!cleanStatus.ok()) {
    return stop("clean_background", cleanStatus.error());
  }
  // From here on this document replaces the planned one. It is a reference into cleaned, so the
  // statuses and fates set after drawing are seen by the debug output too.
  render::RenderDocument& doc = cleaned.Document;
  record("cleanup", from);
  report_.RenderedBlocks = static_cast<int64_t>(doc.Blocks.size());
  report_.PipelineMetrics = render::ToJson(doc.PipelineMetrics);
  report_.BlockFates = jsonList(doc.BlockFates);
  report_.CleanupDiagnostics = render::ToJson(doc.CleanupDiagnostics);
  copyOutcome(doc);
  logCleanup(cleaned.Stats, from);

  // Drawing.
  const imaging::RGBAImage beforeDrawing = cleanup::cloneNRGBA(cleaned.Image);
  stage("render_text");
  // A clock of its own, because from is set again for encoding while the closing log line still
  // needs the start of drawing; the duration logged there covers both drawing and encoding.
  const Clock::time_point drawing = Clock::now();
  base::Status drawn = injected("render_text");
  if (drawn.ok()) {
    // Draws into cleaned.Image itself. The copy taken beforehand keeps the picture without its new
    // text for the debug files.
    drawn = renderer.Draw(ctx_, cleaned.Image, doc);
  }
  if (!drawn.ok()) {
    return stop("render_text", drawn.error());
  }
  for (render::RenderBlock& block : doc.Blocks) {
    block.Status = render::blockStatusRendered;
    render::appendBlockFate(doc, block.ID, {"render", "rendered", "", ""});
  }
  // The report holds JSON made earlier, which does not follow changes in doc, so the list is made
  // again to include the "rendered" entries.
  report_.BlockFates = jsonList(doc.BlockFates);
  record("render", drawing);

  // Encoding.
  stage("encode_output");
  from = Clock::now();
  base::Status encoded = injected("encode_output");
  if (encoded.ok()) {
    encoded = encodeRendered(ctx_, cleaned.Image, outputPath_, source.Extension,
                             static_cast<int>(renderer.config().JPEGQuality), *parts_.ffmpeg);
  }
  if (!encoded.ok()) {
    return stop("encode_output", encoded.error());
  }
  record("encode", from);

  // Verification.
  stage("verify_output");
  (void)injected("verify_output");  // a test may cancel the job here
  // Any ended context counts as cancelled here, whatever its reason. The check stands before the
  // counters, so that such a file is not counted as rendered, although its output picture is
  // already in place.
  if (ctx_.Err()) {
    return cancel("verify_output");
  }
  // Skipped blocks outweigh warnings: one skipped block and three warnings give "partial", and the
  // three warnings are still passed to the counter.
  const std::string status = !doc.SkippedBlocks.empty() ? "partial"
                             : !doc.Warnings.empty()    ? "translated_with_warnings"
                                                        : "translated";
  service_.incrementRendered(job_, status, static_cast<int64_t>(doc.Warnings.size()));
  service_.logf("image render completed: job={} name={} format={} rendered_blocks={} duration={}",
                job_.status.ID, report_.SourceFile, source.Extension, doc.Blocks.size(),
                since(drawing));
  // Both debug calls take report_, so they must run before succeed() moves it out.
  renderDebug(ctx_, service_, job_, report_, source.Validated, page);
  renderDebugArtifacts(ctx_, service_, job_, report_, source.Image, beforeDrawing, cleaned.Image,
                       doc, cleaned.Stats);
  return succeed(status);
}

// Ends a page without paragraphs: writes a "no_text" translation document without blocks, then the
// source's bytes unchanged as the output picture.
fileOutcome fileRun::noText(const preparedSource& source, const ocr::OCRPage& page) {
  if (base::Status written =
          atomicWriteJSON(translationPath_, render::ToJson(emptyTranslation("no_text", "")));
      !written.ok()) {
    return stop("write_output", written.error());
  }
  // The JSON write takes no context, so a cancel during it is noticed here. The stage is given by
  // name because stage_ still says "ocr".
  if (ctx_.Err()) {
    return cancel("encode_output");
  }
  stage("encode_output");
  if (base::Status s = atomicWriteBytesContext(ctx_, outputPath_, source.Original); !s.ok()) {
    return stop("encode_output", s.error());
  }
  service_.increment(job_, "no_text");
  renderDebug(ctx_, service_, job_, report_, source.Validated, page);
  return succeed("no_text");
}

// Ends a picture for which planning left no block to draw. The original bytes are written instead
// of an encoded image, so the output equals the source, and the file counts as "partial" although
// its translation document exists.
fileOutcome fileRun::sourceAsOutput(const preparedSource& source, const ocr::OCRPage& page,
                                    const render::RenderDocument& doc) {
  report_.RenderedBlocks = 0;
  copyOutcome(doc);
  stage("encode_output");
  if (base::Status s = atomicWriteBytesContext(ctx_, outputPath_, source.Original); !s.ok()) {
    return stop("encode_output", s.error());
  }
  service_.incrementRendered(job_, "partial", static_cast<int64_t>(doc.Warnings.size()));
  renderDebug(ctx_, service_, job_, report_, source.Validated, page);
  // No cleaned or drawn picture exists on this route, so the source image stands in for both and
  // the statistics are empty.
  renderDebugArtifacts(ctx_, service_, job_, report_, source.Image, source.Image, source.Image, doc,
                       cleanup::CleanupStats{});
  return succeed("partial");
}

void fileRun::logCleanup(const cleanup::CleanupStats& s, Clock::time_point from) {
  service_.logf(
      "image cleanup completed: job={} name={} uniform_regions={} neural_regions={} "
      "neural_clusters={} ocr_pixels={} candidate_pixels={} cleanup_pixels={} "
      "protected_pixels={} rejected_components={} suspicious_blocks={} cleanup_ratio={:.4f} "
      "preprocessing={} inference={} postprocessing={} duration={}",
      job_.status.ID, report_.SourceFile, s.UniformRegions, s.NeuralRegions, s.NeuralClusters,
      s.OCRRegionPixels, s.CandidatePixels, s.FinalCleanupPixels, s.ProtectedGraphicsPixels,
      s.RejectedComponents, s.SuspiciousBlocks, s.CleanupPixelRatio,
      base::FormatDuration(s.Preprocessing), base::FormatDuration(s.Inference),
      base::FormatDuration(s.Postprocessing), since(from));
  // The summary above is logged for every cleaned picture; the lines for single blocks and
  // rejected components only in debug jobs.
  if (!job_.request.Debug) {
    return;
  }
  // Doubled braces print as single ones: a box at 10, 20 of size 30 by 40 becomes {X:10 Y:20
  // Width:30 Height:40}.
  auto box = [](const ocr::OCRBox& b) {
    return fmt::format("{{X:{} Y:{} Width:{} Height:{}}}", b.X, b.Y, b.Width, b.Height);
  };
  for (const cleanup::CleanupBlockStats& b : s.Blocks) {
    service_.logf(
        "image cleanup block: block={} ocr_level={} region={} candidate_pixels={} "
        "accepted_pixels={} rejected_components={} protected_line_pixels={} "
        "cleanup_ratio={:.4f} cleanup_mode={} conservative_fallback={}",
        b.ID, b.OCRLevel, box(b.Region), b.CandidatePixels, b.FinalCleanupPixels,
        b.RejectedComponents, b.ProtectedPixels, b.CleanupPixelRatio, b.CleanupMode,
        b.ConservativeFallback);
    for (const cleanup::CleanupComponentRejection& r : b.Rejections) {
      service_.logf(
          "image cleanup component rejected: block={} reason={} bbox={} width={} height={} "
          "area={} aspect_ratio={:.2f} fill_ratio={:.3f}",
          b.ID, r.Reason, box(r.Box), r.Width, r.Height, r.Area, r.AspectRatio, r.FillRatio);
    }
  }
}

}  // namespace

// The index counts from zero and must belong to the same file as path and outputName, since it
// selects the side-file stem and forms the source ID. The fileRun lives for this one call.
fileOutcome processFile(jobService& service, pipelineParts& parts, const base::Context& ctx,
                        batchJob& job, size_t index, const std::string& path,
                        const std::string& outputName) {
  return fileRun(service, parts, ctx, job, index, path, outputName).run();
}

// Draws the recognition results over the source in three views, in debug jobs only. A view that
// fails is noted and the next one is still tried; the file's status stays as it is.
void renderDebug(const base::Context& ctx, jobService& service, batchJob& job,
                 JobFileReport& report, const translation::ValidatedImage& source,
                 const ocr::OCRPage& page) {
  if (!job.request.Debug) {
    return;
  }
  const std::string base = job.layout.Debug + "/" + sideFileStem(report);
  // View names and file endings differ: the "grouped" view of the stem "page" is written as
  // "page.ocr.png", and that is the one DebugPath gives.
  const std::pair<const char*, const char*> views[] = {
      {"detector", ".detector.png"}, {"recognized", ".recognized.png"}, {"grouped", ".ocr.png"}};
  for (const auto& [view, suffix] : views) {
    const base::Status s = renderOCRDebugImage(ctx, source.Data, page, base + suffix, view);
    if (s.ok() || isCancellation(s.error())) {
      continue;
    }
    // The job's error list gets the safe message, while the log line gets the full one. A
    // cancelled view was passed over above, so it adds no entry.
    job.errors.push_back({report.SourceFile, "debug_render", safeMessage(s.error()), true});
    service.logf("image batch debug render warning: id={} name={} view={} error={}", job.status.ID,
                 report.SourceFile, view, s.error().Message());
  }
  report.DebugPath = relativeOutputPath(job.layout.Root, base + ".ocr.png");
}

}  // namespace quorvanta::imagebatch
