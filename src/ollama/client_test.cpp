#include "ollama/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "ollama/testing/fake_ollama.h"
#include "translation/image.h"
#include "translation/request.h"
#include "translation/structured.h"

namespace quorvanta::ollama {
namespace {

using translation::ImageTranslateRequest;
using translation::TranslateRequest;

// A 1×2 grey PNG.
constexpr std::string_view kPNG64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAACCAAAAAC86un7AAAAAElEQVQ1rwYeAAAAAElFTkSuQmCC";

using testing::FakeOllama;
using testing::SeenRequest;

FakeOllama::Handler Reply(int status, std::string body) {
  return [status, body = std::move(body)](const httplib::Request&, httplib::Response& res, size_t) {
    res.status = status;
    res.set_content(body, "application/json");
  };
}

std::string ResponseJSON(std::string_view text) {
  return base::Write(base::Json{{"response", std::string(text)}, {"done", true}});
}

config::OllamaConfig ConfigFor(const std::string& baseURL) {
  config::OllamaConfig c;
  c.BaseURL = baseURL;
  c.Model = "m";
  return c;
}

std::unique_ptr<Client> NewClient(const config::OllamaConfig& c, int64_t maxInput = 131072) {
  auto client = Client::New(c, maxInput);
  if (!client.ok()) {
    ADD_FAILURE() << client.error().Message();
    return nullptr;
  }
  return std::move(client).value();
}

// A port on 127.0.0.1 that is bound but not listening: connections to it are refused.
class RefusedPort {
 public:
  RefusedPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  ~RefusedPort() { close(fd_); }
  [[nodiscard]] int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

std::string UpperASCII(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  return out;
}

std::string Repeat(std::string_view text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

// The prompt of a request body the client sent.
std::string PromptOf(const std::string& body) {
  auto parsed = base::Parse(body);
  return parsed.ok() ? parsed->value("prompt", "") : "";
}

TEST(OllamaClientTest, ConstructionChecksTheAddress) {
  struct Case {
    std::string baseURL;
    std::string endpoint;  // empty: refused with "invalid Ollama address"
  };
  const Case cases[] = {
      {"http://127.0.0.1:11434", "http://127.0.0.1:11434/api/generate"},
      {"http://127.0.0.1:11434///", "http://127.0.0.1:11434/api/generate"},
      {" HTTP://Localhost:11434/ollama/ ", "http://Localhost:11434/ollama/api/generate"},
      {"https://[::1]:8443", "https://[::1]:8443/api/generate"},
      {"http://alice:s3cret@ollama.lan:11434", "http://xxxxx@ollama.lan:11434/api/generate"},
      {"", ""},
      {"127.0.0.1:11434", ""},
      {"localhost:11434", ""},
      {"ftp://127.0.0.1:11434", ""},
      {"http://127.0.0.1:11434?x=1", ""},
      {"http://127.0.0.1:11434/#top", ""},
      {"http://", ""},
      {"http:///api", ""},
      {"http:/127.0.0.1", ""},
      {"http://alice smith@127.0.0.1:11434", ""},
      {"http://127.0.0.1:11434/my models", "http://127.0.0.1:11434/my%20models/api/generate"},
      {"http://127.0.0.1:65535", "http://127.0.0.1:65535/api/generate"},
      {"http://127.0.0.1:99999", ""},
      {"http://a|b:1", ""},
      {"http://host/a\tb", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baseURL);
    // The settings check accepts exactly the addresses the client accepts.
    config::Config settings = config::Default();
    settings.Ollama.BaseURL = c.baseURL;
    const base::Status saved = config::Validate(settings);
    EXPECT_EQ(saved.ok(), !c.endpoint.empty()) << (saved.ok() ? "" : saved.error().Message());
    auto client = Client::New(ConfigFor(c.baseURL), 131072);
    if (c.endpoint.empty()) {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error().Message(), "invalid Ollama address");
      continue;
    }
    ASSERT_TRUE(client.ok()) << client.error().Message();
    EXPECT_EQ((*client)->Endpoint(), c.endpoint);
    EXPECT_EQ((*client)->ProviderName(), "ollama");
    EXPECT_TRUE((*client)->ImageCapability().Supported);
  }
}

TEST(OllamaClientTest, InputBudgetAndFitTest) {
  struct BudgetCase {
    int numCtx;
    int numPredict;
    int64_t budget;
  };
  for (const BudgetCase& c : {BudgetCase{2048, 1024, 896}, BudgetCase{64, 32, 16},
                              BudgetCase{64, 1000, 16}, BudgetCase{100000, 1, 93749}}) {
    config::OllamaConfig cfg = ConfigFor("http://127.0.0.1:11434");
    cfg.NumCtx = c.numCtx;
    cfg.NumPredict = c.numPredict;
    auto client = NewClient(cfg);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->inputTokenBudget(), c.budget) << c.numCtx << "/" << c.numPredict;
    const translation::CompletionTokenBudget offered = client->CompletionBudget();
    EXPECT_EQ(offered.InputTokens, c.budget);
    EXPECT_EQ(offered.OutputTokens, c.numPredict);
    EXPECT_EQ(offered.RequestOverhead, ollamaRequestTokenOverhead);
  }

