// The settings record kept in "config.json" next to the executable: its defaults, strict
// reading, validation in a fixed order, atomic writing, and the process-wide current copy.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace quorvanta::config {

// A setting with an active value and the values offered for it. Read from a plain string
// (active value only, the list is kept) or from an object with "active" and "list" (decoded
// on top of the previous value); always written as the object.
struct SelectSetting {
  std::string Active;
  std::vector<std::string> List;

  bool operator==(const SelectSetting&) const = default;
};

// "localModel": the GGUF model served by the local model server.
struct LocalModelConfig {
  std::string ModelFile;            // "modelFile"; empty lets the program choose
  std::string Profile = "generic";  // "profile": generic, translategemma, translategemma-raw
  int ContextSize = 2048;           // "contextSize", tokens
  int StartupTimeoutSeconds = 180;  // "startupTimeoutSeconds"
  int FitTargetMiB = 1024;          // "fitTargetMiB"

  bool operator==(const LocalModelConfig&) const = default;
};

// "ollama": the Ollama server; the local model client also takes TimeoutSeconds, NumPredict
// and Temperature from here.
struct OllamaConfig {
  std::string BaseURL = "http://127.0.0.1:11434";  // "baseUrl"
  std::string Model = "translategemma:latest";     // "model"
  int TimeoutSeconds = 120;                        // "timeoutSeconds"
  std::string KeepAlive = "10m";                   // "keepAlive"
  int NumCtx = 2048;                               // "numCtx"
  int NumPredict = 1024;                           // "numPredict"
  double Temperature = 0;                          // "temperature"

  bool operator==(const OllamaConfig&) const = default;
};

// "hotkeys": the two global hotkeys as configured (parsed by the hotkeys package).
struct HotkeyConfig {
  std::string ShowTranslation = "Ctrl+Win+X";   // "showTranslation"
  std::string ReplaceSelection = "Ctrl+Win+R";  // "replaceSelection"

  bool operator==(const HotkeyConfig&) const = default;
};

// "defaultLanguagePair": the user's two languages.
struct LanguagePair {
  SelectSetting First;   // "first"
  SelectSetting Second;  // "second"

  bool operator==(const LanguagePair&) const = default;
};

// "ui": window sizes in 96-dpi pixels and window behaviour.
struct UIConfig {
  int MainWindowWidth = 900;           // "mainWindowWidth"
  int MainWindowHeight = 620;          // "mainWindowHeight"
  int PopupWidth = 520;                // "popupWidth"
  int PopupHeight = 360;               // "popupHeight"
  bool AlwaysOnTopPopup = true;        // "alwaysOnTopPopup"
  bool HideIntoTrayOnStartup = false;  // "hideIntoTrayOnStartup"

  bool operator==(const UIConfig&) const = default;
};

// "limits".
struct LimitsConfig {
  int MaxInputCharacters = 131072;      // "maxInputCharacters", code points
  int ClipboardWaitMilliseconds = 800;  // "clipboardWaitMilliseconds"

  bool operator==(const LimitsConfig&) const = default;
};

// "updater".
struct UpdaterConfig {
  bool Enabled = true;  // "enabled"

  bool operator==(const UpdaterConfig&) const = default;
};

// "logs".
struct LogsConfig {
  SelectSetting LogLevel;  // "log_level": debug, info, warning, error
  int StoreDays = 2;       // "store_days"

  bool operator==(const LogsConfig&) const = default;
};

// The largest "maximumFontSize" the settings take, in points.
inline constexpr double kLargestFontSize = 512;

// "imageBatch": typesetting of translated pictures.
struct ImageBatchConfig {
  double MinimumFontSize = 7;   // "minimumFontSize"
  double MaximumFontSize = 48;  // "maximumFontSize", at most kLargestFontSize
  double LineSpacing = 1.15;    // "lineSpacing"
  int JPEGQuality = 92;         // "jpegQuality"

