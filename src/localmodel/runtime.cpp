/*
 * Starts a llama-server process on a loopback port, waits until its health address answers, and
 * then attaches a Client to it. startWith drives the sequence: port and key, arguments, process,
 * Runtime, readiness, client. A detached worker waits for the process and records its end in
 * State, which waitForReady polls and Close waits on. State is shared by pointer, so it outlives
 * whichever of the Runtime and the worker finishes first.
 */
#include "localmodel/runtime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "httpclient/client.h"

namespace quorvanta::localmodel {
namespace {

// Adapts the platform's process to managedProcess, the only interface Runtime uses, so startWith
// can work with any starter that returns one.
class childProcess final : public managedProcess {
 public:
  explicit childProcess(std::unique_ptr<platform::ChildProcess> child) : child_(std::move(child)) {}
  base::Status Stop() override { return child_->Stop(); }
  base::Status Wait() override { return child_->Wait(); }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
};

// How long Close waits, after Stop has returned, for the worker to report the end of the process.
constexpr auto kShutdownWait = std::chrono::seconds(10);

}  // namespace

// waitMu guards done and waitErr, which the worker writes. closeErr needs no lock: it is written
// inside closeOnce and read only after call_once has returned. process is set before the worker
// starts and the pointer is not changed afterwards.
struct Runtime::State {
  std::unique_ptr<managedProcess> process;
  std::mutex waitMu;
  std::condition_variable doneCv;
  bool done = false;
  std::optional<base::Error> waitErr;
  std::once_flag closeOnce;
  base::Status closeErr;

  [[nodiscard]] bool Done() {
    std::lock_guard<std::mutex> lock(waitMu);
    return done;
  }
  std::optional<base::Error> processError() {
    std::lock_guard<std::mutex> lock(waitMu);
    return waitErr;
  }
};

base::Result<std::unique_ptr<managedProcess>> startProcess(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env, const std::string& workingDir,
    platform::ByteWriter* output) {
  platform::ProcessOptions options;
  options.Program = program;
  options.Args = args;
  options.Env = env;
  options.WorkingDir = workingDir;
  options.Output = output;
  QV_ASSIGN_OR_RETURN(std::unique_ptr<platform::ChildProcess> child,
                      platform::ChildProcess::Start(options));
  return std::unique_ptr<managedProcess>(std::make_unique<childProcess>(std::move(child)));
}

base::Result<int> freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return base::Error::Format("select loopback port: socket: {}", base::ErrnoText(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, and getsockname then reads the choice back into
  // addr.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if (bind(fd, sa, sizeof(addr)) != 0 || getsockname(fd, sa, &len) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    close(fd);
    return base::Error::Format("select loopback port: listen tcp4 127.0.0.1:0: {}",
                               base::ErrnoText(err));
  }
  // The socket has to be closed before the server can bind the same port.
  if (close(fd) != 0) {
    return base::Error::Format("release loopback port: {}", base::ErrnoText(errno));
  }
  return static_cast<int>(ntohs(addr.sin_port));
}

base::Result<std::string> randomAPIKey() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
    return base::Error::Format("create local server API key: {}",
                               ERR_error_string(ERR_get_error(), nullptr));
  }
  std::string key;
  key.reserve(64);
  // Two digits a byte, leading zero kept: 32 bytes always give 64 characters, and a byte of 10
  // becomes "0a".
  for (unsigned char b : bytes) {
    key += fmt::format("{:02x}", b);
  }
  return key;
}

Runtime::Runtime(std::unique_ptr<managedProcess> process) : state_(std::make_shared<State>()) {
  // Must come before the thread starts, since the worker reads process without a lock.
  state_->process = std::move(process);
  // The waiting worker: the only other thread. It keeps the state alive, so a runtime whose
  // server never ends can still be destroyed.
  std::thread([state = state_] {
    // Waits without holding waitMu; otherwise Done and Close would block for as long as the server
    // runs.
    base::Status waited = state->process->Wait();
    std::lock_guard<std::mutex> lock(state->waitMu);
    // The error is stored under the same lock as done, so a reader that sees done set also finds
    // the error.
    if (!waited.ok()) {
      state->waitErr = waited.error();
    }
    state->done = true;
    state->doneCv.notify_all();
  }).detach();
}

// Does nothing more after an explicit Close; otherwise it may block while the server shuts down,
// and the result is dropped.
Runtime::~Runtime() { (void)Close(); }

base::Status Runtime::Close() {
  // The first caller does the shutdown, others that arrive meanwhile wait for it, and later calls
  // return the stored result.
  std::call_once(state_->closeOnce, [this] {
    // Stopping a process that has ended by itself may fail with "process already finished"; that
    // is not reported as an error below.
    base::Status stopped = state_->process->Stop();
    std::unique_lock<std::mutex> lock(state_->waitMu);
    // wait_for gives up the lock while waiting, which lets the worker set done.
    if (!state_->doneCv.wait_for(lock, kShutdownWait, [this] { return state_->done; })) {
      state_->closeErr = base::Error("llama-server did not exit after shutdown");
    } else if (!stopped.ok() && stopped.error().Message() != "process already finished") {
      state_->closeErr = stopped;
    }
  });
  return state_->closeErr;
}