  auto client = NewClient(ConfigFor("http://127.0.0.1:11434"));
  ASSERT_NE(client, nullptr);
  struct FitCase {
    std::string text;
    bool fits;
    int64_t tokens;
  };
  const FitCase fits[] = {
      {"", true, 258},
      {std::string(638, 'a'), true, 896},  // 640 bytes as a JSON string
      {std::string(639, 'a'), false, 897},
      {std::string(106, '<') + "ab", true, 896},  // each < is written as \u003c
      {std::string(106, '&') + "abc", false, 897},
      {std::string(319, '"'), true, 896},  // each quote is escaped
      // Each invalid byte is written as \ufffd; "ü" takes its two UTF-8 bytes.
      {std::string(106, '\xff') + "\u00fc", true, 896},
      {Repeat("\u2028", 106) + "\u00fc"
                               "a",
       false, 897},  // each U+2028 is written as \u2028
  };
  for (const FitCase& c : fits) {
    const translation::RequestFit fit = client->requestFits({c.text, "en", "de"});
    EXPECT_EQ(fit.Fits, c.fits) << c.text;
    EXPECT_EQ(fit.Tokens, c.tokens) << c.text;
  }
}

TEST(OllamaClientTest, RequestBodies) {
  const std::string png = std::string(kPNG64);
  struct Case {
    std::string name;
    std::function<void(config::OllamaConfig&)> configure;
    std::function<bool(Client&)> call;  // true when the call succeeded
    std::string body;
  };
  const std::string imagePrompt = *translation::BuildImagePrompt("auto", "de");
  const Case cases[] = {
      {"text with keep-alive",
       [](config::OllamaConfig& c) {
         c.Model = "llama3:8b";
         c.KeepAlive = "5m";
         c.Temperature = 0.25;
         c.NumCtx = 4096;
         c.NumPredict = 512;
       },
       [](Client& client) {
         return client.Translate(base::Context::Background(), {"Hallo", "de", "en"}).ok();
       },
       R"({"model":"llama3:8b","prompt":)" +
           base::Write(base::Json(*translation::BuildPrompt("Hallo", "de", "en"))) +
           R"(,"stream":false,"keep_alive":"5m",)"
           R"("options":{"temperature":0.25,"num_ctx":4096,"num_predict":512}})"},
      {"raw prompt without keep-alive", [](config::OllamaConfig& c) { c.KeepAlive = ""; },
       [](Client& client) {
         return client.Complete(base::Context::Background(), " Say <hi> & \"bye\"\n").ok();
       },
       R"({"model":"m","prompt":" Say \u003chi\u003e \u0026 \"bye\"\n","stream":false,)"
       R"("options":{"temperature":0,"num_ctx":2048,"num_predict":1024}})"},
      {"picture", [](config::OllamaConfig&) {},
       [&png](Client& client) {
         ImageTranslateRequest request;
         request.DataBase64 = png.substr(0, 40) + "\r\n" + png.substr(40) + "\n";
         request.MediaType = "image/png";
         request.Source = "auto";
         request.Target = "de";
         return client.TranslateImage(base::Context::Background(), request).ok();
       },
       R"({"model":"m","prompt":)" + base::Write(base::Json(imagePrompt)) + R"(,"images":[")" +
           png +
           R"("],"stream":false,"keep_alive":"10m",)"
           R"("options":{"temperature":0,"num_ctx":2048,"num_predict":1024}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOllama fake(Reply(200, ResponseJSON("ok")));
    config::OllamaConfig cfg = ConfigFor(fake.BaseURL());
    c.configure(cfg);
    auto client = NewClient(cfg);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(c.call(*client));
    const std::vector<SeenRequest> seen = fake.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Body, c.body);
    EXPECT_EQ(seen[0].ContentType, "application/json");
    EXPECT_EQ(seen[0].Authorization, "");
    EXPECT_FALSE(seen[0].HasAccept);
    EXPECT_FALSE(seen[0].HasExpect);
  }
}

