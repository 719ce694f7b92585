/*
 * Checks the runtime against a real model server, against short commands run in its place and
 * against an in-process HTTP server that is unhealthy at first; a last test covers the instance
 * lock. The real-server tests look at the child from outside, through /proc, signals and waitpid,
 * so they need Linux. The other runtime tests swap the process through the starter argument of
 * startWith, so the code that waits for readiness and closes stays the one under test. Environment
 * variables, child processes and the subreaper setting belong to the whole test process, so these
 * tests share them.
 */
#include "localmodel/runtime.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/testing/writers.h"
#include "localmodel/instance_lock.h"

namespace quorvanta::localmodel {
namespace {

namespace fs = std::filesystem;

// Paths handed in by the build; a missing file is a failure, since set-up always provides it.
std::string Required(const char* path) {
  // This has to be EXPECT: a fatal ASSERT can't be used in a function that returns a value. The
  // path is returned even when the check has failed.
  EXPECT_TRUE(fs::exists(path)) << path << " is missing; run scripts/setup";
  return path;
}

using base::testing::CollectingWriter;

// Reads to the end of the stream, as /proc files report no useful size. NUL bytes between entries
// are kept, and a process that has already gone gives an empty string.
std::string ReadProcFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The kernel lists children under the thread that created them, so the lists of all threads are
// joined; reading only the main thread's would miss a server started from another one.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : fs::directory_iterator(tasks)) {
    std::ifstream in(task.path() / "children");
    pid_t child = 0;
    while (in >> child) {
      children.push_back(child);
    }
  }
  return children;
}

// The value of one variable in a process's environment.
std::string EnvironmentOf(pid_t pid, const std::string& name) {
  const std::string env = ReadProcFile(pid, "environ");
  std::stringstream s(env);
  std::string entry;
  // Entries in environ end with a NUL byte, not a newline, so a value that contains line breaks
  // stays in one piece.
  while (std::getline(s, entry, '\0')) {
    // The equals sign is part of the match, so a longer variable name that starts with the same
    // letters doesn't count.
    if (entry.rfind(name + "=", 0) == 0) {
      return entry.substr(name.size() + 1);
    }
  }
  return "";
}

