// The client against a stand-in server for the answers the real llama-server cannot be made to
// give on demand: empty translations, oversized bodies and broken token counts.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "localmodel/client.h"
#include "translation/structured.h"

namespace quorvanta::localmodel {
namespace {

using translation::TranslateRequest;

// Runs an HTTP server on its own thread for one test. The handlers run on server threads while the
// test thread reads and sets state, so mu_ guards the recorded bodies, the count answer and the
// release flag. The prompt picks the chat answer: FAIL gives a blank one and HUGE a padded one.
class FakeServer {
 public:
  FakeServer() {
    server_.Post("/v1/chat/completions", [this](const httplib::Request& req,
                                                httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      bodies_.push_back(req.body);
      std::string content = "translated";
      // The search covers the whole request body, so a test breaks one block simply by putting
      // FAIL in its text. Two spaces count as an empty translation because the client trims the
      // answer.
      if (req.body.find("FAIL") != std::string::npos) {
        content = "  ";
      }
      base::Json answer = {{"choices", base::Json::array({{{"message", {{"content", content}}}}})}};
      std::string body = base::Write(answer);
      if (req.body.find("HUGE") != std::string::npos) {
        // The padding makes the whole body exactly hugeSize bytes: head is 35 bytes and tail 5, so
        // 4194304 leaves 4194264 letters. hugeSize must be at least 40, since the subtraction is
        // unsigned and would wrap around below that.
        const std::string head = R"({"choices":[{"message":{"content":")";
        const std::string tail = R"("}}]})";
        body = head + std::string(hugeSize - head.size() - tail.size(), 'x') + tail;
      }
      res.set_content(body, "application/json");
    });
    // Both counting endpoints share one handler, so SetCount must supply the JSON shape that the
    // tested profile reads: "input_tokens" for generic, a "tokens" array for the raw profile.
    auto count = [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      res.status = countStatus;
      res.set_content(countBody, "application/json");
    };
    server_.Post("/v1/chat/completions/input_tokens", count);
    server_.Post("/tokenize", count);
    // Raw completions hang until the server ends: a model that never answers.
    server_.Post("/completion", [this](const httplib::Request&, httplib::Response& res) {
      // The wait gives up mu_ while it blocks, so a hanging completion stops neither the other
      // handlers nor the destructor from taking the lock.
      std::unique_lock<std::mutex> lock(mu_);
      released_.wait(lock, [this] { return release_; });
      res.set_content(R"({"content":"late"})", "application/json");
    });
    // Binding before the thread starts makes port_ final when the constructor returns, so
    // NewClient can read it without the lock.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeServer() {
    {
      // The flag must be set and announced before stop() and join(): a handler still waiting in
      // /completion would keep the server from finishing its workers, and join() would hang.
      std::lock_guard<std::mutex> lock(mu_);
      release_ = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
  }
  // The numbers are a context of 2048 tokens, 1024 of them for the answer, temperature 0 and at
  // most 131072 input characters. The token count test relies on the first two. The default
  // timeout is long enough that the timeout test has to pass its own.
  std::unique_ptr<Client> NewClient(const std::string& profile,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto client = Client::newClient("http://127.0.0.1:" + std::to_string(port_), "key", 2048, 1024,
                                    0, 131072, timeout);
    client->SetProfile(profile);
    return client;
  }
  // Returns a copy made under the lock, so the caller can inspect it while a handler appends.
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }
  // Sets both values under one lock, so a count request can't see the new status with the old
  // body.
  void SetCount(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    countStatus = status;
    countBody = std::move(body);
  }

  // Size in bytes of the whole answer to a HUGE prompt, JSON framing included. Tests set it before
  // they send the request.
  size_t hugeSize = 0;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> bodies_;
  int countStatus = 200;
  std::string countBody;
  std::condition_variable released_;
  bool release_ = false;
};