TEST(OllamaClientTest, AnswersAndHTTPErrors) {
  enum Call { kText, kComplete, kPicture };
  struct Case {
    Call call;
    int status;
    std::string body;
    std::string text;   // expected result when error is empty
    std::string error;  // expected message (a prefix when it ends with ": ")
  };
  const std::string vision = R"({"error":"model \"m\" Does Not Support Image input"})";
  const std::string limit(maxResponseBytes - 15, 'a');
  const Case cases[] = {
      {kText, 200, ResponseJSON("  Translation: Hallo Welt \r\n"), "Hallo Welt", ""},
      {kText, 200, R"({"Response":"Hi","context":[1,2],"done":true})", "Hi", ""},
      {kText, 200, R"({"response":"","error":" boom "})", "", " boom "},
      {kText, 200, R"({"response":"   "})", "", "Ollama returned an empty translation"},
      {kPicture, 200, R"({"response":"   "})", "", ""},
      {kPicture, 200, ResponseJSON("  EXIT \n"), "EXIT", ""},
      {kText, 200, "oops", "", "Ollama returned invalid JSON: "},
      {kText, 200, R"({"response":7})", "", "Ollama returned invalid JSON: "},
      {kText, 200, R"({"response":"a"} {})", "", "Ollama returned invalid JSON: "},
      {kComplete, 200, R"({"response":")" + limit + R"("})", limit, ""},
      {kComplete, 200, R"({"response":")" + limit + R"(a"})", "", "Ollama returned invalid JSON: "},
      {kText, 500, R"({"error":"  model crashed \n"})", "",
       "Ollama returned HTTP 500: model crashed"},
      {kText, 404, "{}", "", "Ollama returned HTTP 404: Not Found"},
      {kText, 305, "null", "", "Ollama returned HTTP 305: Use Proxy"},
      {kText, 503, R"({"response":" busy "})", "", "Ollama returned HTTP 503: busy"},
      {kText, 502, "<html>bad gateway</html>", "",
       "Ollama returned HTTP 502 and an invalid response"},
      {kText, 500, vision, "",
       R"(Ollama returned HTTP 500: model "m" Does Not Support Image input)"},
      {kPicture, 500, vision, "",
       R"(the configured Ollama model "m" does not support image input: Ollama returned HTTP 500: )"
       R"(model "m" Does Not Support Image input)"},
      {kPicture, 200, R"({"error":"Image input is NOT supported"})", "",
       R"(the configured Ollama model "m" does not support image input: Image input is NOT supported)"},
      {kPicture, 200, R"({"error":"Model does not support İMAGES"})", "",
       R"(the configured Ollama model "m" does not support image input: Model does not support İMAGES)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    FakeOllama fake(Reply(c.status, c.body));
    auto client = NewClient(ConfigFor(fake.BaseURL()));
    ASSERT_NE(client, nullptr);
    const base::Context ctx = base::Context::Background();
    base::Result<std::string> got = base::Error("not called");
    if (c.call == kText) {
      auto result = client->Translate(ctx, {"Hello world", "en", "de"});
      got = result.ok() ? base::Result<std::string>(result->Text) : result.error();
    } else if (c.call == kComplete) {
      got = client->Complete(ctx, "prompt");
    } else {
      ImageTranslateRequest request{std::string(kPNG64), "image/png", "auto", "en", "", ""};
      auto result = client->TranslateImage(ctx, request);
      got = result.ok() ? base::Result<std::string>(result->Text) : result.error();
    }
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.text);
      continue;
    }
    ASSERT_FALSE(got.ok());
    const std::string& message = got.error().Message();
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.error) && message.size() > c.error.size()) << message;
    } else {
      EXPECT_EQ(message, c.error);
    }
  }
}