// Signal 0 delivers nothing and only tests whether the pid exists. A child that has ended but was
// not waited for still exists, so true also means that it was reaped.
bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Reaps a child of the test process; false when it still runs after a generous wait.
bool ReapWithin(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    // WNOHANG keeps the call from blocking, so the time limit holds. waitpid works only for
    // children of this process, which includes orphans it has adopted.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Builds the settings for the real server and sets a variable that a server started later
// inherits, so it must run before the start.
RuntimeConfig TestConfig() {
  // One thread per server: the tests run beside many others, where spinning threads crawl.
  setenv("LLAMA_ARG_THREADS", "1", 1);  // NOLINT(concurrency-mt-unsafe)
  const std::string server = Required(QV_LLAMA_SERVER);
  RuntimeConfig config;
  config.Layout = {server, fs::path(server).parent_path().string(), Required(QV_TEST_MODEL)};
  config.Profile = "generic";
  config.NumCtx = 256;  // the test model's own context length
  config.NumPredict = 4;
  config.StartupTimeout = std::chrono::seconds(60);
  config.RequestTimeout = std::chrono::seconds(60);
  return config;
}

// Gives 60 times 45 characters, 2700 in all, which is meant to exceed the 256-token context of the
// test model.
std::string LongText() {
  std::string text;
  for (int i = 0; i < 60; ++i) {
    text += "The quick brown fox jumps over the lazy dog. ";
  }
  return text;
}

TEST(RuntimeTest, RealServerAnswersAndKeepsItsKeyPrivate) {
  const base::Context ctx = base::Context::Background();
  CollectingWriter log;
  auto runtime = Runtime::Start(ctx, TestConfig(), &log);
  ASSERT_TRUE(runtime.ok()) << runtime.error().Message();
  Client* client = (*runtime)->Client();
  ASSERT_NE(client, nullptr);

  // Exactly one child is expected, and that is how the server is found. Another child still alive
  // in this process would break the test here.
  const std::vector<pid_t> children = ChildrenOf(getpid());
  ASSERT_EQ(children.size(), 1u);
  const pid_t server = children.front();
  const std::string key = EnvironmentOf(server, kAPIKeyVariable);
  // Fatal on purpose: an empty key would be found in every string, and the searches below would
  // then report nonsense.
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit names in /proc are processes. The search covers the whole system, so a
    // helper process carrying the key in its arguments would be noticed too.
    if (name.find_first_not_of("0123456789") == std::string::npos) {
      EXPECT_EQ(ReadProcFile(std::stoi(name), "cmdline").find(key), std::string::npos) << name;
    }
  }
  const std::string cmdline = ReadProcFile(server, "cmdline");
  // The length is given because the text holds a NUL between option and value: 7 + 1 + 11 = 19.
  // Without it the string would end after the option.
  EXPECT_NE(cmdline.find(std::string("--alias\0local-model", 19)), std::string::npos);

  auto chat = client->Complete(ctx, "Hello");
  ASSERT_TRUE(chat.ok()) << chat.error().Message();
  EXPECT_FALSE(chat->empty());

  // Exact token count once the text is past the byte pre-check.
  auto fit = client->requestFits(ctx, {"Hello", "en", "de"});
  ASSERT_TRUE(fit.ok()) << fit.error().Message();
  EXPECT_GT(fit->Tokens, 0);
  auto tooLong = client->requestFits(ctx, {LongText(), "en", "de"});
  ASSERT_TRUE(tooLong.ok()) << tooLong.error().Message();
  EXPECT_FALSE(tooLong->Fits);
  EXPECT_GT(tooLong->Tokens, 256);

  // One request over the context, then the same text through the splitter.
  auto overflow = client->translateOnce(ctx, {LongText(), "en", "de"});
  ASSERT_FALSE(overflow.ok());
  const auto* details = overflow.error().As<ContextOverflowError>();
  ASSERT_NE(details, nullptr) << overflow.error().Message();
  // The count made before sending and the one reported with the refused request must agree, since
  // both describe the same text and language pair.
  EXPECT_EQ(details->RequestedTokens, tooLong->Tokens);
  EXPECT_EQ(details->AvailableTokens, 256);
  auto translated = client->Translate(ctx, {LongText(), "en", "de"});
  ASSERT_TRUE(translated.ok()) << translated.error().Message();
  EXPECT_FALSE(translated->Text.empty());

  // The profile belongs to the client, so it can change between requests while the same server
  // keeps running.
  client->SetProfile("translategemma-raw");
  auto raw = client->Complete(ctx, "Hello");
  ASSERT_TRUE(raw.ok()) << raw.error().Message();
  auto rawFit = client->requestFits(ctx, {std::string(200, 'a'), "en", "de"});
  ASSERT_TRUE(rawFit.ok());
  EXPECT_GT(rawFit->Tokens, 0);

  // The key is required.
  const std::string port = cmdline.substr(cmdline.find(std::string("--port\0", 7)) + 7);
  // The port string still holds the rest of the command line; c_str() cuts it at the first NUL,
  // which leaves just the digits for the address.
  auto stranger = Client::newClient("http://127.0.0.1:" + std::string(port.c_str()), "wrong", 256,
                                    4, 0, 1000, std::chrono::seconds(10));
  stranger->SetProfile("generic");
  auto refused = stranger->Complete(ctx, "Hello");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "the local model returned HTTP 401: Invalid API Key");

  EXPECT_TRUE((*runtime)->Close().ok());
  EXPECT_TRUE((*runtime)->Close().ok());
  // Since a zombie would still answer signal 0, this shows that Close has both ended the server
  // and collected its exit status.
  EXPECT_TRUE(Gone(server));
  EXPECT_FALSE(log.Text().empty());
  EXPECT_EQ(log.Text().find(key), std::string::npos);
}

