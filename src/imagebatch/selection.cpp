/*
 * Turns picked paths, or the listing of one folder, into an ordered list of picture files and
 * keeps it in memory under a random id. Both ways in filter by extension, sort naturally and end
 * in store, which hands back a summary without the paths; the paths come out once, through Take.
 * The map is shared between threads, so store and Take touch it under mu_, while disk reads and
 * the making of the id happen before that lock is taken. No timer runs: expired entries are
 * dropped whenever store or Take is called.
 */
#include "imagebatch/selection.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "imagebatch/files.h"
#include "imagebatch/service.h"

namespace quorvanta::imagebatch {
namespace {

namespace fs = std::filesystem;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Collapses ".", ".." and doubled separators, and drops a trailing separator.
std::string cleanPath(const std::string& path) {
  std::string clean = fs::path(path).lexically_normal().string();
  // lexically_normal keeps a trailing separator, so "/d/sub/" would otherwise stay different from
  // "/d/sub". The size test leaves the root "/" whole.
  while (clean.size() > 1 && clean.back() == '/') {
    clean.pop_back();
  }
  // An empty input normalizes to an empty path, which here becomes the current directory.
  return clean.empty() ? "." : clean;
}

// Sorts by lower-cased keys that are computed once per path instead of in each comparison. With
// byName the key is the base name alone, otherwise the whole path. The sort is stable, so paths
// whose keys are equal, such as "A.png" and "a.png", keep the order they came in.
void sortNatural(std::vector<std::string>& paths, bool byName) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(paths.size());
  for (std::string& p : paths) {
    // The key has to be built before the next line moves the path away.
    std::string key = base::ToLower(byName ? baseName(p) : std::string_view(p));
    keyed.emplace_back(std::move(key), std::move(p));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return naturalLess(a.first, b.first); });
  for (size_t i = 0; i < paths.size(); ++i) {
    paths[i] = std::move(keyed[i].second);
  }
}

base::Error readDirectoryError(const base::Error& err) {
  // The resulting message names no folder, for example "read selected directory: not a directory".
  return wrapSafe(err, "read selected directory");
}

}  // namespace

base::Result<std::string> randomID(std::string_view prefix) {
  std::array<unsigned char, 12> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // asks again for just the part still unfilled.
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const base::Error reason(std::error_code(errno, std::generic_category()).message());
      return base::Error::Wrap(reason, "generate identifier: {}", reason);
    }
    filled += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(prefix);
  for (const unsigned char b : bytes) {
    // High half first: the byte 0x3f becomes "3f", and 12 bytes become 24 digits.
    id += kHex[b >> 4];
    id += kHex[b & 0xF];
  }
  return id;
}

bool naturalLess(std::string_view left, std::string_view right) {
  size_t i = 0;
  size_t j = 0;
  while (i < left.size() && j < right.size()) {
    if (isDigit(left[i]) && isDigit(right[j])) {
      // Two digit runs are compared without converting them to integers, so a run of any length
      // cannot overflow. Leading zeros are skipped; then the longer rest is the larger number, and
      // rests of equal length compare as text. For img2 and img10 the rests "2" and "10" differ in
      // length, so img2 comes first.
      const size_t startI = i;
      const size_t startJ = j;
      while (i < left.size() && left[i] == '0') {
        ++i;
      }
      while (j < right.size() && right[j] == '0') {
        ++j;
      }
      const size_t sigI = i;
      const size_t sigJ = j;
      while (i < left.size() && isDigit(left[i])) {
        ++i;
      }
      while (j < right.size() && isDigit(right[j])) {
        ++j;
      }
      const std::string_view a = left.substr(sigI, i - sigI);
      const std::string_view b = right.substr(sigJ, j - sigJ);
      if (a.size() != b.size()) {
        return a.size() < b.size();
      }
      if (a != b) {
        return a < b;
      }
      // Equal values are told apart by their zeros: "7" is 1 character long and "007" is 3, so
      // img7 precedes img007.
      if (i - startI != j - startJ) {
        return i - startI < j - startJ;
      }
      // Both indexes have moved past at least one digit, so the loop makes progress.
      continue;
    }
    if (left[i] != right[j]) {
      // Compared as unsigned, so bytes from 0x80 up sort after ASCII whether or not char is
      // signed.
      return static_cast<unsigned char>(left[i]) < static_cast<unsigned char>(right[j]);
    }
    ++i;
    ++j;
  }
  // One side has run out and the one with less left comes first: "a" has 0 left against 1 for
  // "a1". Equal strings give 0 < 0, which is false, as the sort requires of its comparison.
  return left.size() - i < right.size() - j;
}

bool supportedExtension(std::string_view path) {
  static const std::set<std::string, std::less<>> kSupported = {".png", ".jpg",  ".jpeg", ".webp",
                                                                ".tif", ".tiff", ".bmp"};
  return kSupported.count(base::ToLower(extension(path))) > 0;
}