// The server blanks the complete answer when a request contains FAIL, so b1 and b3 can come back
// only if they travel in requests without the text of b2.
TEST(ClientServerTest, PerBlockPathFailsOnlyTheBrokenBlock) {
  FakeServer server;
  auto client = server.NewClient("generic");
  ASSERT_NE(client->BatchBlockTranslator(), nullptr);
  auto translator = translation::NewStructuredTranslator(client.get(), 131072);
  ASSERT_TRUE(translator.ok());
  const std::vector<translation::TranslationBlock> blocks = {
      {"b1", "Hello", {"Hello"}}, {"b2", "FAIL here", {"FAIL here"}}, {"b3", "World", {"World"}}};
  const auto result = translator->Translate(base::Context::Background(), "en", "de", blocks);
  ASSERT_FALSE(result.Status.ok());
  const auto* partial = result.Status.error().As<translation::PartialTranslationError>();
  ASSERT_NE(partial, nullptr) << result.Status.error().Message();
  EXPECT_EQ(partial->FailedBlockIDs, std::vector<std::string>{"b2"});
  // The failed block is left out rather than returned empty, and the remaining two keep their
  // input order.
  ASSERT_EQ(result.Blocks.size(), 2u);
  EXPECT_EQ(result.Blocks[0].ID, "b1");
  EXPECT_EQ(result.Blocks[1].ID, "b3");

  // A server that is gone is not one block's fault.
  auto gone = Client::newClient("http://127.0.0.1:9", "key", 2048, 1024, 0, 131072,
                                std::chrono::seconds(5));
  gone->SetProfile("generic");
  auto goneTranslator = translation::NewStructuredTranslator(gone.get(), 131072);
  ASSERT_TRUE(goneTranslator.ok());
  const auto failed = goneTranslator->Translate(base::Context::Background(), "en", "de", blocks);
  ASSERT_FALSE(failed.Status.ok());
  // A partial error would tell the caller that the other blocks are usable. A connection failure
  // therefore has to surface as a failure of the whole call, with neither of the per-block error
  // types.
  EXPECT_EQ(failed.Status.error().As<translation::PartialTranslationError>(), nullptr);
  EXPECT_FALSE(failed.Status.error().Is(translation::BlockTranslationError::kKind));

  // The choice follows the current profile at the time of the call, so one client can be switched
  // through the cases. In the last check client.get() is converted to the BatchBlockTranslator
  // base before the pointers are compared.
  client->SetProfile("other");
  EXPECT_EQ(client->BatchBlockTranslator(), nullptr);
  client->SetProfile("translategemma");
  EXPECT_EQ(client->BatchBlockTranslator(), client.get());
}

// The limit is inclusive: 4194304 bytes are accepted and 4194305 refused. The refusal carries the
// content marker, which sets it apart from a transport failure.
TEST(ClientServerTest, AnswersAreHeldToFourMebibytes) {
  FakeServer server;
  auto client = server.NewClient("generic");
  server.hugeSize = maxResponseBytes;
  auto exact = client->Complete(base::Context::Background(), "HUGE");
  ASSERT_TRUE(exact.ok()) << exact.error().Message();
  server.hugeSize = maxResponseBytes + 1;
  auto over = client->Complete(base::Context::Background(), "HUGE");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "the local model response is too large");
  EXPECT_TRUE(over.error().Is(kModelResponseError));
}

TEST(ClientServerTest, UnusableTokenCountsMeanNotMeasured) {
  FakeServer server;
  // 800 bytes is past the size pre-check of both profiles used here (640 for generic, 768 for
  // raw), so the client has to ask the server for a count.
  const TranslateRequest request{std::string(800, 'a'), "en", "de"};
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding)
    std::string profile;
    int status;
    std::string body;
    bool fits;
    int64_t tokens;
  };
  // The budget is 896 tokens, so 300 fits and 900 does not, though 900 is still reported. A zero
  // count, an HTTP error and a body over 65536 bytes all yield 0 tokens; the padded body is valid
  // JSON, so its size alone disqualifies it. The raw count is the length of the array, and an
  // array of objects is not accepted.
  const Case cases[] = {
      {"generic", 200, R"({"input_tokens":300})", true, 300},
      {"generic", 200, R"({"input_tokens":900})", false, 900},
      {"generic", 200, R"({"input_tokens":0})", false, 0},
      {"generic", 500, R"({"input_tokens":300})", false, 0},
      {"generic", 200, R"({"input_tokens":300,"pad":")" + std::string(70000, ' ') + "\"}", false,
       0},
      {"translategemma-raw", 200, R"({"tokens":[1,2,3]})", true, 3},
      {"translategemma-raw", 200, R"({"tokens":[]})", false, 0},
      {"translategemma-raw", 200, R"({"tokens":[{"id":1,"piece":"a"}]})", false, 0},
  };
  for (const auto& c : cases) {
    server.SetCount(c.status, c.body);
    auto fit = server.NewClient(c.profile)->requestFits(base::Context::Background(), request);
    // An unusable count is not an error: the call succeeds and answers "does not fit".
    ASSERT_TRUE(fit.ok()) << fit.error().Message();
    // The cut at 40 characters keeps the 70000 padding spaces out of a failure message.
    EXPECT_EQ(fit->Fits, c.fits) << c.body.substr(0, 40);
    EXPECT_EQ(fit->Tokens, c.tokens) << c.body.substr(0, 40);
  }
}