TEST(OllamaClientTest, RequestChecksSendNothing) {
  FakeOllama fake(Reply(200, ResponseJSON("ok")));
  auto client = NewClient(ConfigFor(fake.BaseURL()), 10);
  ASSERT_NE(client, nullptr);
  const base::Context ctx = base::Context::Background();

  for (const TranslateRequest& request :
       {TranslateRequest{"  ", "en", "de"}, TranslateRequest{"eleven runes", "en", "de"},
        TranslateRequest{"Hello", "en", "auto"}}) {
    auto result = client->Translate(ctx, request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(),
              translation::ValidateRequest(request, 10).error().Message());
  }
  auto blank = client->Complete(ctx, " \n\t");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "model prompt is empty");

  const ImageTranslateRequest gif{"R0lGODlhAQABAAAAACw=", "image/gif", "auto", "en", "", ""};
  auto picture = client->TranslateImage(ctx, gif);
  ASSERT_FALSE(picture.ok());
  EXPECT_EQ(picture.error().Message(), translation::ValidateImageRequest(gif).error().Message());
  EXPECT_TRUE(fake.Seen().empty());
}

TEST(OllamaClientTest, UnreachableServerAndRedactedAddress) {
  const RefusedPort refused;
  const std::string hostPort = "127.0.0.1:" + std::to_string(refused.Port());
  struct Case {
    std::string baseURL;
    std::string shown;
  };
  for (const Case& c : {Case{"http://" + hostPort, "http://" + hostPort + "/api/generate"},
                        Case{"http://alice:s3cret@" + hostPort + "/",
                             "http://xxxxx@" + hostPort + "/api/generate"}}) {
    auto client = NewClient(ConfigFor(c.baseURL));
    ASSERT_NE(client, nullptr);
    auto result = client->Complete(base::Context::Background(), "prompt");
    ASSERT_FALSE(result.ok());
    const std::string& message = result.error().Message();
    const std::string prefix = "Ollama is unavailable at " + c.shown + ": ";
    EXPECT_TRUE(message.starts_with(prefix) && message.size() > prefix.size()) << message;
    EXPECT_EQ(message.find("alice"), std::string::npos) << message;
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
  }

  // The credentials are still used for the request itself.
  FakeOllama fake(Reply(200, ResponseJSON("ok")));
  const std::string withUser = "http://alice:s3cret@" + fake.BaseURL().substr(7);
  auto client = NewClient(ConfigFor(withUser));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Complete(base::Context::Background(), "prompt").ok());
  ASSERT_EQ(fake.Seen().size(), 1u);
  EXPECT_EQ(fake.Seen()[0].Authorization, "Basic YWxpY2U6czNjcmV0");
}