std::vector<std::string> supportedPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    // Cleaning comes before the duplicate check, so "/p/./a.png" and "/p//a.png" count as one
    // file. The disk is not consulted, so a path to a missing file is kept too.
    std::string clean = cleanPath(path);
    // Linux file names are case-sensitive: "A.PNG" and "a.png" are two files.
    if (supportedExtension(clean) && seen.insert(clean).second) {
      kept.push_back(std::move(clean));
    }
  }
  return kept;
}

bool isServiceFileName(std::string_view name) {
  // The empty test must come first, since front() is undefined on an empty name.
  if (name.empty() || name.front() == '.' || name.front() == '~') {
    return true;
  }
  const std::string lower = base::ToLower(name);
  return lower.ends_with(".tmp") || lower.ends_with(".part");
}

// An empty clock is replaced by the system clock. Entry times and the expiry cutoff both read
// now_, so a clock passed in controls both.
SelectionStore::SelectionStore(std::chrono::seconds ttl, Clock now)
    : ttl_(ttl),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

base::Result<BatchSelection> SelectionStore::CreateFiles(const std::vector<std::string>& paths) {
  std::vector<std::string> kept = supportedPaths(paths);
  if (kept.empty()) {
    return base::Error("no supported images were selected");
  }
  // The whole path is the key, so files picked from several folders stay grouped by folder.
  sortNatural(kept, false);
  const std::string name = kept.size() == 1 ? std::string(baseName(kept[0])) : "Selected images";
  return store("files", name, kept);
}

base::Result<BatchSelection> SelectionStore::CreateDirectory(const std::string& path) {
  const std::string dir = cleanPath(path);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return readDirectoryError(NewPathError("open", dir, ec));
  }
  std::vector<std::string> kept;
  // increment(ec) is used because the plain ++ of a range loop throws. On failure it turns the
  // iterator into the end iterator, so the loop stops and ec is examined below.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    // A separate error code: an entry that cannot be examined is skipped and does not fail the
    // listing.
    std::error_code statErr;
    // symlink_status does not follow links, so a link to a picture shows up as a link and is left
    // out.
    const fs::file_status link = entry.symlink_status(statErr);
    if (statErr || fs::is_directory(link) || fs::is_symlink(link)) {
      continue;
    }
    if (base::ToLower(name) == "_output" || isServiceFileName(name) || !supportedExtension(name)) {
      continue;
    }
    // Linux has no hidden or system attributes: hidden files are the names starting with ".",
    // which are skipped above.
    if (!fs::is_regular_file(link)) {
      continue;
    }
    kept.push_back((fs::path(dir) / name).string());
  }
  if (ec) {
    return readDirectoryError(NewPathError("readdirent", dir, ec));
  }
  // The listing comes in no particular order; names that differ only in case stay in byte
  // order after the natural sort.
  std::sort(kept.begin(), kept.end());
  sortNatural(kept, true);
  if (kept.empty()) {
    return base::Error("the selected directory contains no supported images");
  }
  return store("directory", std::string(baseName(dir)), kept);
}

base::Result<storedBatchSelection> SelectionStore::Take(const std::string& id) {
  std::lock_guard lock(mu_);
  // Expired entries go first, so an id past its time is reported as not found even if nothing had
  // cleaned up before.
  cleanupLocked();
  auto it = data_.find(id);
  if (it == data_.end()) {
    return base::Error::Format("batch selection {} was not found or has expired", base::Quote(id));
  }
  // Moved out before erase destroys the entry. Lookup and removal share one lock, so of two
  // callers with the same id only one gets the files.
  storedBatchSelection taken = std::move(it->second);
  data_.erase(it);
  return taken;
}

base::Result<BatchSelection> SelectionStore::store(const std::string& kind,
                                                   const std::string& displayName,
                                                   const std::vector<std::string>& paths) {
  // Made before locking; a failure here leaves the store unchanged.
  QV_ASSIGN_OR_RETURN(std::string id, randomID("selection-"));
  std::lock_guard lock(mu_);
  cleanupLocked();
  storedBatchSelection entry;
  entry.Selection = BatchSelection{id, kind, displayName, static_cast<int64_t>(paths.size())};
  entry.Files = paths;
  entry.CreatedAt = now_();
  // Copied before the entry is moved into the map.
  BatchSelection summary = entry.Selection;
  data_[id] = std::move(entry);
  return summary;
}

// The caller must hold mu_. An entry exactly ttl old is already expired: with 30 minutes, one
// stored at 12:00 is gone at 12:30.
void SelectionStore::cleanupLocked() {
  const auto cutoff = now_() - ttl_;
  for (auto it = data_.begin(); it != data_.end();) {
    if (it->second.CreatedAt <= cutoff) {
      // erase returns the next valid iterator; the erased one must not be advanced.
      it = data_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace quorvanta::imagebatch
