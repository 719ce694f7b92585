/*
 * Reads a handful of settings from YAML text line by line, without a YAML parser. The detector
 * loader takes in the whole file, splits it into views and runs one lookup per key over the same
 * lines, so nesting is ignored and the text must outlive the views. The recognizer loader streams
 * instead, in two states: until the dictionary header it watches list items for a width, after it
 * it collects characters until the list ends. Absent detector keys keep the struct defaults, while
 * a non-positive size, threshold or ratio, or an empty dictionary, becomes a schema error.
 */
#include "ocr/config.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/format.h"

namespace quorvanta::ocr {
namespace {

constexpr size_t kMaxLineBytes = 4 << 20;

// The views point into text and are valid only as long as its buffer. Text that ends in a newline
// yields a last empty view: "a\n" gives "a" and "".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A whole decimal number (surrounding white space already removed).
bool parseDouble(std::string_view text, double* out) {
  if (text.empty()) {
    return false;
  }
  // strtod needs a terminated string, which a view does not promise.
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(copy.c_str(), &end);
  // strtod takes more than plain decimals, so it must have consumed the whole text, and hex forms,
  // infinities and NaN are refused; "0.5x" stops before the x and fails.
  if (end != copy.c_str() + copy.size() || errno == ERANGE ||
      copy.find_first_of("xXpP") != std::string::npos || std::isnan(value) || std::isinf(value)) {
    return false;
  }
  *out = value;
  return true;
}

bool parseInteger(std::string_view text, long long* out) {
  if (text.empty()) {
    return false;
  }
  const char* begin = text.data();
  // from_chars does not accept a leading plus sign.
  if (*begin == '+') {
    ++begin;
  }
  auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), *out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Reads errno, so nothing that may change errno should come between the failed operation and this
// call.
base::Error fileError(const std::string& path) {
  return base::Error::Format("open {}: {}", path, base::ErrnoText(errno));
}

}  // namespace

base::Error errorsUnexpectedConfig(std::string_view kind, const std::string& path) {
  return base::Error::Format("PaddleOCR {} config {} has unexpected schema", kind,
                             base::Quote(path));
}

// The first line whose value parses wins; an unparsable one is passed over, so "thresh: abc"
// followed by "thresh: 0.4" gives 0.4. The key must open the trimmed line and be followed at once
// by a colon, which keeps "thresh" from matching "box_thresh: 0.5".
double yamlFloat(const std::vector<std::string_view>& lines, std::string_view key,
                 double fallback) {
  for (std::string_view line : lines) {
    std::string_view trimmed = base::TrimSpace(line);
    if (!startsWith(trimmed, key) || trimmed.size() <= key.size() || trimmed[key.size()] != ':') {
      continue;
    }
    double value = 0;
    if (parseDouble(base::TrimSpace(trimmed.substr(key.size() + 1)), &value)) {
      return value;
    }
  }
  return fallback;
}

int yamlInt(const std::vector<std::string_view>& lines, std::string_view key, int fallback) {
  double value = std::trunc(yamlFloat(lines, key, fallback));
  // Converting a double outside the int range is undefined, so it is clamped before the cast.
  // Truncation goes toward zero: -3.9 becomes -3.
  if (value > std::numeric_limits<int>::max()) {
    return std::numeric_limits<int>::max();
  }
  if (value < std::numeric_limits<int>::min()) {
    return std::numeric_limits<int>::min();
  }
  return static_cast<int>(value);
}

// Understands only the block form, with the header alone on its line and one item on each
// following line; "mean: [0.5, 0.5, 0.5]" does not match and gives the fallback. One bad item
// discards the whole triplet, so parsed and default values are not mixed.
std::array<float, 3> yamlFloatTriplet(const std::vector<std::string_view>& lines,
                                      std::string_view key, const std::array<float, 3>& fallback) {
  std::string header = std::string(key) + ":";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (base::TrimSpace(lines[i]) != header) {
      continue;
    }
    std::array<float, 3> values{0, 0, 0};
    // Running out of lines leaves the remaining entries at 0, but an empty view after a final
    // newline counts as an item that fails to parse.
    for (size_t k = 0; k < 3 && i + 1 + k < lines.size(); ++k) {
      std::string_view item = base::TrimSpace(lines[i + 1 + k]);
      if (startsWith(item, "-")) {
        item.remove_prefix(1);
      }
      double value = 0;
      if (!parseDouble(base::TrimSpace(item), &value)) {
        return fallback;
      }
      values[k] = static_cast<float>(value);
    }
    return values;
  }
  return fallback;
}

