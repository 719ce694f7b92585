// The output tree of a job under "_output" in the program folder, unique output names, and the
// writers that put every document and file in place whole or not at all: a temporary file
// beside the target (pendingFile), flushed to disk, then given the target's name in one step.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_writer.h"
#include "base/context.h"
#include "base/json.h"
#include "base/print_logger.h"
#include "base/result.h"
#include "base/temp_file.h"

namespace quorvanta::imagebatch {

// The folders of one job, absolute paths.
struct outputLayout {
  std::string Root;          // "job.json" and "errors.json"
  std::string Images;        // unchanged copies of the sources
  std::string Translated;    // the output pictures
  std::string OCR;           // ".ocr.json" side files
  std::string Translations;  // ".translation.json" side files
  std::string Debug;         // debug pictures and render documents; made only in debug jobs
};

// Makes <executableDir>/_output/<start time>[_n] and its sub-folders.
base::Result<outputLayout> createOutputLayout(const std::string& executableDir,
                                              std::chrono::system_clock::time_point start,
                                              bool debug);

// One output name per source: its file name with every byte that is not UTF-8 replaced by
// U+FFFD (the form the job documents show), made unique within the job ignoring letter case
// ("x.png", "X_2.PNG", "x_2_2.png"), and cut before its extension where it would pass maxBytes.
std::vector<std::string> uniqueOutputNames(const std::vector<std::string>& paths,
                                           size_t maxBytes = NAME_MAX);

// The stems of the side files (".ocr.json", ".translation.json", the debug files) of the output
// names: each name without its extension, made unique ignoring letter case in the same way
// ("scan.png" and "scan.jpg" give "scan" and "scan_2"), and cut to at most maxBytes bytes.
std::vector<std::string> sideFileStems(const std::vector<std::string>& outputNames,
                                       size_t maxBytes);

// The longest ending that a side file adds to its stem, of every job and of a debug job.
inline constexpr std::string_view longestSideFileSuffix = ".translation.json";
inline constexpr std::string_view longestDebugFileSuffix = ".protected-graphics-mask.png";

// The longest file name the folder's file system takes, in bytes.
size_t fileNameLimit(const std::string& dir);

// A new file beside its target, flushed to the disk, then given the target's name in one step,
// and the folder flushed after (base::TempFile), so that after a power cut the target holds its
// old content or the whole new one. It gets the mode of any new file (0666 less the umask).
// Writes go to the disk as they come.
//
// What a process killed on the way leaves: where the file system can make unnamed files, the
// file has no name while it is written, and nothing is left; replacing a target that exists
// takes a moment under a hidden name (".quorvanta-" + random digits + suffix) between its link
// and its rename, which a kill in that moment leaves. Where the file system cannot (vfat,
// exFAT), the file is written under such a hidden name, and a kill at any time before the commit
// leaves it. A hidden file is locked by its writer from its creation; the next job's start
// removes those whose lock it can take from the run folders under "_output"
// (removeAbandonedOutputFiles). A target is never left half written.
class pendingFile final : public base::ByteWriter {
 public:
  static base::Result<std::unique_ptr<pendingFile>> Create(const std::string& dir,
                                                           std::string_view suffix);
  pendingFile(const pendingFile&) = delete;
  pendingFile& operator=(const pendingFile&) = delete;
  ~pendingFile() override = default;

  base::Result<size_t> Write(std::string_view data) override;
  // Writes in pieces of 32 KiB, asking the context (when given) before each one.
  base::Status writeAll(std::span<const uint8_t> data, const base::Context* ctx);
  base::Status Sync();
  // What was written, read back from the file.
  [[nodiscard]] base::Result<std::vector<uint8_t>> readBack() const;
  // Puts the complete file in place over the target; it stays open until Close. The errors
  // name the target as a path error, so that safe messages drop it.
  base::Status Commit(const std::string& target);
  base::Status Close();

 private:
  pendingFile(base::TempFile file, std::string shown)
      : file_(std::move(file)), shown_(std::move(shown)) {}
  base::Error pathError(const base::Error& err) const;

  base::TempFile file_;
  std::string shown_;  // the name errors give the file while it is written
};

// The beginning of the names of pending files, and their endings: ".tmp" (documents and byte
// files) and the picture extensions.
inline constexpr std::string_view pendingFilePrefix = ".quorvanta-";
inline constexpr std::string_view pendingFileSuffixes[] = {".tmp",  ".png", ".jpg",  ".jpeg",
                                                           ".webp", ".tif", ".tiff", ".bmp"};

// Removes the pending files that killed writers left (see pendingFile) in every run folder under
// outputRoot ("_output") and in its "images", "translated", "ocr", "translations" and "debug"
// folders; those of live writers, and every other file, stay. Errors are logged (log may be null)
// and end nothing. Returns how many were removed.
int removeAbandonedOutputFiles(const std::string& outputRoot, base::PrintLogger* log);

// The value as JSON with a two-space indent, <, > and & unescaped and a final line feed.
base::Status atomicWriteJSON(const std::string& path, const base::Json& value);

base::Status atomicWriteBytesContext(const base::Context& ctx, const std::string& path,
                                     std::span<const uint8_t> data);
base::Status atomicWriteBytes(const std::string& path, std::span<const uint8_t> data);

// The path relative to the run folder with "/" separators; its file name when there is none.
std::string relativeOutputPath(const std::string& root, const std::string& path);

}  // namespace quorvanta::imagebatch
