/*
 * Finds the local provider's files below the executable folder and decides from them which
 * provider runs. SelectProvider calls ResolveLayout, which checks the server program and then asks
 * ResolveModel for the model; that falls back on ListModels when none is configured. The resulting
 * Layout later feeds BuildArguments. The functions share no state and read the disk anew on each
 * call, so a result describes the files only as they were at that moment.
 */
#include "localmodel/layout.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/format.h"

namespace quorvanta::localmodel {
namespace {

namespace fs = std::filesystem;

// The extension is the part from the last "." of the last path element, so a file named
// ".gguf" counts too.
bool HasGGUFExtension(const fs::path& path) {
  const std::string name = path.filename().string();
  // "a.GGUF" gives ".GGUF" and passes after lowering, while "m.gguf.bak" gives ".bak" and fails.
  // The standard extension() would return nothing for ".gguf".
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && base::ToLowerASCII(name.substr(dot)) == ".gguf";
}

// Works on the text alone: "a/./b/../c/" becomes "a/c" without looking at the disk or following
// links.
std::string Clean(const fs::path& path) {
  std::string s = path.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') {
    s.pop_back();
  }
  return s;
}

}  // namespace

base::Status requireFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return base::Error::Format("{}: {}", base::Quote(path), base::ErrnoText(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Error::Format("{} is not a file", base::Quote(path));
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> ListModels(const std::string& executableDir) {
  const fs::path dir = fs::path(executableDir) / "models";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A missing models folder counts as an empty one, so ResolveModel reports that no model was
  // found instead of a read error.
  if (ec == std::errc::no_such_file_or_directory) {
    return std::vector<std::string>{};
  }
  if (ec) {
    return base::Error::Format("read models directory {}: {}", base::Quote(dir.string()),
                               ec.message());
  }
  std::vector<std::string> names;
  // A failed increment sets ec and turns the iterator into the end iterator, so the loop stops and
  // the check after it tells a failure from a normal end.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const fs::path name = entry.path().filename();
    if (!HasGGUFExtension(name)) {
      continue;
    }
    // Kept apart from ec so that one entry that cannot be examined, such as a broken link, is
    // skipped without failing the whole listing.
    std::error_code statError;
    if (entry.is_regular_file(statError) && !statError) {
      names.push_back(name.string());
    }
  }
  if (ec) {
    return base::Error::Format("read models directory {}: {}", base::Quote(dir.string()),
                               ec.message());
  }
  // Directory order is unspecified; sorting by bytes makes the result repeatable.
  std::sort(names.begin(), names.end());
  std::vector<std::string> models;
  models.reserve(names.size());
  for (const std::string& name : names) {
    models.push_back((fs::path("models") / name).string());
  }
  return models;
}

base::Result<std::string> ResolveModel(const std::string& executableDir,
                                       const std::string& configuredModel) {
  // A setting of only white space counts as not configured; any other value is used untrimmed.
  if (!base::TrimSpace(configuredModel).empty()) {
    fs::path path(configuredModel);
    if (!path.is_absolute()) {
      path = fs::path(executableDir) / path;
    }
    const std::string cleaned = Clean(path);
    if (!HasGGUFExtension(fs::path(cleaned))) {
      return base::Error::Format("local model must have a .gguf extension: {}",
                                 base::Quote(cleaned));
    }
    if (auto st = requireFile(cleaned); !st.ok()) {
      return base::Error::Wrap(st.error(), "local model is unavailable: {}", st.error());
    }
    return cleaned;
  }
  QV_ASSIGN_OR_RETURN(std::vector<std::string> models, ListModels(executableDir));
  const std::string modelsDir = (fs::path(executableDir) / "models").string();
  if (models.empty()) {
    return base::Error::Format("no GGUF model found in {}", base::Quote(modelsDir));
  }
  // With several candidates nothing is picked silently; the user has to name one.
  if (models.size() > 1) {
    return base::Error::Format("multiple GGUF models found in {}; specify localModel.modelFile",
                               base::Quote(modelsDir));
  }
  return Clean(fs::path(executableDir) / models.front());
}

base::Result<Layout> ResolveLayout(const std::string& executableDir,
                                   const LocalModelConfig& config) {
  const fs::path server = fs::path(executableDir) / "runtime" / "llama" / kServerProgramName;
  // The server is checked before the model, so when both are missing the error speaks of the
  // server.
  if (auto st = requireFile(server.string()); !st.ok()) {
    return base::Error::Wrap(st.error(), "local runtime not found: {}", st.error());
  }
  QV_ASSIGN_OR_RETURN(std::string model, ResolveModel(executableDir, config.ModelFile));
  return Layout{server.string(), server.parent_path().string(), std::move(model)};
}

base::Result<ProviderChoice> SelectProvider(const std::string& provider,
                                            const std::string& executableDir,
                                            const LocalModelConfig& config) {
  if (provider == "ollama") {
    return ProviderChoice{"ollama", {}};
  }
  if (provider == "local" || provider == "auto") {
    auto layout = ResolveLayout(executableDir, config);
    if (layout.ok()) {
      return ProviderChoice{"local", std::move(layout).value()};
    }
    // For "auto" every layout error, even an unusable configured model, means falling back to
    // ollama, and the reason is dropped. For "local" the same error is returned to the caller.
    if (provider == "auto") {
      return ProviderChoice{"ollama", {}};
    }
    return base::Error::Wrap(layout.error(), "provider local: {}", layout.error());
  }
  return base::Error::Format("unsupported provider {}", base::Quote(provider));
}

std::vector<std::string> BuildArguments(const Layout& layout, const std::string& profile, int port,
                                        int contextSize, int fitTargetMiB) {
  std::vector<std::string> args = {"--model",   layout.ModelPath, "--alias", kModelAlias,
                                   "--host",    "127.0.0.1",      "--port",  std::to_string(port),
                                   "--no-webui"};
  // Just the exact profile "translategemma" keeps the server's Jinja templates on.
  // "translategemma-raw" gets --no-jinja alone, and "generic" gets that and reasoning switched
  // off.
  if (profile != "translategemma") {
    args.emplace_back("--no-jinja");
  }
  if (profile == "generic") {
    args.emplace_back("--reasoning");
    args.emplace_back("off");
  }
  // The list ends with an option whose value is the very next push, so nothing may be inserted
  // between the two; the same holds for --fit-target below.
  for (const char* a : {"--offline", "--parallel", "1", "--ctx-size"}) {
    args.emplace_back(a);
  }
  args.push_back(std::to_string(contextSize));
  for (const char* a : {"--gpu-layers", "auto", "--fit", "on", "--fit-target"}) {
    args.emplace_back(a);
  }
  args.push_back(std::to_string(fitTargetMiB));
  return args;
}

}  // namespace quorvanta::localmodel
