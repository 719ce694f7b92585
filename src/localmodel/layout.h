// The local provider's files next to the executable (runtime/llama/llama-server and the GGUF
// models in models/), the provider choice at start-up, and the model server's command line.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace quorvanta::localmodel {

inline constexpr const char* kServerProgramName = "llama-server";
inline constexpr const char* kModelAlias = "local-model";

using config::LocalModelConfig;

// The resolved files of the local provider.
struct Layout {
  std::string ServerPath;  // full path of the server program
  std::string RuntimeDir;  // its folder, the server's working folder
  std::string ModelPath;   // full, cleaned path of the chosen model
};

struct ProviderChoice {
  std::string Provider;  // "local" or "ollama"
  Layout Files;          // set only for "local"
};

// The provider for the setting "provider" ("local", "ollama" or "auto").
base::Result<ProviderChoice> SelectProvider(const std::string& provider,
                                            const std::string& executableDir,
                                            const LocalModelConfig& config);
base::Result<Layout> ResolveLayout(const std::string& executableDir,
                                   const LocalModelConfig& config);
// The configured model, or the only GGUF model in models/ when none is configured.
base::Result<std::string> ResolveModel(const std::string& executableDir,
                                       const std::string& configuredModel);
// The GGUF models directly inside models/, as paths relative to the executable folder
// ("models/name.gguf"), sorted by name.
base::Result<std::vector<std::string>> ListModels(const std::string& executableDir);

// The server's arguments (program path not included). The access key is not among them: it
// reaches the server through its environment, where other users cannot read it.
std::vector<std::string> BuildArguments(const Layout& layout, const std::string& profile, int port,
                                        int contextSize, int fitTargetMiB);

// No error when the path (links followed) is an existing regular file.
base::Status requireFile(const std::string& path);

}  // namespace quorvanta::localmodel