TEST(OllamaClientTest, TimeOutAndCancellation) {
  enum Stall { kNoAnswer, kHalfAnswer };
  struct Case {
    std::string name;
    Stall stall;
    int timeoutSeconds;
    bool cancel;
    base::Clock::duration deadline;  // zero: none
    std::string error;
  };
  const Case cases[] = {
      {"client time-out", kNoAnswer, 1, false, {}, "Ollama did not respond in time"},
      {"caller deadline", kNoAnswer, 120, false, std::chrono::milliseconds(200),
       "Ollama did not respond in time"},
      // Long enough for the head of the answer to arrive before the deadline.
      {"deadline while reading", kHalfAnswer, 120, false, std::chrono::milliseconds(1500),
       "read Ollama response: context deadline exceeded"},
      {"cancelled while waiting", kNoAnswer, 120, true, {}, "context canceled"},
      {"cancelled while reading",
       kHalfAnswer,
       120,
       true,
       {},
       "read Ollama response: context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOllama* self = nullptr;
    // The first request stalls until released; later ones are answered at once.
    FakeOllama fake(
        [&self, stall = c.stall](const httplib::Request&, httplib::Response& res, size_t index) {
          if (index > 0) {
            res.set_content(ResponseJSON("later"), "application/json");
            return;
          }
          if (stall == kNoAnswer) {
            self->Hold();
            res.set_content(ResponseJSON("too late"), "application/json");
            return;
          }
          res.set_chunked_content_provider("application/json",
                                           [&self](size_t offset, httplib::DataSink& sink) {
                                             if (offset == 0) {
                                               return sink.write(R"({"response":"par)", 16);
                                             }
                                             self->MarkHeadSent();
                                             self->Hold();
                                             sink.done();
                                             return true;
                                           });
        });
    self = &fake;
    config::OllamaConfig cfg = ConfigFor(fake.BaseURL());
    cfg.TimeoutSeconds = c.timeoutSeconds;
    auto client = NewClient(cfg);
    ASSERT_NE(client, nullptr);

    base::Context ctx = base::Context::WithCancel(base::Context::Background());
    if (c.deadline != base::Clock::duration{}) {
      ctx = base::Context::WithTimeout(ctx, c.deadline);
    }
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&] {
        fake.WaitForRequests(1);
        if (c.stall == kHalfAnswer) {
          // The head and the first part are with the client before it is cancelled.
          fake.WaitForHeadSent();
        }
        ctx.Cancel();
      });
    }
    auto result = client->Complete(ctx, "prompt");
    if (canceller.joinable()) {
      canceller.join();
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(), c.error);
    EXPECT_EQ(result.error().Is(base::kCancelled), c.cancel);
    fake.Release();

    // The client stays usable.
    auto later = client->Complete(base::Context::Background(), "prompt");
    ASSERT_TRUE(later.ok()) << later.error().Message();
    EXPECT_EQ(*later, "later");
  }
}

