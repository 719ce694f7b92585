// The running local model server: a hidden llama-server child on a free loopback port with a
// fresh access key, waited for until healthy, with the client that talks to it. Closing the
// runtime stops the server and waits for it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "language/language.h"
#include "localmodel/client.h"
#include "localmodel/layout.h"
#include "platform/process.h"

namespace quorvanta::localmodel {

struct RuntimeConfig {
  localmodel::Layout Layout;
  std::string Profile;
  std::string ExecutableDir;
  std::chrono::milliseconds StartupTimeout{180000};
  std::chrono::milliseconds RequestTimeout{120000};
  int64_t NumCtx = 2048;
  int64_t NumPredict = 1024;
  double Temperature = 0;
  int64_t FitTargetMiB = 1024;
  int64_t MaxInputCharacters = 131072;
  std::shared_ptr<localmodel::ImageTextExtractor> ImageTextExtractor;
  std::shared_ptr<const language::LanguageIdentifier> LanguageIdentifier;
};

// The started server as the runtime sees it.
class managedProcess {
 public:
  virtual ~managedProcess() = default;
  virtual base::Status Stop() = 0;
  // Blocks until the process has ended; an error tells an exit status other than zero.
  virtual base::Status Wait() = 0;
};

// Starts a program: (program path, arguments, environment additions, working folder, output
// writer). The access key travels in the environment, never in the arguments.
using ProcessStarter = std::function<base::Result<std::unique_ptr<managedProcess>>(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env, const std::string& workingDir,
    platform::ByteWriter* output)>;

// The environment variable that hands the access key to the server.
inline constexpr const char* kAPIKeyVariable = "LLAMA_API_KEY";

class Runtime {
 public:
  // The output writer receives the server's output and must outlive the runtime.
  static base::Result<std::unique_ptr<Runtime>> Start(const base::Context& ctx,
                                                      const RuntimeConfig& config,
                                                      platform::ByteWriter* output);
  static base::Result<std::unique_ptr<Runtime>> startWith(const base::Context& ctx,
                                                          const RuntimeConfig& config,
                                                          platform::ByteWriter* output,
                                                          const ProcessStarter& starter);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  [[nodiscard]] localmodel::Client* Client() const { return client_.get(); }

  // Stops the server and waits up to 10 seconds for it; runs once, later calls return the
  // first result.
  base::Status Close();

 private:
  struct State;
  explicit Runtime(std::unique_ptr<managedProcess> process);
  // Polls the health endpoint until it answers 2xx, the process ends or the context does.
  base::Status waitForReady(const base::Context& ctx, const std::string& url,
                            const std::string& key, std::chrono::milliseconds timeout,
                            std::chrono::milliseconds interval);

  std::shared_ptr<State> state_;
  std::unique_ptr<localmodel::Client> client_;
};

// The normal process starter: a hidden child of the platform layer.
base::Result<std::unique_ptr<managedProcess>> startProcess(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env, const std::string& workingDir,
    platform::ByteWriter* output);

base::Result<int> freeLoopbackPort();
// 32 random bytes as 64 lower-case hexadecimal characters.
base::Result<std::string> randomAPIKey();

}  // namespace quorvanta::localmodel
