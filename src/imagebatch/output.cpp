/*
 * Creates the folder tree of one run and writes result files into it through temporary files, so
 * that data is written and flushed before it gets its final name. Each writer takes a pendingFile
 * through Create, write, Sync, Commit and Close in that order, and returns at the first step that
 * fails. Names are worked out apart from the writing: uniqueOutputNames first, then sideFileStems
 * for files that go with those outputs. removeAbandonedOutputFiles later walks the same tree and
 * finds leftovers by the prefix that Create gives to temporary names.
 */
#include "imagebatch/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "base/format.h"
#include "imagebatch/files.h"

namespace quorvanta::imagebatch {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOutputFolderError =
    "Не удалось создать каталог результатов рядом с приложением. Проверьте права записи";
// Bounds how much is written between two looks at the context, and so how long a cancelled write
// goes on.
constexpr size_t kCopyPiece = 32 * 1024;

std::string join(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / name).string();
}

// Local time down to the second, so two runs begun in the same second get the same name;
// createOutputLayout settles that clash.
std::string runName(std::chrono::system_clock::time_point start) {
  const std::time_t t = std::chrono::system_clock::to_time_t(start);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d_%H-%M-%S", &local);
  return buf;
}

// Searches nested arrays and objects depth first and stops at the first NaN or infinity, which
// JSON has no number for.
base::Status checkFinite(const base::Json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    return base::Error::Format("json: unsupported value: {}",
                               base::FormatFloat(value.get<double>()));
  }
  if (value.is_structured()) {
    for (const auto& item : value) {
      QV_RETURN_IF_ERROR(checkFinite(item));
    }
  }
  return base::Ok();
}