TEST(OllamaClientTest, OneRequestAtATime) {
  FakeOllama fake([](const httplib::Request&, httplib::Response& res, size_t) {
    // Long enough for overlapping requests to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res.set_content(ResponseJSON("ok"), "application/json");
  });
  auto client = NewClient(ConfigFor(fake.BaseURL()));
  ASSERT_NE(client, nullptr);
  std::vector<std::thread> workers;
  workers.reserve(6);
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 6; ++i) {
    workers.emplace_back([&] {
      if (client->Complete(base::Context::Background(), "prompt").ok()) {
        ++succeeded;
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  EXPECT_EQ(succeeded.load(), 6);
  EXPECT_EQ(fake.Seen().size(), 6u);
  EXPECT_EQ(fake.MaxInFlight(), 1);
}

// The text of a plain-translation prompt.
std::string PieceOf(const std::string& prompt) {
  constexpr std::string_view marker = "Source text (JSON string):\n";
  const size_t at = prompt.find(marker);
  if (at == std::string::npos) {
    return "";
  }
  auto text = base::Parse(std::string_view(prompt).substr(at + marker.size()));
  return text.ok() && text->is_string() ? text->get<std::string>() : "";
}

TEST(OllamaClientTest, LongTextInPiecesThatFit) {
  constexpr size_t kRunes = 131072;
  std::string text;
  for (int i = 0; base::RuneCount(text) + 80 < kRunes; ++i) {
    text += fmt::format("Sentence {} tells of Müller & <Söhne> at the quay. ", i);
    if (i % 7 == 6) {
      text += "\n\n";
    }
  }
  text += std::string(kRunes - base::RuneCount(text), 'x');
  ASSERT_EQ(base::RuneCount(text), kRunes);

  std::mutex mu;
  std::vector<std::string> pieces;
  FakeOllama fake([&](const httplib::Request& req, httplib::Response& res, size_t) {
    const std::string piece = PieceOf(PromptOf(req.body));
    {
      const std::lock_guard<std::mutex> lock(mu);
      pieces.push_back(piece);
    }
    res.set_content(ResponseJSON(UpperASCII(piece)), "application/json");
  });
  auto client = NewClient(ConfigFor(fake.BaseURL()), kRunes);
  ASSERT_NE(client, nullptr);
  auto result = client->Translate(base::Context::Background(), {text, "en", "de"});
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(result->Text, UpperASCII(text));
  EXPECT_TRUE(result->DetectedLanguage.empty());
  EXPECT_TRUE(result->TargetLanguage.empty());

  ASSERT_GT(pieces.size(), 100u);
  std::string joined;
  for (const std::string& piece : pieces) {
    ASSERT_FALSE(piece.empty());
    EXPECT_LE(Client::requestTokenEstimate(piece), client->inputTokenBudget());
    joined += piece;
  }
  // The pieces, in the order they were sent, are the text without the blanks between them.
  std::string compact = text;
  std::erase_if(compact, [](char ch) { return ch == ' ' || ch == '\n'; });
  std::erase_if(joined, [](char ch) { return ch == ' ' || ch == '\n'; });
  EXPECT_EQ(joined, compact);
}

TEST(OllamaClientTest, SmallContextsFailAtOnceOrSplitAtWords) {
  std::mutex mu;
  std::vector<std::string> pieces;
  FakeOllama fake([&](const httplib::Request& req, httplib::Response& res, size_t) {
    const std::string piece = PieceOf(PromptOf(req.body));
    {
      const std::lock_guard<std::mutex> lock(mu);
      pieces.push_back(piece);
    }
    res.set_content(ResponseJSON(UpperASCII(piece)), "application/json");
  });
  const std::string sentence = "Please keep the doors closed while the train moves.";
  const std::string runOn =
      "and then the long line of the notice goes on and on without any stop for as long as "
      "the sign is wide enough to hold all of its small words";
  const std::string text = sentence + " " + sentence + "\n" + runOn;
  const std::vector<translation::TranslationBlock> blocks = {{"p1-b1-par1", sentence, {sentence}}};
  struct Case {
    int numCtx;
    std::string error;  // empty: translated
  };
  const Case cases[] = {
      // The budget of 263 tokens cannot hold the 258 of the prompt and a line.
      {600,
       "ollama.numCtx 600 is too small: it leaves 263 input tokens, and the prompt with "
       "one line of text needs 322"},
      {300,
       "ollama.numCtx 300 is too small: it leaves 118 input tokens, and the prompt with "
       "one line of text needs 322"},
      {760, ""},
  };
  for (const Case& c : cases) {
    pieces.clear();
    config::OllamaConfig cfg = ConfigFor(fake.BaseURL());
    cfg.NumCtx = c.numCtx;
    auto client = NewClient(cfg);
    ASSERT_NE(client, nullptr);
    auto result = client->Translate(base::Context::Background(), {text, "en", "de"});
    if (!c.error.empty()) {
      ASSERT_FALSE(result.ok()) << c.numCtx;
      EXPECT_EQ(result.error().Message(), c.error);
      auto translator = translation::NewStructuredTranslator(client.get(), 131072);
      ASSERT_TRUE(translator.ok());
      const translation::StructuredTranslation structured =
          translator->Translate(base::Context::Background(), "en", "de", blocks);
      ASSERT_FALSE(structured.Status.ok()) << c.numCtx;
      EXPECT_EQ(structured.Status.error().Message().rfind(
                    fmt::format("ollama.numCtx {} is too small: ", c.numCtx), 0),
                0u)
          << structured.Status.error().Message();
      EXPECT_EQ(structured.Requests, 0);
      EXPECT_TRUE(pieces.empty()) << "nothing is sent";
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().Message();
    EXPECT_EQ(result->Text, UpperASCII(text));
    // 333 input tokens leave room for about 75 characters beside the prompt: the text goes by
    // sentences and the long line by words, never in pieces smaller than a word.
    EXPECT_GE(pieces.size(), 4u);
    EXPECT_LE(pieces.size(), 8u);
    for (const std::string& piece : pieces) {
      const size_t at = text.find(piece);
      ASSERT_NE(at, std::string::npos) << piece;
      const size_t end = at + piece.size();
      EXPECT_TRUE(at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n') << piece;
      EXPECT_TRUE(end == text.size() || text[end] == ' ' || text[end] == '\n') << piece;
    }
  }
}

TEST(OllamaClientTest, PictureTranslationSendsTheImage) {
  FakeOllama fake(Reply(200, ResponseJSON("Notausgang\r\nRechts")));
  auto client = NewClient(ConfigFor(fake.BaseURL()));
  ASSERT_NE(client, nullptr);
  const std::string png(kPNG64);
  const ImageTranslateRequest request{
      png.substr(0, 30) + "\r\n" + png.substr(30), "image/png", "auto", "de", "", ""};
  auto result = client->TranslateImage(base::Context::Background(), request);
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(result->Text, "Notausgang\nRechts");
  ASSERT_EQ(fake.Seen().size(), 1u);
  auto body = base::Parse(fake.Seen()[0].Body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["images"], base::Json::array({png}));
  EXPECT_EQ((*body)["prompt"], *translation::BuildImagePrompt("auto", "de"));
}

TEST(OllamaClientTest, StructuredBlocksPackedIntoTheBudget) {
  std::mutex mu;
  std::vector<std::string> documents;
  FakeOllama fake([&](const httplib::Request& req, httplib::Response& res, size_t) {
    const std::string prompt = PromptOf(req.body);
    constexpr std::string_view marker = "Input JSON:\n";
    const std::string document = prompt.substr(prompt.find(marker) + marker.size());
    {
      const std::lock_guard<std::mutex> lock(mu);
      documents.push_back(document);
    }
    const base::Json input = base::Parse(document).value_or(base::Json::object());
    base::Json blocks = base::Json::array();
    for (const auto& block : input.value("blocks", base::Json::array())) {
      blocks.push_back(
          {{"id", block["id"]}, {"text", UpperASCII(block["text"].get<std::string>())}});
    }
    res.set_content(ResponseJSON(base::Write(base::Json{{"blocks", blocks}})), "application/json");
  });
  auto client = NewClient(ConfigFor(fake.BaseURL()));
  ASSERT_NE(client, nullptr);
  auto translator = translation::NewStructuredTranslator(client.get(), 131072);
  ASSERT_TRUE(translator.ok());

  struct Case {
    size_t blockLength;
    bool oneRequest;
  };
  for (const Case& c : {Case{10, true}, Case{300, false}}) {
    documents.clear();
    std::vector<translation::TranslationBlock> blocks;
    for (int i = 0; i < 3; ++i) {
      const std::string text = "block " + std::to_string(i) + " " + std::string(c.blockLength, 'q');
      blocks.push_back({"b" + std::to_string(i), text, {text}});
    }
    const translation::StructuredTranslation out =
        translator->Translate(base::Context::Background(), "en", "de", blocks);
    ASSERT_TRUE(out.Status.ok()) << out.Status.error().Message();
    ASSERT_EQ(out.Blocks.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(out.Blocks[i].Text, UpperASCII(blocks[i].Text));
    }
    EXPECT_EQ(documents.size() == 1, c.oneRequest) << documents.size();
    for (const std::string& document : documents) {
      EXPECT_LE(ollamaRequestTokenOverhead + translation::EstimateJSONStringTokens(document),
                client->inputTokenBudget());
    }
  }
}

}  // namespace
}  // namespace quorvanta::ollama