TEST(RuntimeTest, ServerEndsWhenTheProgramIsKilledAndTheLockRefusesASecondCopy) {
  // Makes this process adopt orphaned descendants. When the host is killed, its server becomes a
  // child of the test and can be awaited; without this, waitpid would refuse the pid. It must be
  // set before the kill.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::string tmpl = (fs::temp_directory_path() / "qv-host-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs the string's own writable
  // buffer.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string folder = tmpl;
  const RuntimeConfig config = TestConfig();
  // Returns null after a failed start, so callers assert on the pointer before they use it. The
  // writer must outlive the host.
  auto startHost = [&](CollectingWriter* out) {
    platform::ProcessOptions options;
    options.Program = Required(QV_LOCALMODEL_HOST);
    options.Args = {folder, config.Layout.ServerPath, config.Layout.ModelPath};
    options.Output = out;
    auto host = platform::ChildProcess::Start(options);
    EXPECT_TRUE(host.ok()) << host.error().Message();
    return host.ok() ? std::move(host).value() : nullptr;
  };
  CollectingWriter firstOut;
  auto first = startHost(&firstOut);
  ASSERT_NE(first, nullptr);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Output may arrive in pieces, so the loop waits for the newline that ends the message. After a
  // timeout it falls through, and the check below shows what did arrive.
  while (firstOut.Text().find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string line = firstOut.Text();
  ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
  // For "ready 4711\n" the text from position 6 is "4711\n", and stoi stops at the newline. If the
  // host had several children, this would take the first pid listed.
  const pid_t server = std::stoi(line.substr(6));

  CollectingWriter secondOut;
  // The first host is still alive and holds the lock on the folder, so this one must print the
  // error and exit with status 1, which Wait reports as an error.
  auto second = startHost(&secondOut);
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->Wait().ok());
  EXPECT_EQ(secondOut.Text(),
            "error the portable version of Quorvanta is already running from this directory\n");

  // SIGKILL can't be caught, so no destructor and no Close runs in the host. The server has to end
  // without its help.
  ASSERT_EQ(kill(first->Pid(), SIGKILL), 0);
  EXPECT_EQ(first->Wait().error().Message(), "signal: killed");
  EXPECT_TRUE(ReapWithin(server, std::chrono::seconds(20)));
  fs::remove_all(folder);
}

// A process that records how the runtime treated it.
class TrackedProcess final : public managedProcess {
 public:
  // The flag is only borrowed and must outlive the process. The test reads it after the runtime
  // has failed and dropped its process.
  TrackedProcess(std::unique_ptr<managedProcess> inner, std::atomic<bool>* stopped)
      : inner_(std::move(inner)), stopped_(stopped) {}
  base::Status Stop() override {
    *stopped_ = true;
    return inner_->Stop();
  }
  base::Status Wait() override { return inner_->Wait(); }

 private:
  std::unique_ptr<managedProcess> inner_;
  std::atomic<bool>* stopped_;
};