  bool operator==(const ImageBatchConfig&) const = default;
};

// The whole settings record, in file order. A default-constructed Config has empty select
// settings; use Default() for the defaults.
struct Config {
  SelectSetting Provider;                // "provider": auto, ollama, local
  LocalModelConfig LocalModel;           // "localModel"
  OllamaConfig Ollama;                   // "ollama"
  HotkeyConfig Hotkeys;                  // "hotkeys"
  LanguagePair DefaultLanguagePair;      // "defaultLanguagePair"
  SelectSetting FallbackTargetLanguage;  // "fallbackTargetLanguage"
  UIConfig UI;                           // "ui"
  LimitsConfig Limits;                   // "limits"
  UpdaterConfig Updater;                 // "updater"
  LogsConfig Logs;                       // "logs"
  ImageBatchConfig ImageBatch;           // "imageBatch"

  bool operator==(const Config&) const = default;
};

// The settings file's name.
inline constexpr std::string_view kFileName = "config.json";

// The defaults, built fresh on every call (provider "auto").
Config Default();

// Reads, strictly decodes, normalises the log level and validates the file at path. A file
// without "provider" selects "ollama". On failure the error is returned and nothing else.
base::Result<Config> Load(const std::filesystem::path& path);

struct LoadOrCreateResult {
  Config config;
  bool created = false;  // the file was missing and has been written with the defaults
};

// Load; when the file does not exist, writes the defaults there and returns them as created.
base::Result<LoadOrCreateResult> LoadOrCreate(const std::filesystem::path& path);

// Normalises the log level of a copy, validates it, parses its two hotkeys as start-up does
// (failing with start-up's own "invalid hotkeys.showTranslation: ..." or "invalid
// hotkeys.replaceSelection: ..."), and writes the file (two-space indented, final line feed,
// mode 0600). The file is replaced atomically: a failed save leaves the old file as it was.
base::Status Save(const std::filesystem::path& path, const Config& config);

// The checks in their fixed order; the first failure is returned.
base::Status Validate(const Config& config);

// Decodes a settings object strictly onto the record (unknown keys refused, keys matched
// regardless of letter case, a select setting read from a string or from {"active", "list"}).
// Neither normalised nor validated.
base::Status Decode(const base::Json& value, Config* config);

// The settings object in file order (not validated). Fails for a floating-point value that
// JSON cannot hold (NaN, infinities).
base::Result<base::Json> ToJson(const Config& config);

// The file contents of a settings record as Save and LoadOrCreate write them (not validated).
// Fails for a floating-point value that JSON cannot hold (NaN, infinities).
base::Result<std::string> Encode(const Config& config);

// The folder of the running executable, symbolic links resolved where possible.
base::Result<std::filesystem::path> ExecutableDir();

// The settings file's path: ExecutableDir joined with "config.json".
base::Result<std::filesystem::path> ExecutablePath();

// ExecutableDir for callers that cannot continue without it. When the folder cannot be
// determined the message goes to standard error and the process ends with status 1.
std::filesystem::path WorkDir();

// The process-wide current settings: the defaults until SetCurrent stores the loaded ones.
// Both are safe to call from any thread; Cfg returns a copy.
Config Cfg();
void SetCurrent(Config config);

// Where the settings package sends its warnings.
class WarningSink {
 public:
  virtual ~WarningSink() = default;

  // Writes one already formatted warning.
  virtual void Warn(std::string_view message) = 0;

  template <typename... Args>
  void Warnf(fmt::format_string<Args...> format, Args&&... args) {
    Warn(fmt::format(format, std::forward<Args>(args)...));
  }
};

// Replaces the warning sink; nullptr restores the default, which writes "[config] " and the
// message to standard error.
void SetLogger(std::shared_ptr<WarningSink> sink);

// Sends one warning to the current sink.
void Warn(std::string_view message);

template <typename... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  Warn(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quorvanta::config
