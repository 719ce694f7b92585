// The local provider's own cost per request (request building, JSON, HTTP on loopback) next to
// the time the real llama-server spends on the same request, with the small test model.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "httpclient/client.h"
#include "localmodel/client.h"
#include "localmodel/layout.h"
#include "localmodel/runtime.h"

namespace quorvanta::localmodel {
namespace {

// The server gets this key in its environment and the requests send it as a bearer token, so both
// sides must use the same constant.
constexpr const char* kKey = "benchmark-key";

httpclient::Request health(const std::string& base) {
  return {base + "/health", false, {}, {std::string("Authorization: Bearer ") + kKey}, 65536};
}

// Owns the server process and holds its base URL. ready stays false when no port is found, the
// process does not start or /health never answers 200, so callers check it before sending
// anything.
struct Server {
  std::unique_ptr<managedProcess> process;
  std::string base;
  bool ready = false;
};

// One server for the whole run, started on first use.
Server& SharedServer() {
  // A function-local static is initialised once, so a failed start is not tried again: later
  // benchmarks get the same server with ready false and skip at once.
  static Server server = [] {
    Server s;
    // Has to come before startProcess, since a change made here afterwards cannot reach a process
    // that is already running. The last argument replaces a value set by the caller.
    setenv("LLAMA_ARG_THREADS", "1", 1);  // NOLINT(concurrency-mt-unsafe)
    const std::string program = QV_LLAMA_SERVER;
    auto port = freeLoopbackPort();
    if (!port.ok()) {
      return s;
    }
    const Layout layout{program, std::filesystem::path(program).parent_path().string(),
                        QV_TEST_MODEL};
    auto process = startProcess(program, BuildArguments(layout, "generic", *port, 256, 1024),
                                {{kAPIKeyVariable, kKey}}, layout.RuntimeDir, nullptr);
    if (!process.ok()) {
      return s;
    }
    s.process = std::move(process).value();
    s.base = "http://127.0.0.1:" + std::to_string(*port);
    httpclient::Client http(std::chrono::seconds(2));
    // Polls until the first 200; a failed request or another status counts as not ready yet. The
    // pauses alone add up to 600 * 100 ms = 60 s before it gives up, and requests that run into
    // the 2 s timeout lengthen that.
    for (int i = 0; i < 600 && !s.ready; ++i) {
      auto r = http.Send(base::Context::Background(), health(s.base));
      s.ready = r.ok() && r->Status == 200;
      if (!s.ready) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return s;
  }();
  return server;
}

// One token at temperature 0 keeps generation short and repeatable, and without streaming the
// answer arrives as one JSON document that can be parsed whole.
std::string ChatBody(const std::string& prompt) {
  const base::Json body = {
      {"model", "local-model"},
      {"messages", base::Json::array({{{"role", "user"}, {"content", prompt}}})},
      {"stream", false},
      {"max_tokens", 1},
      {"temperature", 0}};
  return base::Write(body);
}

// Request building and answer parsing alone.
void BM_RequestJSON(benchmark::State& state) {
  // The prompt and the canned answer are made before the loop, so only ChatBody and
  // ParseChatResponse are timed.
  const std::string prompt = buildGenericPrompt({std::string(400, 'a'), "en", "de"});
  const std::string answer =
      R"({"choices":[{"finish_reason":"length","index":0,"message":{"role":"assistant","content":"Guten Tag"}}],"usage":{"prompt_tokens":210}})";
  for ([[maybe_unused]] auto _ : state) {
    std::string body = ChatBody(prompt);
    auto parsed = ParseChatResponse(200, answer);
    benchmark::DoNotOptimize(body);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_RequestJSON);

// One HTTP exchange on loopback with no model work.
void BM_HealthRoundTrip(benchmark::State& state) {
  // Called before the loop so that starting the server and loading the model stay out of the
  // measured time.
  Server& server = SharedServer();
  if (!server.ready) {
    state.SkipWithError("llama-server did not start; run scripts/setup");
    return;
  }
  httpclient::Client http(std::chrono::seconds(10));
  for ([[maybe_unused]] auto _ : state) {
    auto r = http.Send(base::Context::Background(), health(server.base));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HealthRoundTrip)->Unit(benchmark::kMicrosecond);

// A whole chat completion; "server_us" is the server's own prompt and generation time and
// "overhead_us" everything else (request building, JSON, HTTP, parsing).
void BM_ChatCompletion(benchmark::State& state) {
  Server& server = SharedServer();
  if (!server.ready) {
    state.SkipWithError("llama-server did not start; run scripts/setup");
    return;
  }
  httpclient::Client http(std::chrono::seconds(60));
  const std::string prompt = buildGenericPrompt({"Hello, how are you today?", "en", "de"});
  double serverMs = 0;
  double wallMs = 0;
  for ([[maybe_unused]] auto _ : state) {
    // A clock of its own, because the overhead is a difference: wallMs has to cover the same
    // iterations as the server's reported times.
    const auto start = std::chrono::steady_clock::now();
    const std::string body = ChatBody(prompt);
    auto r =
        http.Send(base::Context::Background(),
                  {server.base + "/v1/chat/completions",
                   true,
                   body,
                   {std::string("Authorization: Bearer ") + kKey, "Content-Type: application/json"},
                   maxResponseBytes});
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    auto parsed = ParseChatResponse(r->Status, r->Body);
    benchmark::DoNotOptimize(parsed);
    wallMs +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The body is parsed a second time only to read the timings. This falls after the wallMs span
    // and outside the benchmark's clock, so it counts in neither.
    state.PauseTiming();
    auto doc = base::Parse(r->Body);
    // Without "timings" nothing is added to serverMs, and the whole exchange then shows up as
    // overhead.
    if (doc.ok() && doc->contains("timings")) {
      const auto& t = (*doc)["timings"];
      serverMs += t.value("prompt_ms", 0.0) + t.value("predicted_ms", 0.0);
    }
    state.ResumeTiming();
  }
  // Both sums are milliseconds over all iterations, turned into microseconds per request. With 10
  // iterations, wallMs 520 and serverMs 500, server_us is 50000 and overhead_us is 2000.
  const double n = static_cast<double>(state.iterations());
  state.counters["server_us"] = benchmark::Counter(serverMs * 1000 / n);
  state.counters["overhead_us"] = benchmark::Counter((wallMs - serverMs) * 1000 / n);
}
BENCHMARK(BM_ChatCompletion)->Unit(benchmark::kMillisecond);

// The same through the client (its lock and error classification included).
void BM_ClientComplete(benchmark::State& state) {
  Server& server = SharedServer();
  if (!server.ready) {
    state.SkipWithError("llama-server did not start; run scripts/setup");
    return;
  }
  auto client = Client::newClient(server.base, kKey, 256, 1, 0, 131072, std::chrono::seconds(60));
  // The same profile name as in the server's start arguments, and the prompt is that of
  // BM_ChatCompletion, so the two results can be set side by side.
  client->SetProfile("generic");
  const std::string prompt = buildGenericPrompt({"Hello, how are you today?", "en", "de"});
  for ([[maybe_unused]] auto _ : state) {
    auto r = client->Complete(base::Context::Background(), prompt);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ClientComplete)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvanta::localmodel