TEST(ClientServerTest, SilentServerTimesOutAndCancellationStaysCancellation) {
  FakeServer server;
  // The raw profile is used because its completion endpoint never answers here, so the 200 ms
  // timeout is what ends the call.
  auto late = server.NewClient("translategemma-raw", std::chrono::milliseconds(200))
                  ->Complete(base::Context::Background(), "hello");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "the local model did not respond in time");

  // This client keeps the 10 second timeout, so the cancellation after 100 ms comes first and must
  // be reported as such, not as a slow server.
  const base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto cancelled = server.NewClient("translategemma-raw")->Complete(ctx, "hello");
  // The join has to come before the assertions: a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the program. The thread also uses ctx by
  // reference.
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(base::kCancelled));
  EXPECT_EQ(cancelled.error().Message(), "context canceled");
}

// Answers one request with a head that promises more body than it sends, then hangs up.
class CutOffServer {
 public:
  // The zeroed address asks for port 0, so the system picks a free one and getsockname writes it
  // back into addr. Listening starts before the thread does, so a client can connect even if
  // accept has not been reached yet.
  CutOffServer() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    EXPECT_EQ(bind(fd_, sa, sizeof(addr)), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    EXPECT_EQ(getsockname(fd_, sa, &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) {
        return;
      }
      std::string request;
      char buffer[4096];
      // Read the head, then as much body as it announces.
      size_t want = std::string::npos;
      // The whole request is read before answering, because closing a socket with unread input can
      // reset the connection and lose the answer. want stays at its maximum until the head is
      // complete; a head whose blank line starts at 200 with a length of 50 gives 200 + 4 + 50 =
      // 254.
      while (request.size() < want) {
        const ssize_t n = read(conn, buffer, sizeof(buffer));
        if (n <= 0) {
          break;
        }
        request.append(buffer, static_cast<size_t>(n));
        const size_t end = request.find("\r\n\r\n");
        const size_t length = request.find("Content-Length: ");
        if (end != std::string::npos && length != std::string::npos) {
          want = end + 4 + std::stoul(request.substr(length + 16));
        }
      }
      // The head announces 100 bytes but just 5 follow, so the client sees a good status and then
      // an early end of the body.
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"cho";
      EXPECT_EQ(write(conn, head.data(), head.size()), static_cast<ssize_t>(head.size()));
      close(conn);
    });
  }
  ~CutOffServer() {
    // The thread finishes once a connection has been handled, so a test must send a request before
    // this object goes away. The listening socket is closed after the join because accept uses it.
    thread_.join();
    close(fd_);
  }
  [[nodiscard]] std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

TEST(ClientServerTest, BodyCutOffIsAReadFailure) {
  CutOffServer server;
  auto client =
      Client::newClient(server.Address(), "key", 2048, 1024, 0, 131072, std::chrono::seconds(10));
  client->SetProfile("generic");
  auto result = client->Complete(base::Context::Background(), "hello");
  ASSERT_FALSE(result.ok());
  // Checks the prefix alone, since the rest comes from the transport. The prefix separates a
  // broken body from a server that can't be reached.
  EXPECT_EQ(result.error().Message().rfind("read local model response: ", 0), 0u)
      << result.error().Message();
}

TEST(ClientServerTest, LineEndsByProfile) {
  FakeServer server;
  for (const std::string profile : {"generic", "translategemma"}) {
    auto client = server.NewClient(profile);
    auto result = client->Translate(base::Context::Background(), {"one\r\ntwo\rthree", "en", "de"});
    ASSERT_TRUE(result.ok()) << result.error().Message();
    EXPECT_EQ(result->Text, "translated");
  }
  // The calls run one after the other, so index 0 is the generic request and index 1 the
  // TranslateGemma one. The raw string literals match the JSON escapes as they stand in the body:
  // generic turns both "\r\n" and "\r" into "\n", while TranslateGemma passes the text through
  // unchanged.
  const auto bodies = server.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[0].find(R"(one\ntwo\nthree)"), std::string::npos);
  EXPECT_NE(bodies[1].find(R"("text":"one\r\ntwo\rthree")"), std::string::npos) << bodies[1];
  EXPECT_NE(bodies[1].find(R"("source_lang_code":"en","target_lang_code":"de")"),
            std::string::npos);
}

