// Runs the program from a copy in a temporary folder, so that its settings file and logs
// folder are the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "base/testing/files.h"
#include "config/config.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;
using base::testing::ReadFile;
using base::testing::WriteFile;

// How start-up ends without a display, once the settings and logging are set up.
constexpr const char* kNoDisplay = "open display: cannot open display (DISPLAY is not set)\n";

struct Outcome {
  int status = -1;
  std::string err;
};

class TranslatorTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::copy_file(QV_TRANSLATOR_BINARY, exe_); }

  // Runs the copy with these arguments; file_limit > 0 caps the size of files it writes.
  Outcome Run(const std::vector<std::string>& args, rlim_t file_limit = 0) {
    const fs::path err_path = dir_ / "stderr.txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, STDERR_FILENO);
      if (file_limit > 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{file_limit, file_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      // No display: start-up goes as far as it can without one, then ends with status 1.
      ::unsetenv("DISPLAY");
      std::vector<char*> argv;
      std::string exe = exe_.string();
      argv.push_back(exe.data());
      std::vector<std::string> copies = args;
      for (std::string& a : copies) {
        argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    Outcome out;
    int status = 0;
    ::waitpid(pid, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    out.err = ReadFile(err_path);
    fs::remove(err_path);
    return out;
  }

  [[nodiscard]] fs::path ConfigPath() const { return dir_ / "config.json"; }

  base::testing::TempDir tmp_{"qv-translator"};
  fs::path dir_ = tmp_.path();
  fs::path exe_ = dir_ / "quorvanta";
};

TEST_F(TranslatorTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {{"-verbose"}, 2, "flag provided but not defined: -verbose\nUsage of "},
      {{"-debug", "--x"}, 2, "flag provided but not defined: -x\n"},
      {{"-debug=maybe"}, 2, "invalid boolean value \"maybe\" for -debug: parse error\n"},
      {{"-help"}, 0, "Usage of "},
      {{"-debug=false"}, 1, kNoDisplay},
      {{"--debug", "positional", "-ignored"}, 1, kNoDisplay},
  };
  for (const Case& tc : cases) {
    Outcome out = Run(tc.args);
    EXPECT_EQ(out.status, tc.status) << tc.args.front();
    EXPECT_EQ(out.err.rfind(tc.err_start, 0), 0u) << tc.args.front() << ": " << out.err;
  }
  EXPECT_NE(Run({"-h"}).err.find("  -debug\n    \tenable experimental application features\n"),
            std::string::npos);
}

TEST_F(TranslatorTest, CreatesTheSettingsAndStartsLogging) {
  Outcome first = Run({});
  EXPECT_EQ(first.status, 1) << first.err;
  EXPECT_EQ(first.err, kNoDisplay);
  EXPECT_EQ(ReadFile(ConfigPath()), *config::Encode(config::Default()));
  // The default level is "warning": the file exists, the info lines are not written.
  EXPECT_TRUE(fs::exists(dir_ / "logs" / "quorvanta.log"));
  EXPECT_EQ(ReadFile(dir_ / "logs" / "quorvanta.log").find("[INFO]"), std::string::npos);

  config::Config cfg = config::Default();
  cfg.Logs.LogLevel.Active = "info";
  ASSERT_TRUE(config::Save(ConfigPath(), cfg).ok());
  Outcome second = Run({});
  EXPECT_EQ(second.status, 1) << second.err;
  const std::string log = ReadFile(dir_ / "logs" / "quorvanta.log");
  EXPECT_NE(log.find("] [INFO] application starting: config=" + ConfigPath().string() + "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("default config created"), std::string::npos) << log;
}

TEST_F(TranslatorTest, NormalisesTheExperimentalProfileOutsideDebugMode) {
  struct Case {
    std::string profile;
    bool debug;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"translategemma", false, "generic"},
      {"translategemma", true, "translategemma"},
      {"translategemma-raw", false, "translategemma-raw"},
  };
  for (const Case& tc : cases) {
    // Written by hand, so that an untouched file keeps its exact bytes.
    const std::string text = R"({"localModel": {"profile": ")" + tc.profile + "\"}}";
    WriteFile(ConfigPath(), text);
    Outcome out = Run(tc.debug ? std::vector<std::string>{"-debug"} : std::vector<std::string>{});
    EXPECT_EQ(out.err, kNoDisplay) << tc.profile;
    base::Result<config::Config> loaded = config::Load(ConfigPath());
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    EXPECT_EQ(loaded->LocalModel.Profile, tc.want) << tc.profile;
    if (tc.want == tc.profile) {
      EXPECT_EQ(ReadFile(ConfigPath()), text) << tc.profile;
    }
  }
  // "TranslateGemma" is not the experimental profile: the settings are refused as they stand.
  WriteFile(ConfigPath(), R"({"localModel": {"profile": "TranslateGemma"}})");
  Outcome out = Run({});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "localModel.profile must be translategemma, translategemma-raw, or generic\n");
}

TEST_F(TranslatorTest, FatalErrorsEndWithStatusOne) {
  WriteFile(ConfigPath(), "{\"provider\": 1}");
  Outcome invalid = Run({});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(invalid.err,
            "invalid config.json: select setting must be a string or an object with active and "
            "list\n");

  // The normalised settings cannot be written: start-up ends before logging is set up.
  const std::string text = R"({"localModel": {"profile": "translategemma"}})";
  WriteFile(ConfigPath(), text);
  Outcome unsaved = Run({}, 256);
  EXPECT_EQ(unsaved.status, 1);
  EXPECT_EQ(
      unsaved.err.rfind("normalize localModel.profile for normal mode: save config.json: ", 0), 0u)
      << unsaved.err;
  EXPECT_EQ(ReadFile(ConfigPath()), text);
  EXPECT_FALSE(fs::exists(dir_ / "logs"));
}

}  // namespace
}  // namespace quorvanta
