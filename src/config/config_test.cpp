/*
 * Exercises the settings record from first creation to replacement on disk, mostly by comparing
 * whole records and exact error messages. File tests go through one fixture that gives each test a
 * temporary folder with its own settings path; the text put there passes through Load, or a
 * changed copy of the defaults passes through Save, and the file and folder are then inspected.
 * Validation runs on records in memory, from a table whose rows each break the defaults in one way
 * or in several. The last tests touch state shared by the whole process, namely the current
 * settings and the warning sink, so what ran before them in the same process matters.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "base/format.h"
#include "base/testing/files.h"

namespace quorvanta::config {
namespace {

namespace fs = std::filesystem;
using base::testing::FileNames;
using base::testing::ReadFile;
using base::testing::WriteFile;

// GoogleTest builds a new fixture object for each test, so no settings file carries over from one
// test to the next.
class ConfigFileTest : public ::testing::Test {
 protected:
  // Loads text written as the settings file.
  base::Result<Config> LoadText(std::string_view text) {
    // The text reaches Load through a real file, so reading, decoding, log level normalisation and
    // validation all run, as they do for a user's file.
    WriteFile(path_, text);
    return Load(path_);
  }

  // Lets a test show that a save, successful or not, leaves nothing beside the settings file, such
  // as the temporary file it is written through.
  [[nodiscard]] std::vector<std::string> DirEntries() const { return FileNames(dir_); }

  // The three members depend on declaration order: dir_ is initialised from tmp_, and path_ from
  // dir_. Moving one ahead of its source would read an object that is not yet constructed.
  base::testing::TempDir tmp_{"qv-config"};
  fs::path dir_ = tmp_.path();
  fs::path path_ = dir_ / "config.json";
};

// Runs LoadOrCreate twice on one path: the first call has to write the file, the second has to
// find and read it.
TEST_F(ConfigFileTest, MissingFileIsCreatedWithTheExactDefaults) {
  base::Result<LoadOrCreateResult> created = LoadOrCreate(path_);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_TRUE(created->created);
  EXPECT_EQ(created->config, Default());
  // Tells a created file apart from one that merely lacks "provider", which would select "ollama".
  EXPECT_EQ(created->config.Provider.Active, "auto");

  // Compares byte for byte with a stored sample, so a changed default, key order or indentation
  // also needs a change in default_config.json.
  EXPECT_EQ(ReadFile(path_), ReadFile(fs::path(QV_CONFIG_TESTDATA) / "default_config.json"));
  struct stat st {};
  // stat fills in the file type as well as the permissions; the mask 0777 keeps only the
  // permission bits for the comparison with 0600.
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"config.json"});

  // The file now exists, so this goes through Load. Equal records show that the written defaults
  // survive encoding, strict decoding and validation unchanged.
  base::Result<LoadOrCreateResult> again = LoadOrCreate(path_);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->config, Default());
}

// Only a missing file leads to writing the defaults. A file that exists but cannot be decoded is
// reported and kept, so a typing mistake does not cost the user the other settings.
TEST_F(ConfigFileTest, LoadOrCreatePassesOtherErrorsThrough) {
  WriteFile(path_, "{\"nope\": 1}");
  base::Result<LoadOrCreateResult> r = LoadOrCreate(path_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid config.json: json: unknown field \"nope\"");
  EXPECT_EQ(ReadFile(path_), "{\"nope\": 1}");

  // The parent folder is missing as well. Load finds no file, the attempt to write the defaults
  // then fails, and the folder is not created on the way.
  base::Result<LoadOrCreateResult> no_dir = LoadOrCreate(dir_ / "missing" / "config.json");
  ASSERT_FALSE(no_dir.ok());
  // The message names the settings file, not the temporary file it is written through.
  EXPECT_EQ(no_dir.error().Message(), "create config.json next to the application: open " +
                                          (dir_ / "missing" / "config.json").string() +
                                          ": no such file or directory");
}

// Load on its own treats a missing file as an error; creating it is left to LoadOrCreate.
TEST_F(ConfigFileTest, MissingFileErrorOfLoad) {
  base::Result<Config> r = Load(path_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "read configuration \"" + path_.string() + "\": open " +
                                     path_.string() + ": no such file or directory");
}

// Decoding starts from the defaults, but an absent "provider" turns the active value from "auto"
// into "ollama". The provider's list stays as it was.
TEST_F(ConfigFileTest, EmptyObjectMeansDefaultsWithOllama) {
  base::Result<Config> r = LoadText("{}");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  Config want = Default();
  want.Provider.Active = "ollama";
  EXPECT_EQ(*r, want);
}

TEST_F(ConfigFileTest, DecodesOntoTheDefaults) {
  struct Case {
    std::string text;
    std::function<void(Config&)> want;  // applied to the defaults with provider "ollama"
  };
  const std::vector<std::string> all = {"auto", "ollama", "local"};
  // The rows cover what may be left out or varied: a select setting as a string or a partial
  // object, null for a number or a whole section, other letter case in keys, a whole number for a
  // floating-point setting, and white space after the root object.
  const std::vector<Case> cases = {
      {R"({"provider": "local"})", [](Config& c) { c.Provider.Active = "local"; }},
      {R"({"provider": {"active": "local"}})", [](Config& c) { c.Provider.Active = "local"; }},
      {R"({"provider": {"active": "local", "list": ["local"]}})",
       [](Config& c) {
         // A given list replaces the default one instead of adding to it: three providers become
         // one.
         c.Provider = {"local", {"local"}};
       }},
      {R"({"ollama": {"numCtx": null, "numPredict": 7}})",
       [](Config& c) { c.Ollama.NumPredict = 7; }},
      {R"({"OLLAMA": {"NumCtx": 4096}, "Provider": {"ACTIVE": "auto"}})",
       [](Config& c) {
         // Letter case is ignored in section names, in nested keys and in the keys of a select
         // setting alike.
         c.Ollama.NumCtx = 4096;
         c.Provider.Active = "auto";
       }},
      {R"({"ollama": null, "ui": {"alwaysOnTopPopup": false}, "imageBatch": {"lineSpacing": 2}})",
       [](Config& c) {
         // The want function says nothing about "ollama" because null leaves the whole section at
         // its defaults.
         c.UI.AlwaysOnTopPopup = false;
         c.ImageBatch.LineSpacing = 2;
       }},
      {"{\"localModel\": {\"modelFile\": \"m.gguf\"}}  \r\n\t\n",
       [](Config& c) { c.LocalModel.ModelFile = "m.gguf"; }},
  };
  // Each round overwrites the same file and starts from a fresh expected record, so the rows do
  // not depend on one another.
  for (const Case& tc : cases) {
    base::Result<Config> r = LoadText(tc.text);
    ASSERT_TRUE(r.ok()) << tc.text << ": " << r.error().Message();
    Config want = Default();
    want.Provider.Active = "ollama";
    tc.want(want);
    EXPECT_EQ(*r, want) << tc.text;
  }
}

TEST_F(ConfigFileTest, StrictDecodingErrors) {
  // One message serves each wrong JSON type given for a select setting, null included. That
  // differs from a plain number such as numCtx, where null keeps the previous value.
  const std::string select = "select setting must be a string or an object with active and list";
  // Unknown keys are refused at the root, inside a section and inside a select setting. A number
  // in quotes or with a fraction is not converted to an integer, and the message gives the full
  // path of the field.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"provider": {"active": "local", "extra": 1}})", "json: unknown field \"extra\""},
      {R"({"ollama": {"model": "m", "host": "x"}})", "json: unknown field \"host\""},
      {R"({"theme": "dark"})", "json: unknown field \"theme\""},
      {"{} {}", "extra data follows the root object"},
      {"{}\n# comment", "extra data follows the root object"},
      {"", "unexpected end of JSON input"},
      {" \n ", "unexpected end of JSON input"},
      {R"({"provider": null})", select},
      {R"({"provider": 1})", select},
      {R"({"fallbackTargetLanguage": true})", select},
      {R"({"defaultLanguagePair": {"first": ["ru"]}})", select},
      {R"({"ollama": {"numCtx": "2048"}})",
       "json: cannot decode string into ollama.numCtx of type integer"},
      {R"({"ollama": {"numCtx": 1.5}})",
       "json: cannot decode number 1.5 into ollama.numCtx of type integer"},
  };
  for (const auto& [text, message] : cases) {
    base::Result<Config> r = LoadText(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().Message(), "invalid config.json: " + message) << text;
  }
  // A byte-order mark is not white space.
  base::Result<Config> bom = LoadText("\xEF\xBB\xBF{}");
  ASSERT_FALSE(bom.ok());
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(bom.error().Message().rfind("invalid config.json: ", 0), 0u);
  // Decoding errors of the first value come before the extra data.
  base::Result<Config> both = LoadText(R"({"x": 1} {})");
  // The input has two faults, an unknown key and a second root object; the key is the one
  // reported.
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().Message(), "invalid config.json: json: unknown field \"x\"");
}

TEST_F(ConfigFileTest, LoadValidatesAfterDecoding) {
  // A null "list" empties the list instead of keeping the default, and validation then refuses the
  // record. Validation messages do not carry the "invalid config.json: " prefix that decoding
  // errors have.
  base::Result<Config> r = LoadText(R"({"provider": {"active": "local", "list": null}})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "provider.list cannot be empty");
  // A NUL byte in the address is refused, not cut off.
  base::Result<Config> cut =
      LoadText(R"({"ollama": {"baseUrl": "http://127.0.0.1:11434\u0000.evil.example"}})");
  // The JSON escape decodes to a real NUL byte. Up to that byte the address would pass, so the
  // refusal shows that the whole string is checked.
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().Message(), "ollama.baseUrl must be a valid HTTP(S) URL");
  // 1e20 is a valid JSON number and decodes without complaint; the limit of 512 points is what
  // stops it.
  base::Result<Config> huge = LoadText(R"({"imageBatch": {"maximumFontSize": 1e20}})");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().Message(), "imageBatch font size range is invalid");
}

// Calls Validate directly on records in memory, so neither decoding nor the separate log level
// normalisation of Load and Save takes part.
TEST(ConfigValidateTest, ChecksInOrder) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string error;  // empty: valid
  };
  // Rows with a single fault pin a message. Rows with two faults pin the order of the checks,
  // because only the first failure comes back; moving a check in Validate can therefore break a
  // row whose own rule has not changed.
  const std::vector<Case> cases = {
      {"defaults", [](Config&) {}, ""},
      {"profile", [](Config& c) { c.LocalModel.Profile = "Generic"; },
       "localModel.profile must be translategemma, translategemma-raw, or generic"},
      {"profile before provider",
       [](Config& c) {
         // The profile and the provider are both wrong here, and the profile message has to win.
         c.LocalModel.Profile = "x";
         c.Provider.Active = "";
       },
       "localModel.profile must be translategemma, translategemma-raw, or generic"},
      {"provider blank", [](Config& c) { c.Provider.Active = "  "; },
       "provider.active cannot be empty"},
      {"provider list empty", [](Config& c) { c.Provider.List.clear(); },
       "provider.list cannot be empty"},
      {"provider not in list", [](Config& c) { c.Provider.List = {"ollama"}; },
       "provider.active must be present in list"},
      {"provider unknown",
       [](Config& c) {
         // "cloud" is put in the list as well, so the check that the active value is listed passes
         // and the check for known providers is reached.
         c.Provider = {"cloud", {"cloud"}};
       },
       "provider must be auto, ollama, or local"},
      {"provider list unknown",
       [](Config& c) {
         // Provider names are compared with letter case, so "Local" is unknown. "cloud" is wrong
         // too, but the message names the first bad entry in list order.
         c.Provider.List = {"auto", "Local", "cloud"};
       },
       "provider.list contains unknown value \"Local\""},
      {"context size auto", [](Config& c) { c.LocalModel.ContextSize = 0; },
       "localModel.contextSize must be greater than zero"},
      {"context size local",
       [](Config& c) {
         // The context size has to be positive for "local" and also for "auto", as the row before
         // shows.
         c.Provider.Active = "local";
         c.LocalModel.ContextSize = 0;
       },
       "localModel.contextSize must be greater than zero"},
      {"context size ollama",
       [](Config& c) {
         // With "ollama" selected the same zero is accepted.
         c.Provider.Active = "ollama";
         c.LocalModel.ContextSize = 0;
       },
       ""},
      {"startup timeout", [](Config& c) { c.LocalModel.StartupTimeoutSeconds = 0; },
       "localModel.startupTimeoutSeconds must be greater than zero"},
      {"fit target", [](Config& c) { c.LocalModel.FitTargetMiB = -1; },
       "localModel.fitTargetMiB must be greater than zero"},
      {"url without scheme", [](Config& c) { c.Ollama.BaseURL = "127.0.0.1:11434"; },
       "ollama.baseUrl must be a valid HTTP(S) URL"},
      {"url name without scheme", [](Config& c) { c.Ollama.BaseURL = "localhost:11434"; },
       "ollama.baseUrl must be a valid HTTP(S) URL"},
      {"url with query", [](Config& c) { c.Ollama.BaseURL = "http://127.0.0.1:11434/?a=1"; },
       "ollama.baseUrl must be a valid HTTP(S) URL"},
      {"url with fragment", [](Config& c) { c.Ollama.BaseURL = "http://127.0.0.1/#top"; },
       "ollama.baseUrl must be a valid HTTP(S) URL"},
      {"url ftp", [](Config& c) { c.Ollama.BaseURL = "ftp://127.0.0.1:11434"; },
       "ollama.baseUrl must be a valid HTTP(S) URL"},
      {"url without host", [](Config& c) { c.Ollama.BaseURL = "http://:11434"; },
       "ollama.baseUrl must be a valid HTTP(S) URL"},
      {"url with spaces and path",
       [](Config& c) { c.Ollama.BaseURL = "  http://host:1/ollama \n"; }, ""},
      {"url with a space in the path", [](Config& c) { c.Ollama.BaseURL = "http://host/a b"; }, ""},
      {"url with a space in the host", [](Config& c) { c.Ollama.BaseURL = "http://ho st:1"; },
       "ollama.baseUrl must be a valid HTTP(S) URL"},
      {"url with a bar in the host", [](Config& c) { c.Ollama.BaseURL = "http://a|b:1"; },
       "ollama.baseUrl must be a valid HTTP(S) URL"},
      {"url with a port out of range",
       [](Config& c) { c.Ollama.BaseURL = "http://127.0.0.1:99999"; },
       "ollama.baseUrl must be a valid HTTP(S) URL"},
      {"url with a space in the user", [](Config& c) { c.Ollama.BaseURL = "http://a b@host"; },
       "ollama.baseUrl must be a valid HTTP(S) URL"},
      {"url with a control character", [](Config& c) { c.Ollama.BaseURL = "http://host/a\tb"; },
       "ollama.baseUrl must be a valid HTTP(S) URL"},
      {"url with a NUL byte",
       [](Config& c) {
         // The explicit length 36 is needed: 22 characters of address, the NUL, and 13 characters
         // after it. Without it the constructor would stop at the NUL and the row would test an
         // ordinary valid address.
         c.Ollama.BaseURL = std::string("http://127.0.0.1:11434\0.evil.example", 36);
       },
       "ollama.baseUrl must be a valid HTTP(S) URL"},
      {"url whose normal form reads as another host",
       [](Config& c) { c.Ollama.BaseURL = "http://h\u2000#"; },
       "ollama.baseUrl must be a valid HTTP(S) URL"},
      {"url capital scheme", [](Config& c) { c.Ollama.BaseURL = "HTTPS://[::1]:11434"; }, ""},
      {"url checked for any provider",
       [](Config& c) {
         // The address is checked even when the selected provider is "local", so an empty one
         // still fails.
         c.Provider.Active = "local";
         c.Ollama.BaseURL = "";
       },
       "ollama.baseUrl must be a valid HTTP(S) URL"},
      {"model", [](Config& c) { c.Ollama.Model = " \t"; }, "ollama.model cannot be empty"},
      {"timeout", [](Config& c) { c.Ollama.TimeoutSeconds = 0; },
       "timeoutSeconds, numCtx, and numPredict must be greater than zero"},
      {"num predict", [](Config& c) { c.Ollama.NumPredict = 0; },
       "timeoutSeconds, numCtx, and numPredict must be greater than zero"},
      {"temperature", [](Config& c) { c.Ollama.Temperature = -0.1; },
       "ollama.temperature cannot be negative"},
      {"hotkey", [](Config& c) { c.Hotkeys.ReplaceSelection = " "; },
       "both global hotkeys are required"},
      {"first list empty", [](Config& c) { c.DefaultLanguagePair.First.List.clear(); },
       "defaultLanguagePair.first.list cannot be empty"},
      {"first auto",
       [](Config& c) {
         // "auto" is a valid provider but not a language. Listing it leaves the language code
         // check as the one that fails.
         c.DefaultLanguagePair.First = {"auto", {"auto"}};
       },
       "defaultLanguagePair.first.active must contain a supported language code"},
      {"second malformed",
       [](Config& c) {
         // The code with a space is listed too, so its form is what gets refused, not its absence
         // from the list.
         c.DefaultLanguagePair.Second = {"e n", {"e n"}};
       },
       "defaultLanguagePair.second.active must contain a supported language code"},
      {"second list item",
       [](Config& c) {
         // "en" passes and "1x" is quoted in the message, so the user learns which entry to
         // correct.
         c.DefaultLanguagePair.Second.List = {"en", "1x", "auto"};
       },
       "defaultLanguagePair.second.list contains invalid language \"1x\""},
      {"well-formed unknown code",
       [](Config& c) {
         // Codes are judged by their form, not looked up in a table: "xx" passes, and so does
         // "zh-Hant" with its script part.
         c.DefaultLanguagePair.Second = {"xx", {"xx", "zh-Hant"}};
       },
       ""},
      {"same pair", [](Config& c) { c.DefaultLanguagePair.Second.Active = "ru"; },
       "defaultLanguagePair must contain two different languages"},
      {"fallback", [](Config& c) { c.FallbackTargetLanguage.Active = "de-"; },
       "fallbackTargetLanguage.active must be present in list"},
      {"fallback code too long",
       [](Config& c) {
         // 21 letters are too long for a code even though each character is allowed. Active value
         // and list match, so only the code check can fail.
         c.FallbackTargetLanguage = {std::string(21, 'a'), {std::string(21, 'a')}};
       },
       "fallbackTargetLanguage.active must contain a supported language code"},
      {"main height 560", [](Config& c) { c.UI.MainWindowHeight = 560; },
       "window dimensions are too small"},
      {"main height 561", [](Config& c) { c.UI.MainWindowHeight = 561; }, ""},
      {"popup width", [](Config& c) { c.UI.PopupWidth = 319; }, "window dimensions are too small"},
      {"limits", [](Config& c) { c.Limits.ClipboardWaitMilliseconds = 0; },
       "limits must be greater than zero"},
      {"store days", [](Config& c) { c.Logs.StoreDays = 0; },
       "logs.store_days must be greater than zero"},
      {"font zero", [](Config& c) { c.ImageBatch.MinimumFontSize = 0; },
       "imageBatch font size range is invalid"},
      {"font range", [](Config& c) { c.ImageBatch.MinimumFontSize = 49; },
       "imageBatch font size range is invalid"},
      {"font 512", [](Config& c) { c.ImageBatch.MaximumFontSize = 512; }, ""},
      {"font above 512", [](Config& c) { c.ImageBatch.MaximumFontSize = 512.25; },
       "imageBatch font size range is invalid"},
      {"font 2000", [](Config& c) { c.ImageBatch.MaximumFontSize = 2000; },
       "imageBatch font size range is invalid"},
      {"font 1e17",
       [](Config& c) {
         // Minimum and maximum are in the right order here, so a check of their order alone would
         // let them through; the upper limit has to refuse them.
         c.ImageBatch.MinimumFontSize = 1e16;
         c.ImageBatch.MaximumFontSize = 1e17;
       },
       "imageBatch font size range is invalid"},
      {"font 1e20", [](Config& c) { c.ImageBatch.MaximumFontSize = 1e20; },
       "imageBatch font size range is invalid"},
      {"font not a number",
       [](Config& c) { c.ImageBatch.MaximumFontSize = std::numeric_limits<double>::quiet_NaN(); },
       "imageBatch font size range is invalid"},
      {"line spacing 1", [](Config& c) { c.ImageBatch.LineSpacing = 1; }, ""},
      {"line spacing 3", [](Config& c) { c.ImageBatch.LineSpacing = 3; }, ""},
      {"line spacing above", [](Config& c) { c.ImageBatch.LineSpacing = 3.01; },
       "imageBatch.lineSpacing must be between 1 and 3"},
      {"jpeg 0", [](Config& c) { c.ImageBatch.JPEGQuality = 0; },
       "imageBatch.jpegQuality must be between 1 and 100"},
      {"jpeg 101", [](Config& c) { c.ImageBatch.JPEGQuality = 101; },
       "imageBatch.jpegQuality must be between 1 and 100"},
      {"jpeg 1", [](Config& c) { c.ImageBatch.JPEGQuality = 1; }, ""},
      {"jpeg 100", [](Config& c) { c.ImageBatch.JPEGQuality = 100; }, ""},
      {"log level unknown", [](Config& c) { c.Logs.LogLevel.Active = "trace"; },
       "logs.log_level.active must be debug, info, warning, or error"},
      {"log level normalised",
       [](Config& c) {
         // Validate trims and lowercases before comparing, so " INFO " matches the list entry
         // "INFO" even when the caller has not normalised the record.
         c.Logs.LogLevel = {" INFO ", {" Debug ", "INFO"}};
       },
       ""},
      {"log level not in list", [](Config& c) { c.Logs.LogLevel.List = {"debug"}; },
       "logs.log_level.active must be present in list"},
      {"log level list unknown",
       [](Config& c) {
         // The message quotes the normalised form, "verbose", not the text with its spaces and
         // capital.
         c.Logs.LogLevel.List = {"warning", " Verbose "};
       },
       "logs.log_level.list contains unknown value \"verbose\""},
  };
  for (const Case& tc : cases) {
    // A new default record for each row keeps one row's change from reaching the next.
    Config c = Default();
    tc.change(c);
    base::Status st = Validate(c);
    if (tc.error.empty()) {
      // GoogleTest evaluates the streamed part only when the check fails, so error() is not called
      // on a successful status.
      EXPECT_TRUE(st.ok()) << tc.name << ": " << st.error().Message();
    } else {
      // Has to be ASSERT: the next line reads the error, which exists only if validation failed.
      ASSERT_FALSE(st.ok()) << tc.name;
      EXPECT_EQ(st.error().Message(), tc.error) << tc.name;
    }
  }
}

// Adding to one record's list must not show up in the next. With a shared list the count would be
// 15 instead of 14.
TEST(ConfigDefaultTest, FreshListsOnEveryCall) {
  Config a = Default();
  a.DefaultLanguagePair.First.List.emplace_back("xx");
  Config b = Default();
  EXPECT_EQ(b.DefaultLanguagePair.First.List.size(), 14u);
  EXPECT_EQ(b.DefaultLanguagePair.Second.List, b.FallbackTargetLanguage.List);
}

TEST_F(ConfigFileTest, SaveNormalisesTheLogLevelOfItsCopy) {
  Config c = Default();
  // Both the active value and the list need trimming and lowercasing, so the file shows whether
  // each of them was normalised.
  c.Logs.LogLevel = {" INFO ", {" Debug ", "INFO"}};
  c.Ollama.Model = "a<b>&c";
  ASSERT_TRUE(Save(path_, c).ok());
  // The caller's record keeps its spaces and capitals; only the copy inside Save is changed.
  EXPECT_EQ(c.Logs.LogLevel.Active, " INFO ");

  const std::string text = ReadFile(path_);
  // The raw string includes its line breaks and leading spaces, so it also pins the two-space
  // indentation. Reindenting these lines would break the match.
  EXPECT_NE(text.find(R"("log_level": {
      "active": "info",
      "list": [
        "debug",
        "info"
      ]
    },)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("model": "a\u003cb\u003e\u0026c",)"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');

  base::Result<Config> loaded = Load(path_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(loaded->Logs.LogLevel, (SelectSetting{"info", {"debug", "info"}}));
  EXPECT_EQ(loaded->Ollama.Model, "a<b>&c");
}

// The active value and its list differ in case and spacing (" Error" against "ERROR "), yet both
// end up as "error", and the list keeps its order.
TEST_F(ConfigFileTest, LoadNormalisesTheLogLevel) {
  base::Result<Config> r =
      LoadText(R"({"logs": {"log_level": {"active": " Error", "list": ["ERROR ", "debug"]}}})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Logs.LogLevel, (SelectSetting{"error", {"error", "debug"}}));
}

TEST_F(ConfigFileTest, FailedSaveLeavesTheOldFileIntact) {
  const std::string old_text = "{\"provider\": \"ollama\"}\n";
  WriteFile(path_, old_text);

  // First way to fail: the record is invalid, so Save returns before it replaces anything.
  Config invalid = Default();
  invalid.UI.PopupHeight = 1;
  base::Status st = Save(path_, invalid);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "window dimensions are too small");
  EXPECT_EQ(ReadFile(path_), old_text);

  // A write that fails half-way (the file-size limit is below the encoded size).
  std::signal(SIGXFSZ, SIG_IGN);
  // The old limit is kept so that it can be put back. SIGXFSZ has to be ignored first, because by
  // default it ends the process; when ignored, the oversized write returns an error that Save can
  // report.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit is lowered, since an unprivileged process cannot raise its hard limit
  // again. The defaults encode to more than 512 bytes, so the write breaks off part-way.
  small.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  st = Save(path_, Default());
  // Put back before the result is examined. The limit covers the whole process, and a failed
  // ASSERT returns at once, which would leave later tests unable to write larger files.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_FALSE(st.ok());
  // Only the start and the system's reason are compared; what lies between them is left open.
  EXPECT_EQ(st.error().Message().rfind("save config.json: write ", 0), 0u) << st.error().Message();
  EXPECT_NE(st.error().Message().find("file too large"), std::string::npos);
  EXPECT_EQ(ReadFile(path_), old_text);
  // The partly written temporary file must be gone too, not just kept away from the settings file.
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"config.json"});

  // The same save succeeds once it can be written, and replaces the file as a whole.
  ASSERT_TRUE(Save(path_, Default()).ok());
  EXPECT_EQ(ReadFile(path_), *Encode(Default()));
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"config.json"});
}

// Settings that start-up would refuse are never saved: the program could not start again to
// mend them. Validation comes first, then each hotkey as start-up parses it.
TEST_F(ConfigFileTest, SaveRefusesWhatStartUpWouldRefuse) {
  const std::string old_text = *Encode(Default());
  struct Case {
    std::function<void(Config&)> change;
    std::string message;
  };
  // Two details of the hotkey messages show here: an unknown key is quoted in capitals, while a
  // repeated modifier is found regardless of case and quoted as typed.
  const Case cases[] = {
      {[](Config& c) { c.Hotkeys.ShowTranslation = "Ctrl+Banana"; },
       R"(invalid hotkeys.showTranslation: unsupported key "BANANA")"},
      {[](Config& c) { c.Hotkeys.ReplaceSelection = "Ctrl+Alt+ctrl+R"; },
       R"(invalid hotkeys.replaceSelection: duplicate modifier "ctrl")"},
      {[](Config& c) {
         // Both hotkeys lack a modifier; showTranslation is parsed first and is the one reported.
         c.Hotkeys.ShowTranslation = "X";
         c.Hotkeys.ReplaceSelection = "Y";
       },
       "invalid hotkeys.showTranslation: hotkey must contain a modifier and a key"},
      {[](Config& c) {
         c.Hotkeys.ShowTranslation = "Ctrl+Banana";
         c.UI.PopupHeight = 1;
       },
       "window dimensions are too small"},
      {[](Config& c) { c.Hotkeys.ReplaceSelection = " "; }, "both global hotkeys are required"},
  };
  for (const Case& c : cases) {
    // The old file is written anew for each row, so an unwanted write in one row cannot hide or
    // cause a failure in another.
    WriteFile(path_, old_text);
    Config changed = Default();
    c.change(changed);
    base::Status st = Save(path_, changed);
    ASSERT_FALSE(st.ok()) << c.message;
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_EQ(ReadFile(path_), old_text);
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"config.json"});
  }
  // Spaces and letter case the parser accepts are saved as typed.
  Config accepted = Default();
  // Parsing during Save is only a check. Its result is not written back, so the spacing and
  // capitals return unchanged from Load.
  accepted.Hotkeys.ShowTranslation = " ctrl + WIN + f12 ";
  ASSERT_TRUE(Save(path_, accepted).ok());
  base::Result<Config> loaded = Load(path_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(loaded->Hotkeys.ShowTranslation, " ctrl + WIN + f12 ");
}

TEST_F(ConfigFileTest, ValuesJSONCannotHoldAreNotWritten) {
  const std::string old_text = "{}\n";
  WriteFile(path_, old_text);
  Config c = Default();
  // Infinity is not negative, so it passes the temperature check in Validate and is caught only
  // when the record is encoded. Encoding therefore has to finish before the old file is replaced.
  c.Ollama.Temperature = std::numeric_limits<double>::infinity();
  base::Status st = Save(path_, c);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "marshal configuration: json: unsupported value: +Inf");
  EXPECT_EQ(ReadFile(path_), old_text);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"config.json"});
}

// Renaming a new file onto path_ would replace the link itself. Save has to write to the link's
// target, so that a settings file kept elsewhere stays connected.
TEST_F(ConfigFileTest, SaveWritesThroughASymbolicLink) {
  const fs::path real = dir_ / "real.json";
  WriteFile(real, "{}");
  fs::create_symlink(real, path_);
  ASSERT_TRUE(Save(path_, Default()).ok());
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(ReadFile(real), *Encode(Default()));
}

TEST(ConfigExecutableTest, FolderOfTheRunningProgram) {
  // The tests run in the folder that holds the test executable.
  base::Result<fs::path> dir = ExecutableDir();
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  // Both sides need their symbolic links resolved, or the same folder could appear under two
  // different paths.
  EXPECT_EQ(*dir, fs::canonical(fs::current_path()));
  base::Result<fs::path> path = ExecutablePath();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, *dir / "config.json");
  // WorkDir ends the process when the folder cannot be found, so it is called only after
  // ExecutableDir has succeeded.
  EXPECT_EQ(WorkDir(), *dir);
}

// The first check needs a process in which SetCurrent has not been called yet. The record stored
// here is not reset afterwards, so a later test must not count on Cfg returning the defaults.
TEST(ConfigCurrentTest, DefaultsUntilSet) {
  EXPECT_EQ(Cfg(), Default());
  Config c = Default();
  c.Logs.StoreDays = 9;
  SetCurrent(c);
  EXPECT_EQ(Cfg().Logs.StoreDays, 9);
}

// Overrides only Warn, which is enough: the Warnf templates format their text and hand the
// finished message to it.
class CapturingSink final : public WarningSink {
 public:
  // The view is copied into a string because it may point to a formatted temporary that is gone
  // once the call returns.
  void Warn(std::string_view message) override { messages.emplace_back(message); }
  std::vector<std::string> messages;
};

TEST(ConfigWarningTest, ReplaceableSink) {
  ::testing::internal::CaptureStderr();
  // Runs while the default sink is still in place, so the prefix and the line feed in the captured
  // text come from that sink.
  Warnf("default {}", 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[config] default 1\n");

  // The test keeps its own shared pointer, so the messages can still be read after the sink has
  // been replaced.
  auto sink = std::make_shared<CapturingSink>();
  SetLogger(sink);
  Warnf("value {} ignored", base::Quote("x"));
  // The message arrives without "[config] " and without a line feed; a custom sink adds its own
  // decoration if it wants any.
  EXPECT_EQ(sink->messages, std::vector<std::string>{"value \"x\" ignored"});

  SetLogger(nullptr);
  ::testing::internal::CaptureStderr();
  Warn("back");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[config] back\n");
  // Still one message: after nullptr the earlier sink receives nothing more.
  EXPECT_EQ(sink->messages.size(), 1u);
}

}  // namespace
}  // namespace quorvanta::config
