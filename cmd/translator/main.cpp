// The translator's entry: the command line, then run, then the outcome: a restart with the
// same arguments, or the error box and status 1 after a fatal error.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "base/result.h"
#include "platform/linux/error_box.h"
#include "platform/linux/initialize.h"
#include "platform/process.h"
#include "program.h"

namespace quorvanta {
namespace {

// Turns the command line into one debug switch, runs the translator with it and maps the outcome
// to an exit status. ParseFlags can end the process early, with 0 for help and 2 for bad usage. A
// restart request arrives from run() as an error value, so main tells it apart before it treats
// anything as fatal.
constexpr std::string_view kDebugUsage = "enable experimental application features";

struct Flags {
  bool debugMode = false;
};

void PrintError(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
}

void PrintUsage(std::string_view program) {
  std::fprintf(stderr, "Usage of %.*s:\n  -debug\n    \t%.*s\n", static_cast<int>(program.size()),
               program.data(), static_cast<int>(kDebugUsage.size()), kDebugUsage.data());
}

// Accepts just these spellings; for other text, such as "yes" or an empty string, it returns false
// and leaves *out as it was.
bool ParseBool(std::string_view text, bool* out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) {
      *out = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

// Parses "-debug", "--debug" and "-debug=<bool>"; parsing stops at the first argument that is
// not a flag and after "--". Returns the exit status when the process should end now.
std::optional<int> ParseFlags(int argc, char** argv, Flags* flags) {
  const std::string_view program = argc > 0 ? argv[0] : "quorvanta";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A lone "-" and an empty argument also end the parsing; what follows is ignored without an
    // error.
    if (arg.size() < 2 || arg.front() != '-') {
      break;
    }
    if (arg == "--") {
      break;
    }
    // Takes off one or two dashes: "--debug=0" becomes "debug=0" and is then split into "debug"
    // and "0". A third dash stays in the name and is refused below.
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name.front() == '-' || name.front() == '=') {
      PrintError(fmt::format("bad flag syntax: {}", arg));
      PrintUsage(program);
      return 2;
    }
    std::optional<std::string_view> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "help" || name == "h") {
      PrintUsage(program);
      return 0;
    }
    if (name != "debug") {
      PrintError(fmt::format("flag provided but not defined: -{}", name));
      PrintUsage(program);
      return 2;
    }
    // A bare "-debug" means true; a value after "=" then replaces it. If the flag is repeated, the
    // last one wins.
    flags->debugMode = true;
    if (value && !ParseBool(*value, &flags->debugMode)) {
      PrintError(
          fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(*value), name));
      PrintUsage(program);
      return 2;
    }
  }
  return std::nullopt;
}

}  // namespace

namespace translator {

void showError(const base::Error& err) {
  // Written first, so that the text is kept when no display can be opened.
  PrintError(err.Message());
  (void)platform::linux_x11::ShowErrorBox("Quorvanta — Error", err.Message());
}

base::Status restartApplication(const std::vector<std::string>& args) {
  std::error_code ec;
  // The link names the running executable itself, so the restart does not depend on how argv[0]
  // was written, the working directory or PATH.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    const base::Error err = base::Error::Format("{}", ec.message());
    return base::Error::Wrap(err, "determine application to restart: {}", err);
  }
  platform::Command command;
  command.Program = self.string();
  command.Args = args;
  if (auto started = platform::StartDetached(command); !started.ok()) {
    return base::Error::Wrap(started.error(), "restart application: {}", started.error());
  }
  return base::Ok();
}

}  // namespace translator
}  // namespace quorvanta

int main(int argc, char** argv) {
  using namespace quorvanta;  // NOLINT(google-build-using-namespace)
  platform::linux_x11::InitializePlatform();
  Flags flags;
  if (std::optional<int> status = ParseFlags(argc, argv, &flags)) {
    return *status;
  }
  const base::Status st = translator::run(flags.debugMode);
  if (st.ok()) {
    return 0;
  }
  // Has to come before showError, or a requested restart would be shown to the user as a fatal
  // error.
  if (st.error().Is(translator::kRestartRequested)) {
    // Skips argv[0], since restartApplication sets the program path separately.
    const base::Status restarted =
        translator::restartApplication(std::vector<std::string>(argv + 1, argv + argc));
    if (restarted.ok()) {
      return 0;
    }
    translator::showError(restarted.error());
    return 1;
  }
  translator::showError(st.error());
  return 1;
}