// Each row runs another command where the server would run, still through the normal startProcess,
// so exit statuses and start errors are real. The expected texts are compared whole.
TEST(RuntimeTest, StartFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> command;  // run in place of the server; empty: not started
    std::chrono::milliseconds startupTimeout;
    bool cancel;
    std::string error;
  };
  const Case cases[] = {
      {"exits while loading",
       {"/bin/sh", "-c", "exit 1"},
       std::chrono::seconds(30),
       false,
       "llama-server is not ready: process exited before becoming ready: exit status 1"},
      {"never healthy",
       {"/bin/sleep", "60"},
       std::chrono::seconds(1),
       false,
       "llama-server is not ready: startup timed out after 1s"},
      {"cancelled",
       {"/bin/sleep", "60"},
       std::chrono::seconds(30),
       true,
       "llama-server is not ready: context canceled"},
      {"program missing",
       {"/nonexistent/llama-server"},
       std::chrono::seconds(30),
       false,
       "start llama-server: fork/exec /nonexistent/llama-server: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stopped{false};
    // Ignores the program and arguments the runtime passes and uses those of the row, but hands on
    // the environment, folder and writer.
    ProcessStarter starter =
        [&](const std::string&, const std::vector<std::string>&,
            const std::vector<std::pair<std::string, std::string>>& env, const std::string& dir,
            platform::ByteWriter* out) -> base::Result<std::unique_ptr<managedProcess>> {
      // The first element is the program and the rest are its arguments: "/bin/sh" gets "-c" and
      // "exit 1".
      const std::vector<std::string> args(c.command.begin() + 1, c.command.end());
      // A failed start returns here, before the tracking wrapper exists, so the flag stays false
      // for a missing program.
      QV_ASSIGN_OR_RETURN(auto process, startProcess(c.command.front(), args, env, dir, out));
      return std::unique_ptr<managedProcess>(
          std::make_unique<TrackedProcess>(std::move(process), &stopped));
    };
    RuntimeConfig config = TestConfig();
    config.StartupTimeout = c.startupTimeout;
    const base::Context ctx = base::Context::WithCancel(base::Context::Background());
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&] {
        // The delay lets the start get as far as waiting. The sleep command never answers a health
        // check, so only the cancellation can end the wait well before its 30 seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ctx.Cancel();
      });
    }
    auto runtime = Runtime::startWith(ctx, config, nullptr, starter);
    // The join comes before the assertions, because a fatal one leaves the function, and
    // destroying a thread that is still joinable ends the whole program. It also keeps ctx alive
    // while the thread uses it.
    if (canceller.joinable()) {
      canceller.join();
    }
    ASSERT_FALSE(runtime.ok());
    EXPECT_EQ(runtime.error().Message(), c.error);
    EXPECT_EQ(runtime.error().Is(base::kCancelled), c.cancel);
    // Stop is expected in each case where a process was started, even if that process had already
    // exited by itself.
    EXPECT_EQ(stopped.load(), c.name != "program missing");
  }
  RuntimeConfig invalid = TestConfig();
  // A prediction limit of zero is refused as a configuration error, whose text carries no start or
  // readiness prefix.
  invalid.NumPredict = 0;
  auto runtime = Runtime::Start(base::Context::Background(), invalid, nullptr);
  ASSERT_FALSE(runtime.ok());
  EXPECT_EQ(runtime.error().Message(), "invalid local model configuration");
}

// A server that is not ready for its first three health checks, in place of a real process.
class LoadingServer {
 public:
  // Behaves like a child that runs until it is stopped: Wait blocks until Stop has been called.
  // Stops are counted, not just flagged, so that a repeated one would show.
  struct Process final : managedProcess {
    explicit Process(LoadingServer* s) : server(s) {}
    base::Status Stop() override {
      std::lock_guard<std::mutex> lock(server->mu_);
      ++server->stops_;
      server->ended_.notify_all();
      return base::Ok();
    }
    base::Status Wait() override {
      std::unique_lock<std::mutex> lock(server->mu_);
      // The condition is tested under the lock before waiting, so a Stop that came before Wait
      // isn't missed.
      server->ended_.wait(lock, [this] { return server->stops_ > 0; });
      return base::Ok();
    }
    LoadingServer* server;
  };