// Returns the preset detection for whatever text it gets, so a test decides whether identification
// succeeds.
class FixedClassifier : public language::Classifier {
 public:
  explicit FixedClassifier(language::Detection d) : d_(std::move(d)) {}
  [[nodiscard]] language::Detection Detect(std::string_view) const override { return d_; }

 private:
  language::Detection d_;
};

// Reports itself as available and returns the preset text whatever the picture shows, which puts
// the steps after recognition under the test's control.
class FakeExtractor : public ImageTextExtractor {
 public:
  explicit FakeExtractor(std::string text) : text_(std::move(text)) {}
  translation::ImageCapability Capability() override { return {true, ""}; }
  base::Result<std::string> Recognize(const base::Context&, const translation::ValidatedImage&,
                                      const std::string&) override {
    return text_;
  }

 private:
  std::string text_;
};

// A valid 1x1 PNG picture.
constexpr const char* kPixelPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5E"
    "rkJggg==";

TEST(ClientServerTest, PictureTranslation) {
  FakeServer server;
  auto client = server.NewClient("generic");
  translation::ImageTranslateRequest request{kPixelPNG, "image/png", "auto", "en", "ru", "en"};
  // With no extractor set the call fails with a message that tells the user what to install.
  auto none = client->TranslateImage(base::Context::Background(), request);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "local image translation requires PaddleOCR models and ONNX Runtime in the application "
            "directories");

  // Recognised text of nothing but white space is a success with an empty result, and the empty
  // list of bodies proves that the model was not asked.
  client->SetImageTextExtractor(std::make_shared<FakeExtractor>("  \n "));
  auto blank = client->TranslateImage(base::Context::Background(), request);
  ASSERT_TRUE(blank.ok()) << blank.error().Message();
  EXPECT_TRUE(blank->Text.empty() && blank->TargetLanguage.empty());
  EXPECT_TRUE(server.Bodies().empty());

  client->SetImageTextExtractor(std::make_shared<FakeExtractor>("Hello there, my good friend"));
  client->SetLanguageIdentifier(std::make_shared<language::LanguageIdentifier>(
      std::make_shared<FixedClassifier>(language::Detection{"en", 0.99, true, "classifier"})));
  struct Case {
    std::string first, second, target;
  };
  // English text asked into English: the other language of the default pair.
  for (const Case& c : {Case{"ru", "en", "ru"}, Case{"en", "ru", "ru"}}) {
    // The detected language equals the requested "en", so the target switches to "ru". Trying the
    // pair in both orders shows that the choice depends on which entry differs, not on its
    // position.
    request.DefaultLanguageFirst = c.first;
    request.DefaultLanguageSecond = c.second;
    auto result = client->TranslateImage(base::Context::Background(), request);
    ASSERT_TRUE(result.ok()) << result.error().Message();
    EXPECT_EQ(result->Text, "translated");
    EXPECT_EQ(result->DetectedLanguage, "en");
    EXPECT_EQ(result->TargetLanguage, c.target);
  }

  // A profile that needs a source gets one from the letters when identification fails.
  client->SetProfile("translategemma");
  client->SetLanguageIdentifier(std::make_shared<language::LanguageIdentifier>(
      std::make_shared<FixedClassifier>(language::Detection{"", 0, false, "unavailable"})));
  // "de" differs from the guessed "en", so the target is kept and the request shows both codes.
  request.Target = "de";
  auto fallback = client->TranslateImage(base::Context::Background(), request);
  ASSERT_TRUE(fallback.ok()) << fallback.error().Message();
  // The guess from the letters goes into the request but is not reported as a detected language.
  EXPECT_EQ(fallback->DetectedLanguage, "");
  EXPECT_NE(server.Bodies().back().find(R"("source_lang_code":"en","target_lang_code":"de")"),
            std::string::npos)
      << server.Bodies().back();
}

}  // namespace
}  // namespace quorvanta::localmodel