// Strips one matching pair of quotes, then folds doubled single quotes: '''' becomes '' and then a
// single quote. A lone quote is too short to be a pair and stays.
std::string parseYAMLScalar(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    out.push_back(value[i]);
    if (value[i] == '\'' && i + 1 < value.size() && value[i + 1] == '\'') {
      ++i;
    }
  }
  return out;
}

base::Result<detectorConfig> loadDetectorConfig(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream buffer;
  if (!file || !(buffer << file.rdbuf())) {
    base::Error cause = fileError(path);
    return base::Error::Wrap(cause, "PaddleOCR detector config missing: {}", cause);
  }
  std::string text = buffer.str();
  std::vector<std::string_view> lines = splitLines(text);
  detectorConfig defaults;
  detectorConfig config;
  config.ResizeLong = yamlInt(lines, "resize_long", defaults.ResizeLong);
  config.Threshold = static_cast<float>(yamlFloat(lines, "thresh", defaults.Threshold));
  config.BoxThreshold = static_cast<float>(yamlFloat(lines, "box_thresh", defaults.BoxThreshold));
  config.UnclipRatio = yamlFloat(lines, "unclip_ratio", defaults.UnclipRatio);
  config.Mean = yamlFloatTriplet(lines, "mean", defaults.Mean);
  config.Std = yamlFloatTriplet(lines, "std", defaults.Std);
  config.MaxCandidates = yamlInt(lines, "max_candidates", defaults.MaxCandidates);
  // MaxCandidates is not checked here because 0 or less is a valid setting.
  if (config.ResizeLong <= 0 || config.Threshold <= 0 || config.BoxThreshold <= 0 ||
      config.UnclipRatio <= 0) {
    return errorsUnexpectedConfig("detector", path);
  }
  return config;
}

base::Result<recognizerConfig> loadRecognizerConfig(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    base::Error cause = fileError(path);
    return base::Error::Wrap(cause, "PaddleOCR recognizer config missing: {}", cause);
  }
  recognizerConfig config;
  bool in_dictionary = false;
  std::string line;
  while (std::getline(file, line)) {
    if (line.size() > kMaxLineBytes) {
      base::Error cause("line too long");
      return base::Error::Wrap(cause, "read PaddleOCR recognizer config: {}", cause);
    }
    std::string_view trimmed = base::TrimSpace(line);
    if (!in_dictionary) {
      long long width = 0;
      // The key above the item is not looked at: the largest integer item before the dictionary
      // wins if it exceeds the default. Items 3, 48 and 640 give 640, while 200 leaves 320.
      if (startsWith(trimmed, "- ") && parseInteger(base::TrimSpace(trimmed.substr(2)), &width) &&
          width > config.MaxWidth && width <= std::numeric_limits<int>::max()) {
        config.MaxWidth = static_cast<int>(width);
      }
      if (trimmed == "character_dict:") {
        in_dictionary = true;
      }
      continue;
    }
    // Starts again from the raw line so that white space belonging to the character survives: a
    // dash followed by two spaces yields one space.
    std::string_view item = line;
    item.remove_prefix(std::min(item.find_first_not_of(" \t"), item.size()));
    if (startsWith(item, "-")) {
      item.remove_prefix(1);
      if (startsWith(item, " ")) {
        item.remove_prefix(1);
      }
      if (!item.empty() && item.back() == '\r') {
        item.remove_suffix(1);
      }
      config.Characters.push_back(parseYAMLScalar(item));
    } else if (!trimmed.empty()) {
      // The first non-blank line without a dash ends the list; blank lines are skipped.
      break;
    }
  }
  // getline stops both at the end of the file and on a read error; bad() tells them apart.
  if (file.bad()) {
    base::Error cause = fileError(path);
    return base::Error::Wrap(cause, "read PaddleOCR recognizer config: {}", cause);
  }
  if (config.Characters.empty()) {
    return errorsUnexpectedConfig("recognizer", path);
  }
  // Appended after the emptiness check, which could otherwise never fail.
  config.Characters.emplace_back(" ");
  return config;
}

}  // namespace quorvanta::ocr