base::Status Runtime::waitForReady(const base::Context& ctx, const std::string& url,
                                   const std::string& key, std::chrono::milliseconds timeout,
                                   std::chrono::milliseconds interval) {
  // Ends with the caller's context or after the time-out, whichever comes first; ctx is kept at
  // hand to tell the two apart later.
  const base::Context startup = base::Context::WithTimeout(ctx, timeout);
  httpclient::Client http(std::chrono::seconds(2));
  const httpclient::Request health{url, false, {}, {"Authorization: Bearer " + key}, 65536};
  auto nextTick = base::Clock::now() + interval;
  for (;;) {
    auto response = http.Send(startup, health);
    // Any other outcome, a refused connection as much as an error status, only means not ready yet
    // and leads to another try.
    if (response.ok() && response->Status >= 200 && response->Status <= 299) {
      return base::Ok();
    }
    // Wait for the next tick, the end of the process or of the start-up context; a tick that
    // passed during a slow answer is taken at once.
    while (!startup.Done() && !state_->Done() && base::Clock::now() < nextTick) {
      // The end of the process does not wake the context, so the wait is cut into pieces of at
      // most 20 ms and state_ is looked at between them.
      startup.WaitUntil(std::min(nextTick, base::Clock::now() + std::chrono::milliseconds(20)));
    }
    // Looked at before the context, so that a server that died is reported as such even when the
    // time ran out too.
    if (state_->Done()) {
      if (auto err = state_->processError()) {
        return base::Error::Wrap(*err, "process exited before becoming ready: {}", *err);
      }
      return base::Error("process exited before becoming ready");
    }
    if (startup.Done()) {
      // The caller's context is still live, so it was the start-up time-out that ended the wait.
      if (!ctx.Done()) {
        return base::Error::Format("startup timed out after {}", base::FormatDuration(timeout));
      }
      return *startup.Err();
    }
    // Skips missed ticks instead of catching up. With an interval of 100 ms, a tick due at 100 and
    // an answer that ends at 350, the next try follows at once and nextTick moves to 400. The
    // interval must be positive for this loop to end.
    while (nextTick <= base::Clock::now()) {
      nextTick += interval;
    }
  }
}

base::Result<std::unique_ptr<Runtime>> Runtime::startWith(const base::Context& ctx,
                                                          const RuntimeConfig& config,
                                                          platform::ByteWriter* output,
                                                          const ProcessStarter& starter) {
  // Checked before a port is chosen or a process started, so a refused configuration leaves
  // nothing to undo.
  if (config.StartupTimeout.count() <= 0 || config.RequestTimeout.count() <= 0 ||
      config.NumCtx <= 0 || config.NumPredict <= 0 || config.FitTargetMiB <= 0 ||
      config.MaxInputCharacters <= 0) {
    return base::Error("invalid local model configuration");
  }
  QV_ASSIGN_OR_RETURN(int port, freeLoopbackPort());
  QV_ASSIGN_OR_RETURN(std::string key, randomAPIKey());
  const std::vector<std::string> args =
      BuildArguments(config.Layout, config.Profile, port, static_cast<int>(config.NumCtx),
                     static_cast<int>(config.FitTargetMiB));
  // The server gets the key through its environment; the health check and the client below must
  // use the same one.
  auto process = starter(config.Layout.ServerPath, args, {{kAPIKeyVariable, key}},
                         config.Layout.RuntimeDir, output);
  if (!process.ok()) {
    return base::Error::Wrap(process.error(), "start llama-server: {}", process.error());
  }
  // From here the Runtime owns the process, so every later return that drops it also stops the
  // server.
  std::unique_ptr<Runtime> runtime(new Runtime(std::move(process).value()));
  const std::string baseAddress = fmt::format("http://127.0.0.1:{}", port);
  auto ready = runtime->waitForReady(ctx, baseAddress + "/health", key, config.StartupTimeout,
                                     std::chrono::milliseconds(100));
  if (!ready.ok()) {
    // Closed here rather than left to the destructor, so that a shutdown error can join the
    // message.
    base::Status closed = runtime->Close();
    if (!closed.ok()) {
      return base::Error::Wrap(ready.error(), "llama-server is not ready: {} (shutdown error: {})",
                               ready.error(), closed.error());
    }
    return base::Error::Wrap(ready.error(), "llama-server is not ready: {}", ready.error());
  }
  // Set only after the server is ready, so a caller that receives a Runtime from here also has its
  // client.
  runtime->client_ =
      Client::newClient(baseAddress, key, config.NumCtx, config.NumPredict, config.Temperature,
                        config.MaxInputCharacters, config.RequestTimeout);
  runtime->client_->SetImageTextExtractor(config.ImageTextExtractor);
  runtime->client_->SetLanguageIdentifier(config.LanguageIdentifier);
  // An empty profile leaves the client's own setting untouched.
  if (!config.Profile.empty()) {
    runtime->client_->SetProfile(config.Profile);
  }
  return runtime;
}

base::Result<std::unique_ptr<Runtime>> Runtime::Start(const base::Context& ctx,
                                                      const RuntimeConfig& config,
                                                      platform::ByteWriter* output) {
  return startWith(ctx, config, output, startProcess);
}

}  // namespace quorvanta::localmodel
