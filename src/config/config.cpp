/*
 * Reads, checks and writes the program's JSON settings and holds the copy in use. Loading starts
 * from defaults, decodes the file over them, normalizes the log level and validates, so settings
 * absent from the file keep their starting values. Saving validates a copy, also parses its
 * hotkeys, and only then encodes and writes it. Neither touches the shared current configuration,
 * which is read and replaced separately under its own mutex. Warnings go through a replaceable
 * sink that starts out as standard error.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "hotkeys/hotkeys.h"
#include "httpclient/client.h"
#include "language/language.h"
#include "translation/request.h"

namespace quorvanta::config {
namespace {

using base::ErrnoText;
using base::Error;
using base::Json;
using base::Ok;
using base::Status;

// The identity of a read that failed because the file does not exist.
constexpr base::ErrorKind kNotExist{"file does not exist"};

// The language codes offered by the language settings, in table order.

constexpr std::array<std::string_view, 3> kProviders = {"auto", "ollama", "local"};
// Compared in lower case: log levels are trimmed and lower-cased before they are looked up, while
// providers and profiles have to match exactly.
constexpr std::array<std::string_view, 4> kLogLevels = {"debug", "info", "warning", "error"};
constexpr std::array<std::string_view, 3> kProfiles = {"translategemma", "translategemma-raw",
                                                       "generic"};

// An exact comparison, with no trimming and no folding of case.
template <size_t N>
bool OneOf(const std::array<std::string_view, N>& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// Copies the table into strings that each setting then owns, so that a list read from the file can
// replace them.
template <size_t N>
std::vector<std::string> ListOf(const std::array<std::string_view, N>& values) {
  return {values.begin(), values.end()};
}

// The error number comes in as an argument because errno may change before the message is built. A
// missing file gets its own kind, which is how LoadOrCreate tells it from a file that exists but
// cannot be read.
Error PathError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string message = fmt::format("{} {}: {}", op, path.string(), ErrnoText(err));
  if (err == ENOENT) {
    return Error::OfKind(kNotExist, std::move(message));
  }
  return Error(std::move(message));
}

// ---- Decoding ----

constexpr std::string_view kSelectTypeMessage =
    "select setting must be a string or an object with active and list";

// Accepts two forms. A bare string such as "local" sets only the active value and leaves the list
// as it was; an object can set both.
Status DecodeSelect(const Json& value, const std::string& path, SelectSetting* out) {
  if (value.is_string()) {
    out->Active = value.get<std::string>();
    return Ok();
  }
  // Numbers, arrays, true/false and null end up here.
  if (!value.is_object()) {
    return Error(std::string(kSelectTypeMessage));
  }
  return base::DecodeObject(
      value, path,
      {
          {"active",
           [&](const Json& v) { return base::DecodeString(v, path + ".active", &out->Active); }},
          {"list",
           [&](const Json& v) { return base::DecodeStringList(v, path + ".list", &out->List); }},
      });
}

// T is deduced from the target pointer as well as from the decoding function, so pairing an int
// setting with a string decoder does not compile.
template <typename T>
using Decoder = Status (*)(const Json&, std::string_view, T*);

// A text, number or true/false setting of a section.
template <typename T>
base::Field ValueField(std::string_view name, const std::string& section, T* out,
                       Decoder<T> decode) {
  // The path is built here and owned by the closure, as in "ollama" and "numCtx" giving
  // "ollama.numCtx" for error messages. The target is a plain pointer into the Config, which has
  // to outlive the field.
  return {name, [path = section + "." + std::string(name), out, decode](const Json& v) {
            return decode(v, path, out);
          }};
}

// An empty section stands for the top level: the path is then "provider" instead of ".provider".
// Inside a section it reads like "logs.log_level".
base::Field SelectField(std::string_view name, const std::string& section, SelectSetting* out) {
  std::string path = section.empty() ? std::string(name) : section + "." + std::string(name);
  return {name,
          [path = std::move(path), out](const Json& v) { return DecodeSelect(v, path, out); }};
}

// A section decoded strictly onto its previous value.
template <typename Fields>
base::Field SectionField(std::string_view name, Fields make_fields) {
  // The nested fields are made only when the section is decoded. The name is kept as a view, so it
  // has to refer to a string that outlives the field, as the literals below do.
  return {name, [name, make_fields](const Json& v) {
            const std::string path(name);
            return base::DecodeObject(v, path, make_fields(path));
          }};
}

}  // namespace

// Each key is tied to the member it fills. Values are written straight into the given Config, so
// after an error some may already have changed; Load discards its Config in that case. Ranges are
// not checked here but in Validate. A new setting needs its key here and in ToJson, or it will not
// survive a save and a load.
Status Decode(const base::Json& root, Config* c) {
  return base::DecodeObject(
      root, "config",
      {
          SelectField("provider", "", &c->Provider),
          SectionField("localModel",
                       [c](const std::string& s) {
                         // A reference into the caller's Config, so the pointers taken from it
                         // stay valid after this function returns.
                         auto& m = c->LocalModel;
                         return std::vector<base::Field>{
                             ValueField("modelFile", s, &m.ModelFile, base::DecodeString),
                             ValueField("profile", s, &m.Profile, base::DecodeString),
                             ValueField("contextSize", s, &m.ContextSize, base::DecodeInt),
                             ValueField("startupTimeoutSeconds", s, &m.StartupTimeoutSeconds,
                                        base::DecodeInt),
                             ValueField("fitTargetMiB", s, &m.FitTargetMiB, base::DecodeInt)};
                       }),
          SectionField("ollama",
                       [c](const std::string& s) {
                         auto& o = c->Ollama;
                         return std::vector<base::Field>{
                             ValueField("baseUrl", s, &o.BaseURL, base::DecodeString),
                             ValueField("model", s, &o.Model, base::DecodeString),
                             ValueField("timeoutSeconds", s, &o.TimeoutSeconds, base::DecodeInt),
                             ValueField("keepAlive", s, &o.KeepAlive, base::DecodeString),
                             ValueField("numCtx", s, &o.NumCtx, base::DecodeInt),
                             ValueField("numPredict", s, &o.NumPredict, base::DecodeInt),
                             ValueField("temperature", s, &o.Temperature, base::DecodeDouble)};
                       }),
          SectionField(
              "hotkeys",
              [c](const std::string& s) {
                auto& h = c->Hotkeys;
                return std::vector<base::Field>{
                    ValueField("showTranslation", s, &h.ShowTranslation, base::DecodeString),
                    ValueField("replaceSelection", s, &h.ReplaceSelection, base::DecodeString)};
              }),
          SectionField("defaultLanguagePair",
                       [c](const std::string& s) {
                         auto& p = c->DefaultLanguagePair;
                         return std::vector<base::Field>{SelectField("first", s, &p.First),
                                                         SelectField("second", s, &p.Second)};
                       }),
          SelectField("fallbackTargetLanguage", "", &c->FallbackTargetLanguage),
          SectionField(
              "ui",
              [c](const std::string& s) {
                auto& u = c->UI;
                return std::vector<base::Field>{
                    ValueField("mainWindowWidth", s, &u.MainWindowWidth, base::DecodeInt),
                    ValueField("mainWindowHeight", s, &u.MainWindowHeight, base::DecodeInt),
                    ValueField("popupWidth", s, &u.PopupWidth, base::DecodeInt),
                    ValueField("popupHeight", s, &u.PopupHeight, base::DecodeInt),
                    ValueField("alwaysOnTopPopup", s, &u.AlwaysOnTopPopup, base::DecodeBool),
                    ValueField("hideIntoTrayOnStartup", s, &u.HideIntoTrayOnStartup,
                               base::DecodeBool)};
              }),
          SectionField("limits",
                       [c](const std::string& s) {
                         auto& l = c->Limits;
                         return std::vector<base::Field>{
                             ValueField("maxInputCharacters", s, &l.MaxInputCharacters,
                                        base::DecodeInt),
                             ValueField("clipboardWaitMilliseconds", s,
                                        &l.ClipboardWaitMilliseconds, base::DecodeInt)};
                       }),
          SectionField("updater",
                       [c](const std::string& s) {
                         return std::vector<base::Field>{
                             ValueField("enabled", s, &c->Updater.Enabled, base::DecodeBool)};
                       }),
          SectionField("logs",
                       [c](const std::string& s) {
                         auto& l = c->Logs;
                         return std::vector<base::Field>{
                             SelectField("log_level", s, &l.LogLevel),
                             ValueField("store_days", s, &l.StoreDays, base::DecodeInt)};
                       }),
          SectionField(
              "imageBatch",
              [c](const std::string& s) {
                auto& b = c->ImageBatch;
                return std::vector<base::Field>{
                    ValueField("minimumFontSize", s, &b.MinimumFontSize, base::DecodeDouble),
                    ValueField("maximumFontSize", s, &b.MaximumFontSize, base::DecodeDouble),
                    ValueField("lineSpacing", s, &b.LineSpacing, base::DecodeDouble),
                    ValueField("jpegQuality", s, &b.JPEGQuality, base::DecodeInt)};
              }),
      });
}

namespace {

// Trims and lower-cases the log level's active value and list items.
void NormalizeLogLevel(SelectSetting* level) {
  // " Warning " becomes "warning". The list gets the same treatment, or the active value might no
  // longer be found in it.
  level->Active = base::ToLowerASCII(base::TrimSpace(level->Active));
  std::vector<std::string> list;
  list.reserve(level->List.size());
  for (const std::string& item : level->List) {
    list.push_back(base::ToLowerASCII(base::TrimSpace(item)));
  }
  level->List = std::move(list);
}

// ---- Validation ----

bool Blank(std::string_view text) { return base::TrimSpace(text).empty(); }

// The supported language codes in table order, without "auto"; each setting gets its own copy.
std::vector<std::string> SupportedCodes() {
  // "auto" is left out because validateLanguageSetting refuses it, both as the active value and in
  // the list.
  std::vector<std::string> codes;
  for (const language::Language& l : language::Supported()) {
    if (l.Code != "auto") {
      codes.push_back(l.Code);
    }
  }
  return codes;
}

// Checks what all select settings share: an active value, a list that is not empty, and the one
// being part of the other. The match is exact, so "ru " is not found in a list that holds "ru".
Status validateSelectSetting(const SelectSetting& s, std::string_view name) {
  if (Blank(s.Active)) {
    return Error::Format("{}.active cannot be empty", name);
  }
  if (s.List.empty()) {
    return Error::Format("{}.list cannot be empty", name);
  }
  if (std::find(s.List.begin(), s.List.end(), s.Active) == s.List.end()) {
    return Error::Format("{}.active must be present in list", name);
  }
  return Ok();
}

Status validateLanguageSetting(const SelectSetting& s, std::string_view name) {
  QV_RETURN_IF_ERROR(validateSelectSetting(s, name));
  // A code the translator accepts is still refused if it is "auto", since these settings have to
  // name a definite language.
  auto usable = [](std::string_view code) {
    return code != "auto" && translation::validLanguageCode(code);
  };
  if (!usable(s.Active)) {
    return Error::Format("{}.active must contain a supported language code", name);
  }
  // The whole list is checked, not just the active value, because any item in it can be picked
  // later.
  for (const std::string& item : s.List) {
    if (!usable(item)) {
      return Error::Format("{}.list contains invalid language {}", name, base::Quote(item));
    }
  }
  return Ok();
}

// Takes the setting by value, so that normalizing it for the check leaves the caller's
// configuration as it was.
Status validateLogLevel(SelectSetting level) {
  NormalizeLogLevel(&level);
  // Comes before the general check, so that an empty or unknown level gets the message that names
  // the four accepted values.
  if (!OneOf(kLogLevels, level.Active)) {
    return Error("logs.log_level.active must be debug, info, warning, or error");
  }
  QV_RETURN_IF_ERROR(validateSelectSetting(level, "logs.log_level"));
  for (const std::string& item : level.List) {
    if (!OneOf(kLogLevels, item)) {
      return Error::Format("logs.log_level.list contains unknown value {}", base::Quote(item));
    }
  }
  return Ok();
}

// ---- Writing ----

Json SelectJson(const SelectSetting& s) {
  // Starts as an explicit array, so an empty list is written as [] and not as null.
  Json list = Json::array();
  for (const std::string& item : s.List) {
    list.push_back(item);
  }
  return Json{{"active", s.Active}, {"list", std::move(list)}};
}

base::Result<std::string> ReadFile(const std::filesystem::path& path) {
  // Close-on-exec keeps the descriptor from leaking into programs started while the file is being
  // read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return PathError("open", path, errno);
  }
  std::string data;
  std::array<char, 16384> buf{};
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived; this is not an error, and the same
      // read is tried again.
      if (errno == EINTR) {
        continue;
      }
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    // Zero bytes mean the end of the file; a short read does not, so the loop goes on until this.
    if (n == 0) {
      break;
    }
    data.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Parses the first JSON value, applies it and only then looks at what follows. A file with both a
// bad setting and trailing text therefore reports the bad setting.
Status DecodeFile(std::string_view text, Config* c) {
  size_t end = 0;
  base::Result<Json> root = base::ParseFirst(text, &end);
  if (!root.ok()) {
    return Error::Wrap(root.error(), "invalid config.json: {}", root.error());
  }
  if (Status st = Decode(*root, c); !st.ok()) {
    return Error::Wrap(st.error(), "invalid config.json: {}", st.error());
  }
  // Spaces, tabs and line breaks may follow the root object. Anything else, such as a second
  // object, is refused with a kind of its own that callers can test for.
  if (text.find_first_not_of(" \t\r\n", end) != std::string_view::npos) {
    return Error::OfKind(base::kJSONExtraData,
                         "invalid config.json: extra data follows the root object");
  }
  return Ok();
}

// The file contents, or "marshal configuration: %w".
base::Result<std::string> Marshal(const Config& c) {
  base::Result<std::string> text = Encode(c);
  if (!text.ok()) {
    return Error::Wrap(text.error(), "marshal configuration: {}", text.error());
  }
  return text;
}

// Starts with the defaults, so that Cfg gives a complete configuration even before SetCurrent has
// been called.
struct Current {
  std::mutex mu;
  Config config = Default();
};

Current& CurrentState() {
  // Built on the first call, which C++ makes thread-safe, so Default does not run during static
  // initialization, when the language table might not exist yet.
  static Current current;
  return current;
}

class StderrSink final : public WarningSink {
 public:
  void Warn(std::string_view message) override {
    // The line is put together first and written with a single call, so that output from other
    // threads does not land in the middle of it.
    const std::string line = fmt::format("[config] {}\n", message);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

// The pointer is never null: it starts as the standard error sink, and SetLogger puts a new one in
// place of a null argument.
struct Sink {
  std::mutex mu;
  std::shared_ptr<WarningSink> sink = std::make_shared<StderrSink>();
};

Sink& SinkState() {
  static Sink sink;
  return sink;
}

}  // namespace

// Fills in only the settings that carry a list; the others keep what a newly made Config holds.
// The two languages of the pair have to differ, or Validate would refuse the defaults.
Config Default() {
  Config c;
  c.Provider = {"auto", ListOf(kProviders)};
  c.DefaultLanguagePair.First = {"ru", SupportedCodes()};
  c.DefaultLanguagePair.Second = {"en", SupportedCodes()};
  c.FallbackTargetLanguage = {"ru", SupportedCodes()};
  c.Logs.LogLevel = {"warning", ListOf(kLogLevels)};
  return c;
}

base::Result<Config> Load(const std::filesystem::path& path) {
  base::Result<std::string> text = ReadFile(path);
  if (!text.ok()) {
    return Error::Wrap(text.error(), "read configuration {}: {}", base::Quote(path.string()),
                       text.error());
  }
  Config c = Default();
  // A file that names no provider means Ollama, whereas a newly created file says "auto". A
  // provider given in the file replaces this value in the next step.
  c.Provider.Active = "ollama";
  QV_RETURN_IF_ERROR(DecodeFile(*text, &c));
  // Validate normalizes only its own copy, so without this step a level written as "WARNING" would
  // pass and reach the rest of the program in that spelling.
  NormalizeLogLevel(&c.Logs.LogLevel);
  QV_RETURN_IF_ERROR(Validate(c));
  return c;
}

// The flag in the result is true when the file was just created and false when an existing one was
// read.
base::Result<LoadOrCreateResult> LoadOrCreate(const std::filesystem::path& path) {
  base::Result<Config> loaded = Load(path);
  if (loaded.ok()) {
    return LoadOrCreateResult{std::move(loaded).value(), false};
  }
  // Only a missing file is replaced by defaults. One that is unreadable or invalid is reported and
  // left alone, so the user's settings are not overwritten because of a typing error.
  if (!loaded.error().Is(kNotExist)) {
    return loaded.error();
  }
  Config defaults = Default();
  QV_ASSIGN_OR_RETURN(const std::string text, Marshal(defaults));
  // Mode 0600 lets only the file's owner read and write it.
  if (Status st = base::WriteFileAtomic(path, text, 0600); !st.ok()) {
    return Error::Wrap(st.error(), "create config.json next to the application: {}", st.error());
  }
  return LoadOrCreateResult{std::move(defaults), true};
}

base::Status Save(const std::filesystem::path& path, const Config& config) {
  // Normalizing works on a copy, so the caller's object keeps its own spelling of the log level
  // while the file gets the normalized one. The configuration in use is not changed either; that
  // takes SetCurrent.
  Config copy = config;
  NormalizeLogLevel(&copy.Logs.LogLevel);
  QV_RETURN_IF_ERROR(Validate(copy));
  // A file that start-up would refuse is never written: the program could not start again to
  // mend it. What depends on the machine (a hotkey another program holds, a missing model) is
  // left to start-up.
  if (auto parsed =
          hotkeys::ParseConfigured(copy.Hotkeys.ShowTranslation, copy.Hotkeys.ReplaceSelection);
      !parsed.ok()) {
    return parsed.error();
  }
  QV_ASSIGN_OR_RETURN(const std::string text, Marshal(copy));
  if (Status st = base::WriteFileAtomic(path, text, 0600); !st.ok()) {
    return Error::Wrap(st.error(), "save config.json: {}", st.error());
  }
  return Ok();
}

// Reports the first problem found and changes nothing. Both Load and Save go through it, so a
// tighter rule here also makes existing files that break it fail to load.
base::Status Validate(const Config& c) {
  if (!OneOf(kProfiles, c.LocalModel.Profile)) {
    return Error("localModel.profile must be translategemma, translategemma-raw, or generic");
  }
  QV_RETURN_IF_ERROR(validateSelectSetting(c.Provider, "provider"));
  if (!OneOf(kProviders, c.Provider.Active)) {
    return Error("provider must be auto, ollama, or local");
  }
  for (const std::string& item : c.Provider.List) {
    if (!OneOf(kProviders, item)) {
      return Error::Format("provider.list contains unknown value {}", base::Quote(item));
    }
  }
  // "auto" may end up using the local model, so it needs these values as much as "local" does.
  // With "ollama" they are not looked at. The Ollama settings further down are checked whichever
  // provider is active.
  if (c.Provider.Active == "auto" || c.Provider.Active == "local") {
    if (c.LocalModel.ContextSize < 1) {
      return Error("localModel.contextSize must be greater than zero");
    }
    if (c.LocalModel.StartupTimeoutSeconds < 1) {
      return Error("localModel.startupTimeoutSeconds must be greater than zero");
    }
    if (c.LocalModel.FitTargetMiB < 1) {
      return Error("localModel.fitTargetMiB must be greater than zero");
    }
  }
  // The same parser as the Ollama client's, so that an address saved here is one it accepts.
  if (!httpclient::ParseAddress(c.Ollama.BaseURL)) {
    return Error("ollama.baseUrl must be a valid HTTP(S) URL");
  }
  // White space alone counts as empty, as it does for the hotkeys below.
  if (Blank(c.Ollama.Model)) {
    return Error("ollama.model cannot be empty");
  }
  if (c.Ollama.TimeoutSeconds < 1 || c.Ollama.NumCtx < 1 || c.Ollama.NumPredict < 1) {
    return Error("timeoutSeconds, numCtx, and numPredict must be greater than zero");
  }
  if (c.Ollama.Temperature < 0) {
    return Error("ollama.temperature cannot be negative");
  }
  // Checks only that both are present; whether they can be parsed is left to Save.
  if (Blank(c.Hotkeys.ShowTranslation) || Blank(c.Hotkeys.ReplaceSelection)) {
    return Error("both global hotkeys are required");
  }
  QV_RETURN_IF_ERROR(
      validateLanguageSetting(c.DefaultLanguagePair.First, "defaultLanguagePair.first"));
  QV_RETURN_IF_ERROR(
      validateLanguageSetting(c.DefaultLanguagePair.Second, "defaultLanguagePair.second"));
  // Only the active languages have to differ; the two lists may be the same, and in the defaults
  // they are.
  if (c.DefaultLanguagePair.First.Active == c.DefaultLanguagePair.Second.Active) {
    return Error("defaultLanguagePair must contain two different languages");
  }
  QV_RETURN_IF_ERROR(validateLanguageSetting(c.FallbackTargetLanguage, "fallbackTargetLanguage"));
  // The limits themselves are allowed: a main window 476 wide passes, one 475 wide does not.
  if (c.UI.MainWindowWidth < 476 || c.UI.MainWindowHeight < 561 || c.UI.PopupWidth < 320 ||
      c.UI.PopupHeight < 240) {
    return Error("window dimensions are too small");
  }
  if (c.Limits.MaxInputCharacters < 1 || c.Limits.ClipboardWaitMilliseconds < 1) {
    return Error("limits must be greater than zero");
  }
  if (c.Logs.StoreDays < 1) {
    return Error("logs.store_days must be greater than zero");
  }
  // Lettering of a picture of at most 8192 pixels never needs more than the upper bound;
  // larger sizes only cost memory (2,000 points take hundreds of MiB for one line).
  if (!(c.ImageBatch.MinimumFontSize > 0) ||
      c.ImageBatch.MinimumFontSize > c.ImageBatch.MaximumFontSize ||
      !(c.ImageBatch.MaximumFontSize <= kLargestFontSize)) {
    // The conditions are written as negations so that NaN ends up here too: any comparison with
    // NaN is false, and the negation turns that into a refusal. Equal minimum and maximum sizes
    // are accepted.
    return Error("imageBatch font size range is invalid");
  }
  // 1 and 3 themselves pass. As above, the negated form also refuses NaN, which a plain test for
  // less than 1 or more than 3 would let through.
  if (!(c.ImageBatch.LineSpacing >= 1 && c.ImageBatch.LineSpacing <= 3)) {
    return Error("imageBatch.lineSpacing must be between 1 and 3");
  }
  if (c.ImageBatch.JPEGQuality < 1 || c.ImageBatch.JPEGQuality > 100) {
    return Error("imageBatch.jpegQuality must be between 1 and 100");
  }
  return validateLogLevel(c.Logs.LogLevel);
}

// The counterpart of Decode, with the same keys. Select settings are written in their object form,
// so a provider read as a bare string comes back with both active and list.
base::Result<base::Json> ToJson(const Config& c) {
  // JSON has no notation for infinity or NaN. Stopping here means that Save and LoadOrCreate fail
  // before they write, and an existing file stays as it was.
  for (const double value : {c.Ollama.Temperature, c.ImageBatch.MinimumFontSize,
                             c.ImageBatch.MaximumFontSize, c.ImageBatch.LineSpacing}) {
    if (!std::isfinite(value)) {
      return Error::Format("json: unsupported value: {}", base::FormatFloat(value));
    }
  }
  return Json{
      {"provider", SelectJson(c.Provider)},
      {"localModel",
       {{"modelFile", c.LocalModel.ModelFile},
        {"profile", c.LocalModel.Profile},
        {"contextSize", c.LocalModel.ContextSize},
        {"startupTimeoutSeconds", c.LocalModel.StartupTimeoutSeconds},
        {"fitTargetMiB", c.LocalModel.FitTargetMiB}}},
      {"ollama",
       {{"baseUrl", c.Ollama.BaseURL},
        {"model", c.Ollama.Model},
        {"timeoutSeconds", c.Ollama.TimeoutSeconds},
        {"keepAlive", c.Ollama.KeepAlive},
        {"numCtx", c.Ollama.NumCtx},
        {"numPredict", c.Ollama.NumPredict},
        {"temperature", c.Ollama.Temperature}}},
      {"hotkeys",
       {{"showTranslation", c.Hotkeys.ShowTranslation},
        {"replaceSelection", c.Hotkeys.ReplaceSelection}}},
      {"defaultLanguagePair",
       {{"first", SelectJson(c.DefaultLanguagePair.First)},
        {"second", SelectJson(c.DefaultLanguagePair.Second)}}},
      {"fallbackTargetLanguage", SelectJson(c.FallbackTargetLanguage)},
      {"ui",
       {{"mainWindowWidth", c.UI.MainWindowWidth},
        {"mainWindowHeight", c.UI.MainWindowHeight},
        {"popupWidth", c.UI.PopupWidth},
        {"popupHeight", c.UI.PopupHeight},
        {"alwaysOnTopPopup", c.UI.AlwaysOnTopPopup},
        {"hideIntoTrayOnStartup", c.UI.HideIntoTrayOnStartup}}},
      {"limits",
       {{"maxInputCharacters", c.Limits.MaxInputCharacters},
        {"clipboardWaitMilliseconds", c.Limits.ClipboardWaitMilliseconds}}},
      {"updater", {{"enabled", c.Updater.Enabled}}},
      {"logs", {{"log_level", SelectJson(c.Logs.LogLevel)}, {"store_days", c.Logs.StoreDays}}},
      {"imageBatch",
       {{"minimumFontSize", c.ImageBatch.MinimumFontSize},
        {"maximumFontSize", c.ImageBatch.MaximumFontSize},
        {"lineSpacing", c.ImageBatch.LineSpacing},
        {"jpegQuality", c.ImageBatch.JPEGQuality}}},
  };
}

base::Result<std::string> Encode(const Config& c) {
  QV_ASSIGN_OR_RETURN(const Json doc, ToJson(c));
  // Indented by two spaces for people who edit the file by hand, with a line break at the end.
  return base::Write(doc, {.indent = 2, .escape_html = true}) + "\n";
}

base::Result<std::filesystem::path> ExecutableDir() {
  std::error_code ec;
  // On Linux this link points to the running program, so the result does not depend on the working
  // directory or on how the program was started.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return Error::Format("determine application path: readlink /proc/self/exe: {}",
                         ErrnoText(ec.value()));
  }
  std::filesystem::path resolved = std::filesystem::canonical(exe, ec);
  // Failing to resolve the path is not an error: the link's own target is kept. That happens when
  // the program file has been deleted or replaced while running, as the target then ends in "
  // (deleted)", but its parent directory is still the right one.
  if (!ec) {
    exe = std::move(resolved);
  }
  return exe.parent_path();
}

// Gives the path of kFileName in the program's directory, not the path of the program itself.
base::Result<std::filesystem::path> ExecutablePath() {
  QV_ASSIGN_OR_RETURN(std::filesystem::path dir, ExecutableDir());
  return dir / kFileName;
}

// Does not return on failure: the message goes straight to standard error, past the warning sink,
// and the process ends with status 1.
std::filesystem::path WorkDir() {
  base::Result<std::filesystem::path> dir = ExecutableDir();
  if (!dir.ok()) {
    const std::string line = dir.error().Message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::exit(1);
  }
  return std::move(dir).value();
}

// Returns a copy made under the lock, so the caller can use it without locking. It does not follow
// later changes; call again to see them.
Config Cfg() {
  Current& current = CurrentState();
  std::lock_guard lock(current.mu);
  return current.config;
}

// Swaps the whole configuration without validating it or writing it to disk, so callers should
// pass one that Load or Validate has accepted.
void SetCurrent(Config config) {
  Current& current = CurrentState();
  std::lock_guard lock(current.mu);
  current.config = std::move(config);
}

void SetLogger(std::shared_ptr<WarningSink> sink) {
  Sink& state = SinkState();
  std::lock_guard lock(state.mu);
  // Passing null brings back the standard error sink, so Warn needs no null check.
  state.sink = sink ? std::move(sink) : std::make_shared<StderrSink>();
}

void Warn(std::string_view message) {
  std::shared_ptr<WarningSink> sink;
  {
    Sink& state = SinkState();
    std::lock_guard lock(state.mu);
    // The sink is copied under the lock and called after its release. The copy keeps it alive if
    // SetLogger replaces it meanwhile, and a sink that itself calls Warn or SetLogger does not
    // deadlock.
    sink = state.sink;
  }
  sink->Warn(message);
}

}  // namespace quorvanta::config
