// The translator's entry: command line, settings and logging.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/format.h"
#include "base/result.h"
#include "config/config.h"
#include "logger/logger.h"

namespace quorvanta {
namespace {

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
    if (arg.size() < 2 || arg.front() != '-') {
      break;
    }
    if (arg == "--") {
      break;
    }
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

// Outside debug mode the experimental "translategemma" profile falls back to "generic", and
// the settings file is updated at once.
base::Result<config::Config> normalizeLocalModelProfile(const std::filesystem::path& path,
                                                        config::Config cfg, bool debug) {
  if (debug || cfg.LocalModel.Profile != "translategemma") {
    return cfg;
  }
  cfg.LocalModel.Profile = "generic";
  if (base::Status st = config::Save(path, cfg); !st.ok()) {
    return base::Error::Wrap(st.error(), "normalize localModel.profile for normal mode: {}",
                             st.error());
  }
  return cfg;
}

base::Status run(bool debug) {
  QV_ASSIGN_OR_RETURN(const std::filesystem::path cfg_path, config::ExecutablePath());
  QV_ASSIGN_OR_RETURN(config::LoadOrCreateResult loaded, config::LoadOrCreate(cfg_path));
  QV_ASSIGN_OR_RETURN(config::Config cfg,
                      normalizeLocalModelProfile(cfg_path, std::move(loaded.config), debug));
  config::SetCurrent(cfg);

  QV_RETURN_IF_ERROR(logger::Configure(cfg.Logs));
  const logger::Logger log = logger::App();
  config::SetLogger(std::make_shared<logger::Logger>(log));

  log.Infof("application starting: config={}", cfg_path.string());
  if (loaded.created) {
    log.Infof("default config created: path={}", cfg_path.string());
  }
  return base::Ok();
}

}  // namespace
}  // namespace quorvanta

int main(int argc, char** argv) {
  quorvanta::Flags flags;
  if (std::optional<int> status = quorvanta::ParseFlags(argc, argv, &flags)) {
    return *status;
  }
  if (quorvanta::base::Status st = quorvanta::run(flags.debugMode); !st.ok()) {
    quorvanta::PrintError(st.error().Message());
    return 1;
  }
  return 0;
}