  // The starter keeps a pointer to this object, which must therefore outlive the runtime. It
  // serves for one start, since it sets up the one HTTP server and thread.
  ProcessStarter Starter() {
    return [this](const std::string&, const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env, const std::string&,
                  platform::ByteWriter*) -> base::Result<std::unique_ptr<managedProcess>> {
      args_ = args;
      env_ = env;
      const auto port = std::find(args.begin(), args.end(), "--port");
      EXPECT_NE(port, args.end());
      // The handler is registered before listening begins. It runs on the HTTP server's threads,
      // so the list of seen headers is guarded by the mutex.
      http_.Get("/health", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        auth_.push_back(req.get_header_value("Authorization"));
        // The request has been added already, so sizes 1, 2 and 3 give 503 and the fourth gives
        // 200.
        res.status = auth_.size() <= 3 ? 503 : 200;
      });
      // Binding happens here, so the port is taken before the starter returns; the listening call
      // blocks and needs its own thread.
      EXPECT_TRUE(http_.bind_to_port("127.0.0.1", std::stoi(*(port + 1))));
      thread_ = std::thread([this] { http_.listen_after_bind(); });
      return std::unique_ptr<managedProcess>(std::make_unique<Process>(this));
    };
  }
  ~LoadingServer() {
    // Stopping makes the listening call return, so the join can finish. The thread isn't joinable
    // if the starter never ran.
    http_.stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  std::mutex mu_;
  std::condition_variable ended_;
  int stops_ = 0;
  std::vector<std::string> auth_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
  httplib::Server http_;
  std::thread thread_;
};

TEST(RuntimeTest, ReadyAtTheFirstHealthyAnswerAndClosesOnce) {
  // Declared before the runtime, so it is destroyed after it, while the runtime's process still
  // points to it.
  LoadingServer server;
  RuntimeConfig config;
  config.Layout = {"/opt/q/runtime/llama/llama-server", "/opt/q/runtime/llama", "/opt/q/m.gguf"};
  config.Profile = "translategemma-raw";
  auto runtime = Runtime::startWith(base::Context::Background(), config, nullptr, server.Starter());
  ASSERT_TRUE(runtime.ok()) << runtime.error().Message();
  ASSERT_EQ(server.env_.size(), 1u);
  EXPECT_EQ(server.env_[0].first, "LLAMA_API_KEY");
  const std::string key = server.env_[0].second;
  EXPECT_EQ(std::find(server.args_.begin(), server.args_.end(), key), server.args_.end());
  {
    std::lock_guard<std::mutex> lock(server.mu_);
    // Three refusals and one success make four requests, each with the key. A fifth would mean
    // that polling went on after the healthy answer.
    EXPECT_EQ(server.auth_, std::vector<std::string>(4, "Bearer " + key));
  }
  EXPECT_EQ((*runtime)->Client()->Profile(), "translategemma-raw");
  EXPECT_TRUE((*runtime)->Close().ok());
  EXPECT_TRUE((*runtime)->Close().ok());
  // Declared after the runtime and so released before the runtime is destroyed, whose process
  // takes the same mutex in Stop and Wait.
  std::lock_guard<std::mutex> lock(server.mu_);
  EXPECT_EQ(server.stops_, 1);
}

TEST(InstanceLockTest, OneHolderPerFolder) {
  std::string tmpl = (fs::temp_directory_path() / "qv-lockdir-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)

  // Names depend on the folder, not on its spelling: a trailing slash or dot segments change
  // nothing, but letter case does. These folders need not exist.
  EXPECT_EQ(instanceLockName("/opt/Quorvanta"), instanceLockName("/opt/Quorvanta/"));
  EXPECT_EQ(instanceLockName("/opt/Quorvanta"), instanceLockName("/opt/./x/../Quorvanta"));
  EXPECT_NE(instanceLockName("/opt/Quorvanta"), instanceLockName("/opt/quorvanta"));
  EXPECT_EQ(instanceLockName("/opt/Quorvanta").size(),
            std::string("QuorvantaPortable-").size() + 32);

  auto first = InstanceLock::AcquireInstanceLock(dir + "/app");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The lock is refused within one process too, and the added slash shows that acquiring uses the
  // same normalised name.
  auto second = InstanceLock::AcquireInstanceLock(dir + "/app/");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(),
            "the portable version of Quorvanta is already running from this directory");
  auto other = InstanceLock::AcquireInstanceLock(dir + "/App");
  EXPECT_TRUE(other.ok());
  EXPECT_TRUE((*first)->Close().ok());
  // Closing twice reports success both times, and the folder can be locked again afterwards.
  EXPECT_TRUE((*first)->Close().ok());
  EXPECT_TRUE(InstanceLock::AcquireInstanceLock(dir + "/app").ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvanta::localmodel