// A null ctx means the write can't be cancelled. The temporary file is made in the target's own
// folder because a link or rename can't cross file systems.
base::Status writeBytes(const base::Context* ctx, const std::string& path,
                        std::span<const uint8_t> data) {
  base::Result<std::unique_ptr<pendingFile>> file =
      pendingFile::Create(fs::path(path).parent_path().string(), ".tmp");
  if (!file.ok()) {
    return wrapSafe(file.error(), "create temporary file");
  }
  if (base::Status s = (*file)->writeAll(data, ctx); !s.ok()) {
    return wrapSafe(s.error(), "write file");
  }
  if (base::Status s = (*file)->Sync(); !s.ok()) {
    return wrapSafe(s.error(), "sync file");
  }
  if (base::Status s = (*file)->Commit(path); !s.ok()) {
    return wrapSafe(s.error(), "commit file");
  }
  if (base::Status s = (*file)->Close(); !s.ok()) {
    return wrapSafe(s.error(), "close file");
  }
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<pendingFile>> pendingFile::Create(const std::string& dir,
                                                               std::string_view suffix) {
  base::Result<base::TempFile> file = base::TempFile::Create(dir, pendingFilePrefix, suffix);
  // Until a real name is known, errors show the pattern, prefix, star and suffix. A file that has
  // no name yet keeps this pattern in its later messages too.
  std::string shown = join(dir, fmt::format("{}*{}", pendingFilePrefix, suffix));
  if (!file.ok()) {
    const base::SystemError* e = file.error().As<base::SystemError>();
    return e != nullptr ? NewPathError("createtemp", shown, e->Errno) : file.error();
  }
  if (file->Named()) {
    shown = file->Path();
  }
  return std::unique_ptr<pendingFile>(new pendingFile(std::move(file).value(), std::move(shown)));
}

// Adds a path to system errors so that messages say which file failed. A path already in the error
// wins over shown_, and other kinds of error pass through unchanged.
base::Error pendingFile::pathError(const base::Error& err) const {
  const base::SystemError* e = err.As<base::SystemError>();
  if (e == nullptr) {
    return err;
  }
  return NewPathError(e->Call, e->Path.empty() ? shown_ : e->Path, e->Errno);
}

// Reports either the full size or an error, never a partial count, and has no context to cancel
// it.
base::Result<size_t> pendingFile::Write(std::string_view data) {
  QV_RETURN_IF_ERROR(
      writeAll({reinterpret_cast<const uint8_t*>(data.data()), data.size()}, nullptr));
  return data.size();
}

base::Status pendingFile::writeAll(std::span<const uint8_t> data, const base::Context* ctx) {
  size_t done = 0;
  // The test comes last so that the context is checked once even for empty data, which then leaves
  // at the zero piece without a write. For 70 KiB the pieces are 32, 32 and 6 KiB, with a check
  // before each.
  do {
    if (ctx != nullptr) {
      if (std::optional<base::Error> err = ctx->Err()) {
        return *err;
      }
    }
    const size_t piece = std::min(kCopyPiece, data.size() - done);
    if (piece == 0) {
      break;
    }
    if (base::Status s = file_.Write(data.subspan(done, piece)); !s.ok()) {
      return pathError(s.error());
    }
    done += piece;
  } while (done < data.size());
  return base::Ok();
}

base::Status pendingFile::Sync() {
  if (base::Status s = file_.Sync(); !s.ok()) {
    return pathError(s.error());
  }
  return base::Ok();
}

base::Result<std::vector<uint8_t>> pendingFile::readBack() const {
  base::Result<std::vector<uint8_t>> data = file_.ReadAll();
  if (!data.ok()) {
    return pathError(data.error());
  }
  return data;
}

base::Status pendingFile::Commit(const std::string& target) {
  if (base::Status s = file_.Commit(target); !s.ok()) {
    const base::SystemError* e = s.error().As<base::SystemError>();
    // Giving the file its final name may be done by either call. Both are reported as a rename of
    // the target, since that is the path the caller knows.
    if (e != nullptr && (e->Call == "link" || e->Call == "rename")) {
      return NewPathError("rename", target, e->Errno);
    }
    return pathError(s.error());  // the flush of the file, or of its folder
  }
  return base::Ok();
}

base::Status pendingFile::Close() {
  if (base::Status s = file_.Close(); !s.ok()) {
    return pathError(s.error());
  }
  return base::Ok();
}

base::Result<outputLayout> createOutputLayout(const std::string& executableDir,
                                              std::chrono::system_clock::time_point start,
                                              bool debug) {
  const std::string outputRoot = join(executableDir, "_output");
  std::error_code ec;
  fs::create_directories(outputRoot, ec);
  if (ec || !fs::is_directory(outputRoot)) {
    return base::Error(kOutputFolderError);
  }
  const std::string base = runName(start);
  std::string root;
  // mkdir is both the test and the claim, so two processes starting in the same second can't get
  // the same folder: one gets the plain name, the next "_2", then "_3". Any error but EEXIST must
  // end the loop, as another number wouldn't help.
  for (int n = 1;; ++n) {
    const std::string candidate = join(outputRoot, n == 1 ? base : fmt::format("{}_{}", base, n));
    if (::mkdir(candidate.c_str(), 0755) == 0) {
      root = candidate;
      break;
    }
    if (errno != EEXIST) {
      return base::Error(kOutputFolderError);
    }
  }
  // The values are matched to the fields by position, so their order must follow the struct. The
  // debug path is filled in even when that folder isn't created.
  outputLayout layout{root,
                      join(root, "images"),
                      join(root, "translated"),
                      join(root, "ocr"),
                      join(root, "translations"),
                      join(root, "debug")};
  for (const std::string* dir :
       {&layout.Images, &layout.Translated, &layout.OCR, &layout.Translations}) {
    // The run folder is new, so an existing subfolder counts as an error here. Folders made before
    // a failure stay in place.
    if (::mkdir(dir->c_str(), 0755) != 0) {
      return wrapSafe(NewPathError("mkdir", *dir, errno), "create output structure");
    }
  }
  if (debug && ::mkdir(layout.Debug.c_str(), 0755) != 0) {
    return wrapSafe(NewPathError("mkdir", layout.Debug, errno), "create debug output directory");
  }
  return layout;
}

namespace {

// The name with its stem cut (between characters) so that stem + tag + ext takes at most
// maxBytes bytes; the extension and the tag are kept whole.
std::string fitName(std::string_view stem, std::string_view tag, std::string_view ext,
                    size_t maxBytes) {
  const size_t fixed = tag.size() + ext.size();
  // The comparison keeps the unsigned subtraction from wrapping. With a limit of 255, tag "_2" and
  // extension ".png", 6 bytes are fixed and the stem gets 249.
  const size_t room = maxBytes > fixed ? maxBytes - fixed : 0;
  return fmt::format("{}{}{}", base::TruncateUTF8(stem, room), tag, ext);
}

// One name per (stem, extension), unique ignoring letter case: the first of a name keeps it,
// a later one gets "_n" before its extension with n from its count on, and every name taken is
// counted in its turn, so that a later name equal to it is renamed too.
std::vector<std::string> uniqueNames(const std::vector<std::pair<std::string, std::string>>& parts,
                                     size_t maxBytes) {
  // Keys are lower-case full names, after cutting, so long names that become equal only once cut
  // are also told apart.
  std::map<std::string, int> counts;
  std::vector<std::string> names;
  names.reserve(parts.size());
  for (const auto& [stem, ext] : parts) {
    std::string name = fitName(stem, "", ext, maxBytes);
    int& count = counts[base::ToLower(name)];
    ++count;
    if (count == 1) {
      names.push_back(std::move(name));
      continue;
    }
    // For "a.png", "A.png", "a_2.png" the second becomes "A_2.png" and takes that key, so the
    // third finds it used and becomes "a_2_2.png". The stem is cut afresh for each candidate,
    // since a longer number leaves it less room.
    for (int n = count;; ++n) {
      std::string candidate = fitName(stem, fmt::format("_{}", n), ext, maxBytes);
      int& taken = counts[base::ToLower(candidate)];
      if (taken == 0) {
        taken = 1;
        names.push_back(std::move(candidate));
        break;
      }
    }
  }
  return names;
}

}  // namespace

// Returns one name per path in the same order, so callers can pair them by index. Only the base
// name counts, so equal file names from different folders clash and are numbered.
std::vector<std::string> uniqueOutputNames(const std::vector<std::string>& paths, size_t maxBytes) {
  std::vector<std::pair<std::string, std::string>> parts;
  parts.reserve(paths.size());
  for (const std::string& path : paths) {
    const std::string name = base::ToValidUTF8(baseName(path));
    parts.emplace_back(stem(name), extension(name));
  }
  return uniqueNames(parts, maxBytes);
}

// Outputs "a.png" and "a.jpg" differ, but their side files would both start with "a", so the stems
// become "a" and "a_2". A stem may use all of maxBytes, so the limit passed in must already leave
// room for whatever is appended.
std::vector<std::string> sideFileStems(const std::vector<std::string>& outputNames,
                                       size_t maxBytes) {
  std::vector<std::pair<std::string, std::string>> parts;
  parts.reserve(outputNames.size());
  for (const std::string& name : outputNames) {
    parts.emplace_back(stem(name), "");
  }
  return uniqueNames(parts, maxBytes);
}

size_t fileNameLimit(const std::string& dir) {
  // A result of -1 stands for both an error and no fixed limit; either way NAME_MAX is used.
  const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
}

int removeAbandonedOutputFiles(const std::string& outputRoot, base::PrintLogger* log) {
  std::error_code ec;
  fs::directory_iterator runs(outputRoot, ec);
  if (ec) {
    // A missing root only means that there is nothing to clean, so it isn't logged.
    if (ec != std::errc::no_such_file_or_directory && log != nullptr) {
      log->Printf("remove abandoned temporary files: open {}: {}", outputRoot, ec.message());
    }
    return 0;
  }
  int removed = 0;
  // A failed increment turns the iterator into the end one, which stops the loop; the error is
  // then logged below and the count so far is still returned.
  for (; runs != fs::directory_iterator(); runs.increment(ec)) {
    std::error_code kind;
    // is_directory follows links, so the second test is needed to keep the cleanup from leaving
    // the output root through a linked folder.
    if (!runs->is_directory(kind) || runs->is_symlink(kind)) {
      continue;
    }
    const std::string run = runs->path().string();
    removed += base::RemoveAbandonedTempFiles(run, pendingFilePrefix, pendingFileSuffixes, log);
    for (const char* sub : {"images", "translated", "ocr", "translations", "debug"}) {
      const std::string dir = join(run, sub);
      // symlink_status doesn't follow links, so a linked subfolder is skipped, as is a missing
      // one.
      if (fs::is_directory(fs::symlink_status(dir, kind))) {
        removed += base::RemoveAbandonedTempFiles(dir, pendingFilePrefix, pendingFileSuffixes, log);
      }
    }
  }
  if (ec && log != nullptr) {
    log->Printf("remove abandoned temporary files: read {}: {}", outputRoot, ec.message());
  }
  return removed;
}

base::Status atomicWriteJSON(const std::string& path, const base::Json& value) {
  base::Result<std::unique_ptr<pendingFile>> file =
      pendingFile::Create(fs::path(path).parent_path().string(), ".tmp");
  if (!file.ok()) {
    return wrapSafe(file.error(), "create temporary JSON");
  }
  // Runs before anything is written or committed, so a value that can't be encoded leaves an
  // existing target as it was.
  if (base::Status finite = checkFinite(value); !finite.ok()) {
    return base::Error::Wrap(finite.error(), "encode JSON: {}", finite.error());
  }
  const std::string text = base::Write(value, {.indent = 2, .escape_html = false}) + "\n";
  if (base::Result<size_t> s = (*file)->Write(text); !s.ok()) {
    return wrapSafe(s.error(), "encode JSON");
  }
  if (base::Status s = (*file)->Sync(); !s.ok()) {
    return wrapSafe(s.error(), "sync JSON");
  }
  if (base::Status s = (*file)->Commit(path); !s.ok()) {
    return wrapSafe(s.error(), "commit JSON");
  }
  if (base::Status s = (*file)->Close(); !s.ok()) {
    return wrapSafe(s.error(), "close JSON");
  }
  return base::Ok();
}

// Cancellation is noticed only between pieces. Once the last piece is being written, the sync and
// commit run to their end.
base::Status atomicWriteBytesContext(const base::Context& ctx, const std::string& path,
                                     std::span<const uint8_t> data) {
  return writeBytes(&ctx, path, data);
}

base::Status atomicWriteBytes(const std::string& path, std::span<const uint8_t> data) {
  return writeBytes(nullptr, path, data);
}

std::string relativeOutputPath(const std::string& root, const std::string& path) {
  // Compares the text of the paths without touching the disk, so neither has to exist: root
  // "/out/run" and path "/out/run/images/a.png" give "images/a.png". When no relative form exists,
  // as between an absolute and a relative path, the base name is used.
  const fs::path rel = fs::path(path).lexically_relative(root);
  std::string out = rel.empty() ? std::string(baseName(path)) : rel.string();
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace quorvanta::imagebatch
